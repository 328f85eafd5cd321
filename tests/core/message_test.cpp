// The system message: reports, control messages, the dying rules, and the control codes.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "board/probe.h"
#include "core/korvo.h"
#include "core/loop.h"
#include "core/pipeline.h"
#include "core/scan.h"
#include "core/tags.h"
#include "ipc/msg.h"
#include "ipc/sysv.h"
#include "tests/core/core_fixture.h"

namespace korvo::core::test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class MessageTest : public CoreFixture {
  protected:
    // The core fixture's teardown runs only after ClearFaults, so any msgsnd, msgrcv or semop
    // failure queued with FailCall is dropped before the next test starts.
    void TearDown() override {
        korvo::sysv::ClearFaults();
        CoreFixture::TearDown();
    }
};

// SendIt puts one message on the queue. That message has type kSysMsgReport and a body of exactly
// kMsgTextSize bytes, holding the tag as its code, kSysKindReport as its kind, and the current
// XferXYZ and XferIJK.
TEST_F(MessageTest, ReportCarriesTypeKindCodeAndThePosition) {
    const double pos[3] = {1.0, 2.0, 3.0}, dir[3] = {0.0, 0.0, 1.0};
    std::memcpy(XferXYZ, pos, sizeof pos);
    std::memcpy(XferIJK, dir, sizeof dir);
    SendIt(kReportTag4);
    MsgRecord r{};
    r.qid = qid_;
    // IPC_NOWAIT makes the assertion fail at once, instead of blocking, if SendIt queued nothing.
    ASSERT_EQ(GetMsg(&r, kSysMsgReport, IPC_NOWAIT), kMsgTextSize);
    EXPECT_EQ(r.mtype, kSysMsgReport);
    EXPECT_EQ(Body(&r)->code, kReportTag4);
    EXPECT_EQ(Body(&r)->kind, kSysKindReport);
    // 24 bytes is the size of three doubles, so the whole vector is compared bit for bit.
    EXPECT_EQ(std::memcmp(Body(&r)->xyz, pos, 24), 0);
    EXPECT_EQ(std::memcmp(Body(&r)->ijk, dir, 24), 0);
}

// GetMess returns 0 on an empty queue. Otherwise it takes the oldest control message, returns the
// kind given as SendControl's second argument (1, then 3), and stores its code. An empty queue
// does not count as a failure, so IMustDie stays 0.
TEST_F(MessageTest, GetMessTakesOneControlMessageAndReturnsItsKind) {
    int code = 0;
    EXPECT_EQ(GetMess(&code), 0);  // nothing waiting
    SendControl(kControlPause, 1);
    SendControl(kControlIdle, 3);
    EXPECT_EQ(GetMess(&code), 1);
    EXPECT_EQ(code, kControlPause);
    EXPECT_EQ(GetMess(&code), 3);
    EXPECT_EQ(code, kControlIdle);
    EXPECT_EQ(IMustDie, 0);
}

// Both the first msgsnd and its retry fail. PutMsg prints its prefix and sets IMustDie. From then
// on, SendIt sends nothing, and GetMess returns 0 even though SendControl has queued a message.
TEST_F(MessageTest, FailedSendPrintsAndNothingMoreIsSent) {
    korvo::sysv::FailCall(korvo::sysv::Call::kMsgsnd, 1, EAGAIN);
    korvo::sysv::FailCall(korvo::sysv::Call::kMsgsnd, 2, EAGAIN);
    CaptureStderr();
    SendIt(kReportTag4);  // the retry after one second fails too
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("KORVO:PutMsg: "), std::string::npos) << err;
    EXPECT_EQ(IMustDie, 1);
    const unsigned long sends = korvo::sysv::CallCount(korvo::sysv::Call::kMsgsnd);
    SendIt(kReportTag5);
    int code = 0;
    SendControl(kControlPause);
    EXPECT_EQ(GetMess(&code), 0);                                              // nor received
    // The count grows by exactly one, the test helper's own send, so the failed process issued no
    // further msgsnd.
    EXPECT_EQ(korvo::sysv::CallCount(korvo::sysv::Call::kMsgsnd), sends + 1);  // only SendControl's
    EXPECT_TRUE(Reports().empty());
}

// EIDRM differs from an empty queue: GetMsg prints its prefix and sets IMustDie, and GetMess still
// returns 0.
TEST_F(MessageTest, FailedReceiveOtherThanEmptyMakesTheProcessDie) {
    korvo::sysv::FailCall(korvo::sysv::Call::kMsgrcv, 1, EIDRM);
    CaptureStderr();
    int code = 0;
    EXPECT_EQ(GetMess(&code), 0);
    EXPECT_NE(GetCapturedStderr().find("KORVO:GetMsg: "), std::string::npos);
    EXPECT_EQ(IMustDie, 1);
}

// The cases run in order without a reset. Resume therefore shows that it clears the Pause set just
// before, and wake that it clears Idle. The unknown codes -98 and 0 then only show that they raise
// neither flag.
TEST_F(MessageTest, ControlCodes) {
    const struct {
        int code;
        int pause, idle;
    } cases[] = {
        {kControlPause, 1, 0}, {kControlResume, 0, 0},
        {kControlIdle, 0, 1},  {kControlWake, 0, 0},
        {-98, 0, 0},           {0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        ObeyControl(c.code);
        EXPECT_EQ(Pause, c.pause);
        EXPECT_EQ(Idle, c.idle);
    }
}

// Both reinitialisation codes give the same result. The loop flags return to 0, RepRate returns to
// REPRATE, seated becomes 1, tagnum becomes -1 and LastIJK is zeroed, while ContactType and
// MinIJKUpdate keep their values.
TEST_F(MessageTest, ReinitialisationClearsTheLoopButKeepsContactType) {
    for (const int code : {kControlReinit, kControlReinitToo}) {
        SCOPED_TRACE(code);
        // Each value is set away from what reinitialisation produces, so every expectation below
        // proves a change or a deliberate keep.
        Pause = Idle = 1;
        RepRate = 100;
        send_prints = 2;
        DoneOn = 1;
        ContactType = 7;
        prben = 1;
        seated = 0;
        scanning = 1;
        LastIJK[2] = 1.0;
        MinIJKUpdate = 0.2;
        ObeyControl(code);
        // The OR of the six flags is 0 only if every one of them is 0.
        EXPECT_EQ(Pause | Idle | send_prints | DoneOn | scanning | prben, 0);
        EXPECT_EQ(RepRate, REPRATE);
        EXPECT_EQ(seated, 1);
        EXPECT_EQ(tagnum, -1);
        EXPECT_DOUBLE_EQ(LastIJK[2], 0.0);
        EXPECT_EQ(ContactType, 7);
        EXPECT_DOUBLE_EQ(MinIJKUpdate, 0.2);
    }
}

TEST_F(MessageTest, APollWhoseLockFailedDoesNotReleaseIt) {
    // Raising a semaphore that was never lowered would let two processes into the board at once.
    korvo::sysv::FailCall(korvo::sysv::Call::kSemop, 1, EINVAL);
    const unsigned long semops = korvo::sysv::CallCount(korvo::sysv::Call::kSemop);
    CaptureStderr();
    Poll();
    EXPECT_NE(GetCapturedStderr().find("KORVO:LockMem: "), std::string::npos);
    // Only the failed lowering was issued, and no raising followed it.
    EXPECT_EQ(korvo::sysv::CallCount(korvo::sysv::Call::kSemop), semops + 1);
    // The semaphore is still at 1, the value it had before the failed poll.
    EXPECT_EQ(korvo::sysv::Semctl(semid_, 0, GETVAL), 1);
}

}  // namespace
}  // namespace korvo::core::test
