/*
 * Tests the shared-block accessors that read and write single fields of the control segment under
 * the SHMSYSsemid lock. With no block attached, each accessor returns kSysAttachFailed before any
 * semop. With a PrivateSystem, values land at fixed byte offsets and the lock is free again
 * afterwards. Injected semop failures show that a failed lock leaves the field alone, while a
 * failed release comes after the store. A forked child shows that a writer blocks while another
 * process holds the lock.
 */
#include "ipc/shmdata.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "ipc/codes.h"
#include "ipc/shm.h"
#include "ipc/shmsys.h"
#include "ipc/sysv.h"
#include "tests/ipc/private_system.h"

namespace sysv = korvo::sysv;

TEST(ShmdataTest, WithoutABlockEveryAccessorFailsAndTouchesNoSemaphore) {
    sysv::ClearFaults();
    ASSERT_EQ(cv, nullptr);
    // v starts at 5 so the last check shows that a failing getter leaves its output untouched.
    std::int32_t v = 5;
    EXPECT_EQ(PutJumpError(-128), kSysAttachFailed);
    EXPECT_EQ(GetJumpError(&v), kSysAttachFailed);
    EXPECT_EQ(PutValMode(1), kSysAttachFailed);
    EXPECT_EQ(GetValMode(&v), kSysAttachFailed);
    EXPECT_EQ(v, 5);
    // A zero count shows that the missing block is noticed before any lock attempt.
    EXPECT_EQ(sysv::CallCount(sysv::Call::kSemop), 0u);
}

TEST(ShmdataTest, AccessorsReachTheirFieldsInTheSegment) {
    PrivateSystem sys;
    const unsigned char *raw = sys.Raw(kKeyControlShm);
    ASSERT_EQ(PutJumpError(-128), 0);
    ASSERT_EQ(PutValMode(0x01020304), 0);
    std::int32_t jump = 0, mode = 0;
    EXPECT_EQ(GetJumpError(&jump), 0);
    EXPECT_EQ(GetValMode(&mode), 0);
    EXPECT_EQ(jump, -128);
    EXPECT_EQ(mode, 0x01020304);

    // The offsets follow the segment's layout: the jump error is at byte 1272 and val_mode at byte
    // 768. memcpy reads them without alignment or aliasing concerns.
    std::int32_t at1272, at768;
    std::memcpy(&at1272, raw + 1272, 4);
    std::memcpy(&at768, raw + 768, 4);
    EXPECT_EQ(at1272, -128);
    EXPECT_EQ(at768, 0x01020304);
    // A value of 1 means the binary lock was released after the last accessor.
    EXPECT_EQ(SemValue(SHMSYSsemid), 1) << "the lock is given back";
}

TEST(ShmdataTest, FailedLockChangesNothingFailedReleaseAfterTheWrite) {
    struct Case {
        int failing_semop;  // 1: the lock, 2: the release
        std::int32_t expect_stored;
    };
    // Failing semop 1 (the lock) keeps the old 7. Failing semop 2 (the release) still reports
    // failure, but the 9 is already stored.
    for (const Case c : {Case{1, 7}, Case{2, 9}}) {
        PrivateSystem sys;
        cv->val_mode = 7;
        // FailCall arms the n-th call of that kind to fail once with the given errno.
        sysv::FailCall(sysv::Call::kSemop, c.failing_semop, EINTR);
        EXPECT_EQ(PutValMode(9), kSysAttachFailed);
        EXPECT_EQ(cv->val_mode, c.expect_stored) << c.failing_semop;
    }
}

TEST(ShmdataTest, PutValModeWaitsWhileAnotherProcessHoldsTheLock) {
    PrivateSystem sys;
    // The parent holds the lock, so the child's PutValMode must queue on the semaphore.
    ASSERT_EQ(LockMem(SHMSYSsemid, 0), 0);
    const pid_t child = ForkChild([] { return PutValMode(42) == 0 ? 0 : 1; });
    // Polls for up to 500 × 10 ms = 5 s until the child is seen waiting on the semaphore.
    for (int i = 0; i < 500 && SemWaiters(SHMSYSsemid) == 0; ++i)
        usleep(10000);
    ASSERT_EQ(SemWaiters(SHMSYSsemid), 1);
    // The field is still 0, which proves the child has not written past the held lock.
    EXPECT_EQ(cv->val_mode, 0);
    ASSERT_EQ(UnlockMem(SHMSYSsemid, 0), 0);
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_EQ(cv->val_mode, 42);
}
