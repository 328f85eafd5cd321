// The system server: what it creates, how clients find it, that no request ends it or fills its queue for
// good, and that it leaves nothing behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/codes.h"
#include "ipc/msg.h"
#include "ipc/pointman.h"
#include "ipc/ringman.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "ipc/sysv.h"
#include "ipc/xproc/xproc.h"
#include "support/paths.h"
#include "tests/common/testkit.h"

namespace sysv = korvo::sysv;
using namespace korvo::testkit;

namespace {

// Every key the server uses is made from its key file.
std::vector<key_t> ServerKeys() {
    std::vector<key_t> keys;
    for (int proj : {'q', 's', 'c', 'r', 'p', 'x'})
        keys.push_back(ftok(korvo::paths::kXsrvrKey, proj));
    return keys;
}

void RemoveServerObjects() {
    for (key_t k : ServerKeys())
        removeIpcByKey(k);
}

bool ShmExists(int id) {
    shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0;
}
bool SemExists(int id) {
    return semctl(id, 0, GETVAL) >= 0;
}
bool MsgExists(int id) {
    msqid_ds ds;
    return msgctl(id, IPC_STAT, &ds) == 0;
}

class XsrvrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sysv::ClearFaults();
        RemoveServerObjects();
    }
    void TearDown() override {
        CloseAvail();
        server.reset();
        RemoveServerObjects();
    }

    void Start() {
        server = std::make_unique<Process>(std::vector<std::string>{binPath("xsrvr")});
        ASSERT_TRUE(server->waitForOut("xsrvr: ready")) << server->out() << server->err();
    }

    void Attach(int avnum = 7) {
        ASSERT_EQ(GetAttachedSys(&block, avnum, &qid), 0);
        ASSERT_NE(block, nullptr);
    }

    std::unique_ptr<Process> server;
    SharedControl *block = nullptr;
    int qid = -1;
};

const unsigned char *RawView(int shmid) {
    void *a = ShmAttach(shmid);
    EXPECT_NE(a, reinterpret_cast<void *>(-1));
    return static_cast<const unsigned char *>(a);
}

std::int32_t WordAt(const unsigned char *raw, int offset) {
    std::int32_t w;
    std::memcpy(&w, raw + offset, 4);
    return w;
}

// A message of any text size for the server queue, laid out as a request as far as its text reaches.
struct RawRequest {
    long mtype;
    unsigned char text[8000];
};

int ServerQueue() {
    return sysv::Msgget(ftok(korvo::paths::kXsrvrKey, 'q'), 0);
}

// Messages on the queue, through the seam; -1 when it cannot be read.
long QueueLength(int msqid) {
    msqid_ds st{};
    return sysv::Msgctl(msqid, IPC_STAT, &st) == 0 ? static_cast<long>(st.msg_qnum) : -1;
}

// Sends a request of `size` text bytes: sender_pid and the request code where the text covers them.
void SendRequest(int msqid, std::size_t size, std::int32_t sender, std::int32_t request) {
    RawRequest m{};
    m.mtype = ftok(korvo::paths::kXsrvrKey, 'q');
    if (size >= 12) std::memcpy(m.text + 8, &sender, 4);
    if (size >= 20) std::memcpy(m.text + 16, &request, 4);
    ASSERT_EQ(sysv::Msgsnd(msqid, &m, size, IPC_NOWAIT), 0) << std::strerror(errno);
}

// The process is stopped (SIGSTOP has taken effect, not merely been sent).
bool Stopped(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

// Waits for the reply typed with this process's id.
std::optional<SysMessage> ReplyToMe(int msqid) {
    SysMessage reply{};
    const bool got = waitUntil(
        [&] { return sysv::Msgrcv(msqid, &reply, kSysTextSize, getpid(), IPC_NOWAIT) == kSysTextSize; }, 5s);
    if (!got) return std::nullopt;
    return reply;
}

}  // namespace

TEST_F(XsrvrTest, HandsOutInitialisedObjectsThatAreNotWorldAccessible) {
    Start();
    Attach(7);
    EXPECT_TRUE(server->waitForOut("request 4 (attach) from pid " + std::to_string(getpid()) +
                                   ", avnum 7: status 0"));

    struct Seg {
        int shm_word, sem_word;
        std::size_t size;
    };
    for (const Seg s : {Seg{kKeyControlShm, kKeyControlSem, 1552}, Seg{kKeyRingShm, kKeyRingSem, 27632},
                        Seg{kKeyPointShm, kKeyPointSem, 23072}, Seg{kKeyXprocShm, kKeyXprocSem, 1540}}) {
        SCOPED_TRACE(s.shm_word);
        shmid_ds sd{};
        ASSERT_EQ(shmctl(akeys[s.shm_word], IPC_STAT, &sd), 0);
        EXPECT_GE(sd.shm_segsz, s.size);
        EXPECT_EQ(sd.shm_perm.mode & 0777, 0660u);
        semid_ds md{};
        sysv::SemArg arg;
        arg.buf = &md;
        ASSERT_EQ(sysv::Semctl(akeys[s.sem_word], 0, IPC_STAT, arg), 0);
        EXPECT_EQ(md.sem_nsems, 1u);
        EXPECT_EQ(md.sem_perm.mode & 0777, 0660u);
        EXPECT_EQ(semctl(akeys[s.sem_word], 0, GETVAL), 1);
    }
    msqid_ds qd{};
    ASSERT_EQ(msgctl(qid, IPC_STAT, &qd), 0);
    EXPECT_EQ(qd.msg_perm.mode & 0777, 0660u);

    // The structures are as an initialiser leaves them, read at their byte offsets.
    const unsigned char *control = RawView(akeys[kKeyControlShm]);
    EXPECT_EQ(WordAt(control, 0), akeys[kKeyControlSem]);
    EXPECT_EQ(WordAt(control, 1504), 1) << "pb_reset_flag";
    EXPECT_EQ(WordAt(control, 1272), 0) << "jump_error";
    EXPECT_EQ(SHMSYSsemid, akeys[kKeyControlSem]);
    const unsigned char *ring = RawView(akeys[kKeyRingShm]);
    EXPECT_EQ(WordAt(ring, 0), akeys[kKeyRingSem]);
    EXPECT_EQ(WordAt(ring, 4), 150);
    EXPECT_EQ(WordAt(ring, 16), -1);
    EXPECT_EQ(WordAt(ring, 32), -1) << "slot word of slot 0";
    const unsigned char *points = RawView(akeys[kKeyPointShm]);
    EXPECT_EQ(WordAt(points, 0), akeys[kKeyPointSem]);
    EXPECT_EQ(WordAt(points, 4), 360);
    EXPECT_EQ(WordAt(points, 20), -1);
    const unsigned char *flags = RawView(akeys[kKeyXprocShm]);
    EXPECT_EQ(WordAt(flags, 0), akeys[kKeyXprocSem]);

    std::int32_t v = 1;
    EXPECT_EQ(GetValMode(&v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(PutJumpError(-128), 0);
    EXPECT_EQ(WordAt(control, 1272), -128);
    for (const unsigned char *r : {control, ring, points, flags})
        ShmDetach(r);

    EXPECT_EQ(CloseAvail(), 0);
    EXPECT_EQ(cv, nullptr);
    EXPECT_TRUE(server->waitForOut("request 2 (close) from pid " + std::to_string(getpid()) + ", avnum 7"));
}

TEST_F(XsrvrTest, InitSysResetsTheRunningSystem) {
    Start();
    Attach();
    ASSERT_EQ(PutJumpError(-5), 0);
    ASSERT_EQ(PutValMode(3), 0);
    const PointRecord p{};
    ASSERT_EQ(PutPoint(&p), 0);
    block->pb_reset_flag = 0;
    ASSERT_EQ(CloseAvail(), 0);

    ASSERT_EQ(InitSys(&block, 1, &qid), 0);
    EXPECT_EQ(block->jump_error, 0);
    EXPECT_EQ(block->val_mode, 0);
    EXPECT_EQ(block->pb_reset_flag, 1);
    EXPECT_EQ(NumberToBeReadPB(), 0);
    EXPECT_EQ(NumberToBeRead(), 0);
    EXPECT_TRUE(server->waitForOut("request 1 (initialise)"));
}

TEST_F(XsrvrTest, SeveralProcessesHandShakeAtOnce) {
    Start();
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            SharedControl *b = nullptr;
            int q = -1;
            const int r = GetAttachedSys(&b, 100 + i, &q);
            _exit(r == 0 && b != nullptr && b->semid == SHMSYSsemid ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST_F(XsrvrTest, RefusesToStartBesideALiveServer) {
    Start();
    const RunResult second = run({binPath("xsrvr")}, 10s);
    EXPECT_NE(second.code(), 0);
    EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
    EXPECT_TRUE(server->running());
    Attach();  // the first one still serves
}

TEST_F(XsrvrTest, StopSignalsRemoveEverythingItCreated) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Start();
        Attach();
        std::vector<int> shms, sems;
        for (int w : {kKeyControlShm, kKeyRingShm, kKeyPointShm, kKeyXprocShm})
            shms.push_back(akeys[w]);
        for (int w : {kKeyControlSem, kKeyRingSem, kKeyPointSem, kKeyXprocSem})
            sems.push_back(akeys[w]);
        const int sys_queue = qid;
        const int server_queue = SHMSYSSrvId;
        ASSERT_EQ(CloseAvail(), 0);

        const auto status = server->stop(sig);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(exitCode(*status), 0);
        EXPECT_NE(server->out().find("xsrvr: EXITING..."), std::string::npos);
        for (int id : shms)
            EXPECT_FALSE(ShmExists(id)) << id;
        for (int id : sems)
            EXPECT_FALSE(SemExists(id)) << id;
        EXPECT_FALSE(MsgExists(sys_queue));
        EXPECT_FALSE(MsgExists(server_queue));
        server.reset();
    }
}

TEST_F(XsrvrTest, ReplacesTheObjectsOfACrashedRun) {
    const std::vector<key_t> keys = ServerKeys();
    const int stale_queue = MakeMsg(keys[0]);
    const int stale_block = MakeShm(16, keys[2]);  // too small for a control block
    ASSERT_GE(stale_queue, 0);
    ASSERT_GE(stale_block, 0);

    Start();
    EXPECT_NE(server->out().find("replacing"), std::string::npos);
    EXPECT_FALSE(MsgExists(stale_queue));
    EXPECT_FALSE(ShmExists(stale_block));
    Attach();
    shmid_ds sd{};
    ASSERT_EQ(shmctl(akeys[kKeyControlShm], IPC_STAT, &sd), 0);
    EXPECT_GE(sd.shm_segsz, sizeof(SharedControl));
}

TEST_F(XsrvrTest, AnswersHelp) {
    const RunResult r = run({binPath("xsrvr"), "--help"});
    EXPECT_EQ(r.code(), 0);
    EXPECT_NE(r.out.find("usage: xsrvr"), std::string::npos);
}

// Requests that do not follow the handshake: each is taken off the queue and reported in one line, answered
// when its layout allows and dropped otherwise; the server goes on and attaches the next client.
struct OddRequest {
    const char *name;
    std::size_t size;  // text bytes
    std::int32_t request;
    bool from_me;  // sender_pid is this process (else 0)
    const char *line;
    std::optional<std::int32_t> status;  // of the reply, when one is due
};

void PrintTo(const OddRequest &c, std::ostream *os) {
    *os << c.name;
}

class XsrvrOddRequest : public XsrvrTest, public ::testing::WithParamInterface<OddRequest> {};

TEST_P(XsrvrOddRequest, IsTakenOffAndTheServerGoesOn) {
    const OddRequest &c = GetParam();
    Start();
    const int msqid = ServerQueue();
    ASSERT_GE(msqid, 0);
    SendRequest(msqid, c.size, c.from_me ? static_cast<std::int32_t>(getpid()) : 0, c.request);
    ASSERT_TRUE(server->waitForOut(c.line)) << server->out() << server->err();

    if (c.status.has_value()) {
        const std::optional<SysMessage> reply = ReplyToMe(msqid);
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_EQ(reply->text.request, c.request);
        EXPECT_EQ(reply->text.status, *c.status);
    }
    EXPECT_EQ(QueueLength(msqid), 0) << "nothing is left on the queue";
    EXPECT_TRUE(server->running());
    Attach(8);
    EXPECT_EQ(server->err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, XsrvrOddRequest,
    ::testing::Values(
        // An attach in its first 224 bytes, but longer: a plain receive of it would fail (E2BIG).
        OddRequest{"Oversized", 300, kReqAttach, true, "xsrvr: request of more than 224 bytes dropped\n", {}},
        OddRequest{
            "FarOversized", 8000, kReqAttach, true, "xsrvr: request of more than 224 bytes dropped\n", {}},
        OddRequest{"ShortOfItsCode",
                   12,
                   kReqAttach,
                   true,
                   "xsrvr: request of 12 bytes dropped (a request has 224)\n",
                   {}},
        OddRequest{"Empty", 0, 0, false, "xsrvr: request of 0 bytes dropped (a request has 224)\n", {}},
        OddRequest{"UnknownCode", kSysTextSize, 9, true, "request 9 (unknown) from pid", -1},
        OddRequest{"UnknownCodeFromNobody", kSysTextSize, 9, false, "request 9 (unknown) from pid 0", {}}),
    [](const ::testing::TestParamInfo<OddRequest> &info) { return std::string(info.param.name); });

// A client that ends before it has taken its reply leaves that reply on the queue; the server takes it off
// (within its one-second sweep), so that such replies cannot fill the queue and hang every later attach.
// The queue is made to hold only three texts, so that one more reply than it holds would block it.
struct EndedClient {
    const char *name;
    int requests;
    bool wait_in_handshake;  // the client hand-shakes and is killed while it waits for its reply
};

void PrintTo(const EndedClient &c, std::ostream *os) {
    *os << c.name;
}

class XsrvrEndedClient : public XsrvrTest, public ::testing::WithParamInterface<EndedClient> {};

TEST_P(XsrvrEndedClient, LeavesNoReplyBehind) {
    const EndedClient &c = GetParam();
    Start();
    const int msqid = ServerQueue();
    ASSERT_GE(msqid, 0);
    msqid_ds st{};
    ASSERT_EQ(sysv::Msgctl(msqid, IPC_STAT, &st), 0);
    st.msg_qbytes = 3 * kSysTextSize;
    ASSERT_EQ(sysv::Msgctl(msqid, IPC_SET, &st), 0);

    // The server holds still until the client has ended, so that its reply can only be left behind. It
    // must have stopped before the client sends: a server still asleep in its receive would be handed the
    // request directly, off the queue.
    server->signal(SIGSTOP);
    ASSERT_TRUE(waitUntil([&] { return Stopped(server->pid()); }, 5s)) << "the server did not stop";
    std::fflush(stdout);
    const pid_t client = fork();
    if (client == 0) {
        if (c.wait_in_handshake) {
            SharedControl *b = nullptr;
            int q = -1;
            GetAttachedSys(&b, 40, &q);
            _exit(1);
        }
        RawRequest m{};
        m.mtype = ftok(korvo::paths::kXsrvrKey, 'q');
        const std::int32_t me = static_cast<std::int32_t>(getpid());
        std::memcpy(m.text + 8, &me, 4);
        std::memcpy(m.text + 16, &kReqAttach, 4);
        for (int i = 0; i < c.requests; ++i)
            if (msgsnd(msqid, &m, kSysTextSize, IPC_NOWAIT) != 0) _exit(2);
        _exit(0);
    }
    ASSERT_GT(client, 0);
    const bool sent = waitUntil([&] { return QueueLength(msqid) == c.requests; }, 5s);
    if (c.wait_in_handshake) kill(client, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(client, &status, 0), client);
    server->signal(SIGCONT);
    ASSERT_TRUE(sent) << "queue holds " << QueueLength(msqid);

    // Every request answered, and every answer then taken off again.
    ASSERT_TRUE(server->waitForOut("from pid " + std::to_string(client) + ", avnum"));
    EXPECT_TRUE(waitUntil([&] { return QueueLength(msqid) == 0; }, 5s)) << server->out();
    EXPECT_TRUE(server->waitForOut("xsrvr: replies to ended clients removed: " + std::to_string(c.requests)))
        << server->out();
    Attach(9);
    EXPECT_TRUE(server->running());
}

INSTANTIATE_TEST_SUITE_P(Clients, XsrvrEndedClient,
                         ::testing::Values(EndedClient{"GoneBeforeItsRequestsWereServed", 3, false},
                                           EndedClient{"KilledWhileWaitingForItsReply", 1, true}),
                         [](const ::testing::TestParamInfo<EndedClient> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(XsrvrTest, ARemovedServerQueueIsMadeAnewAndTheObjectsStay) {
    Start();
    Attach();
    const int control = akeys[kKeyControlShm];
    ASSERT_EQ(CloseAvail(), 0);
    ASSERT_EQ(RemoveMsg(ServerQueue()), 0);
    ASSERT_TRUE(server->waitForOut("xsrvr: the server queue was removed; serving a new one"))
        << server->out() << server->err();
    Attach();
    EXPECT_EQ(akeys[kKeyControlShm], control);
    EXPECT_TRUE(ShmExists(control));
}
