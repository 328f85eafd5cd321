// The first-order kinematics of a moving-bridge machine's geometric errors: one formula that turns the
// error motions of the three axes into the error of the probe tip. The simulated machine's error model
// (analytic functions, suite/machine_errors) and the compensation map (tables, suite/compmap) both feed it,
// so that what the map corrects is exactly what the model makes wrong.
//
// Frame and units. Machine coordinates in mm, right-handed, Z up. The readings q are the scale readings
// of the active probe: the nominal tip centre (the probe's offset is taken into the readings, as the
// suite's counts are tip-centre coordinates). The stylus offset s is the tip centre's offset from the
// probe's mount on the ram, so the mount is nominally at m = q - s. Translations in mm, rotations in
// radians.
//
// The machine. Y (the bridge) runs on the base, X (the carriage) runs on the bridge, Z (the ram) runs in
// the carriage, and the probe hangs on the ram. Each axis moves with six error motions, functions of the
// mount's position m: mainly of its own coordinate m_j, where that axis's carriage is whatever the
// stylus. A map holds functions of m_j alone; a machine may also have joint terms that depend on where
// the other axes stand (a twist of the bridge that grows with both X and Y, say), which no table of one
// position per axis can hold:
//
//   axis  positioning  straightness       roll      pitch     yaw
//   X     along X      in Y, in Z         about X   about Y   about Z
//   Y     along Y      in X, in Z         about Y   about X   about Z
//   Z     along Z      in X, in Y         about Z   about X   about Y
//
// A rotation is positive right-handed about the positive machine direction: a small rotation r moves a
// point at lever L from its centre by r x L.
//
// Lever arms. The translations of an axis are those of its reference point; its rotations move the tip
// through the lever from that point to the tip. The reference points ride on the axis at the zero of the
// axes it carries, with the mount's coordinates:
//
//   Y's rotations:  L_Y = (m.x, 0, m.z) + s     (the bridge carries the carriage, the ram and the probe)
//   X's rotations:  L_X = (0,   0, m.z) + s     (the carriage carries the ram and the probe)
//   Z's rotations:  L_Z = s                     (the ram carries the probe)
//
// So for a tip at a given place a longer vertical stylus leaves the bridge's and the carriage's levers as
// they were (they reach the same tip) and lengthens the ram's: its Abbe errors grow with the stylus.
//
// Sign convention, the same in the machine file, compd's model file and the map. A positioning error
// motion is the tip's displacement beyond the reading: a positioning slope of +K um per metre means the
// scale reads SHORT by K ppm, which is a scale error of -K ppm (a scale error, as compd's `scale` key
// gives it, is positive when the scale reads long). Squareness e_xy, e_xz, e_yz (radians) is positive
// when the angle between the two positive axis directions exceeds 90 degrees: the bridge moving by m.y
// then also moves the tip by -e_xy m.y along X, and the ram moving by m.z moves it by -e_xz m.z along X
// and -e_yz m.z along Y.
//
// The tip error, first order in the errors (products of two errors are left out):
//
//   E = sum_j t_j(m) + r_Y(m) x L_Y + r_X(m) x L_X + r_Z(m) x L_Z
//       + (-e_xy m.y - e_xz m.z, -e_yz m.z, 0)
//
// and the tip is at q + E for the readings q: the true tip t and the readings q of it satisfy q + E(q) = t.
#pragma once

namespace korvo::kinematics {

struct Vec3 {
    double x = 0, y = 0, z = 0;

    constexpr double &operator[](int i) { return i == 0 ? x : i == 1 ? y : z; }
    constexpr double operator[](int i) const { return i == 0 ? x : i == 1 ? y : z; }
    friend constexpr Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
    friend constexpr Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    friend constexpr Vec3 operator*(Vec3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }
};

constexpr Vec3 Cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
constexpr double Dot(Vec3 a, Vec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

inline constexpr int kAxes = 3;
enum Axis : int { kAxisX = 0, kAxisY = 1, kAxisZ = 2 };
inline constexpr char kAxisName[kAxes] = {'X', 'Y', 'Z'};

// The six error motions of an axis, in the order the files list them.
inline constexpr int kMotions = 6;
enum Motion : int {
    kPositioning = 0,
    kStraightness1 = 1,
    kStraightness2 = 2,
    kRoll = 3,
    kPitch = 4,
    kYaw = 5
};

// What a motion of an axis is: a translation along, or a rotation about, machine direction `dir`.
struct Component {
    bool rotation;
    int dir;
};
inline constexpr Component kComponent[kAxes][kMotions] = {
    {{false, 0}, {false, 1}, {false, 2}, {true, 0}, {true, 1}, {true, 2}},  // X
    {{false, 1}, {false, 0}, {false, 2}, {true, 1}, {true, 0}, {true, 2}},  // Y
    {{false, 2}, {false, 0}, {false, 1}, {true, 2}, {true, 0}, {true, 1}},  // Z
};

// The motions' names in the error file and the map.
inline constexpr const char *kMotionName[kAxes][kMotions] = {
    {"positioning", "straightness-y", "straightness-z", "roll", "pitch", "yaw"},
    {"positioning", "straightness-x", "straightness-z", "roll", "pitch", "yaw"},
    {"positioning", "straightness-x", "straightness-y", "roll", "pitch", "yaw"},
};

// Every axis has its positioning along itself and its roll about itself; the two straightnesses and the
// pitch and yaw cover the two other directions once each.
constexpr bool ComponentsAreComplete() {
    for (int a = 0; a < kAxes; ++a) {
        bool trans[3] = {}, rot[3] = {};
        for (int k = 0; k < kMotions; ++k)
            (kComponent[a][k].rotation ? rot : trans)[kComponent[a][k].dir] = true;
        if (!(trans[0] && trans[1] && trans[2] && rot[0] && rot[1] && rot[2])) return false;
        if (kComponent[a][kPositioning].dir != a || kComponent[a][kRoll].dir != a) return false;
    }
    return true;
}
static_assert(ComponentsAreComplete());

// Squareness errors, radians.
struct Squareness {
    double xy = 0, xz = 0, yz = 0;
};

// The tip error E for the readings `reading` and the stylus offset `stylus` (see the top of this file).
// `motions(axis, mount, values)` fills values[kMotions] with the six motions of `axis` with the mount at
// `mount` (mm and radians, in the order of Motion); a map reads mount[axis] only.
template <class Motions>
Vec3 TipError(const Vec3 &reading, const Vec3 &stylus, const Squareness &sq, Motions &&motions) {
    const Vec3 m = reading - stylus;
    Vec3 lever[kAxes];
    lever[kAxisX] = Vec3{0, 0, m.z} + stylus;
    lever[kAxisY] = Vec3{m.x, 0, m.z} + stylus;
    lever[kAxisZ] = stylus;

    Vec3 e{-sq.xy * m.y - sq.xz * m.z, -sq.yz * m.z, 0};
    for (int a = 0; a < kAxes; ++a) {
        double v[kMotions];
        motions(a, m, v);
        Vec3 translation, rotation;
        for (int k = 0; k < kMotions; ++k)
            (kComponent[a][k].rotation ? rotation : translation)[kComponent[a][k].dir] += v[k];
        e = e + translation + Cross(rotation, lever[a]);
    }
    return e;
}

}  // namespace korvo::kinematics
