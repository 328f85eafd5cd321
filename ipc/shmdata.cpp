#include "ipc/shmdata.h"

#include "ipc/codes.h"
#include "ipc/shm.h"
#include "ipc/shmsys.h"

SharedControl *cv = nullptr;

namespace {

// Runs `access` on the block under its lock (semaphore 0 of SHMSYSsemid). -84 when no block is attached or
// the lock cannot be taken (nothing touched), or when the release fails (the access has happened).
template <class Access>
int UnderBlockLock(Access access) {
    if (cv == nullptr) return kSysAttachFailed;
    if (LockMem(SHMSYSsemid, 0) != 0) return kSysAttachFailed;
    access(*cv);
    if (UnlockMem(SHMSYSsemid, 0) != 0) return kSysAttachFailed;
    return 0;
}

}  // namespace

int GetJumpError(std::int32_t *value) {
    if (cv == nullptr) return kSysAttachFailed;
    *value = cv->jump_error;
    return 0;
}

int PutJumpError(std::int32_t value) {
    return UnderBlockLock([value](SharedControl &c) { c.jump_error = value; });
}

int GetValMode(std::int32_t *value) {
    return UnderBlockLock([value](SharedControl &c) { *value = c.val_mode; });
}

int PutValMode(std::int32_t value) {
    return UnderBlockLock([value](SharedControl &c) { c.val_mode = value; });
}
