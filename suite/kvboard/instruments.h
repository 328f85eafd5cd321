// The lab's instruments, as they read the simulated machine. Each is laid along a line: a line of axis A
// is A's travel with the probe's mount held at a position in the two other axes (the request names it).
// What an instrument reads is the axis's error motion there, the joint terms included (so a reading
// depends on the line where the machine has them), plus the errors of a real set-up:
//
//   instrument    reads                        random (one reading, 1 sigma)     systematic (one set-up)
//   laser         positioning                  0.2 um + 0.2 ppm of the position  environment compensation
//                                                                                +-0.3 ppm; cosine error of
//                                                                                an alignment within 0.5
//                                                                                mrad (0 to -0.125 ppm)
//   straightness  the two straightnesses       0.3 um                            the optics' slope, +-20
//                                                                                um/m, per line and
//                                                                                direction
//   angle         roll, pitch and yaw          0.5 urad                          scale error +-0.2 %
//                 (interferometer, level)
//   square        the angle between two axes'  1 urad                            the square's own angle,
//                 mean lines                                                     +-0.5 urad (its
//                                                                                certificate)
//
// The laser and the straightness optics' errors are drawn per axis (each axis is a set-up of its own),
// the environment compensation and the angle instrument's scale once, the square's once per pair. Each
// systematic error is drawn uniformly within its limits when the set-up is made, and stays fixed until
// the next set-up (kvboard's `setup SEED` request: a new calibration is a new set-up).
//
// The square stands in the plane of two axes at a position of the third, its arms along both axes'
// travels, each through the middle of the other's: it reads the angle between the two axes' mean lines
// (least-squares lines of each axis's straightness towards the other), that is the squareness together
// with the straightnesses' slopes, plus its own error. A calibration therefore removes each
// straightness's linear part (its slope is the optics' as much as the machine's) and takes the squareness
// from the square.
//
// Random and systematic draws come from generators of their own (64-bit Mersenne twisters), seeded from
// the set-up's seed and the stream's name (korvo::seed::Derive): the same seed gives the same set-up and
// every instrument the same sequence again, and one instrument's readings do not shift another's.
// Readings are in micrometres (translations) and microradians (rotations), the units of the machine file
// and the compensation map.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "suite/machine_errors/machine_errors.h"

namespace kvboard {

enum class Instrument : int { kLaser = 0, kStraightness, kAngle, kSquare, kCount };

// Normal draws of standard deviation 1 from a 64-bit Mersenne twister's own bits (Box-Muller), so that a
// seed gives the same draws with any library.
class NormalStream {
  public:
    void seed(std::uint64_t seed) {
        rng_.seed(seed);
        spare_ready_ = false;
    }
    double next();
    // An even draw in [0, 1).
    double even();

  private:
    std::mt19937_64 rng_;
    bool spare_ready_ = false;  // Box-Muller gives two draws; the second waits here
    double spare_ = 0;
};

// The instrument's name in the control protocol ("laser", ...); kCount for an unknown name.
Instrument instrument_named(std::string_view name);

// The instrument that reads `motion` (korvo::kinematics::Motion).
Instrument instrument_for(int motion);

// The standard uncertainty of `instrument`'s random noise, reading at axis position `position` (mm), um
// or urad.
double instrument_uncertainty(Instrument instrument, double position);

// The systematic errors of one set-up (see the top of this file).
struct InstrumentSetUp {
    std::uint64_t seed = 0;
    double laser_environment = 0;                      // relative scale error of the laser
    double laser_alignment[errors::kAxes] = {};        // rad, per axis
    double straightness_slope[errors::kAxes][2] = {};  // um/m, per axis and straightness
    double angle_scale = 0;                            // relative
    double square_angle[3] = {};                       // urad, XY XZ YZ

    // One line for the simulator's log.
    std::string Describe() const;
};

// The mount on the line of `axis` at axis position `position`, the line held at `a` and `b` in the two
// other axes (in axis order: X's line at Y = a, Z = b; Y's at X = a, Z = b; Z's at X = a, Y = b).
errors::Vec3 mount_on_line(int axis, double position, double a, double b);

class Instruments {
  public:
    // The set-up drawn from `seed`.
    explicit Instruments(std::uint64_t seed);

    // A new set-up: new systematic errors and new noise sequences, all from `seed`.
    void set_up(std::uint64_t seed);
    const InstrumentSetUp &setup() const { return setup_; }

    // Motion `motion` of `axis` with the mount at `mount` (on the instrument's line), in um or urad.
    // `scale_stretch`: the axis's scale's 1 + alpha (T - 20). The laser counts the carriage's true
    // displacement against the scale's reading, so it sees an expanded scale as a positioning error of
    // (stretch - 1) of the position; at 20 C there is none.
    double read_motion(const errors::ErrorModel &model, int axis, int motion, const errors::Vec3 &mount,
                       double scale_stretch = 1.0);

    // The square in the plane of pair `which` (0 XY, 1 XZ, 2 YZ) at `third` mm of the third axis, urad
    // (positive: the angle between the mean lines exceeds 90 degrees).
    double read_squareness(const errors::ErrorModel &model, int which, double third);

  private:
    double noise(Instrument instrument, double sigma);

    NormalStream generator_[static_cast<int>(Instrument::kCount)];
    InstrumentSetUp setup_;
};

// The machine's temperature sensors: one on each scale and one the operator puts on the part. Each reads
// the true temperature where it sits plus its calibration offset, drawn once per run evenly within
// +-kThermometerOffset, and its noise, kThermometerNoise (1 sigma) per reading. The offsets come from the
// run seed's stream "thermometer offsets", each sensor's noise from a stream of its own ("thermometer x",
// ... "thermometer part"): reading one shifts no other sensor's or instrument's sequence. On the ideal
// machine every sensor reads 20 C exactly. A fault makes a sensor read a fixed value (a broken or
// misplaced sensor) until it is cleared.
enum class Sensor : int { kX = 0, kY, kZ, kPart, kCount };

inline constexpr double kThermometerOffset = 0.05;  // K
inline constexpr double kThermometerNoise = 0.02;   // K

// The sensor's name in the control protocol ("x", "y", "z", "part"); kCount for an unknown name.
Sensor sensor_named(std::string_view name);

class Thermometers {
  public:
    explicit Thermometers(std::uint64_t run_seed);

    // What sensor `s` reads where the truth is `truth_c`; `ideal`: the ideal machine's 20 C.
    double read(Sensor s, double truth_c, bool ideal);
    // A fixed reading for `s` (a fault), or none to clear it.
    void set_fault(Sensor s, std::optional<double> value) { fault_[static_cast<int>(s)] = value; }
    double offset(Sensor s) const { return offset_[static_cast<int>(s)]; }

  private:
    static constexpr int kSensors = static_cast<int>(Sensor::kCount);
    double offset_[kSensors] = {};
    NormalStream noise_[kSensors];
    std::optional<double> fault_[kSensors];
};

// The angle between the mean lines of two axes of `model` (pair `which`: 0 XY, 1 XZ, 2 YZ) with the square
// at `third` mm of the third axis, urad: the squareness together with the straightnesses' least-squares
// slopes. What a perfect square reads.
double mean_line_squareness(const errors::ErrorModel &model, int which, double third);

}  // namespace kvboard
