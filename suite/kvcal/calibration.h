// The calibration of the machine's geometry, as a lab does it: for every axis, along one line through the
// middle of the two other axes' travels, at nodes every 10 mm (kNodeSpacing, or a little less where the
// travel is not a whole number of them) from 0 to its travel, readings of each of its six error motions
// with the instrument that measures it (a laser for the positioning, a straightness set-up for the two
// straightnesses, an angular interferometer or level for roll, pitch and yaw), and a square for the three
// squareness values, standing at the middle of the third axis. Each value is the mean of a number of
// repeated readings (a lab repeats its runs): the instruments' noise in the map shrinks as the square root
// of the repeats, their systematic errors do not. The values make a compensation map (suite/compmap).
//
// A straightness reading carries the slope of its optics' alignment as much as the machine's, so each
// straightness loses its linear part (the least-squares line through its nodes); the square, which
// reads the angle between the axes' mean lines, gives the squareness that goes with straightnesses so
// levelled. The map then differs from the machine by a rigid rotation where the slopes were, which moves
// no length. The calibration learns the machine only through these readings.
//
// No transport here: the readings come through a Reader, which kvcal connects to kvboard's control
// socket and a test to whatever it likes.
#pragma once

#include <functional>
#include <string>

#include "suite/compmap/compmap.h"

namespace kvcal {

using korvo::compmap::kAxes;
using korvo::compmap::kMotions;

// Takes one reading: sends the instrument request `request` (kvboard's "instrument ..." text) and sets
// *value (um or urad). Returns false with the reason in *error.
using Reader = std::function<bool(const std::string &request, double *value, std::string *error)>;

// The request for motion `motion` of `axis` at axis position `position` (mm) on the line `line`.
std::string MotionRequest(int axis, int motion, double position, const korvo::compmap::Line &line);
// The request for squareness `which` (0 XY, 1 XZ, 2 YZ) with the square at `third` mm of the third axis.
std::string SquarenessRequest(int which, double third);

// The line a calibration lays along `axis`: through the middle of the two other axes' travels.
korvo::compmap::Line LineFor(const double travel[kAxes], int axis);

// The node count of a travel: intervals of at most kNodeSpacing, as few as that allows, plus one.
std::size_t NodeCount(double travel);

// The repeats of each reading that kvcal takes unless told otherwise.
inline constexpr int kDefaultRepeats = 5;

// Measures the machine whose axes run from 0 to travel[axis] mm, each value the mean of `repeats` (at
// least 1) readings, each one a request of its own. Returns true with the map in *map and the number of
// readings taken in *readings, or false with the failed reading's request and reason in *error. The map
// records its lines; its seed is the caller's to set.
bool Calibrate(const double travel[kAxes], const Reader &read, int repeats, korvo::compmap::Map *map,
               int *readings, std::string *error);

// A few lines for people: per axis its travel and, for each motion, the value of largest magnitude; the
// squareness.
std::string Summary(const korvo::compmap::Map &map);

}  // namespace kvcal
