/*
 * Builds and tears down the private copy of the shared system, plus small semaphore and process
 * helpers for the tests. kParts drives both directions. The constructor creates each segment and a
 * one-semaphore set, records the ids in ids_ and akeys, and then runs the modules' initialisers.
 * The destructor detaches and removes what was made.
 */
#include "tests/ipc/private_system.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ipc/codes.h"
#include "ipc/pointman.h"
#include "ipc/ringman.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "ipc/sys_message.h"
#include "ipc/sysv.h"
#include "ipc/xproc/xproc.h"

namespace {

struct Part {
    int shm_word;
    int sem_word;
    std::size_t size;
};
constexpr Part kParts[] = {
    {kKeyControlShm, kKeyControlSem, sizeof(SharedControl)},
    {kKeyRingShm, kKeyRingSem, sizeof(RingBuffer)},
    {kKeyPointShm, kKeyPointSem, sizeof(PointBuffer)},
    {kKeyXprocShm, kKeyXprocSem, sizeof(XprocArea)},
};

}  // namespace

PrivateSystem::PrivateSystem() {
    korvo::sysv::ClearFaults();
    // -1 marks an id as not created, so the destructor removes only what exists.
    for (int &id : ids_)
        id = -1;
    for (std::int32_t &k : akeys)
        k = 0;
    for (const Part &p : kParts) {
        ids_[p.shm_word] = MakeShm(p.size, IPC_PRIVATE);
        ids_[p.sem_word] = MakeSem(IPC_PRIVATE, 1);
        EXPECT_GE(ids_[p.shm_word], 0);
        EXPECT_GE(ids_[p.sem_word], 0);
        // The initialisers called below find their segments and locks through these akeys words.
        akeys[p.shm_word] = ids_[p.shm_word];
        akeys[p.sem_word] = ids_[p.sem_word];
    }
    SHMSYSshmid = ids_[kKeyControlShm];
    SHMSYSsemid = ids_[kKeyControlSem];
    cv = static_cast<SharedControl *>(ShmAttach(SHMSYSshmid));
    cv->semid = SHMSYSsemid;
    EXPECT_EQ(InitRingBuffer(), 0);
    EXPECT_EQ(InitPointBuffer(), 0);
    EXPECT_EQ(InitXPROC(), 0);
}

PrivateSystem::~PrivateSystem() {
    // Cleared first so a fault a test left armed cannot fail the removals.
    korvo::sysv::ClearFaults();
    RemoveRing();
    RemovePoint();
    RemoveXproc();
    if (cv != nullptr) ShmDetach(cv);
    cv = nullptr;
    for (void *r : raw_) {
        if (r != nullptr) ShmDetach(r);
    }
    for (const Part &p : kParts) {
        if (ids_[p.shm_word] >= 0) RemoveShm(ids_[p.shm_word]);
        if (ids_[p.sem_word] >= 0) RemoveSem(ids_[p.sem_word]);
    }
}

int PrivateSystem::shmid(int key_word) const {
    return ids_[key_word];
}

int PrivateSystem::semid(int key_word) const {
    return ids_[key_word];
}

const unsigned char *PrivateSystem::Raw(int shm_word) {
    // Attached once per word and cached; the destructor detaches it.
    if (raw_[shm_word] == nullptr) raw_[shm_word] = ShmAttach(ids_[shm_word]);
    return static_cast<const unsigned char *>(raw_[shm_word]);
}

int SemValue(int semid) {
    return korvo::sysv::Semctl(semid, 0, GETVAL);
}

int SemWaiters(int semid) {
    return korvo::sysv::Semctl(semid, 0, GETNCNT);
}

pid_t ForkChild(const std::function<int()> &body) {
    // Flushed so the child cannot write the parent's pending output a second time.
    std::fflush(stdout);
    const pid_t pid = fork();
    // _exit skips destructors, so the child's copies of fixtures and queues do not remove the
    // parent's objects.
    if (pid == 0) _exit(body());
    return pid;
}

int WaitChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal also yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
