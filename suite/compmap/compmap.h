// The compensation map: the geometric errors of the machine as a calibration measured them, tabulated
// per axis, and the correction of a scale reading evaluated from them. compd corrects with it; a
// calibration writes it.
//
// The correction is the tip error of suite/kinematics/kinematics.h (the same formula, frames, lever arms
// and signs as the simulated machine's error model), with every error motion interpolated from its table:
// the tip truly is at reading + Correction(reading, stylus).
//
// The map file. Plain text, one item per line, '#' starts a comment, words separated by blanks.
// Translations in micrometres, rotations in microradians, positions in millimetres.
//
//   seed        N                 the seed of the calibration (its instruments' set-up) that made the map
//   line  A P1 P2                 where axis A's line lay: the mount at P1 P2 mm in the two other axes,
//                                 in axis order (X: Y Z, Y: X Z, Z: X Y)
//   squareness  XY XZ YZ          squareness errors, urad (positive: the angle exceeds 90 degrees)
//   axis  A FIRST LAST SPACING    the table of axis A (X, Y or Z): nodes from FIRST to LAST mm every
//                                 SPACING mm (LAST - FIRST a whole number of spacings, at most 100000)
//   P  V1 V2 V3 V4 V5 V6          one node of the table above, at axis position P: the axis's six error
//                                 motions in the order positioning, straightness (the two other
//                                 directions, X before Y before Z), roll, pitch, yaw, in um and urad
//
// Each axis's header is followed by exactly its nodes, in order. The squareness line and the three
// tables are required, each once; `seed` and the `line`s are optional (older maps have neither), each at
// most once.
//
// Sign convention (the same in the machine file and compd's model file): a motion is what the machine
// adds to the reading, the tip truly being at reading + correction. A positioning slope of +K um per metre
// is a scale that reads short by K ppm (a scale error of -K ppm in compd's `scale` key). Squareness is
// positive when the angle between the positive axis directions exceeds 90 degrees. Maps are made with nodes
// every 10 mm (kNodeSpacing) over each travel.
//
// Between two nodes a motion is linear; at a node it is the node's value exactly; beyond the first or the
// last node it stays at that node's value (clamped: the map knows nothing outside the calibrated travel).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "suite/kinematics/kinematics.h"
#include "suite/kinematics/line_text.h"

namespace korvo::compmap {

using kinematics::kAxes;
using kinematics::kMotions;
using kinematics::Squareness;
using kinematics::TextFault;
using kinematics::Vec3;

// The node spacing that maps are written with, mm.
inline constexpr double kNodeSpacing = 10.0;
// Most nodes of one table.
inline constexpr std::size_t kMaxNodes = 100001;

// One axis's table: node i at first + i * spacing, its six motions in mm and radians.
struct AxisTable {
    double first = 0;
    double spacing = kNodeSpacing;
    std::vector<std::array<double, kMotions>> nodes;

    double last() const { return first + spacing * static_cast<double>(nodes.size() - 1); }
};

// Where a calibration laid an axis's line: the mount's position in the two other axes, in axis order.
struct Line {
    bool known = false;
    double at[2] = {0, 0};
};

struct Map {
    AxisTable axis[kAxes];
    Squareness squareness;  // radians
    bool has_seed = false;
    std::uint64_t seed = 0;  // the calibration's seed, when has_seed
    Line line[kAxes];

    // The six motions of `axis` at position p (mm), interpolated (mm and radians, in Motion's order).
    void Motions(int axis, double p, double out[kMotions]) const;

    // The correction of the scale readings `reading` taken with the stylus offset `stylus` (mm): the tip
    // is at reading + Correction(reading, stylus).
    Vec3 Correction(const Vec3 &reading, const Vec3 &stylus) const;
};

// Parses a map's text into *out (written only when the text is valid). Returns true, or false with the
// line at fault and the reason in *fault.
bool ParseMap(std::string_view text, Map *out, TextFault *fault);

// The text of a map, in the format above (values to 1e-6 um and urad).
std::string WriteMap(const Map &map);

enum class LoadStatus {
    kOk,
    kMissing,     // no such file
    kUnreadable,  // there, but it cannot be read
    kMalformed,   // read, but not a map; *fault names the line
};

// Reads and parses the map file at `path`.
LoadStatus LoadMap(const std::string &path, Map *out, TextFault *fault);

}  // namespace korvo::compmap
