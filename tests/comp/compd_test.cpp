// The compensation client talking to the compd program over the real compensation queue of the build's
// ROOT: attaching, loading the model file, corrections, the fault options, malformed requests, replies left
// for ended clients and the ways compd ends; and compd's queue service in this process on a private queue,
// where the System V seam counts what a request costs.

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "comp/compman.h"
#include "comp/compman_testing.h"
#include "ipc/shmdata.h"
#include "ipc/sysv.h"
#include "suite/compd/model.h"
#include "suite/compd/serve.h"
#include "support/paths.h"
#include "tests/common/testkit.h"

namespace {

namespace tk = korvo::testkit;
using namespace std::chrono_literals;
using Vec = std::array<double, 3>;

key_t VtcKey() {
    return ftok(korvo::paths::kVtcKey, 'q');
}

// The hand-checked model of the unit tests: at (100, 200, 300) it gives (99.993, 200.0085, 299.9985).
constexpr char kHandModel[] = "scale 10 -20 5\nsquareness 30 0 -15\nexpansion 10 8 8\n";

class Compd : public ::testing::Test {
  protected:
    void SetUp() override {
        tk::removeIpcByKey(VtcKey());
        korvo::comp::testing::Reset();
        control_ = std::make_unique<SharedControl>();
        cv = control_.get();
    }

    void TearDown() override {
        compd_.reset();
        tk::removeIpcByKey(VtcKey());
        cv = nullptr;
        korvo::comp::testing::Reset();
    }

    // Starts compd with `args` and waits until it serves its queue.
    void Start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), tk::binPath("compd"));
        compd_ = std::make_unique<tk::Process>(args);
        ASSERT_TRUE(compd_->waitForOut("serving queue")) << compd_->out() << compd_->err();
    }

    static Vec Correct(const Vec &p, int *result = nullptr) {
        const double offset[3] = {};
        double out[3], fourth;
        const int r = dovolcomp(p.data(), 0.0, offset, 2, out, &fourth);
        if (result) *result = r;
        return {out[0], out[1], out[2]};
    }

    static void ExpectNear(const Vec &got, const Vec &want) {
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(got[i], want[i], 1e-9) << "axis " << i;
    }

    tk::SavedFile model_{korvo::compd::kCompdModel};
    std::unique_ptr<SharedControl> control_;
    std::unique_ptr<tk::Process> compd_;
};

TEST_F(Compd, WithoutTheProcessTheClientCannotAttach) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(GetAttachedCompData(), E_MESSAGE);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "compman: " + std::string(strerror(ENOENT)) + "\n");
}

TEST_F(Compd, ServesTheModelFileAndStopsOnRequest) {
    tk::writeFile(korvo::compd::kCompdModel, kHandModel);
    Start({"-v"});
    ASSERT_EQ(GetAttachedCompData(), 0);

    msqid_ds st{};
    const int msqid = msgget(VtcKey(), 0);
    ASSERT_GE(msqid, 0);
    ASSERT_EQ(msgctl(msqid, IPC_STAT, &st), 0);
    EXPECT_EQ(st.msg_perm.mode & 0777, 0660u);

    // Loaded: compensation on, positions corrected by the model.
    ASSERT_EQ(InitCompData(), 0);
    EXPECT_EQ(cv->vcomp_state, 1u);
    ExpectNear(Correct({100, 200, 300}), {99.993, 200.0085, 299.9985});

    // The X scale at 22 C (its nominal 10 ppm/K adds 20 ppm of x), the part, of 11.5 ppm/K, at 22 C too:
    // (99.995, 200.0085, 299.9985) / (1 + 23e-6).
    const double temps[4] = {22, 20, 20, 22};
    ASSERT_EQ(TCPartSensor(3), 0);
    ASSERT_EQ(TCCoeff(11.5), 0);
    ASSERT_EQ(TCTemps(temps), 0);
    ASSERT_EQ(TCOnOff(1), 0);
    const Vec thermal{99.992700167896, 200.003899910302, 299.991600193195};
    ExpectNear(Correct({100, 200, 300}), thermal);
    double offs[3];
    ASSERT_EQ(comp_offsets(offs), 0);
    ExpectNear({offs[0], offs[1], offs[2]}, {-0.007299832104, 0.003899910302, -0.008399806805});

    // The full report: the temperatures, the workpiece coefficient in the second group, form 1 (on).
    int form = 1, status2 = -1;
    double g[4][4];
    ASSERT_EQ(TCReport(&form, &status2, g[0], g[1], g[2], g[3]), 0);
    EXPECT_EQ(form, 1);
    EXPECT_EQ(g[0][3], 22.0);
    EXPECT_EQ(g[1][3], 11.5);
    EXPECT_EQ(g[3][3], 1.0);

    // A malformed file: the reload reports it, compd names the line, the model in force stays.
    tk::writeFile(korvo::compd::kCompdModel, "scale 1 2 3\nsquareness 1 2\n");
    EXPECT_EQ(reloadcomp(), korvo::compd::kLoadMalformed);
    EXPECT_TRUE(compd_->waitForOut(std::string(korvo::compd::kCompdModel) + ":2: "));
    ExpectNear(Correct({100, 200, 300}), thermal);

    // No file: a positive status, compensation off, not an error.
    std::remove(korvo::compd::kCompdModel);
    EXPECT_EQ(InitCompData(), 0);
    EXPECT_EQ(cv->vcomp_state, 0u);

    EXPECT_TRUE(compd_->waitForOut(": 1 (correct): RetVal 0"));

    EXPECT_EQ(KillComp(), 0);
    const auto status = compd_->wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(tk::exitCode(*status), 0);
    EXPECT_LT(msgget(VtcKey(), 0), 0) << "compd removes its queue";

    // After it has gone every exchange fails at once.
    cv->vcomp_state = 1;
    ::testing::internal::CaptureStderr();
    int result = 0;
    ExpectNear(Correct({1, 2, 3}, &result), {1, 2, 3});
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, E_MESSAGE);
}

TEST_F(Compd, PlaysTheFaultsItIsToldTo) {
    tk::writeFile(korvo::compd::kCompdModel, kHandModel);
    Start({"--retval", "4", "--only", "19"});
    ASSERT_EQ(GetAttachedCompData(), 0);
    cv->vcomp_state = 1;

    // A positive RetVal: success for a correction, the plain difference for dovoloffset.
    int result = -1;
    ExpectNear(Correct({100, 200, 300}, &result), {99.993, 200.0085, 299.9985});
    EXPECT_EQ(result, 0);
    const double a[3] = {5, 7, 9}, b[3] = {1, 2, 3};
    double diff[3];
    EXPECT_EQ(dovoloffset(a, b, diff), E_MESSAGE);
    EXPECT_EQ((Vec{diff[0], diff[1], diff[2]}), (Vec{4, 5, 6}));

    // A second compd does not take over a queue that is served.
    const tk::RunResult second = tk::run({tk::binPath("compd")}, 10s);
    EXPECT_NE(second.code(), 0);
    EXPECT_NE(second.err.find("already serves"), std::string::npos) << second.err;

    // SIGTERM: compd removes its queue and exits 0.
    const auto status = compd_->stop(SIGTERM, 5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(tk::exitCode(*status), 0);
    EXPECT_LT(msgget(VtcKey(), 0), 0);
}

TEST_F(Compd, ASilentProcessLeavesTheClientToItsTimeOut) {
    // A queue left behind by a crashed run is replaced.
    ASSERT_GE(msgget(VtcKey(), IPC_CREAT | 0660), 0);
    Start({"--mute", "-v"});
    EXPECT_NE(compd_->out().find("removing the stale queue"), std::string::npos);

    ASSERT_EQ(GetAttachedCompData(), 0);
    korvo::comp::testing::SetTimeouts(1, 1);
    cv->vcomp_state = 1;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int result = 0;
    ExpectNear(Correct({1, 2, 3}, &result), {1, 2, 3});
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, E_MESSAGE);
    EXPECT_EQ(out, "Timeout: GetVTCMessage\n");
    EXPECT_TRUE(compd_->waitForOut(": 1 (correct): no reply"));

    const auto status = compd_->stop(SIGINT, 5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(tk::exitCode(*status), 0);
}

// A process that has ended and been reaped: its id names no process.
pid_t EndedProcess() {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
    return pid;
}

long QueueLength(int msqid) {
    msqid_ds st{};
    return korvo::sysv::Msgctl(msqid, IPC_STAT, &st) == 0 ? static_cast<long>(st.msg_qnum) : -1;
}

// A message of any text size for the compensation queue, laid out as a request as far as its text reaches.
struct RawRequest {
    long mtype = kVtcRequestType;
    unsigned char text[4000] = {};
};

RawRequest Request(std::int32_t client, std::int32_t command) {
    RawRequest m;
    std::memcpy(m.text + offsetof(VtcText, client_pid), &client, 4);
    std::memcpy(m.text + offsetof(VtcText, command), &command, 4);
    return m;
}

TEST_F(Compd, SurvivesMalformedRequestsAndTakesOffRepliesLeftForEndedClients) {
    Start({"-v"});
    const int msqid = msgget(VtcKey(), 0);
    ASSERT_GE(msqid, 0);
    ASSERT_EQ(GetAttachedCompData(), 0);
    cv->vcomp_state = 1;

    // Requests of the wrong size are taken off and dropped; a correction is answered as before.
    RawRequest big = Request(getpid(), kVtcCorrect);
    ASSERT_EQ(msgsnd(msqid, &big, 3000, IPC_NOWAIT), 0);
    ASSERT_EQ(msgsnd(msqid, &big, 6, IPC_NOWAIT), 0);
    EXPECT_TRUE(compd_->waitForOut("compd: request of more than 512 bytes ignored\n"));
    EXPECT_TRUE(compd_->waitForOut("compd: request of 6 bytes ignored (a request has 512)\n"));
    int result = -1;
    Correct({1, 2, 3}, &result);
    EXPECT_EQ(result, 0);

    // Replies for a client that has ended go within the housekeeping's second, with no further request.
    const pid_t gone = EndedProcess();
    RawRequest ask = Request(gone, kVtcOffsets);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(msgsnd(msqid, &ask, kVtcTextSize, IPC_NOWAIT), 0);
    ASSERT_TRUE(compd_->waitForOut("compd: " + std::to_string(gone) + ": 10 (offsets)"));
    EXPECT_TRUE(tk::waitUntil([&] { return QueueLength(msqid) == 0; }, 5s)) << compd_->out();
    EXPECT_TRUE(compd_->waitForOut("compd: replies to ended clients removed: 3\n")) << compd_->out();
    EXPECT_TRUE(compd_->running());
    EXPECT_EQ(compd_->err(), "");
}

// The queue service in this process, on a private queue: what one request costs and what becomes of it.
class CompdService : public ::testing::Test {
  protected:
    void SetUp() override {
        msqid_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(msqid_, 0);
    }
    void TearDown() override { msgctl(msqid_, IPC_RMID, nullptr); }

    static inline volatile sig_atomic_t stop_ = 0;
    int msqid_ = -1;
    korvo::compd::Compensator comp_;
};

using Outcome = korvo::compd::QueueServer::Outcome;

struct ServiceCase {
    const char *name;
    std::size_t size;  // text bytes
    bool from_me;      // client_pid is this process (else 0)
    std::int32_t command;
    Outcome outcome;
    const char *line;                    // printed on standard output
    std::optional<std::int32_t> retval;  // of the reply, when one is due
};

void PrintTo(const ServiceCase &c, std::ostream *os) {
    *os << c.name;
}

class CompdRequest : public CompdService, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(CompdRequest, CostsOneReceiveAndAtMostOneSend) {
    const ServiceCase &c = GetParam();
    korvo::compd::QueueServer server(msqid_, &comp_, korvo::compd::Faults{}, false, &stop_);
    RawRequest m = Request(c.from_me ? getpid() : 0, c.command);
    ASSERT_EQ(msgsnd(msqid_, &m, c.size, IPC_NOWAIT), 0);

    namespace sysv = korvo::sysv;
    sysv::ClearFaults();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(server.ServeOne(), c.outcome);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(sysv::CallCount(sysv::Call::kMsgrcv), 1u);
    EXPECT_EQ(sysv::CallCount(sysv::Call::kMsgsnd), c.retval.has_value() ? 1u : 0u);
    EXPECT_EQ(sysv::CallCount(sysv::Call::kMsgctl), 0u);

    if (c.retval.has_value()) {
        VtcMessage reply{};
        ASSERT_EQ(msgrcv(msqid_, &reply, kVtcTextSize, getpid(), IPC_NOWAIT),
                  static_cast<ssize_t>(kVtcTextSize));
        EXPECT_EQ(reply.text.RetVal, *c.retval);
    }
    EXPECT_EQ(QueueLength(msqid_), 0) << "the request is taken off in every case";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CompdRequest,
    ::testing::Values(ServiceCase{"Correction", kVtcTextSize, true, kVtcCorrect, Outcome::kAnswered, "", 0},
                      ServiceCase{"UnknownCommand", kVtcTextSize, true, 13, Outcome::kAnswered, "",
                                  korvo::compd::kRetUnknownCommand},
                      ServiceCase{"Oversized",
                                  kVtcTextSize + 1,
                                  true,
                                  kVtcCorrect,
                                  Outcome::kDropped,
                                  "compd: request of more than 512 bytes ignored\n",
                                  {}},
                      ServiceCase{"FarOversized",
                                  4000,
                                  true,
                                  kVtcCorrect,
                                  Outcome::kDropped,
                                  "compd: request of more than 512 bytes ignored\n",
                                  {}},
                      ServiceCase{"Short",
                                  8,
                                  true,
                                  kVtcCorrect,
                                  Outcome::kDropped,
                                  "compd: request of 8 bytes ignored (a request has 512)\n",
                                  {}},
                      ServiceCase{"NoClient",
                                  kVtcTextSize,
                                  false,
                                  kVtcCorrect,
                                  Outcome::kDropped,
                                  "compd: request with client_pid 0 ignored\n",
                                  {}},
                      ServiceCase{"Stop", kVtcTextSize, true, kVtcKill, Outcome::kStop, "", {}}),
    [](const ::testing::TestParamInfo<ServiceCase> &info) { return std::string(info.param.name); });

TEST_F(CompdService, HousekeepingTakesOffOnlyTheRepliesOfEndedClients) {
    korvo::compd::QueueServer server(msqid_, &comp_, korvo::compd::Faults{}, false, &stop_);
    const pid_t gone = EndedProcess();
    for (const pid_t client : {gone, getpid(), gone}) {
        RawRequest m = Request(client, kVtcOffsets);
        ASSERT_EQ(msgsnd(msqid_, &m, kVtcTextSize, IPC_NOWAIT), 0);
        ASSERT_EQ(server.ServeOne(), Outcome::kAnswered);
    }
    ASSERT_EQ(QueueLength(msqid_), 3);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(server.Housekeep(), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "compd: replies to ended clients removed: 2\n");
    VtcMessage mine{};
    EXPECT_EQ(msgrcv(msqid_, &mine, kVtcTextSize, getpid(), IPC_NOWAIT), static_cast<ssize_t>(kVtcTextSize))
        << "the live client's reply stays";

    // Nothing left: a second round finds nothing and says nothing.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(server.Housekeep(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
