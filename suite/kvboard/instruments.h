// The lab's instruments, as they read the simulated machine: each reads one error motion of one axis at a
// given axis position (or one squareness) from the machine's error model, plus its own measurement
// noise. They stand in for what a calibration sets up on a real machine; what they read is the truth of
// the simulation, blurred by each instrument's standard uncertainty:
//
//   instrument    reads                                     standard uncertainty
//   laser         positioning                               0.2 um + 0.2 ppm of the position
//   straightness  the two straightnesses                    0.3 um
//   angle         roll, pitch and yaw (interferometer,      0.5 urad
//                 level)
//   square        the three squareness values               1 urad
//
// Each instrument draws its noise from a generator of its own (a 64-bit Mersenne twister), seeded from
// one seed and the instrument: the same seed gives every instrument the same sequence again, and one
// instrument's readings do not shift another's. Readings are in micrometres (translations) and
// microradians (rotations), the units of the machine file and the compensation map.
#pragma once

#include <cstdint>
#include <random>
#include <string_view>

#include "suite/machine_errors/machine_errors.h"

namespace kvboard {

enum class Instrument : int { kLaser = 0, kStraightness, kAngle, kSquare, kCount };

// The instrument's name in the control protocol ("laser", ...); kCount for an unknown name.
Instrument instrument_named(std::string_view name);

// The instrument that reads `motion` (korvo::kinematics::Motion).
Instrument instrument_for(int motion);

// The standard uncertainty of `instrument` reading at axis position `position` (mm), um or urad.
double instrument_uncertainty(Instrument instrument, double position);

class Instruments {
  public:
    explicit Instruments(std::uint64_t seed);

    // Motion `motion` of `axis` at axis position `position` (mm), in um or urad, with the noise of the
    // instrument that reads it.
    double read_motion(const errors::ErrorModel &model, int axis, int motion, double position);

    // Squareness `which` (0 XY, 1 XZ, 2 YZ), urad, with the square's noise.
    double read_squareness(const errors::ErrorModel &model, int which);

  private:
    double noise(Instrument instrument, double sigma);

    struct Generator {
        std::mt19937_64 rng;
        bool spare_ready = false;  // Box-Muller gives two draws; the second waits here
        double spare = 0;
    };
    Generator generator_[static_cast<int>(Instrument::kCount)];
};

}  // namespace kvboard
