// Test hooks of the compensation client. Not for production callers: the programs of the suite never call
// them, so the client behaves exactly as described in compman.h.
#pragma once

namespace korvo::comp::testing {

// Uses `msqid` (for example a private queue that the test serves) as the compensation queue, with this
// process's id for requests and replies, instead of attaching by key.
void UseQueue(int msqid);

// Shortens the alarms of an exchange (seconds, at least 1), so that time-out cases run quickly.
void SetTimeouts(unsigned send_seconds, unsigned receive_seconds);

// Back to the state at process start: both messages zero, OrigCompState 0, the normal time-outs, no queue.
void Reset();

}  // namespace korvo::comp::testing
