/*
 * Checks one stretch of a run against the rated conditions and gathers each breach as a phrase,
 * with the phrases joined by "; ".
 */
#include "suite/cell/temperatures.h"

#include <cmath>

#include "suite/cell/format.h"

namespace korvo::cell {

std::string OutsideRated(const RatedConditions &rated, const Temperatures &start, const Temperatures &end) {
    std::string out;
    auto add = [&out](const std::string &what) {
        // A phrase whose exact text is already present is skipped, so the same out-of-range
        // reading at start and end is listed once; different values give two phrases.
        if (out.find(what) == std::string::npos) out += (out.empty() ? "" : "; ") + what;
    };
    for (const Temperatures *t : {&start, &end}) {
        const struct {
            const char *name;
            double value;
        } readings[] = {
            {"X scale", t->x}, {"Y scale", t->y}, {"Z scale", t->z}, {"part", t->part}, {"air", t->air}};
        for (const auto &r : readings) {
            if (r.value < rated.min_c) add(Format("%s %.3f C below %g C", r.name, r.value, rated.min_c));
            if (r.value > rated.max_c) add(Format("%s %.3f C above %g C", r.name, r.value, rated.max_c));
        }
        if (std::fabs(t->gradient) > rated.gradient_k_per_m)
            add(Format("gradient %.2f K/m above %g K/m", t->gradient, rated.gradient_k_per_m));
    }
    // Lab seconds over 3600 give hours; a zero or backward span skips the rate check instead of
    // dividing by zero. Example: air 20 to 22 C over 3600 s is 2 K/h, above 1.5.
    const double hours = (end.lab_s - start.lab_s) / 3600;
    if (hours > 0) {
        const double rate = (end.air - start.air) / hours;
        if (std::fabs(rate) > rated.rate_k_per_h)
            add(Format("air changing %.2f K/h, above %g K/h", rate, rated.rate_k_per_h));
    }
    return out;
}

}  // namespace korvo::cell
