/*
 * Passes each System V call straight to the system after counting it, unless an armed fault claims
 * that call. In that case errno is set to the fault's value and the call's failure value is
 * returned without any system call. Counters are kept per call kind, and a fault stores the
 * absolute count at which it fires, so FailCall derives that count from the current one.
 */
#include "ipc/sysv.h"

#include <cerrno>

namespace korvo::sysv {
namespace {

// Describes one pending fault; once it fires, `armed` is cleared, which frees its slot for
// FailCall.
struct Fault {
    Call call;
    unsigned long at;  // fires when CallCount(call) reaches this value
    int err;
    bool armed;
};

constexpr int kMaxFaults = 16;
Fault faults[kMaxFaults];
unsigned long counts[kCallKinds];

// Counts the call and tells whether an armed fault takes it; sets errno when it does.
bool Injected(Call call) {
    // The counter is raised before the check. For example, with the count at 4, FailCall(kShmat,
    // 2, ENOMEM) sets `at` to 6: the next Shmat (count 5) passes, and the one after (count 6)
    // fails.
    const unsigned long n = ++counts[static_cast<int>(call)];
    for (Fault &f : faults) {
        if (f.armed && f.call == call && f.at == n) {
            f.armed = false;
            errno = f.err;
            return true;
        }
    }
    return false;
}

}  // namespace

key_t Ftok(const char *path, int proj_id) {
    if (Injected(Call::kFtok)) return -1;
    return ::ftok(path, proj_id);
}

int Shmget(key_t key, std::size_t size, int flags) {
    if (Injected(Call::kShmget)) return -1;
    return ::shmget(key, size, flags);
}

void *Shmat(int shmid, const void *address, int flags) {
    if (Injected(Call::kShmat)) return reinterpret_cast<void *>(-1);
    return ::shmat(shmid, address, flags);
}

int Shmdt(const void *address) {
    if (Injected(Call::kShmdt)) return -1;
    return ::shmdt(address);
}

int Shmctl(int shmid, int cmd, shmid_ds *buf) {
    if (Injected(Call::kShmctl)) return -1;
    return ::shmctl(shmid, cmd, buf);
}

int Semget(key_t key, int count, int flags) {
    if (Injected(Call::kSemget)) return -1;
    return ::semget(key, count, flags);
}

int Semctl(int semid, int semnum, int cmd, SemArg arg) {
    if (Injected(Call::kSemctl)) return -1;
    return ::semctl(semid, semnum, cmd, arg);
}

int Semop(int semid, sembuf *ops, std::size_t count) {
    if (Injected(Call::kSemop)) return -1;
    return ::semop(semid, ops, count);
}

int Semtimedop(int semid, sembuf *ops, std::size_t count, const timespec *timeout) {
    // Shares the kSemop counter and faults with Semop, so timed and plain lock operations draw
    // from one count.
    if (Injected(Call::kSemop)) return -1;
    return ::semtimedop(semid, ops, count, timeout);
}

int Msgget(key_t key, int flags) {
    if (Injected(Call::kMsgget)) return -1;
    return ::msgget(key, flags);
}

int Msgsnd(int msqid, const void *message, std::size_t text_size, int flags) {
    if (Injected(Call::kMsgsnd)) return -1;
    return ::msgsnd(msqid, message, text_size, flags);
}

ssize_t Msgrcv(int msqid, void *message, std::size_t text_size, long type, int flags) {
    if (Injected(Call::kMsgrcv)) return -1;
    return ::msgrcv(msqid, message, text_size, type, flags);
}

int Msgctl(int msqid, int cmd, msqid_ds *buf) {
    if (Injected(Call::kMsgctl)) return -1;
    return ::msgctl(msqid, cmd, buf);
}

void FailCall(Call call, int nth, int err) {
    // An nth below 1 is ignored, and when all 16 slots are armed the new fault is dropped without
    // notice.
    if (nth < 1) return;
    for (Fault &f : faults) {
        if (!f.armed) {
            f = Fault{call, counts[static_cast<int>(call)] + static_cast<unsigned long>(nth), err, true};
            return;
        }
    }
}

void ClearFaults() {
    // Clearing the counters matters because armed faults store absolute counts; a fault armed
    // before this point could otherwise fire against the reset numbering.
    for (Fault &f : faults)
        f.armed = false;
    for (unsigned long &c : counts)
        c = 0;
}

unsigned long CallCount(Call call) {
    return counts[static_cast<int>(call)];
}

}  // namespace korvo::sysv
