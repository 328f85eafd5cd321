/*
 * Tests the shared-memory and semaphore helpers directly. It covers MakeSem and MakeShm with their
 * size limit, permissions and partial failure, sharing between attachments, and LockMem and
 * UnlockMem across processes. SemSet removes a semaphore set when a test ends. Eventually polls
 * another process's observable state for about five seconds instead of sleeping a fixed time.
 * Faults and call counts are cleared before and after each test.
 */
#include "ipc/shm.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "ipc/sysv.h"
#include "tests/ipc/private_system.h"

namespace sysv = korvo::sysv;

namespace {

// Removes a semaphore set at the end of a test.
struct SemSet {
    int id;
    ~SemSet() {
        if (id >= 0) RemoveSem(id);
    }
};

// Lets a test wait for an observable state of another process without a fixed sleep.
bool Eventually(const std::function<bool()> &done) {
    // 500 tries 10 ms apart, then one last check.
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        usleep(10000);
    }
    return done();
}

}  // namespace

class ShmTest : public ::testing::Test {
  protected:
    void SetUp() override { sysv::ClearFaults(); }
    void TearDown() override { sysv::ClearFaults(); }
};

TEST_F(ShmTest, MakeSemCreatesFreeLocksUpToTwentyFive) {
    struct Case {
        int count;
        int expect_semget_calls;
    };
    for (const Case c : {Case{1, 1}, Case{25, 1}, Case{26, 0}}) {
        sysv::ClearFaults();
        SemSet set{MakeSem(IPC_PRIVATE, c.count)};
        EXPECT_EQ(sysv::CallCount(sysv::Call::kSemget), static_cast<unsigned long>(c.expect_semget_calls))
            << c.count;
        // Above 25 semaphores MakeSem returns -2 without calling semget; the id is cleared so
        // SemSet removes nothing.
        if (c.count > 25) {
            EXPECT_EQ(set.id, -2);
            set.id = -1;
            continue;
        }
        ASSERT_GE(set.id, 0) << c.count;
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(sysv::Semctl(set.id, i, GETVAL), 1) << i;
    }
}

TEST_F(ShmTest, MakeSemStopsAtTheFirstFailingSetvalAndKeepsTheSet) {
    // A key instead of IPC_PRIVATE lets the test find the set again after MakeSem fails.
    const key_t key = static_cast<key_t>(0x4b500000 | (getpid() & 0xffff));
    sysv::FailCall(sysv::Call::kSemctl, 3, EPERM);
    EXPECT_EQ(MakeSem(key, 5), -1);
    // The third SETVAL fails, so semaphores 0 and 1 were set to 1 and semaphore 2 keeps its
    // initial 0.
    EXPECT_EQ(sysv::CallCount(sysv::Call::kSemctl), 3u) << "no SETVAL after the failing one";

    // MakeSem returned -1 without removing the set, so it is looked up by key and removed by
    // SemSet.
    SemSet left{sysv::Semget(key, 0, 0)};
    ASSERT_GE(left.id, 0) << "the set stays in existence";
    EXPECT_EQ(sysv::Semctl(left.id, 0, GETVAL), 1);
    EXPECT_EQ(sysv::Semctl(left.id, 1, GETVAL), 1);
    EXPECT_EQ(sysv::Semctl(left.id, 2, GETVAL), 0);
}

TEST_F(ShmTest, ObjectsAreNotWorldAccessible) {
    const int shm = MakeShm(64, IPC_PRIVATE);
    SemSet sem{MakeSem(IPC_PRIVATE, 1)};
    ASSERT_GE(shm, 0);
    shmid_ds sd{};
    ASSERT_EQ(sysv::Shmctl(shm, IPC_STAT, &sd), 0);
    // Only the permission bits are compared: read and write for owner and group, nothing for
    // others.
    EXPECT_EQ(sd.shm_perm.mode & 0777, 0660u);
    semid_ds md{};
    sysv::SemArg arg;
    arg.buf = &md;
    ASSERT_EQ(sysv::Semctl(sem.id, 0, IPC_STAT, arg), 0);
    EXPECT_EQ(md.sem_perm.mode & 0777, 0660u);
    EXPECT_EQ(RemoveShm(shm), 0);
}

TEST_F(ShmTest, SegmentIsSharedBetweenAttachments) {
    const int shm = MakeShm(128, IPC_PRIVATE);
    ASSERT_GE(shm, 0);
    auto *a = static_cast<int *>(ShmAttach(shm));
    auto *b = static_cast<int *>(ShmAttach(shm));
    ASSERT_NE(a, reinterpret_cast<int *>(-1));
    ASSERT_NE(b, reinterpret_cast<int *>(-1));
    a[3] = 77;
    EXPECT_EQ(b[3], 77);
    EXPECT_EQ(ShmDetach(a), 0);
    EXPECT_EQ(ShmDetach(b), 0);
    EXPECT_EQ(RemoveShm(shm), 0);
    // The id is gone after the first removal, so a second removal fails.
    EXPECT_EQ(RemoveShm(shm), -1);
}

TEST_F(ShmTest, SecondProcessWaitsForTheHeldLock) {
    SemSet set{MakeSem(IPC_PRIVATE, 1)};
    ASSERT_EQ(LockMem(set.id, 0), 0);
    EXPECT_EQ(SemValue(set.id), 0);

    const pid_t child = ForkChild([&] {
        if (LockMem(set.id, 0) != 0) return 1;
        return UnlockMem(set.id, 0) == 0 ? 0 : 2;
    });
    // A wait count of 1 shows the child is blocked in its lock call.
    ASSERT_TRUE(Eventually([&] { return SemWaiters(set.id) == 1; })) << "the child must block on the lock";
    int status = 0;
    // WNOHANG returning 0 means the child has not exited.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the child must not get past the lock";

    ASSERT_EQ(UnlockMem(set.id, 0), 0);
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_EQ(SemValue(set.id), 1);
}

TEST_F(ShmTest, LockOfAKilledProcessIsGivenBack) {
    SemSet set{MakeSem(IPC_PRIVATE, 1)};
    const pid_t child = ForkChild([&] {
        if (LockMem(set.id, 0) != 0) return 1;
        pause();
        return 0;
    });
    ASSERT_TRUE(Eventually([&] { return SemValue(set.id) == 0; }));
    kill(child, SIGKILL);
    // The child was killed by a signal, so WaitChild gives -1.
    EXPECT_EQ(WaitChild(child), -1);
    // The dead holder's semaphore operation was undone, so the lock is free again and can be
    // taken.
    EXPECT_EQ(SemValue(set.id), 1);
    EXPECT_EQ(LockMem(set.id, 0), 0);
    EXPECT_EQ(UnlockMem(set.id, 0), 0);
}

TEST_F(ShmTest, LockFailuresAreTheSystemCallsResult) {
    errno = 0;
    EXPECT_EQ(LockMem(-1, 0), -1);
    // An invalid set id makes the system call fail with EINVAL, and that result is passed on.
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(UnlockMem(-1, 0), -1);
}
