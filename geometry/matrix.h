// Vectors, 3 x 3 matrices and the named f64 constants of the geometry library.
//
// A vector is three consecutive f64 (x, y, z), passed as the address of the first; positions are in
// millimetres, directions are unit vectors. A matrix is nine f64 in row-major order: element (r, c) sits at
// index 3r + c. Callers own all storage. Every operation that writes a vector or matrix may be given an
// output that is the same array as one of its inputs.
//
// Failure statuses: -18 (vector too short, too long or not a number; parallel directions) and -113 (a square
// root reported a system error, whose number is saved in `ErrNo`). Numeric failures are traced through
// `dbgprintf` with mask 512.
#pragma once

// Named constants, defined once in the library. Only D_0, D_1, D_2PI, CCDEGTORAD, D_EN06, D_EN08, D_EN12 and
// D_EP12 are read by the library itself; the rest belong to the same table for callers.
extern const double D_0;
extern const double D_1;
extern const double D_PT5;
extern const double D_180;
extern const double D_360;
extern const double D_PI;
extern const double D_2PI;
extern const double D_PI2;
extern const double D_PI4;
extern const double D_PI6;
extern const double CCDEGTORAD;
extern const double RADI;
extern const double D_EN03;
extern const double D_EN06;
extern const double D_EN08;
extern const double D_EN09;
extern const double D_EN10;
extern const double D_EN12;
extern const double D_EP12;
extern const double D_MM_INCH;
extern const double D_EXPR_EPSILON;
extern const double D_TEST_EPSILON;
extern const double D_HOUSE_EPSILON;
extern const double D_CIRCLE_EPSILON;
extern const double D_SPHERE_EPSILON;
extern const double D_CONE_EPSILON;
extern const double D_CONE_EPSILON1;
extern const double D_CYLINDER_EPSILON;
extern const double D_ANGLE_EPSILON;
extern const double D_HEIGHT_EPSILON;
extern const double D_LINELINE_EPS;
extern const double D_LINECIRCLE_EPS;
extern const double D_LINEPLANE_EPS;
extern const double D_PLANEPLANE_EPS;
extern const double D_PLANESPHERE_EPS;
extern const double D_CYLINDERCYLINDER_EPS;
// D_SIN15 and D_SIN45 are one unit in the last place below the nearest f64 to the true sine; D_SIN67P5 and
// D_SIN75 are the nearest f64. Of the pi family, D_PI6 is likewise one unit in the last place below the
// nearest f64 to pi / 6; the others are the nearest. The three low values are kept, not corrected: a result
// computed with them must agree to the last bit with one that another program of the measuring suite
// computes from the same constants.
extern const double D_SIN15;
extern const double D_SIN45;
extern const double D_SIN67P5;
extern const double D_SIN75;

// ---- Vectors ----

// Euclidean length of v. Never fails: a zero, not-a-number or failed length gives 0.0. No magnitude cap.
double m_vectleng(const double v[3]);

// Writes the unit vector of v to out. Returns 0; -18 when the squared length is at most 1e-8, a component
// exceeds 1e12 in magnitude or a value is not a number (out is zeroed); -113 when the square root reports a
// system error (out untouched, ErrNo set). When denom is not null it receives the working value: the length
// on success, the sum of squares on -18 (0.0 when a component was too large), the root on -113.
int m_normvect(const double v[3], double out[3], double *denom);

// out = a x b.
void m_cross(const double a[3], const double b[3], double out[3]);

// out = a + b and out = a - b, component by component.
void M_addvect(const double a[3], const double b[3], double out[3]);
void M_subvect(const double a[3], const double b[3], double out[3]);

// ---- Matrices ----

// out = M v when transpose is 0, out = transpose(M) v otherwise.
void m_vectspin(const double M[9], int transpose, const double v[3], double out[3]);

// P = A B.
void m_matmult(const double A[9], const double B[9], double P[9]);

// B = transpose(A).
void m_mattransp(const double A[9], double B[9]);

// Rotation by angle degrees about axis 0 (X), 1 (Y) or 2 (Z), counter-clockwise seen from the axis's
// positive end. The identity when the sine or cosine reports a system error.
void m_getrotmat(double angle, int axis, double M[9]);

// Frame whose rows are the unit axes of a system with its third axis along v (row 2 is v as given).
// Returns 0, or the status of the failing normalisation (-18 when v is parallel to Y or too short) with M
// zeroed.
int m_gettransmat(const double v[3], double M[9]);

// Frame whose first column is n in A, its transpose in B. When n.y is below 1e-12 in magnitude (and n.x is
// not) the caller's n.y is set to 1e-12.
void m_orthmat(double A[9], double B[9], double n[3]);

// Frame from two directions: row 2 of R along w, row 0 towards u, row 1 = row 2 x row 0 (not normalised);
// T = transpose(R). Returns 0, -18 (a direction too short, or u and w parallel) or -113.
int m_2vrotmat(const double u[3], const double w[3], double R[9], double T[9]);

// For each of count blocks of nine f64, replaces the block's first three f64 by M applied to them.
void m_pb_spin(const double M[9], int count, double *blocks);

// Turns the 2-D point p counter-clockwise by angle radians.
void Rotate2D(double angle, double p[2]);

// Indices of the smallest and largest of count values (magnitudes when use_abs is non-zero); among equal
// values the earliest wins. count must be at least 1.
void m_minmax(int count, const double *values, unsigned char use_abs, int *min_index, int *max_index);
