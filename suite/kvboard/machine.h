// The machine behind the simulated board: three axes that move in straight lines at a given speed, a
// touch probe on them and the workpiece of the scene. Time is passed in by the caller (nanoseconds of a
// monotonic clock), so the model has no clock and no thread of its own: the position at any moment is
// computed from the move that is under way.
#pragma once

#include <cstdint>

#include "suite/kvboard/scene.h"

namespace kvboard {

using Nanos = std::int64_t;
inline constexpr Nanos kNanosPerSecond = 1000000000;

class Machine {
  public:
    Machine(Scene scene, double counts_per_mm);

    const Scene &scene() const { return scene_; }
    double counts_per_mm() const { return counts_per_mm_; }

    // The tip centre's position (mm) at `now`.
    Vec3 position(Nanos now) const;

    // The count of axis 0, 1 or 2 at `now`: the position times the resolution, rounded to the nearest
    // count and wrapped to 32 bits as the board's counter does.
    std::int32_t count(int axis, Nanos now) const;
    static std::int32_t count_at(double mm, double counts_per_mm);

    // Jumps to `p` at once; a move under way ends there.
    void set_position(const Vec3 &p, Nanos now);

    // Starts a straight move from the current position toward `target` at `speed` mm/s (> 0). The move
    // stops where the tip first touches the part. Returns true when it will stop at a contact.
    bool move_to(const Vec3 &target, double speed, Nanos now);

    // Ends a move under way where the axes are now.
    void stop(Nanos now);

    bool moving(Nanos now) const { return moving_ && now < end_time_; }
    Nanos end_time() const { return end_time_; }
    Vec3 target() const { return target_; }
    // The last move ended, or will end, at a contact.
    bool move_contacts() const { return contact_at_end_; }

    // The tip touches the part at `now`.
    bool touching(Nanos now) const { return scene_.clearance(position(now)) <= kTouch; }

    // Brings the move up to `now`. Returns true exactly once for a move that has ended in a contact by then:
    // the moment the stylus is deflected by the part.
    bool advance(Nanos now);

  private:
    Scene scene_;
    double counts_per_mm_;
    Vec3 from_;          // where the current (or last) move started
    Vec3 dir_;           // its unit direction
    double travel_ = 0;  // its length up to the stop (target or contact), mm
    double speed_ = 1;   // mm/s
    Nanos start_ = 0;
    Nanos end_time_ = 0;
    Vec3 target_;
    bool moving_ = false;
    bool contact_at_end_ = false;
    bool contact_pending_ = false;
};

}  // namespace kvboard
