// The simulated board's register model and the machine behind it, driven with made-up times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "board/registers.h"
#include "suite/kvboard/board_model.h"

namespace kvboard {
namespace {

using namespace korvo::board;

constexpr Nanos kSecond = kNanosPerSecond;

// A sphere of radius 10 at the origin and a box from (100,-5,-5) to (120,5,5); tip radius 1.
Scene TestScene() {
    Scene s;
    s.tip_radius = 1;
    s.start = {50, 0, 0};
    s.shapes.push_back({Shape::kSphere, {0, 0, 0}, {}, 10});
    s.shapes.push_back({Shape::kBox, {100, -5, -5}, {120, 5, 5}, 0});
    return s;
}

class KvBoardTest : public ::testing::Test {
  protected:
    std::uint8_t rd(int offset) { return board.read(kBoardBase + offset, t); }
    void wr(int offset, std::uint8_t v) { board.write(kBoardBase + offset, v, t); }

    // The count assembled from four byte registers of the selected axis.
    std::int32_t latch(int axis, int first) {
        wr(kRegSelect, kSelectAxis[axis]);
        std::uint32_t c = 0;
        for (int k = 0; k < kLatchBytes; ++k)
            c |= std::uint32_t{rd(LatchByte(first, k))} << (8 * k);
        return static_cast<std::int32_t>(c);
    }
    // The latch-3 strobe as the server performs it: select status, read, pulse control bit 0.
    void strobe() {
        wr(kRegSelect, kSelectStatus);
        std::uint8_t s = rd(kRegStatus) >> kStatusControlShift;
        wr(kRegControl, kCtrlLatch3Strobe);
        wr(kRegControl, s & 0xFE);
    }
    std::uint8_t status() {
        wr(kRegSelect, kSelectStatus);
        return rd(kRegStatus);
    }
    bool trigger_flag() {
        wr(kRegSelect, kSelectX);
        return rd(kRegTrigger) & kTriggerCaptured;
    }
    void enable_probe() { wr(kRegControl, 0); }

    Board board{TestScene(), 1000, false};
    Nanos t = 1000 * kSecond;
};

TEST_F(KvBoardTest, IdentificationCarriesTheMemoryBitOfIdleSelectWrites) {
    struct Case {
        std::vector<std::uint8_t> selects;
        std::uint8_t raw;  // offset 0 read back under select idle
    } cases[] = {
        {{}, 0xBA},                  // power-on, not homed: E
        {{8}, 0xB2},                 // reset_id(1): M
        {{8, 0}, 0xBA},              // reset_id(0) clears it
        {{8, 1, 2, 3, 4, 8}, 0xB2},  // axis and status selects leave it alone
        {{8, 1, 4, 0}, 0xBA},        // an idle select without bit 3 clears it
        {{8, 0x0C, 0x08}, 0xB2},     // status select with bit 3 set is still no idle select
    };
    for (const Case &c : cases) {
        Board b(TestScene(), 1000, false);
        std::vector<bool> changes;
        b.on_memory_change = [&](bool bit) { changes.push_back(bit); };
        for (std::uint8_t s : c.selects)
            b.write(kBoardBase + kRegSelect, s, t);
        b.write(kBoardBase + kRegSelect, b.memory_bit() ? kSelectMemoryBit : kSelectIdle, t);
        EXPECT_EQ(b.read(kBoardBase + kRegIdent, t), c.raw) << "after " << c.selects.size() << " selects";
        // Only real changes are reported, each once.
        for (size_t i = 1; i < changes.size(); ++i)
            EXPECT_NE(changes[i], changes[i - 1]);
    }
    Board homed(TestScene(), 1000, true);
    EXPECT_EQ(homed.read(kBoardBase + kRegIdent, t), 0xB2);  // what get_id sees first, no select written
}

TEST_F(KvBoardTest, IdentificationLetterCanBeReplaced) {
    board.set_ident('M');
    EXPECT_TRUE(board.memory_bit());
    EXPECT_EQ(rd(kRegIdent), 0xB2);
    board.set_ident(0);
    EXPECT_EQ(rd(kRegIdent), 0xFF);  // no board answers
}

TEST_F(KvBoardTest, StatusEchoesControlBitsAndShowsProbeAndButtons) {
    for (std::uint8_t c = 0; c < 8; ++c) {
        wr(kRegControl, c);
        EXPECT_EQ(status(), (c << kStatusControlShift) | kStatusSeated) << int(c);
    }
    board.press(kButtonHit, t);
    board.press(kButtonDone, t);
    EXPECT_EQ(status() & kStatusButtons, kStatusHit | kStatusDone);
    board.press(kButtonProbe, t, t + kSecond / 10);  // let go again after 100 ms
    EXPECT_EQ(status() & kStatusButtons, kStatusButtons);
    t += kSecond / 10;
    EXPECT_EQ(status() & kStatusButtons, kStatusHit | kStatusDone);
    board.release(kButtonHit, t);
    EXPECT_EQ(status() & kStatusButtons, kStatusDone);
    board.deflect(t);
    EXPECT_EQ(status() & kStatusSeated, 0);
    board.seat(t);
    EXPECT_EQ(status() & kStatusSeated, kStatusSeated);
}

TEST_F(KvBoardTest, Latch3LoadsOnTheFallingEdgeOfControlBit0) {
    struct Case {
        Vec3 pos;
        std::int32_t counts[3];
    } cases[] = {
        {{50, 0, 0}, {50000, 0, 0}},
        {{-0.0004, 0.0006, -1.2346}, {0, 1, -1235}},  // the nearest count
        {{-2147483.648, 2147483.647, -0.001}, {INT32_MIN, INT32_MAX, -1}},
        {{2147483.648, 0, 0}, {INT32_MIN, 0, 0}},  // the 32-bit counter wraps
    };
    for (const Case &c : cases) {
        board.set_position(c.pos, t);
        strobe();
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(latch(a, kRegLatch3), c.counts[a]) << a;
    }
    // No edge, no load: writing 0 over 0 or raising the bit keeps the old counts.
    board.set_position({60, 0, 0}, t);
    wr(kRegControl, 0);
    wr(kRegControl, kCtrlLatch3Strobe);
    EXPECT_EQ(latch(0, kRegLatch3), INT32_MIN);
    wr(kRegControl, 0);
    EXPECT_EQ(latch(0, kRegLatch3), 60000);
    EXPECT_EQ(board.counters().strobes, 5u);
}

TEST_F(KvBoardTest, UnmappedRegistersFloat) {
    struct Case {
        std::uint8_t select;
        int port;  // absolute
        std::uint8_t value;
    } cases[] = {
        {kSelectIdle, kBoardBase + kRegControl, 0xFF},  // latch bytes need an axis
        {kSelectStatus, kBoardBase + kRegLatch3, 0xFF},
        {5, kBoardBase, 0xFF},              // no such select code
        {kSelectX, kBoardBase + 1, 0xFF},   // odd offsets
        {kSelectX, kBoardBase + 32, 0xFF},  // beyond the board
        {kSelectX, kBoardBase - 1, 0xFF},
        {kSelectY, kBoardBase + kRegTrigger, 0x00},  // the trigger flag answers under X only
        {kSelectZ, kBoardBase + kRegZeroMarker, 0x00},
    };
    for (const Case &c : cases) {
        wr(kRegSelect, c.select);
        EXPECT_EQ(board.read(c.port, t), c.value) << "select " << int(c.select) << " port " << c.port;
    }
    board.write(kBoardBase + 40, 0x55, t);  // ignored
    EXPECT_EQ(board.counters().writes, std::size(cases) + 1);
}

TEST_F(KvBoardTest, MotionRunsInRealTimeTowardTheTarget) {
    board.move_to({50, 100, 0}, 10, t);  // 100 mm at 10 mm/s
    struct Step {
        Nanos after;
        double y;
        bool moving;
    } steps[] = {{0, 0, true},
                 {2 * kSecond, 20, true},
                 {kSecond / 2, 25, true},
                 {8 * kSecond, 100, false},
                 {60 * kSecond, 100, false}};
    for (const Step &s : steps) {
        t += s.after;
        EXPECT_NEAR(board.machine().position(t).y, s.y, 1e-9);
        EXPECT_EQ(board.machine().moving(t), s.moving);
        strobe();
        EXPECT_EQ(latch(1, kRegLatch3), std::lround(s.y * 1000));
    }
    // A new move starts where the axes are; stop holds them there.
    board.move_to({50, 0, 0}, 50, t);
    t += kSecond;
    board.stop(t);
    t += kSecond;
    EXPECT_NEAR(board.machine().position(t).y, 50, 1e-9);
}

TEST_F(KvBoardTest, MovesIntoThePartStopAtContactAndLatchIt) {
    struct Case {
        const char *name;
        Vec3 from, to;
        std::int32_t latch[3];
    } cases[] = {
        {"sphere along -x", {50, 0, 0}, {-50, 0, 0}, {11000, 0, 0}},
        {"sphere from above", {0, 0, 40}, {0, 0, 0}, {0, 0, 11000}},
        {"sphere diagonal", {20, 20, 0}, {0, 0, 0}, {7778, 7778, 0}},
        {"box top", {110, 0, 50}, {110, 0, -50}, {110000, 0, 6000}},
        {"box side", {150, 1, 2}, {0, 1, 2}, {121000, 1000, 2000}},
        {"box edge", {140, 25, 0}, {110, -5, 0}, {120707, 5707, 0}},
    };
    for (const Case &c : cases) {
        Board b(TestScene(), 1000, false);
        b.write(kBoardBase + kRegControl, 0, t);  // probe input enabled, trigger armed
        b.set_position(c.from, t);
        EXPECT_TRUE(b.move_to(c.to, 100, t)) << c.name;
        EXPECT_FALSE(b.deflected(t)) << c.name;
        Nanos later = t + 100 * kSecond;
        EXPECT_TRUE(b.deflected(later)) << c.name;
        b.write(kBoardBase + kRegSelect, kSelectX, later);
        EXPECT_EQ(b.read(kBoardBase + kRegTrigger, later), kTriggerCaptured) << c.name;
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(b.latch1(a), c.latch[a]) << c.name << " axis " << a;
        EXPECT_EQ(b.counters().triggers, 1u);
    }
}

TEST_F(KvBoardTest, TriggerOnlyWhileEnabledAndArmed) {
    // Disabled input: the contact deflects the stylus but captures nothing.
    board.move_to({0, 0, 0}, 1000, t);
    t += kSecond;
    EXPECT_EQ(status() & kStatusSeated, 0);
    EXPECT_FALSE(trigger_flag());
    EXPECT_EQ(board.counters().contacts, 1u);

    // Enabled while deflected: no new contact, still nothing.
    enable_probe();
    t += kSecond;
    EXPECT_FALSE(trigger_flag());

    // Away, back in: captured at the contact.
    board.move_to({30, 0, 0}, 1000, t);
    t += kSecond;
    EXPECT_EQ(status() & kStatusSeated, kStatusSeated);
    board.move_to({0, 0, 0}, 1000, t);
    t += kSecond;
    EXPECT_TRUE(trigger_flag());
    EXPECT_EQ(board.latch1(0), 11000);

    // The re-arm write does nothing while deflected; the flag stays and the next contact is not taken.
    wr(kRegRearm, kRearmValue);
    EXPECT_TRUE(trigger_flag());
    EXPECT_FALSE(board.armed());
    board.set_position({0, 0, 20}, t);
    board.move_to({0, 0, 0}, 1000, t);
    t += kSecond;
    EXPECT_EQ(board.latch1(2), 0);  // latch 1 still holds the first contact
    EXPECT_EQ(board.latch1(0), 11000);

    // Seated again, the re-arm clears the flag and arms; a hand deflection is the next trigger.
    board.move_to({0, 0, 30}, 1000, t);
    t += kSecond;
    wr(kRegRearm, kRearmValue);
    EXPECT_FALSE(trigger_flag());
    EXPECT_TRUE(board.armed());
    board.deflect(t);
    EXPECT_TRUE(trigger_flag());
    EXPECT_EQ(board.latch1(2), 30000);
    EXPECT_EQ(board.counters().triggers, 2u);
}

TEST_F(KvBoardTest, ContactIsTakenAtItsMomentNotAtTheNextAccess) {
    enable_probe();
    board.move_to({0, 0, 0}, 10, t);  // contact after 3.9 s
    t += 2 * kSecond;
    wr(kRegControl, kCtrlProbeDisable);  // disabled before the contact
    t += 10 * kSecond;
    EXPECT_FALSE(trigger_flag());
    EXPECT_EQ(board.counters().contacts, 1u);
}

TEST_F(KvBoardTest, MovingAwayFromContactSeatsAndMovingInStaysPut) {
    board.move_to({0, 0, 0}, 1000, t);
    t += kSecond;
    // Pushing further into the part does not move and is no new contact.
    EXPECT_FALSE(board.move_to({5, 0, 0}, 1000, t));
    t += kSecond;
    EXPECT_NEAR(board.machine().position(t).x, 11, 1e-5);
    EXPECT_EQ(board.counters().contacts, 1u);
    // Sliding off sideways or backing off leaves the part.
    board.move_to({11, 30, 0}, 1000, t);
    t += kSecond;
    EXPECT_FALSE(board.deflected(t));
    EXPECT_NEAR(board.machine().position(t).y, 30, 1e-9);
}

TEST_F(KvBoardTest, ErrorRegistersReportInjectedErrors) {
    board.inject_error(0, kErrOverflow, false);
    board.inject_error(1, kErrRate | 0x81, true);  // bits outside the mask are not the board's
    struct Read {
        int axis;
        std::uint8_t value;
    } reads[] = {{0, kErrOverflow}, {0, 0}, {1, kErrRate}, {1, kErrRate}, {2, 0}};
    for (const Read &r : reads) {
        wr(kRegSelect, kSelectAxis[r.axis]);
        EXPECT_EQ(rd(kRegError), r.value) << r.axis;
    }
    board.inject_error(2, kErrUnderflow, false);
    board.clear_errors(-1);
    for (int a = 0; a < 3; ++a)
        EXPECT_EQ(board.errors(a), 0);
}

TEST_F(KvBoardTest, BeeperCountsWritesOfZero) {
    wr(kRegBeeper, kBeepValue);
    wr(kRegBeeper, 1);
    wr(kRegBeeper, kBeepValue);
    EXPECT_EQ(board.counters().beeps, 2u);
}

TEST(KvSceneTest, ParsesItemsAndRejectsNonsense) {
    Scene s;
    std::string error;
    ASSERT_EQ(parse_scene("# a part\ntip 2.5\nstart 1 2 3\nstylus 0 10 -50\nsphere 0 0 0 10 # ball\n"
                          "box 5 5 5 -5 -5 -1\n\n",
                          &s, &error),
              0)
        << error;
    EXPECT_EQ(s.tip_radius, 2.5);
    EXPECT_EQ(s.start.z, 3);
    EXPECT_EQ(s.stylus.y, 10);
    EXPECT_EQ(s.stylus.z, -50);
    ASSERT_EQ(s.shapes.size(), 2u);
    EXPECT_EQ(s.shapes[1].a.z, -1);  // corners put in order
    EXPECT_EQ(s.shapes[1].b.x, 5);
    EXPECT_NEAR(s.clearance({0, 0, 20}), 7.5, 1e-12);
    // What a part is made of: steel, 11.5 ppm/K, unless it says; a material alone is its handbook value.
    EXPECT_EQ(s.shapes[0].material, "steel");
    EXPECT_EQ(s.shapes[0].alpha_ppm, 11.5);
    ASSERT_EQ(parse_scene("sphere 0 0 0 10 u 0.1 material ceramic form 0.05 alpha 7.1\n"
                          "box 0 0 0 1 1 1 material invar\ngauge 0 0 0 1 0 0 100 9 alpha 11.6\n"
                          "lab-gauge g1 100 9 alpha 11.6 u 0.06\n",
                          &s, &error),
              0)
        << error;
    EXPECT_EQ(s.shapes[0].material, "ceramic");
    EXPECT_EQ(s.shapes[0].alpha_ppm, 7.1);
    EXPECT_DOUBLE_EQ(s.shapes[0].u_diameter, 0.1 / 1000);
    EXPECT_EQ(s.shapes[1].alpha_ppm, 1.2);
    EXPECT_EQ(s.shapes[2].material, "steel");
    EXPECT_EQ(s.shapes[2].alpha_ppm, 11.6);
    EXPECT_EQ(s.lab_gauges[0].alpha_ppm, 11.6);
    EXPECT_DOUBLE_EQ(s.lab_gauges[0].u_length, 0.06 / 1000);

    struct Bad {
        const char *text;
        const char *message;
    } bad[] = {
        {"sphere 0 0 0\n", "line 1: sphere takes x y z radius"},
        {"\nsphere 0 0 0 -1\n", "line 2: the sphere radius must be positive"},
        {"box 0 0 0 1 1 0\n", "line 1: the box has no volume"},
        {"tip -1\n", "line 1: the tip radius must not be negative"},
        {"stylus 0 -50\n", "line 1: stylus takes x y z"},
        {"cone 1 2 3\n",
         "line 1: unknown item 'cone' (tip, start, stylus, shaft, cluster, cluster-tip, sphere, box, gauge, "
         "lab-gauge)"},
        {"shaft -1\n", "line 1: the shaft's diameter must not be negative"},
        {"cluster-tip t t+x 1 0 0 -50\n", "line 1: no cluster of that name above this line"},
        {"cluster t 0 0 -50\ncluster-tip t straight 1 0 0 -50\n",
         "line 2: a tip of that name is already in the rack"},
        {"cluster t 0 0 -50\ncluster t 0 0 -40\n", "line 2: a cluster of that name is already in the rack"},
        {"cluster t 0 0 -50\ncluster-tip t a 0 0 0 -50\n", "line 2: the tip radius must be positive"},
        {"gauge 0 0 0 1 0 0 100\n",
         "line 1: gauge takes a centre x y z, a direction x y z, a length and a width"},
        {"gauge 0 0 0 0 0 0 100 9\n", "line 1: the gauge's direction has no length"},
        {"gauge 0 0 0 1 0 0 0 9\n", "line 1: the gauge's length and width must be positive"},
        {"gauge 0 0 0 1 0 0 100 -9\n", "line 1: the gauge's length and width must be positive"},
        {"lab-gauge g1 100\n", "line 1: lab-gauge takes a name, a length and a width"},
        {"lab-gauge 100 9\n", "line 1: lab-gauge takes a name, a length and a width"},
        {"lab-gauge g/1 100 9\n",
         "line 1: a gauge's name is a word of letters, digits, '-', '_' and '.' (at most 64)"},
        {"lab-gauge g1 100 9\nlab-gauge g1 200 9\n",
         "line 2: a gauge of that name is already in the lab's set"},
        {"lab-gauge g1 0 9\n", "line 1: the gauge's length and width must be positive"},
        {"lab-gauge g1 100 x\n", "line 1: 'x' is not a number"},
        {"start 1 2 nan\n", "line 1: 'nan' is not a number"},
        {"start 1 2 3x\n", "line 1: '3x' is not a number"},
        {"sphere 0 0 0 10 material cheese\n",
         "line 1: unknown material 'cheese' (steel, glass, granite, aluminium, ceramic, zirconia, invar, "
         "glass-ceramic)"},
        {"box 0 0 0 1 1 1 alpha 1 alpha 2\n", "line 1: 'alpha' given twice"},
        {"gauge 0 0 0 1 0 0 100 9 alpha 500\n",
         "line 1: 'alpha' takes a coefficient of expansion in ppm/K (within +-100)"},
        {"box 0 0 0 1 1 1 u 0.1\n", "line 1: 'u' is not a number"},
        {"tip 1 alpha 2\n", "line 1: 'alpha' is not a number"},
    };
    for (const Bad &b : bad) {
        EXPECT_EQ(parse_scene(b.text, &s, &error), -1) << b.text;
        EXPECT_EQ(error, b.message);
    }
}

// A gauge 100 mm long and 10 mm wide, its axis along `axis` through (10, 20, 30), probed with a 1 mm tip.
// Each case puts the tip centre at offsets along the axis and across it (the gauge's side normals) and
// holds the clearance to the distance worked out by hand.
TEST(KvSceneTest, GaugeClearanceIsTheDistanceToItsEndFacesAndSides) {
    struct Case {
        const char *where;
        Vec3 axis;             // as the scene line gives it, any length
        double along, a1, a2;  // offset of the tip centre: along the unit axis, along the two side normals
        double clearance;
    } cases[] = {
        {"beyond an end face, on the axis", {1, 0, 0}, 53, 0, 0, 2},
        {"beyond the other end face", {1, 0, 0}, -51.5, 0, 0, 0.5},
        {"over a side", {1, 0, 0}, 20, 7, 0, 1},
        {"over the other side", {1, 0, 0}, -20, 0, -9, 3},
        {"off an edge of an end face", {1, 0, 0}, 53, 9, 0, 4},  // sqrt(3^2 + 4^2) - 1
        {"inside", {1, 0, 0}, 10, 1, 0, -5},                     // 4 mm from the nearest side, minus the tip
        {"space diagonal, beyond an end face", {1, 1, 1}, -54, 0, 0, 3},
        {"space diagonal, off a corner", {-2, 1, 2}, 52, 7, 7, 2.0 * std::sqrt(3.0) - 1},
        {"along Z (its frame from X)", {0, 0, -3}, 0, 0, 6, 0},
        {"tilted in XZ", {3, 0, 4}, 0, 8, 0, 2},
    };
    for (const Case &c : cases) {
        Scene s;
        std::string error;
        char line[160];
        std::snprintf(line, sizeof line, "gauge 10 20 30  %g %g %g  100 10\n", c.axis.x, c.axis.y, c.axis.z);
        ASSERT_EQ(parse_scene(line, &s, &error), 0) << error;
        ASSERT_EQ(s.shapes.size(), 1u);
        const Vec3 axis = c.axis * (1 / c.axis.length());
        Vec3 n1, n2;
        gauge_frame(axis, &n1, &n2);
        const Vec3 p = Vec3{10, 20, 30} + axis * c.along + n1 * c.a1 + n2 * c.a2;
        EXPECT_NEAR(s.clearance(p), c.clearance, 1e-9) << c.where;
    }

    // The frame: unit, square to the axis and to each other; the first normal of a horizontal gauge is Z
    // (a top face), that of a vertical one X.
    for (Vec3 axis : {Vec3{1, 0, 0}, Vec3{0.6, 0.8, 0}, Vec3{0, 0, 1}, Vec3{0.1, 0, -1}, Vec3{-1, 2, 1}}) {
        axis = axis * (1 / axis.length());
        Vec3 n1, n2;
        gauge_frame(axis, &n1, &n2);
        auto dot = [](Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
        EXPECT_NEAR(n1.length(), 1, 1e-12);
        EXPECT_NEAR(n2.length(), 1, 1e-12);
        EXPECT_NEAR(dot(n1, axis), 0, 1e-12);
        EXPECT_NEAR(dot(n2, axis), 0, 1e-12);
        EXPECT_NEAR(dot(n1, n2), 0, 1e-12);
    }
    Vec3 n1, n2;
    gauge_frame({0.6, 0.8, 0}, &n1, &n2);
    EXPECT_NEAR(n1.z, 1, 1e-12);
    gauge_frame({0, 0, 1}, &n1, &n2);
    EXPECT_NEAR(n1.x, 1, 1e-12);
}

// A probe along a diagonal gauge's axis stops on its end face; one across it stops on a side.
TEST(KvSceneTest, ProbeTouchesAGaugesEndFaceAndSide) {
    Scene s;
    std::string error;
    ASSERT_EQ(parse_scene("tip 1.5\ngauge 500 400 300  3 4 0  200 9\n", &s, &error), 0) << error;
    const Vec3 axis{0.6, 0.8, 0};
    const Vec3 start = Vec3{500, 400, 300} + axis * 110;  // 10 mm beyond the end face
    auto hit = s.first_contact(start, axis * -1, 20);
    ASSERT_TRUE(hit.has_value());
    EXPECT_NEAR(*hit, 10 - 1.5, 1e-5);
    const auto miss = s.first_contact(start, axis * -1, 8);  // stops short of the face
    EXPECT_FALSE(miss.has_value());
    hit = s.first_contact({500, 400, 320}, {0, 0, -1}, 30);  // down onto the top face, 4.5 mm above centre
    ASSERT_TRUE(hit.has_value());
    EXPECT_NEAR(*hit, 20 - 4.5 - 1.5, 1e-5);
}

TEST(KvSceneTest, EmptySceneNeverTouches) {
    Scene s;
    EXPECT_FALSE(s.first_contact({0, 0, 0}, {1, 0, 0}, 1000).has_value());
}

TEST(KvSceneTest, GrazingPathPassesAndTangentPathTouches) {
    Scene s;
    s.tip_radius = 0;
    s.shapes.push_back({Shape::kSphere, {0, 0, 0}, {}, 10});
    EXPECT_FALSE(s.first_contact({-50, 10.001, 0}, {1, 0, 0}, 100).has_value());
    auto hit = s.first_contact({-50, 9.999, 0}, {1, 0, 0}, 100);
    ASSERT_TRUE(hit.has_value());
    // A grazing path closes in on the surface slowly; the stop is still well within a tenth of a count.
    EXPECT_NEAR(*hit, 50 - std::sqrt(100 - 9.999 * 9.999), 1e-4);
}

}  // namespace
}  // namespace kvboard
