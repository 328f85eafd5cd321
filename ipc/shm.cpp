/*
 * Wraps the System V shared-memory and semaphore calls of the korvo::sysv seam and builds a lock
 * on semaphores. Taking a lock subtracts one from a semaphore and releasing it adds one back, both
 * with SEM_UNDO. LockMem waits plainly until SetLockAbandon installs a flag. After that it waits
 * in timed 50 ms slices through LockMemWithin and checks the flag between slices.
 */
#include "ipc/shm.h"

#include <cerrno>

#include "ipc/codes.h"
#include "ipc/sysv.h"

namespace sysv = korvo::sysv;

int MakeShm(std::size_t size, key_t key) {
    return sysv::Shmget(key, size, IPC_CREAT | kIpcPerm);
}

int GetShm(std::size_t size, key_t key) {
    return sysv::Shmget(key, size, kIpcPerm);
}

void *ShmAttach(int shmid) {
    return sysv::Shmat(shmid, nullptr, 0);
}

int ShmDetach(const void *address) {
    return sysv::Shmdt(address);
}

int RemoveShm(int shmid) {
    return sysv::Shmctl(shmid, IPC_RMID, nullptr);
}

int MakeSem(key_t key, int count) {
    if (count > kMaxSems) return kSemTooMany;
    const int id = sysv::Semget(key, count, IPC_CREAT | kIpcPerm);
    if (id < 0) return -1;
    for (int i = 0; i < count; ++i) {
        sysv::SemArg one;
        one.val = 1;
        const int r = sysv::Semctl(id, i, SETVAL, one);
        if (r < 0) return r;
    }
    return id;
}

namespace {

// Set by SetLockAbandon; only this module reads it.
volatile std::sig_atomic_t *AbandonFlag = nullptr;
constexpr long kLockSliceMillis = 50;  // how late an abandoned wait may notice the flag

// LockMem uses a step of -1 and UnlockMem a step of +1. Both use SEM_UNDO, so the kernel's undo
// adjustments cancel once a lock is released, and only a lock still held when the process ends is
// given back.
int SemStep(int semid, int n, short step) {
    sembuf op{};
    op.sem_num = static_cast<unsigned short>(n);
    op.sem_op = step;
    op.sem_flg = SEM_UNDO;
    return sysv::Semop(semid, &op, 1);
}

}  // namespace

int LockMem(int semid, int n) {
    if (AbandonFlag == nullptr) return SemStep(semid, n, -1);
    for (;;) {
        if (*AbandonFlag != 0) {
            errno = EINTR;
            return -1;
        }
        if (LockMemWithin(semid, n, kLockSliceMillis) == 0) return 0;
        // A slice that timed out (EAGAIN) or was cut short by a signal (EINTR) loops back to
        // recheck the flag. Any other error ends the wait with -1.
        if (errno != EAGAIN && errno != EINTR) return -1;
    }
}

int LockMemWithin(int semid, int n, long ms) {
    sembuf op{};
    op.sem_num = static_cast<unsigned short>(n);
    op.sem_op = -1;
    op.sem_flg = SEM_UNDO;
    // The milliseconds are split into seconds and nanoseconds: for example, 1250 gives 1 s and
    // 250,000,000 ns.
    const timespec bound{ms / 1000, (ms % 1000) * 1'000'000L};
    return sysv::Semtimedop(semid, &op, 1, &bound);
}

void SetLockAbandon(volatile std::sig_atomic_t *flag) {
    AbandonFlag = flag;
}

int UnlockMem(int semid, int n) {
    return SemStep(semid, n, +1);
}

int RemoveSem(int semid) {
    return sysv::Semctl(semid, 0, IPC_RMID);
}
