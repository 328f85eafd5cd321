// The simulated machine's room: the air and the bodies' lags, expansion of the scales and the parts about
// their fixing points, the bridge's bow, the thermometers and the room's control requests. Every expected
// figure is worked by hand in the comment beside it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "suite/kvboard/kvboard_client.h"
#include "suite/kvboard/machine.h"
#include "suite/kvboard/room.h"
#include "suite/kvboard/station.h"
#include "suite/machine_errors/machine_errors.h"
#include "tests/kvboard/machine_fixture.h"

namespace kvboard {
namespace {

using test::kTravel;
using test::MachineFile;
using test::SceneOf;
constexpr Nanos kWallSecond = kNanosPerSecond;

double Field(const std::string &reply, const char *key) {
    const std::string v = reply_field(reply, key);
    EXPECT_FALSE(v.empty()) << key << " in " << reply;
    return std::atof(v.c_str());
}

// ---- The air and the lags ----

TEST(KvRoom, ABodyFollowsAStepOfTheAirWithItsTimeConstant) {
    // The air steps from 20 to 21 C at lab time 0. A body of time constant tau has covered 1 - 1/e of
    // the step (0.632121 K) after tau, and is steady (within 0.1 K) from tau ln 10 on.
    struct Case {
        const char *what;
        double tau_s;
    } cases[] = {{"a scale", 600}, {"the bridge's top", 2400}, {"its bottom", 3600}, {"the table", 32400}};
    for (const Case &c : cases) {
        Room room;
        const int body = room.add_body(0, c.tau_s);
        room.set_profile({.air_c = 21}, false);
        room.advance(c.tau_s);
        EXPECT_NEAR(room.temperature(body), 20.632121, 1e-6) << c.what;
        room.advance(c.tau_s * std::log(10.0) * 0.999);
        EXPECT_FALSE(room.steady()) << c.what;
        room.advance(c.tau_s * std::log(10.0) * 1.001);
        EXPECT_TRUE(room.steady()) << c.what;
    }
}

TEST(KvRoom, ADriftingAirLeavesEachBodyItsLagBehind) {
    // Air 20 C + 1 K/h: after ten time constants a body trails the air by D tau (1 - e^-10): 1/6 K for
    // tau 600 s, 2/3 K for 2400 s. At 6000 s the air is 21.666667; the scale 21.5, whatever the steps.
    Room one({.air_c = 20, .drift_k_per_h = 1});
    Room many({.air_c = 20, .drift_k_per_h = 1});
    const int scale = one.add_body(0, 600);
    many.add_body(0, 600);
    one.advance(6000);
    for (double t = 0.37; t < 6000; t += 0.37)
        many.advance(t);
    many.advance(6000);
    EXPECT_NEAR(one.air(0), 21.666667, 1e-6);
    EXPECT_NEAR(one.temperature(scale), 20 + 6000.0 / 3600 - 600.0 / 3600 * (1 - std::exp(-10.0)), 1e-9);
    EXPECT_NEAR(many.temperature(scale), one.temperature(scale), 1e-9);

    // The gradient: 0.5 K/m warmer upward, so a body 800 mm up soaks to 20.4 C.
    Room tall({.air_c = 20, .gradient_k_per_m = 0.5});
    const int high = tall.add_body(800, 600);
    EXPECT_DOUBLE_EQ(tall.temperature(high), 20.4);
    // A soak puts every body at its air at once.
    tall.set_profile({.air_c = 23, .gradient_k_per_m = 0.5}, true);
    EXPECT_DOUBLE_EQ(tall.temperature(high), 23.4);
    EXPECT_TRUE(tall.steady());
}

TEST(KvRoom, APartsTimeConstantComesFromItsSizeAndMaterial) {
    // rho c (V/A) / h with h = 5 W/m2K: a 9 mm steel bar 400 mm long, V/A = 9 * 400 / (1600 + 18) =
    // 2.2250 mm: 3.6e6 * 2.2250e-3 / 5 = 1602 s, 27 minutes; a ceramic sphere of 25.4 mm, V/A = r / 3 =
    // 4.2333 mm: 3.0e6 * 4.2333e-3 / 5 = 2540 s.
    EXPECT_NEAR(TimeConstant("steel", 9.0 * 400 / (1600 + 18)), 1602.0, 0.5);
    EXPECT_NEAR(TimeConstant("ceramic", 12.7 / 3), 2540.0, 0.5);
    EXPECT_NEAR(TimeConstant("granite", 1.0), 440.0, 1e-9);
}

// ---- Expansion ----

// A machine of the given thermal lines (no error motions), its scene, and a resolution of 1 nm.
Machine ThermalMachine(const std::string &scene, const std::string &thermal) {
    return Machine(SceneOf(scene), 1e6, MachineFile(std::string(kTravel) + thermal));
}

// The true position where a move from `from` along `dir` touches the part.
Vec3 Contact(Machine &m, const Vec3 &from, const Vec3 &dir) {
    m.set_position(from, 0);
    m.move_to(from + dir * 300, 1e6, 0);
    EXPECT_TRUE(m.move_contacts());
    return m.position(m.end_time());
}

TEST(KvExpansion, AScaleReadsACarriageShortWhenWarm) {
    // A scale at T reads d / (1 + alpha (T - 20)): X glass 8.4 at 25 C reads 500 mm as
    // 500 / 1.000042 = 499.979001 mm; Y 7.7 at 15 C reads 400 as 400 / 0.9999615 = 400.015401; Z at 20 C
    // reads what it is. One count is a nanometre here.
    struct Case {
        const char *room;
        int axis;
        double at;
        double reads;
    } cases[] = {
        {"room 25\n", 0, 500, 499.979001},
        {"room 15\n", 1, 400, 400.015401},
        {"room 20\n", 2, 300, 300.000000},
        {"room 23\n", 2, 300, 299.992530},  // 300 / (1 + 8.3e-6 * 3) = 299.992530
    };
    for (const Case &c : cases) {
        Machine m = ThermalMachine("tip 0\n", std::string(c.room) + "scales glass 8.4 7.7 8.3\n");
        Vec3 tip{100, 100, 100};
        tip[c.axis] = c.at;
        EXPECT_NEAR(m.counts_of(tip)[c.axis] / 1e6, c.reads, 1.5e-6) << c.room << " axis " << c.axis;
    }
}

TEST(KvExpansion, PartsGrowAboutTheirFixingPointsAndTheTableCarriesThem) {
    // At 25 C a steel part (11.5 ppm/K) is 57.5 ppm larger about its fixing point; a table of granite
    // 6.3 moves every fixing point 31.5 ppm away from the machine's origin in x and y.
    struct Case {
        const char *what;
        const char *part;
        const char *table;
        Vec3 from, dir;
        double x;  // of the contact, tip radius 0
    } cases[] = {
        // A sphere about its centre: 500 + 10 (1 + 57.5e-6) = 510.000575.
        {"sphere", "sphere 500 400 100 10\n", "", {600, 400, 100}, {-1, 0, 0}, 510.000575},
        // A gauge about its centre: 500 - 50 (1 + 57.5e-6) = 449.997125.
        {"gauge", "gauge 500 400 100 1 0 0 100 9\n", "", {300, 400, 100}, {1, 0, 0}, 449.997125},
        // A box about its least corner: the near face stays at 300, the far one goes to 300 + 50.002875.
        {"box near face", "box 300 300 0 350 350 50\n", "", {200, 320, 20}, {1, 0, 0}, 300.0},
        {"box far face", "box 300 300 0 350 350 50\n", "", {500, 320, 20}, {-1, 0, 0}, 350.002875},
        // The table carries the sphere's centre to (500, 400) (1 + 31.5e-6) = (500.01575, 400.0126):
        // 510.016325 on the line through it.
        {"sphere on a warm table",
         "sphere 500 400 100 10\n",
         "table granite 6.3\n",
         {600, 400.0126, 100},
         {-1, 0, 0},
         510.016325},
        // Invar (1.2 ppm/K) barely grows: 500 + 10 (1 + 6e-6) = 510.00006.
        {"an invar sphere",
         "sphere 500 400 100 10 material invar\n",
         "",
         {600, 400, 100},
         {-1, 0, 0},
         510.000060},
    };
    for (const Case &c : cases) {
        Machine m = ThermalMachine(std::string("tip 0\n") + c.part, std::string("room 25\n") + c.table);
        EXPECT_NEAR(Contact(m, c.from, c.dir).x, c.x, 1e-9) << c.what;
    }
}

TEST(KvExpansion, AGaugeMeasuresItsLengthAtItsTemperatureOnTheScalesAtTheirs) {
    // A 100 mm gauge along X measured between its end faces on the X scale: 100 (1 + alpha_g (Tg - 20)) /
    // (1 + alpha_s (Ts - 20)).
    struct Case {
        const char *what;
        const char *room;
        const char *alpha;
        const char *scales;
        double length;
    } cases[] = {
        {"20 C", "room 20\n", "11.5", "scales glass 8.4 7.7 8.3\n", 100.000000},
        // 100 * 1.0000575 / 1.000042 = 100.001550
        {"25 C, steel on glass", "room 25\n", "11.5", "scales glass 8.4 7.7 8.3\n", 100.001550},
        // 100 * 0.9999425 / 0.999958 = 99.998450
        {"15 C, steel on glass", "room 15\n", "11.5", "scales glass 8.4 7.7 8.3\n", 99.998450},
        // A scale that does not expand shows the gauge's own growth: 100.005750.
        {"25 C, steel, no scale expansion", "room 25\n", "11.5", "", 100.005750},
        // 100 * 1.000006 / 1.000042 = 99.996400
        {"25 C, invar on glass", "room 25\n", "1.2", "scales glass 8.4 7.7 8.3\n", 99.996400},
        // Both at different temperatures: 2 K/m upward from 24 C, the gauge's centre 100 mm up at 24.2 C,
        // the X scale on the beam at 600 + 150 mm at 25.5 C: 100 * 1.0000483 / 1.0000462 = 100.000210.
        {"gradient", "room 24 gradient 2\n", "11.5", "scales glass 8.4 7.7 8.3\n", 100.000210},
    };
    for (const Case &c : cases) {
        Machine m =
            ThermalMachine(std::string("tip 0\ngauge 500 400 100 1 0 0 100 9 alpha ") + c.alpha + "\n",
                           std::string(c.room) + c.scales);
        const Vec3 near = Contact(m, {300, 400, 100}, {1, 0, 0});
        const Vec3 far = Contact(m, {700, 400, 100}, {-1, 0, 0});
        const double measured = (m.counts_of(far)[0] - m.counts_of(near)[0]) / 1e6;
        EXPECT_NEAR(measured, c.length, 2.5e-6) << c.what;
    }
}

TEST(KvExpansion, AtASteady20CTheMachineIsExactlyWhatItWas) {
    // The default machine file with its temperatures and the same file without them: the same counts to
    // the count, after an hour of lab time, and no bow.
    std::ifstream in(KORVO_SOURCE_DIR "/data/machine/bridge.errors");
    std::stringstream text;
    text << in.rdbuf();
    std::string cold;
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key != "room" && key != "clock" && key != "rated" && key != "scales" && key != "bridge" &&
            key != "table")
            cold += line + "\n";
    }
    const std::string scene = "tip 1.5\nstylus 0 0 -100\nsphere 100 150 60 12.7 material ceramic alpha 7.1\n";
    Machine warm(SceneOf(scene), 10000, MachineFile(text.str()));
    Machine before(SceneOf(scene), 10000, MachineFile(cold));
    EXPECT_EQ(warm.clock_factor(), 60);
    warm.advance(60 * kWallSecond);
    EXPECT_EQ(warm.temperature(kScaleX), 20.0);
    EXPECT_EQ(warm.errors().bridge_bow_um(), 0.0);
    for (double x : {0.0, 333.3, 1000.0})
        for (double y : {0.0, 417.1, 800.0})
            for (double z : {0.0, 250.0, 600.0})
                EXPECT_EQ(warm.counts_of({x, y, z - 100}), before.counts_of({x, y, z - 100}));
    EXPECT_EQ(Contact(warm, {200, 150, 60}, {-1, 0, 0}).x, Contact(before, {200, 150, 60}, {-1, 0, 0}).x);
}

TEST(KvExpansion, ABridgeWarmerOnTopBowsUp) {
    // 1 K/m upward: the bridge's top (600 + 250 mm) at 20.85 C, its bottom (600 + 50) at 20.65, 0.2 K
    // apart: granite 6.3 bows 6.3e-6 * 0.2 * 1000^2 / (8 * 250) mm = 0.63 um at mid-beam; the carriage
    // pitches by -dz/dx = -4 B / L = -2.52 urad at x = 0, none at mid-beam.
    Machine m = ThermalMachine("tip 0\n", "room 20 gradient 1\nbridge granite 6.3 depth 250\n");
    EXPECT_NEAR(m.errors().bridge_bow_um(), 0.63, 1e-9);
    double v[6];
    m.errors().Motions(0, {500, 400, 300}, v);
    EXPECT_NEAR(v[korvo::kinematics::kStraightness2], 0.63e-3, 1e-12);
    EXPECT_NEAR(v[korvo::kinematics::kPitch], 0, 1e-15);
    m.errors().Motions(0, {0, 400, 300}, v);
    EXPECT_NEAR(v[korvo::kinematics::kPitch], -2.52e-6, 1e-12);

    // A drifting room with no gradient bends it too: the top (40 min) trails a rising air less than the
    // bottom (60 min), by 1 K/h * 20 min = 1/3 K in the long run: a bow of 1.05 um after ten lab hours.
    Machine drift = ThermalMachine("tip 0\n", "room 20 drift 1\nclock 60\nbridge granite 6.3 depth 250\n");
    drift.advance(600 * kWallSecond);  // 36000 lab seconds
    EXPECT_NEAR(drift.room().lab(), 36000, 1);
    EXPECT_NEAR(drift.errors().bridge_bow_um(), 1.05, 2e-3);
}

// ---- The thermometers ----

TEST(KvThermometers, OffsetsStayWithinTheirBoundAndASeedRepeatsItsReadings) {
    bool differ = false;
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        const Thermometers t(seed);
        for (Sensor s : {Sensor::kX, Sensor::kY, Sensor::kZ, Sensor::kPart}) {
            EXPECT_LE(std::fabs(t.offset(s)), kThermometerOffset) << seed;
            differ = differ || t.offset(s) != Thermometers(1).offset(s);
        }
    }
    EXPECT_TRUE(differ);

    // The same seed, the same readings; reading one sensor shifts no other's sequence.
    Thermometers one(7), two(7);
    for (int i = 0; i < 5; ++i) {
        two.read(Sensor::kPart, 23, false);
        EXPECT_EQ(one.read(Sensor::kX, 23, false), two.read(Sensor::kX, 23, false)) << i;
    }
    // Its noise: 0.02 K (1 sigma) about truth plus offset.
    Thermometers t(11);
    double sum = 0, squares = 0;
    constexpr int kReadings = 4000;
    for (int i = 0; i < kReadings; ++i) {
        const double e = t.read(Sensor::kY, 21, false) - 21 - t.offset(Sensor::kY);
        sum += e, squares += e * e;
    }
    EXPECT_NEAR(sum / kReadings, 0, 0.002);
    EXPECT_NEAR(std::sqrt(squares / kReadings), kThermometerNoise, 0.002);

    // The ideal machine's read 20 C exactly; a fault reads its value until cleared.
    EXPECT_EQ(t.read(Sensor::kZ, 23, true), 20.0);
    t.set_fault(Sensor::kZ, 35.5);
    EXPECT_EQ(t.read(Sensor::kZ, 23, false), 35.5);
    t.set_fault(Sensor::kZ, std::nullopt);
    EXPECT_NEAR(t.read(Sensor::kZ, 23, false), 23, 0.15);
}

// ---- The control requests ----

Station MakeStation(const std::string &scene, std::optional<std::string> machine) {
    std::optional<errors::MachineErrors> e;
    if (machine) e = MachineFile(*machine);
    return Station(Board(SceneOf(scene), 1000, false, e), "", 3);
}

TEST(KvRoomRequests, AGaugeAt23CIsTouchedAtItsExpandedLength) {
    // A 400 mm gauge, truly 11.6 ppm/K, soaked at 23 C: its end faces 200 (1 + 34.8e-6) = 200.00696 mm
    // from its centre, and the tip's radius beyond. Soaked back to 20 C, it is 400 mm again.
    Station station = MakeStation("tip 1\nstart 500 400 300\nlab-gauge g400 400 9 alpha 11.6\n",
                                  std::string(kTravel) + "room 23\n");
    ASSERT_EQ(station.handle("place g400 500 400 100 1 0 0"), "OK");
    EXPECT_EQ(station.handle("probe 800 400 100 -1 0 0 1e4 200"),
              "OK pos=701.006960,400.000000,100.000000 counts=701007,400000,100000");
    EXPECT_EQ(station.handle("probe 200 400 100 1 0 0 1e4 200"),
              "OK pos=298.993040,400.000000,100.000000 counts=298993,400000,100000");
    EXPECT_EQ(Field(station.handle("room 20 soak"), "x"), 20.0);
    EXPECT_EQ(station.handle("probe 800 400 100 -1 0 0 1e4 200"),
              "OK pos=701.000000,400.000000,100.000000 counts=701000,400000,100000");
}

TEST(KvRoomRequests, ALaserSeesAWarmScaleAsAPositioningError) {
    // The laser counts the carriage's true displacement against the scale's reading: the X scale at 25 C
    // (8.4 ppm/K) reads 500 mm short by 500 * 8.4e-6 * 5 mm = 21.0 um. The same set-up gives the same
    // noise, so the readings differ by exactly that.
    Station station =
        MakeStation("tip 1\nstart 500 400 300\n", std::string(kTravel) + "scales glass 8.4 7.7 8.3\n");
    const char *laser = "instrument laser X positioning 500 400 300";
    ASSERT_EQ(station.handle("setup 1"), "OK setup=1");
    const double cold = Field(station.handle(laser), "value");
    ASSERT_EQ(reply_field(station.handle("room 25 soak"), "x"), "25.0000");
    ASSERT_EQ(station.handle("setup 1"), "OK setup=1");
    EXPECT_NEAR(Field(station.handle(laser), "value") - cold, 21.0, 1e-5);
}

TEST(KvRoomRequests, TheRoomIsReportedAndSetAndTheSensorsRead) {
    Station ideal = MakeStation("tip 1\n", std::nullopt);
    const std::string still = ideal.handle("room");
    EXPECT_EQ(still.rfind("OK lab=", 0), 0u) << still;
    EXPECT_EQ(reply_field(still, "air"), "20.0000");
    EXPECT_EQ(reply_field(still, "steady"), "1");
    EXPECT_EQ(ideal.handle("room 23"),
              "ERR the ideal machine stands at 20 C: a room needs a machine file (kvboard --machine)");
    EXPECT_EQ(ideal.handle("instrument thermometer part").rfind("OK value=20.0000 unit=C lab=", 0), 0u);
    EXPECT_NE(reply_field(ideal.handle("state"), "lab"), "");

    Station station = MakeStation(
        "tip 1\nstart 500 400 300\nsphere 100 100 100 10 material ceramic alpha 7.1\nbox 0 0 -40 1000 800 0\n"
        "lab-gauge g100 100 9\n",
        std::string(kTravel) + "room 20 gradient 10\nclock 60\nscales glass\n");
    struct Step {
        const char *request;
        const char *reply;  // the whole reply, or its start when it ends in '*'
    } steps[] = {
        {"room 60", "ERR the air must lie within 0..50 C"},
        {"room warm",
         "ERR a room takes its air temperature T0 first: T0 [drift D] [cycle A PERIOD_H] [gradient G]"},
        {"room 20 drift", "ERR 'drift' takes K per lab hour"},
        {"room 20 drift 1 drift 2", "ERR 'drift' given twice"},
        {"room 20 drift 30", "ERR the drift must lie within -20..20 K per hour"},
        {"room 20 cycle 1", "ERR 'cycle' takes an amplitude in K and a period in lab hours"},
        {"room 20 cycle 1 0", "ERR the cycle's period must lie within 0.01..1000 lab hours"},
        {"room 20 gradient 30", "ERR the gradient must lie within -20..20 K per metre"},
        {"room 20 wind 3", "ERR unknown room word 'wind' (drift, cycle, gradient)"},
        {"thermometer on sphere 2", "ERR no sphere 2 in the scene"},
        {"thermometer on box 2", "ERR no box 2 in the scene"},
        {"thermometer on sphere 0", "ERR bad arguments; see help"},
        {"thermometer on sphere one", "ERR bad arguments; see help"},
        {"thermometer on gauge", "ERR no gauge on the table"},
        {"thermometer on plate", "ERR bad arguments; see help"},
        {"thermometer fault w 20", "ERR bad arguments; see help"},
        {"thermometer fault x hot", "ERR bad arguments; see help"},
        {"thermometer", "ERR bad arguments; see help"},
        {"instrument thermometer w", "ERR bad arguments; see help"},
        {"instrument thermometer", "ERR bad arguments; see help"},
        // The sphere's centre 100 mm up, at 20 + 10 K/m * 0.1 m = 21 C.
        {"thermometer on sphere 1", "OK on=sphere,1"},
        {"thermometer fault part 31.5", "OK"},
        {"instrument thermometer part", "OK value=31.5000 unit=C lab=*"},
        {"thermometer fault part off", "OK"},
        {"thermometer on box 1", "OK on=box,1"},
        {"thermometer on table", "OK on=table"},
        {"place g100 500 400 100 1 0 0", "OK"},
        {"thermometer on gauge", "OK on=gauge"},
    };
    for (const Step &s : steps) {
        const std::string reply = station.handle(s.request);
        const std::string want = s.reply;
        if (want.back() == '*')
            EXPECT_EQ(reply.rfind(want.substr(0, want.size() - 1), 0), 0u) << s.request << ": " << reply;
        else
            EXPECT_EQ(reply, want) << s.request;
    }
    // The gauge came out of its case at the table's height (20 C); soaked where it stands, 21 C. Taken
    // away, the sensor lies on the table again.
    std::string room = station.handle("room 20 gradient 10 soak");
    EXPECT_EQ(reply_field(room, "part"), "21.0000") << room;
    EXPECT_EQ(reply_field(room, "table"), "20.0000") << room;
    EXPECT_EQ(reply_field(room, "steady"), "1");
    EXPECT_EQ(station.handle("place none"), "OK");
    EXPECT_EQ(reply_field(station.handle("room"), "part"), "20.0000");

    // A new air from now: 23 C rising 1 K/h with a 0.5 K/m gradient; the bodies start to follow. The
    // scales' sensors read their scale within offset and noise.
    room = station.handle("room 23 drift 1 gradient 0.5");
    EXPECT_EQ(reply_field(room, "factor"), "60");
    EXPECT_EQ(reply_field(room, "drift"), "1");
    EXPECT_EQ(reply_field(room, "gradient"), "0.5");
    EXPECT_EQ(reply_field(room, "steady"), "0");
    EXPECT_NEAR(Field(room, "air"), 23, 0.01);
    // The X scale, 750 mm up, was at 27.5 C and takes lab minutes to follow: its sensor reads it on the
    // way down.
    const double before = Field(room, "x");
    EXPECT_GT(before, 26.0);
    const double reads = Field(station.handle("instrument thermometer x"), "value");
    const double after = Field(station.handle("room"), "x");
    EXPECT_LE(after, before);
    EXPECT_GE(reads, after - 0.15);
    EXPECT_LE(reads, before + 0.15);
    // `room T` keeps the gradient it does not name.
    EXPECT_EQ(reply_field(station.handle("room 22 soak"), "gradient"), "0.5");
}

}  // namespace
}  // namespace kvboard
