/*
 * Parses the simulated machine's answers to `travel` and `state`, and turns the mount's travel
 * into the tip centre's. ParseMachineTravel and ParseStylus both read their fields with
 * ParseTriple's strict comma form; TipTravel shifts 0..axes by the stylus, HomeCorner picks a
 * corner of the result and TravelText formats it for the log.
 */
#include "suite/kvdme/machine_travel.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "suite/kvboard/kvboard_client.h"

namespace kvdme {

namespace {

// Exactly three finite numbers separated by commas, nothing before, between or after them.
bool ParseTriple(const std::string &text, Vec *out) {
    const char *p = text.c_str();
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && *p++ != ',') return false;
        if (*p == '\0' || *p == ' ' || *p == ',') return false;  // strtod would skip blanks or read nothing
        char *end = nullptr;
        const double v = std::strtod(p, &end);
        // strtod accepts "inf" and "nan", so isfinite refuses them here.
        if (end == p || !std::isfinite(v)) return false;
        (*out)[static_cast<std::size_t>(i)] = v;
        p = end;
    }
    // Anything left after the third number fails the parse: "1,2,3x" is refused.
    return *p == '\0';
}

}  // namespace

bool ParseMachineTravel(std::string_view reply, std::optional<Vec> *axes, std::string *error) {
    const std::string value = kvboard::reply_field(reply, "travel");
    if (reply.rfind("OK ", 0) != 0 || value.empty()) {
        *error = "the machine does not tell its travel: " + std::string(reply);
        return false;
    }
    if (value == "none") {
        axes->reset();
        return true;
    }
    Vec v{};
    // Every axis must be positive: "0,300,200" is refused as unreadable.
    if (!ParseTriple(value, &v) || !(v[0] > 0 && v[1] > 0 && v[2] > 0)) {
        *error = "the machine's travel is unreadable: " + std::string(reply);
        return false;
    }
    *axes = v;
    return true;
}

bool ParseStylus(std::string_view state, Vec *stylus) {
    Vec v{};
    if (state.rfind("OK ", 0) != 0 || !ParseTriple(kvboard::reply_field(state, "stylus"), &v)) return false;
    *stylus = v;
    return true;
}

// With axes 400,300,200 and stylus 0,0,-50, the travel is X 0..400, Y 0..300, Z -50..150.
Travel TipTravel(const Vec &axes, const Vec &stylus) {
    Travel t;
    for (std::size_t i = 0; i < 3; ++i) {
        t.min[i] = stylus[i];
        t.max[i] = axes[i] + stylus[i];
    }
    return t;
}

Vec HomeCorner(const Travel &t) {
    return {t.min[0], t.min[1], t.max[2]};
}

std::string TravelText(const Travel &t) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "X %g..%g, Y %g..%g, Z %g..%g mm", t.min[0], t.max[0], t.min[1], t.max[1],
                  t.min[2], t.max[2]);
    return buf;
}

}  // namespace kvdme
