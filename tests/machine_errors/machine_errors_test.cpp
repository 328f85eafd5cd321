// The simulated machine's error model: the tip error against cases worked out by hand, the readings of a
// true tip, the probe, and the machine file.

#include "suite/machine_errors/machine_errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace kvboard::errors;

constexpr char kTravel[] = "travel 1000 800 600\n";

MachineErrors Parse(const std::string &text) {
    MachineErrors e;
    TextFault fault;
    EXPECT_TRUE(ParseMachineErrors(text, &e, &fault)) << fault.Describe();
    return e;
}

ErrorModel Model(const std::string &lines) {
    return ErrorModel(Parse(kTravel + lines), 0);
}

void ExpectNear(const Vec3 &got, const Vec3 &want, double tol, const std::string &what) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], tol) << what << ", component " << i;
}

// ---- The tip error, one error at a time and summed ----

struct TipCase {
    const char *name;
    const char *errors;  // lines of a machine file, after the travels
    Vec3 reading, stylus;
    Vec3 expected;  // mm
};

void PrintTo(const TipCase &c, std::ostream *os) {
    *os << c.name;
}

class TipError : public ::testing::TestWithParam<TipCase> {};

TEST_P(TipError, MatchesTheHandComputedError) {
    const TipCase &c = GetParam();
    ExpectNear(Model(c.errors).TipError(c.reading, c.stylus), c.expected, 1e-12, c.name);
}

// By hand, with the mount m = reading - stylus and the lever arms of kinematics.h:
INSTANTIATE_TEST_SUITE_P(
    Hand, TipError,
    ::testing::Values(
        // 10 ppm on X at m.x = 500: 5 um along X.
        TipCase{"ScaleX", "X positioning slope 10\n", {500, 200, 100}, {0, 0, 0}, {0.005, 0, 0}},
        // The axis sits where the mount is: m.x = 500 - 30 = 470.
        TipCase{
            "ScaleXOffsetStylus", "X positioning slope 10\n", {500, 200, 100}, {30, 0, -120}, {0.0047, 0, 0}},
        // X pitch (about Y), 20 urad/m at m.x = 500: 10 urad. m.z = 250, L_X = (0, 0, 250) + (0, 0, -50):
        // (0, 1e-5, 0) x (0, 0, 200) = (2e-3, 0, 0).
        TipCase{"PitchX", "X pitch slope 20\n", {500, 300, 200}, {0, 0, -50}, {0.002, 0, 0}},
        // The same tip with a stylus 100 mm longer: the ram sits higher, the lever from the carriage to the
        // tip is the same.
        TipCase{"PitchXLongerStylus", "X pitch slope 20\n", {500, 300, 200}, {0, 0, -150}, {0.002, 0, 0}},
        // Z pitch (about X), 20 urad/m at m.z = 300: 6 urad through the stylus: (6e-6, 0, 0) x (0, 0, -50).
        TipCase{"PitchZ", "Z pitch slope 20\n", {100, 100, 250}, {0, 0, -50}, {0, 3e-4, 0}},
        // Its Abbe error grows with the stylus: m.z = 400, 8 urad, lever 150 mm.
        TipCase{"PitchZLongerStylus", "Z pitch slope 20\n", {100, 100, 250}, {0, 0, -150}, {0, 1.2e-3, 0}},
        // Z roll (about Z), 10 urad/m at m.z = 320: 3.2 urad, (0, 0, 3.2e-6) x (30, 0, -120) = (0, 9.6e-5,
        // 0).
        TipCase{"RollZ", "Z roll slope 10\n", {30, 0, 200}, {30, 0, -120}, {0, 9.6e-5, 0}},
        // Y yaw (about Z), 10 urad/m at m.y = 400: 4 urad, lever L_Y = (600, 0, 100):
        // (0, 0, 4e-6) x (600, 0, 100) = (0, 2.4e-3, 0).
        TipCase{"YawY", "Y yaw slope 10\n", {600, 400, 100}, {0, 0, 0}, {0, 2.4e-3, 0}},
        // Y roll (about Y), 10 urad/m at m.y = 500: 5 urad, L_Y = (600, 0, 100):
        // (0, 5e-6, 0) x (600, 0, 100) = (5e-4, 0, -3e-3).
        TipCase{"RollY", "Y roll slope 10\n", {600, 500, 100}, {0, 0, 0}, {5e-4, 0, -3e-3}},
        // Straightness: 4 um bow at mid-travel of Y, in Z.
        TipCase{"StraightnessY", "Y straightness-z bow 4\n", {10, 400, 10}, {0, 0, 0}, {0, 0, 0.004}},
        // Squareness, positive: the angle exceeds 90 degrees and the tip falls back.
        TipCase{"SquarenessXY", "squareness 50 0 0\n", {100, 400, 200}, {0, 0, 0}, {-0.02, 0, 0}},
        TipCase{"SquarenessXZ", "squareness 0 50 0\n", {100, 400, 200}, {0, 0, 0}, {-0.01, 0, 0}},
        TipCase{"SquarenessYZ", "squareness 0 0 30\n", {100, 400, 200}, {0, 0, 0}, {0, -0.006, 0}},
        // The bridge's twist, 4 urad at the far corner: at x = 500, y = 400 a quarter of it, 1 urad of X
        // roll, through L_X = (0, 0, 300): (1e-6, 0, 0) x (0, 0, 300) = (0, -3e-4, 0).
        TipCase{"Twist", "twist 4\n", {500, 400, 300}, {0, 0, 0}, {0, -3e-4, 0}},
        // The same mount with an offset stylus: L_X = (0, 0, 300) + (30, 0, -120) = (30, 0, 180).
        TipCase{"TwistOffsetStylus", "twist 4\n", {530, 400, 180}, {30, 0, -120}, {0, -1.8e-4, 0}},
        // Where x or y is zero there is no twist.
        TipCase{"TwistAtTheBridgesStart", "twist 4\n", {500, 0, 300}, {0, 0, 0}, {0, 0, 0}},
        // The beam's sag, 2 um at mid-beam with the ram down: a quarter of the way up, three quarters.
        TipCase{"Sag", "sag 2\n", {500, 100, 150}, {0, 0, 0}, {0, 0, -0.0015}},
        TipCase{"SagRamUp", "sag 2\n", {500, 100, 600}, {0, 0, 0}, {0, 0, 0}},
        // A ripple of 0.2 um every 4 mm: 101 mm is 25.25 periods, the sine's top.
        TipCase{"Ripple", "X positioning ripple 0.2 4 0\n", {101, 0, 0}, {0, 0, 0}, {0.0002, 0, 0}},
        // All at once, first order: scale 5e-3 + pitch 2e-3 - squareness 2e-2 along X.
        TipCase{"Sum",
                "X positioning slope 10\nX pitch slope 20\nsquareness 50 0 0\n",
                {500, 400, 200},
                {0, 0, -50},
                {-0.013, 0, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ErrorTerms, TheTermsAddUpAtHandPoints) {
    // slope 4 per metre, bow 2 at mid-travel, 0.5 * sin(2 pi p / 200 + 90 degrees), on 1000 mm.
    const ErrorTerms t{4.0, 2.0, 0.5, 200, 90};
    EXPECT_NEAR(t.At(0, 1000), 0 + 0 + 0.5, 1e-12);
    EXPECT_NEAR(t.At(250, 1000), 1 + 1.5 + 0, 1e-12);
    EXPECT_NEAR(t.At(500, 1000), 2 + 2 - 0.5, 1e-12);
    EXPECT_NEAR(t.At(1000, 1000), 4 + 0 + 0.5, 1e-12);
}

TEST(ErrorModel, AnIdealMachineHasNoErrors) {
    const ErrorModel ideal;
    const Vec3 t{123, 456, 78.9};
    ExpectNear(ideal.TipError(t, {0, 0, -50}), {0, 0, 0}, 0, "tip error");
    ExpectNear(ideal.ScaleReading(t, {0, 0, -50}), t, 0, "reading");
}

// ---- The readings of a true tip ----

ErrorModel DefaultModel() {
    MachineErrors e;
    TextFault fault;
    EXPECT_TRUE(LoadMachineErrors(KORVO_SOURCE_DIR "/data/machine/bridge.errors", &e, &fault))
        << fault.Describe();
    return ErrorModel(e, 0);
}

TEST(ErrorModel, ReadingsPutTheErroneousTipWhereItTrulyIs) {
    const ErrorModel model = DefaultModel();
    for (const Vec3 stylus : {Vec3{0, 0, -50}, Vec3{30, 0, -120}}) {
        for (const Vec3 mount :
             {Vec3{0, 0, 0}, Vec3{1000, 800, 600}, Vec3{500, 400, 300}, Vec3{1000, 0, 600}}) {
            const Vec3 tip = mount + stylus;
            const Vec3 s = model.ScaleReading(tip, stylus);
            const Vec3 residual = s + model.TipError(s, stylus) - tip;
            ExpectNear(residual, {0, 0, 0}, 1e-9, "residual");
            // The errors are micrometres, not nothing: the readings differ from the tip.
            const Vec3 d = s - tip;
            EXPECT_GT(std::fabs(d.x) + std::fabs(d.y) + std::fabs(d.z), 1e-4);
        }
    }
}

// ---- The probe ----

TEST(ErrorModel, PreTravelHasThreeLobesAboutTheStylus) {
    const ErrorModel model = Model("pretravel 0.3 0.1\n");
    const double a = 0.3e-3, b = 0.1e-3;
    const Vec3 down{0, 0, -50};
    const double c60 = 0.5, s60 = std::sqrt(3.0) / 2;
    EXPECT_NEAR(model.PreTravel({1, 0, 0}, down), a + b, 1e-15);      // a lobe
    EXPECT_NEAR(model.PreTravel({c60, s60, 0}, down), a - b, 1e-15);  // between two lobes
    EXPECT_NEAR(model.PreTravel({-1, 0, 0}, down), a - b, 1e-15);
    EXPECT_NEAR(model.PreTravel({-c60, s60, 0}, down), a + b, 1e-15);  // the next lobe, 120 degrees on
    EXPECT_NEAR(model.PreTravel({0, 0, -7}, down), a, 1e-15);          // along the stylus; any length
    EXPECT_NEAR(model.PreTravel({1, 0, -1}, down), a + b * std::sqrt(0.5), 1e-15);  // half across
    EXPECT_NEAR(model.PreTravel({0, 0, 0}, down), a, 1e-15);
    EXPECT_NEAR(model.PreTravel({1, 0, 0}, {0, 0, 0}), a + b, 1e-15);  // no stylus: pointing down
    // A stylus along X counts its angle from Y.
    EXPECT_NEAR(model.PreTravel({0, 1, 0}, {100, 0, 0}), a + b, 1e-15);
    EXPECT_NEAR(model.PreTravel({1, 0, 0}, {100, 0, 0}), a, 1e-15);
}

TEST(ErrorModel, RepeatabilityNoiseIsSeededAndHasItsDeviation) {
    const MachineErrors e = Parse(std::string(kTravel) + "noise 0.15\npretravel 0.3 0\n");
    ErrorModel one(e, 7), two(e, 7), three(e, 8);  // run seeds

    constexpr int kDraws = 20000;
    double sum = 0, sum2 = 0;
    bool differs = false;
    for (int i = 0; i < kDraws; ++i) {
        const double t1 = one.TriggerTravel({1, 0, 0}, {0, 0, -50});
        EXPECT_EQ(t1, two.TriggerTravel({1, 0, 0}, {0, 0, -50})) << "draw " << i;
        differs = differs || three.TriggerTravel({1, 0, 0}, {0, 0, -50}) != t1;
        sum += t1;
        sum2 += t1 * t1;
    }
    EXPECT_TRUE(differs) << "another seed, another sequence";
    const double mean = sum / kDraws;
    const double sd = std::sqrt(sum2 / kDraws - mean * mean);
    EXPECT_NEAR(mean, 0.3e-3, 0.01e-3);
    EXPECT_NEAR(sd, 0.15e-3, 0.005e-3);
}

// ---- The machine file ----

TEST(MachineFile, ReadsEveryKey) {
    const MachineErrors e = Parse(
        "# a machine\n"
        "travel 1000 800 600  # mm\n"
        "\n"
        "X positioning slope 12 periodic 0.4 250 30 ripple 0.1 4 45\n"
        "Z yaw bow -3.5 slope 2\n"
        "squareness 35 -25 45\n"
        "pretravel 0.3 -0.12\n"
        "noise 0.15\r\n"
        "twist 2.5\n"
        "sag -0.5\n");
    EXPECT_EQ(e.travel[0], 1000);
    EXPECT_EQ(e.travel[2], 600);
    const ErrorTerms &xp = e.motion[0][korvo::kinematics::kPositioning];
    EXPECT_EQ(xp.slope, 12);
    EXPECT_EQ(xp.bow, 0);
    EXPECT_EQ(xp.amplitude, 0.4);
    EXPECT_EQ(xp.period, 250);
    EXPECT_EQ(xp.phase_deg, 30);
    EXPECT_EQ(xp.ripple_amplitude, 0.1);
    EXPECT_EQ(xp.ripple_period, 4);
    EXPECT_EQ(xp.ripple_phase_deg, 45);
    EXPECT_EQ(e.motion[2][korvo::kinematics::kYaw].bow, -3.5);
    EXPECT_EQ(e.motion[2][korvo::kinematics::kYaw].slope, 2);
    EXPECT_EQ(e.motion[1][korvo::kinematics::kRoll].slope, 0);
    EXPECT_EQ(e.squareness_urad[1], -25);
    EXPECT_EQ(e.pretravel_um[1], -0.12);
    EXPECT_EQ(e.noise_um, 0.15);
    EXPECT_EQ(e.twist_urad, 2.5);
    EXPECT_EQ(e.sag_um, -0.5);
}

TEST(MachineFile, ASeedIsRefused) {
    // The seed is the run's: a file that still fixes one would make every run replay the same draws.
    MachineErrors e;
    TextFault fault;
    EXPECT_FALSE(ParseMachineErrors(std::string(kTravel) + "seed 20261216\n", &e, &fault));
    EXPECT_EQ(fault.line, 2);
    EXPECT_NE(fault.message.find("the seed comes from the run"), std::string::npos) << fault.message;
}

struct BadFile {
    const char *name;
    std::string text;
    int line;
};

void PrintTo(const BadFile &c, std::ostream *os) {
    *os << c.name;
}

class MachineFileFault : public ::testing::TestWithParam<BadFile> {};

TEST_P(MachineFileFault, NamesTheLineAtFault) {
    const BadFile &c = GetParam();
    MachineErrors e;
    e.noise_um = 99;  // must survive a failed parse
    TextFault fault;
    EXPECT_FALSE(ParseMachineErrors(c.text, &e, &fault));
    EXPECT_EQ(fault.line, c.line) << fault.message;
    EXPECT_FALSE(fault.message.empty());
    EXPECT_EQ(e.noise_um, 99);
}

const std::string T = kTravel;
INSTANTIATE_TEST_SUITE_P(
    Files, MachineFileFault,
    ::testing::Values(
        BadFile{"NoTravel", "noise 0.1\n", 0}, BadFile{"Empty", "", 0}, BadFile{"TravelTwice", T + T, 2},
        BadFile{"TravelNotPositive", "travel 1000 0 600\n", 1},
        BadFile{"TravelTooFewNumbers", "travel 1000 800\n", 1},
        BadFile{"UnknownKey", T + "\n# x\nnoize 0.1\n", 4},
        BadFile{"NotANumber", T + "squareness 1 x 3\n", 2}, BadFile{"NaN", T + "squareness 1 nan 3\n", 2},
        BadFile{"Overflow", T + "noise 1e999\n", 2}, BadFile{"NegativeNoise", T + "noise -0.1\n", 2},
        BadFile{"PreTravelGoesNegative", T + "pretravel 0.1 0.2\n", 2},
        BadFile{"TwistTwice", T + "twist 1\ntwist 1\n", 3}, BadFile{"SagWithoutSize", T + "sag\n", 2},
        BadFile{"RippleShort", T + "X positioning ripple 0.1 4\n", 2},
        BadFile{"RippleTwice", T + "X positioning ripple 0.1 4 0 ripple 0.1 4 0\n", 2},
        BadFile{"UnknownAxis", T + "W roll slope 1\n", 2}, BadFile{"AxisWithoutMotion", T + "X\n", 2},
        BadFile{"MotionOfAnotherAxis", T + "X straightness-x slope 1\n", 2},
        BadFile{"MotionWithoutTerms", T + "Y roll\n", 2},
        BadFile{"MotionTwice", T + "Y roll slope 1\nY roll bow 1\n", 3},
        BadFile{"TermTwice", T + "Y roll slope 1 slope 2\n", 2},
        BadFile{"UnknownTerm", T + "Y roll slant 1\n", 2},
        BadFile{"TermWithoutNumber", T + "Y roll slope bow 1\n", 2},
        BadFile{"PeriodicShort", T + "Z pitch periodic 1 200\n", 2},
        BadFile{"PeriodNotPositive", T + "Z pitch periodic 1 0 0\n", 2},
        BadFile{"TermNotANumber", T + "Z pitch bow 1um\n", 2},
        // The temperatures.
        BadFile{"RoomWithoutAir", T + "room gradient 0.3\n", 2}, BadFile{"RoomTooHot", T + "room 80\n", 2},
        BadFile{"RoomUnknownWord", T + "room 20 breeze 1\n", 2},
        BadFile{"RoomCycleShort", T + "room 20 cycle 0.5\n", 2},
        BadFile{"RoomTwice", T + "room 20\nroom 21\n", 3}, BadFile{"ClockZero", T + "clock 0\n", 2},
        BadFile{"RatedUpsideDown", T + "rated 26 16 1.5 1\n", 2},
        BadFile{"RatedShort", T + "rated 16 26 1.5\n", 2},
        BadFile{"UnknownMaterial", T + "scales quartz 0.5\n", 2},
        BadFile{"ScalesTwoCoefficients", T + "scales glass 8.4 7.7\n", 2},
        BadFile{"TableThreeCoefficients", T + "table granite 6 6 6\n", 2},
        BadFile{"CoefficientBeyondAnyMachine", T + "table granite 600\n", 2},
        BadFile{"BridgeWithoutDepth", T + "bridge granite 6.3\n", 2},
        BadFile{"BridgeDepthNotPositive", T + "bridge granite 6.3 depth 0\n", 2},
        BadFile{"BridgeWithoutMaterial", T + "bridge depth 250\n", 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MachineFile, TheDefaultFileHasRealisticMagnitudes) {
    const MachineErrors e = DefaultModel().errors();
    const double travel[3] = {1000, 800, 600};
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(e.travel[a], travel[a]);
        const ErrorTerms &pos = e.motion[a][korvo::kinematics::kPositioning];
        EXPECT_GE(std::fabs(pos.slope), 5) << "axis " << a;
        EXPECT_LE(std::fabs(pos.slope), 20) << "axis " << a;
        EXPECT_LE(std::fabs(pos.amplitude), 0.5) << "axis " << a;
        if (pos.amplitude != 0) {
            EXPECT_GE(pos.period, 100) << "axis " << a;
        }
        // The short-period scale error: below the map's 10 mm nodes, a few tenths of a micrometre at most.
        EXPECT_GT(pos.ripple_amplitude, 0) << "axis " << a;
        EXPECT_LE(pos.ripple_amplitude, 0.3) << "axis " << a;
        EXPECT_LT(pos.ripple_period, 10) << "axis " << a;
        // The largest rotation over the travel, sampled every millimetre.
        for (int k = korvo::kinematics::kRoll; k <= korvo::kinematics::kYaw; ++k) {
            double most = 0;
            for (double p = 0; p <= travel[a]; p += 1)
                most = std::max(most, std::fabs(e.motion[a][k].At(p, travel[a])));
            const bool roll = k == korvo::kinematics::kRoll;
            EXPECT_GE(most, roll ? 5 : 10) << "axis " << a << " motion " << k;
            EXPECT_LE(most, roll ? 15 : 30) << "axis " << a << " motion " << k;
        }
    }
    for (double sq : e.squareness_urad) {
        EXPECT_GE(std::fabs(sq), 20);
        EXPECT_LE(std::fabs(sq), 60);
    }
    // The joint terms are there, at the sizes of a good bridge machine.
    EXPECT_GT(std::fabs(e.twist_urad), 0.5);
    EXPECT_LE(std::fabs(e.twist_urad), 5);
    EXPECT_GT(std::fabs(e.sag_um), 0.1);
    EXPECT_LE(std::fabs(e.sag_um), 1);
    EXPECT_LT(e.pretravel_um[0] + std::fabs(e.pretravel_um[1]), 1.0);
    EXPECT_NEAR(e.noise_um, 0.15, 0.05);
}

TEST(MachineFile, TemperaturesNameTheRoomTheClockAndTheMaterials) {
    // Left out: a room at 20 C for ever, lab time as wall time, and nothing expands.
    const MachineErrors bare = Parse(kTravel);
    EXPECT_EQ(bare.thermal.room.air_c, 20);
    EXPECT_EQ(bare.thermal.room.gradient_k_per_m, 0);
    EXPECT_EQ(bare.thermal.clock, 1);
    EXPECT_FALSE(bare.thermal.has_rated);
    EXPECT_EQ(bare.thermal.scale[0].alpha_ppm, 0);
    EXPECT_EQ(bare.thermal.bridge_depth_mm, 0);

    // A material alone is its handbook value; one coefficient serves all three scales.
    const MachineErrors e = Parse(std::string(kTravel) +
                                  "room 21.5 drift -0.5 cycle 0.4 24 gradient 0.3\nclock 120\n"
                                  "scales glass-ceramic\nbridge aluminium 23.4 depth 180\ntable granite\n");
    EXPECT_EQ(e.thermal.room.air_c, 21.5);
    EXPECT_EQ(e.thermal.room.drift_k_per_h, -0.5);
    EXPECT_EQ(e.thermal.room.cycle_k, 0.4);
    EXPECT_EQ(e.thermal.room.cycle_h, 24);
    EXPECT_EQ(e.thermal.room.gradient_k_per_m, 0.3);
    EXPECT_EQ(e.thermal.clock, 120);
    for (const BodyMaterial &m : e.thermal.scale) {
        EXPECT_EQ(m.material, "glass-ceramic");
        EXPECT_EQ(m.alpha_ppm, 0.05);
    }
    EXPECT_EQ(e.thermal.bridge.material, "aluminium");
    EXPECT_EQ(e.thermal.bridge.alpha_ppm, 23.4);
    EXPECT_EQ(e.thermal.bridge_depth_mm, 180);
    EXPECT_EQ(e.thermal.table.alpha_ppm, 6.0);

    // The default machine: glass scales truly 8.4, 7.7, 8.3 against the data sheet's 8.0, a granite
    // bridge and table truly 6.3 against 6.0, in a steady 20 C room, on a clock of 60, rated for 16 to
    // 26 C, 1.5 K/h and 1 K/m.
    const MachineThermal t = DefaultModel().errors().thermal;
    const double scales[3] = {8.4, 7.7, 8.3};
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(t.scale[a].material, "glass");
        EXPECT_EQ(t.scale[a].alpha_ppm, scales[a]);
    }
    EXPECT_EQ(t.bridge.material, "granite");
    EXPECT_EQ(t.bridge.alpha_ppm, 6.3);
    EXPECT_EQ(t.bridge_depth_mm, 250);
    EXPECT_EQ(t.table.alpha_ppm, 6.3);
    EXPECT_EQ(t.room.air_c, 20);
    EXPECT_EQ(t.room.drift_k_per_h, 0);
    EXPECT_EQ(t.clock, 60);
    ASSERT_TRUE(t.has_rated);
    EXPECT_EQ(t.rated.min_c, 16);
    EXPECT_EQ(t.rated.max_c, 26);
    EXPECT_EQ(t.rated.rate_k_per_h, 1.5);
    EXPECT_EQ(t.rated.gradient_k_per_m, 1.0);
}

TEST(MachineFile, AMissingFileSaysSo) {
    MachineErrors e;
    TextFault fault;
    EXPECT_FALSE(LoadMachineErrors("/nonexistent/bridge.errors", &e, &fault));
    EXPECT_EQ(fault.line, 0);
    EXPECT_NE(fault.message.find("/nonexistent/bridge.errors"), std::string::npos) << fault.message;
}

}  // namespace
