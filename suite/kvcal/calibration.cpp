/*
 * Builds a compensation map by asking the board's instruments for readings at evenly spaced nodes
 * along each axis, plus three squareness readings, and formats the requests, the temperatures and
 * a summary. Calibrate walks the axes in order: it puts each axis's measuring line through the
 * middle of the other two travels, reads every motion at every node through the caller's Reader as
 * the mean of `repeats` readings, converts micrometres and microradians to mm and rad, and takes
 * the best-fit line out of both straightness motions. The thermometer helpers read each sensor
 * several times through a BoardRequest and record the sensors the board refuses. ExpansionReading
 * and RemoveExpansion take scale expansion out of the positioning nodes.
 */
#include "suite/kvcal/calibration.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "suite/kvboard/kvboard_client.h"
#include "suite/thermal/expansion.h"
#include "suite/thermal/feed.h"

namespace kvcal {

namespace {

using korvo::compmap::AxisTable;
using korvo::compmap::kNodeSpacing;
using korvo::compmap::Line;
using korvo::compmap::Map;
using korvo::kinematics::kAxisName;
using korvo::kinematics::kComponent;
using korvo::kinematics::kMotionName;
using korvo::kinematics::kPositioning;

constexpr double kMmPerUm = 1e-3;
constexpr double kRadPerUrad = 1e-6;
// Order xy, xz, yz; Calibrate's kThird and the squareness fields follow the same order.
constexpr const char *kSquarenessName[kAxes] = {"xy", "xz", "yz"};

// A travel a hair (of rounding) above a whole number of spacings does not get one more node.
constexpr double kSpacingSlack = 1e-9;

bool Rotation(int axis, int motion) {
    return kComponent[axis][motion].rotation;
}

// Takes the least-squares line through the nodes out of motion `k` of table `t`.
void RemoveLinearPart(AxisTable *t, int k) {
    // Normal equations for y = offset + slope*x. Example: values 1, 2, 3 at x = 0, 10, 20 give
    // slope 0.1 and offset 1, so every node becomes 0.
    const double n = static_cast<double>(t->nodes.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < t->nodes.size(); ++i) {
        const double x = t->first + t->spacing * static_cast<double>(i), y = t->nodes[i][k];
        sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double det = n * sxx - sx * sx;
    // A single node gives det = x*x - x*x = 0, and a NaN also fails this test; either way the
    // table is left untouched.
    if (!(det > 0)) return;
    const double slope = (n * sxy - sx * sy) / det, offset = (sy - slope * sx) / n;
    for (std::size_t i = 0; i < t->nodes.size(); ++i)
        t->nodes[i][k] -= offset + slope * (t->first + t->spacing * static_cast<double>(i));
}

// The instrument that measures a motion, by its name in the request.
const char *InstrumentFor(int axis, int motion) {
    // Positioning goes to the laser; the other motions go to the angle instrument if they are
    // rotations, otherwise to the straightness instrument.
    if (motion == kPositioning) return "laser";
    return Rotation(axis, motion) ? "angle" : "straightness";
}

}  // namespace

std::string MotionRequest(int axis, int motion, double position, const Line &line) {
    char buf[200];
    // %.17g writes each double with enough digits to read back the same value.
    std::snprintf(buf, sizeof buf, "instrument %s %c %s %.17g %.17g %.17g", InstrumentFor(axis, motion),
                  kAxisName[axis], kMotionName[axis][motion], position, line.at[0], line.at[1]);
    return buf;
}

std::string SquarenessRequest(int which, double third) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "instrument square %s %.17g", kSquarenessName[which], third);
    return buf;
}

Line LineFor(const double travel[kAxes], int axis) {
    Line line;
    line.known = true;
    // Each line sits at half the travel of the other two axes, lower index first. With travel
    // {400, 300, 200}, X is measured at (150, 100), Y at (200, 100) and Z at (200, 150).
    line.at[0] = travel[axis == 0 ? 1 : 0] / 2;
    line.at[1] = travel[axis == 2 ? 1 : 2] / 2;
    return line;
}

std::size_t NodeCount(double travel) {
    // With a travel of exactly 3 spacings plus rounding, the slack keeps ceil at 3, giving 4
    // nodes. A travel of 3.5 spacings gives 5 nodes. A travel under one spacing still gets 2
    // nodes, its two ends.
    const double intervals = std::ceil(travel / kNodeSpacing - kSpacingSlack);
    return static_cast<std::size_t>(intervals < 1 ? 1 : intervals) + 1;
}

double ExpansionReading(const ScaleExpansion &expansion, int axis, double position) {
    const double alpha = expansion.alpha_ppm[axis], t = expansion.t_c[axis];
    // The reading is how far the position lies from its value at the reference temperature, in
    // micrometres, as the laser reports positioning.
    return (position - korvo::thermal::AtReference(position, alpha, t)) / kMmPerUm;
}

void RemoveExpansion(const ScaleExpansion &expansion, Map *map) {
    for (int a = 0; a < kAxes; ++a) {
        AxisTable &t = map->axis[a];
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            const double p = t.first + t.spacing * static_cast<double>(i);
            // The reading is converted back to mm so it matches the unit of the stored nodes.
            t.nodes[i][kPositioning] -= ExpansionReading(expansion, a, p) * kMmPerUm;
        }
    }
}

bool Calibrate(const double travel[kAxes], const Reader &read, int repeats, Map *map, int *readings,
               std::string *error) {
    // `map` and `readings` are written only on success; on failure only `error` is set, and a
    // partly built map is dropped.
    if (repeats < 1) {
        *error = "at least one reading per value";
        return false;
    }
    Map m;
    int taken = 0;
    // The mean of `repeats` readings of one request.
    auto take = [&](const std::string &request, double *value) {
        double sum = 0;
        for (int i = 0; i < repeats; ++i) {
            std::string why;
            double v;
            if (!read(request, &v, &why)) {
                *error = request + ": " + why;
                return false;
            }
            sum += v;
            // Counts single readings, so `readings` ends up as repeats times the number of
            // requests.
            ++taken;
        }
        *value = sum / repeats;
        return true;
    };
    for (int a = 0; a < kAxes; ++a) {
        if (!(travel[a] > 0)) {
            *error = std::string("axis ") + kAxisName[a] + " has no travel";
            return false;
        }
        m.line[a] = LineFor(travel, a);
        AxisTable &t = m.axis[a];
        const std::size_t n = NodeCount(travel[a]);
        const double intervals = static_cast<double>(n - 1);
        t.first = 0;
        // Spacing is travel/(n-1), so the nodes span exactly 0..travel and lie no further apart
        // than kNodeSpacing, apart from rounding.
        t.spacing = travel[a] / intervals;
        t.nodes.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The last node lies on the travel's end exactly, not a rounding step beyond it.
            const double p = i + 1 == n ? travel[a] : travel[a] * static_cast<double>(i) / intervals;
            for (int k = 0; k < kMotions; ++k) {
                double v;
                if (!take(MotionRequest(a, k, p, m.line[a]), &v)) return false;
                // Instruments answer in microradians for rotations and in micrometres otherwise;
                // nodes store rad and mm.
                t.nodes[i][k] = v * (Rotation(a, k) ? kRadPerUrad : kMmPerUm);
            }
        }
        // Only the straightness motions are detrended; positioning and the rotations keep their
        // linear part.
        RemoveLinearPart(&t, korvo::kinematics::kStraightness1);
        RemoveLinearPart(&t, korvo::kinematics::kStraightness2);
    }
    double sq[kAxes];
    // XY squareness is read at half the Z travel, XZ at half the Y travel and YZ at half the X
    // travel.
    constexpr int kThird[kAxes] = {2, 1, 0};
    for (int i = 0; i < kAxes; ++i)
        if (!take(SquarenessRequest(i, travel[kThird[i]] / 2), &sq[i])) return false;
    m.squareness = {sq[0] * kRadPerUrad, sq[1] * kRadPerUrad, sq[2] * kRadPerUrad};
    *map = std::move(m);
    *readings = taken;
    return true;
}

std::string ThermometerRequest(int which) {
    constexpr const char *kName[kThermometers] = {"x", "y", "z", "part"};
    return std::string("instrument thermometer ") + kName[which];
}

namespace {

constexpr const char *kThermometerName[kThermometers] = {"X", "Y", "Z", "part"};

}  // namespace

std::string Temperatures::Describe() const {
    std::string s;
    char buf[64];
    for (int i = 0; i < kThermometers; ++i) {
        std::snprintf(buf, sizeof buf, "%s%s %.3f", i == 0 ? "" : " ", kThermometerName[i], c[i]);
        s += buf;
    }
    s += " C";
    // The lab time is shown only when some reply carried a "lab" field; ReadTemperatures takes it
    // from the first such reply.
    if (lab_s >= 0) {
        std::snprintf(buf, sizeof buf, " (lab %.1f s)", lab_s);
        s += buf;
    }
    if (!missing.empty()) s += "; " + missing;
    return s;
}

bool ReadTemperatures(const BoardRequest &board, Temperatures *t, std::string *error) {
    Temperatures got;
    std::string refused, answer;
    for (int i = 0; i < kThermometers; ++i) {
        // Each the mean of several readings, as the measuring applications take it (suite/thermal/feed.h).
        const std::string request = ThermometerRequest(i);
        double sum = 0;
        int rc = 0;
        // A negative rc (board unreachable) fails the whole read. A positive rc (refused) skips
        // that sensor: its name is added to `refused`, read[i] stays false and c[i] keeps its
        // default. Only the last refused reply is kept for the message.
        for (int k = 0; k < korvo::thermal::kThermometerReadings && rc == 0; ++k) {
            std::string reply;
            rc = board(request, &reply);
            if (rc < 0) {
                *error = "cannot reach kvboard: " + reply;
                return false;
            }
            if (rc > 0) {
                refused += std::string(refused.empty() ? "" : ", ") + kThermometerName[i];
                answer = reply;
                break;
            }
            double value, lab;
            // A reply counts only if it has a numeric "value" field and a unit of C.
            if (!kvboard::reply_number(reply, "value", &value) ||
                kvboard::reply_field(reply, "unit") != "C") {
                *error = request + ": kvboard answered " + reply;
                return false;
            }
            if (got.lab_s < 0 && kvboard::reply_number(reply, "lab", &lab)) got.lab_s = lab;
            sum += value;
        }
        if (rc > 0) continue;
        // Divides by the full reading count, which is right because reaching this line means no
        // reading was refused.
        got.c[i] = sum / korvo::thermal::kThermometerReadings;
        got.read[i] = true;
    }
    if (!refused.empty())
        got.missing = "no thermometer " + refused + " (kvboard answered " + answer + "): taken as 20 C";
    *t = got;
    return true;
}

std::string ScalesAwayFromReference(const Temperatures &t, double tolerance) {
    std::string s;
    char buf[48];
    for (int i = 0; i < kAxes; ++i) {
        // Only the three scale thermometers are checked, not the part. An empty result means every
        // scale is within `tolerance`.
        if (std::fabs(t.c[i] - korvo::thermal::kReferenceC) <= tolerance) continue;
        std::snprintf(buf, sizeof buf, "%s%s %.3f C", s.empty() ? "" : ", ", kThermometerName[i], t.c[i]);
        s += buf;
    }
    return s;
}

std::string Summary(const Map &map) {
    std::string s;
    char buf[160];
    for (int a = 0; a < kAxes; ++a) {
        const AxisTable &t = map.axis[a];
        std::snprintf(buf, sizeof buf, "%c 0..%g mm, %zu nodes:", kAxisName[a], t.last(), t.nodes.size());
        s += buf;
        for (int k = 0; k < kMotions; ++k) {
            double largest = 0;
            for (const auto &node : t.nodes)
                if (std::fabs(node[k]) > std::fabs(largest)) largest = node[k];
            const bool rotation = Rotation(a, k);
            std::snprintf(buf, sizeof buf, " %s %.2f %s", kMotionName[a][k],
                          largest / (rotation ? kRadPerUrad : kMmPerUm), rotation ? "urad" : "um");
            s += buf;
        }
        s += "\n";
    }
    std::snprintf(buf, sizeof buf, "squareness XY %.2f XZ %.2f YZ %.2f urad\n",
                  map.squareness.xy / kRadPerUrad, map.squareness.xz / kRadPerUrad,
                  map.squareness.yz / kRadPerUrad);
    return s + buf;
}

}  // namespace kvcal
