// The client side of the handshake, against a fake server that answers as a test tells it to.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ipc/codes.h"
#include "ipc/msg.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "ipc/sysv.h"
#include "support/globals.h"
#include "support/paths.h"
#include "tests/common/testkit.h"

namespace sysv = korvo::sysv;
using namespace korvo::testkit;

namespace {

// The fake server receives with this key as the message type, and requests carry it as mtype.
// Replies are typed with the client's pid, so the server never takes its own replies back.
key_t ServerKey() {
    return ftok(korvo::paths::kXsrvrKey, 'q');
}

// How the fake server answers every request but a close.
struct Policy {
    // Any value other than 0 makes the reply name a request other than the one sent.
    int request_delta = 0;  // added to the echoed request code
    int status = 0;
    // Copied whole into each reply. Indexed by the kKey… word numbers, and 0 unless a test sets
    // them.
    std::int32_t keys[kAkeysWords] = {};
};

// A forked process that owns the server queue, answers by its policy and passes each request it receives
// byte for byte into a pipe. Killed and its queue removed when the object goes away.
class FakeServer {
  public:
    // Any leftover queue under the key is removed first, so MakeMsg starts from an empty queue.
    explicit FakeServer(const Policy &policy) {
        removeIpcByKey(ServerKey());
        qid_ = MakeMsg(ServerKey());
        EXPECT_GE(qid_, 0);
        EXPECT_EQ(pipe(pipe_), 0);
        // Flushed before the fork, or the child would inherit the buffered output and write it a
        // second time.
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            close(pipe_[0]);
            Serve(policy);
        }
        // With the parent's write end closed, a child that dies makes read return 0, and
        // NextRequest fails instead of blocking.
        close(pipe_[1]);
    }
    ~FakeServer() {
        // SIGKILL, then waitpid reaps the child before the queue it reads from is removed.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(pipe_[0]);
        RemoveMsg(qid_);
    }

    // The next request the server received, as it lay on the queue.
    SysMessage NextRequest() {
        SysMessage m{};
        // Blocks until the child has forwarded one whole request. A short read, such as end of
        // file after the child has exited, fails the expectation.
        EXPECT_EQ(read(pipe_[0], &m, sizeof m), static_cast<ssize_t>(sizeof m));
        return m;
    }

  private:
    [[noreturn]] void Serve(const Policy &policy) {
        for (;;) {
            SysMessage req{};
            // _exit leaves the inherited atexit handlers and stdio buffers of the test process
            // alone.
            if (msgrcv(qid_, &req, kSysTextSize, ServerKey(), 0) < 0) _exit(1);
            if (write(pipe_[1], &req, sizeof req) != static_cast<ssize_t>(sizeof req)) _exit(1);
            // A close is forwarded to the pipe but never answered, as a client does not wait for a
            // reply to a close.
            if (req.text.request == kReqClose) continue;
            SysMessage reply{};
            // Typed with the sender's pid, so only that client's receive picks the reply up.
            reply.mtype = req.text.sender_pid;
            reply.text.request = req.text.request + policy.request_delta;
            reply.text.status = policy.status;
            std::memcpy(reply.text.keys, policy.keys, sizeof reply.text.keys);
            if (msgsnd(qid_, &reply, kSysTextSize, 0) != 0) _exit(1);
        }
    }

    int qid_ = -1;
    int pipe_[2] = {-1, -1};
    pid_t pid_ = -1;
};

class HandshakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sysv::ClearFaults();
        removeIpcByKey(ServerKey());
        // Cleared so that each test sees only the ErrNo the handshake itself sets.
        ErrNo = 0;
    }
    void TearDown() override {
        // Detaches whatever a test attached, before the server objects are removed.
        CloseAvail();
        sysv::ClearFaults();
        removeIpcByKey(ServerKey());
    }

    // Pointer and queue id handed to the attach; a failed handshake leaves both alone.
    SharedControl sentinel_block{};
    SharedControl *block = &sentinel_block;
    int qid = -12345;
};

}  // namespace

TEST_F(HandshakeTest, NoKeyFileMakesNoQueueCall) {
    SavedFile keep(korvo::paths::kXsrvrKey);
    ASSERT_EQ(unlink(korvo::paths::kXsrvrKey), 0);
    // ftok fails without the key file, so the handshake stops before it makes any queue call.
    EXPECT_EQ(GetAttachedSys(&block, 1, &qid), kSysNoKey);
    EXPECT_EQ(sysv::CallCount(sysv::Call::kMsgget), 0u);
    EXPECT_EQ(sysv::CallCount(sysv::Call::kMsgsnd), 0u);
    EXPECT_EQ(block, &sentinel_block);
    // cv is set only by a successful attach of the control block.
    EXPECT_EQ(cv, nullptr);
}

TEST_F(HandshakeTest, NoServerQueueIsAQueueFailureWithENOENT) {
    // SetUp removed the queue and no fake server runs, so the lookup of the server queue fails
    // with ENOENT.
    EXPECT_EQ(GetAttachedSys(&block, 1, &qid), kSysQueueCall);
    EXPECT_EQ(ErrNo, ENOENT);
    EXPECT_EQ(block, &sentinel_block);
}

TEST_F(HandshakeTest, FailedSendIsAQueueFailure) {
    FakeServer server{Policy{}};
    sysv::FailCall(sysv::Call::kMsgsnd, 1, EAGAIN);
    EXPECT_EQ(GetAttachedSys(&block, 1, &qid), kSysQueueCall);
    EXPECT_EQ(ErrNo, EAGAIN);
}

TEST_F(HandshakeTest, ReplyToAnotherRequestIsRefusedAndConsumed) {
    Policy p;
    p.request_delta = -3;  // answers 1 to the attach request 4
    FakeServer server{p};
    EXPECT_EQ(GetAttachedSys(&block, 1, &qid), kSysWrongReply);
    EXPECT_EQ(block, &sentinel_block);
    // If the refused reply were still queued, this receive would find it.
    EXPECT_EQ(CheckServermessage(), kSysNoReply) << "the wrong reply was taken off the queue";
}

TEST_F(HandshakeTest, ServerStatusIsPassedThroughWithNothingAttached) {
    Policy p;
    p.status = -5;
    FakeServer server{p};
    EXPECT_EQ(GetAttachedSys(&block, 1, &qid), -5);
    EXPECT_EQ(block, &sentinel_block);
    EXPECT_EQ(cv, nullptr);
    EXPECT_EQ(qid, -12345);

    // The initialising path clears the caller's pointer instead.
    EXPECT_EQ(InitSys(&block, 1, &qid), -5);
    EXPECT_EQ(block, nullptr);
}

TEST_F(HandshakeTest, ControlBlockThatCannotBeAttachedIsMinus84) {
    Policy p;
    // An id of -1 cannot be attached, so the control block is never mapped.
    p.keys[kKeyControlShm] = -1;
    FakeServer server{p};
    EXPECT_EQ(GetAttachedSys(&block, 1, &qid), kSysAttachFailed);
    EXPECT_EQ(cv, nullptr);
}

TEST_F(HandshakeTest, SystemQueueThatCannotBeOpenedIsMinus84WithItsLine) {
    const int shm = MakeShm(sizeof(SharedControl), IPC_PRIVATE);
    ASSERT_GE(shm, 0);
    Policy p;
    p.keys[kKeyControlShm] = shm;
    p.keys[kKeyRingShm] = p.keys[kKeyPointShm] = p.keys[kKeyXprocShm] = -1;
    p.keys[kKeySysQueue] = static_cast<std::int32_t>(0x4b530000 | (getpid() & 0xffff));  // no such queue
    FakeServer server{p};
    // Captured to check the line the handshake prints with the errno of the failed queue open.
    testing::internal::CaptureStdout();
    const int r = GetAttachedSys(&block, 1, &qid);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, kSysAttachFailed);
    EXPECT_EQ(out, "Error " + std::to_string(ENOENT) + " attaching to msg sys\n");
    EXPECT_NE(cv, nullptr) << "the block stays attached";
    EXPECT_EQ(block, cv);
    RemoveShm(shm);
}

TEST_F(HandshakeTest, RequestsCarryTheCallersNumberAndZerosElsewhere) {
    Policy p;
    p.status = -5;
    FakeServer server{p};
    // 12 is an avnum no other test uses, so the field is easy to spot in the raw bytes.
    ASSERT_EQ(GetAttachedSys(&block, 12, &qid), -5);

    // ClearFaults also resets the call counts, so the one msgrcv counted belongs to CloseAvail.
    sysv::ClearFaults();
    EXPECT_EQ(CloseAvail(), 0);
    EXPECT_EQ(sysv::CallCount(sysv::Call::kMsgrcv), 1u) << "one look for replies, which finds none";

    // The server forwards requests in arrival order: the attach of the handshake, then the close.
    for (const int request : {kReqAttach, kReqClose}) {
        SCOPED_TRACE(request);
        const SysMessage m = server.NextRequest();
        EXPECT_EQ(m.mtype, ServerKey());
        // Read as raw bytes, so the check covers the wire layout: sender_pid at offset 8, the
        // request at 16 and avnum at 28, each 4 bytes, with every other byte zero.
        unsigned char text[kSysTextSize];
        std::memcpy(text, &m.text, sizeof text);
        std::int32_t pid, req, avnum;
        std::memcpy(&pid, text + 8, 4);
        std::memcpy(&req, text + 16, 4);
        std::memcpy(&avnum, text + 28, 4);
        EXPECT_EQ(pid, getpid());
        EXPECT_EQ(req, request);
        EXPECT_EQ(avnum, 12);
        for (int off = 0; off < kSysTextSize; ++off) {
            if ((off >= 8 && off < 12) || (off >= 16 && off < 20) || (off >= 28 && off < 32)) continue;
            ASSERT_EQ(text[off], 0) << "offset " << off;
        }
    }
}
