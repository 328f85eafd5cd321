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

// ---- Corrections ----

struct CorrectionCase {
    const char *name;
    bool thermal_on;
    std::int16_t units;
    std::array<double, 4> temps;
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
    comp.setModel(HandModel());
    ASSERT_EQ(SetUnits(comp, c.units), 0);
    ASSERT_EQ(SetCoeff(comp, 10.0), 0);  // ppm per kelvin
    ASSERT_EQ(SetLimits(comp, c.lower, c.upper), 0);
    ASSERT_EQ(SetClamp(comp, c.clamp), 0);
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
}

// At (100, 200, 300), by hand:
//   x' = 100 + 100 (tx - 10e-6) - 30e-6 * 200            = 99.993 + 100 tx
//   y' = 200 + 200 (ty + 20e-6) + 15e-6 * 300            = 200.0085 + 200 ty
//   z' = 300 + 300 (tz - 5e-6)                           = 299.9985 + 300 tz
// with t = 10e-6 * (T - 20), T limited and clamped.
constexpr Vec kLo{10, 10, 10}, kHi{30, 30, 30}, kClamp5{5, 5, 5};
INSTANTIATE_TEST_SUITE_P(
    HandValues, CompdCorrection,
    ::testing::Values(CorrectionCase{"GeometryOnly",
                                     false,
                                     kUnitsCelsius,
                                     {22, 19, 25, 20},
                                     kLo,
                                     kHi,
                                     kClamp5,
                                     kRetOk,
                                     {99.993, 200.0085, 299.9985}},
                      // tx = 20e-6, ty = -10e-6, tz = 0
                      CorrectionCase{"Thermal",
                                     true,
                                     kUnitsCelsius,
                                     {22, 19, 20, 25},
                                     kLo,
                                     kHi,
                                     kClamp5,
                                     kRetOk,
                                     {99.995, 200.0065, 299.9985}},
                      // 28 C clamped to 25 C: tx = 50e-6; z at 12 C clamped to 15 C: tz = -50e-6
                      CorrectionCase{"Clamped",
                                     true,
                                     kUnitsCelsius,
                                     {28, 20, 12, 20},
                                     kLo,
                                     kHi,
                                     kClamp5,
                                     kRetOk,
                                     {99.998, 200.0085, 299.9835}},
                      // 35 C is above the upper limit: no thermal correction of x, and the reply says so
                      CorrectionCase{"OutOfLimits",
                                     true,
                                     kUnitsCelsius,
                                     {35, 21, 20, 20},
                                     kLo,
                                     kHi,
                                     kClamp5,
                                     kRetSensorOutOfLimits,
                                     {99.993, 200.0105, 299.9985}},
                      // 75.2 F = 24 C, clamp 9 F-degrees = 5 K: tx = 40e-6
                      CorrectionCase{"Fahrenheit",
                                     true,
                                     kUnitsFahrenheit,
                                     {75.2, 68, 68, 68},
                                     {50, 50, 50},
                                     {86, 86, 86},
                                     {9, 9, 9},
                                     kRetOk,
                                     {99.997, 200.0085, 299.9985}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CompdModel, TheDifferenceIsTheDifferenceOfTheCorrectedPoints) {
    Compensator comp;
    comp.setModel(HandModel());
    VtcText req = Request(kVtcDifference);
    const double a[3] = {150, 250, 350}, b[3] = {50, 50, 50};
    req.pos.setVec(0, a);
    req.offset.setVec(0, b);
    const VtcText reply = Ask(comp, req);
    EXPECT_EQ(reply.RetVal, kRetOk);
    // The model is linear: C(a) - C(b) = C(a - b) = C(100, 200, 300).
    const Vec expected{99.993, 200.0085, 299.9985};
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(reply.comp.get(i), expected[i], 1e-9);
}

TEST(CompdModel, WithoutAModelOnlyTheThermalPartApplies) {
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

    VtcText full = Ask(comp, Request(kVtcReportFull));
    const double expected[16] = {20.0, 20.5, 21.0, 19.5, 15, 16, 17, 11.5, 25, 26, 27, 0, 1, 2, 3, 0};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(full.temps.get(i), expected[i]) << "value " << i;
    EXPECT_EQ(full.tc_select, 0) << "thermal compensation off";

    ASSERT_EQ(SetOn(comp, 1), 0);
    full = Ask(comp, Request(kVtcReportFull));
    EXPECT_EQ(full.tc_select, 1) << "on, every scale within its limits";
    EXPECT_EQ(full.temps.get(15), 1.0);

    ASSERT_EQ(SetTemps(comp, {20.0, 30.0, 21.0, 19.5}), 0);  // y above 26
    EXPECT_EQ(Ask(comp, Request(kVtcReportFull)).tc_select, -1);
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
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CompdBadSetting,
    ::testing::Values(BadSetting{"LimitsCrossed", WithLimits({10, 31, 10}, {30, 30, 30})},
                      BadSetting{"LimitNaN", WithLimits({10, 10, 10}, {30, NAN, 30})},
                      BadSetting{"ClampNegative", WithClamp({1, -1, 1})},
                      BadSetting{"UnitsUnknown", WithUnits(2)},
                      BadSetting{"CoeffInfinite", WithCoeff(INFINITY)}, BadSetting{"TempNaN", WithTemp(NAN)}),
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
    Write("map compd.map\n");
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

    // The thermal part comes on top: 2 K on the X scale at 10 ppm/K.
    ASSERT_EQ(SetCoeff(comp, 10.0), 0);
    ASSERT_EQ(SetTemps(comp, {22, 20, 20, 20}), 0);
    ASSERT_EQ(SetOn(comp, 1), 0);
    reply = Ask(comp, Correction({200, 100, 250}, {0, 0, -50}));
    EXPECT_NEAR(reply.pos.get(0), 200.002 + 200 * 20e-6, 1e-12);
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
