// The alignment record: the part coordinate system (origin and rotation relative to the machine axes) that
// another process of the measuring suite keeps in the shared control block. This system only reads it.
#pragma once

#include <cstddef>
#include <cstdint>

// 104 bytes at a fixed place inside the control block; every process of the suite sees this layout.
//
//   offset  width    field
//        0  i32      state     1: alignment in force; 0: none; any other value: points pass unchanged
//        4  4 bytes  reserved  keeps the f64 fields on 8-byte boundaries
//        8  3 x f64  origin    origin of the part system in machine coordinates, mm (x, y, z)
//       32  9 x f64  rot       rotation, row-major; its columns are the part axes in machine coordinates
struct AlignRecord {
    std::int32_t state;
    std::uint8_t reserved[4];
    double origin[3];
    double rot[9];
};

static_assert(sizeof(double) == 8);
static_assert(offsetof(AlignRecord, state) == 0);
static_assert(offsetof(AlignRecord, reserved) == 4);
static_assert(offsetof(AlignRecord, origin) == 8);
static_assert(offsetof(AlignRecord, rot) == 32);
static_assert(sizeof(AlignRecord) == 104);
static_assert(alignof(AlignRecord) == 8);

// Values of `state`.
inline constexpr std::int32_t kAlignNone = 0;
inline constexpr std::int32_t kAlignActive = 1;
