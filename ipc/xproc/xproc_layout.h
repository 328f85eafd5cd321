// The shared flag words segment (XprocArea): 1540 bytes of little-endian i32.
//
//   off            field            values
//     0            semid            copy of the segment's semaphore set id
//     4 + 4 i      bit_flags[i]     i = 0 .. 255, dtype 0: 0 or 1
//  1028 + 4 i      byte_values[i]   i = 0 .. 127, dtype 1: 0 .. 255
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/format.h"

inline constexpr int kXprocFlags = 256;
inline constexpr int kXprocValues = 128;
inline constexpr std::size_t kXprocAreaSize = 1540;

struct XprocArea {
    std::int32_t semid;
    std::int32_t bit_flags[kXprocFlags];
    std::int32_t byte_values[kXprocValues];
};

static_assert(offsetof(XprocArea, semid) == 0);
static_assert(offsetof(XprocArea, bit_flags) == 4);
static_assert(offsetof(XprocArea, byte_values) == 1028);
static_assert(sizeof(XprocArea) == kXprocAreaSize);
