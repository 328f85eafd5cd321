#include "suite/kvboard/instruments.h"

#include <cmath>
#include <numbers>

namespace kvboard {

namespace {

using korvo::kinematics::kComponent;
using korvo::kinematics::kMotions;
using korvo::kinematics::kPositioning;

constexpr const char *kNames[] = {"laser", "straightness", "angle", "square"};
static_assert(std::size(kNames) == static_cast<std::size_t>(Instrument::kCount));

constexpr double kUmPerMm = 1e3;
constexpr double kUradPerRad = 1e6;

// splitmix64's finaliser: spreads one seed into well separated seeds, one per instrument.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

Instrument instrument_named(std::string_view name) {
    for (int i = 0; i < static_cast<int>(Instrument::kCount); ++i)
        if (name == kNames[i]) return static_cast<Instrument>(i);
    return Instrument::kCount;
}

Instrument instrument_for(int motion) {
    if (motion == kPositioning) return Instrument::kLaser;
    return kComponent[0][motion].rotation ? Instrument::kAngle : Instrument::kStraightness;
}

double instrument_uncertainty(Instrument instrument, double position) {
    switch (instrument) {
        case Instrument::kLaser:
            return 0.2 + 0.2e-6 * std::fabs(position) * kUmPerMm;
        case Instrument::kStraightness:
            return 0.3;
        case Instrument::kAngle:
            return 0.5;
        default:
            return 1.0;
    }
}

Instruments::Instruments(std::uint64_t seed) {
    for (int i = 0; i < static_cast<int>(Instrument::kCount); ++i)
        generator_[i].rng.seed(mix(seed + 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(i + 1)));
}

double Instruments::noise(Instrument instrument, double sigma) {
    Generator &g = generator_[static_cast<int>(instrument)];
    if (g.spare_ready) {
        g.spare_ready = false;
        return g.spare * sigma;
    }
    // Box-Muller from the generator's own bits, so that a seed gives the same readings with any library.
    constexpr double kUnit = 1.0 / 9007199254740992.0;                   // 2^-53
    const double u1 = 1.0 - static_cast<double>(g.rng() >> 11) * kUnit;  // (0, 1]
    const double u2 = static_cast<double>(g.rng() >> 11) * kUnit;        // [0, 1)
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double angle = 2.0 * std::numbers::pi * u2;
    g.spare = r * std::sin(angle);
    g.spare_ready = true;
    return r * std::cos(angle) * sigma;
}

double Instruments::read_motion(const errors::ErrorModel &model, int axis, int motion, double position) {
    double v[kMotions];
    model.Motions(axis, position, v);
    const bool rotation = kComponent[axis][motion].rotation;
    const double truth = v[motion] * (rotation ? kUradPerRad : kUmPerMm);
    const Instrument instrument = instrument_for(motion);
    return truth + noise(instrument, instrument_uncertainty(instrument, position));
}

double Instruments::read_squareness(const errors::ErrorModel &model, int which) {
    const double truth = model.errors().squareness_urad[which];
    return truth + noise(Instrument::kSquare, instrument_uncertainty(Instrument::kSquare, 0));
}

}  // namespace kvboard
