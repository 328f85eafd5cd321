// The compensation map: interpolation at and between nodes, its file, and the correction of the simulated
// machine's errors by a map that an exact calibration sampled from the error model.

#include "suite/compmap/compmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "suite/machine_errors/machine_errors.h"

namespace {

using namespace korvo::compmap;
using kvboard::errors::ErrorModel;
using kvboard::errors::MachineErrors;

// X: three nodes at 0, 10, 20 mm; Y and Z: two nodes each. Values in mm and radians.
Map HandMap() {
    Map m;
    m.axis[0] = {0, 10, {{1e-3, 0, 0, 0, 0, 0}, {3e-3, -2e-3, 0, 0, 4e-6, 0}, {2e-3, 0, 0, 0, 0, 0}}};
    m.axis[1] = {-5, 5, {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 1e-6, 0, 0}}};
    m.axis[2] = {0, 100, {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}};
    m.squareness = {10e-6, 20e-6, 30e-6};
    return m;
}

std::array<double, kMotions> At(const Map &m, int axis, double p) {
    std::array<double, kMotions> v;
    m.Motions(axis, p, v.data());
    return v;
}

TEST(MapInterpolation, NodesExactlyLinesBetweenClampedBeyond) {
    const Map m = HandMap();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(At(m, 0, 10.0 * i), m.axis[0].nodes[static_cast<std::size_t>(i)]) << "node " << i;
    // A quarter of the way from the node at 10 to the node at 20.
    const std::array<double, kMotions> q = At(m, 0, 12.5);
    EXPECT_NEAR(q[0], 3e-3 - 0.25e-3, 1e-18);
    EXPECT_NEAR(q[1], -2e-3 * 0.75, 1e-18);
    EXPECT_NEAR(q[4], 4e-6 * 0.75, 1e-21);
    // Beyond the ends: the end nodes' values.
    EXPECT_EQ(At(m, 0, -3), m.axis[0].nodes[0]);
    EXPECT_EQ(At(m, 0, 1e9), m.axis[0].nodes[2]);
    EXPECT_EQ(At(m, 0, std::numeric_limits<double>::quiet_NaN()), m.axis[0].nodes[0]);
    // A table that starts below zero: halfway between -5 and 0.
    EXPECT_NEAR(At(m, 1, -2.5)[3], 0.5e-6, 1e-21);
    EXPECT_EQ(At(m, 1, 0)[3], 1e-6);
}

TEST(MapInterpolation, TheCorrectionIsTheKinematicTipError) {
    // At X = 10 with no stylus and the mount at (10, 0, 100): 3 um along X, -2 um along Y, X's pitch of
    // 4 urad about Y through L_X = (0, 0, 100): +0.4 um along X; Y's roll of 1 urad about Y through
    // L_Y = (10, 0, 100): (1e-4, 0, -1e-5); squareness: -20 urad * 100 mm along X, -30 urad * 100 mm along Y.
    const Vec3 c = HandMap().Correction({10, 0, 100}, {0, 0, 0});
    EXPECT_NEAR(c.x, 3e-3 + 4e-4 + 1e-4 - 2e-3, 1e-15);
    EXPECT_NEAR(c.y, -2e-3 - 3e-3, 1e-15);
    EXPECT_NEAR(c.z, -1e-5, 1e-15);
}

// ---- An exact calibration corrects the machine ----

// The default machine without what no map can hold (its joint terms and its short-period ripple, which
// the calibration's own tests take up): what is left is one function per axis.
ErrorModel DefaultModel() {
    MachineErrors e;
    korvo::kinematics::TextFault fault;
    EXPECT_TRUE(
        kvboard::errors::LoadMachineErrors(KORVO_SOURCE_DIR "/data/machine/bridge.errors", &e, &fault))
        << fault.Describe();
    e.twist_urad = e.sag_um = 0;
    for (auto &axis : e.motion)
        for (auto &motion : axis)
            motion.ripple_amplitude = 0;
    return ErrorModel(e, 0);
}

// Samples the model's motions at nodes every 10 mm over each travel, along lines through the middle of
// the volume: a calibration without noise.
Map Calibrate(const ErrorModel &model) {
    Map map;
    const MachineErrors &e = model.errors();
    for (int a = 0; a < kAxes; ++a) {
        AxisTable &t = map.axis[a];
        t.first = 0;
        t.spacing = kNodeSpacing;
        const auto n = static_cast<std::size_t>(std::lround(e.travel[a] / kNodeSpacing)) + 1;
        t.nodes.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            Vec3 mount{e.travel[0] / 2, e.travel[1] / 2, e.travel[2] / 2};
            mount[a] = kNodeSpacing * static_cast<double>(i);
            model.Motions(a, mount, t.nodes[i].data());
        }
    }
    map.squareness = {e.squareness_urad[0] * 1e-6, e.squareness_urad[1] * 1e-6, e.squareness_urad[2] * 1e-6};
    return map;
}

TEST(MapCalibration, AnExactMapCorrectsTheMachineEverywhere) {
    const ErrorModel model = DefaultModel();
    const Map map = Calibrate(model);
    // Mount positions: the corners, the centre, the middles of the edges and faces, and points off the
    // nodes (the worst of the interpolation lies halfway between nodes).
    std::vector<Vec3> mounts;
    for (double x : {0.0, 1000.0})
        for (double y : {0.0, 800.0})
            for (double z : {0.0, 600.0})
                mounts.push_back({x, y, z});
    for (const Vec3 p : {Vec3{500, 400, 300}, Vec3{500, 0, 0}, Vec3{0, 400, 600}, Vec3{1000, 800, 300},
                         Vec3{500, 400, 0}, Vec3{1000, 400, 300}, Vec3{125, 62.5, 312.5}, Vec3{995, 795, 595},
                         Vec3{333.3, 666.6, 111.1}, Vec3{5, 405, 155}, Vec3{645, 75, 35}})
        mounts.push_back(p);

    double worst_uncorrected = 0, worst = 0;
    for (const Vec3 stylus : {Vec3{0, 0, -50}, Vec3{30, 0, -120}}) {
        for (const Vec3 &m : mounts) {
            const Vec3 tip = m + stylus;
            const Vec3 reading = model.ScaleReading(tip, stylus);
            const Vec3 left = reading + map.Correction(reading, stylus) - tip;
            const Vec3 raw = reading - tip;
            const double err = std::sqrt(korvo::kinematics::Dot(left, left));
            worst = std::max(worst, err);
            worst_uncorrected = std::max(worst_uncorrected, std::sqrt(korvo::kinematics::Dot(raw, raw)));
            EXPECT_LT(err, 0.05e-3) << "mount (" << m.x << ", " << m.y << ", " << m.z << "), stylus ("
                                    << stylus.x << ", " << stylus.y << ", " << stylus.z << ")";
        }
    }
    // The machine is wrong by tens of micrometres; the map takes it to a few hundredths of one.
    EXPECT_GT(worst_uncorrected, 10e-3);
    RecordProperty("worst_left_um", std::to_string(worst * 1e3));
}

// ---- The map file ----

const std::string kOldMap =
    "squareness 1 2 3\naxis X 0 10 10\n0 1 2 3 4 5 6\n10 1 2 3 4 5 6\naxis Y 0 10 10\n0 1 2 3 4 5 6\n"
    "10 1 2 3 4 5 6\naxis Z 0 10 10\n0 1 2 3 4 5 6\n10 1 2 3 4 5 6\n";

TEST(MapFile, WrittenAndReadBackItIsTheSameMap) {
    Map map = Calibrate(DefaultModel());
    map.has_seed = true;
    map.seed = 18446744073709551615ull;
    map.line[0] = {true, {400, 300}};
    map.line[2] = {true, {500, 400.25}};
    const std::string text = WriteMap(map);
    Map back;
    korvo::kinematics::TextFault fault;
    ASSERT_TRUE(ParseMap(text, &back, &fault)) << fault.Describe();
    EXPECT_EQ(WriteMap(back), text);
    for (int a = 0; a < kAxes; ++a) {
        ASSERT_EQ(back.axis[a].nodes.size(), map.axis[a].nodes.size());
        EXPECT_EQ(back.axis[a].first, map.axis[a].first);
        EXPECT_EQ(back.axis[a].spacing, map.axis[a].spacing);
        // Written to 1e-6 um and urad.
        for (std::size_t i = 0; i < map.axis[a].nodes.size(); ++i)
            for (int k = 0; k < kMotions; ++k) {
                const double tol = korvo::kinematics::kComponent[a][k].rotation ? 0.6e-12 : 0.6e-9;
                EXPECT_NEAR(back.axis[a].nodes[i][k], map.axis[a].nodes[i][k], tol)
                    << a << " " << i << " " << k;
            }
    }
    EXPECT_NEAR(back.squareness.xz, map.squareness.xz, 1e-15);
    EXPECT_TRUE(back.has_seed);
    EXPECT_EQ(back.seed, map.seed);
    EXPECT_TRUE(back.line[0].known);
    EXPECT_FALSE(back.line[1].known);  // a line left out stays unknown
    EXPECT_EQ(back.line[2].at[1], 400.25);

    // A map written before maps kept their seed and lines still reads.
    Map old;
    ASSERT_TRUE(ParseMap(kOldMap, &old, &fault)) << fault.Describe();
    EXPECT_FALSE(old.has_seed);
    EXPECT_FALSE(old.line[0].known);
}

struct BadMap {
    const char *name;
    std::string text;
    int line;
};

void PrintTo(const BadMap &c, std::ostream *os) {
    *os << c.name;
}

class MapFileFault : public ::testing::TestWithParam<BadMap> {};

TEST_P(MapFileFault, NamesTheLineAtFault) {
    const BadMap &c = GetParam();
    Map m;
    m.squareness.xy = 99;  // must survive a failed parse
    korvo::kinematics::TextFault fault;
    EXPECT_FALSE(ParseMap(c.text, &m, &fault));
    EXPECT_EQ(fault.line, c.line) << fault.message;
    EXPECT_FALSE(fault.message.empty());
    EXPECT_EQ(m.squareness.xy, 99);
}

const std::string kSq = "squareness 1 2 3\n";
const std::string kX = "axis X 0 10 10\n0 1 2 3 4 5 6\n10 1 2 3 4 5 6\n";
const std::string kY = "axis Y 0 10 10\n0 1 2 3 4 5 6\n10 1 2 3 4 5 6\n";
const std::string kZ = "axis Z 0 10 10\n0 1 2 3 4 5 6\n10 1 2 3 4 5 6\n";

INSTANTIATE_TEST_SUITE_P(
    Files, MapFileFault,
    ::testing::Values(
        BadMap{"NoSquareness", kX + kY + kZ, 9}, BadMap{"NoAxisZ", kSq + kX + kY, 7},
        BadMap{"SquarenessTwice", kSq + kSq, 2}, BadMap{"AxisTwice", kSq + kX + kX, 5},
        BadMap{"UnknownAxis", kSq + "axis W 0 10 10\n", 2},
        BadMap{"UnknownKey", kSq + "# c\nscale 1 2 3\n", 3},
        BadMap{"RowOutsideATable", kSq + "0 1 2 3 4 5 6\n", 2},
        BadMap{"RowsMissing", kSq + "axis X 0 20 10\n0 1 2 3 4 5 6\n10 1 2 3 4 5 6\n" + kY + kZ, 5},
        BadMap{"RowsMissingAtTheEnd", kSq + kX + kY + "axis Z 0 20 10\n0 1 2 3 4 5 6\n", 9},
        BadMap{"RowTooMany", kSq + kX + "20 1 2 3 4 5 6\n", 5},
        BadMap{"RowShort", kSq + "axis X 0 10 10\n0 1 2 3 4 5\n", 3},
        BadMap{"RowNotANumber", kSq + "axis X 0 10 10\n0 1 2 3 4 5 x\n", 3},
        BadMap{"RowNaN", kSq + "axis X 0 10 10\n0 1 2 nan 4 5 6\n", 3},
        BadMap{"RowAtTheWrongPosition", kSq + "axis X 0 10 10\n0 1 2 3 4 5 6\n20 1 2 3 4 5 6\n", 4},
        BadMap{"SpacingNotPositive", kSq + "axis X 0 10 0\n", 2},
        BadMap{"LastBeforeFirst", kSq + "axis X 10 0 10\n", 2},
        BadMap{"NotWholeSpacings", kSq + "axis X 0 25 10\n", 2},
        BadMap{"TooManyNodes", kSq + "axis X 0 1e9 1\n", 2}, BadMap{"AxisShort", kSq + "axis X 0 10\n", 2},
        BadMap{"SeedTwice", "seed 1\nseed 1\n", 2}, BadMap{"SeedNegative", "seed -1\n", 1},
        BadMap{"LineOfNoAxis", "line W 1 2\n", 1}, BadMap{"LineShort", "line X 1\n", 1},
        BadMap{"LineTwice", "line X 1 2\nline X 1 2\n", 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MapFile, LoadTellsAMissingFileFromABadOne) {
    Map m;
    korvo::kinematics::TextFault fault;
    EXPECT_EQ(LoadMap("/nonexistent/compd.map", &m, &fault), LoadStatus::kMissing);
    EXPECT_EQ(LoadMap("/", &m, &fault), LoadStatus::kUnreadable);
}

}  // namespace
