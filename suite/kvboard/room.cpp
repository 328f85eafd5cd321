/*
 * Simulates a room's air temperature over lab time and the lagging temperatures of the bodies in
 * it, and checks a room profile against rated conditions. air_at evaluates the profile from the
 * lab time it was set. advance moves every body forward in bounded steps with the exact
 * first-order solution, and set_profile restarts the profile clock at the current lab time. Body
 * numbers are indices into a vector that only grows.
 */
#include "suite/kvboard/room.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace kvboard {

namespace {

struct Capacity {
    std::string_view material;
    double rho_c;  // J/(m3 K)
};

// Density times specific heat, from handbook values.
constexpr Capacity kCapacities[] = {
    {"steel", 3.6e6},   {"glass", 2.0e6},    {"granite", 2.2e6}, {"aluminium", 2.4e6},
    {"ceramic", 3.0e6}, {"zirconia", 2.7e6}, {"invar", 4.2e6},   {"glass-ceramic", 2.0e6},
};

constexpr double kSecondsPerHour = 3600;

}  // namespace

double HeatCapacity(std::string_view material) {
    for (const Capacity &c : kCapacities)
        if (c.material == material) return c.rho_c;
    // An unknown name falls back to the first table entry, steel's.
    return kCapacities[0].rho_c;
}

double TimeConstant(std::string_view material, double volume_per_area_mm) {
    // V/A goes from mm to m: steel at 2.25 mm gives 3.6e6 x 2.25e-3 / 5 = 1620 s.
    return HeatCapacity(material) * volume_per_area_mm * 1e-3 / kFilmCoefficient;
}

double Room::air_at(double lab_s, double z_mm) const {
    const double h = (lab_s - profile_start_) / kSecondsPerHour;
    double t = profile_.air_c + profile_.drift_k_per_h * h + profile_.gradient_k_per_m * z_mm / 1000.0;
    if (profile_.cycle_k != 0)
        t += profile_.cycle_k * std::sin(2.0 * std::numbers::pi * h / profile_.cycle_h);
    return t;
}

int Room::add_body(double z_mm, double tau_s) {
    bodies_.push_back({z_mm, tau_s, air(z_mm)});
    return static_cast<int>(bodies_.size() - 1);
}

void Room::set_height(int body, double z_mm) {
    bodies_[static_cast<std::size_t>(body)].z_mm = z_mm;
}

void Room::advance(double lab_s) {
    while (lab_ < lab_s) {
        // Advancing by 150 s takes steps of 60, 60 and 30 s.
        const double step = std::min(kMaxStep, lab_s - lab_);
        const double next = lab_ + step;
        for (Body &b : bodies_) {
            // dT/dt = (a0 + k (t - t0) - T) / tau over the step has the exact solution
            // T(t0 + s) = a(t0 + s) - k tau + (T(t0) - a0 + k tau) exp(-s / tau).
            const double a0 = air_at(lab_, b.z_mm), a1 = air_at(next, b.z_mm);
            // The air's slope over the step times tau: how far a body tracking a linear ramp
            // trails the air.
            const double lag = (a1 - a0) / step * b.tau_s;
            b.t_c = a1 - lag + (b.t_c - a0 + lag) * std::exp(-step / b.tau_s);
        }
        lab_ = next;
    }
}

void Room::set_profile(const errors::RoomProfile &profile, bool soak) {
    profile_ = profile;
    // The profile's hours restart now, so its T0 applies from this lab time and the air may jump;
    // bodies keep their temperatures unless soaked.
    profile_start_ = lab_;
    if (soak)
        for (Body &b : bodies_)
            b.t_c = air(b.z_mm);
}

bool Room::steady() const {
    return std::all_of(bodies_.begin(), bodies_.end(),
                       [this](const Body &b) { return std::fabs(b.t_c - air(b.z_mm)) <= kSteadyK; });
}

std::string RatedBreach(const errors::RatedConditions &rated, const errors::RoomProfile &p) {
    char buf[160];
    const double lo = p.air_c - p.cycle_k, hi = p.air_c + p.cycle_k;
    // Only the first breach is reported: range, then rate, then gradient.
    if (lo < rated.min_c || hi > rated.max_c) {
        std::snprintf(buf, sizeof buf, "the air (%g..%g C) leaves the rated %g..%g C", lo, hi, rated.min_c,
                      rated.max_c);
        return buf;
    }
    // A sine of amplitude A and period P changes at most 2 pi A / P per hour: A = 0.5 K with P = 2
    // h gives about 1.571 K/h.
    const double rate = std::fabs(p.drift_k_per_h) + 2.0 * std::numbers::pi * p.cycle_k / p.cycle_h;
    if (rate > rated.rate_k_per_h) {
        std::snprintf(buf, sizeof buf, "the air changes by up to %.3g K per hour, beyond the rated %g", rate,
                      rated.rate_k_per_h);
        return buf;
    }
    if (std::fabs(p.gradient_k_per_m) > rated.gradient_k_per_m) {
        std::snprintf(buf, sizeof buf, "the gradient %g K/m is beyond the rated %g K/m", p.gradient_k_per_m,
                      rated.gradient_k_per_m);
        return buf;
    }
    return {};
}

}  // namespace kvboard
