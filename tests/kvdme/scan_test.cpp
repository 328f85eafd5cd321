// The paths of ScanOnLine and ScanOnCircle against hand-worked cases: the points, their normals and what is
// refused.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include "suite/kvdme/scan.h"

namespace kvdme {
namespace {

// The cosine and sine of 45 degrees. 10 * kH is either coordinate of the 45 degree point on a
// circle of radius 10, and (kH, kH, 0) is the unit vector halfway between X and Y.
constexpr double kH = 0.70710678118654752;  // sqrt(1/2)

// Compares each of the three axes within an absolute 1e-9. A failure names the quantity, the
// point's index and the axis.
void ExpectNear(const Vec &got, const Vec &want, const char *what, std::size_t i) {
    for (std::size_t a = 0; a < 3; ++a)
        EXPECT_NEAR(got[a], want[a], 1e-9) << what << " of point " << i << ", axis " << a;
}

void ExpectPath(const std::vector<ScanPoint> &got, const std::vector<ScanPoint> &want) {
    // A fatal assertion here returns from this helper only. The loop below therefore never indexes
    // past the shorter path, while the calling test carries on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ExpectNear(got[i].at, want[i].at, "position", i);
        ExpectNear(got[i].normal, want[i].normal, "normal", i);
    }
}

TEST(DmeScanPlan, Line) {
    const Vec up{0, 0, 1};
    // Each case's segment count fits length / step rounded to the nearest whole number, with at
    // least one. 10 / 3 ≈ 3.33 gives three segments of 10 / 3, 4 / 50 gives one, and the slanted
    // line of length 4√2 with a step of 2√2 gives two. The normal comes back scaled to unit
    // length.
    const struct {
        const char *name;
        Vec start, end, ijk;
        double step;
        std::vector<ScanPoint> want;
    } cases[] = {
        {"step divides the line: both ends and every step",
         {0, 0, 0},
         {10, 0, 0},
         {0, 0, 1},
         2.5,
         {{{0, 0, 0}, up}, {{2.5, 0, 0}, up}, {{5, 0, 0}, up}, {{7.5, 0, 0}, up}, {{10, 0, 0}, up}}},
        {"step rounded to divide the line evenly",
         {0, 0, 0},
         {10, 0, 0},
         {0, 0, 1},
         3,
         {{{0, 0, 0}, up}, {{10.0 / 3, 0, 0}, up}, {{20.0 / 3, 0, 0}, up}, {{10, 0, 0}, up}}},
        {"step longer than the line: its two ends",
         {1, 2, 3},
         {1, 2, 7},
         {0, 1, 0},
         50,
         {{{1, 2, 3}, {0, 1, 0}}, {{1, 2, 7}, {0, 1, 0}}}},
        {"normal normalised, slanted line",
         {0, 0, 0},
         {-4, 4, 0},
         {0, 0, -3},
         4 * kH,
         {{{0, 0, 0}, {0, 0, -1}}, {{-2, 2, 0}, {0, 0, -1}}, {{-4, 4, 0}, {0, 0, -1}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScanPath got;
        // PlanLine answers nullopt when it accepts the arguments and fills got. A refusal stops
        // the test at that case, since its points would mean nothing.
        ASSERT_EQ(PlanLine(c.start, c.end, c.ijk, c.step, &got), std::nullopt);
        ExpectPath(got.points, c.want);
    }
}

TEST(DmeScanPlan, Circle) {
    // delta is the arc in degrees, positive counter-clockwise about ijk and negative clockwise.
    // The expected normals are cos(sfa) times the outward radial direction plus sin(sfa) times the
    // unit axis, so sfa 0 points away from the centre, 180 towards it, 90 along the axis and 45
    // halfway. A full turn gives 360 / step points and does not repeat the start.
    const struct {
        const char *name;
        Vec centre, start, ijk;
        double delta, sfa, step;
        std::vector<ScanPoint> want;
    } cases[] = {
        {"outside quarter, counter-clockwise",
         {0, 0, 0},
         {10, 0, 0},
         {0, 0, 1},
         90,
         0,
         45,
         {{{10, 0, 0}, {1, 0, 0}}, {{10 * kH, 10 * kH, 0}, {kH, kH, 0}}, {{0, 10, 0}, {0, 1, 0}}}},
        {"inside quarter, clockwise, off the origin",
         {100, 0, -3},
         {120, 0, -3},
         {0, 0, 1},
         -90,
         180,
         90,
         {{{120, 0, -3}, {-1, 0, 0}}, {{100, -20, -3}, {0, 1, 0}}}},
        {"on a plane facing the axis: every normal along it",
         {0, 0, 5},
         {0, 4, 5},
         {0, 0, 2},
         180,
         90,
         90,
         {{{0, 4, 5}, {0, 0, 1}}, {{-4, 0, 5}, {0, 0, 1}}, {{0, -4, 5}, {0, 0, 1}}}},
        {"full circle: the start once",
         {0, 0, 0},
         {0, 0, 10},
         {1, 0, 0},
         360,
         0,
         90,
         {{{0, 0, 10}, {0, 0, 1}},
          {{0, -10, 0}, {0, -1, 0}},
          {{0, 0, -10}, {0, 0, -1}},
          {{0, 10, 0}, {0, 1, 0}}}},
        {"cone: normal tilted by the surface angle",
         {0, 0, 0},
         {10, 0, 0},
         {0, 0, 1},
         90,
         45,
         90,
         {{{10, 0, 0}, {kH, 0, kH}}, {{0, 10, 0}, {0, kH, kH}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScanPath got;
        ASSERT_EQ(PlanCircle(c.centre, c.start, c.ijk, c.delta, c.sfa, c.step, &got), std::nullopt);
        ExpectPath(got.points, c.want);
    }
}

// 720 steps of half a degree around the circle of 11.4.1's example.
TEST(DmeScanPlan, CircleCountFollowsTheAngularStep) {
    ScanPath got;
    // With a radius of 20, 360 / 0.5 = 720 points, so point 1 lies 0.5 degree, pi / 360 radians,
    // past the start.
    ASSERT_EQ(PlanCircle({100, 0, -3}, {120, 0, -3}, {0, 0, 1}, 360, 180, 0.5, &got), std::nullopt);
    ASSERT_EQ(got.points.size(), 720u);
    ExpectNear(got.points[1].at,
               {100 + 20 * std::cos(std::numbers::pi / 360), 20 * std::sin(std::numbers::pi / 360), -3},
               "position", 1);
}

// The moves from one point to the next follow the path: on an outside arc the chord between two approach
// points sags towards the surface, so it takes more moves the coarser the step; on a line, a bore or a
// plane one move keeps the distance. The tip (radius 1.5) is 2 mm off the path, 0.5 mm clear.
TEST(DmeScanPlan, MovesBetweenPointsKeepTheTipClear) {
    const struct {
        const char *name;
        Vec centre, start;
        double delta, sfa, step;  // a line from centre to start when delta is 0
        int moves;
    } cases[] = {
        {"line", {0, 0, 0}, {10, 0, 0}, 0, 0, 5, 1},
        {"outside arc, 30 degree steps: the chord would sag 0.5 mm", {0, 0, 0}, {12.7, 0, 0}, 90, 0, 30, 2},
        {"outside arc, 5 degree steps", {0, 0, 0}, {12.7, 0, 0}, 90, 0, 5, 1},
        {"bore, 90 degree steps", {0, 0, 0}, {12.7, 0, 0}, 360, 180, 90, 1},
        {"plane, 90 degree steps", {0, 0, 0}, {12.7, 0, 0}, 360, 90, 90, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScanPath path;
        // A delta of 0 selects PlanLine, with centre and start as the line's two ends and the same
        // normal (0, 0, 1).
        ASSERT_EQ(c.delta == 0 ? PlanLine(c.centre, c.start, {0, 0, 1}, c.step, &path)
                               : PlanCircle(c.centre, c.start, {0, 0, 1}, c.delta, c.sfa, c.step, &path),
                  std::nullopt);
        // With the approach points 2 mm outside the 12.7 radius, the chord of a 30 degree step
        // sags 14.7 × (1 − cos 15°) ≈ 0.5008 mm, just over the 0.5 mm clearance, so two moves are
        // expected. At 5 degrees the chord sags about 0.014 mm, so one move is enough.
        EXPECT_EQ(MovesBetween(path, 1, 2, 0.5), c.moves);
    }
    // Half way between two points lies on the path, on the line or the arc.
    ScanPath arc;
    // A quarter arc with a 90 degree step has only its two ends, so At(0.5) lands on the arc at 45
    // degrees, not on the chord's middle (5, 5, 0).
    ASSERT_EQ(PlanCircle({0, 0, 0}, {10, 0, 0}, {0, 0, 1}, 90, 0, 90, &arc), std::nullopt);
    ExpectNear(arc.At(0.5).at, {10 * kH, 10 * kH, 0}, "position", 0);
    ExpectNear(arc.At(0.5).normal, {kH, kH, 0}, "normal", 0);
}

TEST(DmeScanPlan, Refused) {
    ScanPath got;
    const struct {
        const char *line;
        Err error;
    } cases[] = {
        {"00001 ScanOnLine(0, 0, 0, 0, 0, 0, 0, 0, 1, 1)", Err::kBadArgument},             // no length
        {"00001 ScanOnLine(0, 0, 0, 10, 0, 0, 0, 0, 0, 1)", Err::kVectorHasNoNorm},        // no normal
        {"00001 ScanOnLine(0, 0, 0, 10, 0, 0, 0.1, 0, 1, 1)", Err::kBadArgument},          // not orthogonal
        {"00001 ScanOnLine(0, 0, 0, 10, 0, 0, 0, 0, 1, 0)", Err::kBadArgument},            // no step
        {"00001 ScanOnLine(0, 0, 0, 10, 0, 0, 0, 0, 1, -2)", Err::kBadArgument},           // step below 0
        {"00001 ScanOnLine(0, 0, 0, 100, 0, 0, 0, 0, 1, 0.001)", Err::kBadArgument},       // too many points
        {"00001 ScanOnLine(0, 0, 0, 10, 0, 0, 0, 0, 1)", Err::kIncorrectArguments},        // one missing
        {"00001 ScanOnLine(0, 0, 0, 10, 0, 0, 0, 0, 1, X(1))", Err::kIncorrectArguments},  // not a number
        {"00001 ScanOnCircle(0, 0, 0, 0, 0, 0, 0, 0, 1, 90, 0, 1)", Err::kBadArgument},    // no radius
        {"00001 ScanOnCircle(0, 0, 0, 10, 0, 0, 0, 0, 1, 0, 0, 1)", Err::kBadArgument},    // no arc
        {"00001 ScanOnCircle(0, 0, 0, 10, 0, 0, 0, 0, 1, 361, 0, 1)", Err::kBadArgument},  // beyond a turn
        {"00001 ScanOnCircle(0, 0, 0, 10, 0, 1, 0, 0, 1, 90, 0, 1)",
         Err::kBadArgument},  // start off the plane
        {"00001 ScanOnCircle(0, 0, 0, 10, 0, 0, 0, 0, 1, 90, 0, 0)", Err::kBadArgument},  // no step
        {"00001 ScanOnCircle(0, 0, 0, 10, 0, 0, 0, 0, 0, 90, 0, 1)", Err::kVectorHasNoNorm},
        {"00001 ScanOnLineHint(-1, 0.1)", Err::kBadArgument},
        {"00001 ScanOnCircleHint(0.1)", Err::kIncorrectArguments},
        {"00001 ScanUnknownHint(0)", Err::kBadArgument},
    };
    // The step of 0.001 on a 100 mm line would ask for about 100000 points. PlanScan refuses that
    // as kBadArgument, as it does a step of 0 or below.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const LineResult r = ParseLine(c.line);
        const CommandLine *line = std::get_if<CommandLine>(&r);
        // Each line must parse as a command, so that the error compared is the scan check's and
        // not the parser's.
        ASSERT_NE(line, nullptr);
        const std::string &m = line->call.name;
        // Names ending in Hint go to CheckScanHint and the rest go to PlanScan. Each answers
        // nullopt or an Err.
        const bool hint = m.size() > 4 && m.substr(m.size() - 4) == "Hint";
        EXPECT_EQ(hint ? CheckScanHint(line->call) : PlanScan(line->call, &got), c.error);
    }
    // These hints are within their ranges and are accepted. ScanOnCircleHint takes two numbers,
    // which is why the one-number form above is kIncorrectArguments.
    for (const char *ok : {"00001 ScanOnLineHint(0.5, 0.01)", "00001 ScanOnCircleHint(0, 0.001)",
                           "00001 ScanUnknownHint(100)"}) {
        SCOPED_TRACE(ok);
        const LineResult r = ParseLine(ok);
        ASSERT_TRUE(std::holds_alternative<CommandLine>(r));
        EXPECT_EQ(CheckScanHint(std::get<CommandLine>(r).call), std::nullopt);
    }
}

}  // namespace
}  // namespace kvdme
