// The simulated counter board: the registers of board/registers.h at base 768 on top of the machine
// model. No I/O and no clock: every entry point takes the moment of the access, so the model is exact
// whenever it is asked, and a test can drive it with made-up times.
//
// What the board does beyond what the server relies on:
//  - The memory bit is bit 3 of a select write whose select code is idle (0 clears it, 8 sets it); select
//    writes of an axis or the status leave it alone.
//  - Latch 3 is loaded when control bit 0 falls (the end of the strobe pulse 1, then 0).
//  - Latch 1 is loaded by the board at the moment the stylus is deflected (by the part at the end of a
//    move, by hand, or by a jump into the part), when the probe input is enabled (control bits 1 and 2
//    clear) and the trigger is armed; the trigger flag is then set and the trigger disarmed. A write to the
//    re-arm register clears the flag and arms again only while the probe is seated. What it latches are
//    the probe's trigger counts: for a contact that ends a move, the readings at the contact plus the
//    pre-travel along the approach (Machine::trigger_counts); for a hand deflection or a jump, the
//    readings where the tip is.
//  - An axis error register shows injected errors: a one-off error is cleared by the read that reports
//    it, a held one stays until it is cleared from the control interface.
//  - Unused offsets, ports outside the board and select codes 5 to 7 read 0xFF (nothing drives the bus);
//    writes there are ignored.
#pragma once

#include <cstdint>
#include <functional>

#include "suite/kvboard/machine.h"

namespace kvboard {

enum Button { kButtonHit, kButtonDone, kButtonProbe, kButtonCount };

struct Counters {
    std::uint64_t reads = 0;         // register reads, all ports
    std::uint64_t writes = 0;        // register writes, all ports
    std::uint64_t beeps = 0;         // beeper writes
    std::uint64_t strobes = 0;       // latch-3 loads
    std::uint64_t triggers = 0;      // probe triggers captured in latch 1
    std::uint64_t rearms = 0;        // re-arm writes that armed the trigger
    std::uint64_t contacts = 0;      // times the stylus was deflected
    std::uint64_t false_points = 0;  // of them, by the stylus's body: the probe triggered on no tip contact
    std::uint64_t overtravels = 0;   // moves that ended pulling the stylus out of its seat: no trigger
};

class Board {
  public:
    // `errors`: the machine file's content; none for the ideal machine. `run_seed`: the run's seed.
    Board(Scene scene, double counts_per_mm, bool memory_bit,
          std::optional<errors::MachineErrors> errors = std::nullopt, std::uint64_t run_seed = 0);

    // One register access at absolute port `port`.
    std::uint8_t read(int port, Nanos now);
    void write(int port, std::uint8_t value, Nanos now);

    // ---- The machine, driven from the control interface ----
    void set_position(const Vec3 &p, Nanos now);
    // Returns true when the move will stop at a contact.
    bool move_to(const Vec3 &target, double speed, Nanos now);
    void stop(Nanos now);
    // Deflects the stylus by hand (a contact like any other) or lets it go again.
    void deflect(Nanos now);
    void seat(Nanos now);
    // Presses a button; a press with release_at > now is let go at that moment. Returns true when the
    // button was not pressed before (a new press).
    bool press(Button b, Nanos now, Nanos release_at = 0);
    void release(Button b, Nanos now);
    // Injects error bits (kErr*) into an axis's error register.
    void inject_error(int axis, std::uint8_t bits, bool hold);
    // Clears the errors of one axis, or of all with axis -1.
    void clear_errors(int axis);
    // Sets the identification letter; its bit 3 is the memory bit. 0 makes the board unrecognisable.
    void set_ident(std::uint8_t letter);
    // Changes the probe (Machine::set_tool); a tip that lands in a part is deflected, as by a jump.
    void set_tool(double tip_radius, const Vec3 &stylus, Nanos now);
    // Fits the scene's tip named `name` (Machine::fit_tip); false when there is none.
    bool fit_tip(std::string_view name, Nanos now);

    // Sets up a lab's gauge, or takes it away (Machine::place_gauge). The caller sees to it that no move
    // is under way and that the new gauge leaves the tip free.
    void place_gauge(const LabGauge *gauge, const Vec3 &centre, const Vec3 &axis, Nanos now);

    // ---- The room (Machine's temperatures) ----
    // Lab time 0 is `now`.
    void start_clock(Nanos now) { machine_.start_clock(now); }
    // A new air profile from `now` (Machine::set_room).
    void set_room(const errors::RoomProfile &profile, bool soak, Nanos now) {
        sync(now);
        machine_.set_room(profile, soak);
    }
    // Puts the part's temperature sensor on `place` (Machine::place_sensor).
    bool place_sensor(const SensorPlace &place) { return machine_.place_sensor(place); }

    // Called with the new value whenever the memory bit changes.
    std::function<void(bool)> on_memory_change;
    // Called with the active tip's centre when the stylus's body, not its tip, deflects it (a false point),
    // and when a move ends in the probe's overtravel.
    std::function<void(const Vec3 &)> on_false_point;
    std::function<void(const Vec3 &)> on_overtravel;

    // ---- Inspection ----
    const Machine &machine() const { return machine_; }
    // The stylus is out of its seat: by hand, or a part pushes its tip or its body (a part that pulls its
    // tip leaves it seated).
    bool deflected(Nanos now) const {
        const Touch t = machine_.touch(now);
        return hand_ || t == Touch::kTip || t == Touch::kBody;
    }
    bool hand_deflected() const { return hand_; }
    bool memory_bit() const { return memory_; }
    std::uint8_t ident() const { return static_cast<std::uint8_t>(ident_base_ | (memory_ ? 0x08 : 0)); }
    std::uint8_t select() const { return select_; }
    std::uint8_t control() const { return control_; }
    bool probe_input_enabled() const;
    bool armed() const { return armed_; }
    bool trigger() const { return trigger_; }
    std::uint8_t buttons() const { return buttons_; }  // status bits of the pressed buttons
    std::int32_t latch1(int axis) const { return latch1_[axis]; }
    std::int32_t latch3(int axis) const { return latch3_[axis]; }
    // The trigger counts of the latest contact, whether or not latch 1 took them.
    const Counts &contact_counts() const { return contact_counts_; }
    std::uint8_t errors(int axis) const { return static_cast<std::uint8_t>(held_[axis] | once_[axis]); }
    const Counters &counters() const { return counters_; }

    // Applies what has happened up to `now`: the end of a move and its contact, timed button releases.
    // Every entry point does this first.
    void sync(Nanos now);

  private:
    // The stylus has just been deflected; `ended_move`: by the part at the end of a move; `by_body`: by the
    // stylus's body, not its tip.
    void contact(Nanos now, bool ended_move, bool by_body);
    // The change that a jump to a new position or tool made: a deflection it caused.
    void after_jump(bool was_deflected, Nanos now);
    void set_memory(bool bit);
    std::uint8_t status(Nanos now) const;

    Machine machine_;
    std::uint8_t select_ = 0;
    std::uint8_t control_;
    bool memory_;
    std::uint8_t ident_base_;
    bool hand_ = false;
    bool armed_ = true;
    bool trigger_ = false;
    std::uint8_t buttons_ = 0;
    Nanos release_at_[kButtonCount] = {};
    std::int32_t latch1_[3] = {};
    std::int32_t latch3_[3] = {};
    Counts contact_counts_ = {};
    std::uint8_t held_[3] = {};
    std::uint8_t once_[3] = {};
    Counters counters_;
};

// The status bit of a button.
std::uint8_t button_bit(Button b);

}  // namespace kvboard
