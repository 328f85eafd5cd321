/*
 * Pins each named f64 constant of the geometry header to an exact bit pattern, so a changed
 * literal or a changed expression behind one fails at once. A second test checks that D_SIN15 and
 * D_SIN45 sit exactly one unit in the last place below the nearest f64 to the true sine. It also
 * checks that the literal used for sin 45 degrees is the correctly rounded value.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "geometry/matrix.h"

namespace {

struct ConstantCase {
    const char *name;
    const double &value;
    // Expected IEEE 754 binary64 bits of value.
    std::uint64_t bits;
};

// Bit patterns of the nearest f64 to each constant's decimal value (for D_SIN15 and D_SIN45 the kept value,
// one unit in the last place below the nearest f64 to the sine).
const ConstantCase kConstants[] = {
    {"D_0", D_0, 0x0000000000000000ULL},
    {"D_1", D_1, 0x3ff0000000000000ULL},
    {"D_PT5", D_PT5, 0x3fe0000000000000ULL},
    {"D_180", D_180, 0x4066800000000000ULL},
    {"D_360", D_360, 0x4076800000000000ULL},
    {"D_PI", D_PI, 0x400921fb54442d18ULL},
    {"D_2PI", D_2PI, 0x401921fb54442d18ULL},
    {"D_PI2", D_PI2, 0x3ff921fb54442d18ULL},
    {"D_PI4", D_PI4, 0x3fe921fb54442d18ULL},
    {"D_PI6", D_PI6, 0x3fe0c152382d7365ULL},
    {"CCDEGTORAD", CCDEGTORAD, 0x3f91df46a2529d39ULL},
    {"RADI", RADI, 0x404ca5dc1a63c1f8ULL},
    {"D_EN03", D_EN03, 0x3f50624dd2f1a9fcULL},
    {"D_EN06", D_EN06, 0x3eb0c6f7a0b5ed8dULL},
    {"D_EN08", D_EN08, 0x3e45798ee2308c3aULL},
    {"D_EN09", D_EN09, 0x3e112e0be826d695ULL},
    {"D_EN10", D_EN10, 0x3ddb7cdfd9d7bdbbULL},
    {"D_EN12", D_EN12, 0x3d719799812dea11ULL},
    {"D_EP12", D_EP12, 0x426d1a94a2000000ULL},
    {"D_MM_INCH", D_MM_INCH, 0x4039666666666666ULL},
    {"D_EXPR_EPSILON", D_EXPR_EPSILON, 0x3e7ad7f29abcaf48ULL},
    {"D_TEST_EPSILON", D_TEST_EPSILON, 0x3eb0c6f7a0b5ed8dULL},
    {"D_HOUSE_EPSILON", D_HOUSE_EPSILON, 0x3ddb7cdfd9d7bdbbULL},
    {"D_CIRCLE_EPSILON", D_CIRCLE_EPSILON, 0x3ee4f8b588e368f1ULL},
    {"D_SPHERE_EPSILON", D_SPHERE_EPSILON, 0x3ee4f8b588e368f1ULL},
    {"D_CONE_EPSILON", D_CONE_EPSILON, 0x3ee4f8b588e368f1ULL},
    {"D_CONE_EPSILON1", D_CONE_EPSILON1, 0x3ed4f8b588e368f1ULL},
    {"D_CYLINDER_EPSILON", D_CYLINDER_EPSILON, 0x3f1a36e2eb1c432dULL},
    {"D_ANGLE_EPSILON", D_ANGLE_EPSILON, 0x3e45798ee2308c3aULL},
    {"D_HEIGHT_EPSILON", D_HEIGHT_EPSILON, 0x3e6ad7f29abcaf48ULL},
    {"D_LINELINE_EPS", D_LINELINE_EPS, 0x3eb0c6f7a0b5ed8dULL},
    {"D_LINECIRCLE_EPS", D_LINECIRCLE_EPS, 0x3f50624dd2f1a9fcULL},
    {"D_LINEPLANE_EPS", D_LINEPLANE_EPS, 0x3eb0c6f7a0b5ed8dULL},
    {"D_PLANEPLANE_EPS", D_PLANEPLANE_EPS, 0x3eb0c6f7a0b5ed8dULL},
    {"D_PLANESPHERE_EPS", D_PLANESPHERE_EPS, 0x3eb0c6f7a0b5ed8dULL},
    {"D_CYLINDERCYLINDER_EPS", D_CYLINDERCYLINDER_EPS, 0x3eb0c6f7a0b5ed8dULL},
    {"D_SIN15", D_SIN15, 0x3fd0907dc193068fULL},
    {"D_SIN45", D_SIN45, 0x3fe6a09e667f3bccULL},
    {"D_SIN67P5", D_SIN67P5, 0x3fed906bcf328d46ULL},
    {"D_SIN75", D_SIN75, 0x3feee8dd4748bf15ULL},
};

// bit_cast compares representations, so a one-ulp drift or a flipped sign of zero fails, which ==
// would let through for zero.
TEST(Constants, StoredBitsAreExact) {
    for (const auto &c : kConstants) {
        // The name is streamed so a failure says which constant drifted.
        EXPECT_EQ(c.bits, std::bit_cast<std::uint64_t>(c.value)) << c.name;
    }
}

// D_SIN15 and D_SIN45 are kept one unit in the last place below the nearest f64 to the true sine, whose
// bits are written out here (sin 15 degrees = 0.25881904510252076..., sin 45 degrees =
// 0.70710678118654752...).
TEST(Constants, KeptSinesAreOneUlpLow) {
    const struct {
        const char *name;
        double stored;
        double nearest;
    } cases[] = {
        {"D_SIN15", D_SIN15, 0x1.0907dc1930690p-2},
        {"D_SIN45", D_SIN45, 0x1.6a09e667f3bcdp-1},
    };
    for (const auto &c : cases) {
        // For a positive value, nextafter toward 0.0 steps down exactly one ulp, so this pins the
        // stored sine one step below the nearest.
        EXPECT_EQ(std::nextafter(c.nearest, 0.0), c.stored) << c.name;
        EXPECT_NE(c.nearest, c.stored) << c.name;
    }
    // sqrt is correctly rounded and halving is exact, so this shows the hexadecimal literal above
    // is the nearest f64 to sin 45 degrees.
    EXPECT_EQ(std::sqrt(2.0) / 2.0, 0x1.6a09e667f3bcdp-1);
}

}  // namespace
