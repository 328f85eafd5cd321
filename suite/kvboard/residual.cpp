/*
 * Measures how much of the simulated machine's error a compensation map leaves uncorrected.
 * MapResidual samples the raw residual in two sets: an n x n x n grid over the travel that drops
 * points within a millimetre of a known calibration line, and points about every millimetre along
 * each known line. FitRigid fits a translation and a small rotation to the grid residuals alone by
 * least squares, solving through Solve. Figures then subtracts that same motion from both sets
 * before taking RMS and largest values in micrometres.
 */
#include "suite/kvboard/residual.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "suite/kvboard/instruments.h"

namespace kvboard {

namespace {

using errors::Vec3;
using korvo::kinematics::Cross;

constexpr double kUmPerMm = 1e3;
constexpr double kOnLine = 1.0;    // mm
constexpr double kLineStep = 1.0;  // mm

// Residual at mount point q: what the machine errs by minus what the map corrects, so zero means
// the map cancels the error exactly. Both calls get the same empty second argument.
Vec3 Raw(const errors::ErrorModel &machine, const korvo::compmap::Map &map, const Vec3 &q) {
    return machine.TipError(q, {}) - map.Correction(q, {});
}

// Solves the 6x6 system a x = b in place (Gauss with partial pivoting); false when singular.
bool Solve(double a[6][6], double b[6], double x[6]) {
    for (int c = 0; c < 6; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 6; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        // The pivot is the largest magnitude left in the column. The negated test also rejects a
        // NaN pivot. A zero pivot returns false with a and b partly reduced.
        if (!(std::fabs(a[pivot][c]) > 0)) return false;
        for (int k = 0; k < 6; ++k)
            std::swap(a[c][k], a[pivot][k]);
        std::swap(b[c], b[pivot]);
        for (int r = c + 1; r < 6; ++r) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k < 6; ++k)
                a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    // Back substitution on the upper-triangular result, from the last unknown up; every x[k] with
    // k > c is already final.
    for (int c = 5; c >= 0; --c) {
        double s = b[c];
        for (int k = c + 1; k < 6; ++k)
            s -= a[c][k] * x[k];
        x[c] = s / a[c][c];
    }
    return true;
}

// The rigid motion t + w x q that fits the residuals r at q best, in the least-squares sense.
void FitRigid(const std::vector<Vec3> &q, const std::vector<Vec3> &r, Vec3 *t, Vec3 *w) {
    // Each component of each point is one equation in (t, w): r = t + w x q, linear in both.
    double ata[6][6] = {}, atb[6] = {};
    // Accumulates the normal equations A^T A x = A^T r directly, three rows per point, without
    // storing A.
    for (std::size_t i = 0; i < q.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            double row[6] = {0, 0, 0, 0, 0, 0};
            // Columns 0..2 are the translation: component c of t enters only equation c.
            row[c] = 1;
            for (int k = 0; k < 3; ++k) {
                Vec3 unit;
                unit[k] = 1;
                // Columns 3..5 are the rotation: w x q is the sum over k of w_k (e_k x q), so
                // coefficient k of equation c is component c of e_k x q.
                row[3 + k] = Cross(unit, q[i])[c];
            }
            for (int j = 0; j < 6; ++j) {
                for (int k = 0; k < 6; ++k)
                    ata[j][k] += row[j] * row[k];
                atb[j] += row[j] * r[i][c];
            }
        }
    }
    double x[6] = {0, 0, 0, 0, 0, 0};
    // A singular system, an empty grid included, yields zero translation and rotation.
    if (!Solve(ata, atb, x)) x[0] = x[1] = x[2] = x[3] = x[4] = x[5] = 0;
    *t = {x[0], x[1], x[2]};
    *w = {x[3], x[4], x[5]};
}

ResidualFigures Figures(const std::vector<Vec3> &q, const std::vector<Vec3> &r, const Vec3 &t,
                        const Vec3 &w) {
    ResidualFigures f;
    f.points = q.size();
    double sum2[3] = {0, 0, 0};
    for (std::size_t i = 0; i < q.size(); ++i) {
        // Whatever set is passed is measured against the grid's fitted motion, so the line figures
        // use a fit they did not shape.
        const Vec3 left = r[i] - t - Cross(w, q[i]);
        for (int c = 0; c < 3; ++c) {
            const double um = left[c] * kUmPerMm;
            sum2[c] += um * um;
            f.largest_um[c] = std::fmax(f.largest_um[c], std::fabs(um));
        }
    }
    for (int c = 0; c < 3; ++c)
        f.rms_um[c] = q.empty() ? 0 : std::sqrt(sum2[c] / static_cast<double>(q.size()));
    return f;
}

bool NearALine(const korvo::compmap::Map &map, const Vec3 &q) {
    for (int a = 0; a < errors::kAxes; ++a) {
        if (!map.line[a].known) continue;
        // The point on axis a's line at q's own position along that axis, so the distance is
        // measured across the line.
        const Vec3 on = mount_on_line(a, q[a], map.line[a].at[0], map.line[a].at[1]);
        const Vec3 d = q - on;
        if (std::sqrt(korvo::kinematics::Dot(d, d)) < kOnLine) return true;
    }
    return false;
}

}  // namespace

Residual MapResidual(const errors::ErrorModel &machine, const korvo::compmap::Map &map, int grid_per_axis) {
    // Clamped so that n - 1 below is never zero: n = 3 over 500 mm of travel puts the grid at 0,
    // 250 and 500 mm.
    const int n = grid_per_axis < 2 ? 2 : grid_per_axis;
    const double *travel = machine.errors().travel;
    std::vector<Vec3> grid_q, grid_r, line_q, line_r;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) {
                const Vec3 q{travel[0] * i / (n - 1), travel[1] * j / (n - 1), travel[2] * k / (n - 1)};
                if (NearALine(map, q)) continue;
                grid_q.push_back(q);
                grid_r.push_back(Raw(machine, map, q));
            }
    for (int a = 0; a < errors::kAxes; ++a) {
        if (!map.line[a].known) continue;
        // Whole steps of at most kLineStep, both ends included: 500.4 mm gives 501 steps of about
        // 0.9988 mm and 502 points.
        const int steps = static_cast<int>(std::ceil(travel[a] / kLineStep));
        for (int i = 0; i <= steps; ++i) {
            const Vec3 q = mount_on_line(a, travel[a] * i / steps, map.line[a].at[0], map.line[a].at[1]);
            line_q.push_back(q);
            line_r.push_back(Raw(machine, map, q));
        }
    }
    Vec3 t, w;
    FitRigid(grid_q, grid_r, &t, &w);
    Residual r;
    r.grid = Figures(grid_q, grid_r, t, w);
    r.lines = Figures(line_q, line_r, t, w);
    for (int c = 0; c < 3; ++c) {
        r.offset_um[c] = t[c] * kUmPerMm;
        // q and t are in mm, so w is in radians; 1e6 turns it into microradians.
        r.rotation_urad[c] = w[c] * 1e6;
    }
    return r;
}

std::string ResidualReport(const Residual &r) {
    char buf[256];
    std::string s;
    auto row = [&](const char *name, const ResidualFigures &f) {
        std::snprintf(buf, sizeof buf, "%-34s %6zu   %6.3f %6.3f %6.3f   %6.3f %6.3f %6.3f\n", name, f.points,
                      f.rms_um[0], f.rms_um[1], f.rms_um[2], f.largest_um[0], f.largest_um[1],
                      f.largest_um[2]);
        s += buf;
    };
    s += "map residual against the simulated machine (a diagnostic of the simulation), um\n";
    std::snprintf(buf, sizeof buf, "%-34s %6s   %6s %6s %6s   %6s %6s %6s\n", "", "points", "RMS X", "Y", "Z",
                  "max X", "Y", "Z");
    s += buf;
    row("grid through the volume, off lines", r.grid);
    row("along the calibration lines", r.lines);
    std::snprintf(buf, sizeof buf,
                  "rigid motion taken out: offset %.3f %.3f %.3f um, rotation %.3f %.3f %.3f urad\n",
                  r.offset_um[0], r.offset_um[1], r.offset_um[2], r.rotation_urad[0], r.rotation_urad[1],
                  r.rotation_urad[2]);
    return s + buf;
}

}  // namespace kvboard
