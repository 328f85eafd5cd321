// Vectors, 3 x 3 matrices and the named constants.
//
// Sums start from D_0 and add their terms in ascending index order, each step the product plus the running
// sum; the compile options forbid fusing them, so results are the same on every target. The system error
// number (errno) is cleared before and tested after each math call that may report one.
#include "geometry/matrix.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "geometry/math_seam.h"
#include "support/dummy1.h"
#include "support/globals.h"

// ---- Constants ----
// The pi family is written as the shortest decimal of its f64. Each is the nearest f64 to its multiple of pi
// except D_PI6, which is one unit in the last place below it (0.5235987755982988 where the nearest is
// ...989), kept so on purpose (see matrix.h). The hex forms of D_SIN15 and D_SIN45 fix their bits, which
// are not those of the nearest f64 either.

extern const double D_0 = 0.0;
extern const double D_1 = 1.0;
extern const double D_PT5 = 0.5;
extern const double D_180 = 180.0;
extern const double D_360 = 360.0;
extern const double D_PI = 3.141592653589793;
extern const double D_2PI = 6.283185307179586;
extern const double D_PI2 = 1.5707963267948966;
extern const double D_PI4 = 0.7853981633974483;
extern const double D_PI6 = 0.5235987755982988;
extern const double CCDEGTORAD = 0.017453292519943295;
extern const double RADI = 57.29577951308232;
extern const double D_EN03 = 1e-3;
extern const double D_EN06 = 1e-6;
extern const double D_EN08 = 1e-8;
extern const double D_EN09 = 1e-9;
extern const double D_EN10 = 1e-10;
extern const double D_EN12 = 1e-12;
extern const double D_EP12 = 1e12;
extern const double D_MM_INCH = 25.4;
extern const double D_EXPR_EPSILON = 1e-7;
extern const double D_TEST_EPSILON = 1e-6;
extern const double D_HOUSE_EPSILON = 1e-10;
extern const double D_CIRCLE_EPSILON = 1e-5;
extern const double D_SPHERE_EPSILON = 1e-5;
extern const double D_CONE_EPSILON = 1e-5;
extern const double D_CONE_EPSILON1 = 5e-6;
extern const double D_CYLINDER_EPSILON = 1e-4;
extern const double D_ANGLE_EPSILON = 1e-8;
extern const double D_HEIGHT_EPSILON = 5e-8;
extern const double D_LINELINE_EPS = 1e-6;
extern const double D_LINECIRCLE_EPS = 1e-3;
extern const double D_LINEPLANE_EPS = 1e-6;
extern const double D_PLANEPLANE_EPS = 1e-6;
extern const double D_PLANESPHERE_EPS = 1e-6;
extern const double D_CYLINDERCYLINDER_EPS = 1e-6;
extern const double D_SIN15 = 0x1.0907dc193068fp-2;  // 0.2588190451025207
extern const double D_SIN45 = 0x1.6a09e667f3bccp-1;  // 0.7071067811865475
extern const double D_SIN67P5 = 0.9238795325112867;
extern const double D_SIN75 = 0.9659258262890683;

// ---- The math seam ----

namespace korvo::geometry {
namespace {

// Wrappers rather than the library's addresses: std::sqrt and friends are overloaded and may be built in.
double lib_sqrt(double x) {
    return std::sqrt(x);
}
double lib_sin(double x) {
    return std::sin(x);
}
double lib_cos(double x) {
    return std::cos(x);
}

MathCalls calls = {lib_sqrt, lib_sin, lib_cos};

}  // namespace

MathCalls default_math_calls() {
    return {lib_sqrt, lib_sin, lib_cos};
}

MathCalls &math_calls() {
    return calls;
}

}  // namespace korvo::geometry

namespace {

using korvo::geometry::math_calls;

constexpr int kTraceMask = 512;
constexpr int E_MATH = -18;
constexpr int E_SYSMATH = -113;

// Element (r, c) of a row-major 3 x 3 matrix.
constexpr int at(int r, int c) {
    return 3 * r + c;
}

void set_zero(double M[9]) {
    for (int i = 0; i < 9; ++i)
        M[i] = D_0;
}

void set_identity(double M[9]) {
    set_zero(M);
    M[at(0, 0)] = D_1;
    M[at(1, 1)] = D_1;
    M[at(2, 2)] = D_1;
}

// Up to this many turns the angle is stepped by 2 pi, one turn at a time (about a millisecond at most): the
// stepping rounds at each step, and the angle it reaches, so the matrix, is the one that the other programs
// of the measuring suite compute. Beyond, it is first reduced by an exact remainder, which gives a slightly
// different angle but ends: stepping would take ever longer, and never end once 2 pi is below the angle's
// last place.
constexpr double kMaxSteppedTurns = 1048576.0;

}  // namespace

// ---- Vectors ----

double m_vectleng(const double v[3]) {
    double sum = D_0;
    for (int i = 0; i < 3; ++i)
        sum = v[i] * v[i] + sum;
    if (!(sum > 0.0)) return 0.0;
    errno = 0;
    double root = math_calls().sqrt(sum);
    if (errno != 0) return 0.0;
    return root;
}

int m_normvect(const double v[3], double out[3], double *denom) {
    double work = D_0;
    for (int i = 0; i < 3; ++i) {
        if (std::fabs(v[i]) > D_EP12) {
            work = 0.0;
            break;
        }
        work = v[i] * v[i] + work;
    }

    int status = 0;
    if (!(work > D_EN08)) {
        for (int i = 0; i < 3; ++i)
            out[i] = 0.0;
        status = E_MATH;
    } else {
        errno = 0;
        work = math_calls().sqrt(work);
        if (errno != 0) {
            ErrNo = errno;
            status = E_SYSMATH;
        } else {
            for (int i = 0; i < 3; ++i)
                out[i] = v[i] / work;
        }
    }

    if (status != 0) dbgprintf(kTraceMask, 0, "m_normvect had E_MATH: denom = %25.20lf\n", work);
    if (denom != nullptr) *denom = work;
    return status;
}

void m_cross(const double a[3], const double b[3], double out[3]) {
    const double r[3] = {
        a[1] * b[2] - b[1] * a[2],
        a[2] * b[0] - b[2] * a[0],
        a[0] * b[1] - b[0] * a[1],
    };
    std::memcpy(out, r, sizeof r);
}

void M_addvect(const double a[3], const double b[3], double out[3]) {
    for (int i = 0; i < 3; ++i)
        out[i] = a[i] + b[i];
}

void M_subvect(const double a[3], const double b[3], double out[3]) {
    for (int i = 0; i < 3; ++i)
        out[i] = a[i] - b[i];
}

// ---- Matrices ----

void m_vectspin(const double M[9], int transpose, const double v[3], double out[3]) {
    double r[3];
    for (int i = 0; i < 3; ++i) {
        double sum = D_0;
        for (int j = 0; j < 3; ++j)
            sum = (transpose == 0 ? M[at(i, j)] : M[at(j, i)]) * v[j] + sum;
        r[i] = sum;
    }
    std::memcpy(out, r, sizeof r);
}

void m_matmult(const double A[9], const double B[9], double P[9]) {
    double r[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = D_0;
            for (int k = 0; k < 3; ++k)
                sum = A[at(i, k)] * B[at(k, j)] + sum;
            r[at(i, j)] = sum;
        }
    }
    std::memcpy(P, r, sizeof r);
}

void m_mattransp(const double A[9], double B[9]) {
    double r[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            r[at(j, i)] = A[at(i, j)];
    }
    std::memcpy(B, r, sizeof r);
}

void m_getrotmat(double angle, int axis, double M[9]) {
    const int b = (axis + 1) % 3;
    const int c = (axis + 2) % 3;

    angle *= CCDEGTORAD;
    // An infinite angle is left for the sine and cosine to refuse; stepping would never end.
    if (std::isfinite(angle)) {
        if (std::fabs(angle) > kMaxSteppedTurns * D_2PI) angle = std::fmod(angle, D_2PI);
        while (angle < 0)
            angle += D_2PI;
        while (angle > D_2PI)
            angle -= D_2PI;
    }

    set_zero(M);
    M[at(axis, axis)] = D_1;

    errno = 0;
    M[at(b, b)] = math_calls().cos(angle);
    M[at(c, c)] = M[at(b, b)];
    M[at(c, b)] = math_calls().sin(angle);
    M[at(b, c)] = -M[at(c, b)];
    if (errno != 0) set_identity(M);
}

int m_gettransmat(const double v[3], double M[9]) {
    static const double kYAxis[3] = {0.0, 1.0, 0.0};
    double rows[9];
    double t[3];

    m_cross(kYAxis, v, t);
    int status = m_normvect(t, t, nullptr);
    if (status == 0) {
        std::memcpy(&rows[0], t, sizeof t);
        m_cross(v, &rows[0], t);
        status = m_normvect(t, t, nullptr);
    }
    if (status != 0) {
        set_zero(M);
        dbgprintf(kTraceMask, 0, "m_gettransmat had ERROR\n");
        return status;
    }
    std::memcpy(&rows[3], t, sizeof t);
    std::memcpy(&rows[6], v, 3 * sizeof(double));
    std::memcpy(M, rows, sizeof rows);
    return 0;
}

void m_orthmat(double A[9], double B[9], double n[3]) {
    const double ax = std::fabs(n[0]);
    double ay = std::fabs(n[1]);

    if (ax < D_EN12 && ay < D_EN12) {
        set_zero(B);
        B[at(0, 2)] = 1.0;
        B[at(2, 0)] = 1.0;
        B[at(1, 1)] = -1.0;
        std::memcpy(A, B, 9 * sizeof(double));
        return;
    }
    if (ay < D_EN12) {
        n[1] = D_EN12;
        ay = D_EN12;
    }

    // Column 0 is n.
    A[at(0, 0)] = n[0];
    A[at(1, 0)] = n[1];
    A[at(2, 0)] = n[2];

    // Column 2: the unit vector in the XY plane perpendicular to n, with a positive x component.
    A[at(0, 2)] = ay;
    A[at(1, 2)] = (-n[0] * ay) / n[1];
    A[at(2, 2)] = 0.0;
    const double l = math_calls().sqrt(A[at(0, 2)] * A[at(0, 2)] + A[at(1, 2)] * A[at(1, 2)]);
    A[at(0, 2)] /= l;
    A[at(1, 2)] /= l;

    // Column 1 = column 2 x column 0.
    A[at(0, 1)] = A[at(1, 2)] * A[at(2, 0)];
    A[at(1, 1)] = -A[at(0, 2)] * A[at(2, 0)];
    A[at(2, 1)] = A[at(0, 2)] * A[at(1, 0)] - A[at(1, 2)] * A[at(0, 0)];

    errno = 0;
    const double l2 =
        math_calls().sqrt(A[at(0, 1)] * A[at(0, 1)] + A[at(1, 1)] * A[at(1, 1)] + A[at(2, 1)] * A[at(2, 1)]);
    if (errno != 0) {
        set_identity(A);
        return;
    }
    for (int r = 0; r < 3; ++r)
        A[at(r, 1)] /= l2;
    m_mattransp(A, B);
}

int m_2vrotmat(const double u[3], const double w[3], double R[9], double T[9]) {
    double *row0 = &R[0];
    double *row1 = &R[3];
    double *row2 = &R[6];

    int status = m_normvect(u, row0, nullptr);
    if (status == 0) status = m_normvect(w, row2, nullptr);
    if (status == 0) {
        double dot = D_0;
        for (int i = 0; i < 3; ++i)
            dot = row0[i] * row2[i] + dot;
        if (D_1 - std::fabs(dot) < D_EN06) status = E_MATH;
    }
    if (status == 0) {
        m_cross(row2, row0, row1);
        m_cross(row1, row2, row0);
        status = m_normvect(row0, row0, nullptr);
    }
    if (status != 0) {
        dbgprintf(kTraceMask, 0, "m_2vrotmat had ERROR\n");
        return status;
    }
    m_mattransp(R, T);
    return 0;
}

void m_pb_spin(const double M[9], int count, double *blocks) {
    constexpr int kBlockDoubles = 9;
    for (int i = 0; i < count; ++i) {
        double *pos = blocks + static_cast<long>(i) * kBlockDoubles;
        m_vectspin(M, 0, pos, pos);
    }
}

void Rotate2D(double angle, double p[2]) {
    const double c = math_calls().cos(angle);
    const double s = math_calls().sin(angle);
    const double x = c * p[0] - s * p[1];
    const double y = c * p[1] + s * p[0];
    p[0] = x;
    p[1] = y;
}

void m_minmax(int count, const double *values, unsigned char use_abs, int *min_index, int *max_index) {
    auto value = [&](int i) { return use_abs != 0 ? std::fabs(values[i]) : values[i]; };
    *min_index = 0;
    *max_index = 0;
    double lo = value(0);
    double hi = lo;
    for (int i = 1; i < count; ++i) {
        const double x = value(i);
        if (x < lo) {
            *min_index = i;
            lo = x;
        } else if (x > hi) {
            *max_index = i;
            hi = x;
        }
    }
}
