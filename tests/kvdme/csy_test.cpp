// The Euler transformation against cases worked by hand, and the chain of systems the client selects from.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "suite/kvdme/csy.h"

namespace kvdme {
namespace {

void ExpectNear(const Vec &got, const Vec &want) {
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], 1e-12) << "axis " << i;
}

const double kRoot3 = std::sqrt(3.0);

// part = M * machine + (X0, Y0, Z0), M = Rz(phi) * Rx(theta) * Rz(psi), worked out by hand: X0, Y0, Z0 are
// the machine's zero in part coordinates.
TEST(CsyTransform, HandWorkedCases) {
    const struct {
        std::string what;
        Euler e;
        Vec machine, part;
    } cases[] = {
        {"identity", {}, {1, 2, 3}, {1, 2, 3}},
        {"translation: the machine's zero at part (10, 20, 30)",
         {{10, 20, 30}, 0, 0, 0},
         {90, -20, -30},
         {100, 0, 0}},
        {"psi 90 and a shift: the part's origin at machine (10, 20, 30)",
         {{-20, 10, -30}, 0, 90, 0},
         {10, 20, 30},
         {0, 0, 0}},
        {"psi 90: the part's x is the machine's y", {{}, 0, 90, 0}, {0, 1, 0}, {1, 0, 0}},
        {"psi 90: the machine's x is the part's -y", {{}, 0, 90, 0}, {1, 0, 0}, {0, -1, 0}},
        {"phi 90 with theta 0 turns about z as psi does", {{}, 0, 0, 90}, {1, 0, 0}, {0, -1, 0}},
        {"theta 90 tilts about x: machine y is part -z", {{}, 90, 0, 0}, {0, 1, 0}, {0, 0, -1}},
        {"theta 90 tilts about x: machine z is part y", {{}, 90, 0, 0}, {0, 0, 1}, {0, 1, 0}},
        {"psi 30", {{}, 0, 30, 0}, {2, 0, 0}, {kRoot3, -1, 0}},
        {"theta 60", {{}, 60, 0, 0}, {0, 0, 2}, {0, kRoot3, 1}},
        // M = Rx(90) Rz(90) = [0 1 0; 0 0 1; 1 0 0]; M * (1, 2, 3) = (2, 3, 1).
        {"theta 90, psi 90, shifted", {{10, 20, 30}, 90, 90, 0}, {1, 2, 3}, {12, 23, 31}},
        // M = Rz(90) Rx(90) Rz(90) = [0 0 1; 0 -1 0; 1 0 0]; M * (1, 2, 3) = (3, -2, 1).
        {"theta 90, psi 90, phi 90, shifted", {{10, 20, 30}, 90, 90, 90}, {1, 2, 3}, {13, 18, 31}},
        // Rz(45) Rz(-45) with theta 0 is no turn at all; the angles are applied in their order.
        {"psi -45 and phi 45 cancel", {{1, 1, 1}, 0, -45, 45}, {3, 4, 5}, {4, 5, 6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Transform t(c.e);
        ExpectNear(t.Up(c.machine), c.part);
        ExpectNear(t.Down(c.part), c.machine);
        ExpectNear(t.Up({0, 0, 0}), c.e.origin);  // the machine's zero is at X0, Y0, Z0
        // A direction turns but does not shift.
        const Vec d{c.part[0] - c.e.origin[0], c.part[1] - c.e.origin[1], c.part[2] - c.e.origin[2]};
        ExpectNear(t.UpDir(c.machine), d);
        ExpectNear(t.DownDir(d), c.machine);
    }
}

TEST(CsyTransform, RoundTripAndRotation) {
    const Euler angles[] = {
        {{-3.5, 7, 120}, 12.5, 33, 301}, {{0, 0, 0}, 180, 359.9, 0.1}, {{5, 5, 5}, 77, 200, 140}};
    for (const Euler &e : angles) {
        const Transform t(e);
        const Vec p{12.25, -40, 3};
        ExpectNear(t.Down(t.Up(p)), p);
        ExpectNear(t.Up(t.Down(p)), p);
        // M is a rotation: its rows are orthonormal and it keeps handedness.
        const Mat m = EulerMatrix(e);
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j)
                EXPECT_NEAR(m[i][0] * m[j][0] + m[i][1] * m[j][1] + m[i][2] * m[j][2], i == j ? 1 : 0, 1e-12);
        const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        EXPECT_NEAR(det, 1, 1e-12);
    }
}

// MachineCsy -> MultipleArmCsy -> MoveableMachineCsy -> PartCsy: the active system takes every link below it.
TEST(CoordSystems, ChainAndSelection) {
    CoordSystems s;
    EXPECT_EQ(s.active(), Csy::kMachine);
    ASSERT_EQ(s.Set(Csy::kMultipleArm, {{1, 0, 0}, 0, 0, 0}), CoordSystems::SetResult::kOk);
    ASSERT_EQ(s.Set(Csy::kMoveableMachine, {{0, 2, 0}, 0, 0, 0}), CoordSystems::SetResult::kOk);
    ASSERT_EQ(s.Set(Csy::kPart, {{10, 0, 0}, 0, 90, 0}), CoordSystems::SetResult::kOk);
    ASSERT_EQ(s.Set(Csy::kSensor, {{50, 50, 50}, 10, 10, 10}),
              CoordSystems::SetResult::kOk);  // moves nothing
    const Vec machine{21, 7, 5};
    const struct {
        Csy csy;
        Vec client;
    } cases[] = {
        {Csy::kMachine, {21, 7, 5}},
        {Csy::kMultipleArm, {22, 7, 5}},
        {Csy::kMoveableMachine, {22, 9, 5}},
        {Csy::kPart, {19, -22, 5}},  // (22, 9, 5) turned by psi 90, then shifted by (10, 0, 0)
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(CsyName(c.csy)));
        ASSERT_TRUE(s.Select(c.csy));
        EXPECT_EQ(s.active(), c.csy);
        ExpectNear(s.ToClient(machine), c.client);
        ExpectNear(s.FromClient(c.client), machine);
    }
    ExpectNear(s.DirToClient({1, 0, 0}), {0, -1, 0});
    ExpectNear(s.DirFromClient({0, -1, 0}), {1, 0, 0});
    for (Csy c : {Csy::kJogDisplay, Csy::kJogMove, Csy::kSensor})
        EXPECT_FALSE(s.Select(c));
    EXPECT_EQ(s.active(), Csy::kPart);
}

TEST(CoordSystems, SetChecksAndNormalizes) {
    CoordSystems s;
    EXPECT_EQ(s.Set(Csy::kMachine, {}), CoordSystems::SetResult::kNotTransformable);
    EXPECT_FALSE(s.Get(Csy::kMachine).has_value());
    for (double theta : {-0.001, 180.001, -90.0, 360.0})
        EXPECT_EQ(s.Set(Csy::kPart, {{}, theta, 0, 0}), CoordSystems::SetResult::kThetaOutOfRange) << theta;
    EXPECT_EQ(s.Get(Csy::kPart)->theta, 0);  // a refused transformation leaves the one in force
    ASSERT_EQ(s.Set(Csy::kPart, {{1, 2, 3}, 180, -90, 725}), CoordSystems::SetResult::kOk);
    const Euler e = *s.Get(Csy::kPart);
    EXPECT_EQ(e.origin, (Vec{1, 2, 3}));
    EXPECT_EQ(e.theta, 180);
    EXPECT_EQ(e.psi, 270);
    EXPECT_EQ(e.phi, 5);
    for (const char *name : {"MachineCsy", "MultipleArmCsy", "MoveableMachineCsy", "PartCsy", "JogDisplayCsy",
                             "JogMoveCsy", "SensorCsy"})
        EXPECT_EQ(CsyName(*CsyByName(name)), name);
    EXPECT_FALSE(CsyByName("RotaryTableCsy").has_value());
    EXPECT_FALSE(CsyByName("partcsy").has_value());
}

}  // namespace
}  // namespace kvdme
