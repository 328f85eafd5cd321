/*
 * Turns the measuring volume, gauge directions and probed tip centres into the acceptance figures:
 * the gauge positions and nominal lengths, lengths from pairs of end touches, zones per value, and
 * the length and probing verdicts. EvaluateLengths works in two loops: the first judges every
 * first value and counts those outside, and the second applies the re-measurement rule once that
 * count is known for the whole set. SetupsToRemeasure reads the same counts from a verdict, so a
 * caller measures those set-ups again and then evaluates again. Nothing is kept between calls.
 */
#include "suite/cell/acceptance.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

namespace korvo::cell::acceptance {

namespace {

// Errors are differences of millimetre values, scaled by this to micrometres.
constexpr double kUmPerMm = 1000;

double Radians(double degrees) {
    return degrees * std::numbers::pi / 180;
}

}  // namespace

Zone Judge(double value_um, double mpe_um, double u_um) {
    const double v = std::fabs(value_um);
    // With MPE 2.0 and U 0.3: |1.6| conforms, |1.8| is uncertain (above 1.7, not above 2.3), and
    // |2.4| is outside. A NaN fails both comparisons.
    if (v <= mpe_um - u_um) return Zone::kConforms;
    if (v <= mpe_um + u_um) return Zone::kUncertain;
    return Zone::kOutside;  // also a value that is no number
}

std::vector<Position> PlanPositions(const Volume &v) {
    const Vec centre = (v.min + v.max) * 0.5;
    const Vec size = v.max - v.min;
    std::vector<Position> out;
    struct Diagonal {
        const char *name;
        double sx, sy;
    };
    for (const Diagonal d : {Diagonal{"diagonal +x+y+z", 1, 1}, Diagonal{"diagonal -x+y+z", -1, 1},
                             Diagonal{"diagonal +x-y+z", 1, -1}, Diagonal{"diagonal -x-y+z", -1, -1}}) {
        // z is always +size.z, so every diagonal direction has z > 0. In a 1000 x 800 x 600 box
        // the travel is sqrt(1000² + 800² + 600²) ≈ 1414.2 mm.
        const Vec along{d.sx * size.x, d.sy * size.y, size.z};
        out.push_back({d.name, centre, along.Unit(), along.Length()});
    }
    out.push_back({"x", centre, {1, 0, 0}, size.x});
    out.push_back({"y", centre, {0, 1, 0}, size.y});
    out.push_back({"z", centre, {0, 0, 1}, size.z});
    return out;
}

bool PlanLengths(double travel, std::array<double, kLengthsPerPosition> *lengths) {
    const double at_least = kLongestShare * travel;
    // The negated test also rejects a NaN travel.
    if (!(at_least > kShortestLength)) return false;
    // For a travel of 1000: at_least is 660 and longest is 660. The step is (660 - 25) / 4 =
    // 158.75, giving 25, 184, 343, 501 and 660.
    const double longest = std::ceil(at_least / 10) * 10;
    const double step = (longest - kShortestLength) / (kLengthsPerPosition - 1);
    for (int i = 0; i < kLengthsPerPosition; ++i)
        (*lengths)[i] = std::round(kShortestLength + step * i);
    return true;
}

int PositionOf(Vec direction, const std::vector<Position> &positions, double tolerance_deg) {
    const Vec d = direction.Unit();
    const double cos_tol = std::cos(Radians(tolerance_deg));
    for (std::size_t i = 0; i < positions.size(); ++i)
        if (std::fabs(Dot(d, positions[i].direction)) >= cos_tol) return static_cast<int>(i);
    return -1;
}

std::string ErrorName(double tip_offset_mm) {
    // Rounds to whole millimetres: 75.4 gives "E75" and 0 gives "E0".
    return "E" + std::to_string(static_cast<long>(std::lround(tip_offset_mm)));
}

double GaugeLength(const EndTouch &a, const EndTouch &b, Vec axis, double tip_radius) {
    return GaugeLength(a, tip_radius, b, tip_radius, axis);
}

double GaugeLength(const EndTouch &a, double radius_a, const EndTouch &b, double radius_b, Vec axis) {
    const Vec ca = ContactPoint(a.centre, a.approach, radius_a);
    const Vec cb = ContactPoint(b.centre, b.approach, radius_b);
    // The absolute value makes the result independent of which touch is passed as a and of the
    // sense of axis.
    return std::fabs(Dot(cb - ca, axis.Unit()));
}

LengthVerdict EvaluateLengths(const std::vector<LengthMeasurement> &measurements, const Limits &limits) {
    LengthVerdict v;
    v.e0_pass = v.r0_pass = true;
    std::map<int, double> longest;  // per position, its longest calibrated length
    for (const LengthMeasurement &m : measurements)
        longest[m.position] = std::max(longest[m.position], m.calibrated_mm);
    for (const LengthMeasurement &m : measurements) {
        LengthResult r;
        r.m = m;
        r.mpe_um = limits.Mpe(m.calibrated_mm, m.tip_offset_mm);
        // Exact equality holds because the longest value was copied from these same fields.
        r.longest = m.calibrated_mm == longest[m.position];
        double lo = INFINITY, hi = -INFINITY;
        for (const double measured : m.measured_mm) {
            const double e = (measured - m.calibrated_mm) * kUmPerMm;
            r.e0_um.push_back(e);
            r.zones.push_back(Judge(e, r.mpe_um, m.u_um));
            ++v.errors;
            // Uncertain values count as outside here, as well as those proven outside.
            if (r.zones.back() != Zone::kConforms) {
                r.outside = true;
                ++v.errors_outside;
            }
            if (r.zones.back() == Zone::kOutside) ++v.errors_proven_outside;
            const double ratio = std::fabs(e) / r.mpe_um;
            v.worst_ratio = std::max(v.worst_ratio, ratio);
            if (r.longest) v.worst_ratio_longest = std::max(v.worst_ratio_longest, ratio);
            lo = std::min(lo, measured);
            hi = std::max(hi, measured);
        }
        for (const double measured : m.remeasured_mm)
            r.remeasured_e0_um.push_back((measured - m.calibrated_mm) * kUmPerMm);
        for (const std::vector<bool> *marks : {&m.marked, &m.remarked})
            v.marked += static_cast<int>(std::count(marks->begin(), marks->end(), true));
        // With no values, lo and hi stay infinite, so R0 is set to 0 instead.
        r.r0_um = m.measured_mm.empty() ? 0 : (hi - lo) * kUmPerMm;
        v.worst_r0_um = std::max(v.worst_r0_um, r.r0_um);
        v.results.push_back(std::move(r));
    }
    // Examples: 105 values allow 5, 35 values allow 1, and 20 values allow none.
    v.allowed_outside = AllowedOutside(v.errors);
    const bool rule_applies = v.errors_outside <= v.allowed_outside;
    for (LengthResult &r : v.results) {
        bool e0_ok = !r.e0_um.empty() && !r.outside;
        // The values measured again replace the first judgement only when the whole set is within
        // the allowance. They must number at least kRemeasureRepeats and each must conform;
        // otherwise an outside result stays failed.
        if (r.outside && rule_applies && !r.remeasured_e0_um.empty()) {
            ++v.remeasured;
            e0_ok = static_cast<int>(r.remeasured_e0_um.size()) >= kRemeasureRepeats;
            for (const double e : r.remeasured_e0_um)
                e0_ok = e0_ok && Judge(e, r.mpe_um, r.m.u_um) == Zone::kConforms;
        }
        const bool r0_ok = !r.e0_um.empty() && r.r0_um <= limits.r0_um;
        r.within = e0_ok && r0_ok;
        v.e0_pass = v.e0_pass && e0_ok;
        v.r0_pass = v.r0_pass && r0_ok;
    }
    // The loops leave both verdicts true when there is nothing to judge, so they are cleared here.
    if (measurements.empty()) v.e0_pass = v.r0_pass = false;
    return v;
}

std::vector<int> SetupsToRemeasure(const LengthVerdict &verdict) {
    std::vector<int> out;
    // The same allowance test as in EvaluateLengths, plus at least one value outside.
    if (verdict.errors_outside == 0 || verdict.errors_outside > verdict.allowed_outside) return out;
    for (std::size_t i = 0; i < verdict.results.size(); ++i)
        if (verdict.results[i].outside) out.push_back(static_cast<int>(i));
    return out;
}

std::vector<Vec> ProbingPattern() {
    std::vector<Vec> out;
    for (const Ring &ring : kProbingRings) {
        const double polar = Radians(ring.polar_deg);
        for (int k = 0; k < ring.points; ++k) {
            // The 45 degree ring gives azimuths 22.5, 67.5, … 337.5.
            const double azimuth = Radians(ring.first_azimuth_deg + 360.0 * k / ring.points);
            out.push_back(
                {std::sin(polar) * std::cos(azimuth), std::sin(polar) * std::sin(azimuth), std::cos(polar)});
        }
    }
    return out;
}

int EvaluateProbing(const std::vector<Vec> &tip_centres, double tip_radius, const TestSphere &sphere,
                    const Limits &limits, ProbingResult *out) {
    SphereFit path;
    // On a fit failure the function returns before *out is written.
    if (const int rc = FitSphere(tip_centres, &path); rc != kFitOk) return rc;
    ProbingResult r;
    r.sphere = SphereFromTipCentres(path, tip_radius);
    // The radial deviations of the contacts from their sphere are those of the centres from theirs: the
    // tip moves every one by the same radius.
    r.pform_um = path.form * kUmPerMm;
    // A fitted radius of 12.5003 against a calibrated 25.0000 mm gives a PSize of +0.6 um.
    r.psize_um = (2 * r.sphere.radius - sphere.diameter_mm) * kUmPerMm;
    r.pform_zone = Judge(r.pform_um, limits.pform_um, sphere.form_um);
    r.psize_zone = Judge(r.psize_um, limits.psize_um, sphere.u_diameter_um);
    r.pass = r.pform_zone == Zone::kConforms && r.psize_zone == Zone::kConforms;
    *out = r;
    return kFitOk;
}

}  // namespace korvo::cell::acceptance
