/*
 * Fits spheres and planes to probed points and turns fits of tip centres into the features the tip
 * touched. The sphere fit first solves a linear least-squares problem about the centroid for a
 * starting centre and radius. It then refines them by Gauss-Newton, each pass building normal
 * equations with Accumulate and solving them with Solve4. The plane fit takes the covariance of
 * the points about their centroid, diagonalises it with Eigen3 and uses the direction of least
 * spread as the normal. kMaxIterations bounds both the Gauss-Newton passes and the Jacobi sweeps;
 * an estimate still changing at that bound is returned as it stands.
 */
#include "suite/cell/fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace korvo::cell {

namespace {

using Mat4 = std::array<std::array<double, 4>, 4>;
using Vec4 = std::array<double, 4>;

// A pivot this much smaller than the largest diagonal entry counts as zero: the system has no unique
// solution at the data's precision.
constexpr double kSingular = 1e-12;
constexpr int kMaxIterations = 50;

// Solves a * x = b by Gaussian elimination with partial pivoting. False when a is singular.
bool Solve4(Mat4 a, Vec4 b, Vec4 *x) {
    // The largest diagonal entry makes the singularity test relative, so scaling every entry by a
    // common factor does not change the verdict.
    double scale = 0;
    for (int i = 0; i < 4; ++i)
        scale = std::max(scale, std::fabs(a[i][i]));
    if (scale == 0) return false;
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int row = col + 1; row < 4; ++row)
            if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
        // Partial pivoting picks the largest remaining entry in the column, so a tiny pivot here
        // means the whole column below is tiny too.
        if (std::fabs(a[pivot][col]) <= kSingular * scale) return false;
        std::swap(a[col], a[pivot]);
        std::swap(b[col], b[pivot]);
        for (int row = col + 1; row < 4; ++row) {
            const double f = a[row][col] / a[col][col];
            for (int k = col; k < 4; ++k)
                a[row][k] -= f * a[col][k];
            b[row] -= f * b[col];
        }
    }
    // Back substitution from the last row up: each row reads only the entries of x already solved
    // below it.
    for (int row = 3; row >= 0; --row) {
        double s = b[row];
        for (int k = row + 1; k < 4; ++k)
            s -= a[row][k] * (*x)[k];
        (*x)[row] = s / a[row][row];
    }
    return true;
}

// Adds one row of a linear least-squares problem to its normal equations.
void Accumulate(const Vec4 &row, double rhs, Mat4 *ata, Vec4 *atb) {
    // Both triangles of the symmetric matrix are filled, because Solve4 eliminates over the full
    // matrix.
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j)
            (*ata)[i][j] += row[i] * row[j];
        (*atb)[i] += row[i] * rhs;
    }
}

// Divides by the point count, so an empty vector gives NaN; each caller rejects short inputs
// before calling this.
Vec Centroid(const std::vector<Vec> &points) {
    Vec sum;
    for (const Vec &p : points)
        sum = sum + p;
    return sum * (1.0 / static_cast<double>(points.size()));
}

// Eigen decomposition of a symmetric 3 x 3 matrix by Jacobi rotations: eigenvalues in `values`, the
// eigenvector of values[k] in column k of `vectors`.
void Eigen3(double m[3][3], double values[3], double vectors[3][3]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            vectors[i][j] = i == j ? 1.0 : 0.0;
    // Each rotation zeroes m[p][q], though later rotations can refill it, so sweeps repeat until
    // the off-diagonal sum is exactly zero or the bound is reached.
    for (int sweep = 0; sweep < kMaxIterations; ++sweep) {
        const double off = m[0][1] * m[0][1] + m[0][2] * m[0][2] + m[1][2] * m[1][2];
        if (off == 0) break;
        for (int p = 0; p < 2; ++p) {
            for (int q = p + 1; q < 3; ++q) {
                if (m[p][q] == 0) continue;
                // t is the smaller root of t^2 + 2 theta t - 1 = 0, so |t| <= 1 and each rotation
                // turns by at most 45 degrees. For example, equal diagonal entries give theta = 0
                // and t = 1.
                const double theta = (m[q][q] - m[p][p]) / (2 * m[p][q]);
                const double t =
                    (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1);
                const double s = t * c;
                for (int k = 0; k < 3; ++k) {  // m = m * J
                    const double kp = m[k][p], kq = m[k][q];
                    m[k][p] = c * kp - s * kq;
                    m[k][q] = s * kp + c * kq;
                }
                for (int k = 0; k < 3; ++k) {  // m = J^T * m
                    const double pk = m[p][k], qk = m[q][k];
                    m[p][k] = c * pk - s * qk;
                    m[q][k] = s * pk + c * qk;
                }
                // Accumulating the same rotations leaves the eigenvectors in the columns, matching
                // the order of the diagonal.
                for (int k = 0; k < 3; ++k) {
                    const double kp = vectors[k][p], kq = vectors[k][q];
                    vectors[k][p] = c * kp - s * kq;
                    vectors[k][q] = s * kp + c * kq;
                }
            }
        }
    }
    // The eigenvalues come out unsorted; FitPlane orders them itself.
    for (int i = 0; i < 3; ++i)
        values[i] = m[i][i];
}

}  // namespace

Vec Vec::Unit() const {
    const double len = Length();
    return len > 0 ? *this * (1 / len) : Vec{};
}

int FitSphere(const std::vector<Vec> &points, SphereFit *out) {
    if (points.size() < 4) return kFitTooFewPoints;
    // Algebraic start about the centroid, for conditioning: |q|^2 = 2 a.q + d, centre m + a.
    const Vec m = Centroid(points);
    Mat4 ata{};
    Vec4 atb{};
    for (const Vec &p : points) {
        const Vec q = p - m;
        Accumulate({2 * q.x, 2 * q.y, 2 * q.z, 1.0}, Dot(q, q), &ata, &atb);
    }
    Vec4 x{};
    if (!Solve4(ata, atb, &x)) return kFitDegenerate;
    const Vec a{x[0], x[1], x[2]};
    // From |q - a|^2 = r^2 it follows that d = r^2 - |a|^2, so r^2 = d + |a|^2.
    const double r2 = x[3] + Dot(a, a);
    // Written as !(r2 > 0) so that a NaN is rejected as well.
    if (!(r2 > 0)) return kFitDegenerate;
    Vec c = m + a;
    double r = std::sqrt(r2);

    // Gauss-Newton on the geometric residuals |p - c| - r.
    for (int it = 0; it < kMaxIterations; ++it) {
        Mat4 jtj{};
        Vec4 jtr{};
        for (const Vec &p : points) {
            const Vec d = p - c;
            const double len = d.Length();
            if (len == 0) return kFitDegenerate;
            const Vec u = d * (1 / len);
            // The residual's gradient with respect to (c, r) is -(u, 1). Using +(u, 1) with the
            // residual as the right-hand side yields the Gauss-Newton step with its sign already
            // applied.
            Accumulate({u.x, u.y, u.z, 1.0}, len - r, &jtj, &jtr);
        }
        Vec4 step{};
        if (!Solve4(jtj, jtr, &step)) return kFitDegenerate;
        c = c + Vec{step[0], step[1], step[2]};
        r += step[3];
        // Stops once the summed absolute step is below 1e-13 of the radius.
        if (std::fabs(step[0]) + std::fabs(step[1]) + std::fabs(step[2]) + std::fabs(step[3]) <= 1e-13 * r)
            break;
    }

    double sum = 0, lo = INFINITY, hi = -INFINITY;
    for (const Vec &p : points) {
        const double e = (p - c).Length() - r;
        sum += e * e;
        lo = std::min(lo, e);
        hi = std::max(hi, e);
    }
    *out = {c, r, std::sqrt(sum / static_cast<double>(points.size())), hi - lo};
    return kFitOk;
}

int FitPlane(const std::vector<Vec> &points, PlaneFit *out) {
    if (points.size() < 3) return kFitTooFewPoints;
    const Vec m = Centroid(points);
    double cov[3][3] = {};
    for (const Vec &p : points) {
        const Vec q = p - m;
        const double v[3] = {q.x, q.y, q.z};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                cov[i][j] += v[i] * v[j];
    }
    double values[3], vectors[3][3];
    Eigen3(cov, values, vectors);
    int order[3] = {0, 1, 2};
    // Sorts indices rather than values, so each value stays paired with its eigenvector column.
    std::sort(order, order + 3, [&](int a, int b) { return values[a] < values[b]; });
    // Collinear or coincident points leave two directions without spread: no plane is fixed.
    if (!(values[order[1]] > kSingular * values[order[2]])) return kFitDegenerate;
    // For points all at z = 0, the z variance is 0, so k selects that column and the normal is (0,
    // 0, ±1).
    const int k = order[0];
    const Vec n = Vec{vectors[0][k], vectors[1][k], vectors[2][k]}.Unit();

    double sum = 0, lo = INFINITY, hi = -INFINITY;
    for (const Vec &p : points) {
        const double e = Dot(p - m, n);
        sum += e * e;
        lo = std::min(lo, e);
        hi = std::max(hi, e);
    }
    *out = {m, n, std::sqrt(sum / static_cast<double>(points.size())), hi - lo};
    return kFitOk;
}

int QualifyTip(const std::vector<Vec> &tip_centres, double sphere_diameter, TipQualification *out) {
    SphereFit fit;
    if (const int rc = FitSphere(tip_centres, &fit); rc != kFitOk) return rc;
    // For example, a fitted centre-path radius of 15.5 on a 25 mm sphere gives r = 15.5 - 12.5 =
    // 3.
    const double r = fit.radius - sphere_diameter / 2;
    if (!(r > 0)) return kQualifyNoTip;
    *out = {fit, r};
    return kFitOk;
}

SphereFit SphereFromTipCentres(const SphereFit &centre_path, double tip_radius) {
    SphereFit s = centre_path;
    // Assumes outside contact: the tip centres lie one tip radius farther from the centre than the
    // surface.
    s.radius -= tip_radius;
    return s;
}

PlaneFit PlaneFromTipCentres(const PlaneFit &centre_plane, double tip_radius, Vec approach) {
    PlaneFit p = centre_plane;
    const Vec a = approach.Unit();
    // An approach of (0, 0, -1) keeps a normal of (0, 0, 1) as it is and flips (0, 0, -1). The
    // point then moves down by the tip radius.
    if (Dot(p.normal, a) > 0) p.normal = p.normal * -1.0;
    // The contact lies a tip radius beyond the centre, measured across the face.
    p.point = p.point - p.normal * tip_radius;
    return p;
}

}  // namespace korvo::cell
