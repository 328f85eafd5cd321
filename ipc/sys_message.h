// The handshake record with the system server (SysMessage): `long mtype` and a 224-byte text, the same
// size in both directions.
//
// Text offsets (record offset = text offset + sizeof(long)):
//    0   8  reserved, 0
//    8   4  sender_pid  i32   request: the requester's process id
//   12   4  reserved, 0
//   16   4  request     i32   request code (1 initialise, 2 close, 4 attach); a reply echoes it
//   20   4  status      i32   reply: 0 done, else an error code; 0 in a request
//   24   4  reserved, 0
//   28  92  keys        23 x i32; keys[0] (`avnum`) is the caller's number in a request, the key table in
//                       a reply
//  120 104  reserved, 0
// Requests go with mtype = the server's key; replies come with mtype = the requester's process id.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/format.h"

inline constexpr int kSysTextSize = 224;
inline constexpr int kAkeysWords = 23;

// Request codes.
inline constexpr std::int32_t kReqInitSys = 1;
inline constexpr std::int32_t kReqClose = 2;
inline constexpr std::int32_t kReqAttach = 4;

// Words of the key table.
inline constexpr int kKeySysQueue = 2;    // key of the system message queue
inline constexpr int kKeyControlShm = 3;  // shmid of the control block
inline constexpr int kKeyRingShm = 4;     // shmid of the command ring buffer
inline constexpr int kKeyPointShm = 5;    // shmid of the point buffer
inline constexpr int kKeyXprocShm = 6;    // shmid of the shared flag words
inline constexpr int kKeyControlSem = 7;  // semaphore set of the control block
inline constexpr int kKeyRingSem = 8;     // semaphore set of the ring buffer
inline constexpr int kKeyPointSem = 9;    // semaphore set of the point buffer
inline constexpr int kKeyXprocSem = 10;   // semaphore set of the flag words

struct SysText {
    unsigned char reserved0[8];
    std::int32_t sender_pid;
    unsigned char reserved12[4];
    std::int32_t request;
    std::int32_t status;
    unsigned char reserved24[4];
    std::int32_t keys[kAkeysWords];  // keys[0] is `avnum` in a request
    unsigned char reserved120[104];
};

static_assert(offsetof(SysText, reserved0) == 0);
static_assert(offsetof(SysText, sender_pid) == 8);
static_assert(offsetof(SysText, reserved12) == 12);
static_assert(offsetof(SysText, request) == 16);
static_assert(offsetof(SysText, status) == 20);
static_assert(offsetof(SysText, reserved24) == 24);
static_assert(offsetof(SysText, keys) == 28);
static_assert(offsetof(SysText, reserved120) == 120);
static_assert(sizeof(SysText) == kSysTextSize);

struct SysMessage {
    long mtype;
    SysText text;
};

static_assert(offsetof(SysMessage, mtype) == 0);
static_assert(offsetof(SysMessage, text) == sizeof(long), "the text follows the type word directly");
static_assert(sizeof(SysMessage) == sizeof(long) + kSysTextSize);
