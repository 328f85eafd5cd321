// The compensation queue's message: a type word and a 512-byte text, the same layout in both directions.
//
// A request has type 9413 and names its sender in `client_pid`; the compensation process types each reply
// with that `client_pid`, so every client takes only its own replies off the shared queue. Integers and
// reals are in host byte order (little-endian, see ipc/format.h). The reals of the text sit at offsets that
// are not multiples of 8, so they are kept as bytes and moved with memcpy (the F64s accessors).
//
//   off  width         field       request                                  reply
//     0  4 bytes       reserved    zero                                     -
//     4  i32           client_pid  sender's process id                      -
//     8  i32           command     command code (below)                     -
//    12  i32           RetVal      zero                                     0 done, < 0 failed, > 0 note
//    16  4 bytes       reserved    zero                                     -
//    20  4 x f64       pos         position and fourth value (1);           corrected position and fourth
//                                  first point (19)                         value (1)
//    52  3 x f64       offset      offset vector (1); second point (19)     current offsets (10)
//    76  3 x f64       comp        control block's comp_vec (1)             corrected difference (19)
//   100  2 x 3 x f64   limits      first and second limit triples (2)       -
//   148  f64           coeff       coefficient (4)                          coefficient (8)
//   156  32 x f64      temps       temperatures 0..3 (5)                    four groups of four (9)
//   412  3 x f64       clamp       clamp values (6)                         -
//   436  i16           tc_select   units (7), service selector (14),       report form (9)
//                                  part sensor (15)
//   438  32 x i16      reserved    zero                                     -
//   502  i16           reserved    zero                                     -
//   504  i16           reserved    zero                                     -
//   506  i16           mode        caller's conversion mode (1)             load status (11, 12)
//   508  i16           comp_mode   control block's comp_mode (1)            -
//   510  i16           flag        on/off (3), service flag (14)            -
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/format.h"

// `N` reals stored as raw bytes at any alignment.
template <std::size_t N>
struct F64s {
    unsigned char bytes[8 * N];

    double get(std::size_t i) const { return korvo::ipc::LoadF64(bytes + 8 * i); }
    void set(std::size_t i, double v) { korvo::ipc::StoreF64(bytes + 8 * i, v); }
    // Three consecutive reals starting at element `first`.
    void getVec(std::size_t first, double out[3]) const { korvo::ipc::LoadVec(bytes + 8 * first, out); }
    void setVec(std::size_t first, const double in[3]) { korvo::ipc::StoreVec(bytes + 8 * first, in); }
};
static_assert(sizeof(F64s<3>) == 24 && alignof(F64s<3>) == 1);

inline constexpr std::size_t kVtcTextSize = 512;
inline constexpr long kVtcRequestType = 9413;

struct VtcText {
    unsigned char reserved0[4];
    std::int32_t client_pid;
    std::int32_t command;
    std::int32_t RetVal;
    unsigned char reserved16[4];
    F64s<4> pos;
    F64s<3> offset;
    F64s<3> comp;
    F64s<6> limits;  // triple 0 at elements 0..2, triple 1 at 3..5
    F64s<1> coeff;
    F64s<32> temps;
    F64s<3> clamp;
    std::int16_t tc_select;
    std::int16_t reserved438[32];
    std::int16_t reserved502;
    std::int16_t reserved504;
    std::int16_t mode;
    std::int16_t comp_mode;
    std::int16_t flag;
};

static_assert(offsetof(VtcText, reserved0) == 0);
static_assert(offsetof(VtcText, client_pid) == 4);
static_assert(offsetof(VtcText, command) == 8);
static_assert(offsetof(VtcText, RetVal) == 12);
static_assert(offsetof(VtcText, reserved16) == 16);
static_assert(offsetof(VtcText, pos) == 20);
static_assert(offsetof(VtcText, offset) == 52);
static_assert(offsetof(VtcText, comp) == 76);
static_assert(offsetof(VtcText, limits) == 100);
static_assert(offsetof(VtcText, coeff) == 148);
static_assert(offsetof(VtcText, temps) == 156);
static_assert(offsetof(VtcText, clamp) == 412);
static_assert(offsetof(VtcText, tc_select) == 436);
static_assert(offsetof(VtcText, reserved438) == 438);
static_assert(offsetof(VtcText, reserved502) == 502);
static_assert(offsetof(VtcText, reserved504) == 504);
static_assert(offsetof(VtcText, mode) == 506);
static_assert(offsetof(VtcText, comp_mode) == 508);
static_assert(offsetof(VtcText, flag) == 510);
static_assert(sizeof(VtcText) == kVtcTextSize);

// What msgsnd and msgrcv see: the type word (a long) directly followed by the 512-byte text.
struct VtcMessage {
    long mtype;
    VtcText text;
};
static_assert(offsetof(VtcMessage, text) == sizeof(long));
static_assert(sizeof(VtcMessage) == sizeof(long) + kVtcTextSize);

// Command codes. 13, 17 and 18 are not used on this queue.
enum VtcCommand : std::int32_t {
    kVtcCorrect = 1,      // dovolcomp: correct one position
    kVtcLimits = 2,       // TCLimits
    kVtcOnOff = 3,        // TCOnOff
    kVtcCoeff = 4,        // TCCoeff
    kVtcTemps = 5,        // TCTemps
    kVtcClamp = 6,        // TCClamp
    kVtcUnits = 7,        // TCUnits
    kVtcReportShort = 8,  // TCReport, form 0
    kVtcReportFull = 9,   // TCReport, other forms
    kVtcOffsets = 10,     // comp_offsets
    kVtcLoad = 11,        // loadcomp: the only request that starts from a cleared text
    kVtcReload = 12,      // reloadcomp
    kVtcService = 14,     // TCService
    kVtcPartSensor = 15,  // TCPartSensor
    kVtcKill = 16,        // KillComp: no reply
    kVtcDifference = 19,  // dovoloffset: corrected difference of two points
};
