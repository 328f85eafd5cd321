// The temperatures a measuring job keeps with its results: the machine's four sensors as read (and sent
// to the compensation process), the room's air and its vertical gradient (the lab's room log), and the
// rated operating conditions the simulated machine's maker declares for its limits with thermal
// compensation on. No I/O.
#pragma once

#include <string>

namespace korvo::cell {

// The temperatures of one moment of a run.
struct Temperatures {
    double x = 20, y = 20, z = 20, part = 20;  // X, Y, Z scale and the part sensor, as read, C
    double air = 20, gradient = 0;             // the room's air at table height (C) and K per metre up
    double lab_s = 0, wall_s = 0;              // the board's thermal clock and the wall clock, s
};

// The conditions under which the machine's declared limits hold with thermal compensation on, in the
// manner of ISO 10360-2: the temperature range, the most change per hour and the most vertical gradient.
struct RatedConditions {
    double min_c = 16, max_c = 26;
    double rate_k_per_h = 1.5;
    double gradient_k_per_m = 1.0;
};

// The simulated machine's declaration.
inline constexpr RatedConditions kRated{};

// Whether the stretch of a run from `start` to `end` lay inside the rated conditions: every sensor and
// the air within the range, the air's change per lab hour and the gradient at both ends within their
// bounds. Empty when it did; otherwise what was outside, in words ("X scale 45.000 C above 26 C").
std::string OutsideRated(const RatedConditions &rated, const Temperatures &start, const Temperatures &end);

}  // namespace korvo::cell
