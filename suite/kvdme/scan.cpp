#include "suite/kvdme/scan.h"

#include <cmath>
#include <numbers>
#include <string_view>
#include <utility>

namespace kvdme {

namespace {

constexpr double kTiny = 1e-9;  // mm, or a vector's length: below it there is no distance or direction

Vec Sub(const Vec &a, const Vec &b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

double Dot(const Vec &a, const Vec &b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Vec Cross(const Vec &a, const Vec &b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// a * p + b * q
Vec Mix(double a, const Vec &p, double b, const Vec &q) {
    return {a * p[0] + b * q[0], a * p[1] + b * q[1], a * p[2] + b * q[2]};
}

// `v` scaled to length 1; false when it has no direction.
bool Unit(const Vec &v, Vec *out) {
    const double len = std::sqrt(Dot(v, v));
    if (!(len > kTiny) || !std::isfinite(len)) return false;
    *out = {v[0] / len, v[1] / len, v[2] / len};
    return true;
}

// The steps of a path of `length` (mm or degrees) at about `step` each: at least 1; nothing when the path
// would have more than kMaxScanPoints points.
std::optional<std::size_t> Steps(double length, double step) {
    const double n = std::round(length / step);
    if (!std::isfinite(n) || n > static_cast<double>(kMaxScanPoints - 1)) return std::nullopt;
    return n < 1 ? 1 : static_cast<std::size_t>(n);
}

double Radians(double degrees) {
    return degrees * std::numbers::pi / 180;
}

// Exactly `n` number arguments.
bool Numbers(const Call &call, std::size_t n, double *out) {
    if (call.args.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (call.args[i].kind != ArgKind::kNumber) return false;
        out[i] = call.args[i].number;
    }
    return true;
}

}  // namespace

ScanPoint ScanPath::At(double t) const {
    if (!circle) return {Mix(1, origin, t, step), z};
    const Vec u = Mix(std::cos(t * angle), x, std::sin(t * angle), y);
    return {Mix(1, origin, radius, u), Mix(cs, u, sn, z)};
}

int MovesBetween(const ScanPath &path, std::size_t k, double clearance, double margin) {
    const auto off = [&](double t) {
        const ScanPoint p = path.At(t);
        return std::pair<Vec, Vec>{Mix(1, p.at, clearance, p.normal), p.normal};
    };
    const double t = static_cast<double>(k);
    int m = 1;
    for (; m < kMaxMovesBetween; m *= 2) {
        // Every move of the m is alike (a line, an arc): the first one's middle against the path's.
        const double h = 1.0 / m;
        const Vec a = off(t).first, b = off(t + h).first;
        const auto [mid, normal] = off(t + h / 2);
        const Vec chord{(a[0] + b[0]) / 2 - mid[0], (a[1] + b[1]) / 2 - mid[1], (a[2] + b[2]) / 2 - mid[2]};
        if (Dot(chord, normal) >= -margin / 2) break;
    }
    return m;
}

std::optional<Err> PlanLine(const Vec &start, const Vec &end, const Vec &ijk, double step, ScanPath *out) {
    Vec normal{}, dir{};
    if (!Unit(ijk, &normal)) return Err::kVectorHasNoNorm;
    const Vec span = Sub(end, start);
    const double length = std::sqrt(Dot(span, span));
    if (!Unit(span, &dir) || !(step > 0)) return Err::kBadArgument;
    if (std::fabs(Dot(dir, normal)) > kOrthogonality) return Err::kBadArgument;
    const std::optional<std::size_t> n = Steps(length, step);
    if (!n) return Err::kBadArgument;
    *out = ScanPath{};
    out->origin = start;
    out->step = Mix(1.0 / static_cast<double>(*n), span, 0, Vec{});
    out->z = normal;
    for (std::size_t i = 0; i <= *n; ++i)
        out->points.push_back(out->At(static_cast<double>(i)));
    out->points.back().at = end;  // exactly, not as the sum rounds
    return std::nullopt;
}

std::optional<Err> PlanCircle(const Vec &centre, const Vec &start, const Vec &ijk, double delta, double sfa,
                              double step, ScanPath *out) {
    Vec z{}, x{};
    if (!Unit(ijk, &z)) return Err::kVectorHasNoNorm;
    const Vec radial = Sub(start, centre);
    const double radius = std::sqrt(Dot(radial, radial));
    if (!Unit(radial, &x) || !(step > 0) || delta == 0 || std::fabs(delta) > 360) return Err::kBadArgument;
    if (std::fabs(Dot(x, z)) > kOrthogonality) return Err::kBadArgument;
    // The start direction within the plane, so that every point lies on the circle about z.
    if (!Unit(Mix(1, x, -Dot(x, z), z), &x)) return Err::kBadArgument;
    const Vec y = Cross(z, x);
    const std::optional<std::size_t> n = Steps(std::fabs(delta), step);
    if (!n) return Err::kBadArgument;
    const bool full = std::fabs(delta) == 360;
    *out = ScanPath{};
    out->circle = true;
    out->origin = centre;
    out->x = x;
    out->y = y;
    out->z = z;
    out->radius = radius;
    out->angle = Radians(delta) / static_cast<double>(*n);
    out->cs = std::cos(Radians(sfa));
    out->sn = std::sin(Radians(sfa));
    for (std::size_t i = 0; i < *n + (full ? 0 : 1); ++i)
        out->points.push_back(out->At(static_cast<double>(i)));
    return std::nullopt;
}

std::optional<Err> PlanScan(const Call &call, ScanPath *out) {
    double a[12] = {};
    if (call.name == "ScanOnLine") {
        if (!Numbers(call, 10, a)) return Err::kIncorrectArguments;
        return PlanLine({a[0], a[1], a[2]}, {a[3], a[4], a[5]}, {a[6], a[7], a[8]}, a[9], out);
    }
    if (!Numbers(call, 12, a)) return Err::kIncorrectArguments;
    return PlanCircle({a[0], a[1], a[2]}, {a[3], a[4], a[5]}, {a[6], a[7], a[8]}, a[9], a[10], a[11], out);
}

std::optional<Err> CheckScanHint(const Call &call) {
    const bool unknown = call.name == "ScanUnknownHint";
    double a[2] = {};
    if (!Numbers(call, unknown ? 1 : 2, a)) return Err::kIncorrectArguments;
    if (unknown) return a[0] > 0 ? std::nullopt : std::optional<Err>(Err::kBadArgument);  // a radius
    if (a[0] < 0 || a[1] < 0) return Err::kBadArgument;  // a deviation, an angle or a form: none below 0
    return std::nullopt;
}

}  // namespace kvdme
