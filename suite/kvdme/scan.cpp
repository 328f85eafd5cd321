#include "suite/kvdme/scan.h"

#include <cmath>
#include <numbers>
#include <string_view>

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

std::optional<Err> PlanLine(const Vec &start, const Vec &end, const Vec &ijk, double step,
                            std::vector<ScanPoint> *out) {
    Vec normal{}, dir{};
    if (!Unit(ijk, &normal)) return Err::kVectorHasNoNorm;
    const Vec span = Sub(end, start);
    const double length = std::sqrt(Dot(span, span));
    if (!Unit(span, &dir) || !(step > 0)) return Err::kBadArgument;
    if (std::fabs(Dot(dir, normal)) > kOrthogonality) return Err::kBadArgument;
    const std::optional<std::size_t> n = Steps(length, step);
    if (!n) return Err::kBadArgument;
    out->clear();
    for (std::size_t i = 0; i <= *n; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(*n);
        out->push_back({Mix(1, start, t, span), normal});
    }
    out->back().at = end;  // exactly, not as the sum rounds
    return std::nullopt;
}

std::optional<Err> PlanCircle(const Vec &centre, const Vec &start, const Vec &ijk, double delta, double sfa,
                              double step, std::vector<ScanPoint> *out) {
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
    const double cs = std::cos(Radians(sfa)), sn = std::sin(Radians(sfa));
    out->clear();
    for (std::size_t i = 0; i < *n + (full ? 0 : 1); ++i) {
        const double a = Radians(delta * static_cast<double>(i) / static_cast<double>(*n));
        const Vec u = Mix(std::cos(a), x, std::sin(a), y);
        out->push_back({Mix(1, centre, radius, u), Mix(cs, u, sn, z)});
    }
    return std::nullopt;
}

std::optional<Err> PlanScan(const Call &call, std::vector<ScanPoint> *out) {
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
