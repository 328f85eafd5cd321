// The polling loop: one poll is a short sequence of named steps, run in this order:
//
//   1. TakeControlMessage      at most one control message, obeyed when its kind is 1
//   2. DebounceDeflectedProbe  an enabled, unseated probe is debounced under the control block's lock
//   3. PollPause               RepRate milliseconds
//   4. DebounceDeflectedProbe
//   5. CheckAxes               axis errors (report -128) and the deflected probe (265), unless idle
//   6. BoardSection            unless dying or step 5 found something: under the lock the button event,
//                              the probe machine and the counts; then the position pipeline and reporting
//   7. TakeCommand             unless paused: at most one command from the ring buffer
//
// A shutdown request (SIGHUP, SIGTERM) ends the poll at the next of these safe points, and the loop then
// runs the shutdown sequence; no step is ever left holding the control block's lock.
#pragma once

// Runs polls until the process must die or a shutdown is requested.
void RunLoop();

// One turn of the loop.
void Poll();

// Carries out one control code of a message whose kind is 1 (-99 runs the shutdown sequence).
void ObeyControl(int code);

// Takes the control block's lock for a board access. True when it is held; the caller releases it with
// ReleaseBoard only then. errno tells why it was not taken.
bool LockBoard();
void ReleaseBoard(bool locked);
