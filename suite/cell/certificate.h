// The certificate of the cell's artefacts, as the lab that calibrated them issues it: the calibrated size
// of each artefact and where the lab set it up on the machine (nominal, machine coordinates). The measuring
// job takes every calibrated value and every artefact position from here, never from the scene (the
// simulated machine's truth, which only the machine reads). It lies beside the scene: `cell.cert` for
// `cell.scene`.
//
// Plain text, one item per line, '#' starts a comment, words separated by blanks, millimetres:
//
//   sphere reference  X Y Z  D        the reference sphere (probe qualification): centre, calibrated diameter
//   sphere test       X Y Z  D        the test sphere of the probing test: centre, calibrated diameter
//   gauge  NAME  X Y Z  I J K  L      a length gauge: its name (a word, not a number), centre, direction of
//                                     its axis (any length, not zero; kept as a unit vector), calibrated
//                                     length between its end faces
//
// Each sphere at most once; gauge names unique; diameters and lengths positive. What a job needs of it
// (a reference sphere, gauges) the job checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/cell/fit.h"
#include "suite/kinematics/line_text.h"

namespace korvo::cell {

struct CertifiedSphere {
    Vec centre;
    double diameter = 0;
};

struct CertifiedGauge {
    std::string name;
    Vec centre;
    Vec direction;  // unit
    double length = 0;
};

struct Certificate {
    std::optional<CertifiedSphere> reference;
    std::optional<CertifiedSphere> test;
    std::vector<CertifiedGauge> gauges;  // in the file's order

    // The gauge named `name`, or nullptr.
    const CertifiedGauge *Gauge(std::string_view name) const;
};

// Parses a certificate's text into *out (written only when the text is valid). Returns true, or false with
// the line at fault and the reason in *fault.
bool ParseCertificate(std::string_view text, Certificate *out, kinematics::TextFault *fault);

// Reads and parses the certificate at `path`. A file that cannot be read gives line 0 and the system's
// reason.
bool LoadCertificate(const std::string &path, Certificate *out, kinematics::TextFault *fault);

// Where the certificate of the scene at `scene_path` lies: beside it, its name ending in .cert instead of
// .scene (or with .cert added).
std::string CertificateBeside(const std::string &scene_path);

}  // namespace korvo::cell
