// The machine behind the simulated board: three axes that move in straight lines at a given speed, a
// touch probe on them and the workpiece of the scene. Time is passed in by the caller (nanoseconds of a
// monotonic clock), so the model has no clock and no thread of its own: the position at any moment is
// computed from the move that is under way.
//
// Positions here are the true tip centre: what moves and what touches the scene. With a machine file
// (suite/machine_errors) the machine is wrong the way it says, and three things follow:
//  - the counts are those of the scales' readings of the true tip (ErrorModel::ScaleReading), not of the
//    tip itself;
//  - the axes have travel limits: the mount (tip minus stylus) stays within 0..travel on every axis, and a
//    move that would leave them stops at the limit;
//  - the probe triggers after its pre-travel along the approach, with its repeatability noise.
// Without one the machine is ideal: counts are the tip's, there are no limits and no pre-travel.
//
// Temperatures (the machine file's room and materials; suite/kvboard/room.h for the lags). The machine
// keeps a thermal clock: lab time runs the file's `clock` factor times faster than the monotonic clock
// from start_clock() (the board's start). Its bodies follow the room's air with their lags:
//
//   body               height (mm above the table)     time constant (lab)
//   scale X            travel Z + 150 (on the beam)    10 min
//   scale Y            0 (on the base, beside the way) 10 min
//   scale Z            travel Z (in the carriage)      10 min
//   bridge top         travel Z + 250                  40 min
//   bridge bottom      travel Z + 50                   60 min
//   table              0                               9 h
//   every part         its centre                      rho c (V/A) / h of its material and shape
//   a lab's gauge      0 in its case, its centre on the table
//
// and what follows:
//  - a scale at T reads a carriage truly d from its zero as d / (1 + alpha (T - 20)) (its true
//    coefficient): the counts divide each axis's reading by that;
//  - a part at T is its size at 20 C times (1 + alpha (T - 20)) about its fixing point (a sphere's and a
//    gauge's centre, a box's least corner), and the table at its temperature carries the fixing points
//    with it, x and y about the machine's origin. A part takes its size when a move starts (a move, a
//    jump, a tool change, a gauge set up): a move and the contact it ends in see one geometry;
//  - the bridge's top warmer than its bottom by dT bows it up by alpha dT L^2 / (8 h) at mid-beam (L the
//    X travel, h the bridge's depth): X straightness-z and pitch gain the bow and its slope
//    (errors::ErrorModel::SetBridgeBow).
// The ideal machine stands at 20 C exactly: nothing expands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "suite/kvboard/room.h"
#include "suite/kvboard/scene.h"
#include "suite/machine_errors/machine_errors.h"

namespace kvboard {

using Nanos = std::int64_t;
inline constexpr Nanos kNanosPerSecond = 1000000000;

using Counts = std::array<std::int32_t, 3>;

// The machine's bodies in its room (Machine::temperature); the parts follow them.
enum ThermalBody : int { kScaleX = 0, kScaleY, kScaleZ, kBridgeTop, kBridgeBottom, kTable, kMachineBodies };

// Where the part's temperature sensor sits: on the table, or on the n-th sphere or box of the scene
// (1-based, in the file's order), or on the gauge set up on the table.
struct SensorPlace {
    enum Kind { kTable, kSphere, kBox, kGauge };
    Kind kind = kTable;
    int n = 0;
};

class Machine {
  public:
    // `errors`: the machine file's content; none for the ideal machine. `run_seed`: the run's seed, from
    // which the probe's noise is drawn.
    Machine(Scene scene, double counts_per_mm, std::optional<errors::MachineErrors> errors = std::nullopt,
            std::uint64_t run_seed = 0);

    const Scene &scene() const { return scene_; }
    double counts_per_mm() const { return counts_per_mm_; }

    // The tip centre's position (mm) at `now`.
    Vec3 position(Nanos now) const;

    // The counts of the three axes at `now`: the scale readings of the tip times the resolution, rounded
    // to the nearest count and wrapped to 32 bits as the board's counter does. One evaluation of the error
    // model for the three; no allocation.
    Counts counts(Nanos now) const { return counts_of(position(now)); }
    // The counts with the tip truly at `tip`.
    Counts counts_of(const Vec3 &tip) const;
    static std::int32_t count_at(double mm, double counts_per_mm);

    // The counts the probe gives for the contact at `now` that ended a move: those of the readings at the
    // contact plus the probe's trigger travel along the move (which draws the repeatability noise once).
    // An ideal machine's probe triggers at the contact.
    Counts trigger_counts(Nanos now);

    // ---- The machine file's part ----
    const errors::ErrorModel &errors() const { return model_; }
    // The machine has travel limits (a machine file gave them).
    bool limited() const { return limited_; }
    // The axes' travels, mm (zeros without limits).
    Vec3 travel() const { return travel_limit_; }
    // The tip at `tip` leaves the mount within the travel (always true without limits).
    bool within_travel(const Vec3 &tip) const;
    // The last move stopped, or will stop, at a travel limit short of its target.
    bool move_limited() const { return limit_at_end_; }

    // Changes the probe: tip radius and stylus offset of a straight stylus. The mount stays where it is, so
    // the tip moves by the change of the stylus (a jump: the caller handles a contact that it makes). A
    // move under way ends.
    void set_tool(double tip_radius, const Vec3 &stylus, Nanos now);
    // The same with the scene's tip named `name` (Scene::fit_tip); false, and nothing changed, when there
    // is none.
    bool fit_tip(std::string_view name, Nanos now);

    // Sets up the lab's gauge `gauge` on the table as its only gauge, or takes the gauge away (nullptr):
    // Scene::place_gauge. The caller sees to it that no move is under way.
    // The sensor on the gauge goes to the table when the gauge is taken away; it goes with the gauges when
    // one replaces another (the operator moves it across).
    void place_gauge(const LabGauge *gauge, const Vec3 &centre, const Vec3 &axis);

    // ---- Temperatures ----
    // Lab time 0 is `now`: the board's start. Until called, it is 0 of the monotonic clock.
    void start_clock(Nanos now) { epoch_ = now; }
    // Lab and wall seconds since the start at `now`; the clock's factor.
    double lab_seconds(Nanos now) const { return clock_ * wall_seconds(now); }
    double wall_seconds(Nanos now) const { return static_cast<double>(now - epoch_) / kNanosPerSecond; }
    double clock_factor() const { return clock_; }
    // The room and its bodies, as last advanced (advance() does it, in steps of a lab second at least).
    const Room &room() const { return room_; }
    double temperature(ThermalBody body) const { return room_.temperature(body); }
    // The machine file's temperatures (the room it started with, the clock, the rated conditions, the
    // materials); all 0 and 20 C for the ideal machine.
    const errors::MachineThermal &thermal() const { return thermal_; }
    // A new air profile from now (Room::set_profile).
    void set_room(const errors::RoomProfile &profile, bool soak);
    // The true temperature where the part's sensor sits.
    double part_temperature() const;
    const SensorPlace &sensor_place() const { return sensor_; }
    // Puts the part's sensor on `place`; false (nothing changed) when the scene has no such part.
    bool place_sensor(const SensorPlace &place);
    // Each scale's stretch, 1 + alpha (T - 20).
    double scale_stretch(int axis) const { return stretch_[axis]; }

    // Jumps to `p` at once; a move under way ends there.
    void set_position(const Vec3 &p, Nanos now);

    // Starts a straight move from the current position toward `target` at `speed` mm/s (> 0). The move
    // stops where the tip first touches the part, or at a travel limit. Returns true when it will stop at
    // a contact.
    bool move_to(const Vec3 &target, double speed, Nanos now);

    // Ends a move under way where the axes are now.
    void stop(Nanos now);

    bool moving(Nanos now) const { return moving_ && now < end_time_; }
    Nanos end_time() const { return end_time_; }
    Vec3 target() const { return target_; }
    // The last move ended, or will end, at a contact.
    bool move_contacts() const { return contact_at_end_; }
    // The last move's contact pulled the stylus out of its seat: no trigger, the probe's overtravel.
    bool move_overtravel() const { return overtravel_at_end_; }
    // The last move's contact was made by the stylus's body, not its active tip: a false point.
    bool move_false_contact() const { return false_at_end_; }

    // What touches the part at `now` (Scene::touch). While a move is under way only the active tip is
    // looked at: the path up to the move's end is free by construction.
    Touch touch(Nanos now) const;

    // Brings the move and the room up to `now`. Returns, exactly once for a move that has ended in a contact
    // by then, what the contact was: kTip or kBody when the stylus is deflected by the part (the probe
    // triggers), kPull when it ran into the overtravel. kNone otherwise.
    Touch advance(Nanos now);

  private:
    // Brings the room up to `now` when a lab second has passed; the scales and the bridge follow.
    void warm(Nanos now);
    // The scales' stretch and the bridge's bow from the bodies' temperatures now.
    void follow();
    // Takes the parts' sizes from their temperatures when one moved by more than a trace since the last
    // time.
    void expand_parts();
    // The body of the n-th (1-based) part of `kind` among the parts at 20 C, or -1.
    int part_body(Shape::Kind kind, int n) const;

    // How far along the unit direction `dir` from `from` the mount reaches a travel limit; `length` when it
    // does not within it.
    double travel_to_limit(const Vec3 &from, const Vec3 &dir, double length) const;

    Scene scene_;
    double counts_per_mm_;
    errors::ErrorModel model_;  // default: the ideal machine
    bool limited_ = false;
    Vec3 travel_limit_;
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
    bool limit_at_end_ = false;
    bool overtravel_at_end_ = false;
    bool false_at_end_ = false;
    // The temperatures. The parts at 20 C (scene_.shapes are them as they are now) and each one's body.
    Room room_;
    double clock_ = 1;
    Nanos epoch_ = 0;
    errors::MachineThermal thermal_;
    double stretch_[3] = {1, 1, 1};
    std::vector<Shape> shapes20_;
    std::vector<int> shape_body_;
    std::vector<int> lab_body_;        // each lab gauge's, in scene_.lab_gauges' order
    std::vector<double> expanded_at_;  // the temperatures of the last expansion: each part's, the table's
    SensorPlace sensor_;

    // The last full Scene::touch at rest: where, and its answer (the board reads the status often).
    mutable std::optional<std::pair<Vec3, Touch>> touch_cache_;
};

}  // namespace kvboard
