#include "suite/cell/certificate.h"

#include <cmath>
#include <cstdio>

namespace korvo::cell {

namespace {

using kinematics::LoadTextFile;
using kinematics::ParseReal;
using kinematics::TextFault;
using kinematics::TextLines;

// A certificate is a few lines; anything this large is some other file.
constexpr std::size_t kMaxFileMiB = 1;

// The numbers words[first..] into v; false with the fault set when one is not a number.
bool Numbers(const TextLines &lines, std::size_t first, std::vector<double> *v, TextFault *fault) {
    const std::vector<std::string_view> &w = lines.words();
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

}  // namespace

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
        const std::vector<std::string_view> &w = lines.words();
        auto fail = [&](std::string message) {
            *fault = {lines.number(), std::move(message)};
            return false;
        };
        if (w[0] == "sphere") {
            if (w.size() < 2 || (w[1] != "reference" && w[1] != "test"))
                return fail("sphere takes a role (reference or test), a centre x y z and a diameter");
            if (!Numbers(lines, 2, &n, fault)) return false;
            if (n.size() != 4)
                return fail("sphere " + std::string(w[1]) + " takes a centre x y z and a diameter");
            if (n[3] <= 0) return fail("the sphere's diameter must be positive");
            std::optional<CertifiedSphere> &slot = w[1] == "reference" ? c.reference : c.test;
            if (slot) return fail("a second " + std::string(w[1]) + " sphere");
            slot = CertifiedSphere{{n[0], n[1], n[2]}, n[3]};
        } else if (w[0] == "gauge") {
            if (w.size() < 2)
                return fail("gauge takes a name, a centre x y z, a direction x y z and a length");
            double ignored;
            if (ParseReal(w[1], &ignored)) return fail("gauge takes a name before its numbers");
            if (!Numbers(lines, 2, &n, fault)) return false;
            if (n.size() != 7)
                return fail("gauge takes a name, a centre x y z, a direction x y z and a length");
            const Vec dir{n[3], n[4], n[5]};
            const double norm = dir.Length();
            if (!(norm > 0) || !std::isfinite(norm)) return fail("the gauge's direction has no length");
            if (n[6] <= 0) return fail("the gauge's length must be positive");
            if (c.Gauge(w[1]) != nullptr) return fail("a second gauge named '" + std::string(w[1]) + "'");
            c.gauges.push_back({std::string(w[1]), {n[0], n[1], n[2]}, dir * (1 / norm), n[6]});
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

std::string CertificateBeside(const std::string &scene_path) {
    constexpr std::string_view kScene = ".scene";
    const std::size_t slash = scene_path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    if (scene_path.size() - name > kScene.size() &&
        scene_path.compare(scene_path.size() - kScene.size(), kScene.size(), kScene) == 0)
        return scene_path.substr(0, scene_path.size() - kScene.size()) + ".cert";
    return scene_path + ".cert";
}

}  // namespace korvo::cell
