/*
 * Plans the measuring moves from the nominal Workpiece. Sphere touches are placed by elevation and
 * azimuth on the upper hemisphere, plane touches on a grid inset on the block's top face, plus a
 * travel height and a straight scan line. SphereTouch puts each start kApproachClearance outside
 * the contact position, along the outward normal, and points the approach inward.
 */
#include "suite/cell/plan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvo::cell {

namespace {

constexpr double kRing1Elevation = 45.0;  // degrees above the equator
constexpr double kRing2Elevation = 10.0;
constexpr double kTravelMargin = 20.0;  // mm above the highest feature
constexpr double kScanLift = 1.0;       // mm between the tip and the face during the scan

double Radians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}

Touch SphereTouch(const Workpiece &w, double elevation, double azimuth) {
    const double e = Radians(elevation), a = Radians(azimuth);
    // Unit outward normal; elevation 90 gives (0,0,1), the pole.
    const Vec n{std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)};
    // The tip centre touches at sphere radius plus tip radius from the centre. For example, 10 +
    // 1.5 = 11.5, so the start is at 14.5.
    const double contact = w.sphere_radius + w.tip_radius;
    return {Feature::kSphere, w.sphere_centre + n * (contact + kApproachClearance), n * -1.0,
            w.sphere_centre + n * contact};
}

void AddRing(const Workpiece &w, int n, double elevation, double phase, std::vector<Touch> *out) {
    for (int k = 0; k < n; ++k)
        out->push_back(SphereTouch(w, elevation, phase + 360.0 * k / n));
}

}  // namespace

std::vector<Touch> PlanSphere(const Workpiece &w, int count) {
    std::vector<Touch> touches;
    touches.push_back(SphereTouch(w, 90.0, 0.0));
    // After the pole, ring 1 takes the smaller half of the remaining points. Count 9 gives 4 and
    // 4; count 10 gives 4 and 5.
    const int ring1 = (count - 1) / 2;
    const int ring2 = count - 1 - ring1;
    AddRing(w, ring1, kRing1Elevation, 0.0, &touches);
    // Ring 2 is turned by half its own spacing (180/n of 360/n) so its points are staggered. The
    // max keeps the division defined when ring 2 is empty.
    AddRing(w, ring2, kRing2Elevation, 180.0 / std::max(ring2, 1), &touches);
    return touches;
}

std::vector<Touch> PlanPlane(const Workpiece &w, int count) {
    const Box &b = w.block;
    // Square-ish grid. Count 5 gives cols 3 and rows 2; the last row is only partly filled because
    // the loop stops at count.
    const int cols = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
    const int rows = (count + cols - 1) / cols;
    // Inset from the edges so that the ball touches the face, not an edge.
    const double mx = std::max(0.15 * (b.max.x - b.min.x), w.tip_radius + 1.0);
    const double my = std::max(0.15 * (b.max.y - b.min.y), w.tip_radius + 1.0);
    // At contact the tip centre sits one tip radius above the face.
    const double top = b.max.z + w.tip_radius;
    std::vector<Touch> touches;
    for (int i = 0; i < count; ++i) {
        const int r = i / cols, c = i % cols;
        // A single column or row is centred on the face.
        const double fx = cols > 1 ? static_cast<double>(c) / (cols - 1) : 0.5;
        const double fy = rows > 1 ? static_cast<double>(r) / (rows - 1) : 0.5;
        const Vec nominal{b.min.x + mx + fx * (b.max.x - b.min.x - 2 * mx),
                          b.min.y + my + fy * (b.max.y - b.min.y - 2 * my), top};
        touches.push_back({Feature::kPlane, nominal + Vec{0, 0, kApproachClearance}, Vec{0, 0, -1}, nominal});
    }
    return touches;
}

double SafeHeight(const Workpiece &w) {
    // Clears the higher of the sphere's top and the block's top by the tip radius plus 20 mm.
    return std::max(w.sphere_centre.z + w.sphere_radius, w.block.max.z) + w.tip_radius + kTravelMargin;
}

ScanPath PlanScan(const Workpiece &w) {
    const Box &b = w.block;
    const double z = b.max.z + w.tip_radius + kScanLift;
    const double inset = w.tip_radius + 5.0;
    // The scan runs along the longer horizontal side, through the block's midline. Equal sides
    // scan along x.
    if (b.max.x - b.min.x >= b.max.y - b.min.y) {
        const double y = (b.min.y + b.max.y) / 2;
        return {{b.min.x + inset, y, z}, {b.max.x - inset, y, z}};
    }
    const double x = (b.min.x + b.max.x) / 2;
    return {{x, b.min.y + inset, z}, {x, b.max.y - inset, z}};
}

}  // namespace korvo::cell
