/*
 * Builds the rotation matrices of the Euler transformations and chains them between the machine's
 * system and the active client system. Trig makes the quarter turns exact, AboutZ and AboutX build
 * the elementary rotations, and EulerMatrix composes them once per Set; each Transform stores that
 * matrix together with the parameters as they were set. CoordSystems keeps one Transform per
 * system except the machine's, indexed by the Csy value minus one. The active system's Csy value
 * is also how many of them ToClient applies upward in order and FromClient undoes in reverse, so a
 * client in kPart passes through the first three.
 */
#include "suite/kvdme/csy.h"

#include <cmath>
#include <numbers>

namespace kvdme {

namespace {

struct CosSin {
    double c, s;
};

// cos and sin of `deg` degrees, exact at the quarter turns (a system turned by 90 degrees maps a position
// on the travel's edge onto the edge, not a rounding beyond it).
CosSin Trig(double deg) {
    // fmod keeps the sign of deg, so -90 gives r = -90 and q = -1, and ((-1 % 4) + 4) % 4 = 3
    // picks {0, -1}, the same as 270.
    const double r = std::fmod(deg, 360.0);
    const double q = r / 90.0;
    // Only whole multiples of 90 take the exact table; 45 gives q = 0.5 and goes through cos and
    // sin.
    if (q == std::floor(q)) {
        switch ((static_cast<int>(q) % 4 + 4) % 4) {
            case 0:
                return {1, 0};
            case 1:
                return {0, 1};
            case 2:
                return {-1, 0};
            default:
                return {0, -1};
        }
    }
    const double rad = r * std::numbers::pi / 180.0;
    return {std::cos(rad), std::sin(rad)};
}

Mat Multiply(const Mat &a, const Mat &b) {
    Mat m{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            m[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return m;
}

Mat AboutZ(double deg) {
    const CosSin t = Trig(deg);
    return {{{t.c, t.s, 0}, {-t.s, t.c, 0}, {0, 0, 1}}};
}

Mat AboutX(double deg) {
    const CosSin t = Trig(deg);
    return {{{1, 0, 0}, {0, t.c, t.s}, {0, -t.s, t.c}}};
}

// Into 0..360.
double Normalized(double deg) {
    const double r = std::fmod(deg, 360.0);
    return r < 0 ? r + 360.0 : r;
}

constexpr std::string_view kNames[] = {"MachineCsy",    "MultipleArmCsy", "MoveableMachineCsy", "PartCsy",
                                       "JogDisplayCsy", "JogMoveCsy",     "SensorCsy"};
static_assert(std::size(kNames) == static_cast<std::size_t>(Csy::kSensor) + 1);

}  // namespace

Mat EulerMatrix(const Euler &e) {
    // M = R(phi) R(theta) R(psi): psi acts first on a vector and phi last.
    return Multiply(AboutZ(e.phi), Multiply(AboutX(e.theta), AboutZ(e.psi)));
}

Transform::Transform(const Euler &e) : params_(e), m_(EulerMatrix(e)) {}

Vec Transform::Up(const Vec &p) const {
    const Vec r = UpDir(p);
    return {r[0] + params_.origin[0], r[1] + params_.origin[1], r[2] + params_.origin[2]};
}

Vec Transform::Down(const Vec &p) const {
    return DownDir({p[0] - params_.origin[0], p[1] - params_.origin[1], p[2] - params_.origin[2]});
}

Vec Transform::UpDir(const Vec &d) const {
    Vec r{};
    for (std::size_t i = 0; i < 3; ++i)
        r[i] = m_[i][0] * d[0] + m_[i][1] * d[1] + m_[i][2] * d[2];
    return r;
}

// Uses the transpose, which inverts M because M is a product of rotations, so Down(Up(p)) gives
// back p up to rounding.
Vec Transform::DownDir(const Vec &d) const {
    Vec r{};
    for (std::size_t i = 0; i < 3; ++i)
        r[i] = m_[0][i] * d[0] + m_[1][i] * d[1] + m_[2][i] * d[2];
    return r;
}

std::string_view CsyName(Csy c) {
    return kNames[static_cast<std::size_t>(c)];
}

std::optional<Csy> CsyByName(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        if (kNames[i] == name) return static_cast<Csy>(i);
    return std::nullopt;
}

bool CoordSystems::Select(Csy c) {
    // kPart is the last selectable value of the enum, so the jog and sensor systems that follow it
    // are refused.
    if (c > Csy::kPart) return false;
    active_ = c;
    return true;
}

CoordSystems::SetResult CoordSystems::Set(Csy c, const Euler &e) {
    if (c == Csy::kMachine) return SetResult::kNotTransformable;
    // The negated test also refuses a NaN theta, which fails both comparisons.
    if (!(e.theta >= 0 && e.theta <= 180)) return SetResult::kThetaOutOfRange;
    Euler n = e;
    n.psi = Normalized(e.psi);
    n.phi = Normalized(e.phi);
    // The stored parameters carry the normalized angles, so Get returns psi 270 for a psi that was
    // set as -90.
    transforms_[static_cast<std::size_t>(c) - 1] = Transform(n);
    return SetResult::kOk;
}

std::optional<Euler> CoordSystems::Get(Csy c) const {
    if (c == Csy::kMachine) return std::nullopt;
    return transforms_[static_cast<std::size_t>(c) - 1].params();
}

// The chain's links are the first transforms, in the order of Csy.
int CoordSystems::Depth() const {
    // This holds only while MultipleArm, MoveableMachine and Part are the values 1 to 3 and their
    // transforms fill the first three slots.
    return static_cast<int>(active_);
}

Vec CoordSystems::ToClient(const Vec &machine) const {
    Vec p = machine;
    for (int i = 0; i < Depth(); ++i)
        p = transforms_[static_cast<std::size_t>(i)].Up(p);
    return p;
}

Vec CoordSystems::FromClient(const Vec &client) const {
    Vec p = client;
    // The links are undone in reverse order: for kPart, Part's transform first and MultipleArm's
    // last.
    for (int i = Depth() - 1; i >= 0; --i)
        p = transforms_[static_cast<std::size_t>(i)].Down(p);
    return p;
}

Vec CoordSystems::DirToClient(const Vec &machine) const {
    Vec d = machine;
    for (int i = 0; i < Depth(); ++i)
        d = transforms_[static_cast<std::size_t>(i)].UpDir(d);
    return d;
}

Vec CoordSystems::DirFromClient(const Vec &client) const {
    Vec d = client;
    for (int i = Depth() - 1; i >= 0; --i)
        d = transforms_[static_cast<std::size_t>(i)].DownDir(d);
    return d;
}

}  // namespace kvdme
