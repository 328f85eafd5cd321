// The certificate of the cell's artefacts, as the lab that calibrated them issues it: the calibrated size
// of each artefact with its expanded uncertainty U (k = 2, about 95 %), and where the lab set it up on the
// machine (nominal, machine coordinates). The artefact truly differs from its certified size by an amount
// nobody knows, within U; a result judged against the certified size carries U with it. The measuring
// job takes every calibrated value and every artefact position from here, never from the scene (the
// simulated machine's truth, which only the machine reads). It lies beside the part file: `cell.cert` for
// `cell.part`.
//
// Plain text, one item per line, '#' starts a comment, words separated by blanks; positions and sizes in
// millimetres, uncertainties and form in micrometres:
//
//   sphere reference  X Y Z  D  u U  form F   the reference sphere (probe qualification): centre,
//                                             calibrated diameter, its U, and the bound of its form error
//                                             (the range of the radial deviations)
//   sphere test       X Y Z  D  u U  form F   the test sphere of the probing test, the same
//   gauge  NAME  X Y Z  I J K  L  u U         a length gauge: its name (a word, not a number), centre,
//                                             direction of its axis (any length, not zero; kept as a unit
//                                             vector), calibrated length between its end faces, its U
//
// Either line may end, beside its uncertainties, in the artefact's coefficient of thermal expansion with
// its U, in ppm/K: `alpha A +- U` (a steel gauge `alpha 11.5 +- 0.2`). The calibrated sizes hold at
// 20 C; the coefficient is what a measurement in a warmer or cooler room needs to bring the artefact to
// 20 C.
//
// Each sphere at most once; gauge names unique; diameters and lengths positive; every value with its
// uncertainty (`u`, and `form` for a sphere; not negative; the keyed values in any order). What a job
// needs of it (a reference sphere, gauges, their coefficients) the job checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/cell/fit.h"
#include "suite/kinematics/line_text.h"

namespace korvo::cell {

// An artefact's coefficient of thermal expansion as certified, ppm/K (1e-6/K), with its U (k = 2).
struct Expansion {
    double alpha_ppm = 0;
    double u_ppm = 0;
};

struct CertifiedSphere {
    Vec centre;
    double diameter = 0;
    double u_diameter_um = 0;                 // U (k = 2) of the diameter
    double form_um = 0;                       // the form error is at most this
    std::optional<Expansion> expansion = {};  // not stated: none
};

struct CertifiedGauge {
    std::string name;
    Vec centre;
    Vec direction;  // unit
    double length = 0;
    double u_length_um = 0;  // U (k = 2) of the length
    std::optional<Expansion> expansion = {};
};

// The U (k = 2) of a gauge's calibrated length that the cell's lab states: 0.05 um + 0.5 um per metre.
inline constexpr double kGaugeUBaseUm = 0.05;
inline constexpr double kGaugeUPerMetreUm = 0.5;
inline double GaugeUncertaintyUm(double length_mm) {
    return kGaugeUBaseUm + kGaugeUPerMetreUm * length_mm / 1000;
}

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

// Where the certificate of the part file at `part_path` lies: beside it, its name ending in .cert instead
// of .part (or with .cert added).
std::string CertificateBeside(const std::string &part_path);

}  // namespace korvo::cell
