// Helpers shared by the geometry tests.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

#include "geometry/math_seam.h"

namespace geometry_test {

struct Vec {
    double v[3];
};

struct Mat {
    double m[9];
};

inline constexpr Mat kIdentity = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};

// Element-wise comparison within tol (0: exact, where -0.0 equals 0.0).
inline void ExpectNear(const double *want, const double *got, int n, double tol, const char *what) {
    for (int i = 0; i < n; ++i) {
        if (tol == 0.0) {
            EXPECT_EQ(want[i], got[i]) << what << " [" << i << "]";
        } else {
            EXPECT_NEAR(want[i], got[i], tol) << what << " [" << i << "]";
        }
    }
}

// Replaces the math calls for one test and puts the library's back afterwards. A failing call still
// computes the real result, then reports `fail_errno`.
class MathSeamTest : public ::testing::Test {
  protected:
    void TearDown() override { korvo::geometry::math_calls() = korvo::geometry::default_math_calls(); }

    static inline int fail_errno = EDOM;
    static double failing_sqrt(double x) {
        double r = std::sqrt(x);
        errno = fail_errno;
        return r;
    }
    static double failing_sin(double x) {
        double r = std::sin(x);
        errno = fail_errno;
        return r;
    }
    void FailSqrt() { korvo::geometry::math_calls().sqrt = failing_sqrt; }
    void FailSin() { korvo::geometry::math_calls().sin = failing_sin; }
};

}  // namespace geometry_test
