// The shared flag words: 256 flags (dtype 0, values 0 or 1) and 128 values (dtype 1, 0 to 255) through
// which processes of the suite signal each other.
//
// XprocAction checks its arguments in the order dtype, ftype, oper, value, index, then works under semaphore
// 0 of the segment's set. A wait releases the lock while it sleeps, so other processes can change the word.
#pragma once

#include <cstdint>

#include "ipc/xproc/xproc_layout.h"

// Kinds of action (ftype).
inline constexpr int kXprocSet = 0;
inline constexpr int kXprocGet = 1;
inline constexpr int kXprocTest = 2;
inline constexpr int kXprocWait = 3;

// Attaches (key words 6 and 10), clears the segment and writes semid. 0 or -226.
int InitXPROC();
// Attaches without changing anything. 0 or -226.
int GetAttachedXPROC();
// Under the lock: clears all 1540 bytes and writes semid back. 0 or -226.
int ResetXPROC();

// Sets (oper 0 assign, 1 AND, 2 OR, 3 XOR), gets, tests (oper 0..8) or waits for a test to hold, on
// bit_flags[index] (dtype 0) or byte_values[index] (dtype 1). *result: the new word (set), the word (get),
// 1 or 0 (test), 1 (wait). 0; -220..-224 for a bad argument; -226 (not attached, or a lock failed); or the
// sleep service's non-zero result, which ends a wait.
int XprocAction(int dtype, int ftype, int index, int oper, int value, int delay, int *result);
// Replaces *w by the set operator's result; an unknown oper leaves it.
void XprocSet(int oper, int value, int *w);
// Replaces *w by the test result, 1 or 0; an unknown oper leaves it.
void XprocTest(int oper, int value, int *w);
// Address of bit_flags[0] for lock-free single-word access; nullptr when not attached.
std::int32_t *GetXprocAddr();
// Destroys the segment and then the semaphore set; the result of removing the set.
int RemoveXPROC();
// Detaches the segment if it is attached.
void RemoveXproc();
