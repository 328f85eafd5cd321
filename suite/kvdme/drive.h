// The machine's motion, as kvdme drives it: one small interface, so that a real machine's motion
// controller can take the place of the simulated one. kvdme never learns positions from a drive for its
// answers (those come from korvo); it only moves, stops and asks whether the move is over.
//
// In the simulated cell the drive is kvboard's control socket (KvboardDrive, kvboard_drive.h). A manual
// machine has no drive: kvdme is started with --no-drive and answers motion commands with 1011 "Unable to
// move".
#pragma once

#include <array>
#include <string>

namespace kvdme {

using Vec = std::array<double, 3>;

struct Travel {
    Vec min{};
    Vec max{};
    bool Contains(const Vec &p) const {
        for (int i = 0; i < 3; ++i)
            if (!(p[i] >= min[i] && p[i] <= max[i])) return false;  // NaN is outside too
        return true;
    }
};

class Drive {
  public:
    virtual ~Drive() = default;

    // Every call returns at once. False on a failure of the drive itself (error() says what).
    //
    // A positioning move in a straight line; the machine stops early if the probe touches.
    virtual bool StartMove(const Vec &target, double speed) = 0;
    // A probing move towards `target`: the machine stops at the contact, or at the target without one.
    virtual bool StartProbe(const Vec &target, double speed) = 0;
    // Stops the move under way, if any.
    virtual bool Stop() = 0;
    // A tool change (never while moving): the probe's tip radius and stylus offset (tip centre relative
    // to the mount, mm). The mount stays, so the tip moves by the change of the stylus.
    virtual bool ChangeTool(double tip_radius, const Vec &stylus) = 0;

    struct Status {
        bool moving = false;
        bool contact = false;    // the last move ended (or will end) at a contact
        bool deflected = false;  // the probe's stylus is off its seat (in contact, or held there)
        Vec position{};          // the drive's own idea of where the machine is
        double tolerance = 0;    // mm: a machine this near its target stands there (the drive's resolution)
    };
    virtual bool Poll(Status *out) = 0;

    // The machine's travel (tip centre, machine coordinates, mm) and its home position within it.
    virtual Travel Limits() const = 0;
    virtual Vec Home() const = 0;

    const std::string &error() const { return error_; }

  protected:
    bool Fail(std::string what) {
        error_ = std::move(what);
        return false;
    }

  private:
    std::string error_;
};

}  // namespace kvdme
