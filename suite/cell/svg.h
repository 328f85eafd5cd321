// The picture of a measuring job: a top view (X to the right, Y up) and a side view (X to the right,
// Z up) side by side, both at the same scale, as one SVG document.
#pragma once

#include <string>
#include <utility>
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

// A chart of length measuring errors: one panel per gauge position, the error (um) against the length
// (mm), the lines of the panel's limit +-MPE = +-(A + L/K) (MPE_E0, or the MPE of an offset tip's E), and
// one mark per measured error for each series (a pass). Each panel has its own scales, so that a
// position with errors of a few um reads as well as one with tens.
struct ErrorChart {
    std::string title;
    struct Limit {
        std::string name;  // the error's name: "E0", "E75"
        double mpe_a_um = 0, mpe_k = 1;
    };
    std::vector<Limit> limits;  // each listed once in the legend
    struct Series {
        std::string label;
        std::string colour;  // an SVG colour, "#rrggbb"
    };
    std::vector<Series> series;
    struct Panel {
        std::string caption;
        std::size_t limit = 0;  // index into limits
        // Per series: (length mm, error um) of each measurement.
        std::vector<std::vector<std::pair<double, double>>> points;
    };
    std::vector<Panel> panels;
};

std::string DrawErrorChart(const ErrorChart &c);

}  // namespace korvo::cell
