// Test hooks of the compensation client. Not for production callers: the programs of the suite never call
// them, so the client behaves exactly as compman.h says.
#pragma once

#include <sys/ipc.h>

#include <chrono>

namespace korvo::comp::testing {

// Uses `msqid` (for example a private queue that the test serves) as the compensation queue, with this
// process's id for requests and replies, instead of attaching by key. `key` is what a lost link looks the
// queue up by again; with IPC_PRIVATE it never looks.
void UseQueue(int msqid, key_t key = IPC_PRIVATE);

// How often a lost link looks for the compensation process again (normally once a second).
void SetRecheckInterval(std::chrono::milliseconds interval);

// Shortens the alarms of an exchange (seconds, at least 1), so that time-out cases run quickly.
void SetTimeouts(unsigned send_seconds, unsigned receive_seconds);

// Back to the state at process start: both messages zero, OrigCompState 0, the normal time-outs and
// re-check interval, no queue, the link up.
void Reset();

}  // namespace korvo::comp::testing
