// The room the simulated machine stands in, and the temperatures of the bodies in it. No clock of its own:
// the caller passes lab time in (seconds since the board started, on the thermal clock), as the machine
// model is passed its time.
//
// The air at height z (mm above the table, the machine's z = 0) follows the room's profile from the lab
// time t0 at which the profile was set:
//
//   T_air(t, z) = T0 + D h + A sin(2 pi h / P) + G z / 1000,   h = (t - t0) / 3600 lab hours
//
// (errors::RoomProfile: T0 C, drift D K/h, cycle A K of period P lab hours, gradient G K/m, warmer up).
// Each body follows the air at its own height with a first-order lag of time constant tau:
// dT/dt = (T_air - T) / tau. Advancing takes steps of at most a lab minute and solves each exactly for an
// air that changes linearly over the step (exact for a drifting room, far below a millikelvin off for a
// cycle of hours), so the answer does not depend on how often the caller advances.
//
// A body starts soaked: at the air at its height. A room whose air stays at 20 C with no gradient keeps
// every body at exactly 20 C.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "suite/machine_errors/machine_errors.h"

namespace kvboard {

// "Steady": every body within this of the air at its height, K.
inline constexpr double kSteadyK = 0.1;

// Heat transfer from still air to a body's surface, W/(m2 K).
inline constexpr double kFilmCoefficient = 5.0;

// The heat capacity of a cubic metre of `material` (a name of korvo::thermal::kMaterials), J/(m3 K):
// rho c. Steel's for a name it does not know.
double HeatCapacity(std::string_view material);

// The time constant of a body of `material` whose volume over surface is `volume_per_area_mm`, lab
// seconds: rho c (V / A) / h. A 9 mm steel gauge bar (V/A about 2.25 mm) takes about 27 minutes.
double TimeConstant(std::string_view material, double volume_per_area_mm);

class Room {
  public:
    // A room at 20 C with no gradient, for ever: the ideal machine's.
    Room() = default;
    explicit Room(const errors::RoomProfile &profile) : profile_(profile) {}

    // Lab seconds up to which the bodies are advanced.
    double lab() const { return lab_; }
    const errors::RoomProfile &profile() const { return profile_; }

    // The air at height `z_mm` at lab time `lab_s`.
    double air_at(double lab_s, double z_mm) const;
    // The air at height `z_mm` now.
    double air(double z_mm) const { return air_at(lab_, z_mm); }

    // A new body at height `z_mm` with time constant `tau_s` (lab seconds, > 0), at the air there now.
    // Returns its number.
    int add_body(double z_mm, double tau_s);
    // Moves a body to another height (a gauge taken out of its case and set up); its temperature stays.
    void set_height(int body, double z_mm);
    double temperature(int body) const { return bodies_[static_cast<std::size_t>(body)].t_c; }
    double height(int body) const { return bodies_[static_cast<std::size_t>(body)].z_mm; }
    double time_constant(int body) const { return bodies_[static_cast<std::size_t>(body)].tau_s; }
    std::size_t bodies() const { return bodies_.size(); }

    // Advances every body to lab time `lab_s`; an earlier time changes nothing.
    void advance(double lab_s);

    // A new profile from now, as a lab sets its air conditioning. `soak`: every body takes the air at its
    // height at once (a machine that stood in that room for a day).
    void set_profile(const errors::RoomProfile &profile, bool soak);

    // Every body within kSteadyK of the air at its height.
    bool steady() const;

    // The longest step advance() takes, lab seconds.
    static constexpr double kMaxStep = 60;

  private:
    struct Body {
        double z_mm;
        double tau_s;
        double t_c;
    };
    errors::RoomProfile profile_;
    double profile_start_ = 0;  // lab seconds
    double lab_ = 0;
    std::vector<Body> bodies_;
};

// Why the air of `profile` leaves the rated operating conditions `rated`, or empty when it stays inside:
// its range T0 +- A, its fastest change |D| + 2 pi A / P per hour, its gradient. A drift leaves any range
// in time; that is the caller's to watch.
std::string RatedBreach(const errors::RatedConditions &rated, const errors::RoomProfile &profile);

}  // namespace kvboard
