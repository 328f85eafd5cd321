// The map's residual against the simulated machine: a diagnostic of the simulation, never a measured
// figure. It compares the machine's tip error (its error model, which only kvboard knows) with a map's
// correction, at the mount with no stylus:
//
//   r(q) = machine error(q) - map correction(q)
//
// on a grid through the whole volume and along the map's calibration lines. A calibration fixes the
// machine only up to a rigid motion (a straightness's slope goes with the squareness into a rotation,
// the instruments' zeros into a translation), which moves no length: the rigid motion that fits the grid's
// residual best (least squares) is taken out of every point and reported beside the figures.
#pragma once

#include <cstddef>
#include <string>

#include "suite/compmap/compmap.h"
#include "suite/machine_errors/machine_errors.h"

namespace kvboard {

struct ResidualFigures {
    std::size_t points = 0;
    double rms_um[3] = {0, 0, 0};      // per component X, Y, Z
    double largest_um[3] = {0, 0, 0};  // largest magnitude per component
};

struct Residual {
    ResidualFigures grid;                 // grid points through the volume, away from the lines
    ResidualFigures lines;                // along the map's lines, every millimetre (between the nodes too)
    double offset_um[3] = {0, 0, 0};      // the rigid motion taken out: translation
    double rotation_urad[3] = {0, 0, 0};  // and rotation about X, Y, Z
};

// Grid points per axis (at least 2), evenly over each travel; a grid point within 1 mm of a line counts
// with the lines instead. The map's lines must be known (a map with no lines has the grid only).
Residual MapResidual(const errors::ErrorModel &machine, const korvo::compmap::Map &map, int grid_per_axis);

// The figures as a few lines for people.
std::string ResidualReport(const Residual &residual);

}  // namespace kvboard
