/*
 * Tests the vector helpers: length, normalisation with its status, reported denominator and
 * accepted length range, cross product, and component-wise add and subtract. A MathSeamTest case
 * makes sqrt report an error, to check that m_normvect passes errno into ErrNo and leaves the
 * output alone. Successful calls must leave ErrNo alone too. Cross product, add and subtract also
 * run with the output aliasing an input.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "geometry/matrix.h"
#include "geometry_test_util.h"
#include "support/globals.h"

namespace {

using geometry_test::ExpectNear;
using geometry_test::MathSeamTest;
using geometry_test::Vec;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct LengthCase {
    Vec v;
    double length;
};

// A NaN component gives length 0.0 rather than NaN, and unlike m_normvect there is no upper limit.
TEST(VectLeng, Table) {
    const LengthCase cases[] = {
        {{{3, 4, 0}}, 5.0},     {{{-3, 0, -4}}, 5.0},  {{{0, 0, 0}}, 0.0},
        {{{2e12, 0, 0}}, 2e12},  // no magnitude cap
        {{{1e-4, 0, 0}}, 1e-4}, {{{kNaN, 1, 1}}, 0.0}, {{{1, kNaN, 1}}, 0.0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.length, m_vectleng(c.v.v)) << c.v.v[0] << ", " << c.v.v[1] << ", " << c.v.v[2];
    }
}

struct NormCase {
    const char *what;
    Vec v;
    int status;
    Vec out;
    double denom;  // NaN: expect NaN
};

// (3, 4, 0) gives denom 5 and out (0.6, 0.8, 0). On refusal out is zeroed, and denom holds 1e-8,
// the square of 1e-4, for the short vector, 0.0 above 1e12 and NaN for NaN. The upper limit 1e12
// is accepted; the lower limit 1e-4 is refused.
const NormCase kNormCases[] = {
    {"3-4-5", {{3, 4, 0}}, 0, {{0.6, 0.8, 0.0}}, 5.0},
    {"negative", {{0, -3, -4}}, 0, {{0.0, -0.6, -0.8}}, 5.0},
    {"zero", {{0, 0, 0}}, -18, {{0, 0, 0}}, 0.0},
    {"exactly 1e-4 is refused", {{1e-4, 0, 0}}, -18, {{0, 0, 0}}, 1e-8},
    {"just over 1e-4", {{1.0000001e-4, 0, 0}}, 0, {{1, 0, 0}}, 1.0000001e-4},
    {"exactly 1e12 is accepted", {{1e12, 0, 0}}, 0, {{1, 0, 0}}, 1e12},
    {"over 1e12", {{2e12, 0, 0}}, -18, {{0, 0, 0}}, 0.0},
    {"over 1e12 after a summed component", {{3, -2e12, 4}}, -18, {{0, 0, 0}}, 0.0},
    {"not a number", {{kNaN, 0, 1}}, -18, {{0, 0, 0}}, kNaN},
};

void ExpectDenom(double want, double got, const char *what) {
    // NaN never compares equal, so a NaN expectation is checked with isnan.
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what;
    } else {
        EXPECT_EQ(want, got) << what;
    }
}

TEST(NormVect, Table) {
    for (const auto &c : kNormCases) {
        // Preset so every component and the denominator must be written.
        double out[3] = {7, 7, 7};
        double denom = -1;
        EXPECT_EQ(c.status, m_normvect(c.v.v, out, &denom)) << c.what;
        ExpectNear(c.out.v, out, 3, 0.0, c.what);
        ExpectDenom(c.denom, denom, c.what);
    }
}

TEST(NormVect, InPlaceWithoutDenom) {
    for (const auto &c : kNormCases) {
        Vec v = c.v;
        // A null denom pointer is accepted, and out may alias v.
        EXPECT_EQ(c.status, m_normvect(v.v, v.v, nullptr)) << c.what;
        ExpectNear(c.out.v, v.v, 3, 0.0, c.what);
    }
}

using NormVectSeam = MathSeamTest;

TEST_F(NormVectSeam, FailedRootIsReportedWithErrNo) {
    fail_errno = ERANGE;
    FailSqrt();
    ErrNo = 0;
    const double v[3] = {3, 4, 0};
    double out[3] = {7, 8, 9};
    double denom = -1;
    // The failing sqrt still returns 5, so the -113 status and ERANGE in ErrNo can come only from
    // errno.
    EXPECT_EQ(-113, m_normvect(v, out, &denom));
    EXPECT_EQ(ERANGE, ErrNo);
    const double untouched[3] = {7, 8, 9};
    ExpectNear(untouched, out, 3, 0.0, "out");
    EXPECT_EQ(5.0, denom);  // the root's own result

    // With the root still failing, the length comes back as 0.0 instead of 5.
    EXPECT_EQ(0.0, m_vectleng(v));
}

TEST(NormVect, SuccessLeavesErrNoAlone) {
    // A success does not clear ErrNo.
    ErrNo = 1234;
    const double v[3] = {0, 0, 2};
    double out[3];
    EXPECT_EQ(0, m_normvect(v, out, nullptr));
    EXPECT_EQ(1234, ErrNo);
}

// (1, 2, 3) x (4, 5, 6) = (2*6 - 3*5, 3*4 - 1*6, 1*5 - 2*4) = (-3, 6, -3), and parallel inputs
// give zero.
TEST(Cross, ResultIsFromTheInputsAsTheyWereEvenWhenOutAliasesOne) {
    const struct {
        Vec a, b, want;
    } cases[] = {
        {{{1, 0, 0}}, {{0, 1, 0}}, {{0, 0, 1}}},
        {{{0, 1, 0}}, {{1, 0, 0}}, {{0, 0, -1}}},
        {{{1, 2, 3}}, {{4, 5, 6}}, {{-3, 6, -3}}},
        {{{2, 2, 2}}, {{-1, -1, -1}}, {{0, 0, 0}}},
    };
    for (const auto &c : cases) {
        double out[3];
        m_cross(c.a.v, c.b.v, out);
        ExpectNear(c.want.v, out, 3, 0.0, "separate out");

        Vec a = c.a;
        m_cross(a.v, c.b.v, a.v);
        ExpectNear(c.want.v, a.v, 3, 0.0, "out = a");

        Vec b = c.b;
        m_cross(c.a.v, b.v, b.v);
        ExpectNear(c.want.v, b.v, 3, 0.0, "out = b");
    }
}

TEST(AddSubVect, ComponentwiseAndInPlace) {
    double a[3] = {1, 2, 3};
    const double b[3] = {10, 20, 30};
    double out[3];
    M_addvect(a, b, out);
    const double sum[3] = {11, 22, 33};
    ExpectNear(sum, out, 3, 0.0, "add");
    M_subvect(a, b, out);
    const double diff[3] = {-9, -18, -27};
    ExpectNear(diff, out, 3, 0.0, "sub");

    M_addvect(a, b, a);
    ExpectNear(sum, a, 3, 0.0, "add in place");
    // a now holds the sum, so subtracting it from itself in place must give zero.
    M_subvect(a, a, a);
    const double zero[3] = {0, 0, 0};
    ExpectNear(zero, a, 3, 0.0, "sub of itself in place");
}

}  // namespace
