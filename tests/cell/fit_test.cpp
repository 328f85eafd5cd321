#include "suite/cell/fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace korvo::cell {
namespace {

constexpr double kEps = 1e-9;

Vec OnSphere(Vec c, double r, double elevation_deg, double azimuth_deg) {
    const double e = elevation_deg * std::numbers::pi / 180, a = azimuth_deg * std::numbers::pi / 180;
    return c + Vec{std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)} * r;
}

void ExpectNear(Vec a, Vec b, double eps) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

// Points on part of a sphere: the fit must find the sphere whatever part was probed.
struct CapCase {
    const char *name;
    Vec centre;
    double radius;
    double lowest, highest;  // elevation range of the rings, degrees
};

class SphereCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(SphereCap, RecoversCentreAndRadius) {
    const CapCase &c = GetParam();
    std::vector<Vec> pts{OnSphere(c.centre, c.radius, 90, 0)};
    for (int ring = 0; ring < 3; ++ring) {
        const double e = c.lowest + (c.highest - c.lowest) * ring / 2;
        for (int k = 0; k < 5; ++k)
            pts.push_back(OnSphere(c.centre, c.radius, e, 72.0 * k + 20 * ring));
    }
    SphereFit f;
    ASSERT_EQ(FitSphere(pts, &f), kFitOk);
    ExpectNear(f.centre, c.centre, 1e-7);
    EXPECT_NEAR(f.radius, c.radius, 1e-7);
    EXPECT_LT(f.form, 1e-7);
}

INSTANTIATE_TEST_SUITE_P(Caps, SphereCap,
                         ::testing::Values(CapCase{"whole", {1, 2, 3}, 10, -80, 80},
                                           CapCase{"upper_half", {100, 150, 60}, 14.2, 0, 60},
                                           CapCase{"shallow_cap_far_away", {-500, 800, 250}, 5, 50, 70}),
                         [](const auto &info) { return std::string(info.param.name); });

// Radial errors of +e on the six axis points and -e on the eight diagonal points: the symmetry keeps the
// centre, the radius is the mean distance and the form is 2e.
TEST(FitSphere, FormIsTheRangeOfTheRadialResiduals) {
    const Vec c{10, -20, 30};
    const double r = 12.5, e = 0.004;
    std::vector<Vec> pts;
    for (int axis = 0; axis < 3; ++axis)
        for (int s = -1; s <= 1; s += 2) {
            Vec d;
            (axis == 0 ? d.x : axis == 1 ? d.y : d.z) = s;
            pts.push_back(c + d * (r + e));
        }
    for (int i = 0; i < 8; ++i) {
        const Vec d = Vec{i & 1 ? 1.0 : -1.0, i & 2 ? 1.0 : -1.0, i & 4 ? 1.0 : -1.0}.Unit();
        pts.push_back(c + d * (r - e));
    }
    SphereFit f;
    ASSERT_EQ(FitSphere(pts, &f), kFitOk);
    ExpectNear(f.centre, c, kEps);
    EXPECT_NEAR(f.radius, r + e * (6 - 8) / 14.0, kEps);
    EXPECT_NEAR(f.form, 2 * e, kEps);
}

TEST(FitSphere, RefusesPointsThatFixNoSphere) {
    SphereFit f{{7, 7, 7}, 7, 0, 0};
    const std::vector<Vec> three{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    EXPECT_EQ(FitSphere(three, &f), kFitTooFewPoints);
    std::vector<Vec> circle;  // coplanar: every sphere through the circle fits
    for (int k = 0; k < 8; ++k)
        circle.push_back({std::cos(k * 0.7), std::sin(k * 0.7), 5});
    EXPECT_EQ(FitSphere(circle, &f), kFitDegenerate);
    EXPECT_EQ(f.radius, 7);  // untouched
}

// The tip centres of a ball of radius rt that touched a sphere of radius R lie at R + rt.
TEST(FitSphere, TipCentrePathShrinksByTheTipRadius) {
    const Vec c{100, 150, 60};
    const double r = 12.7, tip = 1.5;
    std::vector<Vec> centres;
    for (int k = 0; k < 8; ++k)
        centres.push_back(OnSphere(c, r + tip, k < 4 ? 45 : 10, 45.0 * k));
    centres.push_back(OnSphere(c, r + tip, 90, 0));
    SphereFit path;
    ASSERT_EQ(FitSphere(centres, &path), kFitOk);
    const SphereFit s = SphereFromTipCentres(path, tip);
    EXPECT_NEAR(s.radius, r, 1e-7);
    ExpectNear(s.centre, c, 1e-7);
}

// Probe qualification on a reference sphere of calibrated diameter 25.4 mm about (100, 150, 60): tip
// centres at 14.2 mm from the centre (the six axis points moved out by e, the eight diagonal points in by
// e: the fit keeps the centre and takes the mean distance, 14.2 - e/7) give a tip radius of 1.5 - e/7.
TEST(QualifyTip, TheTipRadiusIsTheFittedPathLessTheSphere) {
    const Vec c{100, 150, 60};
    auto path = [&](double radius, double e) {
        std::vector<Vec> pts;
        for (const Vec d :
             {Vec{1, 0, 0}, Vec{-1, 0, 0}, Vec{0, 1, 0}, Vec{0, -1, 0}, Vec{0, 0, 1}, Vec{0, 0, -1}})
            pts.push_back(c + d * (radius + e));
        for (int i = 0; i < 8; ++i)
            pts.push_back(c + Vec{i & 1 ? 1.0 : -1.0, i & 2 ? 1.0 : -1.0, i & 4 ? 1.0 : -1.0}.Unit() *
                                  (radius - e));
        return pts;
    };
    struct Case {
        double path_radius, e, diameter;
        int status;
        double tip_radius;
    } cases[] = {
        {14.2, 0, 25.4, kFitOk, 1.5},           {14.2, 0.0007, 25.4, kFitOk, 1.4999},  // 1.5 - 0.0007 / 7
        {14.2, 0, 25.4004, kFitOk, 1.4998},  // a larger sphere leaves less for the tip
        {14.2, 0, 28.5, kQualifyNoTip, 0},   // the path lies inside the sphere: not its points
        {14.2, 0.0007, 28.5, kQualifyNoTip, 0},
    };
    for (const Case &k : cases) {
        TipQualification q{{}, -1};
        ASSERT_EQ(QualifyTip(path(k.path_radius, k.e), k.diameter, &q), k.status) << k.diameter;
        if (k.status != kFitOk) {
            EXPECT_EQ(q.tip_radius, -1);  // untouched
            continue;
        }
        EXPECT_NEAR(q.tip_radius, k.tip_radius, kEps);
        ExpectNear(q.centre_path.centre, c, kEps);
        EXPECT_NEAR(q.centre_path.form, 2 * k.e, kEps);
    }
    TipQualification q;
    EXPECT_EQ(QualifyTip({{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}, 25.4, &q), kFitTooFewPoints);
}

struct PlaneCase {
    const char *name;
    Vec normal;
};

class PlaneTilt : public ::testing::TestWithParam<PlaneCase> {};

// A grid with a known bump pattern: the normal comes back, the flatness is the bump range.
TEST_P(PlaneTilt, NormalAndFlatness) {
    const Vec n = GetParam().normal.Unit();
    Vec u = Cross(n, std::fabs(n.z) < 0.9 ? Vec{0, 0, 1} : Vec{1, 0, 0}).Unit();
    const Vec v = Cross(n, u);
    const Vec origin{5, -3, 30};
    // Bumps 0.001 (3a^2 - 2) + 0.002 ab over the grid a, b in {-1, 0, 1}: they sum to zero and are
    // uncorrelated with a and b, so they do not move or tilt the fit; their range is 0.005.
    std::vector<Vec> pts;
    for (int a = -1; a <= 1; ++a)
        for (int b = -1; b <= 1; ++b)
            pts.push_back(origin + u * (20.0 * a) + v * (15.0 * b) +
                          n * (0.001 * (3 * a * a - 2) + 0.002 * a * b));
    PlaneFit f;
    ASSERT_EQ(FitPlane(pts, &f), kFitOk);
    EXPECT_NEAR(std::fabs(Dot(f.normal, n)), 1.0, 1e-9);
    EXPECT_NEAR(f.flatness, 0.005, 1e-9);
    EXPECT_NEAR(Dot(f.point - origin, n), 0.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Tilts, PlaneTilt,
                         ::testing::Values(PlaneCase{"level", {0, 0, 1}},
                                           PlaneCase{"tilted", {0, 0.5, 0.866}},
                                           PlaneCase{"vertical", {1, 0, 0}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FitPlane, RefusesPointsThatFixNoPlane) {
    PlaneFit f;
    EXPECT_EQ(FitPlane({{0, 0, 0}, {1, 1, 1}}, &f), kFitTooFewPoints);
    EXPECT_EQ(FitPlane({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, &f), kFitDegenerate);
    EXPECT_EQ(FitPlane({{4, 4, 4}, {4, 4, 4}, {4, 4, 4}}, &f), kFitDegenerate);
}

// Tip centres 1.5 mm above a face at z = 30, touched from above: the face is at 30, its normal up, out of
// the material, whichever sense the fit chose.
TEST(FitPlane, TipCentrePlaneMovesAlongTheApproach) {
    const std::vector<Vec> centres{{0, 0, 31.5}, {40, 0, 31.5}, {0, 30, 31.5}, {40, 30, 31.5}};
    PlaneFit f;
    ASSERT_EQ(FitPlane(centres, &f), kFitOk);
    for (double sense : {1.0, -1.0}) {
        PlaneFit g = f;
        g.normal = g.normal * sense;
        const PlaneFit face = PlaneFromTipCentres(g, 1.5, {0, 0, -1});
        EXPECT_NEAR(face.point.z, 30.0, kEps);
        EXPECT_NEAR(face.normal.z, 1.0, kEps);
    }
    ExpectNear(ContactPoint({1, 2, 31.5}, {0, 0, -2}, 1.5), {1, 2, 30}, kEps);
}

}  // namespace
}  // namespace korvo::cell
