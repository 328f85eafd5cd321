// The system message queue's record (MsgRecord) and the content of its 208-byte text (SysBody).
//
// On the queue a message is `long mtype` followed by exactly 208 text bytes; PutMsg and GetMsg hand the
// record to the queue from `mtype` on. The queue id and the receive type stay in the process.
//
// Body, byte offsets from the start of the text:
//    0   4  (not set by the board server)
//    4   4  code   i32   report code (sent, type 1) or control code (received, type 2)
//    8   4  kind   i32   2 in every report; a control message is obeyed only when it is 1
//   12  24  xyz    3 x f64, unaligned: current corrected position, mm
//   36  24  ijk    3 x f64, unaligned: current approach direction
//   60 148  (not set by the board server)
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/format.h"

inline constexpr int kMsgTextSize = 208;

// Message types of the system message queue: reports from the board server, control to it.
inline constexpr long kSysMsgReport = 1;
inline constexpr long kSysMsgControl = 2;
// `kind` of the board server's reports, and of the control messages it obeys.
inline constexpr std::int32_t kSysKindReport = 2;
inline constexpr std::int32_t kSysKindControl = 1;

struct MsgRecord {
    std::int32_t qid;       // queue the record is sent to or received from
    std::int32_t rcv_type;  // type the owner receives; never read by the transport
    long mtype;             // first word handed to the queue
    unsigned char text[kMsgTextSize];
};

static_assert(offsetof(MsgRecord, qid) == 0);
static_assert(offsetof(MsgRecord, rcv_type) == 4);
static_assert(offsetof(MsgRecord, mtype) == 8);
static_assert(offsetof(MsgRecord, text) == offsetof(MsgRecord, mtype) + sizeof(long),
              "the text must follow the type word directly, as msgsnd reads it");
static_assert(sizeof(MsgRecord::text) == 208);

// The system message body, laid over MsgRecord::text.
struct SysBody {
    unsigned char unset0[4];
    std::int32_t code;
    std::int32_t kind;
    unsigned char xyz[24];
    unsigned char ijk[24];
    unsigned char unset60[148];
};

static_assert(offsetof(SysBody, unset0) == 0);
static_assert(offsetof(SysBody, code) == 4);
static_assert(offsetof(SysBody, kind) == 8);
static_assert(offsetof(SysBody, xyz) == 12);
static_assert(offsetof(SysBody, ijk) == 36);
static_assert(offsetof(SysBody, unset60) == 60);
static_assert(sizeof(SysBody) == kMsgTextSize);
static_assert(alignof(SysBody) <= alignof(long), "the body lies over the text of a MsgRecord");

inline SysBody *Body(MsgRecord *r) {
    return reinterpret_cast<SysBody *>(r->text);
}
inline const SysBody *Body(const MsgRecord *r) {
    return reinterpret_cast<const SysBody *>(r->text);
}
