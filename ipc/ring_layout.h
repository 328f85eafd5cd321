// The command ring buffer segment (RingBuffer): a 32-byte header and 150 command slots of 184 bytes.
//
//   off           width  field
//     0           32     header (ipc/buffer_header.h)
//    32 + 184 i   184    slot i, i = 0 .. 149
// Total 27632 bytes.
//
// A slot (CommandSlot): bytes 0..3 the slot word (a reset sets it to -1; the writer supplies it), bytes
// 4..183 the command text, a hexadecimal tag text ended by its first non-hexadecimal character.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/buffer_header.h"

inline constexpr int kRingSlots = 150;
inline constexpr int kCommandSlotSize = 184;
inline constexpr int kCommandTextSize = 180;
inline constexpr int CUTOFF = 75;  // unread commands at which the ring refuses new ones
inline constexpr std::size_t kRingBufferSize = 27632;

struct CommandSlot {
    std::int32_t slot_word;
    char text[kCommandTextSize];
};

static_assert(offsetof(CommandSlot, slot_word) == 0);
static_assert(offsetof(CommandSlot, text) == 4);
static_assert(sizeof(CommandSlot) == kCommandSlotSize);

struct RingBuffer {
    BufferHeader header;
    CommandSlot slots[kRingSlots];
};

static_assert(offsetof(RingBuffer, header) == 0);
static_assert(offsetof(RingBuffer, slots) == 32);
static_assert(sizeof(RingBuffer) == kRingBufferSize);
static_assert(sizeof(RingBuffer) == 32 + kRingSlots * kCommandSlotSize);
