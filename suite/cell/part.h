// The part file: the nominal geometry of the cell's workpiece, as its drawings and the probe's data sheet
// give it. The measuring job plans every move from it (and from the artefacts' certificate for their
// calibrated sizes): where the parts truly are, and how large, only the simulated machine knows.
//
// Plain text, one item per line, '#' starts a comment, words separated by blanks, millimetres, machine
// coordinates:
//
//   tip     R                  the probe's tip radius (nominal: the qualification measures it)
//   stylus  X Y Z              the tip centre relative to the probe's mount on the ram
//   box     NAME  X Y Z  X Y Z a box with edges along the machine axes: its name and two opposite corners
//   sphere  NAME  X Y Z  D     a sphere: its name, centre and nominal diameter
//
// Names are words (not numbers), unique among the boxes and among the spheres. The tip and the stylus
// once each; a box has a volume; radii and diameters positive. What a job needs of it (a box named
// "block", a sphere named "reference") the job checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/cell/fit.h"
#include "suite/cell/plan.h"
#include "suite/kinematics/line_text.h"

namespace korvo::cell {

// A part's material as its drawing names it, with the handbook coefficient of expansion.
struct PartMaterial {
    std::string name;
    double alpha_ppm = 0;
};

struct PartBox {
    std::string name;
    Box box;  // min and max corners
    std::optional<PartMaterial> material = {};
};

struct PartSphere {
    std::string name;
    Vec centre;
    double diameter = 0;
    std::optional<PartMaterial> material = {};
};

struct Part {
    double tip_radius = 1;
    Vec stylus;
    std::vector<PartBox> boxes;       // in the file's order
    std::vector<PartSphere> spheres;  // in the file's order

    // The box or sphere named `name`, or nullptr.
    const PartBox *FindBox(std::string_view name) const;
    const PartSphere *FindSphere(std::string_view name) const;
};

// Parses a part file's text into *out (written only when the text is valid). Returns true, or false with
// the line at fault and the reason in *fault.
bool ParsePart(std::string_view text, Part *out, kinematics::TextFault *fault);

// Reads and parses the part file at `path`. A file that cannot be read gives line 0 and the system's
// reason.
bool LoadPart(const std::string &path, Part *out, kinematics::TextFault *fault);

}  // namespace korvo::cell
