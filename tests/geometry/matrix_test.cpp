/*
 * Exercises the 3x3 helpers, which hold matrices as nine row-major f64 values: matrix and
 * matrix-vector products, transposes, rotation builders, frames built from one or two directions,
 * block rotation, 2D rotation and min/max search. Results are compared exactly where the
 * arithmetic is exact, and within a small tolerance where rounded cosines and sines enter. Many
 * checks repeat a call with an output aliasing an input, to show the helper finishes reading
 * before it writes. Tests derived from MathSeamTest swap sqrt or sin for versions that set errno,
 * to reach the failure paths.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "geometry/matrix.h"
#include "geometry_test_util.h"

namespace {

using geometry_test::ExpectNear;
using geometry_test::kIdentity;
using geometry_test::Mat;
using geometry_test::MathSeamTest;
using geometry_test::Vec;

// Tolerance for results built from rounded cosines and sines, such as the near-zero entries of a
// 90 degree turn.
constexpr double kTol = 1e-15;
// Entries 1 to 9 all differ, so each product entry shows which elements met.
constexpr Mat kCounting = {{1, 2, 3, 4, 5, 6, 7, 8, 9}};

// Rows times columns of a matrix with itself transposed: the identity when the rows are orthonormal.
void ExpectOrthonormal(const double M[9], const char *what) {
    double T[9], P[9];
    m_mattransp(M, T);
    m_matmult(M, T, P);
    // 1e-14 allows for the rounding of the products and sums.
    ExpectNear(kIdentity.m, P, 9, 1e-14, what);
}

// With transpose 0 the result is M times v, so (1, 0, 0) picks column 0, (1, 4, 7). Any non-zero
// flag uses the transpose, so (1, 0, 0) picks row 0, and (0, 1, 2) gives row 1 plus twice row 2,
// (18, 21, 24).
TEST(VectSpin, AppliesMatrixOrTransposeAndMayWriteItsInput) {
    const struct {
        int transpose;
        Vec v, want;
    } cases[] = {
        {0, {{1, 0, 0}}, {{1, 4, 7}}},   {1, {{1, 0, 0}}, {{1, 2, 3}}},
        {-3, {{1, 0, 0}}, {{1, 2, 3}}},  // any non-zero value transposes
        {0, {{1, 1, 1}}, {{6, 15, 24}}}, {1, {{0, 1, 2}}, {{18, 21, 24}}},
    };
    for (const auto &c : cases) {
        double out[3];
        m_vectspin(kCounting.m, c.transpose, c.v.v, out);
        ExpectNear(c.want.v, out, 3, 0.0, "separate out");
        Vec v = c.v;
        // In place: every output component depends on all three inputs, so the helper must finish
        // reading v before writing it.
        m_vectspin(kCounting.m, c.transpose, v.v, v.v);
        ExpectNear(c.want.v, v.v, 3, 0.0, "in place");
    }
}

TEST(MatMult, ProductAndInPlaceOnEitherSide) {
    const Mat shift = {{0, 1, 0, 0, 0, 1, 1, 0, 0}};
    const Mat want = {{3, 1, 2, 6, 4, 5, 9, 7, 8}};  // counting times shift: columns move right
    Mat p;
    m_matmult(kCounting.m, shift.m, p.m);
    ExpectNear(want.m, p.m, 9, 0.0, "P separate");

    Mat a = kCounting;
    // Aliasing the output with A, then B, then both must each give the same product as a separate
    // output.
    m_matmult(a.m, shift.m, a.m);
    ExpectNear(want.m, a.m, 9, 0.0, "P = A");

    Mat b = shift;
    m_matmult(kCounting.m, b.m, b.m);
    ExpectNear(want.m, b.m, 9, 0.0, "P = B");

    Mat sq = kCounting;
    // Row 0 of the square is 1*(1,2,3) + 2*(4,5,6) + 3*(7,8,9) = (30, 36, 42).
    const Mat square = {{30, 36, 42, 66, 81, 96, 102, 126, 150}};
    m_matmult(sq.m, sq.m, sq.m);
    ExpectNear(square.m, sq.m, 9, 0.0, "P = A = B");
}

TEST(MatTransp, SeparateAndInPlace) {
    const Mat want = {{1, 4, 7, 2, 5, 8, 3, 6, 9}};
    Mat b;
    m_mattransp(kCounting.m, b.m);
    ExpectNear(want.m, b.m, 9, 0.0, "separate");
    Mat a = kCounting;
    // In place, the off-diagonal pairs must be swapped, not copied one way.
    m_mattransp(a.m, a.m);
    ExpectNear(want.m, a.m, 9, 0.0, "in place");
}

// By the right-hand rule: about Z, X goes to Y and Y to -X; about X, Y goes to Z and Z to -Y;
// about Y, Z goes to X and X to -Z.
TEST(GetRotMat, QuarterTurnsAreCounterClockwiseAboutEachAxis) {
    const struct {
        int axis;
        Vec v, want;
    } cases[] = {
        {2, {{1, 0, 0}}, {{0, 1, 0}}},  {2, {{0, 1, 0}}, {{-1, 0, 0}}}, {0, {{0, 1, 0}}, {{0, 0, 1}}},
        {0, {{0, 0, 1}}, {{0, -1, 0}}}, {1, {{0, 0, 1}}, {{1, 0, 0}}},  {1, {{1, 0, 0}}, {{0, 0, -1}}},
    };
    for (const auto &c : cases) {
        Mat m;
        m_getrotmat(90.0, c.axis, m.m);
        double out[3];
        m_vectspin(m.m, 0, c.v.v, out);
        ExpectNear(c.want.v, out, 3, kTol, "90 degrees");
    }
}

TEST(GetRotMat, LayoutOfCosineAndSine) {
    // Entries are compared exactly with std::cos and std::sin of 30 times CCDEGTORAD.
    const double a = 30.0 * CCDEGTORAD;
    const double c = std::cos(a), s = std::sin(a);
    // Axis 0 is X, 1 is Y and 2 is Z; the Y turn has +s in row 0 and -s in row 2, the other two -s
    // above the diagonal.
    const Mat want[3] = {
        {{1, 0, 0, 0, c, -s, 0, s, c}},
        {{c, 0, s, 0, 1, 0, -s, 0, c}},
        {{c, -s, 0, s, c, 0, 0, 0, 1}},
    };
    for (int axis = 0; axis < 3; ++axis) {
        Mat m;
        m_getrotmat(30.0, axis, m.m);
        ExpectNear(want[axis].m, m.m, 9, 0.0, "axis");
    }
}

// The angle in radians that the matrix was built from, read back through the Z rotation's cosine and sine
// entries against those of the expected angle.
TEST(GetRotMat, AngleWrapping) {
    const struct {
        const char *what;
        double degrees;
        double radians;
    } cases[] = {
        {"720 degrees ends at exactly 2 pi", 720.0, D_2PI},
        {"360 degrees stays at 2 pi", 360.0, D_2PI},
        {"0 degrees", 0.0, 0.0},
        {"-90 degrees becomes 270", -90.0, -90.0 * CCDEGTORAD + D_2PI},
        {"450 degrees becomes 90", 450.0, 450.0 * CCDEGTORAD - D_2PI},
        {"-720 degrees becomes 0", -720.0, 0.0},
    };
    // The expected radians show the stepping. 720 degrees is 4 pi; one 2 pi step leaves 2 pi,
    // which is not stepped further. -90 degrees gains one 2 pi, and -720 degrees gains two and
    // lands on 0.
    for (const auto &c : cases) {
        Mat m;
        m_getrotmat(c.degrees, 2, m.m);
        // The Z layout puts the cosine at entry 0 and the sine at entry 3.
        EXPECT_EQ(std::cos(c.radians), m.m[0]) << c.what;
        EXPECT_EQ(std::sin(c.radians), m.m[3]) << c.what;
    }
    // sin(2 pi) in f64 is not zero; an angle wrapped on to 0 would give exactly 0.
    EXPECT_NE(0.0, std::sin(D_2PI));
}

// 400000 degrees (about 1111 turns) is stepped down by 2 pi, one turn at a time: the angle the stepping
// reaches (worked out once with the same f64 steps) differs from the exact remainder's in the 11th digit.
TEST(GetRotMat, ManyTurnsAreSteppedDownNotReduced) {
    constexpr double kStepped = 0x1.657184aee89c0p-1;    // 0.6981317008506309
    constexpr double kRemainder = 0x1.657184ae746c0p-1;  // fmod(400000 degrees, 2 pi): 0.698131700797795
    // Unless the two cosines differ, the test could not tell stepping from fmod.
    ASSERT_NE(std::cos(kStepped), std::cos(kRemainder));
    Mat m;
    m_getrotmat(400000.0, 2, m.m);
    EXPECT_EQ(std::cos(kStepped), m.m[0]);
    EXPECT_EQ(std::sin(kStepped), m.m[3]);
}

TEST(GetRotMat, HugeAndInfiniteAnglesEnd) {
    Mat m;
    // Subtracting 2 pi from numbers this large leaves them unchanged in f64, so the test asks only
    // that the call returns with a rotation.
    m_getrotmat(1e300, 2, m.m);
    ExpectOrthonormal(m.m, "1e300 degrees");
    m_getrotmat(-1e20, 0, m.m);
    ExpectOrthonormal(m.m, "-1e20 degrees");

    // The cosine of an infinite angle reports a domain error: the identity.
    m_getrotmat(std::numeric_limits<double>::infinity(), 1, m.m);
    ExpectNear(kIdentity.m, m.m, 9, 0.0, "+inf");
    m_getrotmat(-std::numeric_limits<double>::infinity(), 2, m.m);
    ExpectNear(kIdentity.m, m.m, 9, 0.0, "-inf");
}

using GetRotMatSeam = MathSeamTest;

TEST_F(GetRotMatSeam, FailedSineGivesIdentity) {
    // failing_sin still returns the true sine, so the identity can only come from the errno it
    // sets.
    FailSin();
    Mat m;
    m_getrotmat(30.0, 0, m.m);
    ExpectNear(kIdentity.m, m.m, 9, 0.0, "identity");
}

// For X the rows are the unit vector along Y x v, (0, 0, -1), then (0, 1, 0), then v as given.
// Both failing inputs, one along Y and the zero vector, have a zero cross product with Y and
// return -18.
TEST(GetTransMat, Table) {
    const struct {
        const char *what;
        Vec v;
        int status;
        Mat want;
    } cases[] = {
        {"Z", {{0, 0, 1}}, 0, kIdentity},
        {"X", {{1, 0, 0}}, 0, {{0, 0, -1, 0, 1, 0, 1, 0, 0}}},
        {"row 2 is v as given", {{0, 0, 2}}, 0, {{1, 0, 0, 0, 1, 0, 0, 0, 2}}},
        {"parallel to Y", {{0, 1, 0}}, -18, {{0, 0, 0, 0, 0, 0, 0, 0, 0}}},
        {"zero", {{0, 0, 0}}, -18, {{0, 0, 0, 0, 0, 0, 0, 0, 0}}},
    };
    for (const auto &c : cases) {
        Mat m;
        // Filled with 7 so the failing cases show the matrix is zeroed, not left alone.
        for (double &x : m.m)
            x = 7;
        EXPECT_EQ(c.status, m_gettransmat(c.v.v, m.m)) << c.what;
        ExpectNear(c.want.m, m.m, 9, 0.0, c.what);
    }
}

TEST(GetTransMat, GeneralDirectionGivesOrthonormalFrameAlongIt) {
    // A unit vector, since 1 + 4 + 4 ninths is 1.
    const double v[3] = {1.0 / 3, 2.0 / 3, 2.0 / 3};
    Mat m;
    ASSERT_EQ(0, m_gettransmat(v, m.m));
    ExpectOrthonormal(m.m, "frame");
    double out[3];
    m_vectspin(m.m, 0, v, out);  // v has components (0, 0, 1) along the frame's axes
    const double along[3] = {0, 0, 1};
    ExpectNear(along, out, 3, kTol, "v in the frame");
}

TEST(OrthMat, NearZeroXAndYGiveTheFixedFrame) {
    // When x and y are both near zero, A and B are this fixed matrix whatever z is, zero included,
    // and n is not changed.
    const Mat fixed = {{0, 0, 1, 0, -1, 0, 1, 0, 0}};
    const Vec cases[] = {{{0, 0, 1}}, {{0, 0, -1}}, {{5e-13, -5e-13, 3}}, {{0, 0, 0}}};
    for (const auto &c : cases) {
        Vec n = c;
        Mat a, b;
        m_orthmat(a.m, b.m, n.v);
        ExpectNear(fixed.m, a.m, 9, 0.0, "A");
        ExpectNear(fixed.m, b.m, 9, 0.0, "B");
        ExpectNear(c.v, n.v, 3, 0.0, "n untouched");
    }
}

// With y at 0 but x not small, the helper writes 1e-12 into n[1] itself, so the caller's vector
// changes, and A's first column is the raised n.
TEST(OrthMat, SmallYIsRaisedInTheCallersVector) {
    double n[3] = {1, 0, 0};
    Mat a, b;
    m_orthmat(a.m, b.m, n);
    const double raised[3] = {1, 1e-12, 0};
    ExpectNear(raised, n, 3, 0.0, "n");
    const Mat want = {{1, 0, 1e-12, 1e-12, 0, -1, 0, 1, 0}};
    ExpectNear(want.m, a.m, 9, 0.0, "A");
    Mat at;
    m_mattransp(want.m, at.m);
    ExpectNear(at.m, b.m, 9, 0.0, "B");
}

TEST(OrthMat, UnitNormalGivesFrameWithNAsFirstColumn) {
    const Vec cases[] = {{{0.6, 0.8, 0}}, {{1.0 / 3, -2.0 / 3, 2.0 / 3}}, {{0, 1, 0}}, {{-0.48, 0.6, 0.64}}};
    for (const auto &c : cases) {
        Vec n = c;
        Mat a, b;
        m_orthmat(a.m, b.m, n.v);
        // Column 0 is read with stride 3, since storage is row-major.
        const double col0[3] = {a.m[0], a.m[3], a.m[6]};
        ExpectNear(c.v, col0, 3, 0.0, "column 0 is n");
        ExpectOrthonormal(a.m, "A");
        EXPECT_GT(a.m[2], 0.0) << "column 2 has a positive x";
        EXPECT_EQ(0.0, a.m[8]) << "column 2 lies in the XY plane";
        Mat at;
        m_mattransp(a.m, at.m);
        ExpectNear(at.m, b.m, 9, 0.0, "B is the transpose");
    }
}

using OrthMatSeam = MathSeamTest;

TEST_F(OrthMatSeam, FailedRootGivesIdentityAndLeavesB) {
    // With sqrt failing, A falls back to the identity while B keeps the caller's contents.
    FailSqrt();
    double n[3] = {0.6, 0.8, 0};
    Mat a;
    Mat b = kCounting;
    m_orthmat(a.m, b.m, n);
    ExpectNear(kIdentity.m, a.m, 9, 0.0, "A");
    ExpectNear(kCounting.m, b.m, 9, 0.0, "B");
}

TEST(TwoVRotMat, FrameFromTwoDirections) {
    const double u[3] = {1, 0, 0}, w[3] = {0, 0, 1};
    Mat r, t;
    // For u along X and w along Z the frame is already the identity; T is checked against the
    // transpose of R.
    EXPECT_EQ(0, m_2vrotmat(u, w, r.m, t.m));
    ExpectNear(kIdentity.m, r.m, 9, 0.0, "R");
    ExpectNear(kIdentity.m, t.m, 9, 0.0, "T");

    // u at 45 degrees to w: row 1 is not normalised, its length is the sine of the angle.
    const double u45[3] = {3, 0, 3}, w2[3] = {0, 0, 5};
    EXPECT_EQ(0, m_2vrotmat(u45, w2, r.m, t.m));
    EXPECT_NEAR(std::sin(D_PI4), m_vectleng(&r.m[3]), kTol);
    const double row0[3] = {1, 0, 0}, row2[3] = {0, 0, 1};
    ExpectNear(row0, &r.m[0], 3, kTol, "row 0");
    // Row 2 matches w over its length exactly, while row 0 needs kTol for rounding.
    ExpectNear(row2, &r.m[6], 3, 0.0, "row 2");
    Mat rt;
    m_mattransp(r.m, rt.m);
    ExpectNear(rt.m, t.m, 9, 0.0, "T");
}

// Each case returns -18 and T keeps its preset contents; R is not checked after a failure.
TEST(TwoVRotMat, FailuresLeaveT) {
    const struct {
        const char *what;
        Vec u, w;
    } cases[] = {
        {"opposite", {{1, 0, 0}}, {{-2, 0, 0}}},          {"parallel", {{0, 3, 0}}, {{0, 1, 0}}},
        {"nearly parallel", {{1, 1e-4, 0}}, {{1, 0, 0}}}, {"u too short", {{0, 0, 0}}, {{0, 0, 1}}},
        {"w too short", {{1, 0, 0}}, {{1e-5, 0, 0}}},
    };
    for (const auto &c : cases) {
        Mat r, t = kCounting;
        EXPECT_EQ(-18, m_2vrotmat(c.u.v, c.w.v, r.m, t.m)) << c.what;
        ExpectNear(kCounting.m, t.m, 9, 0.0, c.what);
    }
}

TEST(PbSpin, RotatesOnlyTheFirstThreeOfEachBlock) {
    Mat rot;
    m_getrotmat(90.0, 2, rot.m);
    double blocks[2][9];
    for (int b = 0; b < 2; ++b) {
        for (int i = 0; i < 9; ++i)
            blocks[b][i] = 10 * b + i + 1;
    }
    // 90 degrees about Z maps (1, 2, 3) to (-2, 1, 3) and (11, 12, 13) to (-12, 11, 13); entries 3
    // to 8 of each nine-value block are left as they were.
    m_pb_spin(rot.m, 2, &blocks[0][0]);
    const double want[2][3] = {{-2, 1, 3}, {-12, 11, 13}};
    for (int b = 0; b < 2; ++b) {
        ExpectNear(want[b], blocks[b], 3, 1e-14, "position");
        for (int i = 3; i < 9; ++i)
            EXPECT_EQ(10 * b + i + 1, blocks[b][i]) << "block " << b << " f64 " << i;
    }

    double one[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // A count of 0 or -1 must touch nothing.
    m_pb_spin(rot.m, 0, one);
    m_pb_spin(rot.m, -1, one);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(i + 1, one[i]);
}

TEST(Rotate2D, TurnsCounterClockwise) {
    const struct {
        double angle;
        double p[2], want[2];
    } cases[] = {
        {D_PI2, {1, 0}, {0, 1}},
        {D_PI, {1, 2}, {-1, -2}},
        {-D_PI2, {0, 3}, {3, 0}},
        {5 * D_PI2, {1, 0}, {0, 1}},  // no wrapping needed
    };
    for (const auto &c : cases) {
        double p[2] = {c.p[0], c.p[1]};
        Rotate2D(c.angle, p);
        // 1e-15 because D_PI2 is not exactly pi/2, so the zero components come out as tiny
        // residues.
        ExpectNear(c.want, p, 2, 1e-15, "point");
    }
}

TEST(MinMax, EarliestIndexWinsTies) {
    // For v, the smallest is -5 at index 1, and the largest is 7, first at index 3. By magnitude,
    // the 3 at index 0 ties with the 3 at index 2, and index 0 wins.
    const double v[] = {3, -5, 3, 7, 7};
    const double same[] = {2, 2, 2};
    const double falling[] = {5, 4, 3};
    const double signs[] = {-1, -2, 5, -9};
    const struct {
        const char *what;
        const double *values;
        int count;
        unsigned char use_abs;
        int min_index, max_index;
    } cases[] = {
        {"plain", v, 5, 0, 1, 3},
        {"magnitudes", v, 5, 1, 0, 3},
        {"one value", v, 1, 0, 0, 0},
        {"all equal", same, 3, 0, 0, 0},
        {"falling", falling, 3, 0, 2, 0},
        {"signs plain", signs, 4, 0, 3, 2},
        {"signs magnitudes", signs, 4, 1, 0, 3},
    };
    for (const auto &c : cases) {
        // Preset to -1 so an output that is never written shows.
        int lo = -1, hi = -1;
        m_minmax(c.count, c.values, c.use_abs, &lo, &hi);
        EXPECT_EQ(c.min_index, lo) << c.what;
        EXPECT_EQ(c.max_index, hi) << c.what;
    }
}

}  // namespace
