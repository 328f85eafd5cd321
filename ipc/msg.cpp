/*
 * Thin System V queue calls; PutMsg and GetMsg hand the queue the record from mtype on, always
 * with a 208-byte text.
 */
#include "ipc/msg.h"

#include <unistd.h>

#include <cstdio>

#include "ipc/shm.h"
#include "ipc/sysv.h"

namespace sysv = korvo::sysv;

int MakeMsg(key_t key) {
    return sysv::Msgget(key, IPC_CREAT | kIpcPerm);
}

int MsgAttach(key_t key) {
    return sysv::Msgget(key, 0);
}

int RemoveMsg(int msqid) {
    return sysv::Msgctl(msqid, IPC_RMID, nullptr);
}

int PutMsg(MsgRecord *record) {
    // IPC_NOWAIT makes a full queue fail at once instead of blocking the sender.
    if (sysv::Msgsnd(record->qid, &record->mtype, kMsgTextSize, IPC_NOWAIT) == 0) return 0;

    msqid_ds status{};
    const int st = sysv::Msgctl(record->qid, IPC_STAT, &status);
    std::printf("PutMsg pid=%d (status=%d): #msgs= %d; #bytes= %d\n", static_cast<int>(getpid()), st,
                static_cast<int>(status.msg_qnum), static_cast<int>(status.msg_qbytes));
    std::fflush(stdout);
    // The single retry after one second succeeds only if receivers took messages meanwhile.
    sleep(1);
    return sysv::Msgsnd(record->qid, &record->mtype, kMsgTextSize, IPC_NOWAIT) == 0 ? 0 : -1;
}

int GetMsg(MsgRecord *record, long type, int flags) {
    // The ssize_t byte count fits in int since it never exceeds 208.
    return static_cast<int>(sysv::Msgrcv(record->qid, &record->mtype, kMsgTextSize, type, flags));
}
