// The process's view of the shared control block and its four locking accessors.
#pragma once

#include <cstdint>

#include "ipc/shared_control.h"

// The attached control block, or nullptr. Set by InitSys and GetAttachedSys, cleared by CloseAvail. The board
// server and the buffer modules reach the block through it.
extern SharedControl *cv;

// Copies jump_error out without the lock. 0.
int GetJumpError(std::int32_t *value);
// Under the block's lock: stores jump_error. 0, or -84 (not attached, or the lock failed; a failed release
// comes after the store).
int PutJumpError(std::int32_t value);
// Under the block's lock: copies val_mode out. 0 or -84.
int GetValMode(std::int32_t *value);
// Under the block's lock: stores val_mode. 0 or -84.
int PutValMode(std::int32_t value);
