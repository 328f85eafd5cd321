#include "board/probe.h"

#include "board/access.h"
#include "board/counter.h"
#include "board/registers.h"

using namespace korvo::board;
using namespace korvo::board::detail;

std::uint8_t prben = 0;
std::uint8_t seated = 0;
std::uint8_t prvalid = 0;
std::uint8_t mhit = 0;
std::uint8_t mdone = 0;
std::uint8_t trailing_edge = 0;
std::uint8_t maus = 0;

namespace {

// Status reads in a row that debounce the probe back to seated, or the buttons back to released.
constexpr int kDebounceReads = 3;

// 1 when the board holds a captured trigger in latch 1.
bool TriggerPending() {
    Select(kSelectX);
    return (In(kRegTrigger) & kTriggerCaptured) != 0;
}

}  // namespace

void probe() {
    check_errors();  // also while the probe is disabled
    if (prben == 0) return;
    if (seated != 0)
        probe_check();
    else
        probe_debounce();
}

void probe_check() {
    if (!TriggerPending()) return;
    readl1();  // latch 1 into the counts, prvalid = 1
    beeper();
    seated = 0;
    probe_debounce();
}

void probe_debounce() {
    for (int i = 0; i < kDebounceReads; ++i) {
        if (!probe_seated()) return;  // still deflected: stays unseated, nothing written
    }
    Out(kRegRearm, kRearmValue);
    // A trigger that is still pending after the re-arm would be taken for a new point: stay unseated and
    // try again next poll.
    if (!TriggerPending()) seated = 1;
}

int probe_seated() {
    return (ReadStatus() & kStatusSeated) != 0 ? 1 : 0;
}

void probe_setup() {
    const std::uint8_t s = ControlBits();
    if (prben != 0) {
        Out(kRegControl, s & ~kCtrlProbeDisable);
        seated = 0;  // the probe must be debounced to armed before its first trigger counts
    } else {
        Out(kRegControl, s | kCtrlProbeDisable);
    }
}

void mouse() {
    if ((trailing_edge & kStatusButtons) != 0 && mouse_debounce() != 0) return;  // press still held
    mouse_check();
}

int mouse_debounce() {
    Select(kSelectStatus);
    for (int left = kDebounceReads; left > 0; --left) {
        if ((In(kRegStatus) & kStatusButtons) != 0) return left;
    }
    return 0;
}

void mouse_check() {
    const std::uint8_t a = ReadStatus();
    trailing_edge = (a ^ maus) & a;  // 1 now, 0 in the previous scan
    maus = a;
    // A hit while a hit or a probe point is still pending is not taken.
    if ((trailing_edge & kStatusHit) != 0 && mhit == 0 && prvalid == 0) {
        readl3_latch1();
        beeper();
        mhit = 1;
    }
    if ((trailing_edge & kStatusDone) != 0) mdone = 1;
    if ((trailing_edge & kStatusProbeEnable) != 0) prben = 1;  // the control register is not rewritten here
}
