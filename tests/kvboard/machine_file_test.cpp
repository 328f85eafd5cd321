// The simulated board with a machine file: counts are the scales' readings of the true tip, the travel
// limits hold the mount, a tool change moves the levers, the probe triggers after its pre-travel, and the
// lab's instruments read the error motions with their own noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "board/registers.h"
#include "suite/kvboard/kvboard_client.h"
#include "suite/kvboard/station.h"
#include "suite/machine_errors/machine_errors.h"
#include "tests/kvboard/machine_fixture.h"

namespace kvboard {
namespace {

using test::kTravel;
using test::MachineFile;
using test::SceneOf;

// A station on a machine file (none: the ideal machine) and a scene.
Station MakeStation(const std::string &scene, std::optional<std::string> machine,
                    double counts_per_mm = 1000) {
    std::optional<errors::MachineErrors> e;
    if (machine) e = MachineFile(*machine);
    return Station(Board(SceneOf(scene), counts_per_mm, false, e), "");
}

std::vector<long> CountsOf(const std::string &reply) {
    long c[3];
    if (std::sscanf(reply_field(reply, "counts").c_str(), "%ld,%ld,%ld", &c[0], &c[1], &c[2]) != 3) return {};
    return {c[0], c[1], c[2]};
}

double ValueOf(const std::string &reply) {
    const std::string v = reply_field(reply, "value");
    EXPECT_FALSE(v.empty()) << reply;
    return std::atof(v.c_str());
}

// ---- Counts ----

TEST(KvMachineFile, CountsAreTheScalesReadingsOfTheTrueTip) {
    // A positioning slope of +10 um/m on X (a scale that reads 10 ppm short): the tip is 10 ppm beyond the
    // reading, so at a true 500 mm the scale reads 500 / (1 + 1e-5) = 499.995000 mm: 5 counts short. Y and
    // Z are ideal.
    Station station = MakeStation("start 100 100 100\n", std::string(kTravel) + "X positioning slope 10\n");
    EXPECT_EQ(station.handle("pos 500 100 100"),
              "OK pos=500.000000,100.000000,100.000000 counts=499995,100000,100000");
    const std::string state = station.handle("state");
    EXPECT_EQ(reply_field(state, "counts"), "499995,100000,100000");
    EXPECT_EQ(reply_field(state, "pos"), "500.000000,100.000000,100.000000");  // the truth

    // The latch-3 strobe takes the same readings.
    using namespace korvo::board;
    const std::uint8_t strobe[] = {kSelectStatus, 0, kCtrlLatch3Strobe, 0};
    station.write_ports(kBoardBase + kRegSelect, strobe, 1);
    station.write_ports(kBoardBase + kRegControl, strobe + 2, 1);
    station.write_ports(kBoardBase + kRegControl, strobe + 3, 1);
    EXPECT_EQ(reply_field(station.handle("state"), "latch3"), "499995,100000,100000");

    // Without a machine file the counts are the tip's.
    Station ideal = MakeStation("start 100 100 100\n", std::nullopt);
    EXPECT_EQ(ideal.handle("pos 500 100 100"),
              "OK pos=500.000000,100.000000,100.000000 counts=500000,100000,100000");
}

TEST(KvMachineFile, AToolChangeMovesTheLeversOfTheSameTip) {
    // The tip truly at (500, 400, 300) under one pitch error and several styli.
    //  X pitch (about Y, K urad per metre at the mount's x), lever (0, 0, m.z) + s: a vertical stylus keeps
    //  the lever (the mount rises by what the stylus reaches down); a sideways one adds to it.
    //  Z pitch (about X, at the mount's z), lever s: only the stylus reaches the tip.
    struct Case {
        const char *motion;
        Vec3 stylus;
        std::vector<long> counts;
    } cases[] = {
        // m = (500, 400, 300), pitch 20 * 500 / 1000 = 10 urad, lever (0, 0, 300): 3 um along X.
        {"X pitch slope 20\n", {0, 0, 0}, {499997, 400000, 300000}},
        // m.z = 400, lever (0, 0, 400 - 100): the same 3 um.
        {"X pitch slope 20\n", {0, 0, -100}, {499997, 400000, 300000}},
        // m.x = 400: 8 urad; lever (100, 0, 300): 8e-6 x (100, 0, 300) about Y = (2.4, 0, -0.8) um.
        {"X pitch slope 20\n", {100, 0, 0}, {499998, 400000, 300001}},
        // No stylus, no lever.
        {"Z pitch slope 50\n", {0, 0, 0}, {500000, 400000, 300000}},
        // m.z = 400: 20 urad about X, lever (0, 0, -100): (0, 2, 0) um; the scale reads 2 um short.
        {"Z pitch slope 50\n", {0, 0, -100}, {500000, 399998, 300000}},
    };
    for (const Case &c : cases) {
        Station station = MakeStation("tip 1\nstart 200 200 200\n", std::string(kTravel) + c.motion);
        char tool[128];
        std::snprintf(tool, sizeof tool, "tool 1.5 %g %g %g", c.stylus.x, c.stylus.y, c.stylus.z);
        // The mount stays where it was: the tip moves by the stylus.
        const std::string changed = station.handle(tool);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.6f,%.6f,%.6f", 200 + c.stylus.x, 200 + c.stylus.y,
                      200 + c.stylus.z);
        EXPECT_EQ(reply_field(changed, "pos"), expected) << changed;
        EXPECT_EQ(CountsOf(station.handle("pos 500 400 300")), c.counts)
            << c.motion << " stylus " << c.stylus.z;
        const std::string state = station.handle("state");
        EXPECT_EQ(reply_field(state, "tip"), "1.5");
        std::snprintf(expected, sizeof expected, "%.6f,%.6f,%.6f", c.stylus.x, c.stylus.y, c.stylus.z);
        EXPECT_EQ(reply_field(state, "stylus"), expected);
    }

    Station station = MakeStation("start 200 200 200\nsphere 200 200 100 10\n", std::string(kTravel));
    for (const char *bad : {"tool", "tool 1 0 0", "tool -1 0 0 -50", "tool 1 0 0 -5000", "tool 1 0 0 -50 9"})
        EXPECT_EQ(station.handle(bad), "ERR bad arguments; see help") << bad;
    // A stylus that reaches into the part deflects the probe, as a jump does.
    EXPECT_EQ(reply_field(station.handle("tool 1 0 0 -95"), "pos"), "200.000000,200.000000,105.000000");
    EXPECT_EQ(reply_field(station.handle("state"), "probe"), "deflected");
    station.handle("tool 1 0 0 0");
    station.handle("move 200 200 500 1");
    EXPECT_EQ(station.handle("tool 1 0 0 -50"), "ERR moving; stop first");
}

// ---- Travel limits ----

TEST(KvMachineFile, TheTravelHoldsTheMount) {
    // Stylus 50 mm down: the tip reaches z from -50 to 550; X 0..1000, Y 0..800.
    Station station = MakeStation("stylus 0 0 -50\nstart 100 100 100\n", std::string(kTravel));
    EXPECT_EQ(station.handle("travel"), "OK travel=1000.000000,800.000000,600.000000");
    struct Case {
        const char *request;
        const char *reply;  // a prefix of the reply
    } cases[] = {
        {"pos 1000 800 550", "OK pos=1000.000000,800.000000,550.000000"},  // the far corner
        {"pos 0 0 -50", "OK pos=0.000000,0.000000,-50.000000"},            // the near one
        {"pos 100 100 -50.001", "ERR outside the travel (X 0..1000, Y 0..800, Z 0..600 mm for the tip minus"},
        {"pos 1000.001 0 0", "ERR outside the travel"},
        {"pos 100 100 551", "ERR outside the travel"},
        {"pos 100 100 100", "OK pos=100.000000,100.000000,100.000000"},
        {"move 1200 100 100 100000 wait",
         "OK pos=1000.000000,100.000000,100.000000 counts=1000000,100000,"
         "100000 contact=0 limit=1"},
        // Along the diagonal, Y runs out first.
        {"move 100 100 100 100000 wait", "OK pos=100.000000,100.000000,100.000000"},
        {"move 1100 1100 100 100000 wait",
         "OK pos=800.000000,800.000000,100.000000 counts=800000,800000,100000 "
         "contact=0 limit=1"},
        {"move 500 400 300 100000 wait",
         "OK pos=500.000000,400.000000,300.000000 counts=500000,400000,300000 "
         "contact=0 limit=0"},
        {"move 500 400 -100 100000", "OK time=0.003500 contact=0 limit=1"},
        {"wait 2000",
         "OK pos=500.000000,400.000000,-50.000000 counts=500000,400000,-50000 contact=0 limit=1"},
        // A probe that reaches the limit first has no contact, and says where it stopped.
        {"probe 500 400 300 0 0 -1 100000 1000",
         "ERR no contact: stopped at the travel limit at "
         "500.000000,400.000000,-50.000000"},
        {"probe 500 400 600 0 0 -1", "ERR the start point lies outside the travel"},
    };
    for (const Case &c : cases) {
        const std::string reply = station.handle(c.request);
        EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.request << ": " << reply;
    }
    // A refused jump leaves the machine where it was.
    EXPECT_EQ(reply_field(station.handle("state"), "pos"), "500.000000,400.000000,-50.000000");

    // Without a machine file there are no limits, and the replies are as they always were.
    Station ideal = MakeStation("start 100 100 100\n", std::nullopt);
    EXPECT_EQ(ideal.handle("travel"), "OK travel=none");
    EXPECT_EQ(ideal.handle("move 5000 100 100 1e6 wait"),
              "OK pos=5000.000000,100.000000,100.000000 counts=5000000,100000,100000 contact=0");
}

// ---- The probe ----

TEST(KvMachineFile, TheProbeTriggersAfterItsPreTravelAlongTheApproach) {
    // Pre-travel 0.3 + 0.1 cos(3 phi) um about a stylus pointing down, no noise; counts of 1 nm. A box
    // whose faces the tip touches at x = 99 and 201, z = 51.
    const std::string scene = "tip 1\nstylus 0 0 -50\nstart 150 150 200\nbox 100 100 0 200 200 50\n";
    Station station = MakeStation(scene, std::string(kTravel) + "pretravel 0.3 0.1\n", 1e6);
    const std::uint8_t enable[] = {0};  // control 0: the probe input enabled
    station.write_ports(korvo::board::kBoardBase + korvo::board::kRegControl, enable, 1);
    struct Case {
        const char *request;
        Vec3 contact;  // mm, where the tip stops
        Vec3 beyond;   // nm, where the probe triggers past it
    } cases[] = {
        {"probe 50 150 25 1 0 0 1e5", {99, 150, 25}, {400, 0, 0}},      // along X: a lobe, 0.3 + 0.1
        {"probe 250 150 25 -1 0 0 1e5", {201, 150, 25}, {-200, 0, 0}},  // against X: between lobes, 0.3 - 0.1
        {"probe 150 150 100 0 0 -1 1e5", {150, 150, 51}, {0, 0, -300}},  // along the stylus: 0.3
    };
    for (const Case &c : cases) {
        station.handle("seat");
        station.handle("pos 150 150 200");
        const std::string reply = station.handle(c.request);
        char pos[128];
        std::snprintf(pos, sizeof pos, "%.6f,%.6f,%.6f", c.contact.x, c.contact.y, c.contact.z);
        // The move stops at the contact; the counts are the trigger's (the contact lies within a nanometre).
        EXPECT_EQ(reply_field(reply, "pos"), pos) << c.request;
        const std::vector<long> counts = CountsOf(reply);
        ASSERT_EQ(counts.size(), 3u) << reply;
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(counts[a], std::lround(c.contact[a] * 1e6 + c.beyond[a]), 2)
                << c.request << " axis " << a;
        // Latch 1 took the same counts.
        const std::string state = station.handle("state");
        EXPECT_EQ(reply_field(state, "latch1"), reply_field(reply, "counts")) << c.request;
        // Where the tip rests, the counts are those of the contact.
        const std::vector<long> resting = CountsOf(state);
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(resting[a], std::lround(c.contact[a] * 1e6), 2) << c.request << " axis " << a;
        // Re-arm for the next contact once the stylus is seated again.
        station.handle("pos 150 150 200");
        const std::uint8_t rearm[] = {0};
        station.write_ports(korvo::board::kBoardBase + korvo::board::kRegRearm, rearm, 1);
    }
}

// ---- The instruments ----

constexpr const char kInstrumentMachine[] =
    "travel 1000 800 600\n"
    "X positioning slope 12\n"
    "X straightness-y slope 5\n"
    "Y straightness-z bow 2\n"
    "Z yaw slope -25\n"
    "squareness 35 -25 45\n"
    "twist 4\n";

// Each instrument reads the motion on its line, with the systematic errors of its set-up and its own
// noise: the mean of many readings is the truth plus the set-up's error, their spread the noise's.
TEST(KvInstruments, ReadTheMotionOnTheirLineWithTheSetUpsErrors) {
    const errors::ErrorModel model(MachineFile(kInstrumentMachine), 0);
    Instruments lab(1234);
    const InstrumentSetUp &s = lab.setup();
    const double laser_scale = s.laser_environment - 0.5 * s.laser_alignment[0] * s.laser_alignment[0];
    struct Case {
        const char *name;
        int axis, motion;  // -1: the square, `axis` its pair
        errors::Vec3 mount;
        double truth;  // um or urad, the set-up's errors included
        double sigma;
    } cases[] = {
        // 12 ppm of 500 mm, and the laser's own scale over 500 mm.
        {"laser", 0, 0, {500, 400, 300}, 6.0 + laser_scale * 500e3, 0.2 + 0.1},
        // The bow's top, and the optics' slope over 400 mm.
        {"straightness", 1, 2, {500, 400, 300}, 2.0 + s.straightness_slope[1][1] * 0.4, 0.3},
        {"angle", 2, 5, {500, 400, 600}, -15.0 * (1 + s.angle_scale), 0.5},
        // The bridge's twist: 4 urad at the far corner on the line at y = 800, none on the line at y = 0.
        {"twist on the far line", 0, 3, {1000, 800, 300}, 4.0 * (1 + s.angle_scale), 0.5},
        {"twist on the near line", 0, 3, {1000, 0, 300}, 0.0, 0.5},
        // The square reads the angle between the mean lines: X's straightness towards Y rises 5 um/m,
        // which takes 5 urad off the squareness of 35; plus the square's own error.
        {"square", 0, -1, {0, 0, 300}, 35.0 - 5.0 + s.square_angle[0], 1.0},
    };
    constexpr int kReadings = 400;
    for (const Case &c : cases) {
        double sum = 0, sum2 = 0;
        for (int i = 0; i < kReadings; ++i) {
            const double v = c.motion < 0 ? lab.read_squareness(model, c.axis, c.mount.z)
                                          : lab.read_motion(model, c.axis, c.motion, c.mount);
            sum += v;
            sum2 += v * v;
        }
        const double mean = sum / kReadings;
        const double sd = std::sqrt(sum2 / kReadings - mean * mean);
        // 5 sigma of the mean: a chance of 6e-7 to miss, with noise that is seeded (the same each run).
        EXPECT_NEAR(mean, c.truth, 5 * c.sigma / std::sqrt(kReadings)) << c.name;
        EXPECT_GT(sd, 0.8 * c.sigma) << c.name;  // the noise is there, and of its size
        EXPECT_LT(sd, 1.2 * c.sigma) << c.name;
    }
}

// A set-up's systematic errors are drawn once and stay until the next set-up; the same seed sets the
// instruments up the same way again, another seed another way, and each within its stated limits.
TEST(KvInstruments, ASetUpIsFixedUntilTheNextAndEachSeedItsOwn) {
    const errors::ErrorModel model(MachineFile(kInstrumentMachine), 0);
    Instruments one(5), two(5), other(6);
    EXPECT_EQ(one.setup().Describe(), two.setup().Describe());
    const InstrumentSetUp &a = one.setup(), &b = other.setup();
    EXPECT_NE(a.laser_environment, b.laser_environment);
    EXPECT_NE(a.laser_alignment[1], b.laser_alignment[1]);
    EXPECT_NE(a.straightness_slope[2][0], b.straightness_slope[2][0]);
    EXPECT_NE(a.angle_scale, b.angle_scale);
    EXPECT_NE(a.square_angle[2], b.square_angle[2]);
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        const InstrumentSetUp s = Instruments(seed).setup();
        EXPECT_LE(std::fabs(s.laser_environment), 0.3e-6);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_GE(s.laser_alignment[axis], 0);
            EXPECT_LE(s.laser_alignment[axis], 0.5e-3);
            for (double slope : s.straightness_slope[axis])
                EXPECT_LE(std::fabs(slope), 20);
        }
        EXPECT_LE(std::fabs(s.angle_scale), 2e-3);
        for (double angle : s.square_angle)
            EXPECT_LE(std::fabs(angle), 0.5);
    }

    // The readings follow the set-up: the same seed, the same readings, one instrument's readings
    // unshifted by another's in between; a new set-up from the other seed reads as that seed does.
    const errors::Vec3 mount{250, 400, 300};
    for (int i = 0; i < 20; ++i) {
        const double laser = one.read_motion(model, 0, 0, mount);
        two.read_motion(model, 2, 5, mount);
        EXPECT_EQ(two.read_motion(model, 0, 0, mount), laser) << "reading " << i;
    }
    one.set_up(6);
    EXPECT_EQ(one.setup().Describe(), other.setup().Describe());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(one.read_motion(model, 1, 2, mount), other.read_motion(model, 1, 2, mount)) << i;
}

// The control requests: the line in every request, the travel checked for the whole mount, a new set-up.
TEST(KvInstruments, RequestsNameTheirLine) {
    Station station = MakeStation("start 100 100 100\n", std::string(kInstrumentMachine));
    for (const char *request : {"instrument laser X positioning 500 400 300", "instrument square XY 300",
                                "instrument straightness Z straightness-y 0 1000 800"})
        EXPECT_EQ(station.handle(request).rfind("OK value=", 0), 0u) << request;
    EXPECT_EQ(reply_field(station.handle("instrument angle Z yaw 600 0 0"), "unit"), "urad");
    EXPECT_EQ(reply_field(station.handle("instrument laser x positioning 0 0 0"), "unit"), "um");

    // On this machine the X roll depends on the line: the twist, 4 urad at the far corner.
    double far = 0, near = 0;
    constexpr int kReadings = 100;
    for (int i = 0; i < kReadings; ++i) {
        far += ValueOf(station.handle("instrument angle X roll 1000 800 300")) / kReadings;
        near += ValueOf(station.handle("instrument angle X roll 1000 0 300")) / kReadings;
    }
    EXPECT_NEAR(far - near, 4.0, 0.05 * 4.0 + 5 * 0.5 * std::sqrt(2.0 / kReadings));

    for (const char *bad :
         {"instrument", "instrument laser X positioning 500", "instrument laser X positioning 500 400",
          "instrument laser X positioning 500 400 300 1", "instrument ruler X positioning 5 0 0",
          "instrument laser W positioning 5 0 0", "instrument laser X positioning five 0 0",
          "instrument square", "instrument square xy", "instrument square xx 5", "instrument square xy 5 5",
          "setup", "setup -1", "setup 1.5", "setup 1 2"})
        EXPECT_EQ(station.handle(bad), "ERR bad arguments; see help") << bad;
    EXPECT_EQ(station.handle("instrument laser X roll 5 0 0"), "ERR the laser does not read roll");
    EXPECT_EQ(station.handle("instrument angle X straightness-y 5 0 0"),
              "ERR the angle does not read straightness-y");
    EXPECT_EQ(station.handle("instrument straightness X straightness-x 5 0 0"),
              "ERR axis X has no motion 'straightness-x'");
    const std::string outside = "ERR the position lies outside the travel (X 0..1000, Y 0..800, Z 0..600 mm)";
    EXPECT_EQ(station.handle("instrument laser Y positioning 800.5 0 0"), outside);
    EXPECT_EQ(station.handle("instrument laser Y positioning 400 1000.5 0"), outside);  // the line's X
    EXPECT_EQ(station.handle("instrument laser Y positioning 400 0 -1"), outside);      // the line's Z
    EXPECT_EQ(station.handle("instrument square yz 1001"), outside);                    // the square's X

    // A new set-up over the protocol: two stations set up from one seed read alike.
    Station again = MakeStation("start 100 100 100\n", std::string(kInstrumentMachine));
    EXPECT_EQ(station.handle("setup 18446744073709551615"), "OK setup=18446744073709551615");
    EXPECT_EQ(again.handle("setup 18446744073709551615"), "OK setup=18446744073709551615");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(station.handle("instrument laser X positioning 250 400 300"),
                  again.handle("instrument laser X positioning 250 400 300"));

    // The ideal machine reads zero, plus the set-up's errors and the noise, anywhere.
    Station ideal = MakeStation("", std::nullopt);
    EXPECT_NEAR(ValueOf(ideal.handle("instrument angle Y roll 5000 -20 7")), 0.0, 2.5);
    EXPECT_NEAR(ValueOf(ideal.handle("instrument square xz 0")), 0.0, 5.5);
}

// The run's seed: two stations of one run seed read alike from the start, of two seeds not.
TEST(KvInstruments, TheRunSeedGivesTheFirstSetUp) {
    errors::MachineErrors e = MachineFile(kInstrumentMachine);
    auto make = [&](std::uint64_t seed) {
        return Station(Board(SceneOf(""), 1000, false, e, seed), "", seed);
    };
    Station one = make(7), two = make(7), three = make(8);
    bool differs = false;
    for (int i = 0; i < 20; ++i) {
        const std::string reading = one.handle("instrument laser X positioning 250 400 300");
        EXPECT_EQ(two.handle("instrument laser X positioning 250 400 300"), reading) << i;
        differs = differs || three.handle("instrument laser X positioning 250 400 300") != reading;
    }
    EXPECT_TRUE(differs) << "another run seed, other readings";
}

}  // namespace
}  // namespace kvboard
