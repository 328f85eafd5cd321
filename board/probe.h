// The probe state machine and the operator-button scan: they turn the board's status byte and trigger
// latch into the flags that the server core reads in every poll.
//
// Probe:   Disabled (prben 0) --enable + probe_setup--> Unseated (prben 1, seated 0)
//          Unseated --three seated reads, no pending trigger--> Armed (seated 1)
//          Armed --trigger captured: readl1, beep--> Unseated (and possibly Armed again at once)
// Buttons: Idle --press found by mouse_check--> Held --three reads without a button--> mouse_check again.
//
// The server core calls probe, probe_debounce and probe_setup with the control block's semaphore held and
// reads the flags after releasing it.
#pragma once

#include <cstdint>

// Probe enabled. Set by the server core (operator toggle, tags 23/24) and by mouse_check; cleared by
// axinit, the core's ClearVars and the core. Read by probe, probe_setup and the core.
extern std::uint8_t prben;

// Probe seated and armed: the next trigger is taken. Set by probe_debounce and to 1 by the core's
// ClearVars; cleared by probe_setup when enabling, probe_check on a trigger and axinit. Read by probe and
// the core.
extern std::uint8_t seated;

// A probe trigger has been latched: xlatch1, ylatch1, zlatch1 hold its position. Set by readl1; cleared by
// the core after every poll, axinit and ClearVars. Read by the core and mouse_check.
extern std::uint8_t prvalid;

// Operator hit: the latch-1 counts hold the position of the hit. Set by mouse_check and the core
// (button_event 1); cleared by the core after every poll, axinit and ClearVars.
extern std::uint8_t mhit;

// Operator done. Set by mouse_check and the core (button_event 2); cleared by the core after every poll,
// axinit and ClearVars.
extern std::uint8_t mdone;

// Status bits found newly set by the last button scan (full byte). Written by mouse_check, cleared by
// axinit; read by mouse.
extern std::uint8_t trailing_edge;

// Status byte seen by the last button scan (full byte). Written by mouse_check; axinit sets it to 0xFF so
// that a button already held then gives no event.
extern std::uint8_t maus;

// One poll of the probe machine: the error scan, then (while enabled) probe_check when armed or
// probe_debounce when unseated.
void probe();

// Armed probe: if the board captured a trigger, copy latch 1 (prvalid = 1), beep, unseat and debounce at
// once.
void probe_check();

// Unseated probe: after three seated status reads in a row, re-arm the trigger and arm (seated = 1) unless
// a trigger is still pending. Stops at the first read that shows the probe not seated.
void probe_debounce();

// Returns 1 if the status byte shows the probe seated, else 0.
int probe_seated();

// Applies prben to the board's probe-disable bits, keeping the other control bits. Enabling unseats the
// probe so that it must be debounced before its first trigger counts.
void probe_setup();

// One scan of the operator buttons: while a press found earlier is still held only debounce, else
// mouse_check.
void mouse();

// Reads the status, records the newly set bits in trailing_edge and turns a hit, done or probe-enable press
// into mhit (with the live counts in the latch-1 counts and a beep), mdone or prben.
void mouse_check();

// Reads the status up to three times. Returns 0 when none of the reads showed a button, else the number of
// reads left counting the one that showed it (3, 2 or 1).
int mouse_debounce();
