#include "ipc/shm.h"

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

int SemStep(int semid, int n, short step) {
    sembuf op{};
    op.sem_num = static_cast<unsigned short>(n);
    op.sem_op = step;
    op.sem_flg = SEM_UNDO;
    return sysv::Semop(semid, &op, 1);
}

}  // namespace

int LockMem(int semid, int n) {
    return SemStep(semid, n, -1);
}

int UnlockMem(int semid, int n) {
    return SemStep(semid, n, +1);
}

int RemoveSem(int semid) {
    return sysv::Semctl(semid, 0, IPC_RMID);
}
