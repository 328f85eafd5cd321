// The picture of a measuring job: a top view (X to the right, Y up) and a side view (X to the right,
// Z up) side by side, both at the same scale, as one SVG document.
#pragma once

#include <string>
#include <vector>

#include "suite/cell/fit.h"
#include "suite/cell/plan.h"

namespace korvo::cell {

struct Picture {
    std::string title;
    std::vector<Box> boxes;  // every box of the scene, drawn as outlines
    Vec sphere_centre;       // the nominal sphere
    double sphere_radius = 0;
    bool fitted = false;  // the fitted sphere below is valid
    SphereFit fit;
    // Probed points: where the tip touched, and the direction it came from.
    struct Point {
        Feature feature;
        Vec contact;
        Vec approach;
    };
    std::vector<Point> points;
    std::vector<Vec> scan;  // the scan path, in order
};

std::string DrawSvg(const Picture &p);

}  // namespace korvo::cell
