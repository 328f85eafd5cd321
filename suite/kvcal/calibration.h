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
// The map holds the machine at 20 C and nothing thermal, because compd corrects the scales' expansion
// itself, with their nominal coefficients and their temperatures at the time. A laser counts the true
// displacement, but a scale warmer than 20 C reads short, so a positioning reading carries the scale's
// expansion; the calibration takes it out with the same nominal coefficients and the scales' thermometers
// (as a lab's laser does with its material sensor), and refuses a machine whose scales are not near 20 C
// unless told otherwise (ScaleExpansion, Temperatures).
//
// No transport here: the readings come through a Reader, which kvcal connects to kvboard's control
// socket and a test to whatever it likes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

// The scales' expansion during a calibration: per axis the scale's nominal coefficient (ppm/K, what compd's
// model gives it) and its temperature (degrees C). The default is no expansion.
struct ScaleExpansion {
    double alpha_ppm[kAxes] = {0, 0, 0};
    double t_c[kAxes] = {20, 20, 20};
};

// What a positioning reading at `position` mm of `axis` carries of the scale's expansion, um: a scale at
// T reads the carriage at d as d / (1 + alpha (T - 20)), so the carriage stands d - d / (1 + alpha (T -
// 20)) beyond its reading.
double ExpansionReading(const ScaleExpansion &expansion, int axis, double position);

// Takes out of the map's positioning values what the scales' `expansion` put into the readings, so that
// the map holds the machine at 20 C.
void RemoveExpansion(const ScaleExpansion &expansion, korvo::compmap::Map *map);

// Measures the machine whose axes run from 0 to travel[axis] mm, each value the mean of `repeats` (at
// least 1) readings, each one a request of its own. Returns true with the map in *map and the number of
// readings taken in *readings, or false with the failed reading's request and reason in *error. The map
// records its lines; its seed is the caller's to set.
bool Calibrate(const double travel[kAxes], const Reader &read, int repeats, korvo::compmap::Map *map,
               int *readings, std::string *error);

// ---- the machine's temperatures ----

// The thermometers: one on each scale (X, Y, Z) and the part sensor.
inline constexpr int kThermometers = 4;
// kvboard's request for thermometer `which` (0..3): "instrument thermometer x|y|z|part".
std::string ThermometerRequest(int which);

// One request line to the board: 0 and the reply when it answered OK, a positive value and the reply when
// it refused, a negative value when it cannot be reached (the reason in *reply).
using BoardRequest = std::function<int(const std::string &request, std::string *reply)>;

// The four thermometers' readings, degrees C. A board that refuses a thermometer (one without thermometers
// answers ERR) leaves it at 20 C, and `missing` says which.
struct Temperatures {
    double c[kThermometers] = {20, 20, 20, 20};
    bool read[kThermometers] = {false, false, false, false};
    double lab_s = -1;  // the board's thermal clock at the first reading, seconds (-1: not told)
    std::string missing;

    // "X 20.012 Y 19.998 Z 20.003 part 20.010 C", then the lab time and what the board did not answer.
    std::string Describe() const;
};

// Reads the four thermometers. False with the reason in *error only when the board cannot be reached or
// answers what is not a temperature.
bool ReadTemperatures(const BoardRequest &board, Temperatures *t, std::string *error);

// How far from 20 C a scale may be for a calibration that is not told to allow a warm machine, K.
inline constexpr double kColdTolerance = 0.5;

// The scales farther than `tolerance` from 20 C ("X 20.712 C"), joined by ", "; empty when none.
std::string ScalesAwayFromReference(const Temperatures &t, double tolerance);

// A few lines for people: per axis its travel and, for each motion, the value of largest magnitude; the
// squareness.
std::string Summary(const korvo::compmap::Map &map);

}  // namespace kvcal
