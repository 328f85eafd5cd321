/*
 * Models the parts a simulated probe moves among and reads them from text. Parts are
 * signed-distance shapes: a sphere with optional form deviation, an axis-aligned box, or an
 * oriented square-section gauge bar. clearance and body_clearance turn the nearest-part distance
 * into room left for the tip, for a cluster's other tips and for the shaft. touch classifies a
 * contact from the surface normal, and first_contact sphere-traces along a move. draw_artefacts
 * perturbs calibrated spheres and lab gauges from a seeded stream, and parse_scene builds a Scene
 * line by line, writing *out only on success.
 */
#include "suite/kvboard/scene.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>

#include "suite/thermal/expansion.h"

namespace kvboard {

double Vec3::length() const {
    return std::sqrt(x * x + y * y + z * z);
}

namespace {

double dot(const Vec3 &a, const Vec3 &b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Signed distance from a box's surface to the point `local` (its coordinates from the box's centre along
// the box's own edges), the box reaching `half[i]` from its centre along edge i: negative inside.
double box_distance(const Vec3 &local, const Vec3 &half) {
    // inside keeps the largest per-edge overshoot and only counts when all are negative. For half
    // (1, 1, 1), local (2, 0, 0) gives 1 and the centre gives -1.
    double outside = 0, inside = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < 3; ++i) {
        double q = std::fabs(local[i]) - half[i];
        outside += std::max(q, 0.0) * std::max(q, 0.0);
        inside = std::max(inside, q);
    }
    return std::sqrt(outside) + std::min(inside, 0.0);
}

// Signed distance from p to the surface of one shape: negative inside.
double shape_distance(const Shape &s, const Vec3 &p) {
    switch (s.kind) {
        case Shape::kSphere: {
            const Vec3 d = p - s.a;
            const double r = d.length();
            // A point at the centre returns minus the radius without dividing by r.
            if (s.form == 0 || r == 0) return r - s.radius;
            const double c = dot(d, s.form_axis) / r;
            // The term (3c^2 - 1)/2 of the cosine to form_axis adds form at the poles and takes
            // form/2 off at the equator, 1.5 form from peak to valley.
            return r - (s.radius + s.form * (3 * c * c - 1) / 2);
        }
        case Shape::kBox: {
            const Vec3 half = (s.b - s.a) * 0.5;
            // a is the low corner and b the high one, as the parser stores them, so half is
            // positive and a + half is the centre.
            return box_distance(p - (s.a + half), half);
        }
        case Shape::kGauge: {
            // The same box, in the gauge's own frame: the axis, then the two side normals.
            const double half_length = s.b.length();
            const Vec3 axis = s.b * (1 / half_length);
            Vec3 across1, across2;
            gauge_frame(axis, &across1, &across2);
            const Vec3 d = p - s.a;
            return box_distance({dot(d, axis), dot(d, across1), dot(d, across2)},
                                {half_length, s.radius, s.radius});
        }
    }
    return std::numeric_limits<double>::infinity();
}

// An axis closer to Z than this (|cos| above it) takes X for its frame: Z would leave too short a cross.
constexpr double kNearZ = 0.9;

// The step (mm) of the central differences that find a surface's normal.
constexpr double kNormalStep = 1e-5;

}  // namespace

void gauge_frame(const Vec3 &axis, Vec3 *across1, Vec3 *across2) {
    // Projects a reference direction off the axis and completes the frame with axis x across1; the
    // frame is orthonormal for a unit axis. Near Z the reference is X so the projection stays
    // long.
    const Vec3 ref = std::fabs(axis.z) > kNearZ ? Vec3{1, 0, 0} : Vec3{0, 0, 1};
    const Vec3 t = ref - axis * dot(ref, axis);
    *across1 = t * (1 / t.length());
    *across2 = {axis.y * across1->z - axis.z * across1->y, axis.z * across1->x - axis.x * across1->z,
                axis.x * across1->y - axis.y * across1->x};
}

// The pointer points into lab_gauges, so anything that reallocates the vector invalidates it.
const LabGauge *Scene::lab_gauge(std::string_view name) const {
    for (const LabGauge &g : lab_gauges)
        if (g.name == name) return &g;
    return nullptr;
}

namespace {

// Draws from the generator's own bits, so that a seed makes the same artefacts with any library.
class Draws {
  public:
    // mt19937_64's output sequence is fixed by the C++ standard, unlike the library distributions,
    // so the draws below work from its raw bits.
    explicit Draws(std::uint64_t seed) : rng_(seed) {}
    // Even in [0, 1).
    double even() { return static_cast<double>(rng_() >> 11) * 0x1p-53; }
    // Normal, standard deviation 1, cut at +-2 (drawn again outside).
    double normal_within_2() {
        for (;;) {
            const double u1 = 1.0 - even(), u2 = even();  // u1 in (0, 1]
            // Box-Muller, keeping only the cosine branch; u1 is never 0, so the log stays finite.
            const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
            // About 4.6% of draws fall beyond +-2 and are drawn again.
            if (std::fabs(z) <= 2) return z;
        }
    }
    // A unit vector of a random direction, evenly over the sphere.
    Vec3 direction() {
        // z even over [-1, 1] with an even azimuth spreads evenly over the sphere; the max keeps
        // rounding from making 1 - z*z negative.
        const double z = 2 * even() - 1, phi = 2 * std::numbers::pi * even();
        const double s = std::sqrt(std::max(0.0, 1 - z * z));
        return {s * std::cos(phi), s * std::sin(phi), z};
    }

  private:
    std::mt19937_64 rng_;
};

}  // namespace

std::vector<ArtefactDraw> Scene::draw_artefacts(std::uint64_t stream_seed) {
    Draws draws(stream_seed);
    std::vector<ArtefactDraw> out;
    // Counts every sphere, drawn or not, so "sphere 3" is the third sphere among the shapes.
    int sphere = 0;
    for (Shape &s : shapes) {
        if (s.kind != Shape::kSphere) continue;
        ++sphere;
        // Draws come in a fixed order: per sphere a size (one or more normals), a form, then two
        // for the direction, then the lab gauges. Reordering changes every artefact for a seed.
        if (s.u_diameter == 0 && s.form_limit == 0) continue;
        ArtefactDraw d{"sphere " + std::to_string(sphere), 0, 0};
        // U is k = 2: the standard deviation is U / 2, and the cut at 2 of them keeps it within U.
        d.size_error = draws.normal_within_2() * s.u_diameter / 2;
        d.form = draws.even() * s.form_limit;
        // Changes the shape in place, so a second call adds on top. size_error is on the diameter,
        // so the radius takes half; the drawn form is peak to valley, hence the 1.5.
        s.radius += d.size_error / 2;
        s.form = d.form / 1.5;
        s.form_axis = draws.direction();
        out.push_back(d);
    }
    for (LabGauge &g : lab_gauges) {
        if (g.u_length == 0) continue;
        ArtefactDraw d{"gauge " + g.name, draws.normal_within_2() * g.u_length / 2, 0};
        // A gauge already placed keeps the length it was placed with until place_gauge runs again.
        g.length += d.size_error;
        out.push_back(d);
    }
    return out;
}

void Scene::place_gauge(const LabGauge *gauge, const Vec3 &centre, const Vec3 &axis) {
    // Removes every gauge shape, including those read from gauge lines, so at most one stays;
    // nullptr only clears them.
    std::erase_if(shapes, [](const Shape &s) { return s.kind == Shape::kGauge; });
    if (gauge == nullptr) return;
    // The axis may have any nonzero length: it is scaled to the half-length vector a gauge shape
    // holds.
    Shape bar{Shape::kGauge, centre, axis * (gauge->length / 2 / axis.length()), gauge->width / 2};
    bar.material = gauge->material;
    bar.alpha_ppm = gauge->alpha_ppm;
    shapes.push_back(bar);
}

void Scene::fit_straight(double radius, const Vec3 &offset) {
    tip_radius = radius;
    stylus = offset;
    tip_name = "straight";
    hub.reset();
    other_tips.clear();
}

bool Scene::fit_tip(std::string_view name) {
    // The straight stylus's name is checked first, then the first matching cluster tip in rack
    // order. With no match nothing changes.
    if (name == straight.name) {
        fit_straight(straight.radius, straight.centre);
        return true;
    }
    for (const Cluster &c : clusters) {
        for (const StylusTip &t : c.tips) {
            if (t.name != name) continue;
            tip_radius = t.radius;
            stylus = t.centre;
            tip_name = t.name;
            hub = c.hub;
            other_tips.clear();
            // The fitted tip's siblings, their centres in the same mount frame, become the other
            // tips body_clearance checks.
            for (const StylusTip &o : c.tips)
                if (o.name != name) other_tips.push_back(o);
            return true;
        }
    }
    return false;
}

namespace {

// Distance from p to the nearest part's surface: negative inside; infinity without parts.
double part_distance(const std::vector<Shape> &shapes, const Vec3 &p) {
    double d = std::numeric_limits<double>::infinity();
    for (const Shape &s : shapes)
        d = std::min(d, shape_distance(s, p));
    return d;
}

}  // namespace

double Scene::clearance(const Vec3 &p) const {
    // p is the tip centre, so the surface within tip_radius means contact; with no parts this is
    // infinity.
    return part_distance(shapes, p) - tip_radius;
}

double Scene::body_clearance(const Vec3 &p) const {
    double d = std::numeric_limits<double>::infinity();
    if (shapes.empty()) return d;
    // The mount is where the fitted tip's stylus offset starts; the other tips and the shaft are
    // placed from it.
    const Vec3 mount = p - stylus;
    for (const StylusTip &t : other_tips)
        d = std::min(d, part_distance(shapes, mount + t.centre) - t.radius);
    if (!(shaft_radius > 0)) return d;
    // The shaft and the arms as rows of balls; a ball that lies wholly inside the tip at its end adds
    // nothing.
    const double step = shaft_radius / 2;
    // Balls every half shaft radius: a 10 mm run with radius 1 mm gives 20 steps and 21 balls.
    auto row = [&](const Vec3 &a, const Vec3 &b, double end_radius) {
        const Vec3 along = b - a;
        const int n = static_cast<int>(std::ceil(along.length() / step));
        for (int i = 0; i <= n; ++i) {
            const Vec3 c = n == 0 ? a : a + along * (static_cast<double>(i) / n);
            // Skipping balls wholly inside the end tip keeps the shaft from reporting a contact
            // the tip would.
            if (end_radius > 0 && (b - c).length() + shaft_radius <= end_radius) continue;
            d = std::min(d, part_distance(shapes, mount + c) - shaft_radius);
        }
    };
    const Vec3 end = hub.value_or(stylus);
    // Without a hub, one row runs from the mount to the tip. With one, the mount-to-hub row skips
    // nothing and each arm runs from the hub to its tip.
    row({}, end, hub ? 0 : tip_radius);
    if (hub) {
        row(*hub, stylus, tip_radius);
        for (const StylusTip &t : other_tips)
            row(*hub, t.centre, t.radius);
    }
    return d;
}

Touch Scene::touch(const Vec3 &p) const {
    // A body contact decides the answer when the tip is clear or its push would pull; otherwise a
    // tip contact wins.
    const bool body = body_clearance(p) <= kTouch;
    if (clearance(p) > kTouch) return body ? Touch::kBody : Touch::kNone;
    const double length = stylus.length();
    if (!(length > 0)) return Touch::kTip;  // a tip on the mount itself: every contact tips it
    // The part's outward normal at the contact: the direction of its push on the tip.
    Vec3 n;
    for (int i = 0; i < 3; ++i) {
        Vec3 a = p, b = p;
        a[i] += kNormalStep;
        b[i] -= kNormalStep;
        // Central differences of the nearest-part distance; the common factor 2 kNormalStep is
        // dropped because n is normalised below.
        n[i] = part_distance(shapes, a) - part_distance(shapes, b);
    }
    if (!(n.length() > 0)) return Touch::kTip;
    n = n * (1 / n.length());
    const Vec3 u = stylus * (1 / length);  // from the mount to the tip
    const double axial = dot(n, u);
    const double lateral = (n - u * axial).length();
    // A pull: the part pushes the tip away from the mount inside a cone about the stylus whose
    // half-angle has tangent kSeatRadius / length.
    const bool pulls = axial > 0 && lateral < axial * kSeatRadius / length;
    if (!pulls) return Touch::kTip;
    return body ? Touch::kBody : Touch::kPull;
}

std::optional<double> Scene::first_contact(const Vec3 &from, const Vec3 &dir, double length,
                                           bool *by_body) const {
    // Sphere tracing: the clearance is never more than the distance to the nearest surface, so a step of
    // that size cannot pass through a part. The iteration bound only matters for paths that graze a
    // surface for a long way; such a path is taken as touching where the bound runs out.
    constexpr int kMaxSteps = 100000;
    constexpr double kLeave = 1e-3;  // mm, the probe's look-ahead when it starts touching
    // t counts lengths of dir, which is millimetres for a unit dir, as the clearance steps assume.
    auto at = [&](double t) { return from + dir * t; };
    auto free = [&](const Vec3 &p) { return std::min(clearance(p), body_clearance(p)); };
    auto contact = [&](double t) {
        // by_body is true when the tip itself is clear at the contact, so the body touched first.
        if (by_body != nullptr) *by_body = clearance(at(t)) > kTouch;
        return t;
    };
    double t = 0;
    double c = free(from);
    if (c <= kTouch) {
        // Touching or inside: the move goes only if it leads out of the part.
        if (length <= 0 || free(at(std::min(kLeave, length))) <= c) return contact(0.0);
        for (int i = 0; c <= kTouch && i < kMaxSteps; ++i) {
            // Steps by at least kLeave, or by the depth when deeper, until free; reaching the end
            // while still leaving means no contact.
            t = std::min(length, t + std::max(kLeave, -c));
            c = free(at(t));
            if (t >= length) return std::nullopt;
        }
    }
    for (int i = 0; i < kMaxSteps; ++i) {
        if (c <= kTouch) return contact(t);
        if (t >= length) return std::nullopt;
        // Each step is the current free distance, so it cannot cross a surface and shrinks as one
        // nears.
        t = std::min(length, t + c);
        c = free(at(t));
    }
    return contact(t);
}

namespace {

bool parse_number(std::string_view word, double *out) {
    double v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // The whole word must be one finite number: "1.5mm" and "inf" are rejected.
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

constexpr std::size_t kMaxGaugeName = 64;

bool gauge_name(std::string_view word) {
    if (word.empty() || word.size() > kMaxGaugeName) return false;
    for (char c : word)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

// A stylus's or a tip's name: the same, and '+' too ("t+x").
bool stylus_name(std::string_view word) {
    if (word.empty() || word.size() > kMaxGaugeName) return false;
    for (char c : word)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != '+')
            return false;
    return true;
}

constexpr std::string_view kDefaultMaterial = "steel";
constexpr double kMaxAlpha = 100;  // ppm/K: no part goes beyond

std::string material_list() {
    std::string s;
    for (const korvo::thermal::Material &m : korvo::thermal::kMaterials)
        s += (s.empty() ? "" : ", ") + std::string(m.name);
    return s;
}

bool tip_named(const Scene &s, std::string_view name) {
    if (name == s.straight.name) return true;
    for (const Cluster &c : s.clusters)
        for (const StylusTip &t : c.tips)
            if (t.name == name) return true;
    return false;
}

}  // namespace

int parse_scene(std::string_view text, Scene *out, std::string *error) {
    Scene scene;
    int lineno = 0;
    while (!text.empty()) {
        ++lineno;
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A final newline ends the loop without an extra empty line.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Everything from '#' on is a comment; an emptied line is skipped but still counted for
        // messages.
        if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::vector<std::string_view> w = split_words(line);
        if (w.empty()) continue;

        // Every error returns -1 with the line number and leaves *out untouched.
        auto fail = [&](const std::string &what) {
            *error = "line " + std::to_string(lineno) + ": " + what;
            return -1;
        };
        // A part ends in named values: what it is made of, `material NAME` and `alpha A` (its true
        // coefficient, ppm/K); a calibrated artefact `u U` (and for a sphere `form F`), micrometres.
        double u_um = 0, form_um = 0;
        bool has_u = false, has_form = false, has_alpha = false, has_material = false;
        const korvo::thermal::Material *material = korvo::thermal::MaterialNamed(kDefaultMaterial);
        double alpha = 0;
        const bool part = w[0] == "sphere" || w[0] == "box" || w[0] == "gauge" || w[0] == "lab-gauge";
        const bool calibrated = w[0] == "sphere" || w[0] == "lab-gauge";
        // Named values are peeled off the end in pairs, in any order, until a key is not one of
        // them. "sphere 0 0 0 10 material glass u 2" leaves "sphere 0 0 0 10", so they must follow
        // all numbers.
        while (part && w.size() >= 2) {
            const std::string_view key = w[w.size() - 2];
            if (key == "material") {
                if (has_material) return fail("'material' given twice");
                material = korvo::thermal::MaterialNamed(w.back());
                if (material == nullptr)
                    return fail("unknown material '" + std::string(w.back()) + "' (" + material_list() + ")");
                has_material = true;
            } else if (key == "alpha") {
                if (has_alpha) return fail("'alpha' given twice");
                if (!parse_number(w.back(), &alpha) || std::fabs(alpha) > kMaxAlpha)
                    return fail("'alpha' takes a coefficient of expansion in ppm/K (within +-100)");
                has_alpha = true;
            } else if (calibrated && (key == "u" || key == "form")) {
                const bool is_u = key == "u";
                bool &seen = is_u ? has_u : has_form;
                if (seen) return fail("'" + std::string(key) + "' given twice");
                double v;
                if (!parse_number(w.back(), &v) || v < 0)
                    return fail("'" + std::string(key) + "' takes a number of micrometres, not negative");
                (is_u ? u_um : form_um) = v;
                seen = true;
            } else {
                break;
            }
            w.resize(w.size() - 2);
        }
        if (w[0] == "lab-gauge" && has_form) return fail("a gauge has no form (lab-gauge takes u only)");
        // Without alpha the material's coefficient applies, whichever order the two keys came in.
        if (!has_alpha) alpha = material->alpha_ppm;
        auto made_of = [&](Shape shape) {
            shape.material = material->name;
            shape.alpha_ppm = alpha;
            return shape;
        };
        // A lab's gauge and a cluster are named by their first word, a cluster's tip by its first two;
        // every other word of every item is a number.
        size_t first_number = 1;
        // Clamped to the word count, so a short line gets an empty n; the count checks below
        // reject it.
        if ((w[0] == "lab-gauge" || w[0] == "cluster") && w.size() > 1) first_number = 2;
        if (w[0] == "cluster-tip") first_number = std::min<size_t>(3, w.size());
        std::vector<double> n(w.size() - first_number);
        for (size_t i = first_number; i < w.size(); ++i) {
            if (!parse_number(w[i], &n[i - first_number])) {
                *error = "line " + std::to_string(lineno) + ": '" + std::string(w[i]) + "' is not a number";
                return -1;
            }
        }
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
            Shape sphere{Shape::kSphere, {n[0], n[1], n[2]}, {}, n[3]};
            // Micrometres become millimetres: u 2 is stored as 0.002.
            sphere.u_diameter = u_um / 1000;
            sphere.form_limit = form_um / 1000;
            if (sphere.u_diameter >= n[3] || sphere.form_limit >= n[3])
                return fail("the sphere's uncertainty and form bound must be below its radius");
            scene.shapes.push_back(made_of(sphere));
        } else if (w[0] == "box") {
            if (n.size() != 6) return fail("box takes two corners x y z x y z");
            Shape box{Shape::kBox, {}, {}, 0};
            for (int i = 0; i < 3; ++i) {
                // Corners may come in any order; each axis is sorted so a is low and b high, as
                // shape_distance expects.
                box.a[i] = std::min(n[i], n[i + 3]);
                box.b[i] = std::max(n[i], n[i + 3]);
                if (box.a[i] == box.b[i]) return fail("the box has no volume");
            }
            scene.shapes.push_back(made_of(box));
        } else if (w[0] == "gauge") {
            if (n.size() != 8)
                return fail("gauge takes a centre x y z, a direction x y z, a length and a width");
            const Vec3 dir{n[3], n[4], n[5]};
            const double norm = dir.length();
            if (!(norm > 0) || !std::isfinite(norm)) return fail("the gauge's direction has no length");
            if (n[6] <= 0 || n[7] <= 0) return fail("the gauge's length and width must be positive");
            scene.shapes.push_back(
                made_of({Shape::kGauge, {n[0], n[1], n[2]}, dir * (n[6] / 2 / norm), n[7] / 2}));
        } else if (w[0] == "lab-gauge") {
            // Counts words after the named values are peeled off: a name, a length and a width.
            if (w.size() != 4) return fail("lab-gauge takes a name, a length and a width");
            if (!gauge_name(w[1]))
                return fail("a gauge's name is a word of letters, digits, '-', '_' and '.' (at most 64)");
            if (scene.lab_gauge(w[1]) != nullptr)
                return fail("a gauge of that name is already in the lab's set");
            if (n[0] <= 0 || n[1] <= 0) return fail("the gauge's length and width must be positive");
            if (u_um / 1000 >= n[0]) return fail("the gauge's uncertainty must be below its length");
            scene.lab_gauges.push_back({std::string(w[1]), n[0], n[1], u_um / 1000, material->name, alpha});
        } else if (w[0] == "shaft") {
            if (n.size() != 1) return fail("shaft takes a diameter");
            if (n[0] < 0) return fail("the shaft's diameter must not be negative");
            // The file gives a diameter; body_clearance works with the radius.
            scene.shaft_radius = n[0] / 2;
        } else if (w[0] == "cluster") {
            if (w.size() != 5) return fail("cluster takes a name and its hub x y z");
            if (!stylus_name(w[1]))
                return fail(
                    "a stylus's name is a word of letters, digits, '-', '_', '.' and '+' (at most 64)");
            for (const Cluster &c : scene.clusters)
                if (c.name == w[1]) return fail("a cluster of that name is already in the rack");
            scene.clusters.push_back({std::string(w[1]), {n[0], n[1], n[2]}, {}});
        } else if (w[0] == "cluster-tip") {
            if (w.size() != 7)
                return fail("cluster-tip takes a cluster, a name, a radius and a centre x y z");
            auto c = std::find_if(scene.clusters.begin(), scene.clusters.end(),
                                  [&](const Cluster &k) { return k.name == w[1]; });
            // A tip joins only a cluster declared on an earlier line.
            if (c == scene.clusters.end()) return fail("no cluster of that name above this line");
            if (!stylus_name(w[2]))
                return fail(
                    "a stylus's name is a word of letters, digits, '-', '_', '.' and '+' (at most 64)");
            // Tip names are unique across all clusters, so fit_tip finds a tip by name alone.
            if (tip_named(scene, w[2])) return fail("a tip of that name is already in the rack");
            if (n[0] <= 0) return fail("the tip radius must be positive");
            c->tips.push_back({std::string(w[2]), n[0], {n[1], n[2], n[3]}});
        } else {
            return fail("unknown item '" + std::string(w[0]) +
                        "' (tip, start, stylus, shaft, cluster, cluster-tip, sphere, box, gauge, lab-gauge)");
        }
    }
    // Takes the tip radius and stylus left by the last tip and stylus lines, so
    // fit_tip("straight") restores them after a cluster tip.
    scene.straight = {"straight", scene.tip_radius, scene.stylus};
    *out = std::move(scene);
    return 0;
}

int load_scene(const std::string &path, Scene *out, std::string *error) {
    // Read as binary, so CRs reach the parser, where split_words treats them as spaces.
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
        // Runs of spaces, tabs and CRs separate words; there is no quoting.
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
