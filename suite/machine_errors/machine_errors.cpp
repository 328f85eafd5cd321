/*
 * Reads a machine file into MachineErrors and turns those errors into the probe's simulated tip
 * errors and trigger travel. Parsing works one text line at a time: each line is a motion line (an
 * axis letter, a motion and its terms) or a keyed line. A key given twice, an unknown word or a
 * value out of range stops parsing with a TextFault carrying the line number. ErrorModel gives
 * korvo::kinematics::TipError each axis's motions from ErrorTerms::At, adds the X axis's twist,
 * sag and bridge bow, and converts from um and urad to mm and rad. Noise keeps state between
 * calls: Box-Muller yields values in pairs and holds the second for the next call, so the sequence
 * depends on the order of calls.
 */
#include "suite/machine_errors/machine_errors.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "suite/seed/seed.h"
#include "suite/thermal/expansion.h"

namespace kvboard::errors {

using korvo::kinematics::kAxisName;
using korvo::kinematics::kComponent;
using korvo::kinematics::kMotionName;
using korvo::kinematics::LoadTextFile;
using korvo::kinematics::ParseReal;
using korvo::kinematics::TextLines;

namespace {

// The file gives lengths in micrometres and angles in microradians, while the model works in
// millimetres and radians.
constexpr double kMmPerUm = 1e-3;
constexpr double kRadPerUrad = 1e-6;

// A machine file is a few dozen lines; anything much larger is not one.
constexpr std::size_t kMaxFileMiB = 1;

// Reads the words after the first `skip` as reals into *out; false with the fault set on a word that is
// not a finite number.
bool Numbers(const TextLines &lines, std::size_t skip, std::vector<double> *out, TextFault *fault) {
    // Cleared first so a reused vector holds only this line's numbers; for example "noise 2" read
    // with skip 1 gives {2}.
    out->clear();
    const std::vector<std::string_view> &w = lines.words();
    for (std::size_t i = skip; i < w.size(); ++i) {
        double v;
        if (!ParseReal(w[i], &v)) {
            *fault = {lines.number(), "'" + std::string(w[i]) + "' is not a finite number"};
            return false;
        }
        out->push_back(v);
    }
    return true;
}

// A word longer than one character is never an axis. The -1 lets the caller go on to match the
// word against the other keys.
int AxisOf(std::string_view word) {
    for (int a = 0; a < kAxes; ++a)
        if (word.size() == 1 && word[0] == kAxisName[a]) return a;
    return -1;
}

// kMotionName is indexed by axis first, so the same word can name a motion on one axis and not on
// another.
int MotionOf(int axis, std::string_view word) {
    for (int k = 0; k < kMotions; ++k)
        if (word == kMotionName[axis][k]) return k;
    return -1;
}

// Builds the "a, b, c" list of the axis's motion names for fault messages.
std::string MotionList(int axis) {
    std::string s;
    for (int k = 0; k < kMotions; ++k)
        s += (k == 0 ? "" : ", ") + std::string(kMotionName[axis][k]);
    return s;
}

// Stops a term's numbers at the next term word, so "periodic 2 slope" reports the missing numbers
// instead of reading "slope" as a number.
bool IsTerm(std::string_view word) {
    return word == "slope" || word == "bow" || word == "periodic" || word == "ripple";
}

// The terms of a motion line: the words after the axis and the motion.
bool ParseTerms(const TextLines &lines, ErrorTerms *terms, TextFault *fault) {
    // Words 0 and 1 are the axis and the motion, so the terms start at index 2.
    const std::vector<std::string_view> &w = lines.words();
    auto fail = [&](std::string message) {
        *fault = {lines.number(), std::move(message)};
        return false;
    };
    bool seen_slope = false, seen_bow = false, seen_periodic = false, seen_ripple = false;
    if (w.size() == 2) return fail("a motion needs at least one term (slope, bow, periodic, ripple)");
    std::size_t i = 2;
    // Each term consumes its own word plus count numbers. For "X m slope 3 periodic 2 50 90":
    // slope at index 2 takes w[3] and i becomes 4; periodic takes w[5..7] and i becomes 8, which
    // ends the loop.
    while (i < w.size()) {
        const std::string_view term = w[i];
        bool *seen;
        std::size_t count;
        if (term == "slope") {
            seen = &seen_slope, count = 1;
        } else if (term == "bow") {
            seen = &seen_bow, count = 1;
        } else if (term == "periodic") {
            seen = &seen_periodic, count = 3;
        } else if (term == "ripple") {
            seen = &seen_ripple, count = 3;
        } else {
            return fail("unknown term '" + std::string(term) + "' (slope, bow, periodic, ripple)");
        }
        // The flags are local, so each term may appear once per motion line, and the same term may
        // appear again on another motion line.
        if (*seen) return fail("term '" + std::string(term) + "' given twice");
        *seen = true;
        double v[3];
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t at = i + 1 + k;
            // Running out of words, or reaching another term word, means the term has too few
            // numbers.
            if (at >= w.size() || IsTerm(w[at]))
                return fail(count == 1 ? "'" + std::string(term) + "' takes one number"
                                       : "'" + std::string(term) + "' takes amplitude, period and phase");
            if (!ParseReal(w[at], &v[k])) return fail("'" + std::string(w[at]) + "' is not a finite number");
        }
        if (term == "slope") {
            terms->slope = v[0];
        } else if (term == "bow") {
            terms->bow = v[0];
        } else {
            // Only the period is checked here; a finite amplitude and phase are taken as they are.
            // Without this check, Sine would quietly give 0 for such a term.
            if (!(v[1] > 0)) return fail("the period must be positive");
            const bool ripple = term == "ripple";
            (ripple ? terms->ripple_amplitude : terms->amplitude) = v[0];
            (ripple ? terms->ripple_period : terms->period) = v[1];
            (ripple ? terms->ripple_phase_deg : terms->phase_deg) = v[2];
        }
        i += 1 + count;
    }
    return true;
}

// The names in kMaterials, comma-separated, for fault messages.
std::string MaterialList() {
    std::string s;
    for (const korvo::thermal::Material &m : korvo::thermal::kMaterials)
        s += (s.empty() ? "" : ", ") + std::string(m.name);
    return s;
}

// A coefficient of expansion as a file gives it, ppm/K: no body of a machine or an artefact goes beyond.
constexpr double kMaxAlpha = 100;

// `KEY MATERIAL [A | AX AY AZ]`, the words before `end`: the material and its true coefficients into
// out[0] (out[0..2] when `per_axis`, which takes one for all or one per axis), the material's handbook
// value where none is given.
bool ParseMaterial(const TextLines &lines, std::size_t end, bool per_axis, BodyMaterial out[],
                   TextFault *fault) {
    const std::vector<std::string_view> &w = lines.words();
    const std::string key(w[0]);
    auto fail = [&](std::string message) {
        *fault = {lines.number(), std::move(message)};
        return false;
    };
    // end counts the words in use, so end < 2 means no material word follows the key.
    if (end < 2) return fail("'" + key + "' names a material (" + MaterialList() + ")");
    const korvo::thermal::Material *m = korvo::thermal::MaterialNamed(w[1]);
    if (m == nullptr) return fail("unknown material '" + std::string(w[1]) + "' (" + MaterialList() + ")");
    // The number of coefficient words after the key and the material. 0 takes the handbook value,
    // 1 applies to every entry, and 3 is allowed only when per_axis.
    const std::size_t count = end - 2;
    if (!(count == 0 || count == 1 || (per_axis && count == 3)))
        return fail(per_axis
                        ? "'" + key + "' takes a material and one true coefficient or three (X Y Z), ppm/K"
                        : "'" + key + "' takes a material and its true coefficient, ppm/K");
    const int n = per_axis ? 3 : 1;
    for (int i = 0; i < n; ++i) {
        double alpha = m->alpha_ppm;
        if (count > 0) {
            // With three coefficients each axis reads its own word; with one, every axis reuses
            // w[2]. For example, "scales steel 11" fills out[0..2] with 11.
            const std::string_view word = w[2 + (count == 3 ? i : 0)];
            if (!ParseReal(word, &alpha)) return fail("'" + std::string(word) + "' is not a finite number");
            // Only a coefficient written in the file is bounded; the handbook value from m is used
            // as it stands.
            if (std::fabs(alpha) > kMaxAlpha)
                return fail("a coefficient of expansion beyond 100 ppm/K is no machine's");
        }
        out[i] = {std::string(m->name), alpha};
    }
    return true;
}

}  // namespace

// r starts from RoomProfile defaults with only the gradient taken from base. A line without
// "gradient" therefore keeps base's gradient, while drift and cycle fall back to the defaults.
// *out is written only when every word parses.
bool ParseRoom(const std::vector<std::string_view> &words, const RoomProfile &base, RoomProfile *out,
               std::string *error) {
    RoomProfile r;
    r.gradient_k_per_m = base.gradient_k_per_m;
    auto fail = [&](std::string message) {
        *error = std::move(message);
        return false;
    };
    // Returns false past the end of the words, so a keyword at the end of the line reports its
    // missing numbers.
    auto real = [&](std::size_t i, double *v) {
        if (i >= words.size()) return false;
        return ParseReal(words[i], v);
    };
    if (words.empty() || !real(0, &r.air_c))
        return fail(
            "a room takes its air temperature T0 first: T0 [drift D] [cycle A PERIOD_H] [gradient G]");
    if (!(r.air_c >= 0 && r.air_c <= 50)) return fail("the air must lie within 0..50 C");
    bool seen_drift = false, seen_cycle = false, seen_gradient = false;
    std::size_t i = 1;
    while (i < words.size()) {
        const std::string_view key = words[i];
        bool *seen = key == "drift"      ? &seen_drift
                     : key == "cycle"    ? &seen_cycle
                     : key == "gradient" ? &seen_gradient
                                         : nullptr;
        if (seen == nullptr)
            return fail("unknown room word '" + std::string(key) + "' (drift, cycle, gradient)");
        if (*seen) return fail("'" + std::string(key) + "' given twice");
        *seen = true;
        // cycle takes two numbers and advances three words; drift and gradient take one and
        // advance two. For "20 drift 0.5 cycle 1 24": air 20, then i goes 1 to 3 to 6, which ends
        // the loop.
        if (key == "cycle") {
            if (!real(i + 1, &r.cycle_k) || !real(i + 2, &r.cycle_h))
                return fail("'cycle' takes an amplitude in K and a period in lab hours");
            if (!(r.cycle_k >= 0 && r.cycle_k <= 20))
                return fail("the cycle's amplitude must lie within 0..20 K");
            if (!(r.cycle_h >= 0.01 && r.cycle_h <= 1000))
                return fail("the cycle's period must lie within 0.01..1000 lab hours");
            i += 3;
            continue;
        }
        double v;
        if (!real(i + 1, &v))
            return fail(key == "drift" ? "'drift' takes K per lab hour" : "'gradient' takes K per metre");
        if (key == "drift") {
            if (!(std::fabs(v) <= 20)) return fail("the drift must lie within -20..20 K per hour");
            r.drift_k_per_h = v;
        } else {
            if (!(std::fabs(v) <= 20)) return fail("the gradient must lie within -20..20 K per metre");
            r.gradient_k_per_m = v;
        }
        i += 2;
    }
    *out = r;
    return true;
}

namespace {

// Gives 0 for a zero amplitude or a non-positive period, so terms left unset add nothing. The
// phase is in degrees; p and the period share one unit.
double Sine(double amplitude, double period, double phase_deg, double p) {
    if (amplitude == 0 || !(period > 0)) return 0;
    return amplitude * std::sin(2.0 * std::numbers::pi * p / period + phase_deg * std::numbers::pi / 180.0);
}

}  // namespace

// Slope counts per 1000 units of p. The bow is a parabola that is zero at both ends and equals bow
// at mid-travel. For example, slope 2, bow 3, p 500 and travel 1000 give 1 + 3 = 4 before the
// sines.
double ErrorTerms::At(double p, double travel) const {
    double v = slope * p / 1000.0;
    // Without a positive travel, p cannot be normalised, so the bow is skipped.
    if (bow != 0 && travel > 0) {
        const double u = p / travel;
        v += bow * 4.0 * u * (1.0 - u);
    }
    return v + Sine(amplitude, period, phase_deg, p) +
           Sine(ripple_amplitude, ripple_period, ripple_phase_deg, p);
}

// Builds into the local e and copies it to *out only at the end, so *out is left unchanged on any
// fault.
bool ParseMachineErrors(std::string_view text, MachineErrors *out, TextFault *fault) {
    MachineErrors e;
    bool seen_travel = false, seen_square = false, seen_pre = false, seen_noise = false, seen_twist = false,
         seen_sag = false, seen_room = false, seen_clock = false, seen_rated = false, seen_scales = false,
         seen_bridge = false, seen_table = false;
    // One flag per axis and motion, so each motion line may appear once in a file.
    bool seen_motion[kAxes][kMotions] = {};
    TextLines lines(text);
    std::vector<double> n;
    auto fail = [&](std::string message) {
        *fault = {lines.number(), std::move(message)};
        return false;
    };
    // Marks a key as given; false when it was given before.
    auto once = [&](bool *seen) {
        if (*seen) return false;
        *seen = true;
        return true;
    };

    while (lines.Next()) {
        const std::vector<std::string_view> &w = lines.words();
        const std::string key(w[0]);
        if (const int axis = AxisOf(w[0]); axis >= 0) {
            if (w.size() < 2) return fail("axis " + key + " needs a motion (" + MotionList(axis) + ")");
            const int motion = MotionOf(axis, w[1]);
            if (motion < 0)
                return fail("axis " + key + " has no motion '" + std::string(w[1]) + "' (" +
                            MotionList(axis) + ")");
            if (!once(&seen_motion[axis][motion]))
                return fail(key + " " + std::string(w[1]) + " given twice");
            if (!ParseTerms(lines, &e.motion[axis][motion], fault)) return false;
            continue;
        }

        if (key == "travel") {
            if (!once(&seen_travel)) return fail("'travel' given twice");
            if (!Numbers(lines, 1, &n, fault)) return false;
            if (n.size() != 3) return fail("'travel' takes X Y Z in mm");
            for (int a = 0; a < kAxes; ++a) {
                if (!(n[a] > 0)) return fail("a travel must be positive");
                e.travel[a] = n[a];
            }
        } else if (key == "squareness") {
            if (!once(&seen_square)) return fail("'squareness' given twice");
            if (!Numbers(lines, 1, &n, fault)) return false;
            if (n.size() != 3) return fail("'squareness' takes XY XZ YZ in urad");
            for (int i = 0; i < 3; ++i)
                e.squareness_urad[i] = n[i];
        } else if (key == "pretravel") {
            if (!once(&seen_pre)) return fail("'pretravel' given twice");
            if (!Numbers(lines, 1, &n, fault)) return false;
            if (n.size() != 2) return fail("'pretravel' takes A B in um");
            // Since cos ranges over -1..1, A >= |B| keeps A + B cos(3 phi) from going negative; A
            // 5 and B -3 give a minimum of 2.
            if (!(n[0] >= std::fabs(n[1])))
                return fail("the pre-travel A + B cos(3 phi) must not go negative: A >= |B|");
            e.pretravel_um[0] = n[0];
            e.pretravel_um[1] = n[1];
        } else if (key == "noise") {
            if (!once(&seen_noise)) return fail("'noise' given twice");
            if (!Numbers(lines, 1, &n, fault)) return false;
            if (n.size() != 1) return fail("'noise' takes one standard deviation in um");
            if (!(n[0] >= 0)) return fail("the noise must not be negative");
            e.noise_um = n[0];
        } else if (key == "twist" || key == "sag") {
            const bool twist = key == "twist";
            if (!once(twist ? &seen_twist : &seen_sag)) return fail("'" + key + "' given twice");
            if (!Numbers(lines, 1, &n, fault)) return false;
            if (n.size() != 1) return fail("'" + key + "' takes one number in " + (twist ? "urad" : "um"));
            (twist ? e.twist_urad : e.sag_um) = n[0];
        } else if (key == "room") {
            if (!once(&seen_room)) return fail("'room' given twice");
            std::string message;
            // Passes the words after the key with a default base, so the gradient's default comes
            // from RoomProfile{}.
            const std::vector<std::string_view> rest(w.begin() + 1, w.end());
            if (!ParseRoom(rest, RoomProfile{}, &e.thermal.room, &message)) return fail(message);
        } else if (key == "clock") {
            if (!once(&seen_clock)) return fail("'clock' given twice");
            if (!Numbers(lines, 1, &n, fault)) return false;
            if (n.size() != 1 || !(n[0] >= 1 && n[0] <= 3600))
                return fail("'clock' takes one factor within 1..3600: lab seconds per wall second");
            e.thermal.clock = n[0];
        } else if (key == "rated") {
            if (!once(&seen_rated)) return fail("'rated' given twice");
            if (!Numbers(lines, 1, &n, fault)) return false;
            if (n.size() != 4)
                return fail("'rated' takes TMIN TMAX (C), a rate of change (K/h) and a gradient (K/m)");
            if (!(n[0] < n[1]) || !(n[2] > 0) || !(n[3] > 0))
                return fail("the rated range must have TMIN < TMAX, and the rate and gradient be positive");
            e.thermal.has_rated = true;
            e.thermal.rated = {n[0], n[1], n[2], n[3]};
        } else if (key == "scales" || key == "table") {
            const bool scales = key == "scales";
            if (!once(scales ? &seen_scales : &seen_table)) return fail("'" + key + "' given twice");
            // scales fills three materials, one per axis; table fills a single one.
            if (!ParseMaterial(lines, w.size(), scales, scales ? e.thermal.scale : &e.thermal.table, fault))
                return false;
        } else if (key == "bridge") {
            if (!once(&seen_bridge)) return fail("'bridge' given twice");
            // "depth H" must be the last two words, and the material words come before them. For
            // "bridge granite 6 depth 200": size 5, depth_at 3, so ParseMaterial sees end 3 and
            // one coefficient.
            const std::size_t depth_at = w.size() >= 2 ? w.size() - 2 : 0;
            double depth = 0;
            if (w.size() < 4 || w[depth_at] != "depth" || !ParseReal(w[depth_at + 1], &depth))
                return fail("'bridge' takes a material, its true coefficient (optional) and 'depth H' in mm");
            if (!(depth > 0)) return fail("the bridge's depth must be positive");
            if (!ParseMaterial(lines, depth_at, false, &e.thermal.bridge, fault)) return false;
            e.thermal.bridge_depth_mm = depth;
        } else if (key == "seed") {
            return fail("a machine file has no seed: the seed comes from the run (kvboard --seed N)");
        } else {
            return fail("unknown key '" + key +
                        "' (travel, squareness, pretravel, noise, twist, sag, X, Y, Z, room, clock, "
                        "rated, scales, bridge, table)");
        }
    }
    if (!seen_travel) {
        *fault = {0, "no 'travel' line: the axes' travels are required"};
        return false;
    }
    *out = e;
    return true;
}

bool LoadMachineErrors(const std::string &path, MachineErrors *out, TextFault *fault) {
    // Rejects a file larger than kMaxFileMiB before parsing it with ParseMachineErrors.
    return LoadTextFile(path, kMaxFileMiB, "machine file", ParseMachineErrors, out, fault);
}

// Squareness is converted to radians once here. The generator is seeded from the run seed derived
// with "probe", so one run seed always gives the same noise sequence.
ErrorModel::ErrorModel(const MachineErrors &errors, std::uint64_t run_seed)
    : errors_(errors),
      squareness_{errors.squareness_urad[0] * kRadPerUrad, errors.squareness_urad[1] * kRadPerUrad,
                  errors.squareness_urad[2] * kRadPerUrad},
      ideal_(false),
      rng_(korvo::seed::Derive(run_seed, "probe")) {}

// Evaluates every motion of the axis at the mount's coordinate along that axis, in file units. The
// X axis adds its couplings, and the last loop converts each component to rad or mm according to
// kComponent.
void ErrorModel::Motions(int axis, const Vec3 &mount, double out[kMotions]) const {
    using korvo::kinematics::kAxisX;
    using korvo::kinematics::kRoll;
    using korvo::kinematics::kStraightness2;
    double v[kMotions];
    for (int k = 0; k < kMotions; ++k)
        v[k] = errors_.motion[axis][k].At(mount[axis], errors_.travel[axis]);
    if (axis == kAxisX) {
        // u is X's fraction of its travel. Twist adds roll in proportion to both the X and Y
        // fractions; at mid X and mid Y, roll gains a quarter of twist. Sag lowers straightness2
        // along the X parabola, fully at z 0 and not at all at full Z travel.
        const double u = mount.x / errors_.travel[0];
        v[kRoll] += errors_.twist_urad * u * (mount.y / errors_.travel[1]);
        v[kStraightness2] -= errors_.sag_um * 4.0 * u * (1.0 - u) * (1.0 - mount.z / errors_.travel[2]);
        if (bridge_bow_um_ != 0) {
            // The beam bows up by B 4 u (1 - u) um; the carriage tilts with its slope dz/dx, and a
            // rotation about +Y turns +X downward: the pitch is -dz/dx (um per mm is 1000 urad).
            v[kStraightness2] += bridge_bow_um_ * 4.0 * u * (1.0 - u);
            // The slope of B 4 u (1 - u) is B 4 (1 - 2u) / travel um per mm. It is zero at
            // mid-beam and ±4B/travel at the ends, and the factor 1000 turns it into urad.
            v[korvo::kinematics::kPitch] -=
                bridge_bow_um_ * 4.0 * (1.0 - 2.0 * u) / errors_.travel[0] * 1000.0;
        }
    }
    for (int k = 0; k < kMotions; ++k)
        out[k] = v[k] * (kComponent[axis][k].rotation ? kRadPerUrad : kMmPerUm);
}

Vec3 ErrorModel::TipError(const Vec3 &axes, const Vec3 &stylus) const {
    // An ideal model reports no error at all.
    if (ideal_) return {};
    return korvo::kinematics::TipError(
        axes, stylus, squareness_, [this](int axis, const Vec3 &m, double *out) { Motions(axis, m, out); });
}

// Looks for the fixed point s = t - E(s) by iteration. It stops once every component's step is
// within kSettled, or after kMaxSteps, and returns the last iterate.
Vec3 ErrorModel::ScaleReading(const Vec3 &true_tip, const Vec3 &stylus) const {
    // s = t - E(s): E changes by parts per million of a change in s, so each step gains about five digits.
    constexpr int kMaxSteps = 8;
    constexpr double kSettled = 1e-13;  // mm
    Vec3 s = true_tip;
    for (int i = 0; i < kMaxSteps; ++i) {
        const Vec3 next = true_tip - TipError(s, stylus);
        const Vec3 step = next - s;
        s = next;
        if (std::fabs(step.x) <= kSettled && std::fabs(step.y) <= kSettled && std::fabs(step.z) <= kSettled)
            break;
    }
    return s;
}

double ErrorModel::PreTravel(const Vec3 &direction, const Vec3 &stylus) const {
    using korvo::kinematics::Cross;
    using korvo::kinematics::Dot;
    const double a = errors_.pretravel_um[0] * kMmPerUm;
    const double b = errors_.pretravel_um[1] * kMmPerUm;
    const double length = std::sqrt(Dot(direction, direction));
    // A zero or non-finite direction gets the plain constant A.
    if (!(length > 0)) return a;
    const Vec3 d = direction * (1.0 / length);

    const double stylus_length = std::sqrt(Dot(stylus, stylus));
    // A zero-length stylus is taken as pointing along -Z.
    const Vec3 u = stylus_length > 0 ? stylus * (1.0 / stylus_length) : Vec3{0, 0, -1};
    // The angle's zero: X across the stylus, or Y when the stylus lies (nearly) along X.
    Vec3 ref{1, 0, 0};
    Vec3 across = ref - u * Dot(ref, u);
    // across has squared length 1 - (ref·u)²; below 0.25, u lies within 30 degrees of X, so Y is
    // used to keep e1 well defined.
    if (Dot(across, across) < 0.25) {
        ref = {0, 1, 0};
        across = ref - u * Dot(ref, u);
    }
    const Vec3 e1 = across * (1.0 / std::sqrt(Dot(across, across)));
    const Vec3 e2 = Cross(u, e1);
    // c and s are the direction's components across the stylus, and lateral is the sine of its
    // angle to the stylus axis. A push straight along the stylus gets A; a push along e1 gets A +
    // B.
    const double c = Dot(d, e1), s = Dot(d, e2);
    const double lateral = std::sqrt(c * c + s * s);
    if (!(lateral > 0)) return a;
    return a + b * std::cos(3.0 * std::atan2(s, c)) * lateral;
}

double ErrorModel::Noise() {
    // The second value of the previous pair is returned before any new bits are drawn.
    if (spare_ready_) {
        spare_ready_ = false;
        return spare_;
    }
    // Box-Muller from the generator's own bits: std::normal_distribution's algorithm is the library's to
    // choose, the Mersenne twister's output is fixed by its definition.
    constexpr double kUnit = 1.0 / 9007199254740992.0;                  // 2^-53
    // Each value takes the top 53 bits of a draw; flipping u1 into (0, 1] keeps the log finite.
    const double u1 = 1.0 - static_cast<double>(rng_() >> 11) * kUnit;  // (0, 1]
    const double u2 = static_cast<double>(rng_() >> 11) * kUnit;        // [0, 1)
    // Scaled by the noise's standard deviation in mm. A noise of zero gives zeros but still
    // consumes two draws per pair.
    const double r = std::sqrt(-2.0 * std::log(u1)) * errors_.noise_um * kMmPerUm;
    const double angle = 2.0 * std::numbers::pi * u2;
    spare_ = r * std::sin(angle);
    spare_ready_ = true;
    return r * std::cos(angle);
}

double ErrorModel::TriggerTravel(const Vec3 &direction, const Vec3 &stylus) {
    // Pre-travel and noise, both in mm; each call advances the noise state.
    return PreTravel(direction, stylus) + Noise();
}

}  // namespace kvboard::errors
