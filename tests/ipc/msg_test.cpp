/*
 * Tests the System V message wrappers against a private queue that the Queue helper creates and
 * removes around each test. Report builds a record with fixed vectors and PutMsg sends it. The
 * tests read it back raw through sysv::Msgrcv to pin the byte offsets of the body, or through
 * GetMsg to check type selection and error results. The full-queue test forks a child that drains
 * the queue only while the sender sleeps, so the one retry is observed from outside.
 */
#include "ipc/msg.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ipc/sysv.h"
#include "tests/ipc/private_system.h"

namespace sysv = korvo::sysv;

namespace {

// A private queue, removed at the end of the test.
class Queue {
  public:
    Queue() : id(MakeMsg(IPC_PRIVATE)) {}
    ~Queue() { RemoveMsg(id); }
    // Limits the queue to one system message, so that a second one finds it full.
    void HoldOneMessage() {
        msqid_ds ds{};
        ASSERT_EQ(sysv::Msgctl(id, IPC_STAT, &ds), 0);
        // With msg_qbytes equal to one message's text size, a single message of kMsgTextSize bytes
        // uses the whole allowance.
        ds.msg_qbytes = kMsgTextSize;
        ASSERT_EQ(sysv::Msgctl(id, IPC_SET, &ds), 0);
    }
    const int id;
};

MsgRecord Report(int qid, long type, int code) {
    MsgRecord r{};
    r.qid = qid;
    r.rcv_type = 2;
    r.mtype = type;
    SysBody *b = Body(&r);
    b->code = code;
    b->kind = kSysKindReport;
    const double xyz[3] = {1.5, -2.25, 300.125};
    const double ijk[3] = {0.0, 0.0, -1.0};
    korvo::ipc::StoreVec(b->xyz, xyz);
    korvo::ipc::StoreVec(b->ijk, ijk);
    return r;
}

}  // namespace

TEST(MsgTest, TheQueueCarriesTheTypeWordAndTheBodyAtItsOffsets) {
    Queue q;
    MsgRecord r = Report(q.id, kSysMsgReport, -128);
    ASSERT_EQ(PutMsg(&r), 0);

    struct {
        long mtype;
        unsigned char text[kMsgTextSize + 16];
    } raw{};
    // Type 0 takes the first message of any type, and the exact length shows PutMsg sends
    // kMsgTextSize bytes of text after the type word.
    ASSERT_EQ(sysv::Msgrcv(q.id, &raw, sizeof raw.text, 0, IPC_NOWAIT), kMsgTextSize);
    EXPECT_EQ(raw.mtype, kSysMsgReport);
    std::int32_t code, kind;
    std::memcpy(&code, raw.text + 4, 4);
    std::memcpy(&kind, raw.text + 8, 4);
    EXPECT_EQ(code, -128);
    EXPECT_EQ(kind, 2);
    // The doubles start at offset 12, so xyz fills bytes 12 to 35 and ijk starts at 36, which puts
    // ijk[2] at 36 + 16 = 52.
    EXPECT_EQ(korvo::ipc::LoadF64(raw.text + 12), 1.5);
    EXPECT_EQ(korvo::ipc::LoadF64(raw.text + 20), -2.25);
    EXPECT_EQ(korvo::ipc::LoadF64(raw.text + 28), 300.125);
    EXPECT_EQ(korvo::ipc::LoadF64(raw.text + 52), -1.0);
}

TEST(MsgTest, GetMsgTakesOnlyTheRequestedType) {
    Queue q;
    MsgRecord one = Report(q.id, kSysMsgReport, 5);
    MsgRecord two = Report(q.id, kSysMsgControl, -89);
    ASSERT_EQ(PutMsg(&one), 0);
    ASSERT_EQ(PutMsg(&two), 0);

    MsgRecord in{};
    in.qid = q.id;
    // The control message is taken although the report went in first, so the type argument selects
    // by type, not by queue order.
    EXPECT_EQ(GetMsg(&in, kSysMsgControl, IPC_NOWAIT), kMsgTextSize);
    EXPECT_EQ(in.mtype, kSysMsgControl);
    EXPECT_EQ(Body(&in)->code, -89);
    errno = 0;
    // The report message is still queued, but with no control message left IPC_NOWAIT makes the
    // call fail at once with ENOMSG.
    EXPECT_EQ(GetMsg(&in, kSysMsgControl, IPC_NOWAIT), -1);
    EXPECT_EQ(errno, ENOMSG) << "an empty queue, not an error";
}

TEST(MsgTest, GetMsgLeavesAMessageLongerThanTheText) {
    Queue q;
    struct {
        long mtype;
        unsigned char text[kMsgTextSize + 1];
    } big{};
    big.mtype = kSysMsgControl;
    ASSERT_EQ(sysv::Msgsnd(q.id, &big, sizeof big.text, IPC_NOWAIT), 0);
    MsgRecord in{};
    in.qid = q.id;
    errno = 0;
    // E2BIG shows that GetMsg asks for at most kMsgTextSize bytes and refuses the longer message
    // instead of truncating it.
    EXPECT_EQ(GetMsg(&in, kSysMsgControl, IPC_NOWAIT), -1);
    EXPECT_EQ(errno, E2BIG);
}

// A full queue: one diagnostic line, one second, one more try.
TEST(MsgTest, PutMsgOnAFullQueueRetriesOnceAfterASecond) {
    struct Case {
        const char *name;
        bool drained_meanwhile;
        int expect;
    };
    for (const Case c : {Case{"still full", false, -1}, Case{"room appears", true, 0}}) {
        SCOPED_TRACE(c.name);
        Queue q;
        // After this the first put fills the queue, so the second put below must find it full.
        q.HoldOneMessage();
        MsgRecord first = Report(q.id, kSysMsgReport, 1);
        ASSERT_EQ(PutMsg(&first), 0);

        pid_t drainer = -1;
        if (c.drained_meanwhile) {
            // Room appears while the sender sits in its one-second pause (in a sleep call), not before
            // its first try.
            drainer = ForkChild([&] {
                // The first field of the parent's /proc syscall file is the number of the system
                // call the parent is currently in.
                const std::string syscall_file = "/proc/" + std::to_string(getppid()) + "/syscall";
                auto sleeping = [&] {
                    std::ifstream in(syscall_file);
                    long nr = -1;
                    in >> nr;
                    return nr == SYS_clock_nanosleep || nr == SYS_nanosleep;
                };
                // The child polls up to 1000 times at 5 ms, about five seconds, for the parent to
                // enter its pause; exit status 2 records that it never did.
                for (int i = 0; i < 1000 && !sleeping(); ++i)
                    usleep(5000);
                if (!sleeping()) return 2;
                MsgRecord in{};
                in.qid = q.id;
                // A blocking receive of any type makes room for the retry. The child ends through
                // _exit in ForkChild, so its copy of q never removes the queue.
                return GetMsg(&in, 0, 0) == kMsgTextSize ? 0 : 1;
            });
        }
        MsgRecord second = Report(q.id, kSysMsgReport, 2);
        testing::internal::CaptureStdout();
        const auto t0 = std::chrono::steady_clock::now();
        const int r = PutMsg(&second);
        const auto waited = std::chrono::steady_clock::now() - t0;
        const std::string out = testing::internal::GetCapturedStdout();
        if (drainer > 0) {
            EXPECT_EQ(WaitChild(drainer), 0);
        }

        EXPECT_EQ(r, c.expect);
        // Both cases expect exactly this line once, reporting one queued message of kMsgTextSize
        // bytes, so the retry prints nothing more.
        const std::string line = "PutMsg pid=" + std::to_string(getpid()) +
                                 " (status=0): #msgs= 1; #bytes= " + std::to_string(kMsgTextSize) + "\n";
        EXPECT_EQ(out, line);
        // 900 ms leaves room for timer granularity below the one-second pause.
        EXPECT_GE(waited, std::chrono::milliseconds(900)) << "the retry comes after a second's pause";
    }
}

TEST(MsgTest, QueueOpenAndRemoveReturnTheSystemsResult) {
    errno = 0;
    // The key is built from the pid so that no existing queue is expected to use it; ENOENT shows
    // MsgAttach opens without creating.
    EXPECT_EQ(MsgAttach(static_cast<key_t>(0x4b510000 | (getpid() & 0xffff))), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(RemoveMsg(-1), -1);
}
