/*
 * Models the probe's stylus as tips, shafts and arms measured from the mount, and tests its
 * clearance from nominal parts. PartDistance gives a signed distance to a sphere or to a bar's
 * enclosing cylinder, and Distance takes the minimum over the parts. StylusClearance samples tips
 * and stylus segments relative to a mount position derived from the active tip. PathClear repeats
 * that test along a path, and Triggers checks contact direction against the mount-to-tip line.
 */
#include "suite/cell/probe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace korvo::cell {

int Probe::Find(const std::string &name) const {
    for (std::size_t i = 0; i < tips.size(); ++i)
        if (tips[i].name == name) return static_cast<int>(i);
    return -1;
}

double Probe::Offset(int tip) const {
    const Vec c = tips[tip].centre;
    // Gives 0 for the straight tip and 75 for the T's tips.
    return std::hypot(c.x, c.y);
}

Probe CellProbe() {
    Probe p;
    p.shaft_radius = 0.75;
    p.hub = {0, 0, -100};
    p.tips = {{"straight", 1.5, {0, 0, -100}, false},
              {"t+x", 1.5, {75, 0, -100}, true},
              {"t-x", 1.5, {-75, 0, -100}, true}};
    return p;
}

NominalPart BarOf(Vec centre, Vec axis, double length, double width) {
    // width/√2 is half the square's diagonal, the radius of its enclosing cylinder: width 9 gives
    // about 6.36.
    return {NominalPart::kBar, centre, axis.Unit(), length, width / std::numbers::sqrt2};
}

namespace {

double PartDistance(const NominalPart &part, Vec p) {
    const Vec d = p - part.centre;
    if (part.kind == NominalPart::kSphere) return d.Length() - part.radius;
    const double along = Dot(d, part.axis);
    const double across = (d - part.axis * along).Length();
    const double beyond_end = std::fabs(along) - part.length / 2;
    const double beyond_side = across - part.radius;
    // Inside the end slab or the side radius, the larger overshoot wins (negative when inside
    // both). Outside both, it is the distance to the rim: 3 beyond the end and 4 beyond the side
    // give 5.
    if (beyond_end <= 0 || beyond_side <= 0) return std::max(beyond_end, beyond_side);
    return std::hypot(beyond_end, beyond_side);
}

double Distance(const std::vector<NominalPart> &parts, Vec p) {
    // With no parts the clearance stays infinite.
    double d = std::numeric_limits<double>::infinity();
    for (const NominalPart &part : parts)
        d = std::min(d, PartDistance(part, p));
    return d;
}

}  // namespace

double StylusClearance(const Probe &probe, int tip, Vec tip_centre, const std::vector<NominalPart> &parts,
                       bool with_tip) {
    const ProbeTip &active = probe.tips[tip];
    // The mount position is recovered by subtracting the active tip's offset from its centre.
    const Vec mount = tip_centre - active.centre;
    double d = std::numeric_limits<double>::infinity();
    // The tips that go along: the active one's cluster mates (a straight stylus has none).
    std::vector<const ProbeTip *> fitted;
    for (const ProbeTip &t : probe.tips)
        if (&t == &active || (active.on_hub && t.on_hub)) fitted.push_back(&t);
    for (const ProbeTip *t : fitted)
        if (t != &active || with_tip) d = std::min(d, Distance(parts, mount + t->centre) - t->radius);
    // Samples are at most half the shaft radius apart, and never under 0.1 mm: 0.75 gives 0.375.
    const double r = probe.shaft_radius, step = std::max(r / 2, 0.1);
    auto row = [&](Vec a, Vec b, double end_radius) {
        const Vec along = b - a;
        const int n = std::max(1, static_cast<int>(std::ceil(along.Length() / step)));
        for (int i = 0; i <= n; ++i) {
            const Vec c = a + along * (static_cast<double>(i) / n);
            // Skips samples whose shaft cross-section lies inside the end ball. With end_radius 0
            // on the hub shaft, none is skipped while r > 0.
            if ((b - c).Length() + r <= end_radius) continue;
            d = std::min(d, Distance(parts, mount + c) - r);
        }
    };
    if (!active.on_hub) {
        row({}, active.centre, active.radius);
    } else {
        // The cluster's shaft runs from the mount to the hub, then one arm runs from the hub to
        // each fitted tip.
        row({}, probe.hub, 0);
        for (const ProbeTip *t : fitted)
            row(probe.hub, t->centre, t->radius);
    }
    return d;
}

bool Triggers(const Probe &probe, int tip, Vec normal, double min_lean_deg) {
    const Vec u = probe.tips[tip].centre.Unit();
    const Vec n = normal.Unit();
    const double axial = Dot(n, u);
    // A normal opposed or perpendicular to the mount-to-tip line means the part pushes toward the
    // mount or sideways.
    if (axial <= 0) return true;
    // Angle between the normal and the tip line. A normal along the tip line gives 0°, below the
    // 20° default, so no trigger.
    const double lean = std::atan2((n - u * axial).Length(), axial) * 180 / std::numbers::pi;
    return lean >= min_lean_deg;
}

bool PathClear(const Probe &probe, int tip, Vec from, Vec to, const std::vector<NominalPart> &parts,
               double margin, double step) {
    const Vec along = to - from;
    // Splits the path so samples are at most `step` apart, with both ends included. The active tip
    // counts here (with_tip true).
    const int n = std::max(1, static_cast<int>(std::ceil(along.Length() / step)));
    for (int i = 0; i <= n; ++i)
        if (StylusClearance(probe, tip, from + along * (static_cast<double>(i) / n), parts, true) < margin)
            return false;
    return true;
}

}  // namespace korvo::cell
