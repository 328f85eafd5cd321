// The compensation process's error model and request handling, checked against values worked out by hand.

#include "suite/compd/model.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace korvo::compd;
using Vec = std::array<double, 3>;

// Hand-checked model: scale errors 10, -20, 5 ppm; squareness XY 30, XZ 0, YZ -15 microradians.
GeometryModel HandModel() {
    GeometryModel m;
    m.scale_ppm[0] = 10, m.scale_ppm[1] = -20, m.scale_ppm[2] = 5;
    m.squareness_urad[0] = 30, m.squareness_urad[1] = 0, m.squareness_urad[2] = -15;
    return m;
}

VtcText Request(std::int32_t command) {
    VtcText t{};
    t.client_pid = 1234;
    t.command = command;
    return t;
}

// Sends one request through Handle; the reply.
VtcText Ask(Compensator &c, const VtcText &request) {
    VtcText reply{};
    EXPECT_TRUE(c.Handle(request, &reply));
    return reply;
}

std::int32_t SetTemps(Compensator &c, const std::array<double, 4> &temps) {
    VtcText r = Request(kVtcTemps);
    for (int i = 0; i < 4; ++i)
        r.temps.set(i, temps[i]);
    return Ask(c, r).RetVal;
}

std::int32_t SetCoeff(Compensator &c, double coeff) {
    VtcText r = Request(kVtcCoeff);
    r.coeff.set(0, coeff);
    return Ask(c, r).RetVal;
}

std::int32_t SetOn(Compensator &c, std::int16_t on) {
    VtcText r = Request(kVtcOnOff);
    r.flag = on;
    return Ask(c, r).RetVal;
}

std::int32_t SetUnits(Compensator &c, std::int16_t units) {
    VtcText r = Request(kVtcUnits);
    r.tc_select = units;
    return Ask(c, r).RetVal;
}

std::int32_t SetLimits(Compensator &c, const Vec &lo, const Vec &hi) {
    VtcText r = Request(kVtcLimits);
    r.limits.setVec(0, lo.data());
    r.limits.setVec(3, hi.data());
    return Ask(c, r).RetVal;
}

std::int32_t SetClamp(Compensator &c, const Vec &clamp) {
    VtcText r = Request(kVtcClamp);
    r.clamp.setVec(0, clamp.data());
    return Ask(c, r).RetVal;
}

std::int32_t SetPartSensor(Compensator &c, std::int16_t sensor) {
    VtcText r = Request(kVtcPartSensor);
    r.tc_select = sensor;
    return Ask(c, r).RetVal;
}

// ---- Corrections ----

// The hand-checked model with the scales' nominal coefficients X 8, Y 10, Z 5 ppm/K.
GeometryModel HandModelWithExpansion() {
    GeometryModel m = HandModel();
    m.expansion_ppm[0] = 8, m.expansion_ppm[1] = 10, m.expansion_ppm[2] = 5;
    return m;
}

struct CorrectionCase {
    const char *name;
    bool thermal_on;
    std::int16_t units;
    std::int16_t part_sensor;
    std::array<double, 4> temps;  // as sent: the part's where part_sensor says
    Vec lower, upper, clamp;
    std::int32_t retval;
    Vec expected;
};

void PrintTo(const CorrectionCase &c, std::ostream *os) {
    *os << c.name;
}

class CompdCorrection : public ::testing::TestWithParam<CorrectionCase> {};

TEST_P(CompdCorrection, MatchesTheHandComputedPosition) {
    const CorrectionCase c = GetParam();
    Compensator comp;
    comp.setModel(HandModelWithExpansion());
    ASSERT_EQ(SetUnits(comp, c.units), 0);
    ASSERT_EQ(SetCoeff(comp, 10.0), 0);  // the workpiece's, ppm per kelvin
    ASSERT_EQ(SetLimits(comp, c.lower, c.upper), 0);
    ASSERT_EQ(SetClamp(comp, c.clamp), 0);
    ASSERT_EQ(SetPartSensor(comp, c.part_sensor), 0);
    ASSERT_EQ(SetTemps(comp, c.temps), 0);
    ASSERT_EQ(SetOn(comp, c.thermal_on ? 1 : 0), 0);

    VtcText req = Request(kVtcCorrect);
    const double p[3] = {100, 200, 300};
    req.pos.setVec(0, p);
    req.pos.set(3, 42.25);
    const VtcText reply = Ask(comp, req);

    EXPECT_EQ(reply.RetVal, c.retval);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(reply.pos.get(i), c.expected[i], 1e-9) << "axis " << i;
    EXPECT_EQ(reply.pos.get(3), 42.25) << "the fourth value passes through";

    // The offsets request reports the correction just applied.
    const VtcText offs = Ask(comp, Request(kVtcOffsets));
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(offs.offset.get(i), c.expected[i] - p[i], 1e-9) << "axis " << i;

    // A full report says whether a temperature in use was refused.
    EXPECT_EQ(Ask(comp, Request(kVtcReportFull)).tc_select, !c.thermal_on                       ? 0
                                                            : c.retval == kRetSensorOutOfLimits ? -1
                                                                                                : 1);
}

// At (100, 200, 300), by hand. The geometry alone:
//   x = 100 - 10e-6 * 100 - 30e-6 * 200    = 99.993
//   y = 200 + 20e-6 * 200 + 15e-6 * 300    = 200.0085
//   z = 300 - 5e-6 * 300                   = 299.9985
// then each scale's expansion, the reading times its strain, with the nominal coefficients 8, 10, 5 ppm/K:
//   x + 100 * 8e-6 dTx = x + 0.0008 dTx,  y + 200 * 10e-6 dTy = y + 0.002 dTy,  z + 300 * 5e-6 dTz = z +
//   0.0015 dTz
// then the part to 20 C with the workpiece's 10 ppm/K: each coordinate divided by 1 + 10e-6 dTp.
constexpr Vec kLo{10, 10, 10}, kHi{30, 30, 30}, kClamp5{5, 5, 5};
constexpr std::int16_t kPartLast = 3;
INSTANTIATE_TEST_SUITE_P(
    HandValues, CompdCorrection,
    ::testing::Values(
        CorrectionCase{"Off",
                       false,
                       kUnitsCelsius,
                       kPartLast,
                       {22, 19, 25, 23},
                       kLo,
                       kHi,
                       kClamp5,
                       kRetOk,
                       {99.993, 200.0085, 299.9985}},
        // dTx 2: + 0.0016; dTy -1: - 0.002; the part at 20 C
        CorrectionCase{"ScalesOnly",
                       true,
                       kUnitsCelsius,
                       kPartLast,
                       {22, 19, 20, 20},
                       kLo,
                       kHi,
                       kClamp5,
                       kRetOk,
                       {99.9946, 200.0065, 299.9985}},
        // the scales at 20 C, the part at 22: / 1.00002 (99.993 / 1.00002 = 99.99100018)
        CorrectionCase{"PartOnly",
                       true,
                       kUnitsCelsius,
                       kPartLast,
                       {20, 20, 20, 22},
                       kLo,
                       kHi,
                       kClamp5,
                       kRetOk,
                       {99.991000179996, 200.004499910002, 299.992500149997}},
        // (99.9946, 200.0065, 300.0000) / 1.00003
        CorrectionCase{"ScalesAndPart",
                       true,
                       kUnitsCelsius,
                       kPartLast,
                       {22, 19, 21, 23},
                       kLo,
                       kHi,
                       kClamp5,
                       kRetOk,
                       {99.991600251992, 200.000499985000, 299.991000269992}},
        // X at 28 C and Z at 12 C clamped to 5 K: + 0.004 and - 0.0075
        CorrectionCase{"ScalesClamped",
                       true,
                       kUnitsCelsius,
                       kPartLast,
                       {28, 20, 12, 20},
                       kLo,
                       kHi,
                       kClamp5,
                       kRetOk,
                       {99.997, 200.0085, 299.991}},
        // the part at 27 C clamped to the largest clamp, 4 K (not X's 1): / 1.00004
        CorrectionCase{"PartClampedWithTheLargestClamp",
                       true,
                       kUnitsCelsius,
                       kPartLast,
                       {20, 20, 20, 27},
                       kLo,
                       kHi,
                       {1, 2, 4},
                       kRetOk,
                       {99.989000439982, 200.000499980001, 299.986500539978}},
        // X at 35 C is refused (no expansion of x), Y at 21 C still counts: + 0.002
        CorrectionCase{"ScaleOutOfLimits",
                       true,
                       kUnitsCelsius,
                       kPartLast,
                       {35, 21, 20, 20},
                       kLo,
                       kHi,
                       kClamp5,
                       kRetSensorOutOfLimits,
                       {99.993, 200.0105, 299.9985}},
        // limits X 15..25, Y 18..30, Z 16..26: the part at 29 C lies within the widest (15..30) and is
        // clamped to 5 K: / 1.00005
        CorrectionCase{"PartWithinTheWidestLimits",
                       true,
                       kUnitsCelsius,
                       kPartLast,
                       {20, 20, 20, 29},
                       {15, 18, 16},
                       {25, 30, 26},
                       kClamp5,
                       kRetOk,
                       {99.988000599970, 199.998500074996, 299.983500824959}},
        // the part at 31 C lies outside even the widest: not corrected, and the reply says so
        CorrectionCase{"PartOutOfLimits",
                       true,
                       kUnitsCelsius,
                       kPartLast,
                       {20, 20, 20, 31},
                       {15, 18, 16},
                       {25, 30, 26},
                       kClamp5,
                       kRetSensorOutOfLimits,
                       {99.993, 200.0085, 299.9985}},
        // the part's temperature first, then X, Y, Z: the same as ScalesAndPart
        CorrectionCase{"PartSensorFirst",
                       true,
                       kUnitsCelsius,
                       0,
                       {23, 22, 19, 21},
                       kLo,
                       kHi,
                       kClamp5,
                       kRetOk,
                       {99.991600251992, 200.000499985000, 299.991000269992}},
        // no part sensor: the scales only, and the fourth value (out of every limit) is not looked at
        CorrectionCase{"NoPartSensor",
                       true,
                       kUnitsCelsius,
                       kNoPartSensor,
                       {22, 19, 21, 90},
                       kLo,
                       kHi,
                       kClamp5,
                       kRetOk,
                       {99.9946, 200.0065, 300.0}},
        // 75.2 F = 24 C on X (+ 0.0032), 71.6 F = 22 C on the part (/ 1.00002); limits 50..86 F, clamp
        // 9 F-degrees = 5 K
        CorrectionCase{"Fahrenheit",
                       true,
                       kUnitsFahrenheit,
                       kPartLast,
                       {75.2, 68, 68, 71.6},
                       {50, 50, 50},
                       {86, 86, 86},
                       {9, 9, 9},
                       kRetOk,
                       {99.994200115998, 200.004499910002, 299.992500149997}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CompdModel, TheDifferenceIsTheDifferenceOfTheCorrectedPoints) {
    Compensator comp;
    comp.setModel(HandModelWithExpansion());
    ASSERT_EQ(SetCoeff(comp, 10.0), 0);
    VtcText req = Request(kVtcDifference);
    const double a[3] = {150, 250, 350}, b[3] = {50, 50, 50};
    req.pos.setVec(0, a);
    req.offset.setVec(0, b);
    VtcText reply = Ask(comp, req);
    EXPECT_EQ(reply.RetVal, kRetOk);
    // The correction is linear: C(a) - C(b) = C(a - b) = C(100, 200, 300), the hand values above.
    Vec expected{99.993, 200.0085, 299.9985};
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(reply.comp.get(i), expected[i], 1e-9);

    ASSERT_EQ(SetTemps(comp, {22, 19, 21, 23}), 0);
    ASSERT_EQ(SetOn(comp, 1), 0);
    reply = Ask(comp, req);
    EXPECT_EQ(reply.RetVal, kRetOk);
    expected = {99.991600251992, 200.000499985000, 299.991000269992};
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(reply.comp.get(i), expected[i], 1e-9);

    ASSERT_EQ(SetTemps(comp, {22, 19, 21, 40}), 0);
    EXPECT_EQ(Ask(comp, req).RetVal, kRetSensorOutOfLimits) << "the part refused";

    // A part strain of a per cent or more is no material's (a coefficient in the wrong unit): the part is
    // refused, not divided by. -200000 ppm/K x 5 K would shrink it to nothing, 2500 x 5 K grow it 1.25 %.
    for (const double coeff : {-200000.0, 2500.0}) {
        ASSERT_EQ(SetCoeff(comp, coeff), 0);
        ASSERT_EQ(SetTemps(comp, {20, 20, 20, 25}), 0);
        reply = Ask(comp, req);
        EXPECT_EQ(reply.RetVal, kRetSensorOutOfLimits) << coeff;
        expected = {99.993, 200.0085, 299.9985};
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(reply.comp.get(i), expected[i], 1e-9) << coeff;
    }
}

// The correction that cancels the truth: a gauge of length L at 20 C, held at its centre, at the part's
// temperature Tp, read at both ends by a scale at Ts (the simulated machine's own arithmetic, written with
// the same functions). With the scale's nominal coefficient equal to its true one and the workpiece's sent,
// the corrected length (command 19, the difference of the two corrected ends) is L again.
struct CancelCase {
    const char *name;
    int axis;
    double length, centre;   // mm, at 20 C
    double scale_alpha, ts;  // ppm/K, C
    double part_alpha, tp;   // ppm/K, C
};

void PrintTo(const CancelCase &c, std::ostream *os) {
    *os << c.name;
}

class CompdCancels : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CompdCancels, TheGaugesLengthAt20C) {
    namespace th = korvo::thermal;
    const CancelCase c = GetParam();
    GeometryModel m;
    m.expansion_ppm[c.axis] = c.scale_alpha;
    Compensator comp;
    comp.setModel(m);
    ASSERT_EQ(SetCoeff(comp, c.part_alpha), 0);
    std::array<double, 4> temps{20, 20, 20, c.tp};
    temps[static_cast<std::size_t>(c.axis)] = c.ts;
    ASSERT_EQ(SetTemps(comp, temps), 0);
    ASSERT_EQ(SetOn(comp, 1), 0);

    // Where the warm gauge's ends truly are, and what the warm scale reads there.
    double ends[2][3] = {{300, 200, 100}, {300, 200, 100}};
    for (int e = 0; e < 2; ++e) {
        const double at20 = c.centre + (e == 0 ? -0.5 : 0.5) * c.length;
        const double truth = th::ExpandedAbout(at20, c.centre, c.part_alpha, c.tp);
        ends[e][c.axis] = th::AtReference(truth, c.scale_alpha, c.ts);
    }
    const double read_length = ends[1][c.axis] - ends[0][c.axis];
    VtcText req = Request(kVtcDifference);
    req.pos.setVec(0, ends[1]);
    req.offset.setVec(0, ends[0]);
    const VtcText reply = Ask(comp, req);
    ASSERT_EQ(reply.RetVal, kRetOk);
    EXPECT_NEAR(reply.comp.get(c.axis), c.length, 1e-10) << "read " << read_length << " mm";
    // Uncorrected, the reading is wrong by (alpha_part (Tp - 20) - alpha_scale (Ts - 20)) L, to first order.
    EXPECT_NEAR(read_length - c.length,
                c.length * (th::Strain(c.part_alpha, c.tp) - th::Strain(c.scale_alpha, c.ts)), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Truths, CompdCancels,
                         ::testing::Values(
                             // steel on glass at 23 C: the gauge grows 34.5 um, the scale reads 24 ppm
                             // short, 10.5 um of difference
                             CancelCase{"SteelOnGlassBothAt23", 0, 1000, 500, 8.0, 23, 11.5, 23},
                             CancelCase{"ScaleWarmerThanThePart", 1, 600, 400, 8.0, 24, 11.5, 21},
                             CancelCase{"PartWarmerThanTheScale", 2, 400, 250, 8.4, 20.5, 11.6, 25},
                             CancelCase{"BothCold", 0, 750, 600, 7.7, 17, 7.0, 16.5},
                             CancelCase{"CentreNearTheOrigin", 1, 100, 60, 8.3, 22, 23.0, 24.5}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CompdModel, WithoutAModelNothingIsCorrected) {
    Compensator comp;
    const double p[3] = {100, 200, 300};
    double out[3];
    EXPECT_EQ(comp.Correct(p, out), kRetOk);
    EXPECT_EQ((Vec{out[0], out[1], out[2]}), (Vec{100, 200, 300}));
}

// ---- Thermal settings ----

TEST(CompdModel, ReportsGiveBackTheSettings) {
    Compensator comp;
    ASSERT_EQ(SetCoeff(comp, 11.5), 0);
    ASSERT_EQ(SetLimits(comp, {15, 16, 17}, {25, 26, 27}), 0);
    ASSERT_EQ(SetClamp(comp, {1, 2, 3}), 0);
    ASSERT_EQ(SetTemps(comp, {20.0, 20.5, 21.0, 19.5}), 0);
    ASSERT_EQ(SetUnits(comp, kUnitsCelsius), 0);

    EXPECT_EQ(Ask(comp, Request(kVtcReportShort)).coeff.get(0), 11.5);

    // The temperatures as sent; the lower limits and the workpiece coefficient; the upper limits and the
    // units; the clamp values and on/off.
    VtcText full = Ask(comp, Request(kVtcReportFull));
    const double expected[16] = {20.0, 20.5, 21.0, 19.5, 15, 16, 17, 11.5, 25, 26, 27, 0, 1, 2, 3, 0};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(full.temps.get(i), expected[i]) << "value " << i;
    EXPECT_EQ(full.tc_select, 0) << "thermal compensation off";

    ASSERT_EQ(SetOn(comp, 1), 0);
    full = Ask(comp, Request(kVtcReportFull));
    EXPECT_EQ(full.tc_select, 1) << "on, every temperature within its limits";
    EXPECT_EQ(full.temps.get(15), 1.0);

    struct {
        std::array<double, 4> temps;
        std::int16_t part_sensor;
        int form;
        const char *why;
    } const cases[] = {
        {{20.0, 30.0, 21.0, 19.5}, 3, -1, "Y above 26"},
        {{20.0, 20.0, 20.0, 28.0}, 3, -1, "the part above the widest limits, 27"},
        {{20.0, 20.0, 20.0, 26.5}, 3, 1, "the part within the widest limits, though above X's and Y's"},
        {{20.0, 20.0, 20.0, 28.0}, kNoPartSensor, 1, "no part sensor: the fourth is not looked at"},
        {{26.5, 20.0, 20.0, 20.0}, 0, 1, "the part's first: 26.5 is the part's, X at 20"},
        {{20.0, 28.0, 20.0, 20.0}, 0, -1, "the part's first: X at 28"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(SetPartSensor(comp, c.part_sensor), 0);
        ASSERT_EQ(SetTemps(comp, c.temps), 0);
        EXPECT_EQ(Ask(comp, Request(kVtcReportFull)).tc_select, c.form) << c.why;
    }
}

struct BadSetting {
    const char *name;
    VtcText request;
};

VtcText WithLimits(Vec lo, Vec hi) {
    VtcText r = Request(kVtcLimits);
    r.limits.setVec(0, lo.data());
    r.limits.setVec(3, hi.data());
    return r;
}
VtcText WithClamp(Vec c) {
    VtcText r = Request(kVtcClamp);
    r.clamp.setVec(0, c.data());
    return r;
}
VtcText WithUnits(std::int16_t u) {
    VtcText r = Request(kVtcUnits);
    r.tc_select = u;
    return r;
}
VtcText WithCoeff(double c) {
    VtcText r = Request(kVtcCoeff);
    r.coeff.set(0, c);
    return r;
}
VtcText WithPartSensor(std::int16_t sensor) {
    VtcText r = Request(kVtcPartSensor);
    r.tc_select = sensor;
    return r;
}
VtcText WithTemp(double t) {
    VtcText r = Request(kVtcTemps);
    r.temps.set(2, t);
    return r;
}

void PrintTo(const BadSetting &c, std::ostream *os) {
    *os << c.name;
}

class CompdBadSetting : public ::testing::TestWithParam<BadSetting> {};

TEST_P(CompdBadSetting, IsRefusedAndTheSettingsStayAsTheyWere) {
    Compensator comp;
    const ThermalSettings before = comp.thermal();
    EXPECT_EQ(Ask(comp, GetParam().request).RetVal, kRetBadSetting);
    const ThermalSettings &after = comp.thermal();
    EXPECT_EQ(after.units, before.units);
    EXPECT_EQ(after.coeff_ppm, before.coeff_ppm);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(after.lower[i], before.lower[i]);
        EXPECT_EQ(after.upper[i], before.upper[i]);
        EXPECT_EQ(after.clamp[i], before.clamp[i]);
        EXPECT_EQ(after.temps[i], before.temps[i]);
    }
    EXPECT_EQ(after.part_sensor, before.part_sensor);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CompdBadSetting,
    ::testing::Values(BadSetting{"LimitsCrossed", WithLimits({10, 31, 10}, {30, 30, 30})},
                      BadSetting{"LimitNaN", WithLimits({10, 10, 10}, {30, NAN, 30})},
                      BadSetting{"ClampNegative", WithClamp({1, -1, 1})},
                      BadSetting{"UnitsUnknown", WithUnits(2)},
                      BadSetting{"CoeffInfinite", WithCoeff(INFINITY)}, BadSetting{"TempNaN", WithTemp(NAN)},
                      BadSetting{"PartSensorBeyondTheFour", WithPartSensor(4)},
                      BadSetting{"PartSensorNegative", WithPartSensor(-2)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CompdModel, UnknownCommandsAreRefusedAndStopGetsNoReply) {
    Compensator comp;
    for (std::int32_t cmd : {0, 13, 17, 18, 20, -1})
        EXPECT_EQ(Ask(comp, Request(cmd)).RetVal, kRetUnknownCommand) << "command " << cmd;
    VtcText reply{};
    EXPECT_FALSE(comp.Handle(Request(kVtcKill), &reply));
}

// ---- The model file ----

struct ParseCase {
    const char *name;
    const char *text;
    int status;
    int line;
    Vec scale, square;
};

void PrintTo(const ParseCase &c, std::ostream *os) {
    *os << c.name;
}

class CompdParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CompdParse, ReadsTheModelOrNamesTheLineAtFault) {
    const ParseCase c = GetParam();
    GeometryModel m;
    m.scale_ppm[0] = 99;  // must survive a failed parse
    const LoadResult r = ParseModel(c.text, &m);
    EXPECT_EQ(r.status, c.status) << r.message;
    EXPECT_EQ(r.line, c.line) << r.message;
    if (c.status == kLoadOk) {
        EXPECT_TRUE(r.message.empty());
        EXPECT_EQ((Vec{m.scale_ppm[0], m.scale_ppm[1], m.scale_ppm[2]}), c.scale);
        EXPECT_EQ((Vec{m.squareness_urad[0], m.squareness_urad[1], m.squareness_urad[2]}), c.square);
    } else {
        EXPECT_FALSE(r.message.empty());
        EXPECT_EQ(m.scale_ppm[0], 99);
    }
}

const std::string kLongLine = "# " + std::string(250, 'x') + "\n";

INSTANTIATE_TEST_SUITE_P(
    Files, CompdParse,
    ::testing::Values(ParseCase{"Full",
                                "# model\nscale 1 2 3\nsquareness -4 5e1 6.5 # urad\n",
                                kLoadOk,
                                0,
                                {1, 2, 3},
                                {-4, 50, 6.5}},
                      ParseCase{"Empty", "", kLoadOk, 0, {0, 0, 0}, {0, 0, 0}},
                      ParseCase{
                          "OnlySquareness", "\n\t squareness 1 1 1\r\n", kLoadOk, 0, {0, 0, 0}, {1, 1, 1}},
                      ParseCase{"NoFinalNewline", "scale 1 2 3", kLoadOk, 0, {1, 2, 3}, {0, 0, 0}},
                      ParseCase{"UnknownKey", "scale 1 2 3\n\nscael 1 2 3\n", kLoadMalformed, 3, {}, {}},
                      ParseCase{"TooFewNumbers", "# x\nscale 1 2\n", kLoadMalformed, 2, {}, {}},
                      ParseCase{"TooManyNumbers", "scale 1 2 3 4\n", kLoadMalformed, 1, {}, {}},
                      ParseCase{"NotANumber", "scale 1 2 3\nsquareness 1 abc 3\n", kLoadMalformed, 2, {}, {}},
                      ParseCase{"TrailingJunk", "scale 1 2 3ppm\n", kLoadMalformed, 1, {}, {}},
                      ParseCase{"NaN", "scale nan 2 3\n", kLoadMalformed, 1, {}, {}},
                      ParseCase{"Overflow", "scale 1e999 2 3\n", kLoadMalformed, 1, {}, {}},
                      ParseCase{"GivenTwice", "scale 1 2 3\nscale 1 2 3\n", kLoadMalformed, 2, {}, {}},
                      ParseCase{"LineTooLong", kLongLine.c_str(), kLoadMalformed, 1, {}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The scales' nominal coefficients stand beside either kind of geometric model.
TEST(CompdModel, ReadsTheScalesNominalCoefficients) {
    struct {
        const char *text;
        int status;
        int line;
        Vec expansion;
    } const cases[] = {
        {"scale 1 2 3\nexpansion 8.0 8.0 7.5  # glass\n", kLoadOk, 0, {8, 8, 7.5}},
        {"expansion 8 8 8\nsquareness 1 2 3\n", kLoadOk, 0, {8, 8, 8}},
        {"expansion 8 8 8\nmap compd.map\n", kLoadOk, 0, {8, 8, 8}},
        {"map compd.map\nexpansion -0.1 0 0.05\n", kLoadOk, 0, {-0.1, 0, 0.05}},
        {"scale 1 2 3\n", kLoadOk, 0, {0, 0, 0}},
        {"expansion 8 8\n", kLoadMalformed, 1, {}},
        {"expansion 8 8 8\nexpansion 8 8 8\n", kLoadMalformed, 2, {}},
        {"expansion 8 inf 8\n", kLoadMalformed, 1, {}},
    };
    for (const auto &c : cases) {
        GeometryModel m;
        m.expansion_ppm[0] = 99;  // must survive a failed parse
        const LoadResult r = ParseModel(c.text, &m);
        EXPECT_EQ(r.status, c.status) << c.text << r.message;
        EXPECT_EQ(r.line, c.line) << c.text << r.message;
        if (c.status == kLoadOk)
            EXPECT_EQ((Vec{m.expansion_ppm[0], m.expansion_ppm[1], m.expansion_ppm[2]}), c.expansion)
                << c.text;
        else
            EXPECT_EQ(m.expansion_ppm[0], 99) << c.text;
    }
}

class CompdModelFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/compd-model-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/compd.model";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void Write(const std::string &text) { std::ofstream(path_) << text; }

    std::string dir_, path_;
};

TEST_F(CompdModelFile, AFailedLoadKeepsTheModelInForce) {
    Compensator comp;
    EXPECT_EQ(comp.Load(path_.c_str()).status, kLoadNoFile);
    EXPECT_FALSE(comp.loaded());

    Write("scale 1 2 3\n");
    EXPECT_EQ(comp.Load(path_.c_str()).status, kLoadOk);
    ASSERT_TRUE(comp.loaded());

    Write("scale 4 5 6\nsquareness 1 2\n");
    const LoadResult bad = comp.Load(path_.c_str());
    EXPECT_EQ(bad.status, kLoadMalformed);
    EXPECT_EQ(bad.line, 2);
    EXPECT_EQ(comp.model().scale_ppm[0], 1.0);

    std::filesystem::remove(path_);
    EXPECT_EQ(comp.Load(path_.c_str()).status, kLoadNoFile);
    EXPECT_EQ(comp.model().scale_ppm[2], 3.0);
}

TEST_F(CompdModelFile, ADirectoryInPlaceOfTheFileIsUnreadable) {
    std::filesystem::create_directory(path_);
    GeometryModel m;
    EXPECT_EQ(LoadModelFile(path_.c_str(), &m).status, kLoadUnreadable);
}

}  // namespace

// ---- The compensation map ----

struct MapKeyCase {
    const char *name;
    const char *text;
    int status;
    int line;
};

void PrintTo(const MapKeyCase &c, std::ostream *os) {
    *os << c.name;
}

class CompdMapKey : public ::testing::TestWithParam<MapKeyCase> {};

TEST_P(CompdMapKey, NamesAMapInTheModelsDirectoryAndExcludesTheOtherKeys) {
    const MapKeyCase c = GetParam();
    GeometryModel m;
    const LoadResult r = ParseModel(c.text, &m);
    EXPECT_EQ(r.status, c.status) << r.message;
    EXPECT_EQ(r.line, c.line) << r.message;
    if (c.status == kLoadOk) {
        EXPECT_EQ(m.map_name, "compd.map");
        EXPECT_EQ(m.map_line, 2);
    } else {
        EXPECT_TRUE(m.map_name.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CompdMapKey,
    ::testing::Values(MapKeyCase{"Alone", "# calibrated\nmap compd.map  # 10 mm\n", kLoadOk, 0},
                      MapKeyCase{"AfterScale", "scale 1 2 3\nmap compd.map\n", kLoadMalformed, 2},
                      MapKeyCase{"BeforeSquareness", "map compd.map\nsquareness 1 2 3\n", kLoadMalformed, 2},
                      MapKeyCase{"Twice", "map compd.map\nmap other.map\n", kLoadMalformed, 2},
                      MapKeyCase{"NoName", "map\n", kLoadMalformed, 1},
                      MapKeyCase{"TwoNames", "map a.map b.map\n", kLoadMalformed, 1},
                      MapKeyCase{"Absolute", "map /etc/compd.map\n", kLoadMalformed, 1},
                      MapKeyCase{"UpAndAway", "map ../compd.map\n", kLoadMalformed, 1},
                      MapKeyCase{"Parent", "map ..\n", kLoadMalformed, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// X: positioning 10 ppm (nodes every 500 mm); Z: pitch (about X) 10 urad per metre (nodes every 300 mm);
// Y and the squareness: none.
korvo::compmap::Map HandMap() {
    korvo::compmap::Map m;
    m.axis[0] = {0, 500, {{0, 0, 0, 0, 0, 0}, {5e-3, 0, 0, 0, 0, 0}, {10e-3, 0, 0, 0, 0, 0}}};
    m.axis[1] = {0, 400, {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}};
    m.axis[2] = {0, 300, {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 3e-6, 0}, {0, 0, 0, 0, 6e-6, 0}}};
    return m;
}

class CompdMapFile : public CompdModelFile {
  protected:
    void WriteMap(const std::string &text) { std::ofstream(dir_ + "/compd.map") << text; }
};

VtcText Correction(const Vec &pos, const Vec &stylus) {
    VtcText r = Request(kVtcCorrect);
    r.pos.setVec(0, pos.data());
    r.pos.set(3, 7.5);
    r.comp.setVec(0, stylus.data());
    return r;
}

TEST_F(CompdMapFile, CorrectsThroughTheMapWithTheRequestsStylus) {
    WriteMap(korvo::compmap::WriteMap(HandMap()));
    Write("map compd.map\nexpansion 10 8 8\n");
    Compensator comp;
    const LoadResult r = comp.Load(path_.c_str());
    ASSERT_EQ(r.status, kLoadOk) << r.message;
    EXPECT_EQ(r.message, "map compd.map");

    // At (200, 100, 250) with the stylus (0, 0, -50) the mount is at (200, 100, 300): 2 um along X, and
    // Z's pitch of 3 urad through the 50 mm stylus: (3e-6, 0, 0) x (0, 0, -50) = (0, 1.5e-4, 0).
    VtcText reply = Ask(comp, Correction({200, 100, 250}, {0, 0, -50}));
    EXPECT_EQ(reply.RetVal, kRetOk);
    const Vec expected{200.002, 100.00015, 250};
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(reply.pos.get(i), expected[i], 1e-12) << "axis " << i;
    EXPECT_EQ(reply.pos.get(3), 7.5);
    const VtcText offs = Ask(comp, Request(kVtcOffsets));
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(offs.offset.get(i), expected[i] - (i == 0 ? 200 : i == 1 ? 100 : 250), 1e-12);

    // A stylus 100 mm longer: the mount at z = 400, 4 urad through 150 mm.
    reply = Ask(comp, Correction({200, 100, 250}, {0, 0, -150}));
    EXPECT_NEAR(reply.pos.get(1), 100.0006, 1e-12);

    // The difference of two corrected points, both with the request's stylus: C(b) at the mount
    // (0, 0, 50) is 0.5 urad through 50 mm along Y.
    VtcText diff = Request(kVtcDifference);
    const double a[3] = {200, 100, 250}, b[3] = {0, 0, 0}, stylus[3] = {0, 0, -50};
    diff.pos.setVec(0, a);
    diff.offset.setVec(0, b);
    diff.comp.setVec(0, stylus);
    reply = Ask(comp, diff);
    EXPECT_EQ(reply.RetVal, kRetOk);
    EXPECT_NEAR(reply.comp.get(0), 200.002, 1e-12);
    EXPECT_NEAR(reply.comp.get(1), 100.00015 - 2.5e-5, 1e-12);

    // The thermal part comes on top: 2 K on the X scale at its nominal 10 ppm/K adds 4 um, and a steel
    // part at 21 C shrinks the sum by 11.5 ppm: 200.006 / 1.0000115.
    ASSERT_EQ(SetCoeff(comp, 11.5), 0);
    ASSERT_EQ(SetTemps(comp, {22, 20, 20, 21}), 0);
    ASSERT_EQ(SetOn(comp, 1), 0);
    reply = Ask(comp, Correction({200, 100, 250}, {0, 0, -50}));
    EXPECT_NEAR(reply.pos.get(0), 200.003699957450, 1e-9);
}

TEST_F(CompdMapFile, AStylusThatIsNotANumberIsRefusedUncorrected) {
    WriteMap(korvo::compmap::WriteMap(HandMap()));
    Write("map compd.map\n");
    Compensator comp;
    ASSERT_EQ(comp.Load(path_.c_str()).status, kLoadOk);
    for (const Vec stylus : {Vec{0, NAN, -50}, Vec{INFINITY, 0, 0}}) {
        const VtcText reply = Ask(comp, Correction({200, 100, 250}, stylus));
        EXPECT_EQ(reply.RetVal, kRetBadSetting);
        EXPECT_EQ(reply.pos.get(0), 200);
    }
}

TEST_F(CompdMapFile, AMissingOrBadMapFailsTheLoadAndKeepsTheModelInForce) {
    Compensator comp;
    Write("scale 1 2 3\n");
    ASSERT_EQ(comp.Load(path_.c_str()).status, kLoadOk);

    Write("# calibrated\nmap compd.map\n");
    LoadResult r = comp.Load(path_.c_str());
    EXPECT_EQ(r.status, kLoadUnreadable) << r.message;
    EXPECT_EQ(r.line, 2);
    EXPECT_NE(r.message.find("compd.map"), std::string::npos) << r.message;

    WriteMap("squareness 1 2 3\naxis X 0 10 10\n0 1 2 3 4 5 6\n");
    r = comp.Load(path_.c_str());
    EXPECT_EQ(r.status, kLoadMalformed) << r.message;
    EXPECT_EQ(r.line, 2) << "the map key's line";
    EXPECT_NE(r.message.find("line 3"), std::string::npos) << "the map's own line: " << r.message;

    EXPECT_FALSE(comp.model().map);
    EXPECT_EQ(comp.model().scale_ppm[0], 1.0);
}
