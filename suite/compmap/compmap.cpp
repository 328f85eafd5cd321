/*
 * Reads, writes and evaluates compensation maps. ParseMap walks the text line by line and collects
 * the seed, the axis lines, the squareness and each axis table. A table's header fixes how many
 * node rows must follow it, and each value is converted from um or urad to mm or radians as it is
 * read. WriteMap produces the same format from a Map, dividing by the same unit factors. LoadMap
 * reads a file under a size cap and hands it to ParseMap. Motions interpolates one axis's table,
 * and Correction feeds it to kinematics::TipError together with the map's squareness.
 */
#include "suite/compmap/compmap.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvo::compmap {

using kinematics::kAxisName;
using kinematics::kComponent;
using kinematics::kMotionName;
using kinematics::ParseReal;
using kinematics::TextLines;

namespace {

constexpr double kMmPerUm = 1e-3;
constexpr double kRadPerUrad = 1e-6;

// A map at 10 mm over a few metres is some tens of kilobytes; a file much larger is not one.
constexpr std::size_t kMaxFile = 16 * 1024 * 1024;

// The factor from a motion's file unit (um or urad) to mm or radians.
double Unit(int axis, int motion) {
    // kComponent marks which of an axis's motions are rotations; those come in urad, the rest in
    // um.
    return kComponent[axis][motion].rotation ? kRadPerUrad : kMmPerUm;
}

// Returns -1 for anything but a one-character word equal to one of the axis names.
int AxisOf(std::string_view word) {
    for (int a = 0; a < kAxes; ++a)
        if (word.size() == 1 && word[0] == kAxisName[a]) return a;
    return -1;
}

// Separates node rows from key lines: a row starts with a digit, a sign or a point, while every
// key starts with a letter.
bool StartsLikeANumber(std::string_view word) {
    const char c = word[0];
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
}

// Positions agree when they differ by less than a nanometre (relative for long axes).
bool SamePosition(double a, double b) {
    // Up to |b| = 1 mm the tolerance is 1e-6 mm. At b = 2000 mm it grows to 2e-3 mm, so rounding
    // in long tables is not taken for a wrong position.
    return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b));
}

}  // namespace

void Map::Motions(int axis, double p, double out[kMotions]) const {
    const AxisTable &t = this->axis[axis];
    const std::size_t n = t.nodes.size();
    // u counts spacings from the first node. With first 0 and spacing 10, p = 25 gives u = 2.5, so
    // i = 2 and f = 0.5, halfway between nodes 2 and 3.
    const double u = (p - t.first) / t.spacing;
    // !(u > 0) also takes a position that is not a number to the first node.
    if (!(u > 0) || n == 1) {
        for (int k = 0; k < kMotions; ++k)
            out[k] = t.nodes[0][k];
        return;
    }
    // At or beyond the last node the motions stay at its values, which also keeps i + 1 inside the
    // table below.
    if (u >= static_cast<double>(n - 1)) {
        for (int k = 0; k < kMotions; ++k)
            out[k] = t.nodes[n - 1][k];
        return;
    }
    // u is positive here, so the cast truncates to the node at or below p.
    const std::size_t i = static_cast<std::size_t>(u);
    const double f = u - static_cast<double>(i);
    const std::array<double, kMotions> &a = t.nodes[i];
    const std::array<double, kMotions> &b = t.nodes[i + 1];
    for (int k = 0; k < kMotions; ++k)
        out[k] = a[k] + f * (b[k] - a[k]);
}

// The lambda looks up each axis's motions at that axis's own coordinate of the point TipError asks
// about.
Vec3 Map::Correction(const Vec3 &reading, const Vec3 &stylus) const {
    return kinematics::TipError(reading, stylus, squareness, [this](int axis, const Vec3 &m, double *out) {
        Motions(axis, m[axis], out);
    });
}

// Builds into a local Map and moves it into *out only at the end, so any failure leaves *out as it
// was. open and expect track the table whose rows are being read.
bool ParseMap(std::string_view text, Map *out, TextFault *fault) {
    Map map;
    bool seen_square = false;
    bool seen_axis[kAxes] = {};
    int open = -1;           // the axis whose rows are being read
    std::size_t expect = 0;  // its node count
    TextLines lines(text);
    // Every fault carries the number of the line being read when it was found.
    auto fail = [&](std::string message) {
        *fault = {lines.number(), std::move(message)};
        return false;
    };
    auto rows_missing = [&]() {
        const std::string name(1, kAxisName[open]);
        return fail("axis " + name + " has " + std::to_string(map.axis[open].nodes.size()) +
                    " nodes, its header says " + std::to_string(expect));
    };

    while (lines.Next()) {
        const std::vector<std::string_view> &w = lines.words();
        if (StartsLikeANumber(w[0])) {
            // A row is refused when no table is open or the open table already has all the rows
            // its header promised.
            if (open < 0 || map.axis[open].nodes.size() == expect)
                return fail(open < 0 ? "a node row outside an axis table"
                                     : "more node rows than axis " + std::string(1, kAxisName[open]) +
                                           "'s header says");
            if (w.size() != 1 + kMotions) return fail("a node row is a position and six values");
            double v[1 + kMotions];
            for (std::size_t i = 0; i < w.size(); ++i)
                if (!ParseReal(w[i], &v[i]))
                    return fail("'" + std::string(w[i]) + "' is not a finite number");
            AxisTable &t = map.axis[open];
            // A row must be at the next node's position: in a table with first 100 and spacing 10,
            // the third row (two nodes read) must say 120.
            const double at = t.first + t.spacing * static_cast<double>(t.nodes.size());
            if (!SamePosition(v[0], at))
                return fail("node at " + std::string(w[0]) + " mm where the table has its node at " +
                            std::to_string(at) + " mm");
            std::array<double, kMotions> node;
            for (int k = 0; k < kMotions; ++k)
                node[k] = v[1 + k] * Unit(open, k);
            t.nodes.push_back(node);
            continue;
        }
        // Any key line closes the open table, so that table must already have all its rows; the
        // check after the loop covers a table that ends the file.
        if (open >= 0 && map.axis[open].nodes.size() != expect) return rows_missing();

        if (w[0] == "seed") {
            if (map.has_seed) return fail("'seed' given twice");
            if (w.size() != 2 || !kinematics::ParseUnsigned(w[1], &map.seed))
                return fail("'seed' takes one unsigned 64-bit integer");
            map.has_seed = true;
        } else if (w[0] == "line") {
            // AxisOf is asked only when the line has four words; any other length gives a = -1 and
            // the same message.
            const int a = w.size() == 4 ? AxisOf(w[1]) : -1;
            if (a < 0) return fail("'line' takes the axis (X, Y, Z) and its position in the two other axes");
            if (map.line[a].known) return fail("line " + std::string(w[1]) + " given twice");
            for (int i = 0; i < 2; ++i)
                if (!ParseReal(w[2 + i], &map.line[a].at[i]))
                    return fail("'" + std::string(w[2 + i]) + "' is not a finite number");
            map.line[a].known = true;
        } else if (w[0] == "squareness") {
            if (seen_square) return fail("'squareness' given twice");
            seen_square = true;
            double v[3];
            if (w.size() != 4) return fail("'squareness' takes XY XZ YZ in urad");
            for (int i = 0; i < 3; ++i)
                if (!ParseReal(w[1 + i], &v[i]))
                    return fail("'" + std::string(w[1 + i]) + "' is not a finite number");
            map.squareness = {v[0] * kRadPerUrad, v[1] * kRadPerUrad, v[2] * kRadPerUrad};
        } else if (w[0] == "axis") {
            if (w.size() != 5) return fail("'axis' takes the axis, its first and last node and the spacing");
            const int a = AxisOf(w[1]);
            if (a < 0) return fail("no axis '" + std::string(w[1]) + "' (X, Y, Z)");
            if (seen_axis[a]) return fail("axis " + std::string(w[1]) + " given twice");
            seen_axis[a] = true;
            double first, last, spacing;
            for (int i = 0; i < 3; ++i) {
                double *target = i == 0 ? &first : i == 1 ? &last : &spacing;
                if (!ParseReal(w[2 + i], target))
                    return fail("'" + std::string(w[2 + i]) + "' is not a finite number");
            }
            if (!(spacing > 0)) return fail("the spacing must be positive");
            if (!(last > first)) return fail("the last node must lie beyond the first");
            // First 0, last 1000, spacing 10 gives steps 100, whole 100 and 101 nodes. With last
            // 1005, steps 100.5 rounds to 101, and 0 + 101 * 10 = 1010 is not 1005, so the header
            // fails.
            const double steps = (last - first) / spacing;
            // Bounds the node count before it is used to reserve the table.
            if (!(steps < static_cast<double>(kMaxNodes)))
                return fail("more than " + std::to_string(kMaxNodes) + " nodes");
            const double whole = std::round(steps);
            if (!SamePosition(first + whole * spacing, last))
                return fail("the table's length is not a whole number of spacings");
            open = a;
            expect = static_cast<std::size_t>(whole) + 1;
            map.axis[a].first = first;
            map.axis[a].spacing = spacing;
            // From here on, only node rows may follow until expect of them have been read.
            map.axis[a].nodes.reserve(expect);
        } else {
            return fail("unknown key '" + std::string(w[0]) +
                        "' (seed, line, squareness, axis, or a node row)");
        }
    }
    if (open >= 0 && map.axis[open].nodes.size() != expect) return rows_missing();
    // All three tables and the squareness line are required, whatever order they came in.
    for (int a = 0; a < kAxes; ++a)
        if (!seen_axis[a]) return fail("no table for axis " + std::string(1, kAxisName[a]));
    if (!seen_square) return fail("no 'squareness' line");
    *out = std::move(map);
    return true;
}

// Writes the header comment, the optional seed and lines, the squareness, and then each table with
// a column header and one row per node. Values are divided by Unit to return to um and urad.
std::string WriteMap(const Map &map) {
    std::string s =
        "# Compensation map: the machine's geometric errors per axis, and its squareness.\n"
        "# Translations in um, rotations in urad, positions in mm. Rotations are right-handed about the\n"
        "# machine directions; squareness is positive when the angle between the axes exceeds 90 degrees.\n"
        "# A motion is what the machine adds to the reading: a positioning slope of +K um/m is a scale that\n"
        "# reads short by K ppm.\n";
    // Each snprintf writes at most one short line or one number into buf, so a row is built piece
    // by piece rather than in one call.
    char buf[256];
    if (map.has_seed) {
        std::snprintf(buf, sizeof buf, "\nseed %llu\n", static_cast<unsigned long long>(map.seed));
        s += buf;
    }
    for (int a = 0; a < kAxes; ++a) {
        if (!map.line[a].known) continue;
        std::snprintf(buf, sizeof buf, "line %c %.10g %.10g\n", kAxisName[a], map.line[a].at[0],
                      map.line[a].at[1]);
        s += buf;
    }
    const Squareness &q = map.squareness;
    std::snprintf(buf, sizeof buf, "\nsquareness %.6f %.6f %.6f\n", q.xy / kRadPerUrad, q.xz / kRadPerUrad,
                  q.yz / kRadPerUrad);
    s += buf;
    for (int a = 0; a < kAxes; ++a) {
        const AxisTable &t = map.axis[a];
        // A table without nodes is left out.
        if (t.nodes.empty()) continue;
        std::snprintf(buf, sizeof buf, "\naxis %c %.10g %.10g %.10g\n# position", kAxisName[a], t.first,
                      t.last(), t.spacing);
        s += buf;
        for (int k = 0; k < kMotions; ++k)
            s += std::string(" ") + kMotionName[a][k];
        s += "\n";
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            // Each position is written as first + spacing * i, the same expression ParseMap checks
            // a row's position against.
            std::snprintf(buf, sizeof buf, "%.10g", t.first + t.spacing * static_cast<double>(i));
            s += buf;
            for (int k = 0; k < kMotions; ++k) {
                std::snprintf(buf, sizeof buf, " %.6f", t.nodes[i][k] / Unit(a, k));
                s += buf;
            }
            s += "\n";
        }
    }
    return s;
}

LoadStatus LoadMap(const std::string &path, Map *out, TextFault *fault) {
    std::string text;
    int err = 0;
    switch (kinematics::ReadTextFile(path.c_str(), kMaxFile, &text, &err)) {
        case kinematics::ReadStatus::kMissing:
            *fault = {0, std::strerror(err)};
            return LoadStatus::kMissing;
        case kinematics::ReadStatus::kUnreadable:
            *fault = {0, std::strerror(err)};
            return LoadStatus::kUnreadable;
        case kinematics::ReadStatus::kTooLarge:
            *fault = {0, "larger than 16 MiB, not a map"};
            return LoadStatus::kMalformed;
        case kinematics::ReadStatus::kRead:
            break;
    }
    return ParseMap(text, out, fault) ? LoadStatus::kOk : LoadStatus::kMalformed;
}

}  // namespace korvo::compmap
