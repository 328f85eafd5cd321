// The acceptance tests of the machine, in the manner of ISO 10360: the length measuring error E0
// (ISO 10360-2) on calibrated gauges with two parallel end faces, and the probing error PForm and PSize
// (ISO 10360-5) on a calibrated test sphere. The arithmetic only: the plans (positions, lengths, the
// probing pattern), the values measured from probed tip centres, the errors and the verdict. No I/O.
//
// Units: positions and lengths in millimetres, errors and limits in micrometres (names ending in _um).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "suite/cell/fit.h"

namespace korvo::cell::acceptance {

// ---- What the machine declares ----

// The limits the acceptance holds the machine to. MPE_E0 = +-(A + L/K) um with L in mm; R0 is the range of
// the repeated measurements of one length; PForm and PSize as ISO 10360-5 defines them. A length measured
// with a tip offset from the ram axis is an E with that offset (E75 for 75 mm), held to its own MPE of the
// same form.
struct Limits {
    double e0_a_um = 1.8;
    double e0_k = 300;
    double offset_mm = 75;  // the tip offset of the declared E_offset
    double eo_a_um = 2.2;
    double eo_k = 300;
    double r0_um = 1.0;
    double pform_um = 1.5;
    double psize_um = 0.5;  // |PSize| at most

    // MPE_E0 for a length of `length_mm`, um.
    double MpeE0(double length_mm) const { return e0_a_um + length_mm / e0_k; }
    // The MPE of a length measured with a tip offset `tip_offset_mm` from the ram axis (0: MPE_E0).
    double Mpe(double length_mm, double tip_offset_mm) const {
        return tip_offset_mm > 0 ? eo_a_um + length_mm / eo_k : MpeE0(length_mm);
    }
};

// The standard name of a length measuring error with a tip `tip_offset_mm` off the ram axis: "E0", or "E"
// and the offset in whole millimetres ("E75").
std::string ErrorName(double tip_offset_mm);

// The simulated machine's declaration.
inline constexpr Limits kDeclared{};

// ---- The decision rule ----

// Where a test value lies against its limit when the test's uncertainty U (k = 2) is taken into account,
// in the manner of ISO 14253-1. The machine's maker proves conformance, so U is subtracted: a value
// conforms only within the conformance zone, |value| <= MPE - U. Between MPE - U and MPE + U neither
// conformance nor non-conformance is proven; beyond MPE + U non-conformance is proven.
enum class Zone { kConforms, kUncertain, kOutside };

// The zone of the test value `value_um` (its magnitude counts) against `mpe_um` with the uncertainty
// `u_um`.
Zone Judge(double value_um, double mpe_um, double u_um);

// The re-measurement rule of ISO 10360-2: when at most 5 of the 105 E0 values of the full test (7
// positions x 5 lengths x 3) lie outside the conformance zone, the set-ups of those values are measured
// again, 3 times each, and the test passes when every value measured again conforms. A run of part of
// the test allows the same share, rounded down (none for fewer than 21 values). More values outside than
// that fail the test without a second measurement.
inline constexpr int kRuleOutside = 5;
inline constexpr int kRuleValues = 105;
inline constexpr int kRemeasureRepeats = 3;

// How many of `values` E0 values may lie outside the conformance zone and be measured again.
inline int AllowedOutside(int values) {
    return values * kRuleOutside / kRuleValues;
}

// ---- Length measuring error E0 ----

// The measuring volume the tip reaches: a box with edges along the machine axes.
struct Volume {
    Vec min, max;
};

// One position of the gauge: a line through the volume's centre.
struct Position {
    std::string name;  // "diagonal +x+y+z", ..., "x", "y", "z"
    Vec centre;
    Vec direction;      // unit, with z >= 0 (the diagonals) or along +x, +y, +z
    double travel = 0;  // length of the line inside the volume, mm
};

inline constexpr int kPositions = 7;
inline constexpr int kLengthsPerPosition = 5;
inline constexpr int kRepeats = 3;

// The 7 positions: the 4 space diagonals (from the corners at z = min toward the opposite corners: from
// (min x, min y), (max x, min y), (min x, max y), (max x, max y)), then one parallel to each axis, all
// through the centre.
std::vector<Position> PlanPositions(const Volume &volume);

// The shortest gauge, mm; the rule wants it under 30 mm.
inline constexpr double kShortestLength = 25;
// The longest gauge is at least this share of the travel along its line.
inline constexpr double kLongestShare = 0.66;

// The 5 nominal lengths for a line of `travel` mm: from kShortestLength to the smallest whole ten of mm
// not below 66 % of the travel, evenly spaced and each rounded to a whole mm. False when the line is too
// short for the rule (66 % of it not above the shortest length).
bool PlanLengths(double travel, std::array<double, kLengthsPerPosition> *lengths);

// The index of the position in `positions` whose line is parallel (either sense) to `direction` within
// `tolerance_deg`, or -1.
int PositionOf(Vec direction, const std::vector<Position> &positions, double tolerance_deg = 1.0);

// One end face of a gauge as probed: the tip centre at the trigger and the unit direction the tip came
// along (into the face).
struct EndTouch {
    Vec centre;
    Vec approach;
};

// The length between two end faces probed from their own sides (bidirectional): each contact is the tip
// centre plus the effective tip radius along its approach, and the length is the distance between the two
// contacts along the gauge's axis `axis` (any length). A tip radius too small by d makes the length short
// by 2d: the probe's size error enters the result.
double GaugeLength(const EndTouch &a, const EndTouch &b, Vec axis, double tip_radius);
// The same with each face probed by its own tip of effective radius `radius_a`, `radius_b`.
double GaugeLength(const EndTouch &a, double radius_a, const EndTouch &b, double radius_b, Vec axis);

// The repeated measurements of one gauge in one position.
struct LengthMeasurement {
    int position = 0;  // index into the plan's positions
    std::string gauge;
    double calibrated_mm = 0;
    std::vector<double> measured_mm;      // kRepeats of them
    double u_um = 0;                      // the certificate's U (k = 2) of the calibrated length
    std::vector<double> remeasured_mm{};  // kRemeasureRepeats of them when the rule measured it again
    // The tips that probed the end faces (the one toward -axis, then the one toward +axis), and the
    // larger of their offsets from the ram axis (mm), which names the error: E0, E75.
    std::string minus_tip = {};
    std::string plus_tip = {};
    double tip_offset_mm = 0;
    // Beside measured_mm and remeasured_mm: the value was taken while a temperature of the thermal
    // compensation was outside its limits (missing: not marked). Its correction is then incomplete.
    std::vector<bool> marked = {};
    std::vector<bool> remarked = {};
};

// One measurement's figures.
struct LengthResult {
    LengthMeasurement m;
    std::vector<double> e0_um;  // measured - calibrated, each (an E0, or an E with the tip's offset)
    std::vector<Zone> zones;    // of each value against the MPE of its name with U
    std::vector<double> remeasured_e0_um;
    double mpe_um = 0;     // the MPE of its name (MPE_E0, MPE_E75) at the calibrated length
    double r0_um = 0;      // range of the measured lengths
    bool longest = false;  // the longest gauge of its position
    bool outside = false;  // one of its first values lies outside the conformance zone
    bool within = false;   // its values conform (or, by the rule, those measured again) and R0 is within
};

struct LengthVerdict {
    std::vector<LengthResult> results;
    int errors = 0;                  // E0 values in all (the first measurements)
    int errors_outside = 0;          // of them outside the conformance zone |E0| <= MPE - U
    int errors_proven_outside = 0;   // of them beyond MPE + U
    int allowed_outside = 0;         // AllowedOutside(errors)
    int remeasured = 0;              // set-ups measured again under the rule
    double worst_ratio = 0;          // largest |E0| / MPE (the first measurements)
    double worst_ratio_longest = 0;  // the same over the longest gauge of each position
    double worst_r0_um = 0;
    int marked = 0;        // values (first and measured again) taken with a temperature out of limits
    bool e0_pass = false;  // every E0 conforms, or the rule's measurements again do
    bool r0_pass = false;  // every R0 within its limit
    bool pass() const { return e0_pass && r0_pass; }
};

// The errors and the verdict of a set of measurements, with the decision rule and the re-measurement
// rule above (values measured again count only when the rule allows them). A measurement without values
// counts as failed. Marked values are judged as any other and counted: the verdict says so beside them.
LengthVerdict EvaluateLengths(const std::vector<LengthMeasurement> &measurements, const Limits &limits);

// The indices (into the verdict's results) of the set-ups the re-measurement rule measures again: those
// with a first value outside the conformance zone, when there are some and at most allowed_outside; else
// none.
std::vector<int> SetupsToRemeasure(const LengthVerdict &verdict);

// ---- Probing error ----

inline constexpr int kProbingPoints = 25;

// One ring of the probing pattern: its angle from the pole, its points evenly spread in azimuth from the
// first's. Each ring is turned 22.5 degrees against the one before.
struct Ring {
    double polar_deg;
    int points;
    double first_azimuth_deg;
};
inline constexpr Ring kProbingRings[] = {
    {0, 1, 0},      // the pole
    {22.5, 4, 0},   // 0, 90, 180, 270
    {45, 8, 22.5},  // 22.5, 67.5, ...
    {67.5, 4, 45},  // 45, 135, 225, 315
    {90, 8, 67.5},  // the equator: 67.5, 112.5, ... (the same azimuths as the 45 degree ring)
};
static_assert([] {
    int n = 0;
    for (const Ring &r : kProbingRings)
        n += r.points;
    return n;
}() == kProbingPoints);

// The 25 unit directions from the sphere's centre to the probed points, ring by ring as above. The pole is
// +Z (along a vertical stylus); the azimuth counts from +X toward +Y.
std::vector<Vec> ProbingPattern();

struct ProbingResult {
    SphereFit sphere;     // the test sphere as measured (the tip removed)
    double pform_um = 0;  // range of the radial deviations from the least-squares sphere
    double psize_um = 0;  // fitted minus calibrated diameter
    Zone pform_zone = Zone::kOutside, psize_zone = Zone::kOutside;
    bool pass = false;  // both conform
};

// The test sphere as its certificate states it: the calibrated diameter, its U and the bound of its form
// error (the U of PForm: the sphere's own form enters the range).
struct TestSphere {
    double diameter_mm = 0;
    double u_diameter_um = 0;
    double form_um = 0;
};

// The probing error from the tip centres of the touches on the test sphere, with the qualified tip radius,
// judged with the certificate's uncertainties. Returns kFitOk, or the fit's failure (*out then untouched).
int EvaluateProbing(const std::vector<Vec> &tip_centres, double tip_radius, const TestSphere &sphere,
                    const Limits &limits, ProbingResult *out);

}  // namespace korvo::cell::acceptance
