/*
 * Checks the cell's touch planners on one fixed workpiece built by Cell(). PlanSphere and
 * PlanPlane return lists of Touch, and each test checks that the requested count comes back and
 * that every touch's nominal, start and direction obey the geometry. PlanScan returns one straight
 * ScanPath whose direction follows the block's longer side.
 */
#include "suite/cell/plan.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvo::cell {
namespace {

// A sphere radius of 12.7 plus a tip radius of 1.5 puts sphere touches at 14.2 mm from the centre,
// and the block's top at z = 30 puts face touches at 31.5.
Workpiece Cell() {
    Workpiece w;
    w.tip_radius = 1.5;
    w.sphere_centre = {100, 150, 60};
    w.sphere_radius = 12.7;
    w.block = {{220, 80, 0}, {340, 220, 30}};
    return w;
}

class SpherePlan : public ::testing::TestWithParam<int> {};

// Every touch starts clear of the sphere, comes along the normal toward the centre, touches at R + r, and
// can be reached straight down from the travel height without passing through the sphere.
TEST_P(SpherePlan, TouchesAreSafeAndNormal) {
    const Workpiece w = Cell();
    const std::vector<Touch> plan = PlanSphere(w, GetParam());
    ASSERT_EQ(static_cast<int>(plan.size()), GetParam());
    const double contact = w.sphere_radius + w.tip_radius;
    for (const Touch &t : plan) {
        EXPECT_EQ(t.feature, Feature::kSphere);
        EXPECT_NEAR((t.nominal - w.sphere_centre).Length(), contact, 1e-9);
        EXPECT_NEAR((t.start - w.sphere_centre).Length(), contact + kApproachClearance, 1e-9);
        EXPECT_NEAR(Dot(t.direction, (w.sphere_centre - t.start).Unit()), 1.0, 1e-12);
        EXPECT_GE(t.nominal.z, w.sphere_centre.z);  // upper half only
        // Walks up in 0.25 mm steps from the start height to SafeHeight, and every point of that
        // vertical line must lie outside the 14.2 mm contact sphere.
        for (double z = t.start.z; z <= SafeHeight(w); z += 0.25) {
            const Vec above{t.start.x, t.start.y, z};
            ASSERT_GT((above - w.sphere_centre).Length(), contact)
                << "a straight descent to " << t.start.x << " " << t.start.y << " " << t.start.z
                << " hits the sphere";
        }
    }
    EXPECT_GT(SafeHeight(w), w.sphere_centre.z + contact);
}

INSTANTIATE_TEST_SUITE_P(Counts, SpherePlan, ::testing::Values(4, 8, 13, 25));

TEST(PlanePlan, TouchesLieOnTheFaceAwayFromItsEdges) {
    const Workpiece w = Cell();
    for (int count : {3, 4, 9, 10}) {
        const std::vector<Touch> plan = PlanPlane(w, count);
        ASSERT_EQ(static_cast<int>(plan.size()), count);
        for (const Touch &t : plan) {
            EXPECT_NEAR(t.nominal.z, w.block.max.z + w.tip_radius, 1e-12);
            // A margin of one tip radius from each edge keeps the whole ball on the face.
            EXPECT_GE(t.nominal.x - w.block.min.x, w.tip_radius);
            EXPECT_GE(w.block.max.x - t.nominal.x, w.tip_radius);
            EXPECT_GE(t.nominal.y - w.block.min.y, w.tip_radius);
            EXPECT_GE(w.block.max.y - t.nominal.y, w.tip_radius);
            EXPECT_DOUBLE_EQ(t.direction.z, -1.0);
            EXPECT_GT(t.start.z, t.nominal.z);
        }
    }
}

TEST(ScanPlan, RunsAlongTheLongSideAboveTheFace) {
    Workpiece w = Cell();  // 120 x 140: the long side is Y
    ScanPath s = PlanScan(w);
    // Equal x at both ends means the path runs along Y, over more than 100 of its 140 mm.
    EXPECT_DOUBLE_EQ(s.from.x, s.to.x);
    EXPECT_GT(s.to.y - s.from.y, 100.0);
    EXPECT_GT(s.from.z, w.block.max.z + w.tip_radius);
    w.block.max.x = 400;  // now X is the long side
    s = PlanScan(w);
    EXPECT_DOUBLE_EQ(s.from.y, s.to.y);
    EXPECT_GT(s.to.x - s.from.x, 100.0);
}

}  // namespace
}  // namespace korvo::cell
