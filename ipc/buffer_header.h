// The 32-byte header shared by the command ring buffer and the point buffer.
//
//   off  field         meaning
//     0  semid         copy of the buffer's semaphore set id
//     4  slot_count    150 (ring) or 360 (point buffer)
//     8  wrapped       0 until end_slot first wraps back to 0, then 1
//    12  end_slot      slot the next entry is written to
//    16  current_slot  slot read next; -1 while nothing has been put since the reset
//    20  waiting       -1 after a reset; 1 once the ring's PutWaiting ran
//    24  to_be_read    number of unread entries
//    28  reserved
//
// Every word can be changed by any process that attaches the buffer, so a reader checks an index before it
// addresses a slot with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/format.h"

struct BufferHeader {
    std::int32_t semid;
    std::int32_t slot_count;
    std::int32_t wrapped;
    std::int32_t end_slot;
    std::int32_t current_slot;
    std::int32_t waiting;
    std::int32_t to_be_read;
    std::int32_t reserved;
};

static_assert(offsetof(BufferHeader, semid) == 0);
static_assert(offsetof(BufferHeader, slot_count) == 4);
static_assert(offsetof(BufferHeader, wrapped) == 8);
static_assert(offsetof(BufferHeader, end_slot) == 12);
static_assert(offsetof(BufferHeader, current_slot) == 16);
static_assert(offsetof(BufferHeader, waiting) == 20);
static_assert(offsetof(BufferHeader, to_be_read) == 24);
static_assert(offsetof(BufferHeader, reserved) == 28);
static_assert(sizeof(BufferHeader) == 32);
