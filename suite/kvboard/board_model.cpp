/*
 * Emulates the counter board's register window on top of a Machine, turning port reads and writes
 * and control-interface calls into latch, trigger, button, error and memory-bit state. Every
 * public entry point first calls sync, which advances the machine to the given moment and turns a
 * move's ending into an overtravel or a contact. All deflections, whether from a move, a hand or a
 * jump, go through contact, the one place that loads latch 1 and sets the trigger flag. A write to
 * the re-arm register clears the flag again.
 */
#include "suite/kvboard/board_model.h"

#include "board/registers.h"

namespace kvboard {

using namespace korvo::board;

namespace {

// Size of the board's port window; every register lies below it.
constexpr int kWindow = 32;
// Value returned by any read that no register answers.
constexpr std::uint8_t kFloatingBus = 0xFF;

// Byte k of a count, 0 being the lowest; the unsigned cast keeps the shift defined for negative
// counts, so -1 gives 0xFF for every k, and 0x12345 with k 1 gives 0x23.
std::uint8_t count_byte(std::int32_t count, int k) {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(count) >> (8 * k));
}

// Byte index of a latch register at `offset` whose byte 0 is at `first`, or -1.
int latch_byte(int offset, int first) {
    // Only the kLatchBytes offsets that LatchByte yields for this latch match, so an offset
    // outside both latches falls through to the switch in read.
    for (int k = 0; k < kLatchBytes; ++k)
        if (offset == LatchByte(first, k)) return k;
    return -1;
}

}  // namespace

// Hit and done map to their own status bits; the probe button, and any other value, maps to
// kStatusProbeEnable.
std::uint8_t button_bit(Button b) {
    switch (b) {
        case kButtonHit:
            return kStatusHit;
        case kButtonDone:
            return kStatusDone;
        default:
            return kStatusProbeEnable;
    }
}

// ident_base_ never holds the memory bit, because ident() adds it from memory_; memory_ starts
// from the stored bit without calling on_memory_change.
Board::Board(Scene scene, double counts_per_mm, bool memory_bit, std::optional<errors::MachineErrors> errors,
             std::uint64_t run_seed)
    : machine_(std::move(scene), counts_per_mm, std::move(errors), run_seed),
      control_(kCtrlProbeDisable),  // power-on: probe input disabled until the server enables it
      memory_(memory_bit),
      ident_base_(kIdentNotHomed & ~kIdentMemoryBit) {}

bool Board::probe_input_enabled() const {
    // Probe input counts as enabled only when every kCtrlProbeDisable bit is clear.
    return (control_ & kCtrlProbeDisable) == 0;
}

void Board::sync(Nanos now) {
    const Touch ended = machine_.advance(now);
    // A pull out of the seat counts as overtravel and never reaches contact, so it neither latches
    // nor triggers.
    if (ended == Touch::kPull) {
        ++counters_.overtravels;
        if (on_overtravel) on_overtravel(machine_.position(now));
    } else if (ended != Touch::kNone && !hand_) {
        contact(now, true, ended == Touch::kBody);
    }
    // A timed release fires on the first sync at or after its moment; 0 means no timed release is
    // pending.
    for (int b = 0; b < kButtonCount; ++b) {
        if (release_at_[b] != 0 && now >= release_at_[b]) {
            buttons_ &= static_cast<std::uint8_t>(~button_bit(static_cast<Button>(b)));
            release_at_[b] = 0;
        }
    }
}

// The stylus has just been deflected: the board captures the probe's counts in latch 1 if it may.
void Board::contact(Nanos now, bool ended_move, bool by_body) {
    // The counter and contact_counts_ are updated for every deflection, including one that latch 1
    // refuses below.
    ++counters_.contacts;
    if (by_body) {
        ++counters_.false_points;
        if (on_false_point) on_false_point(machine_.position(now));
    }
    contact_counts_ = ended_move ? machine_.trigger_counts(now) : machine_.counts(now);
    // With the input disabled or the trigger disarmed, latch 1 and the flag stay as they were, so
    // the first captured contact is kept until a re-arm.
    if (!probe_input_enabled() || !armed_) return;
    for (int a = 0; a < 3; ++a)
        latch1_[a] = contact_counts_[a];
    trigger_ = true;
    armed_ = false;
    ++counters_.triggers;
}

void Board::set_memory(bool bit) {
    // Writing the same value again does nothing, so on_memory_change fires only on a real change.
    if (bit == memory_) return;
    memory_ = bit;
    if (on_memory_change) on_memory_change(bit);
}

std::uint8_t Board::status(Nanos now) const {
    std::uint8_t s = buttons_;
    if (!deflected(now)) s |= kStatusSeated;
    // The control bits reappear in the status byte shifted up by kStatusControlShift, so the
    // server can read back what it wrote.
    return static_cast<std::uint8_t>(s | ((control_ & kCtrlBits) << kStatusControlShift));
}

std::uint8_t Board::read(int port, Nanos now) {
    // Syncing first means a contact reached before this moment is already in latch 1 and in the
    // status.
    sync(now);
    ++counters_.reads;
    int offset = port - kBoardBase;
    if (offset < 0 || offset >= kWindow) return kFloatingBus;
    // Only the low three bits of the select byte choose a bank; kSelectX to kSelectZ become axes 0
    // to 2, and any other code gives -1.
    int code = select_ & 0x07;
    int axis = code >= kSelectX && code <= kSelectZ ? code - kSelectX : -1;

    // The identification answers only with the idle select code, and it is returned inverted.
    if (offset == kRegIdent && code == kSelectIdle) return static_cast<std::uint8_t>(~ident());
    if (offset == kRegStatus && code == kSelectStatus) return status(now);
    // Latches, errors and the trigger need an axis selected; with any other code those offsets
    // read the floating bus.
    if (axis < 0) return kFloatingBus;
    if (int k = latch_byte(offset, kRegLatch1); k >= 0) return count_byte(latch1_[axis], k);
    if (int k = latch_byte(offset, kRegLatch3); k >= 0) return count_byte(latch3_[axis], k);
    switch (offset) {
        case kRegError: {
            // The read reports held and one-off bits together, then drops the one-off bits, so the
            // next read shows only held errors.
            std::uint8_t e = errors(axis);
            once_[axis] = 0;
            return e;
        }
        case kRegTrigger:
            // The trigger flag is reported only with X selected; with Y or Z selected this offset
            // reads 0.
            return code == kSelectX && trigger_ ? kTriggerCaptured : 0;
        case kRegZeroMarker:
            return 0;
        default:
            return kFloatingBus;
    }
}

void Board::write(int port, std::uint8_t value, Nanos now) {
    sync(now);
    ++counters_.writes;
    switch (port - kBoardBase) {
        case kRegSelect:
            select_ = value;
            // Select writes with an axis or status code leave the memory bit alone.
            if ((value & 0x07) == kSelectIdle) set_memory((value & kSelectMemoryBit) != 0);
            break;
        case kRegControl: {
            // The edge is found by comparing the stored control byte with the new value before it
            // is overwritten: writing 1 then 0 loads latch 3 on the second write, while 0 then 0
            // loads nothing.
            bool falling = (control_ & kCtrlLatch3Strobe) && !(value & kCtrlLatch3Strobe);
            control_ = value & kCtrlBits;
            if (falling) {
                const Counts c = machine_.counts(now);
                for (int a = 0; a < 3; ++a)
                    latch3_[a] = c[a];
                ++counters_.strobes;
            }
            break;
        }
        case kRegRearm:
            // Re-arming is refused while the stylus is deflected, so the trigger cannot be armed
            // while the stylus is still out of its seat.
            if (!deflected(now)) {
                trigger_ = false;
                armed_ = true;
                ++counters_.rearms;
            }
            break;
        case kRegBeeper:
            // Only the exact kBeepValue is counted.
            if (value == kBeepValue) ++counters_.beeps;
            break;
        default:
            break;
    }
}

void Board::after_jump(bool was_deflected, Nanos now) {
    // Only a change from seated to deflected is a contact. It uses the counts where the tip now
    // is, and it counts as a body hit only when a part, not a hand, deflects the stylus.
    if (!was_deflected && deflected(now)) contact(now, false, !hand_ && machine_.touch(now) == Touch::kBody);
}

void Board::set_position(const Vec3 &p, Nanos now) {
    sync(now);
    bool was = deflected(now);
    machine_.set_position(p, now);
    after_jump(was, now);
}

bool Board::move_to(const Vec3 &target, double speed, Nanos now) {
    sync(now);
    return machine_.move_to(target, speed, now);
}

void Board::stop(Nanos now) {
    sync(now);
    machine_.stop(now);
}

void Board::deflect(Nanos now) {
    sync(now);
    bool was = deflected(now);
    hand_ = true;
    // A deflect while already deflected, by hand or by a part, records no new contact.
    if (!was) contact(now, false, false);
}

void Board::seat(Nanos now) {
    sync(now);
    // Letting go does not re-arm the trigger; that needs a write to the re-arm register.
    hand_ = false;
}

bool Board::press(Button b, Nanos now, Nanos release_at) {
    sync(now);
    // This is computed before the bit is set, so a repeated press returns false but still replaces
    // its timed release.
    bool fresh = !(buttons_ & button_bit(b));
    buttons_ |= button_bit(b);
    // A release time that is not after now is stored as 0, and the button stays down until release
    // is called.
    release_at_[b] = release_at > now ? release_at : 0;
    return fresh;
}

void Board::release(Button b, Nanos now) {
    sync(now);
    buttons_ &= static_cast<std::uint8_t>(~button_bit(b));
    release_at_[b] = 0;
}

void Board::inject_error(int axis, std::uint8_t bits, bool hold) {
    // Bits outside kErrMask are dropped; held bits survive error reads, while one-off bits clear
    // on the next error read of that axis.
    bits &= kErrMask;
    if (hold)
        held_[axis] |= bits;
    else
        once_[axis] |= bits;
}

void Board::clear_errors(int axis) {
    for (int a = 0; a < 3; ++a) {
        // Axis -1 clears all three axes; 0 to 2 clears only that axis.
        if (axis >= 0 && a != axis) continue;
        held_[a] = once_[a] = 0;
    }
}

void Board::set_tool(double tip_radius, const Vec3 &stylus, Nanos now) {
    sync(now);
    // The deflection is sampled before the tool changes, so after_jump can tell whether the new
    // tip landed in a part.
    bool was = deflected(now);
    machine_.set_tool(tip_radius, stylus, now);
    after_jump(was, now);
}

bool Board::fit_tip(std::string_view name, Nanos now) {
    sync(now);
    bool was = deflected(now);
    // On failure no contact is checked.
    if (!machine_.fit_tip(name, now)) return false;
    after_jump(was, now);
    return true;
}

void Board::place_gauge(const LabGauge *gauge, const Vec3 &centre, const Vec3 &axis, Nanos now) {
    sync(now);
    // No contact check follows, since the caller keeps the tip free of the new gauge.
    machine_.place_gauge(gauge, centre, axis);
}

void Board::set_ident(std::uint8_t letter) {
    // The letter's memory bit goes through set_memory, so a change fires on_memory_change.
    ident_base_ = letter & static_cast<std::uint8_t>(~kIdentMemoryBit);
    set_memory((letter & kIdentMemoryBit) != 0);
}

}  // namespace kvboard
