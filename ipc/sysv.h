// The System V seam: every System V call of the project passes through these functions.
//
// Each wrapper does exactly what the system call does and returns its result with errno as the call left
// it. Tests arm a fault (FailCall) so that the Nth call of one kind fails with a chosen errno without
// reaching the kernel, and read how often each call was made (CallCount). Nothing else in the tree calls
// ftok, shmget, shmat, shmdt, shmctl, semget, semctl, semop, msgget, msgsnd, msgrcv or msgctl directly.
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

namespace korvo::sysv {

enum class Call : int {
    kFtok,
    kShmget,
    kShmat,
    kShmdt,
    kShmctl,
    kSemget,
    kSemctl,
    kSemop,
    kMsgget,
    kMsgsnd,
    kMsgrcv,
    kMsgctl,
};
inline constexpr int kCallKinds = 12;

// The fourth argument of semctl; the C library leaves the union to the caller.
union SemArg {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

key_t Ftok(const char *path, int proj_id);
int Shmget(key_t key, std::size_t size, int flags);
void *Shmat(int shmid, const void *address, int flags);  // (void *)-1 on failure
int Shmdt(const void *address);
int Shmctl(int shmid, int cmd, shmid_ds *buf);
int Semget(key_t key, int count, int flags);
int Semctl(int semid, int semnum, int cmd, SemArg arg = SemArg{0});
int Semop(int semid, sembuf *ops, std::size_t count);
// semop with a bound on the wait (EAGAIN when it ran out). Counted, and failed by FailCall, as kSemop.
int Semtimedop(int semid, sembuf *ops, std::size_t count, const timespec *timeout);
int Msgget(key_t key, int flags);
int Msgsnd(int msqid, const void *message, std::size_t text_size, int flags);
ssize_t Msgrcv(int msqid, void *message, std::size_t text_size, long type, int flags);
int Msgctl(int msqid, int cmd, msqid_ds *buf);

// ---- Test hooks. Not for production callers. ----

// Arms a fault: the nth call of `call` from now on (1 = the very next one) fails with errno `err` and the
// call's failure value, without reaching the system. Up to 16 faults may be armed at once; each fires once.
void FailCall(Call call, int nth, int err);

// Disarms every fault and sets every call counter back to 0.
void ClearFaults();

// Number of calls of `call` (failed or not, injected or not) since the process started or ClearFaults.
unsigned long CallCount(Call call);

}  // namespace korvo::sysv
