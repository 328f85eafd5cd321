/*
 * Parses the certificate's text line by line into a Certificate, and derives the certificate's
 * path from a part file's. For each sphere or gauge line, TakeKeyed first strips the trailing
 * keyed values (u, form, alpha) from the word list. Numbers then reads the remaining words from
 * the third on, so the counts checked afterwards (4 for a sphere, 7 for a gauge) see only the
 * positional numbers. The result is built in a local and moved into *out only after every line has
 * passed, so a failed parse leaves *out as it was. Each fault carries the current line's number.
 */
#include "suite/cell/certificate.h"

#include <cmath>
#include <cstdio>
#include <optional>

namespace korvo::cell {

namespace {

using kinematics::LoadTextFile;
using kinematics::ParseReal;
using kinematics::TextFault;
using kinematics::TextLines;

// A certificate is a few lines; anything this large is some other file.
constexpr std::size_t kMaxFileMiB = 1;

// The numbers w[first..] of the line into v; false with the fault set when one is not a number.
bool Numbers(const TextLines &lines, const std::vector<std::string_view> &w, std::size_t first,
             std::vector<double> *v, TextFault *fault) {
    // Cleared first, so values from an earlier line never count for this one.
    v->clear();
    for (std::size_t i = first; i < w.size(); ++i) {
        double x;
        if (!ParseReal(w[i], &x)) {
            *fault = {lines.number(), "'" + std::string(w[i]) + "' is not a number"};
            return false;
        }
        v->push_back(x);
    }
    return true;
}

// The keyed values that end a line, after its numbers.
struct Keyed {
    double u = 0, form = 0;
    std::optional<Expansion> expansion;
};

bool IsKey(std::string_view w) {
    return w == "u" || w == "form" || w == "alpha";
}

// Takes the keyed values off the end of the line's words (`u U`, `form F` when `form` is allowed, `alpha A
// +- U`; in any order) into *out; false with the fault set when one is missing, repeated, not a number, or
// negative where it must not be.
bool TakeKeyed(const TextLines &lines, std::vector<std::string_view> *w, bool form_allowed, Keyed *out,
               TextFault *fault) {
    auto fail = [&](std::string message) {
        *fault = {lines.number(), std::move(message)};
        return false;
    };
    // Everything from the first key to the end must be keyed values. In "gauge g1 0 0 0 1 0 0 100
    // u 0.1 alpha 11.5 +- 0.2", first is 9: u takes 0.1, alpha takes 11.5 and 0.2, and the words
    // are cut back to the item, the name and seven numbers.
    std::size_t first = 2;  // after the item and its role or name
    while (first < w->size() && !IsKey((*w)[first]))
        ++first;
    bool has_u = false, has_form = false;
    for (std::size_t i = first; i < w->size();) {
        const std::string key((*w)[i]);
        // Reached when a stray word follows a key's value, e.g. a second number after "u 0.1".
        if (!IsKey(key)) return fail("'" + key + "' after the keyed values (u, form, alpha)");
        if (key == "alpha") {
            double a, u;
            if (out->expansion) return fail("'alpha' given twice");
            // alpha needs three more words: the coefficient (any sign), "+-" and a U that is not
            // negative.
            if (i + 3 >= w->size() || !ParseReal((*w)[i + 1], &a) || (*w)[i + 2] != "+-" ||
                !ParseReal((*w)[i + 3], &u) || u < 0)
                return fail("'alpha' takes the coefficient and its U: alpha A +- U (ppm/K, U not negative)");
            out->expansion = Expansion{a, u};
            i += 4;
            continue;
        }
        const bool is_u = key == "u";
        bool &seen = is_u ? has_u : has_form;
        double v;
        // A repeated key fails, and so does form on a gauge line.
        if (seen || (!is_u && !form_allowed))
            return fail(seen ? "'" + key + "' given twice" : "a gauge has no form");
        if (i + 1 >= w->size() || !ParseReal((*w)[i + 1], &v) || v < 0)
            return fail("'" + key + "' takes micrometres (a number, not negative)");
        (is_u ? out->u : out->form) = v;
        seen = true;
        i += 2;
    }
    if (!has_u || (form_allowed && !has_form))
        return fail(form_allowed ? "a sphere's certificate states 'u U form F' (micrometres)"
                                 : "a gauge's certificate states 'u U' (micrometres)");
    // Drops the keyed tail, so Numbers sees only the positional numbers.
    w->resize(first);
    return true;
}

}  // namespace

// Linear search returning the first match; parsing keeps names unique, so there is at most one.
const CertifiedGauge *Certificate::Gauge(std::string_view name) const {
    for (const CertifiedGauge &g : gauges)
        if (g.name == name) return &g;
    return nullptr;
}

bool ParseCertificate(std::string_view text, Certificate *out, TextFault *fault) {
    Certificate c;
    TextLines lines(text);
    std::vector<double> n;
    while (lines.Next()) {
        std::vector<std::string_view> w = lines.words();
        auto fail = [&](std::string message) {
            *fault = {lines.number(), std::move(message)};
            return false;
        };
        if (w[0] == "sphere") {
            // The size check comes first because the role is read from w[1].
            if (w.size() < 2 || (w[1] != "reference" && w[1] != "test"))
                return fail("sphere takes a role (reference or test), a centre x y z and a diameter");
            Keyed k;
            if (!TakeKeyed(lines, &w, true, &k, fault) || !Numbers(lines, w, 2, &n, fault)) return false;
            if (n.size() != 4)
                return fail("sphere " + std::string(w[1]) + " takes a centre x y z and a diameter");
            if (n[3] <= 0) return fail("the sphere's diameter must be positive");
            // The role picks the slot, so a second sphere with the same role is caught by the
            // filled slot.
            std::optional<CertifiedSphere> &slot = w[1] == "reference" ? c.reference : c.test;
            if (slot) return fail("a second " + std::string(w[1]) + " sphere");
            slot = CertifiedSphere{{n[0], n[1], n[2]}, n[3], k.u, k.form, k.expansion};
        } else if (w[0] == "gauge") {
            if (w.size() < 2)
                return fail("gauge takes a name, a centre x y z, a direction x y z and a length");
            double ignored;
            // A numeric name is refused. Otherwise "gauge 0 0 0 1 0 0 100 u 0.1" would take 0 as
            // its name and fail only later on the number count.
            if (ParseReal(w[1], &ignored)) return fail("gauge takes a name before its numbers");
            Keyed k;
            if (!TakeKeyed(lines, &w, false, &k, fault) || !Numbers(lines, w, 2, &n, fault)) return false;
            if (n.size() != 7)
                return fail("gauge takes a name, a centre x y z, a direction x y z and a length");
            const Vec dir{n[3], n[4], n[5]};
            const double norm = dir.Length();
            // !(norm > 0) also rejects NaN, and isfinite rejects a direction whose length
            // overflows.
            if (!(norm > 0) || !std::isfinite(norm)) return fail("the gauge's direction has no length");
            if (n[6] <= 0) return fail("the gauge's length must be positive");
            if (c.Gauge(w[1]) != nullptr) return fail("a second gauge named '" + std::string(w[1]) + "'");
            // The direction is stored as a unit vector: 0 0 2 has norm 2 and becomes 0 0 1.
            c.gauges.push_back(
                {std::string(w[1]), {n[0], n[1], n[2]}, dir * (1 / norm), n[6], k.u, k.expansion});
        } else {
            return fail("unknown item '" + std::string(w[0]) + "' (sphere, gauge)");
        }
    }
    *out = std::move(c);
    return true;
}

bool LoadCertificate(const std::string &path, Certificate *out, TextFault *fault) {
    return LoadTextFile(path, kMaxFileMiB, "certificate", ParseCertificate, out, fault);
}

std::string CertificateBeside(const std::string &part_path) {
    constexpr std::string_view kPart = ".part";
    const std::size_t slash = part_path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    // .part is replaced only when the name after the last slash is longer than ".part":
    // "a/cell.part" gives "a/cell.cert", while "a/.part" gives "a/.part.cert".
    if (part_path.size() - name > kPart.size() &&
        part_path.compare(part_path.size() - kPart.size(), kPart.size(), kPart) == 0)
        return part_path.substr(0, part_path.size() - kPart.size()) + ".cert";
    return part_path + ".cert";
}

}  // namespace korvo::cell
