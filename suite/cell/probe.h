// The cell's probe as its drawings give it (nominal: the tips' true sizes and offsets are learned by
// qualifying each on the reference sphere), and the geometry that keeps its stylus off the parts: which
// tip reaches a face, and whether the whole stylus (shaft, arms, tips) keeps clear of the nominal parts
// along a path. A touch-trigger probe only triggers when the part pushes its tip sideways or toward the
// mount; a contact that pulls the stylus away from the mount is not a touch to plan.
//
// The probe carries a straight stylus and a cluster (a T: two tips on arms either side of a hub at the
// foot of its shaft) in its rack; the board fits a tip by name. A tip's offset from the ram axis (the
// vertical through the mount) names the length measuring error it measures: E0 on the axis, E75 with the
// T's tips.
#pragma once

#include <string>
#include <vector>

#include "suite/cell/fit.h"

namespace korvo::cell {

struct ProbeTip {
    std::string name;     // the name the board fits it by
    double radius = 0;    // nominal, mm
    Vec centre;           // from the mount, mm
    bool on_hub = false;  // on an arm from the cluster's hub (else a straight stylus: its shaft runs to it)
};

struct Probe {
    double shaft_radius = 0;
    Vec hub;                     // the cluster's hub from the mount
    std::vector<ProbeTip> tips;  // the straight stylus's first

    // The tip named `name`, or -1.
    int Find(const std::string &name) const;
    // A tip's horizontal distance from the ram axis, mm.
    double Offset(int tip) const;
};

// The cell's probe: a 3 mm ball on a straight 100 mm stylus, and a T whose 3 mm balls sit 75 mm either side
// of its hub, 100 mm below the mount; shafts and arms 1.5 mm across. The rack's T is the probe's own data
// (its data sheet); the straight stylus is also in the part file, and a job that reads one takes the
// straight stylus's tip and offset from it.
Probe CellProbe();

// A nominal part the stylus must keep off: a bar (a gauge: a cylinder round its axis that holds its square
// cross-section, with flat ends) or a sphere.
struct NominalPart {
    enum Kind { kBar, kSphere } kind = kSphere;
    Vec centre;
    Vec axis;           // a bar's unit axis
    double length = 0;  // a bar's
    double radius = 0;  // a sphere's; a bar's enclosing cylinder's
};

// The nominal width of the lab's gauges, mm (their square cross-section).
inline constexpr double kGaugeWidth = 9;
NominalPart BarOf(Vec centre, Vec axis, double length, double width = kGaugeWidth);

// The smallest distance (mm) from the stylus, its tip `tip` at `tip_centre`, to the parts: every tip, the
// shaft and the arms; the tip `tip` itself is left out when `with_tip` is false (it is meant to touch).
double StylusClearance(const Probe &probe, int tip, Vec tip_centre, const std::vector<NominalPart> &parts,
                       bool with_tip);

// Whether the contact of tip `tip` on a surface of outward normal `normal` triggers the probe: the part
// pushes the tip sideways or toward the mount, leaning at least `min_lean_deg` off the line from the mount
// to the tip when it points away from the mount.
bool Triggers(const Probe &probe, int tip, Vec normal, double min_lean_deg = 20);

// Whether the stylus keeps `margin` off the parts all along the straight path of tip `tip` from `from` to
// `to` (looked at every `step` mm and at both ends).
bool PathClear(const Probe &probe, int tip, Vec from, Vec to, const std::vector<NominalPart> &parts,
               double margin, double step = 2.0);

}  // namespace korvo::cell
