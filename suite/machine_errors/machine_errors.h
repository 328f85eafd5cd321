// The simulated machine's errors: how the moving-bridge machine behind kvboard is wrong. Its geometry (the
// six error motions of every axis and three squareness errors, as analytic functions, and joint terms
// that depend on two axes at once), its probe's pre-travel and repeatability. Read from a machine file by
// kvboard only: anything that measures the machine (a calibration, an acceptance test) learns about these
// errors by measuring, never from the file. No file means an ideal machine. No board code here.
//
// The tip error follows the one formula of suite/kinematics/kinematics.h (frames, signs, lever arms and the
// squareness convention are written down there).
//
// The machine file. Plain text, one item per line, '#' starts a comment, words separated by blanks.
// Translations in micrometres, rotations in microradians, positions, travels and periods in millimetres.
//
//   travel      X Y Z                 the axes' travels, mm: each axis runs from 0 to its travel (required)
//   squareness  XY XZ YZ              squareness errors, urad (positive: the angle exceeds 90 degrees)
//   pretravel   A B                   the probe's pre-travel A + B cos(3 phi), um (A >= |B|)
//   noise       SIGMA                 the probe's repeatability, one standard deviation, um
//   twist       K                     the bridge's twist, urad (a joint term, below)
//   sag         S                     the beam's sag under the ram, um (a joint term, below)
//   AXIS MOTION TERM...               one error motion of one axis (below)
//
// There is no seed here: the probe's noise is drawn from the run's seed (kvboard --seed), so that each
// run is new evidence; a file that still has a `seed` line is refused and says so.
//
// AXIS is X, Y or Z; MOTION is positioning, straightness-D (D one of the two other axes, lower case),
// roll, pitch or yaw (which rotation each is: see kinematics.h). The terms, each at most once, add up:
//
//   slope K                K um (or urad) per metre of travel: K * p / 1000; a positioning slope is the
//                          scale error in ppm
//   bow B                  a bow of B um (urad) at mid-travel, zero at both ends: B * 4 (p/T) (1 - p/T)
//   periodic A P PHI       A um (urad) * sin(2 pi p / P + PHI degrees), period P > 0 mm
//   ripple A P PHI         the same formula again, meant for a short period below a map's node spacing
//                          (a scale's interpolation error: P a few mm, A a few tenths of a um at most)
//
// with p the axis position and T its travel. A motion or key left out is zero; every key at most once.
// The functions hold beyond the travel too (the formula goes on).
//
// Sign convention (the same in compd's model file and the map): a motion is what the machine adds to the
// reading, the tip truly being at reading + error. So a positioning slope of +K means the scale reads
// short by K ppm: a scale error of -K ppm in compd's terms (positive there when the scale reads long).
// Squareness is positive when the angle between the positive axis directions exceeds 90 degrees, in
// every file.
//
// Joint terms: errors that depend on where two axes stand at once, so that no table of one axis's
// position can hold them, and a calibration along one line sees them only as they are on that line:
//
//   twist K   the bridge twists as the carriage moves out along it and the bridge along its guideways:
//             X roll gains K (x / Tx)(y / Ty) urad (K at the far corner, zero along x = 0 and y = 0)
//   sag S     the beam (the carriage's guideway) sags under the carriage, more with the ram run down:
//             X straightness-z gains -S 4 (x/Tx)(1 - x/Tx)(1 - z/Tz) um (S at mid-beam with the ram at
//             z = 0, none with it at the top)
//
// with x, y, z the mount's coordinates and Tx, Ty, Tz the travels.
//
// Temperatures. The machine stands in a room whose air the file describes, and its scales, its bridge and
// its table are made of materials that expand (what follows from them is kvboard's: suite/kvboard/room.h):
//
//   room    T0 [drift D] [cycle A PERIOD_H] [gradient G]
//                                         the air at table height (z = 0) at lab time t (hours):
//                                         T0 + D t + A sin(2 pi t / PERIOD_H), degrees C; K/h, K, lab
//                                         hours; G K per metre upward (warmer up). Default: 20, steady
//   clock   F                             lab time runs F times faster than wall time (default 1)
//   rated   TMIN TMAX RATE GRADIENT       the rated operating conditions: air TMIN..TMAX C, changing by at
//                                         most RATE K per hour and GRADIENT K per metre vertically
//   scales  MATERIAL [A | AX AY AZ]       the scales' material and their true coefficients (ppm/K, one for
//                                         all or one per axis; left out: the material's handbook value)
//   bridge  MATERIAL [A] depth H          the bridge's material, its true coefficient and its depth, mm
//   table   MATERIAL [A]                  the table's
//
// MATERIAL is a name of korvo::thermal::kMaterials (steel, glass, granite, ...): its handbook coefficient
// is the nominal one, what a maker's data sheet says; the number after it is what the body truly does.
// A body the file does not name does not expand (coefficient 0), and without a `room` line the room
// stays at 20 C: a file without these keys is the machine it was before temperatures.
//
// The probe. It triggers a small distance after the tip touches the part, along the approach: its
// pre-travel A + B cos(3 phi) |d_perp| for the unit approach direction d, where d_perp is d's part across
// the stylus and phi its angle about the stylus, counted from the machine's X direction (Y when the stylus
// lies along X) as seen across the stylus; a stylus of zero length counts as pointing down (-Z). An
// approach along the stylus sees A. On top of it comes the repeatability: normal noise of deviation SIGMA,
// drawn from a 64-bit Mersenne twister seeded from the run's seed (its stream "probe"): the same run seed
// gives the same sequence.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "suite/kinematics/kinematics.h"
#include "suite/kinematics/line_text.h"

namespace kvboard::errors {

using korvo::kinematics::kAxes;
using korvo::kinematics::kMotions;
using korvo::kinematics::TextFault;
using korvo::kinematics::Vec3;

// The air of the room: `room T0 [drift D] [cycle A PERIOD_H] [gradient G]`.
struct RoomProfile {
    double air_c = 20;            // at table height when the profile starts, C
    double drift_k_per_h = 0;     // per lab hour
    double cycle_k = 0;           // amplitude of the cycle, K
    double cycle_h = 24;          // its period, lab hours (> 0)
    double gradient_k_per_m = 0;  // vertical, warmer upward
};

// Parses a room's words after its key, `T0 [drift D] [cycle A PERIOD_H] [gradient G]`: the drift and the
// cycle are 0 unless given, the gradient is `base`'s unless given. Refuses an air outside 0..50 C, a drift
// beyond 20 K/h, a cycle's amplitude beyond 20 K or its period outside 0.01..1000 h and a gradient beyond
// 20 K/m: no lab's air does that. Returns true, or false with the reason in *error.
bool ParseRoom(const std::vector<std::string_view> &words, const RoomProfile &base, RoomProfile *out,
               std::string *error);

// The rated operating conditions the maker declares (`rated`).
struct RatedConditions {
    double min_c = 0, max_c = 0;  // the air's range
    double rate_k_per_h = 0;      // its largest change per hour
    double gradient_k_per_m = 0;  // its largest vertical gradient
};

// A body of the machine: its material's name (korvo::thermal::kMaterials; empty when the file does not
// name it) and its true coefficient, ppm/K.
struct BodyMaterial {
    std::string material;
    double alpha_ppm = 0;
};

// The temperatures' part of a machine file.
struct MachineThermal {
    RoomProfile room;
    double clock = 1;  // lab seconds per wall second
    bool has_rated = false;
    RatedConditions rated;
    BodyMaterial scale[3];  // X, Y, Z
    BodyMaterial bridge;
    double bridge_depth_mm = 0;
    BodyMaterial table;
};

// One error motion as the file gives it, in the file's units (um or urad; mm; degrees).
struct ErrorTerms {
    double slope = 0;      // per metre of travel
    double bow = 0;        // at mid-travel
    double amplitude = 0;  // of the periodic part
    double period = 0;     // mm; > 0 when the amplitude is not zero
    double phase_deg = 0;
    double ripple_amplitude = 0;  // of the short-period part
    double ripple_period = 0;     // mm; > 0 when its amplitude is not zero
    double ripple_phase_deg = 0;

    // The motion at axis position p (mm) on a travel of `travel` mm, in the file's units.
    double At(double p, double travel) const;
};

// A machine file's content.
struct MachineErrors {
    double travel[kAxes] = {0, 0, 0};           // mm
    ErrorTerms motion[kAxes][kMotions];         // [axis][korvo::kinematics::Motion]
    double squareness_urad[kAxes] = {0, 0, 0};  // XY, XZ, YZ
    double pretravel_um[2] = {0, 0};            // A, B
    double noise_um = 0;                        // sigma
    double twist_urad = 0;                      // joint: X roll growing with x and y
    double sag_um = 0;                          // joint: X straightness-z growing as the ram runs down
    MachineThermal thermal;                     // the room and the materials
};

// Parses a machine file's text into *out (written only when the text is valid). Returns true, or false
// with the line at fault and the reason in *fault.
bool ParseMachineErrors(std::string_view text, MachineErrors *out, TextFault *fault);

// Reads and parses the file at `path`. A file that cannot be read gives line 0 and the system's reason.
bool LoadMachineErrors(const std::string &path, MachineErrors *out, TextFault *fault);

// The machine's errors as the simulation uses them. A default-constructed model is the ideal machine.
class ErrorModel {
  public:
    ErrorModel() = default;
    // `run_seed`: the run's seed, from which the probe's noise is drawn.
    ErrorModel(const MachineErrors &errors, std::uint64_t run_seed);

    // The six motions of `axis` with the probe's mount at `mount` (mm): in mm and radians, in the order
    // of Motion. Each axis's own terms depend on mount[axis], the joint terms on the other axes too.
    void Motions(int axis, const Vec3 &mount, double out[kMotions]) const;

    // The tip's error for the readings `axes` and the stylus offset `stylus` (mm): the tip is at
    // axes + TipError(axes, stylus).
    Vec3 TipError(const Vec3 &axes, const Vec3 &stylus) const;

    // What the scales read with the tip truly at `true_tip`: the readings s with s + TipError(s) = true_tip
    // (to far below a nanometre: a few fixed-point steps, the errors being tiny).
    Vec3 ScaleReading(const Vec3 &true_tip, const Vec3 &stylus) const;

    // The probe's pre-travel (mm, never negative) for an approach along `direction` (any length; zero
    // counts as along the stylus).
    double PreTravel(const Vec3 &direction, const Vec3 &stylus) const;

    // How far past the contact the probe triggers on this approach (mm): the pre-travel plus one draw of
    // the repeatability noise. Each call advances the noise's sequence.
    double TriggerTravel(const Vec3 &direction, const Vec3 &stylus);

    // One draw of the repeatability noise, mm.
    double Noise();

    // The bridge's bow from its top being warmer than its bottom, um at mid-travel of X (kvboard's room
    // sets it as the temperatures change): X straightness-z gains B 4 (x/Tx)(1 - x/Tx) and X pitch the
    // carriage's tilt on that bow, -dz/dx. 0 until set.
    void SetBridgeBow(double bow_um) { bridge_bow_um_ = bow_um; }
    double bridge_bow_um() const { return bridge_bow_um_; }

    const MachineErrors &errors() const { return errors_; }
    bool ideal() const { return ideal_; }

  private:
    MachineErrors errors_;
    korvo::kinematics::Squareness squareness_;
    bool ideal_ = true;
    double bridge_bow_um_ = 0;
    std::mt19937_64 rng_;
    bool spare_ready_ = false;  // Box-Muller gives two draws; the second waits here
    double spare_ = 0;
};

}  // namespace kvboard::errors
