#include "suite/kvboard/scene.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace kvboard {

double Vec3::length() const {
    return std::sqrt(x * x + y * y + z * z);
}

namespace {

// Signed distance from p to the surface of one shape: negative inside.
double shape_distance(const Shape &s, const Vec3 &p) {
    if (s.kind == Shape::kSphere) return (p - s.a).length() - s.radius;
    double outside = 0, inside = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < 3; ++i) {
        double half = (s.b[i] - s.a[i]) / 2;
        double q = std::fabs(p[i] - (s.a[i] + half)) - half;
        outside += std::max(q, 0.0) * std::max(q, 0.0);
        inside = std::max(inside, q);
    }
    return std::sqrt(outside) + std::min(inside, 0.0);
}

}  // namespace

double Scene::clearance(const Vec3 &p) const {
    double d = std::numeric_limits<double>::infinity();
    for (const Shape &s : shapes)
        d = std::min(d, shape_distance(s, p));
    return d - tip_radius;
}

std::optional<double> Scene::first_contact(const Vec3 &from, const Vec3 &dir, double length) const {
    // Sphere tracing: the clearance is never more than the distance to the nearest surface, so a step of
    // that size cannot pass through a part. The iteration bound only matters for paths that graze a
    // surface for a long way; such a path is taken as touching where the bound runs out.
    constexpr int kMaxSteps = 100000;
    constexpr double kLeave = 1e-3;  // mm, the probe's look-ahead when it starts touching
    auto at = [&](double t) { return from + dir * t; };
    double t = 0;
    double c = clearance(from);
    if (c <= kTouch) {
        // Touching or inside: the move goes only if it leads out of the part.
        if (length <= 0 || clearance(at(std::min(kLeave, length))) <= c) return 0.0;
        for (int i = 0; c <= kTouch && i < kMaxSteps; ++i) {
            t = std::min(length, t + std::max(kLeave, -c));
            c = clearance(at(t));
            if (t >= length) return std::nullopt;
        }
    }
    for (int i = 0; i < kMaxSteps; ++i) {
        if (c <= kTouch) return t;
        if (t >= length) return std::nullopt;
        t = std::min(length, t + c);
        c = clearance(at(t));
    }
    return t;
}

namespace {

bool parse_number(std::string_view word, double *out) {
    double v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

}  // namespace

int parse_scene(std::string_view text, Scene *out, std::string *error) {
    Scene scene;
    int lineno = 0;
    while (!text.empty()) {
        ++lineno;
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::vector<std::string_view> w = split_words(line);
        if (w.empty()) continue;

        std::vector<double> n(w.size() - 1);
        for (size_t i = 1; i < w.size(); ++i) {
            if (!parse_number(w[i], &n[i - 1])) {
                *error = "line " + std::to_string(lineno) + ": '" + std::string(w[i]) + "' is not a number";
                return -1;
            }
        }
        auto fail = [&](const char *what) {
            *error = "line " + std::to_string(lineno) + ": " + what;
            return -1;
        };
        if (w[0] == "tip") {
            if (n.size() != 1) return fail("tip takes a radius");
            if (n[0] < 0) return fail("the tip radius must not be negative");
            scene.tip_radius = n[0];
        } else if (w[0] == "start") {
            if (n.size() != 3) return fail("start takes x y z");
            scene.start = {n[0], n[1], n[2]};
        } else if (w[0] == "stylus") {
            if (n.size() != 3) return fail("stylus takes x y z");
            scene.stylus = {n[0], n[1], n[2]};
        } else if (w[0] == "sphere") {
            if (n.size() != 4) return fail("sphere takes x y z radius");
            if (n[3] <= 0) return fail("the sphere radius must be positive");
            scene.shapes.push_back({Shape::kSphere, {n[0], n[1], n[2]}, {}, n[3]});
        } else if (w[0] == "box") {
            if (n.size() != 6) return fail("box takes two corners x y z x y z");
            Shape box{Shape::kBox, {}, {}, 0};
            for (int i = 0; i < 3; ++i) {
                box.a[i] = std::min(n[i], n[i + 3]);
                box.b[i] = std::max(n[i], n[i + 3]);
                if (box.a[i] == box.b[i]) return fail("the box has no volume");
            }
            scene.shapes.push_back(box);
        } else {
            return fail(
                ("unknown item '" + std::string(w[0]) + "' (tip, start, stylus, sphere, box)").c_str());
        }
    }
    *out = std::move(scene);
    return 0;
}

int load_scene(const std::string &path, Scene *out, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return -1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string message;
    if (parse_scene(text.str(), out, &message) != 0) {
        *error = path + ": " + message;
        return -1;
    }
    return 0;
}

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r')
            ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

}  // namespace kvboard
