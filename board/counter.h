// The counter board's register protocol: identification, initialisation, the error scan, the latch reads,
// the zero markers and the beeper. Every access goes through inp/outp (board/channel.h) at counter_port
// plus a register offset of board/registers.h; each sequence writes the select code it needs before its
// reads, and the order of the accesses is part of the protocol.
//
// Callers in the server hold the shared control block's semaphore around these sequences; they take no
// lock themselves and must not be interleaved.
#pragma once

#include <cstdint>

// Base port address of the board: 768, set again by get_id and axinit. Written here only.
extern int counter_port;

// Axis counts of the current position: loaded from latch 1 by a probe trigger (readl1) or from latch 3
// (readl3_latch1). Written here; read by the server core's position pipeline.
extern std::int32_t xlatch1, ylatch1, zlatch1;

// Axis counts loaded from latch 3 by readl3. Written here; nothing in the server reads them.
extern std::int32_t xlatch3, ylatch3, zlatch3;

// Sticky error bits (kErrMask) of each axis, 0 = no error. Set by check_errors, cleared by axinit and by the
// server core's CheckErrors, which also reads them.
extern std::uint8_t xerror, yerror, zerror;

// Opens the channel at base 768 and identifies the board. Returns 'E' (not homed) or 'M' (homed), or 0
// when no board answers or the device does not open ("OpenImbed failed: %d\n" on standard output; no
// register is read then). The channel stays open in either case.
std::uint8_t get_id();

// What the last get_id found behind the device, for telling the operator why it gave 0.
struct IdentFinding {
    int open_rc = 0;        // OpenImbed's result; no register was read unless 0
    bool answered = false;  // the identification register gave a byte (a plain file at the path gives none)
    std::uint8_t raw = 0;   // that byte as read, not inverted
};
const IdentFinding &last_ident();

// Stores the memory bit on the board (set when `flag` is not 0, else cleared) and clears the control
// register.
void reset_id(int flag);

// Initialises the board: clears the probe and button flags (board/probe.h; maus = 0xFF), reads and
// discards each axis's error register, clears the error flags, the select and control registers, and
// applies the (now disabled) probe with probe_setup.
void axinit();

// Collects the error bits of the three axes into xerror, yerror, zerror. A reading without error bits
// leaves a flag as it was. Leaves the select register at Z.
void check_errors();

// Copies latch 1 of the three axes into xlatch1, ylatch1, zlatch1 and sets prvalid.
void readl1();

// Strobes latch 3 and copies it into xlatch3, ylatch3, zlatch3. prvalid is not changed.
void readl3();

// Strobes latch 3 and copies it into xlatch1, ylatch1, zlatch1: the live position. prvalid is not changed.
void readl3_latch1();

// Read the zero-marker register of X, Y, Z; the select register is left at that axis.
std::uint8_t xzero();
std::uint8_t yzero();
std::uint8_t zzero();

// Sounds the beeper.
void beeper();
