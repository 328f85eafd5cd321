// kvcal against kvboard running the default machine file (data/machine/bridge.errors): the map it writes
// is checked against the machine's truth, which the test (and only the test) reads from the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "suite/compmap/compmap.h"
#include "suite/machine_errors/machine_errors.h"
#include "tests/common/testkit.h"

namespace {

using namespace korvo::testkit;
using korvo::compmap::Map;
using korvo::kinematics::kAxes;
using korvo::kinematics::kComponent;
using korvo::kinematics::kMotions;
using korvo::kinematics::Vec3;
using kvboard::errors::ErrorModel;
using kvboard::errors::MachineErrors;

const std::string kMachineFile = KORVO_SOURCE_DIR "/data/machine/bridge.errors";

// kvcal's default: every value of the map is the mean of this many readings.
constexpr int kRepeats = 5;

// The standard uncertainties (um, urad) of the map's values: what kvboard's instruments say one reading's
// is, over the square root of the repeats (the readings' noise is independent, draw by draw).
double Uncertainty(int axis, int motion, double position) {
    const double one = motion == korvo::kinematics::kPositioning ? 0.2 + 0.2e-6 * position * 1e3  // laser
                       : kComponent[axis][motion].rotation       ? 0.5                            // angle
                                                                 : 0.3;  // straightness
    return one / std::sqrt(kRepeats);
}
const double kSquareUncertainty = 1.0 / std::sqrt(kRepeats);

class KvcalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvcal-it-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        writeFile(dir_ + "/scene", "start 500 400 300\n");  // no part: the instruments need none
    }

    void TearDown() override {
        if (board_) {
            std::optional<int> status = board_->stop(SIGTERM);
            EXPECT_TRUE(status.has_value()) << "kvboard did not end on SIGTERM";
        }
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    void StartBoard(std::vector<std::string> extra) {
        std::vector<std::string> argv{binPath("kvboard"), "--scene", dir_ + "/scene"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        board_ = std::make_unique<Process>(argv);
        ASSERT_TRUE(board_->waitForOut("kvboard: serving", 10s)) << board_->out() << board_->err();
    }

    std::string dir_;
    std::unique_ptr<Process> board_;
};

TEST_F(KvcalTest, TheMapCorrectsTheMachineToTheInstrumentsUncertainty) {
    StartBoard({"--machine", kMachineFile});
    const std::string out = dir_ + "/compd.map";
    const RunResult cal = run({binPath("kvcal"), "--out", out}, 60s);
    ASSERT_EQ(cal.code(), 0) << cal.out << cal.err;
    // 6 motions at 101 + 81 + 61 nodes, and the three squareness values, 5 readings each.
    EXPECT_NE(cal.out.find("kvcal: 7305 readings (5 per value)"), std::string::npos) << cal.out;
    EXPECT_NE(cal.out.find("\nsquareness XY "), std::string::npos) << cal.out;

    Map map;
    korvo::kinematics::TextFault fault;
    ASSERT_EQ(korvo::compmap::LoadMap(out, &map, &fault), korvo::compmap::LoadStatus::kOk)
        << fault.Describe();
    MachineErrors truth;
    ASSERT_TRUE(kvboard::errors::LoadMachineErrors(kMachineFile, &truth, &fault)) << fault.Describe();
    const ErrorModel model(truth);

    // Node by node, the map is the noise-free sampling of the machine plus the mean of the instruments'
    // noise: every value within 5 standard uncertainties of that mean (a chance of 6e-7 each to miss), and
    // the noise there, of its size (the rms of 1458 unit normals is 1 to within 0.02 at one sigma): this
    // also shows that the repeats are averaged, not one reading taken five times.
    double z2 = 0;
    int values = 0;
    for (int a = 0; a < kAxes; ++a) {
        const korvo::compmap::AxisTable &t = map.axis[a];
        ASSERT_EQ(t.nodes.size(), static_cast<std::size_t>(std::lround(truth.travel[a] / 10)) + 1);
        EXPECT_EQ(t.first, 0);
        EXPECT_EQ(t.spacing, 10);
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            const double p = t.first + t.spacing * static_cast<double>(i);
            double exact[kMotions];
            model.Motions(a, p, exact);
            for (int k = 0; k < kMotions; ++k) {
                const double unit = kComponent[a][k].rotation ? 1e-6 : 1e-3;
                const double z = (t.nodes[i][k] - exact[k]) / unit / Uncertainty(a, k, p);
                EXPECT_LE(std::fabs(z), 5) << "axis " << a << " motion " << k << " at " << p << " mm";
                z2 += z * z;
                ++values;
            }
        }
    }
    const double rms = std::sqrt(z2 / values);
    EXPECT_GT(rms, 0.8);
    EXPECT_LT(rms, 1.2);
    RecordProperty("node_rms_in_uncertainties", std::to_string(rms));
    const double square[3] = {map.squareness.xy, map.squareness.xz, map.squareness.yz};
    for (int i = 0; i < 3; ++i)
        EXPECT_LE(std::fabs(square[i] * 1e6 - truth.squareness_urad[i]), 5 * kSquareUncertainty) << i;

    // Corrected with the map, the machine is right to within what its instruments could tell. The bound:
    // the residual is a sum of the values' noises through the kinematic formula. With one reading per
    // value, at its worst, X at the far corner (mount (1000, 800, 600), stylus 50 mm down), its standard
    // uncertainty is the root sum of squares of: the laser at 1000 mm 0.4 um; the straightnesses of Y and
    // Z along X 0.3 um each; the pitch of X and the roll of Y, 0.5 urad each over the 550 mm lever to the
    // tip, 0.275 um each; the squareness XY over 800 mm 0.8 um and XZ over 600 mm 0.6 um: 1.22 um (Y's
    // worst is 1.05 um, Z's 0.73 um). The mean of 5 readings divides each by sqrt(5): 0.55 um, Y 0.47 um,
    // Z 0.33 um; between nodes the interpolation averages two values and is less, and the interpolation
    // itself misses the machine's curves by far less than 0.01 um over 10 mm. 2.5 um is 4.5 times the
    // worst (a chance of about 7e-6 for one component to pass it), while the machine's own errors reach
    // tens of micrometres; the rms over the table must stay near the typical uncertainty (about 0.3 um).
    constexpr double kBound = 2.5e-3;   // mm, per component
    constexpr double kRmsBound = 1e-3;  // mm
    std::vector<Vec3> mounts;
    for (double x : {0.0, 1000.0})
        for (double y : {0.0, 800.0})
            for (double z : {0.0, 600.0})
                mounts.push_back({x, y, z});
    for (const Vec3 p : {Vec3{500, 400, 300}, Vec3{500, 0, 0}, Vec3{0, 400, 600}, Vec3{1000, 800, 300},
                         Vec3{125, 62.5, 312.5}, Vec3{995, 795, 595}, Vec3{333.3, 666.6, 111.1},
                         Vec3{5, 405, 155}, Vec3{645, 75, 35}})
        mounts.push_back(p);
    double worst_raw = 0, worst = 0, sum2 = 0;
    int components = 0;
    for (const Vec3 stylus : {Vec3{0, 0, -50}, Vec3{30, 0, -120}}) {
        for (const Vec3 &m : mounts) {
            const Vec3 tip = m + stylus;
            const Vec3 reading = model.ScaleReading(tip, stylus);
            const Vec3 left = reading + map.Correction(reading, stylus) - tip;
            for (int c = 0; c < 3; ++c) {
                EXPECT_LE(std::fabs(left[c]), kBound) << "component " << c << " at mount (" << m.x << ", "
                                                      << m.y << ", " << m.z << "), stylus z " << stylus.z;
                sum2 += left[c] * left[c];
                worst = std::max(worst, std::fabs(left[c]));
                ++components;
                worst_raw = std::max(worst_raw, std::fabs(reading[c] - tip[c]));
            }
        }
    }
    EXPECT_LT(std::sqrt(sum2 / components), kRmsBound);
    RecordProperty("worst_left_um", std::to_string(worst * 1e3));
    RecordProperty("rms_left_um", std::to_string(std::sqrt(sum2 / components) * 1e3));
    RecordProperty("worst_uncorrected_um", std::to_string(worst_raw * 1e3));
    EXPECT_GT(worst_raw, 10e-3);  // uncorrected, the machine is wrong by more than 10 um somewhere
}

TEST_F(KvcalTest, AnIdealMachineHasNoTravelToCalibrate) {
    const std::string out = dir_ + "/compd.map";
    const RunResult help = run({binPath("kvcal"), "--help"});
    EXPECT_EQ(help.code(), 0);
    EXPECT_EQ(help.out.rfind("usage: kvcal --out FILE", 0), 0u) << help.out;

    // No board at all.
    RunResult cal = run({binPath("kvcal"), "--out", out});
    EXPECT_EQ(cal.code(), 1);
    EXPECT_NE(cal.err.find("kvcal: cannot reach kvboard"), std::string::npos) << cal.err;

    StartBoard({});
    cal = run({binPath("kvcal"), "--out", out});
    EXPECT_EQ(cal.code(), 1);
    EXPECT_NE(cal.err.find("without a machine file"), std::string::npos) << cal.err;
    EXPECT_NE(::access(out.c_str(), F_OK), 0) << "no map is written";
}

}  // namespace
