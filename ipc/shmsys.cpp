/*
 * Carries out the handshake with the system server over its message queue and attaches the shared
 * objects named in the key table of the reply. GetAttachedServer finds the queue and sends one
 * request. SendAMessage and GetAMessage fill the process-wide smsgp and rmsgp, so each reply
 * overwrites the last. InitSys clears the control block and resets each buffer, while
 * GetAttachedSys only attaches; both end by opening the system queue. CloseAvail releases the
 * buffers and the control block before it sends the close request.
 */
#include "ipc/shmsys.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ipc/codes.h"
#include "ipc/keys.h"
#include "ipc/msg.h"
#include "ipc/pointman.h"
#include "ipc/ringman.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/sysv.h"
#include "ipc/xproc/xproc.h"
#include "support/globals.h"
#include "support/paths.h"

namespace sysv = korvo::sysv;

key_t SHMSYSSrvKey = -1;
int SHMSYSSrvId = -1;
int SHMSYSpid = 0;
int SHMSYSshmid = -1;
int SHMSYSsemid = -1;
SysMessage smsgp;
SysMessage rmsgp;
std::int32_t akeys[kAkeysWords];

// The compensation client's release; present only in processes that link that client.
int RemoveCompData() __attribute__((weak));

namespace {

constexpr int kServerProjId = korvo::keys::kServerQueue;

// Opens the system message queue whose key the server handed out. -84 (with the line on standard output)
// when it cannot be opened.
int OpenSysQueue(int *qidp) {
    // errno is cleared first so that the number printed comes from this attach and not from an
    // earlier call.
    errno = 0;
    *qidp = MsgAttach(akeys[kKeySysQueue]);
    if (*qidp < 0) {
        std::printf("Error %d attaching to msg sys\n", errno);
        std::fflush(stdout);
        return kSysAttachFailed;
    }
    return 0;
}

SharedControl *AttachControl() {
    void *a = ShmAttach(SHMSYSshmid);
    return a == reinterpret_cast<void *>(-1) ? nullptr : static_cast<SharedControl *>(a);
}

}  // namespace

int GetAttachedServer(int request) {
    SHMSYSSrvKey = sysv::Ftok(korvo::paths::kXsrvrKey, kServerProjId);
    if (SHMSYSSrvKey == -1) return kSysNoKey;
    errno = 0;
    SHMSYSSrvId = sysv::Msgget(SHMSYSSrvKey, 0);
    if (SHMSYSSrvId < 0) {
        ErrNo = errno;
        return kSysQueueCall;
    }
    SHMSYSpid = static_cast<int>(getpid());
    // The request code is also the awaited reply code, so the call blocks until the server answers
    // this very request.
    return SendAMessage(request, request);
}

int SendAMessage(int request, int wait) {
    smsgp.mtype = SHMSYSSrvKey;
    smsgp.text.sender_pid = SHMSYSpid;
    smsgp.text.request = request;
    errno = 0;
    // With IPC_NOWAIT, a full queue fails at once with -113 instead of blocking the caller.
    if (sysv::Msgsnd(SHMSYSSrvId, &smsgp, kSysTextSize, IPC_NOWAIT) != 0) {
        ErrNo = errno;
        return kSysQueueCall;
    }
    return wait == 0 ? 0 : GetAMessage(wait);
}

int GetAMessage(int wait) {
    errno = 0;
    if (sysv::Msgrcv(SHMSYSSrvId, &rmsgp, kSysTextSize, SHMSYSpid, 0) < 0) {
        ErrNo = errno;
        return kSysQueueCall;
    }
    if (wait == 0) return rmsgp.text.request;
    return rmsgp.text.request == wait ? rmsgp.text.status : kSysWrongReply;
}

int CheckServermessage() {
    errno = 0;
    if (sysv::Msgrcv(SHMSYSSrvId, &rmsgp, kSysTextSize, SHMSYSpid, IPC_NOWAIT) < 0) {
        if (errno == ENOMSG) return kSysNoReply;
        ErrNo = errno;
        return kSysQueueCall;
    }
    return rmsgp.text.request;
}

int GetAttachedSys(SharedControl **cvp, int avnum, int *qidp) {
    smsgp.text.keys[0] = avnum;
    const int r = GetAttachedServer(kReqAttach);
    if (r != 0) return r;
    // GetAttachedXPROC reads its ids from akeys, so the table is copied before the buffers are
    // attached.
    std::memcpy(akeys, rmsgp.text.keys, sizeof akeys);

    SHMSYSshmid = akeys[kKeyControlShm];
    SharedControl *block = AttachControl();
    if (block == nullptr) return kSysAttachFailed;
    // An earlier attachment at a different address is detached so that repeated handshakes do not
    // pile up attachments. The same address is simply kept.
    if (cv != nullptr && cv != block) ShmDetach(cv);
    cv = block;
    *cvp = block;
    // The semaphore set id is read from the block, where InitSys stored it, and not from the key
    // table.
    SHMSYSsemid = block->semid;

    // A buffer that cannot be attached reports it on every later use of its own operations.
    GetAttached();
    GetAttachedPB();
    GetAttachedXPROC();
    return OpenSysQueue(qidp);
}

int InitSys(SharedControl **cvp, int avnum, int *qidp) {
    smsgp.text.keys[0] = avnum;
    const int r = GetAttachedServer(kReqInitSys);
    if (r != 0) {
        *cvp = nullptr;
        return r;
    }
    SHMSYSshmid = rmsgp.text.keys[kKeyControlShm];
    SharedControl *block = AttachControl();
    if (block == nullptr) {
        *cvp = nullptr;
        return kSysAttachFailed;
    }
    if (cv != nullptr && cv != block) ShmDetach(cv);
    cv = block;
    *cvp = block;
    // The whole block, reserved ranges included, is zeroed before semid is written and before any
    // buffer is reset.
    std::memset(block, 0, sizeof *block);
    SHMSYSsemid = rmsgp.text.keys[kKeyControlSem];
    block->semid = SHMSYSsemid;
    // InitXPROC reads akeys, so this copy must come before the buffer initialisers below.
    std::memcpy(akeys, rmsgp.text.keys, sizeof akeys);

    // The ring's reset clears jump_error and the point buffer's sets pb_reset_flag.
    InitRingBuffer();
    InitPointBuffer();
    InitXPROC();
    return OpenSysQueue(qidp);
}

int CloseAvail() {
    // RemoveCompData is a weak symbol whose address is null in processes that do not link the
    // compensation client. The check keeps those processes from calling it.
    if (RemoveCompData != nullptr) RemoveCompData();
    RemoveRing();
    RemovePoint();
    RemoveXproc();
    if (cv != nullptr) {
        ShmDetach(cv);
        cv = nullptr;
    }
    // With wait 0, the close request goes out without waiting for a reply. The loop then takes
    // every reply already queued for this process until CheckServermessage returns a negative
    // code, such as -228 when none is left.
    const int result = SendAMessage(kReqClose, 0);
    while (CheckServermessage() >= 0) {
    }
    return result;
}

int RemoveShmSys() {
    RemoveShm(SHMSYSshmid);
    return RemoveSem(SHMSYSsemid);
}
