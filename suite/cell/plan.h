// The measuring plan of the cell's job: where the tip starts each touch and along which direction it
// approaches, the height at which the machine travels between touches, and the path of the scan. All in
// machine coordinates (mm), planned from the nominal workpiece as a part program is planned from drawings.
#pragma once

#include <vector>

#include "suite/cell/fit.h"

namespace korvo::cell {

struct Box {
    Vec min, max;
};

// The nominal workpiece: the reference sphere and the block whose top face is measured.
struct Workpiece {
    double tip_radius = 1;
    Vec sphere_centre;
    double sphere_radius = 0;
    Box block;
};

enum class Feature { kSphere, kPlane };

// One touch: the tip centre moves to `start`, then along the unit `direction` until it touches.
struct Touch {
    Feature feature;
    Vec start;
    Vec direction;
    Vec nominal;  // where the tip centre will be at the contact
};

struct ScanPath {
    Vec from, to;
};

// Distance between the tip and the surface at the start of a touch, mm.
inline constexpr double kApproachClearance = 3.0;
// Extra travel allowed past the nominal contact before a touch counts as missed, mm.
inline constexpr double kOvertravel = 5.0;

// Touches on the sphere: one at the pole, then two rings (45 and 10 degrees above the equator) with
// the remaining points, each approaching along the surface normal toward the centre. Only the upper
// half is probed: the sphere's stem and the table are below it. `count` must be at least 4.
std::vector<Touch> PlanSphere(const Workpiece &w, int count);

// Touches straight down on the block's top face, on a grid inset from its edges. `count` must be at
// least 3.
std::vector<Touch> PlanPlane(const Workpiece &w, int count);

// Height at which the machine travels between touches: clear of everything it measures.
double SafeHeight(const Workpiece &w);

// A scan along the block's long axis, 1 mm above its top face, inset from the edges.
ScanPath PlanScan(const Workpiece &w);

}  // namespace korvo::cell
