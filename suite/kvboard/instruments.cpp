/*
 * Simulates the instruments that measure a machine's error model: a laser for positioning, a
 * straightness and an angle instrument for the other motions, a squareness reference, and
 * thermometers. A seed fixes each instrument's systematic set-up error, drawn once in set_up, and
 * gives every instrument and thermometer its own normal noise stream. Readings therefore repeat
 * for the same seed, and the number of draws on one instrument never shifts another's noise.
 * read_motion and read_squareness add the set-up error and noise to the model's true value.
 */
#include "suite/kvboard/instruments.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "suite/seed/seed.h"
#include "suite/thermal/expansion.h"

namespace kvboard {

namespace {

using errors::Vec3;
using korvo::kinematics::kComponent;
using korvo::kinematics::kMotions;
using korvo::kinematics::kPositioning;

// Indexed by Instrument; the static_assert keeps the two counts equal, and the names also label
// the noise seeds.
constexpr const char *kNames[] = {"laser", "straightness", "angle", "square"};
static_assert(std::size(kNames) == static_cast<std::size_t>(Instrument::kCount));
// Indexed by Sensor; the names also label each thermometer's noise seed.
constexpr const char *kSensorNames[] = {"x", "y", "z", "part"};
static_assert(std::size(kSensorNames) == static_cast<std::size_t>(Sensor::kCount));

constexpr double kUmPerMm = 1e3;
constexpr double kUradPerRad = 1e6;

// The limits of the systematic draws (see instruments.h).
constexpr double kLaserEnvironment = 0.3e-6;  // relative, +-
constexpr double kLaserAlignment = 0.5e-3;    // rad, 0 to
constexpr double kStraightnessSlope = 20;     // um/m, +-
constexpr double kAngleScale = 2e-3;          // relative, +-
constexpr double kSquareAngle = 0.5;          // urad, +-

// The two axes of each squareness pair and the third.
constexpr int kPair[3][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}};

// Samples of a mean line over an axis's travel.
constexpr int kMeanLineSamples = 201;

// A uniform draw in [0, 1) from the generator's own bits (the same on every library).
double unit(std::mt19937_64 &rng) {
    // The shift keeps the top 53 bits, which a double holds exactly, so the result does not depend
    // on the library's distribution classes.
    return static_cast<double>(rng() >> 11) * (1.0 / 9007199254740992.0);
}

double between(std::mt19937_64 &rng, double lo, double hi) {
    // Uniform in [lo, hi): lo -20 and hi 20 with a unit draw of 0.75 give 10.
    return lo + (hi - lo) * unit(rng);
}

// The index of `axis`'s motion that is a translation along `dir`.
int straightness_towards(int axis, int dir) {
    // The positioning motion is skipped; the result is -1 when no motion matches.
    for (int k = 0; k < kMotions; ++k)
        if (!kComponent[axis][k].rotation && kComponent[axis][k].dir == dir && k != kPositioning) return k;
    return -1;
}

}  // namespace

Instrument instrument_named(std::string_view name) {
    for (int i = 0; i < static_cast<int>(Instrument::kCount); ++i)
        if (name == kNames[i]) return static_cast<Instrument>(i);
    // An unknown name gives Instrument::kCount.
    return Instrument::kCount;
}

Instrument instrument_for(int motion) {
    // Rotations go to the angle instrument and other motions to the straightness one, using the
    // rotation flag from axis 0's row of kComponent.
    if (motion == kPositioning) return Instrument::kLaser;
    return kComponent[0][motion].rotation ? Instrument::kAngle : Instrument::kStraightness;
}

double instrument_uncertainty(Instrument instrument, double position) {
    switch (instrument) {
        case Instrument::kLaser:
            // The uncertainty grows with travel: position 500 gives 0.2 + 0.1 = 0.3.
            return 0.2 + 0.2e-6 * std::fabs(position) * kUmPerMm;
        case Instrument::kStraightness:
            return 0.3;
        case Instrument::kAngle:
            return 0.5;
        default:
            return 1.0;
    }
}

std::string InstrumentSetUp::Describe() const {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "set-up %llu: laser environment %+.3f ppm, alignment X %.3f Y %.3f Z %.3f mrad; "
                  "straightness slopes X %+.2f %+.2f Y %+.2f %+.2f Z %+.2f %+.2f um/m; angle scale "
                  "%+.4f %%; square XY %+.3f XZ %+.3f YZ %+.3f urad",
                  static_cast<unsigned long long>(seed), laser_environment * 1e6, laser_alignment[0] * 1e3,
                  laser_alignment[1] * 1e3, laser_alignment[2] * 1e3, straightness_slope[0][0],
                  straightness_slope[0][1], straightness_slope[1][0], straightness_slope[1][1],
                  straightness_slope[2][0], straightness_slope[2][1], angle_scale * 100, square_angle[0],
                  square_angle[1], square_angle[2]);
    return buf;
}

// Puts the position on `axis` and a and b on the other two axes in ascending order, so axis 1 puts
// a on X and b on Z.
Vec3 mount_on_line(int axis, double position, double a, double b) {
    Vec3 m;
    m[axis] = position;
    m[axis == 0 ? 1 : 0] = a;
    m[axis == 2 ? 1 : 2] = b;
    return m;
}

Instruments::Instruments(std::uint64_t seed) {
    set_up(seed);
}

void Instruments::set_up(std::uint64_t seed) {
    for (int i = 0; i < static_cast<int>(Instrument::kCount); ++i) {
        // Each noise stream is seeded from its own label, so one instrument's draws never change
        // another's noise.
        generator_[i].seed(korvo::seed::Derive(seed, std::string("noise ") + kNames[i]));
    }
    // The draws run in a fixed order, so a seed always gives the same set-up; reordering them
    // changes every later value.
    std::mt19937_64 draw(korvo::seed::Derive(seed, "set-up"));
    InstrumentSetUp s;
    s.seed = seed;
    s.laser_environment = between(draw, -kLaserEnvironment, kLaserEnvironment);
    for (int a = 0; a < errors::kAxes; ++a) {
        // Misalignment lies in [0, kLaserAlignment) and only shortens the laser's reading.
        s.laser_alignment[a] = between(draw, 0, kLaserAlignment);
        for (double &slope : s.straightness_slope[a])
            slope = between(draw, -kStraightnessSlope, kStraightnessSlope);
    }
    s.angle_scale = between(draw, -kAngleScale, kAngleScale);
    for (double &angle : s.square_angle)
        angle = between(draw, -kSquareAngle, kSquareAngle);
    setup_ = s;
}

double NormalStream::even() {
    return unit(rng_);
}

double NormalStream::next() {
    if (spare_ready_) {
        spare_ready_ = false;
        return spare_;
    }
    // Taking 1 - unit keeps u1 above 0, so the log stays finite.
    const double u1 = 1.0 - unit(rng_);  // (0, 1]
    const double u2 = unit(rng_);        // [0, 1)
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double angle = 2.0 * std::numbers::pi * u2;
    // One pair of uniforms gives two independent normals; the sine value is kept for the next
    // call.
    spare_ = r * std::sin(angle);
    spare_ready_ = true;
    return r * std::cos(angle);
}

double Instruments::noise(Instrument instrument, double sigma) {
    // Scales a standard normal from that instrument's own stream by sigma.
    return generator_[static_cast<int>(instrument)].next() * sigma;
}

Sensor sensor_named(std::string_view name) {
    for (int i = 0; i < static_cast<int>(Sensor::kCount); ++i)
        if (name == kSensorNames[i]) return static_cast<Sensor>(i);
    return Sensor::kCount;
}

Thermometers::Thermometers(std::uint64_t run_seed) {
    NormalStream offsets;
    offsets.seed(korvo::seed::Derive(run_seed, "thermometer offsets"));
    for (int i = 0; i < kSensors; ++i) {
        // Each fixed offset is uniform within plus or minus kThermometerOffset and drawn once from
        // a shared stream, while each sensor's noise has a stream of its own.
        offset_[i] = kThermometerOffset * (2 * offsets.even() - 1);
        noise_[i].seed(korvo::seed::Derive(run_seed, std::string("thermometer ") + kSensorNames[i]));
    }
}

double Thermometers::read(Sensor s, double truth_c, bool ideal) {
    const int i = static_cast<int>(s);
    // A set fault value replaces the reading, even on an ideal machine.
    if (fault_[i]) return *fault_[i];
    // An ideal machine reads exactly the reference temperature, whatever the truth.
    if (ideal) return korvo::thermal::kReferenceC;
    return truth_c + offset_[i] + kThermometerNoise * noise_[i].next();
}

double Instruments::read_motion(const errors::ErrorModel &model, int axis, int motion, const Vec3 &mount,
                                double scale_stretch) {
    double v[kMotions] = {};
    // An ideal model leaves every motion at 0, so only the set-up errors and noise remain.
    if (!model.ideal()) model.Motions(axis, mount, v);
    const bool rotation = kComponent[axis][motion].rotation;
    // Rotations in rad become urad, and translations in mm become um.
    double value = v[motion] * (rotation ? kUradPerRad : kUmPerMm);
    const double position = mount[axis];
    const Instrument instrument = instrument_for(motion);
    switch (instrument) {
        case Instrument::kLaser: {
            // The laser counts the true displacement with its own scale: too long by the environment
            // compensation's error, short by the cosine of its misalignment.
            const double alignment = setup_.laser_alignment[axis];
            // The half squared alignment is the small-angle cosine loss; an environment error of
            // 0.3e-6 with no misalignment at position 100 adds 0.03 um.
            value += (setup_.laser_environment - 0.5 * alignment * alignment) * position * kUmPerMm;
            value += (scale_stretch - 1.0) * position * kUmPerMm;
            break;
        }
        case Instrument::kStraightness:
            // A slope in um/m times a position in mm, divided by 1000, gives um, so 20 um/m at 500
            // gives 10 um; motion 1 uses the first slope and every other motion the second.
            value += setup_.straightness_slope[axis][motion == 1 ? 0 : 1] * position / 1000.0;
            break;
        default:
            // The scale error multiplies the reading, so 2e-3 makes 100 urad read 100.2.
            value *= 1.0 + setup_.angle_scale;
            break;
    }
    return value + noise(instrument, instrument_uncertainty(instrument, position));
}

double Instruments::read_squareness(const errors::ErrorModel &model, int which, double third) {
    // Adds the pair's fixed set-up offset and the reference's noise, whose sigma is 1.0 urad.
    return mean_line_squareness(model, which, third) + setup_.square_angle[which] +
           noise(Instrument::kSquare, instrument_uncertainty(Instrument::kSquare, 0));
}

double mean_line_squareness(const errors::ErrorModel &model, int which, double third) {
    // An ideal model is exactly square.
    if (model.ideal()) return 0;
    const int p = kPair[which][0], q = kPair[which][1], r = kPair[which][2];
    const double *travel = model.errors().travel;
    // The least-squares slope of axis `along`'s straightness towards `dir` over its travel, with the other
    // axis of the pair at the middle of its travel.
    auto slope = [&](int along, int dir) {
        const int k = straightness_towards(along, dir);
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        // Samples run evenly from 0 to the full travel of `along`, with `dir` at mid-travel and
        // the third axis at `third`.
        for (int i = 0; i < kMeanLineSamples; ++i) {
            Vec3 m;
            m[along] = travel[along] * i / (kMeanLineSamples - 1);
            m[dir] = travel[dir] / 2;
            m[r] = third;
            double v[kMotions];
            model.Motions(along, m, v);
            sx += m[along], sy += v[k], sxx += m[along] * m[along], sxy += m[along] * v[k];
        }
        const double n = kMeanLineSamples;
        // This is the closed-form least-squares slope: samples whose straightness is exactly 0.001
        // times the position give 0.001, which the final scaling turns into 1000 urad.
        return (n * sxy - sx * sy) / (n * sxx - sx * sx);
    };
    // Axis q running by d moves the tip by -e d along p; the mean lines' angle exceeds 90 degrees by e less
    // both slopes.
    return (model.errors().squareness_urad[which] * 1e-6 - slope(p, q) - slope(q, p)) * kUradPerRad;
}

}  // namespace kvboard
