// The shared control block (SharedControl): 1552 bytes that every process of the suite attaches.
//
// Little-endian, f64 in IEEE 754 format; reserved ranges are neither read nor written by this system (the
// initialiser clears them with the rest). Who writes / who reads, and whether the access holds semaphore 0
// of the block's set (`semid`):
//
//   off  width  field          writer                         reader                       lock
//     0   4     semid          InitSys                        every attaching process      no
//    52   4     offset_on      application                    position pipeline            no
//   132   4     point_stamp    application                    point reporting, scanning    no
//   144  24     offset_vec     application                    pipeline, compensation       no
//   768   4     val_mode       PutValMode                     GetValMode                   yes
//   774   2     scan_state     board server (0,17,18,19),     board server                 no
//                              application (33, 34)
//   776 104     align          application                    compensation operations      no
//   984   2     comp_mode      application                    compensation                 no
//   992  24     comp_vec       application                    compensation                 no
//  1272   4     jump_error     PutJumpError                   GetJumpError                 write only
//  1277   1     button_event   mhit (1 hit, 2 done, 3 probe)  board server, clears to 0    yes
//  1320  24     cur_xyz        board server                   application                  no
//  1344  24     cur_ijk        board server                   application                  no
//  1488   4     vcomp_state    compensation                   compensation                 no
//  1504   4     pb_reset_flag  ResetPB                        application                  no
//  1508   4     pb_reset_mode  application                    ResetPB                      no
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry/align_record.h"
#include "ipc/format.h"

inline constexpr std::size_t kSharedControlSize = 1552;

// `button_event` values posted by mhit.
inline constexpr std::int8_t kButtonNone = 0;
inline constexpr std::int8_t kButtonHit = 1;
inline constexpr std::int8_t kButtonDone = 2;
inline constexpr std::int8_t kButtonProbeToggle = 3;

struct SharedControl {
    std::int32_t semid;
    unsigned char reserved4[48];
    std::int32_t offset_on;
    unsigned char reserved56[76];
    std::uint32_t point_stamp;
    unsigned char reserved136[8];
    double offset_vec[3];
    unsigned char reserved168[600];
    std::int32_t val_mode;
    unsigned char reserved772[2];
    std::int16_t scan_state;
    AlignRecord align;
    unsigned char reserved880[104];
    std::int16_t comp_mode;
    unsigned char reserved986[6];
    double comp_vec[3];
    unsigned char reserved1016[256];
    std::int32_t jump_error;
    unsigned char reserved1276[1];
    std::int8_t button_event;
    unsigned char reserved1278[42];
    double cur_xyz[3];
    double cur_ijk[3];
    unsigned char reserved1368[120];
    std::uint32_t vcomp_state;
    unsigned char reserved1492[12];
    std::int32_t pb_reset_flag;
    std::int32_t pb_reset_mode;
    unsigned char reserved1512[40];
};

static_assert(offsetof(SharedControl, semid) == 0);
static_assert(offsetof(SharedControl, reserved4) == 4);
static_assert(offsetof(SharedControl, offset_on) == 52);
static_assert(offsetof(SharedControl, reserved56) == 56);
static_assert(offsetof(SharedControl, point_stamp) == 132);
static_assert(offsetof(SharedControl, reserved136) == 136);
static_assert(offsetof(SharedControl, offset_vec) == 144);
static_assert(offsetof(SharedControl, reserved168) == 168);
static_assert(offsetof(SharedControl, val_mode) == 768);
static_assert(offsetof(SharedControl, reserved772) == 772);
static_assert(offsetof(SharedControl, scan_state) == 774);
static_assert(offsetof(SharedControl, align) == 776);
static_assert(offsetof(SharedControl, reserved880) == 880);
static_assert(offsetof(SharedControl, comp_mode) == 984);
static_assert(offsetof(SharedControl, reserved986) == 986);
static_assert(offsetof(SharedControl, comp_vec) == 992);
static_assert(offsetof(SharedControl, reserved1016) == 1016);
static_assert(offsetof(SharedControl, jump_error) == 1272);
static_assert(offsetof(SharedControl, reserved1276) == 1276);
static_assert(offsetof(SharedControl, button_event) == 1277);
static_assert(offsetof(SharedControl, reserved1278) == 1278);
static_assert(offsetof(SharedControl, cur_xyz) == 1320);
static_assert(offsetof(SharedControl, cur_ijk) == 1344);
static_assert(offsetof(SharedControl, reserved1368) == 1368);
static_assert(offsetof(SharedControl, vcomp_state) == 1488);
static_assert(offsetof(SharedControl, reserved1492) == 1492);
static_assert(offsetof(SharedControl, pb_reset_flag) == 1504);
static_assert(offsetof(SharedControl, pb_reset_mode) == 1508);
static_assert(offsetof(SharedControl, reserved1512) == 1512);
static_assert(sizeof(SharedControl) == kSharedControlSize);
