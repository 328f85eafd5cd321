// Coordinate systems (6.3.3): the machine's cartesian system and the systems that depend on it, each
// given by an Euler transformation, and the one system the client works in. No I/O: the engine hands
// positions and directions through ToClient and FromClient, so that every position that enters or leaves
// kvdme is in the client's system and every position kvdme moves to or judges is in the machine's.
//
// The transformation of a position x in the system below (machine side) to x' in the system above:
//     x' = M * (x - x0),   M = R(Phi) * R(Theta) * R(Psi)
// with R(Psi) and R(Phi) the rotations about z and R(Theta) the tilt about x:
//     R(a) about z = | cos a   sin a  0 |      R(a) about x = | 1    0       0    |
//                    | -sin a  cos a  0 |                     | 0    cos a   sin a |
//                    | 0       0      1 |                     | 0   -sin a   cos a |
// SetCsyTransformation's X0, Y0, Z0 are the zero point of the lower system in the upper one's coordinates
// (the machine's zero in part coordinates, for PartCsy): x0 = -M^T * (X0, Y0, Z0), so that
//     x' = M * x + (X0, Y0, Z0)
// and the lower system's zero (x = 0) lands on (X0, Y0, Z0). The upper system's origin lies at x0 in the
// lower one. Angles in degrees: Theta in 0..180, Psi and Phi normalized into 0..360. A direction goes
// through M alone.
//
// The chain, machine upwards: MachineCsy -> MultipleArmCsy -> MoveableMachineCsy -> PartCsy. A client in
// PartCsy sees the machine through all three transformations, in MultipleArmCsy through the first only.
// JogDisplayCsy, JogMoveCsy and SensorCsy are kept and reported but move nothing: kvdme has no jog box and
// no sensor frame of its own.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "suite/kvdme/drive.h"

namespace kvdme {

using Mat = std::array<Vec, 3>;  // rows

// The parameters of SetCsyTransformation, as they were set: the lower system's zero in the upper one's
// coordinates (X0, Y0, Z0) and the Euler angles (degrees).
struct Euler {
    Vec origin{};
    double theta = 0, psi = 0, phi = 0;
};

// M of the header's formula.
Mat EulerMatrix(const Euler &e);

// One transformation: machine side to client side and back.
class Transform {
  public:
    Transform() : Transform(Euler{}) {}
    explicit Transform(const Euler &e);

    const Euler &params() const { return params_; }
    Vec Up(const Vec &p) const;       // M * (p - x0) = M * p + (X0, Y0, Z0)
    Vec Down(const Vec &p) const;     // M^T * (p - (X0, Y0, Z0))
    Vec UpDir(const Vec &d) const;    // M * d
    Vec DownDir(const Vec &d) const;  // M^T * d

  private:
    Euler params_;
    Mat m_;
};

enum class Csy : unsigned char {
    kMachine,
    kMultipleArm,
    kMoveableMachine,
    kPart,
    kJogDisplay,
    kJogMove,
    kSensor,
};

// The name as the protocol writes it, and back (nothing for a name that is none of them).
std::string_view CsyName(Csy c);
std::optional<Csy> CsyByName(std::string_view name);

class CoordSystems {
  public:
    // What SetCsyTransformation may answer.
    enum class SetResult { kOk, kNotTransformable, kThetaOutOfRange };

    // The system the client works in: MachineCsy, MultipleArmCsy, MoveableMachineCsy or PartCsy; false for
    // one that is not selectable (the jog and sensor systems).
    bool Select(Csy c);
    Csy active() const { return active_; }

    // Every system but MachineCsy has a transformation. Theta beyond 0..180 is refused; Psi and Phi are
    // kept normalized into 0..360.
    SetResult Set(Csy c, const Euler &e);
    std::optional<Euler> Get(Csy c) const;

    // Positions and directions between the machine's system and the active one.
    Vec ToClient(const Vec &machine) const;
    Vec FromClient(const Vec &client) const;
    Vec DirToClient(const Vec &machine) const;
    Vec DirFromClient(const Vec &client) const;

  private:
    // How many links of the chain lie between the machine and the active system.
    int Depth() const;

    static constexpr int kTransformed = 6;  // every Csy but kMachine, indexed by its value - 1
    std::array<Transform, kTransformed> transforms_{};
    Csy active_ = Csy::kMachine;
};

}  // namespace kvdme
