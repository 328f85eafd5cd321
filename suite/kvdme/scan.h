// Scanning with a touch probe (I++ DME interface 1.4.3, chapter 11): the paths of ScanOnLine and
// ScanOnCircle as a list of nominal surface points, each with its surface normal (a unit vector pointing
// out of the material), which the engine probes one after the other as PtMeas probes its point. No I/O.
//
// ScanOnLine(Sx, Sy, Sz, Ex, Ey, Ez, i, j, k, StepW), StepW in mm: the points from S to E, evenly spaced,
// both ends included. The number of steps is |E - S| / StepW rounded to the nearest whole number (at least
// one), so the distance between neighbours is the one nearest to StepW that divides the line evenly: a
// line of 10 mm with StepW 2.5 gives 5 points, with StepW 3 it gives 4 (3.3333 mm apart). Every point's
// normal is (i, j, k) normalised.
//
// ScanOnCircle(Cx, Cy, Cz, Sx, Sy, Sz, i, j, k, delta, sfa, StepW), angles in degrees. In the circle's
// frame z = (i, j, k) normalised, x = the start direction from C towards S, y = z x x, the point at angle
// a is C + r (cos a x + sin a y) with r = |S - C|, for a from 0 to delta (positive: counter-clockwise about
// z) in |delta| / StepW steps, rounded as for a line. The normal there is cos(sfa) u + sin(sfa) z, u the
// radial direction: sfa 0 an outside circle (a shaft), 180 an inside one (a bore), 90 a plane facing +z,
// 270 one facing -z, anything else a cone. A full circle (|delta| = 360) does not probe its start twice.
//
// Refused (nothing moves): a zero distance S..E or C..S, a zero delta or one beyond 360 degrees, a StepW
// that is not above 0, a normal that is not orthogonal to the line (or to the start direction) within
// kOrthogonality, a path of more than kMaxScanPoints points: 0509 "Bad argument"; a zero (i, j, k): 1010
// "Vector has no norm"; arguments that are not exactly the method's numbers: 0502.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "suite/kvdme/drive.h"
#include "suite/kvdme/errors.h"
#include "suite/kvdme/syntax.h"

namespace kvdme {

struct ScanPoint {
    Vec at{};      // the nominal surface point
    Vec normal{};  // unit, out of the material: the probe approaches from this side
};

// A planned path: the points to probe, and the path between them.
struct ScanPath {
    std::vector<ScanPoint> points;
    // The path at `t` from 0 to points.size() - 1: At(k) is points[k] (to rounding), At(k + 0.5) lies
    // half way along the path from point k to point k + 1 (on the line, or on the arc).
    ScanPoint At(double t) const;

    // How At goes: a line from `origin` by `step` per point; a circle about `origin` in the plane of the
    // unit vectors x, y (axis z) by `angle` radians per point, its normals cs * radial + sn * z.
    bool circle = false;
    Vec origin{}, step{}, x{}, y{}, z{};
    double radius = 0, angle = 0, cs = 0, sn = 0;
};

inline constexpr std::size_t kMaxScanPoints = 10000;  // bounds the plan; hours of probing already
inline constexpr double kOrthogonality = 1e-3;        // |cos| of the angle between normal and path

std::optional<Err> PlanLine(const Vec &start, const Vec &end, const Vec &ijk, double step, ScanPath *out);
std::optional<Err> PlanCircle(const Vec &centre, const Vec &start, const Vec &ijk, double delta, double sfa,
                              double step, ScanPath *out);

// The plan of a ScanOnLine or ScanOnCircle line from its arguments (plain numbers in the text's order).
std::optional<Err> PlanScan(const Call &call, ScanPath *out);

// How many straight moves take the probe from point k to point k + 1 at `clearance` mm off the path (the
// tip's centre `clearance` off the surface, the tip `margin` clear of it) so that no move cuts into the
// material by more than half the margin: 1 on a line, or where the chord bows away from the material (a
// bore); more on an outside arc, where the chord between two approach points sags towards the surface. At
// most kMaxMovesBetween.
inline constexpr int kMaxMovesBetween = 64;
int MovesBetween(const ScanPath &path, std::size_t k, double clearance, double margin);

// ScanOnLineHint(Angle, Form), ScanOnCircleHint(Displacement, Form), ScanUnknownHint(MinRadiusOfCurvature):
// nothing when the arguments are sound. A touch probe takes every point as a contact at the probing speed,
// so no hint changes how it scans.
std::optional<Err> CheckScanHint(const Call &call);

}  // namespace kvdme
