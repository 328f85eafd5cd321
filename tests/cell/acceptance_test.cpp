// The acceptance arithmetic against examples worked out by hand from the definitions: the positions and
// lengths of the length test, a bidirectional length, E0, MPE_E0 and R0 with the verdict, the probing
// pattern, PForm and PSize, and the decision and re-measurement rules.
#include "suite/cell/acceptance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace korvo::cell::acceptance {
namespace {

void ExpectNear(Vec a, Vec b, double eps, const std::string &what) {
    EXPECT_NEAR(a.x, b.x, eps) << what;
    EXPECT_NEAR(a.y, b.y, eps) << what;
    EXPECT_NEAR(a.z, b.z, eps) << what;
}

// The 1000 x 800 x 600 mm volume: each line runs between two opposite corners (the diagonals, 1414.2 mm)
// or across the volume through its centre.
TEST(LengthPlan, SevenLinesThroughTheCentre) {
    const std::vector<Position> p = PlanPositions({{0, 0, 0}, {1000, 800, 600}});
    struct Expected {
        const char *name;
        Vec from, to;
    } expected[] = {
        {"diagonal +x+y+z", {0, 0, 0}, {1000, 800, 600}},
        {"diagonal -x+y+z", {1000, 0, 0}, {0, 800, 600}},
        {"diagonal +x-y+z", {0, 800, 0}, {1000, 0, 600}},
        {"diagonal -x-y+z", {1000, 800, 0}, {0, 0, 600}},
        {"x", {0, 400, 300}, {1000, 400, 300}},
        {"y", {500, 0, 300}, {500, 800, 300}},
        {"z", {500, 400, 0}, {500, 400, 600}},
    };
    ASSERT_EQ(p.size(), static_cast<std::size_t>(kPositions));
    for (int i = 0; i < kPositions; ++i) {
        const Expected &e = expected[i];
        EXPECT_EQ(p[i].name, e.name);
        EXPECT_NEAR(p[i].travel, (e.to - e.from).Length(), 1e-9) << e.name;
        EXPECT_NEAR(p[i].direction.Length(), 1, 1e-15) << e.name;
        ExpectNear(p[i].centre - p[i].direction * (p[i].travel / 2), e.from, 1e-9, e.name);
        ExpectNear(p[i].centre + p[i].direction * (p[i].travel / 2), e.to, 1e-9, e.name);
    }
    EXPECT_NEAR(p[0].travel, std::sqrt(2e6), 1e-9);

    // A gauge's direction finds its line whichever way it points; one off by more than a degree none.
    EXPECT_EQ(PositionOf({-1000, -800, -600}, p), 0);
    EXPECT_EQ(PositionOf({1000, -800, 600}, p), 2);
    EXPECT_EQ(PositionOf({0, 0, -5}, p), 6);
    EXPECT_EQ(PositionOf({1, 0.01, 0}, p), 4);   // 0.57 degrees off
    EXPECT_EQ(PositionOf({1, 0.02, 0}, p), -1);  // 1.15 degrees off
}

// Lengths from 25 mm to the whole ten of mm at or above 66 % of the travel, in four equal steps, each
// rounded to the mm (halves away from zero).
TEST(LengthPlan, FiveLengthsFromUnderThirtyToTwoThirdsOfTheTravel) {
    struct Case {
        double travel;
        bool ok;
        std::array<double, kLengthsPerPosition> lengths;
    } cases[] = {
        {1000, true, {25, 184, 343, 501, 660}},            // 660 exactly; steps of 158.75
        {800, true, {25, 151, 278, 404, 530}},             // 528 -> 530; steps of 126.25
        {600, true, {25, 119, 213, 306, 400}},             // 396 -> 400; steps of 93.75
        {std::sqrt(2e6), true, {25, 254, 483, 711, 940}},  // 933.4 -> 940; steps of 228.75
        {40, true, {25, 26, 28, 29, 30}},                  // 26.4 -> 30; steps of 1.25
        {37, false, {}},                                   // 24.4: not above the shortest
    };
    for (const Case &c : cases) {
        std::array<double, kLengthsPerPosition> got{};
        ASSERT_EQ(PlanLengths(c.travel, &got), c.ok) << c.travel;
        if (!c.ok) continue;
        EXPECT_EQ(got, c.lengths) << c.travel;
        EXPECT_LT(got.front(), 30);
        EXPECT_GE(got.back(), 0.66 * c.travel);
    }
}

// Contacts at tip centre + r * approach; the length is their distance along the axis.
TEST(GaugeLength, BidirectionalFromTheTwoEndFaces) {
    struct Case {
        const char *what;
        EndTouch a, b;
        Vec axis;
        double r, length;
    } cases[] = {
        {"along x", {{0, 0, 0}, {1, 0, 0}}, {{102, 0, 0}, {-1, 0, 0}}, {1, 0, 0}, 1, 100},
        {"the ends in the other order", {{102, 0, 0}, {-1, 0, 0}}, {{0, 0, 0}, {1, 0, 0}}, {1, 0, 0}, 1, 100},
        {"a tip radius 1 um too large: 2 um short",
         {{0, 0, 0}, {1, 0, 0}},
         {{102, 0, 0}, {-1, 0, 0}},
         {1, 0, 0},
         1.001,
         99.998},
        {"touched off the axis: only the distance along it counts",
         {{0, 0, 0}, {1, 0, 0}},
         {{102, 3, -2}, {-1, 0, 0}},
         {2, 0, 0},
         1,
         100},
        // (0.3, 0.4, 0) to (31.2, 41.6, 0): (30.9, 41.2, 0) . (0.6, 0.8, 0) = 18.54 + 32.96
        {"along (3, 4, 0)",
         {{0, 0, 0}, {0.6, 0.8, 0}},
         {{31.5, 42, 0}, {-0.6, -0.8, 0}},
         {3, 4, 0},
         0.5,
         51.5},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(GaugeLength(c.a, c.b, c.axis, c.r), c.length, 1e-9) << c.what;
}

TEST(LengthVerdict, MpeIsAPlusLOverK) {
    EXPECT_NEAR(kDeclared.MpeE0(0), 1.8, 1e-12);
    EXPECT_NEAR(kDeclared.MpeE0(300), 2.8, 1e-12);
    EXPECT_NEAR(kDeclared.MpeE0(660), 4.0, 1e-12);
    EXPECT_NEAR(kDeclared.MpeE0(940), 1.8 + 940.0 / 300, 1e-12);
    EXPECT_NEAR((Limits{3, 200, 1, 1, 1}.MpeE0(500)), 5.5, 1e-12);
}

// E0 = measured - calibrated (um) for each of the three, against MPE_E0 at the calibrated length; R0 the
// range of the three. The worst ratio is the largest |E0| / MPE, also over the longest gauge of each
// position alone.
TEST(LengthVerdict, ErrorsRangesAndVerdict) {
    // Position 0: 25 mm (MPE 1.8833 um) and 660 mm (MPE 4.0000 um); position 1: 500 mm (MPE 3.4667 um).
    const LengthMeasurement short0{0, "G25", 25.0001, {25.0006, 25.0005, 25.0007}};      // 0.5 0.4 0.6
    const LengthMeasurement long0{0, "G660", 660.0004, {660.0030, 660.0035, 660.0028}};  // 2.6 3.1 2.4
    const LengthMeasurement long1{1, "G500", 500.0002, {500.0010, 500.0012, 500.0009}};  // 0.8 1.0 0.7
    struct Case {
        const char *what;
        std::vector<LengthMeasurement> m;
        bool e0_pass, r0_pass;
        int outside;
        double worst_ratio, worst_ratio_longest, worst_r0_um;
    } cases[] = {
        {"within", {short0, long0, long1}, true, true, 0, 3.1 / 4.0, 3.1 / 4.0, 0.7},
        {"the short gauge spread 1.1 um",
         {{0, "G25", 25.0001, {25.0001, 25.0012, 25.0006}}, long0, long1},
         true,
         false,
         0,
         3.1 / 4.0,
         3.1 / 4.0,
         1.1},
        {"the short gauge 1.9 um long, just outside",
         {{0, "G25", 25.0001, {25.0020, 25.0020, 25.0020}}, long0, long1},
         false,
         true,
         3,
         1.9 / (1.8 + 25.0001 / 300),
         3.1 / 4.0,
         0.7},
        {"uncompensated: the longest 12.6 um long",
         {short0, {0, "G660", 660.0004, {660.0130, 660.0130, 660.0130}}, long1},
         false,
         true,
         3,
         12.6 / 4.0,
         12.6 / 4.0,
         0.3},
        // 3.0 / 3.4667: the worst of the longest gauges, 500 mm being the longest of its own position
        {"the longest of each position counts",
         {short0, long0, {1, "G500", 500.0002, {500.0032, 500.0030, 500.0031}}},
         true,
         true,
         0,
         3.0 / (1.8 + 500.0002 / 300),
         3.0 / (1.8 + 500.0002 / 300),
         0.7},
        {"a measurement without values fails", {{0, "G25", 25.0001, {}}}, false, false, 0, 0, 0, 0},
        {"nothing measured fails", {}, false, false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const LengthVerdict v = EvaluateLengths(c.m, kDeclared);
        EXPECT_EQ(v.e0_pass, c.e0_pass) << c.what;
        EXPECT_EQ(v.r0_pass, c.r0_pass) << c.what;
        EXPECT_EQ(v.pass(), c.e0_pass && c.r0_pass) << c.what;
        EXPECT_EQ(v.errors_outside, c.outside) << c.what;
        EXPECT_NEAR(v.worst_ratio, c.worst_ratio, 1e-5) << c.what;
        EXPECT_NEAR(v.worst_ratio_longest, c.worst_ratio_longest, 1e-5) << c.what;
        EXPECT_NEAR(v.worst_r0_um, c.worst_r0_um, 1e-6) << c.what;
        ASSERT_EQ(v.results.size(), c.m.size()) << c.what;
    }

    // The figures of one measurement.
    const LengthVerdict v = EvaluateLengths({short0, long0}, kDeclared);
    const LengthResult &r = v.results[1];
    ASSERT_EQ(r.e0_um.size(), 3u);
    EXPECT_NEAR(r.e0_um[0], 2.6, 1e-6);
    EXPECT_NEAR(r.e0_um[1], 3.1, 1e-6);
    EXPECT_NEAR(r.e0_um[2], 2.4, 1e-6);
    EXPECT_NEAR(r.mpe_um, 1.8 + 660.0004 / 300, 1e-9);
    EXPECT_NEAR(r.r0_um, 0.7, 1e-6);
    EXPECT_TRUE(r.longest);
    EXPECT_FALSE(v.results[0].longest);
    EXPECT_TRUE(r.within);
    EXPECT_EQ(v.errors, 6);
}

double Degrees(double radians) {
    return radians * 180 / std::numbers::pi;
}

TEST(ProbingPattern, TwentyFivePointsRingByRingEachTurnedAgainstTheLast) {
    const std::vector<Vec> p = ProbingPattern();
    ASSERT_EQ(p.size(), static_cast<std::size_t>(kProbingPoints));
    const double s22 = std::sin(std::numbers::pi / 8), c22 = std::cos(std::numbers::pi / 8);
    const double s45 = std::sqrt(0.5);
    struct Point {
        int index;
        Vec direction;
    } by_hand[] = {
        {0, {0, 0, 1}},                     // the pole
        {1, {s22, 0, c22}},                 // 22.5 degrees from it, azimuth 0
        {2, {0, s22, c22}},                 // azimuth 90
        {5, {s45 * c22, s45 * s22, s45}},   // 45 degrees, azimuth 22.5
        {6, {s45 * s22, s45 * c22, s45}},   // azimuth 67.5
        {13, {c22 * s45, c22 * s45, s22}},  // 67.5 degrees, azimuth 45
        {17, {s22, c22, 0}},                // the equator, azimuth 67.5
        {24, {c22, s22, 0}},                // azimuth 382.5 = 22.5
    };
    for (const Point &h : by_hand)
        ExpectNear(p[h.index], h.direction, 1e-15, "point " + std::to_string(h.index));

    // Ring by ring: the polar angle, and no azimuth of a ring within 22.5 degrees of one of the ring before.
    std::size_t first = 0;
    std::vector<double> previous;
    for (const Ring &ring : kProbingRings) {
        std::vector<double> azimuths;
        for (int k = 0; k < ring.points; ++k) {
            const Vec &d = p[first + k];
            EXPECT_NEAR(d.Length(), 1, 1e-15);
            EXPECT_NEAR(Degrees(std::acos(std::clamp(d.z, -1.0, 1.0))), ring.polar_deg, 1e-6);
            azimuths.push_back(Degrees(std::atan2(d.y, d.x)));
        }
        if (previous.size() > 1) {  // the pole has no azimuth to be turned against
            for (double a : azimuths)
                for (double b : previous) {
                    const double apart = std::fabs(std::remainder(a - b, 360.0));
                    EXPECT_GE(apart, 22.5 - 1e-9) << ring.polar_deg << " at " << a;
                }
        }
        previous = azimuths;
        first += static_cast<std::size_t>(ring.points);
    }
}

// Tip centres on the test sphere (calibrated 25 mm, centre (700, 400, 200)) at the pattern's directions,
// or at the six axis points (out by e) and the eight diagonal points (in by e), where the fit keeps the
// centre and takes the mean distance (-e/7), with a PForm of 2e.
TEST(ProbingError, FormAndSizeFromTheLeastSquaresSphere) {
    const Vec c{700, 400, 200};
    auto pattern = [&](double radius) {
        std::vector<Vec> pts;
        for (const Vec &d : ProbingPattern())
            pts.push_back(c + d * radius);
        return pts;
    };
    auto octahedral = [&](double radius, double e) {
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
        const char *what;
        std::vector<Vec> centres;
        double tip_radius;
        double pform_um, psize_um;
        bool pass;
    } cases[] = {
        {"exact", pattern(14.0), 1.5, 0, 0, true},
        {"the sphere 1 um large in diameter", pattern(14.0005), 1.5, 0, 1.0, false},
        {"the tip qualified 0.2 um large", pattern(14.0), 1.5002, 0, -0.4, true},
        {"form 1.4 um", octahedral(14.0, 0.0007), 1.5, 1.4, -0.2, true},
        {"form 1.6 um", octahedral(14.0, 0.0008), 1.5, 1.6, -1.6 / 7, false},
        {"size -0.6 um", pattern(13.9997), 1.5, 0, -0.6, false},
    };
    for (const Case &k : cases) {
        ProbingResult r;
        ASSERT_EQ(EvaluateProbing(k.centres, k.tip_radius, {25.0, 0, 0}, kDeclared, &r), kFitOk) << k.what;
        EXPECT_NEAR(r.pform_um, k.pform_um, 1e-6) << k.what;
        EXPECT_NEAR(r.psize_um, k.psize_um, 1e-6) << k.what;
        EXPECT_EQ(r.pass, k.pass) << k.what;
        ExpectNear(r.sphere.centre, c, 1e-9, k.what);
    }
    ProbingResult r;
    r.pform_um = -1;
    EXPECT_EQ(EvaluateProbing({{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}, 1.5, {25, 0, 0}, kDeclared, &r),
              kFitTooFewPoints);
    EXPECT_EQ(r.pform_um, -1);  // untouched

    // The sphere's uncertainties narrow the zones: PSize -0.46 um conforms to 0.5 um only while the
    // diameter's U is at most 0.04 um; PForm 1.4 um to 1.5 um only while the form bound is at most 0.1 um.
    ASSERT_EQ(EvaluateProbing(pattern(13.99977), 1.5, {25.0, 0.03, 0}, kDeclared, &r), kFitOk);
    EXPECT_NEAR(r.psize_um, -0.46, 1e-6);
    EXPECT_EQ(r.psize_zone, Zone::kConforms);
    ASSERT_EQ(EvaluateProbing(pattern(13.99977), 1.5, {25.0, 0.1, 0}, kDeclared, &r), kFitOk);
    EXPECT_EQ(r.psize_zone, Zone::kUncertain);
    EXPECT_FALSE(r.pass);
    ASSERT_EQ(EvaluateProbing(octahedral(14.0, 0.0007), 1.5, {25.0, 0, 0.05}, kDeclared, &r), kFitOk);
    EXPECT_EQ(r.pform_zone, Zone::kConforms);
    ASSERT_EQ(EvaluateProbing(octahedral(14.0, 0.0007), 1.5, {25.0, 0, 0.15}, kDeclared, &r), kFitOk);
    EXPECT_EQ(r.pform_zone, Zone::kUncertain);
    EXPECT_FALSE(r.pass);
}

// The maker proves conformance: a value conforms within MPE - U, proves non-conformance beyond MPE + U,
// and proves neither between.
TEST(DecisionRule, TheUncertaintyIsSubtractedFromTheLimit) {
    struct Case {
        double value, mpe, u;
        Zone zone;
    } cases[] = {
        {1.7, 2.0, 0.3, Zone::kConforms},   {-1.7, 2.0, 0.3, Zone::kConforms},
        {1.71, 2.0, 0.3, Zone::kUncertain}, {-2.3, 2.0, 0.3, Zone::kUncertain},
        {2.31, 2.0, 0.3, Zone::kOutside},   {2.0, 2.0, 0, Zone::kConforms},
        {NAN, 2.0, 0.3, Zone::kOutside},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Judge(c.value, c.mpe, c.u), c.zone) << c.value << " against " << c.mpe << " +- " << c.u;

    EXPECT_EQ(AllowedOutside(105), 5);
    EXPECT_EQ(AllowedOutside(104), 4);
    EXPECT_EQ(AllowedOutside(21), 1);
    EXPECT_EQ(AllowedOutside(20), 0);
    EXPECT_EQ(AllowedOutside(12), 0);  // the short run: nothing is measured again
}

// A length probed with a tip 75 mm off the ram axis is an E75: the same rule, against MPE_E75 (2.2 + L/300),
// for its first values and for those measured again. At 100 mm with U 0.1 um: MPE_E0 2.13, MPE_E75 2.53.
TEST(DecisionRule, AnE75IsJudgedAgainstItsOwnMpe) {
    struct Case {
        double offset_mm, e_um;
        Zone zone;
    } cases[] = {
        {0, 2.0, Zone::kConforms},   {0, 2.3, Zone::kOutside},  {75, 2.3, Zone::kConforms},
        {75, 2.5, Zone::kUncertain}, {75, 2.7, Zone::kOutside},
    };
    for (const Case &c : cases) {
        LengthMeasurement m{0, "G100", 100, {100 + c.e_um / 1000}, 0.1};
        m.tip_offset_mm = c.offset_mm;
        const LengthVerdict v = EvaluateLengths({m}, kDeclared);
        ASSERT_EQ(v.results.size(), 1u);
        const LengthResult &r = v.results[0];
        EXPECT_EQ(ErrorName(c.offset_mm), c.offset_mm > 0 ? "E75" : "E0");
        EXPECT_NEAR(r.mpe_um, (c.offset_mm > 0 ? 2.2 : 1.8) + 100.0 / 300, 1e-9) << c.offset_mm;
        EXPECT_EQ(r.zones.at(0), c.zone) << ErrorName(c.offset_mm) << " " << c.e_um;
    }
}

// The full test's 35 set-ups of 3 values each (every E0 0.5 um, U 0.2 um, MPE over 1.8 um), with some
// values pushed out: at most 5 outside the conformance zone send their set-ups to be measured again, and
// the test passes when every value measured again conforms; 6 fail it at once.
TEST(DecisionRule, UpToFiveOf105ValuesOutsideAreMeasuredAgain) {
    std::vector<LengthMeasurement> full;
    for (int i = 0; i < 35; ++i) {
        const double length = 25.0 + 10 * i;
        full.push_back({i / 5,
                        "G" + std::to_string(i),
                        length,
                        {length + 0.0005, length + 0.0005, length + 0.0005},
                        0.2});
    }
    auto push = [](std::vector<LengthMeasurement> m, int setup, int value, double e_um) {
        m[setup].measured_mm[value] = m[setup].calibrated_mm + e_um / 1000;
        return m;
    };
    const double within_u = 1.9;  // MPE 1.88 um at 25 mm: between MPE - U and MPE + U
    std::vector<LengthMeasurement> two = push(push(full, 0, 0, within_u), 0, 2, within_u);
    std::vector<LengthMeasurement> five = two;
    for (int s = 1; s <= 3; ++s)
        five = push(five, s * 7, 1, 50);  // far out, proven
    std::vector<LengthMeasurement> six = push(five, 30, 0, 50);
    // Set-up 0 probed with a tip of the T, an E75 (MPE 2.28 um at 25 mm): 2.4 um lies within MPE + U,
    // 2.0 um measured again conforms; against MPE_E0 the first would be proven out, the second not conform.
    std::vector<LengthMeasurement> e75 = full;
    e75[0].tip_offset_mm = 75;
    e75 = push(push(e75, 0, 0, 2.4), 0, 2, 2.4);
    auto again = [](std::vector<LengthMeasurement> m, const std::vector<int> &setups, double e_um) {
        for (const int s : setups)
            m[static_cast<std::size_t>(s)].remeasured_mm.assign(
                3, m[static_cast<std::size_t>(s)].calibrated_mm + e_um / 1000);
        return m;
    };

    struct Case {
        const char *what;
        std::vector<LengthMeasurement> m;
        std::vector<int> to_remeasure;
        int outside, proven, remeasured;
        bool e0_pass;
    } cases[] = {
        {"all conform", full, {}, 0, 0, 0, true},
        {"two values of one set-up within MPE + U, not yet measured again", two, {0}, 2, 0, 0, false},
        {"... measured again, conforming", again(two, {0}, 0.4), {0}, 2, 0, 1, true},
        {"... measured again, one set-up still out", again(two, {0}, 1.9), {0}, 2, 0, 1, false},
        {"five outside, measured again, conforming",
         again(five, {0, 7, 14, 21}, 0.4),
         {0, 7, 14, 21},
         5,
         3,
         4,
         true},
        {"an E75 measured again, against its own MPE", again(e75, {0}, 2.0), {0}, 2, 0, 1, true},
        {"six outside: no second measurement counts",
         again(six, {0, 7, 14, 21, 30}, 0.4),
         {},
         6,
         4,
         0,
         false},
    };
    for (const Case &c : cases) {
        const LengthVerdict v = EvaluateLengths(c.m, kDeclared);
        EXPECT_EQ(v.errors, 105) << c.what;
        EXPECT_EQ(v.allowed_outside, 5) << c.what;
        EXPECT_EQ(v.errors_outside, c.outside) << c.what;
        EXPECT_EQ(v.errors_proven_outside, c.proven) << c.what;
        EXPECT_EQ(SetupsToRemeasure(v), c.to_remeasure) << c.what;
        EXPECT_EQ(v.remeasured, c.remeasured) << c.what;
        EXPECT_EQ(v.e0_pass, c.e0_pass) << c.what;
    }
}

}  // namespace
}  // namespace korvo::cell::acceptance
