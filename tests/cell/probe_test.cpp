// Which of the cell's tips reaches a gauge's end face as a lab would: the probe must trigger (no contact
// that pulls the stylus out of its seat) and the whole stylus must keep off the gauge.
#include <gtest/gtest.h>

#include "suite/cell/probe.h"

namespace korvo::cell {
namespace {

TEST(ProbePlanTest, EachFaceHasTheTipsThatReachItAndNoOthers) {
    const Probe probe = CellProbe();
    const Vec diagonal = Vec{1000, 800, 600}.Unit();
    struct Case {
        const char *what;
        Vec axis;
        double sense;  // the face: -1 the one toward -axis, +1 the other
        const char *tip;
        bool triggers, clear;
    } cases[] = {
        {"diagonal, lower face: the straight shaft passes through the bar", diagonal, -1, "straight", true,
         false},
        {"diagonal, lower face: the T's arm reaches under it from -x", diagonal, -1, "t+x", true, true},
        {"diagonal, lower face: the T's other arm runs under the bar", diagonal, -1, "t-x", true, false},
        {"diagonal, upper face: the straight stylus", diagonal, 1, "straight", true, true},
        {"upright, lower face: a pull on the straight stylus (and its shaft in the bar)",
         {0, 0, 1},
         -1,
         "straight",
         false,
         false},
        {"upright, lower face: the T leans and its arm passes under the face",
         {0, 0, 1},
         -1,
         "t+x",
         true,
         true},
        {"upright, upper face: a push on the straight stylus", {0, 0, 1}, 1, "straight", true, true},
        {"level along X, an end face: sideways", {1, 0, 0}, -1, "straight", true, true},
    };
    const Vec centre{500, 400, 250};
    const double length = 483;
    for (const Case &c : cases) {
        const NominalPart gauge = BarOf(centre, c.axis, length);
        const int k = probe.Find(c.tip);
        ASSERT_GE(k, 0) << c.tip;
        const Vec normal = c.axis * c.sense;
        const Vec face = centre + normal * (length / 2);
        const Vec contact = face + normal * probe.tips[k].radius;
        EXPECT_EQ(Triggers(probe, k, normal), c.triggers) << c.what;
        EXPECT_EQ(StylusClearance(probe, k, contact, {gauge}, false) >= 0.3, c.clear) << c.what;
        // The tip itself touches the face there, and not before.
        EXPECT_NEAR(StylusClearance(probe, k, contact, {gauge}, true), 0, c.clear ? 1e-9 : 10) << c.what;
    }
}

TEST(ProbePlanTest, APathIsClearOnlyIfTheWholeStylusStaysOff) {
    const Probe probe = CellProbe();
    const std::vector<NominalPart> sphere = {{NominalPart::kSphere, {0, 0, 0}, {}, 0, 10}};
    const int t = probe.Find("t+x");
    // The T's tip passes 5 mm above the sphere, its arm at the same height: clear.
    EXPECT_TRUE(PathClear(probe, t, {-50, 0, 16.5}, {50, 0, 16.5}, sphere, 0.3));
    // 20 mm to the side of the sphere, at its height: the tip clears it, the arm behind the tip does not.
    EXPECT_TRUE(PathClear(probe, 0, {-50, 20, 0}, {50, 20, 0}, sphere, 0.3));
    EXPECT_FALSE(PathClear(probe, t, {20, 5, 0}, {100, 5, 0}, sphere, 0.3));
    EXPECT_EQ(probe.Offset(t), 75);
    EXPECT_EQ(probe.Offset(0), 0);
}

}  // namespace
}  // namespace korvo::cell
