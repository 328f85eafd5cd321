/*
 * Tests the fault-injection seam over the System V calls. FailCall arms one numbered call of a
 * given kind to fail once with a chosen errno. CallCount counts calls per kind, and ClearFaults
 * resets both.
 */
#include "ipc/sysv.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace sysv = korvo::sysv;

class SeamTest : public ::testing::Test {
  protected:
    // Clearing on both sides keeps armed faults and counts from leaking between tests.
    void SetUp() override { sysv::ClearFaults(); }
    void TearDown() override { sysv::ClearFaults(); }
};

TEST_F(SeamTest, OnlyTheArmedCallOfItsKindFails) {
    // The second msgget fails, and the first one reaches the real system.
    sysv::FailCall(sysv::Call::kMsgget, 2, EACCES);
    const int first = sysv::Msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(first, 0);

    // A call of another kind does not advance the msgget count.
    ASSERT_EQ(sysv::Msgctl(first, IPC_RMID, nullptr), 0);

    errno = 0;
    EXPECT_EQ(sysv::Msgget(IPC_PRIVATE, IPC_CREAT | 0600), -1);
    EXPECT_EQ(errno, EACCES);

    const int third = sysv::Msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    EXPECT_GE(third, 0) << "a fault fires once";
    sysv::Msgctl(third, IPC_RMID, nullptr);

    // The counts include the failed call and the msgctl made before the assertion.
    EXPECT_EQ(sysv::CallCount(sysv::Call::kMsgget), 3u);
    EXPECT_EQ(sysv::CallCount(sysv::Call::kMsgctl), 2u);
}

TEST_F(SeamTest, ShmatFailsWithTheSystemsFailureValue) {
    sysv::FailCall(sysv::Call::kShmat, 1, ENOMEM);
    errno = 0;
    // Like the real shmat, failure is reported as (void *)-1 rather than null.
    EXPECT_EQ(sysv::Shmat(0, nullptr, 0), reinterpret_cast<void *>(-1));
    EXPECT_EQ(errno, ENOMEM);
}
