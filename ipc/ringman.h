// The command ring buffer: the measuring application puts commands in (PutNext), the board server takes
// one per poll (GetNext). 150 slots; new commands are accepted while fewer than CUTOFF (75) are unread, so
// the slots behind the read position keep commands that can be read again.
//
// Every operation but RemoveRingBuffer and RemoveRing takes semaphore 0 of the ring's set and returns -21
// without a change when it cannot; a failed release also gives -21 (the change is then made). -21 also
// answers a header whose indices another process has corrupted: nothing outside the slots is touched.
#pragma once

#include "ipc/ring_layout.h"

// Attaches the ring (key words 4 and 8), resets it and writes semid and slot_count. 0 or -21.
int InitRingBuffer();
// Attaches the ring without changing it. 0 or -21.
int GetAttached();
// Empties the ring, marks every slot word -1, then (lock released) clears jump_error. 0 or -21.
int ResetAll();
// Copies the slot in at end_slot. 0, -19 (full, nothing written), -21, or CheckIplError's non-zero result.
int PutNext(const CommandSlot *slot);
// Copies the slot at current_slot out and advances. Commands still unread (>= 0), -20 (empty) or -21.
int GetNext(CommandSlot *buffer);
// current_slot, -20 before the first put, or -21.
int GetCurrentSlotIndex();
// end_slot, or -21.
int GetEndSlotIndex();
// to_be_read, or -21.
int NumberToBeRead();
// Moves the read position back to slot `index` so that the commands from there on are read again. 0, -9
// (not a slot that can be read again; nothing changes) or -21.
int SetGetIndex(int index);
// Steps the read position back one slot. 0, -9 or -21.
int DecrementGetIndex();
// 1 once PutWaiting has run since the reset, else 0; or -21.
int GetWaiting();
// Sets waiting to 1. 0 or -21.
int PutWaiting();
// Copies slot `index` (0..149) out whatever the read position. 0; -9 for an index outside the slots, -21
// when the lock fails (nothing is copied either way).
int GetAbsolute(CommandSlot *buffer, int index);
// Destroys the segment and then the semaphore set; the result of removing the set.
int RemoveRingBuffer();
// Detaches the ring if it is attached.
void RemoveRing();
