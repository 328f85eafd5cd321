// The compensation client talking to the compd program over the real compensation queue of the build's
// ROOT: attaching, loading the model file, corrections, the fault options and the ways compd ends.

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "comp/compman.h"
#include "comp/compman_testing.h"
#include "ipc/shmdata.h"
#include "suite/compd/model.h"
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
constexpr char kHandModel[] = "scale 10 -20 5\nsquareness 30 0 -15\n";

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

    // Thermal expansion of the X scale: 10 ppm/K at 22 C adds 20 ppm of x.
    const double temps[4] = {22, 20, 20, 20};
    ASSERT_EQ(TCCoeff(10.0), 0);
    ASSERT_EQ(TCTemps(temps), 0);
    ASSERT_EQ(TCOnOff(1), 0);
    ExpectNear(Correct({100, 200, 300}), {99.995, 200.0085, 299.9985});
    double offs[3];
    ASSERT_EQ(comp_offsets(offs), 0);
    ExpectNear({offs[0], offs[1], offs[2]}, {-0.005, 0.0085, -0.0015});

    // A malformed file: the reload reports it, compd names the line, the model in force stays.
    tk::writeFile(korvo::compd::kCompdModel, "scale 1 2 3\nsquareness 1 2\n");
    EXPECT_EQ(reloadcomp(), korvo::compd::kLoadMalformed);
    EXPECT_TRUE(compd_->waitForOut(std::string(korvo::compd::kCompdModel) + ":2: "));
    ExpectNear(Correct({100, 200, 300}), {99.995, 200.0085, 299.9985});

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

TEST_F(Compd, RepliesLeftForEndedClientsAreClearedBeforeTheyFillTheQueue) {
    Start({"-v"});
    const int msqid = msgget(VtcKey(), 0);
    ASSERT_GE(msqid, 0);
    // A small queue: eight texts.
    msqid_ds st{};
    ASSERT_EQ(msgctl(msqid, IPC_STAT, &st), 0);
    st.msg_qbytes = 8 * kVtcTextSize;
    ASSERT_EQ(msgctl(msqid, IPC_SET, &st), 0);

    // A client that has ended.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);

    VtcMessage request{};
    request.mtype = kVtcRequestType;
    request.text.client_pid = gone;
    request.text.command = kVtcOffsets;
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(msgsnd(msqid, &request, kVtcTextSize, IPC_NOWAIT), 0);
        ASSERT_TRUE(tk::waitUntil(
            [&] {
                msqid_ds now{};
                return msgctl(msqid, IPC_STAT, &now) == 0 && now.msg_lspid == compd_->pid() &&
                       now.msg_qnum == static_cast<msgqnum_t>(i % 5);
            },
            5s))
            << "after request " << i << ": " << compd_->out();
    }
    EXPECT_TRUE(compd_->waitForOut("5 replies to ended clients removed"));
}

}  // namespace
