// The point buffer: the board server posts measured points (PutPoint), the measuring application takes
// them in order (GetPoint), reads slots directly, withdraws the newest unread point or empties the buffer.
// The writer never waits: a full buffer drops its oldest unread point. At most 359 points are unread.
//
// Locking operations return -40 without a change when the lock cannot be taken, and -40 when its release
// fails (the change is then made). -40 also answers a header whose indices another process has corrupted:
// nothing outside the slots is touched.
#pragma once

#include "ipc/point_layout.h"

// Attaches the buffer (key words 5 and 9), resets it and writes semid and slot_count. 0 or -40.
int InitPointBuffer();
// Attaches without changing anything. 0 or -40.
int GetAttachedPB();
// Empties the buffer; then, with its lock released and without the control block's lock, sets the block's
// pb_reset_flag (0 when pb_reset_mode is 1, else 1). 0 or -40.
int ResetPB();
// Posts one point, dropping the oldest unread one when the buffer is full. 0 or -40.
int PutPoint(const PointRecord *record);
// Takes the oldest unread point. Points still unread (>= 0), -20 (none) or -40.
int GetPoint(PointRecord *buffer);
// current_slot, -20 before the first put, or -40.
int GetCurrentSlotIndexPB();
// to_be_read without the lock; 0 when not attached.
int NumberToBeReadPB();
// Copies slot `index` out without the lock. 0, -26 (index < 0), -103 (index > 359), -40 (not attached).
int ReadPoint(int index, PointRecord *buffer);
// Address of slot 0 in this process, for reading slots in place without the lock; nullptr when not attached.
PointRecord *GetPointAddr();
// Withdraws the newest unread point: end_slot steps back (to 359 from 0 after a wrap) and to_be_read goes
// down; the read position stays. Nothing changes when no point is unread. 0 or -40.
int ClearLastHit();
// Destroys the segment and then the semaphore set; the result of removing the set.
int RemovePointBuffer();
// Detaches the buffer if it is attached.
void RemovePoint();
