// Linear thermal expansion: the arithmetic that the simulated machine (the truth) and the compensation
// process (the correction) share, so that both sides of a correction are written once.
//
// Every dimension is defined at the reference temperature, 20 C. A body of coefficient alpha (in ppm per
// kelvin, 1e-6/K) that measures L at 20 C measures L (1 + alpha (T - 20)) at T, about the point where it is
// fixed. A scale is such a body fixed at its zero: at T its graduations stand (1 + alpha (T - 20)) apart,
// so a carriage truly d from the zero reads d / (1 + alpha (T - 20)), and a reading r means the carriage
// stands r (1 + alpha (T - 20)) from the zero.
//
//   what                                          formula                              function
//   a body's size at T, of its size at 20 C       L20 (1 + alpha (T - 20))             Expanded
//   a body's size at 20 C, of its size at T       L / (1 + alpha (T - 20))             AtReference
//   where a scale at T reads a carriage at d      d / (1 + alpha (T - 20))             AtReference
//   where a carriage stands that a scale reads r  r (1 + alpha (T - 20))               Expanded
//   a point p of a body fixed at f, heated to T   f + (p - f) (1 + alpha (T - 20))    ExpandedAbout
//
// The compensation reverses both: a scale's reading is expanded with the scale's (nominal) coefficient and
// temperature, and the point found is brought to 20 C with the part's coefficient and temperature, about
// the machine's origin.
#pragma once

#include <string_view>

namespace korvo::thermal {

// The temperature at which every dimension is defined, degrees Celsius.
inline constexpr double kReferenceC = 20.0;

// The strain of a body of coefficient `alpha_ppm` (ppm/K) at `t_c` degrees Celsius: alpha (T - 20).
constexpr double Strain(double alpha_ppm, double t_c) {
    return alpha_ppm * 1e-6 * (t_c - kReferenceC);
}

// The size at `t_c` of what measures `size20` at 20 C.
constexpr double Expanded(double size20, double alpha_ppm, double t_c) {
    return size20 * (1.0 + Strain(alpha_ppm, t_c));
}

// The size at 20 C of what measures `size` at `t_c`.
constexpr double AtReference(double size, double alpha_ppm, double t_c) {
    return size / (1.0 + Strain(alpha_ppm, t_c));
}

// Coordinate `p` of a body fixed at coordinate `fix`, when the body is at `t_c` and `p` is where the point
// lies at 20 C.
constexpr double ExpandedAbout(double p, double fix, double alpha_ppm, double t_c) {
    return fix + Expanded(p - fix, alpha_ppm, t_c);
}

// Materials of a measuring machine and of the lab's artefacts, with the handbook coefficients (ppm/K) that
// makers and certificates quote. A real body's coefficient differs from its handbook value; where that
// matters, the difference is stated beside the material (the machine file does for the machine).
struct Material {
    std::string_view name;
    double alpha_ppm;
};

inline constexpr Material kMaterials[] = {
    {"steel", 11.5},          // gauge blocks and bars, steel spheres, workpieces
    {"glass", 8.0},           // glass scales
    {"granite", 6.0},         // the base, the table, a granite bridge
    {"aluminium", 23.0},      // light bridges and rams
    {"ceramic", 7.0},         // alumina: spheres, bridges
    {"zirconia", 10.0},       // zirconia spheres and gauge blocks
    {"invar", 1.2},           // low-expansion bars
    {"glass-ceramic", 0.05},  // zero-expansion scales
};

// The material named `name`, or nullptr.
constexpr const Material *MaterialNamed(std::string_view name) {
    for (const Material &m : kMaterials)
        if (m.name == name) return &m;
    return nullptr;
}

}  // namespace korvo::thermal
