#include "board/counter.h"

#include <cstdio>

#include "board/access.h"
#include "board/probe.h"
#include "board/registers.h"

using namespace korvo::board;
using namespace korvo::board::detail;

int counter_port = kBoardBase;
std::int32_t xlatch1 = 0, ylatch1 = 0, zlatch1 = 0;
std::int32_t xlatch3 = 0, ylatch3 = 0, zlatch3 = 0;
std::uint8_t xerror = 0, yerror = 0, zerror = 0;

namespace {

std::int32_t *const kLatch1[kAxes] = {&xlatch1, &ylatch1, &zlatch1};
std::int32_t *const kLatch3[kAxes] = {&xlatch3, &ylatch3, &zlatch3};
std::uint8_t *const kError[kAxes] = {&xerror, &yerror, &zerror};

// Reads the four bytes of the latch whose byte 0 is at `first` under the current select code. Byte 0 is
// the least significant; the count is a 32-bit two's-complement number.
std::int32_t ReadCount(int first) {
    std::uint32_t count = 0;
    for (int k = 0; k < kLatchBytes; ++k)
        count |= static_cast<std::uint32_t>(In(LatchByte(first, k))) << (8 * k);
    return static_cast<std::int32_t>(count);
}

// Copies the latch at `first` of X, Y, Z into `counts`, selecting each axis before its reads.
void ReadLatches(int first, std::int32_t *const (&counts)[kAxes]) {
    for (int axis = 0; axis < kAxes; ++axis) {
        Select(kSelectAxis[axis]);
        *counts[axis] = ReadCount(first);
    }
}

// Pulses the latch-3 strobe and copies latch 3 into `counts`. For one write the probe-disable bits are 0
// even when the probe is disabled; the second write restores them.
void StrobeLatch3(std::int32_t *const (&counts)[kAxes]) {
    const std::uint8_t s = ControlBits();
    Out(kRegControl, kCtrlLatch3Strobe);
    Out(kRegControl, s & ~kCtrlLatch3Strobe);
    ReadLatches(kRegLatch3, counts);
    Select(kSelectIdle);
}

IdentFinding ident_found;

std::uint8_t ReadZeroMarker(int axis) {
    Select(kSelectAxis[axis]);
    return In(kRegZeroMarker);
}

}  // namespace

std::uint8_t get_id() {
    counter_port = kBoardBase;
    ident_found = {};
    if (int rc = OpenImbed(kBoardBase); rc != 0) {
        ident_found.open_rc = rc;
        std::printf("OpenImbed failed: %d\n", rc);
        std::fflush(stdout);
        return 0;
    }
    // The board presents its identification right after the open: no select code is written first.
    ident_found.raw = In(kRegIdent);
    ident_found.answered = LastReadCount() == 1;
    const std::uint8_t id = static_cast<std::uint8_t>(~ident_found.raw);
    return id == kIdentNotHomed || id == kIdentHomed ? id : 0;
}

const IdentFinding &last_ident() {
    return ident_found;
}

void reset_id(int flag) {
    Select(flag != 0 ? kSelectMemoryBit : kSelectIdle);
    Out(kRegControl, 0);
}

void axinit() {
    counter_port = kBoardBase;
    prben = 0;
    mdone = 0;
    mhit = 0;
    trailing_edge = 0;
    prvalid = 0;
    maus = 0xFF;
    seated = 0;
    // Reading the error registers once acknowledges whatever the board holds from before.
    for (int axis = 0; axis < kAxes; ++axis) {
        Select(kSelectAxis[axis]);
        (void)In(kRegError);
    }
    zerror = yerror = xerror = 0;
    Select(kSelectIdle);
    Out(kRegControl, 0);
    probe_setup();
}

void check_errors() {
    for (int axis = 0; axis < kAxes; ++axis) {
        Select(kSelectAxis[axis]);
        const std::uint8_t bits = In(kRegError) & kErrMask;
        if (bits != 0) *kError[axis] = bits;  // sticky until axinit or the core's CheckErrors
    }
}

void readl1() {
    ReadLatches(kRegLatch1, kLatch1);
    prvalid = 1;
    Select(kSelectIdle);
}

void readl3() {
    StrobeLatch3(kLatch3);
}

void readl3_latch1() {
    StrobeLatch3(kLatch1);
}

std::uint8_t xzero() {
    return ReadZeroMarker(0);
}
std::uint8_t yzero() {
    return ReadZeroMarker(1);
}
std::uint8_t zzero() {
    return ReadZeroMarker(2);
}

void beeper() {
    Out(kRegBeeper, kBeepValue);
}
