// The point record: 64 bytes, one slot of the point buffer and one record of the scan file.
//
//   off  width    field
//     0  3 x f64  xyz    corrected position, mm (part coordinates while an alignment is in force)
//    24  3 x f64  ijk    approach direction, unit vector, or 0,0,0 when none is known yet
//    48  u32      0
//    52  u32      0
//    56  u32      stamp  the control block's point_stamp when the record was built
//    60  u16      0
//    62  2 bytes  0
// The record carries no tag number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/format.h"

inline constexpr int PointSize = 64;

struct PointRecord {
    double xyz[3];
    double ijk[3];
    std::uint32_t zero48;
    std::uint32_t zero52;
    std::uint32_t stamp;
    std::uint16_t zero60;
    std::uint8_t zero62[2];
};

static_assert(offsetof(PointRecord, xyz) == 0);
static_assert(offsetof(PointRecord, ijk) == 24);
static_assert(offsetof(PointRecord, zero48) == 48);
static_assert(offsetof(PointRecord, zero52) == 52);
static_assert(offsetof(PointRecord, stamp) == 56);
static_assert(offsetof(PointRecord, zero60) == 60);
static_assert(offsetof(PointRecord, zero62) == 62);
static_assert(sizeof(PointRecord) == PointSize);
