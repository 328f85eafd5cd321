// The calibration's plan (nodes over each travel, one request per reading) and the map it makes from
// the readings, with a reader that answers from a table instead of kvboard.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "suite/kvboard/instruments.h"
#include "suite/kvcal/calibration.h"
#include "suite/machine_errors/machine_errors.h"
#include "suite/thermal/expansion.h"

namespace kvcal {
namespace {

TEST(KvcalPlan, NodesEveryTenMillimetresOrALittleLess) {
    struct Case {
        double travel;
        std::size_t nodes;
    } cases[] = {
        {1000, 101},
        {600, 61},
        {10, 2},
        {5, 2},
        {995, 101},              // 100 intervals of 9.95 mm
        {1000.5, 102},           // never more than 10 mm apart
        {1000.0000000001, 101},  // a rounding step over does not add a node
    };
    for (const Case &c : cases)
        EXPECT_EQ(NodeCount(c.travel), c.nodes) << c.travel;
}

TEST(KvcalPlan, EachMotionIsReadWithItsInstrumentIntoItsPlaceInTheMap) {
    const double volume[3] = {1000, 800, 600};
    EXPECT_EQ(MotionRequest(0, 0, 500, LineFor(volume, 0)), "instrument laser X positioning 500 400 300");
    EXPECT_EQ(MotionRequest(1, 1, 10, LineFor(volume, 1)),
              "instrument straightness Y straightness-x 10 500 300");
    EXPECT_EQ(MotionRequest(2, 5, 600, LineFor(volume, 2)), "instrument angle Z yaw 600 500 400");
    EXPECT_EQ(SquarenessRequest(2, 500), "instrument square yz 500");

    // The reader answers every reading with a value made of where it was asked: the axis, the motion and
    // the node's position, so that each lands in its own place and unit.
    int asked = 0;
    std::string last;
    Reader read = [&](const std::string &request, double *value, std::string *) {
        ++asked;
        last = request;
        const std::map<std::string, double> square = {{"instrument square xy 47.5", 30},
                                                      {"instrument square xz 400", -20},
                                                      {"instrument square yz 500", 40}};
        if (const auto it = square.find(request); it != square.end()) {
            *value = it->second;
            return true;
        }
        char instrument[32], axis, motion[32];
        double p;
        EXPECT_EQ(std::sscanf(request.c_str(), "instrument %31s %c %31s %lf", instrument, &axis, motion, &p),
                  4);
        *value = 1000 * (axis - 'X') + p / 10 + (std::string(motion) == "yaw" ? 0.5 : 0);
        return true;
    };
    const double travel[3] = {1000, 800, 95};
    korvo::compmap::Map map;
    int readings = 0;
    std::string error;
    ASSERT_TRUE(Calibrate(travel, read, 1, &map, &readings, &error)) << error;
    EXPECT_EQ(readings, 6 * (101 + 81 + 11) + 3);
    EXPECT_EQ(asked, readings);
    EXPECT_EQ(last, "instrument square yz 500");
    ASSERT_EQ(map.axis[2].nodes.size(), 11u);
    EXPECT_NEAR(map.axis[2].spacing, 9.5, 1e-12);
    EXPECT_EQ(map.axis[2].last(), 95);
    // Translations from um to mm, rotations from urad to radians.
    EXPECT_NEAR(map.axis[0].nodes[50][0], 50 * 1e-3, 1e-15);                 // X positioning at 500 mm
    EXPECT_NEAR(map.axis[1].nodes[80][5], (1000 + 80 + 0.5) * 1e-6, 1e-15);  // Y yaw at 800 mm
    // A straightness loses its linear part, all of this one.
    EXPECT_NEAR(map.axis[2].nodes[10][1], 0, 1e-12);  // Z straightness-x at 95 mm
    // Each line lies through the middle of the two other travels.
    EXPECT_TRUE(map.line[1].known);
    EXPECT_EQ(map.line[1].at[0], 500);
    EXPECT_EQ(map.line[1].at[1], 47.5);
    EXPECT_NEAR(map.squareness.xy, 30e-6, 1e-15);
    EXPECT_NEAR(map.squareness.xz, -20e-6, 1e-15);
    EXPECT_NEAR(map.squareness.yz, 40e-6, 1e-15);

    // A refused reading ends the calibration and names the request.
    Reader refusing = [](const std::string &request, double *value, std::string *why) {
        *value = 0;
        if (request.find(" Y roll 400 ") == std::string::npos) return true;
        *why = "kvboard answered ERR no";
        return false;
    };
    EXPECT_FALSE(Calibrate(travel, refusing, 1, &map, &readings, &error));
    EXPECT_EQ(error, "instrument angle Y roll 400 500 47.5: kvboard answered ERR no");
}

// With repeats, each value is the mean of that many readings, each a request of its own: a reader whose
// k-th answer to a request is 10 + k (k from 0) gives 10 + (N - 1) / 2 for N repeats.
TEST(KvcalPlan, RepeatedReadingsAreAveraged) {
    const double travel[3] = {20, 10, 10};
    for (const int repeats : {1, 2, 5}) {
        std::map<std::string, int> times;
        Reader read = [&](const std::string &request, double *value, std::string *) {
            *value = 10 + times[request]++;
            return true;
        };
        korvo::compmap::Map map;
        int readings = 0;
        std::string error;
        ASSERT_TRUE(Calibrate(travel, read, repeats, &map, &readings, &error)) << error;
        EXPECT_EQ(readings, repeats * (6 * (3 + 2 + 2) + 3));
        for (const auto &[request, n] : times)
            EXPECT_EQ(n, repeats) << request;
        const double mean = 10 + (repeats - 1) / 2.0;
        EXPECT_NEAR(map.axis[0].nodes[1][0], mean * 1e-3, 1e-15);  // X positioning at 10 mm, um to mm
        EXPECT_NEAR(map.squareness.yz, mean * 1e-6, 1e-18);
    }
    korvo::compmap::Map map;
    int readings = 0;
    std::string error;
    Reader never = [](const std::string &, double *, std::string *) { return false; };
    EXPECT_FALSE(Calibrate(travel, never, 0, &map, &readings, &error));
    EXPECT_EQ(error, "at least one reading per value");
}

// ---- An exact calibration ----

using korvo::kinematics::Vec3;
using kvboard::errors::ErrorModel;

ErrorModel Machine(const std::string &lines) {
    kvboard::errors::MachineErrors e;
    korvo::kinematics::TextFault fault;
    EXPECT_TRUE(kvboard::errors::ParseMachineErrors("travel 1000 800 600\n" + lines, &e, &fault))
        << fault.Describe();
    return ErrorModel(e, 0);
}

// A lab with perfect instruments: each reading is the machine's motion on the request's line, the square's
// the angle between the mean lines. `optics_slope` (um/m) tilts every straightness reading, as straightness
// optics laid a little askew do.
Reader ExactLab(const ErrorModel &model, double optics_slope) {
    return [&model, optics_slope](const std::string &request, double *value, std::string *why) {
        char pair[4], instrument[32], axis_name, motion_name[32];
        double p, a, b;
        if (std::sscanf(request.c_str(), "instrument square %3s %lf", pair, &p) == 2) {
            const std::string name = pair;
            *value = kvboard::mean_line_squareness(model, name == "xy" ? 0 : name == "xz" ? 1 : 2, p);
            return true;
        }
        if (std::sscanf(request.c_str(), "instrument %31s %c %31s %lf %lf %lf", instrument, &axis_name,
                        motion_name, &p, &a, &b) != 6) {
            *why = "unreadable request";
            return false;
        }
        const int axis = axis_name - 'X';
        int motion = 0;
        while (motion < kMotions && korvo::kinematics::kMotionName[axis][motion] != std::string(motion_name))
            ++motion;
        double v[kMotions];
        model.Motions(axis, kvboard::mount_on_line(axis, p, a, b), v);
        const bool rotation = korvo::kinematics::kComponent[axis][motion].rotation;
        *value = v[motion] * (rotation ? 1e6 : 1e3);
        if (std::string(instrument) == "straightness") *value += optics_slope * p / 1000;
        return true;
    };
}

korvo::compmap::Map ExactMap(const ErrorModel &model, double optics_slope) {
    korvo::compmap::Map map;
    int readings = 0;
    std::string error;
    EXPECT_TRUE(Calibrate(model.errors().travel, ExactLab(model, optics_slope), 1, &map, &readings, &error))
        << error;
    return map;
}

// What a function of an axis position leaves after sampling at the 10 mm nodes and interpolating.
template <class F>
double LeftBetweenNodes(F f, double p) {
    const double i = std::floor(p / 10);
    const double lo = f(10 * i), hi = f(10 * (i + 1));
    return f(p) - (lo + (p - 10 * i) / 10 * (hi - lo));
}

// The machine's terms that a table of one position per axis holds (slopes, squareness) are taken out
// exactly; what is left is what the joint terms leave away from the lines (X's line at y = 400, z = 300)
// and the ripples leave between the nodes, worked out here from the terms themselves.
TEST(ExactCalibration, LeavesWhatTheJointTermsAndTheRippleLeaveAndNothingElse) {
    const ErrorModel model = Machine(
        "X positioning slope 12 ripple 0.12 4 30\nY positioning slope -8.5\n"
        "Z positioning slope 6 ripple 0.08 2.5 30\nX pitch slope 12\nX yaw slope -10\nY roll slope 5\n"
        "Y pitch slope -15\nZ roll slope 10\nZ yaw slope -25\nsquareness 35 -25 45\ntwist 2\nsag 0.5\n");
    const korvo::compmap::Map map = ExactMap(model, 0);
    const double kPi = std::numbers::pi;
    auto ripple_x = [&](double x) { return 0.12e-3 * std::sin(2 * kPi * x / 4 + kPi / 6); };
    auto ripple_z = [&](double z) { return 0.08e-3 * std::sin(2 * kPi * z / 2.5 + kPi / 6); };
    auto twist = [](double x, double y) { return 2e-6 * (x / 1000) * (y / 800); };
    auto sag = [](double x, double z) { return -0.5e-3 * 4 * (x / 1000) * (1 - x / 1000) * (1 - z / 600); };
    auto expected = [&](const Vec3 &q) {
        // The roll left over turns the ram's lever (0, 0, z) about X: -roll z along Y.
        const double roll =
            twist(q.x, q.y) -
            (twist(q.x, 400) - LeftBetweenNodes([&](double x) { return twist(x, 400); }, q.x));
        const double sag_left =
            sag(q.x, q.z) - (sag(q.x, 300) - LeftBetweenNodes([&](double x) { return sag(x, 300); }, q.x));
        return Vec3{LeftBetweenNodes(ripple_x, q.x), -roll * q.z, sag_left + LeftBetweenNodes(ripple_z, q.z)};
    };
    auto residual = [&](const Vec3 &q) { return model.TipError(q, {}) - map.Correction(q, {}); };

    // Up to one constant (levelling the beam's sag on its line takes its mean with its linear part: a
    // translation, which moves no length).
    const Vec3 origin{0, 0, 0};
    const Vec3 r0 = residual(origin), e0 = expected(origin);
    double largest_off_line = 0;
    for (const Vec3 q : {Vec3{123.4, 77.7, 512.3}, Vec3{995, 795, 5}, Vec3{5, 5, 595}, Vec3{500, 400, 300},
                         Vec3{333.3, 666.6, 111.1}, Vec3{1000, 800, 600}, Vec3{1000, 0, 0},
                         Vec3{645, 400, 300}, Vec3{501.25, 12.5, 37.5}, Vec3{250, 800, 0}}) {
        const Vec3 got = residual(q) - r0, want = expected(q) - e0;
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(got[c], want[c], 1e-12)
                << "component " << c << " at (" << q.x << ", " << q.y << ", " << q.z << ")";
            largest_off_line = std::max(largest_off_line, std::fabs(want[c]));
        }
    }
    // And the terms do leave something off the lines: tenths of a micrometre.
    EXPECT_GT(largest_off_line, 0.2e-3);
}

// A straightness's slope, the machine's or the optics', goes with the squareness that the square reads
// into a rotation of the whole map: every length comes out as the machine truly makes it, to a nanometre
// (what is left is of second order in the errors) and the interpolation's error on the bows.
TEST(ExactCalibration, StraightnessSlopesLeaveARotationThatMovesNoLength) {
    const std::string slopes =
        "X straightness-y slope 5\nX straightness-z slope 2\nY straightness-x slope -3\n"
        "Y straightness-z slope 3\nZ straightness-x slope 4\nZ straightness-y slope -6\n"
        "squareness 35 -25 45\nX positioning slope 12\n";
    struct Case {
        const char *name;
        std::string machine;
        double optics_slope;  // um/m
        double tolerance;     // mm
    } cases[] = {
        {"the machine's slopes", slopes, 0, 1e-6},
        {"and the optics askew", slopes, 20, 1e-6},
        // Bows leave the interpolation's error halfway between nodes: B (10 mm / T)^2, a few nanometres
        // through the levers.
        {"with bows",
         "X straightness-y slope 5 bow 2.5\nX straightness-z slope 2\nY straightness-x slope -3 bow 3.5\n"
         "Y straightness-z slope 3\nZ straightness-x slope 4 bow 1.5\nZ straightness-y slope -6\n"
         "squareness 35 -25 45\nY roll bow 5\n",
         -15, 3e-6},
    };
    // Mounts within the travel (beyond it the map holds its last node, the machine's formula goes on).
    const std::vector<Vec3> mounts = {{0, 0, 0},     {1000, 800, 600}, {1000, 0, 0},
                                      {0, 800, 0},   {0, 0, 600},      {123, 456, 78.9},
                                      {999, 1, 555}, {505, 395, 305},  {1000, 800, 0}};
    for (const Case &c : cases) {
        const ErrorModel model = Machine(c.machine);
        const korvo::compmap::Map map = ExactMap(model, c.optics_slope);
        double worst_raw = 0;
        for (const Vec3 stylus : {Vec3{0, 0, 0}, Vec3{0, 0, -50}, Vec3{30, 0, -120}}) {
            for (std::size_t i = 0; i < mounts.size(); ++i)
                for (std::size_t j = i + 1; j < mounts.size(); ++j) {
                    const Vec3 p = mounts[i] + stylus, q = mounts[j] + stylus;
                    const Vec3 truth = (q + model.TipError(q, stylus)) - (p + model.TipError(p, stylus));
                    const Vec3 corrected = (q + map.Correction(q, stylus)) - (p + map.Correction(p, stylus));
                    const double raw = std::sqrt(korvo::kinematics::Dot(q - p, q - p));
                    const double want = std::sqrt(korvo::kinematics::Dot(truth, truth));
                    EXPECT_NEAR(std::sqrt(korvo::kinematics::Dot(corrected, corrected)), want, c.tolerance)
                        << c.name << ", mounts " << i << " and " << j << ", stylus z " << stylus.z;
                    worst_raw = std::max(worst_raw, std::fabs(raw - want));
                }
        }
        EXPECT_GT(worst_raw, 10e-3) << c.name << ": uncorrected, lengths are wrong by micrometres";
    }
}

// ---- the machine's temperatures ----

// A lab whose scales are warm: the laser counts the carriage's true displacement d, the scale at `ts`
// with its true coefficient reads it as d / (1 + alpha (T - 20)), so each positioning reading carries the
// difference on top of the machine's geometry.
Reader WarmScales(const Reader &lab, const double alpha_true[3], const double ts[3]) {
    return [lab, alpha_true, ts](const std::string &request, double *value, std::string *why) {
        if (!lab(request, value, why)) return false;
        char axis_name;
        double d;
        if (std::sscanf(request.c_str(), "instrument laser %c positioning %lf", &axis_name, &d) == 2) {
            const int axis = axis_name - 'X';
            *value += (d - korvo::thermal::AtReference(d, alpha_true[axis], ts[axis])) * 1e3;
        }
        return true;
    };
}

TEST(KvcalTemperatures, TheScalesExpansionIsTakenOutOfThePositioning) {
    const ErrorModel model =
        Machine("X positioning slope 12\nY positioning slope -8.5\nsquareness 35 -25 45\n");
    const korvo::compmap::Map cold = ExactMap(model, 0);
    const double alpha_true[3] = {8.4, 7.7, 8.3}, ts[3] = {22.0, 19.0, 20.5};
    korvo::compmap::Map warm;
    int readings = 0;
    std::string error;
    ASSERT_TRUE(Calibrate(model.errors().travel, WarmScales(ExactLab(model, 0), alpha_true, ts), 1, &warm,
                          &readings, &error))
        << error;
    // By hand: X at 22 C, 8.4 ppm/K, at 1000 mm: 1000 - 1000 / 1.0000168 = 16.7997 um too long a reading.
    EXPECT_NEAR((warm.axis[0].nodes.back()[0] - cold.axis[0].nodes.back()[0]) * 1e3, 16.799718, 1e-6);

    // With the true coefficients and temperatures, exactly the map of the machine at 20 C.
    korvo::compmap::Map corrected = warm;
    ScaleExpansion exact;
    for (int a = 0; a < 3; ++a)
        exact.alpha_ppm[a] = alpha_true[a], exact.t_c[a] = ts[a];
    RemoveExpansion(exact, &corrected);
    for (int a = 0; a < 3; ++a)
        for (std::size_t i = 0; i < cold.axis[a].nodes.size(); ++i)
            for (int k = 0; k < kMotions; ++k)
                EXPECT_NEAR(corrected.axis[a].nodes[i][k], cold.axis[a].nodes[i][k], 1e-12)
                    << "axis " << a << " node " << i << " motion " << k;

    // With the data sheet's 8.0 each, what is left is the coefficients' difference times the temperature
    // difference: X 0.4 ppm/K x 2 K = 0.8 um at 1000 mm, Y -0.3 x -1 = 0.3 ppm, 0.24 um at 800, Z 0.3 x 0.5 =
    // 0.09 um at 600 (to first order).
    corrected = warm;
    ScaleExpansion nominal;
    for (int a = 0; a < 3; ++a)
        nominal.alpha_ppm[a] = 8.0, nominal.t_c[a] = ts[a];
    RemoveExpansion(nominal, &corrected);
    const double left_um[3] = {0.8, 0.24, 0.09};
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR((corrected.axis[a].nodes.back()[0] - cold.axis[a].nodes.back()[0]) * 1e3, left_um[a],
                    1e-4)
            << "axis " << a;
}

TEST(KvcalTemperatures, ReadsTheFourThermometersAndTakesARefusedOneAs20C) {
    struct Case {
        const char *name;
        std::map<std::string, std::pair<int, std::string>> board;  // request -> (rc, reply)
        bool ok;
        double c[4];
        const char *describe;  // what Describe() or the error contains
    } const cases[] = {
        {"AllRead",
         {{"instrument thermometer x", {0, "OK value=20.0126 unit=C lab=61.5"}},
          {"instrument thermometer y", {0, "OK value=19.9980 unit=C lab=61.5"}},
          {"instrument thermometer z", {0, "OK value=20.7000 unit=C lab=61.5"}},
          {"instrument thermometer part", {0, "OK value=23.0000 unit=C lab=61.5"}}},
         true,
         {20.0126, 19.998, 20.7, 23.0},
         "X 20.013 Y 19.998 Z 20.700 part 23.000 C (lab 61.5 s)"},
        {"NoThermometers",
         {},
         true,
         {20, 20, 20, 20},
         "X 20.000 Y 20.000 Z 20.000 part 20.000 C; no thermometer X, Y, Z, part (kvboard answered ERR "
         "unknown instrument): taken as 20 C"},
        {"NotATemperature",
         {{"instrument thermometer x", {0, "OK value=warm unit=C lab=1.0"}}},
         false,
         {},
         "instrument thermometer x: kvboard answered OK value=warm unit=C lab=1.0"},
        {"NotCelsius",
         {{"instrument thermometer x", {0, "OK value=68.0 unit=F lab=1.0"}}},
         false,
         {},
         "unit=F"},
    };
    for (const Case &c : cases) {
        const BoardRequest board = [&c](const std::string &request, std::string *reply) {
            const auto it = c.board.find(request);
            if (it == c.board.end()) {
                *reply = "ERR unknown instrument";
                return 1;
            }
            *reply = it->second.second;
            return it->second.first;
        };
        Temperatures t;
        std::string error;
        ASSERT_EQ(ReadTemperatures(board, &t, &error), c.ok) << c.name << ": " << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.describe), std::string::npos) << c.name << ": " << error;
            continue;
        }
        for (int i = 0; i < 4; ++i)
            EXPECT_DOUBLE_EQ(t.c[i], c.c[i]) << c.name << " thermometer " << i;
        EXPECT_EQ(t.Describe(), c.describe) << c.name;
    }

    Temperatures t;
    std::string error;
    const BoardRequest gone = [](const std::string &, std::string *reply) {
        *reply = "connection refused";
        return -1;
    };
    EXPECT_FALSE(ReadTemperatures(gone, &t, &error));
    EXPECT_EQ(error, "cannot reach kvboard: connection refused");
}

TEST(KvcalTemperatures, NamesTheScalesAwayFrom20C) {
    Temperatures t;
    t.c[0] = 20.49, t.c[1] = 19.4, t.c[2] = 20.6, t.c[3] = 30;  // the part is not a scale
    EXPECT_EQ(ScalesAwayFromReference(t, kColdTolerance), "Y 19.400 C, Z 20.600 C");
    t.c[1] = 19.5, t.c[2] = 20.5;
    EXPECT_EQ(ScalesAwayFromReference(t, kColdTolerance), "");
}

}  // namespace
}  // namespace kvcal
