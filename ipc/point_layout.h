// The point buffer segment (PointBuffer): a 32-byte header and 360 point records of 64 bytes.
//
//   off          width  field
//     0          32     header (ipc/buffer_header.h); slot_count 360, at most 359 points unread
//    32 + 64 i   64     slot i, i = 0 .. 359 (ipc/point_record.h)
// Total 23072 bytes.
#pragma once

#include <cstddef>

#include "ipc/buffer_header.h"
#include "ipc/point_record.h"

inline constexpr int kPointSlots = 360;
inline constexpr std::size_t kPointBufferSize = 23072;

struct PointBuffer {
    BufferHeader header;
    PointRecord slots[kPointSlots];
};

static_assert(offsetof(PointBuffer, header) == 0);
static_assert(offsetof(PointBuffer, slots) == 32);
static_assert(sizeof(PointBuffer) == kPointBufferSize);
static_assert(sizeof(PointBuffer) == 32 + kPointSlots * PointSize);
