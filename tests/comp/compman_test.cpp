// The compensation client against a scripted peer on a private queue: the bytes of every request, the
// result rules of each operation, the alarms and the states of compensation.

#include "comp/compman.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "comp/compman_testing.h"
#include "ipc/shmdata.h"
#include "ipc/sysv.h"
#include "tests/common/alloc_count.h"
#include "tests/comp/peer.h"

namespace {

using korvo::comp::test::RawMessage;
using korvo::comp::test::ScriptedPeer;

// Offsets of the request text, spelled out here so that a slip in the format header shows.
constexpr std::size_t kPid = 4, kCommand = 8, kRetVal = 12, kPos = 20, kOffset = 52, kComp = 76,
                      kLimits = 100, kCoeff = 148, kTemps = 156, kClamp = 412, kTcSelect = 436, kMode = 506,
                      kCompMode = 508, kFlag = 510;

using Vec = std::array<double, 3>;

class CompClient : public ::testing::Test {
  protected:
    void SetUp() override {
        msqid_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(msqid_, 0);
        korvo::comp::testing::Reset();
        korvo::comp::testing::UseQueue(msqid_);
        korvo::comp::testing::SetTimeouts(1, 1);
        korvo::sysv::ClearFaults();
        control_ = std::make_unique<SharedControl>();
        cv = control_.get();
    }

    void TearDown() override {
        RemoveQueue();
        peer_.reset();
        cv = nullptr;
        korvo::comp::testing::Reset();
        korvo::sysv::ClearFaults();
    }

    void Serve(ScriptedPeer::Respond respond) {
        peer_ = std::make_unique<ScriptedPeer>(msqid_, std::move(respond));
    }
    void ServeRetVal(std::int32_t retval) {
        Serve([retval](const RawMessage &r) { return ScriptedPeer::Echo(r, retval); });
    }
    void RemoveQueue() {
        if (msqid_ >= 0) msgctl(msqid_, IPC_RMID, nullptr);
        msqid_ = -1;
    }

    std::vector<RawMessage> requests() const { return peer_ ? peer_->requests() : std::vector<RawMessage>{}; }
    RawMessage lastRequest() const {
        auto all = requests();
        EXPECT_FALSE(all.empty());
        return all.empty() ? RawMessage{} : all.back();
    }

    unsigned long queued() const {
        msqid_ds st{};
        return msgctl(msqid_, IPC_STAT, &st) == 0 ? st.msg_qnum : 0;
    }

    void SetAlignment(std::int32_t state, const Vec &origin) {
        cv->align.state = state;
        for (int i = 0; i < 3; ++i)
            cv->align.origin[i] = origin[i];
        const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        for (int i = 0; i < 9; ++i)
            cv->align.rot[i] = identity[i];
    }

    int msqid_ = -1;
    std::unique_ptr<SharedControl> control_;
    std::unique_ptr<ScriptedPeer> peer_;
};

bool SigalrmIsDefault() {
    struct sigaction sa {};
    sigaction(SIGALRM, nullptr, &sa);
    return sa.sa_handler == SIG_DFL;
}

// ---- The request on the queue ----

TEST_F(CompClient, PositionRequestPlacesEveryFieldAtItsOffset) {
    // The peer answers with a position of its own and a fourth value, as the compensation process does.
    Serve([](const RawMessage &r) {
        auto reply = ScriptedPeer::Echo(r);
        const double pos[4] = {1, 2, 3, 7};
        for (int i = 0; i < 4; ++i)
            reply->putF64(kPos + 8 * i, pos[i]);
        return reply;
    });
    cv->vcomp_state = 1;
    cv->comp_mode = -3;
    cv->comp_vec[0] = 0.25, cv->comp_vec[1] = -0.5, cv->comp_vec[2] = 4.0;
    const double in[3] = {100.5, -200.25, 300.125}, offset[3] = {9, 8, 7};
    double out[3] = {}, fourth_out = 0;

    ASSERT_EQ(dovolcomp(in, 5.5, offset, 0x10002, out, &fourth_out), 0);

    const RawMessage req = lastRequest();
    EXPECT_EQ(req.mtype, 9413);
    EXPECT_EQ(req.i32(0), 0);
    EXPECT_EQ(req.i32(kPid), getpid());
    EXPECT_EQ(req.i32(kCommand), 1);
    EXPECT_EQ(req.i32(kRetVal), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(req.f64(kPos + 8 * i), in[i]);
        EXPECT_EQ(req.f64(kOffset + 8 * i), offset[i]);
        EXPECT_EQ(req.f64(kComp + 8 * i), cv->comp_vec[i]);
    }
    EXPECT_EQ(req.f64(kPos + 24), 5.5);
    EXPECT_EQ(req.i16(kMode), 2) << "the mode travels as its low 16 bits";
    EXPECT_EQ(req.i16(kCompMode), -3);

    // Mode 2 converts nothing: the reply's position and fourth value come out as they are.
    EXPECT_EQ((Vec{out[0], out[1], out[2]}), (Vec{1, 2, 3}));
    EXPECT_EQ(fourth_out, 7.0);
    EXPECT_TRUE(SigalrmIsDefault());
}

TEST_F(CompClient, ThermalRequestsWriteOnlyTheirFieldsAndKeepTheRest) {
    ServeRetVal(0);
    const double first[3] = {15, 16, 17}, second[3] = {25, 26, 27}, temps[4] = {20.0, 20.5, 21.0, 19.5},
                 clamp[3] = {1.5, 2.5, 3.5};

    ASSERT_EQ(TCLimits(first, second), 0);
    ASSERT_EQ(TCOnOff(1), 0);
    ASSERT_EQ(TCCoeff(11.5), 0);
    ASSERT_EQ(TCTemps(temps), 0);
    ASSERT_EQ(TCClamp(clamp), 0);
    ASSERT_EQ(TCUnits(2), 0);
    ASSERT_EQ(TCService(4, 999, -7), 0);
    ASSERT_EQ(TCPartSensor(3), 0);
    ASSERT_EQ(TCUnits(5), 0);

    const auto r = requests();
    ASSERT_EQ(r.size(), 9u);
    const int commands[9] = {2, 3, 4, 5, 6, 7, 14, 15, 7};
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].mtype, 9413);
        EXPECT_EQ(r[i].i32(kPid), getpid());
        EXPECT_EQ(r[i].i32(kCommand), commands[i]) << "request " << i;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r[0].f64(kLimits + 8 * i), first[i]);
        EXPECT_EQ(r[0].f64(kLimits + 24 + 8 * i), second[i]);
        EXPECT_EQ(r[4].f64(kClamp + 8 * i), clamp[i]);
    }
    EXPECT_EQ(r[1].i16(kFlag), 1);
    EXPECT_EQ(r[2].f64(kCoeff), 11.5);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(r[3].f64(kTemps + 8 * i), temps[i]);
    for (int i = 4; i < 32; ++i)
        EXPECT_EQ(r[3].f64(kTemps + 8 * i), 0.0) << "temps " << i << " was never set";
    // The units request carries the flag that the last on/off left, and everything set before it.
    EXPECT_EQ(r[5].i16(kTcSelect), 2);
    EXPECT_EQ(r[5].i16(kFlag), 1);
    EXPECT_EQ(r[5].f64(kCoeff), 11.5);
    EXPECT_EQ(r[5].f64(kTemps + 8), 20.5);
    // The service value has no field; the selector and flag do.
    EXPECT_EQ(r[6].i16(kTcSelect), 4);
    EXPECT_EQ(r[6].i16(kFlag), -7);
    EXPECT_EQ(r[7].i16(kTcSelect), 3);
    EXPECT_EQ(r[7].i16(kFlag), -7);
    EXPECT_EQ(r[8].i16(kTcSelect), 5);
    EXPECT_EQ(r[8].i16(kFlag), -7) << "the flag is now the one the service request left";
}

TEST_F(CompClient, OnlyTheLoadRequestStartsFromACleanText) {
    Serve([](const RawMessage &r) {
        auto reply = ScriptedPeer::Echo(r);
        reply->putI16(kMode, 0);  // load status: loaded
        return reply;
    });
    cv->vcomp_state = 1;
    cv->comp_mode = 9;
    const double temps[4] = {21, 22, 23, 24}, p[3] = {1, 2, 3};
    double out[3], fourth;
    ASSERT_EQ(TCTemps(temps), 0);
    ASSERT_EQ(TCOnOff(1), 0);
    ASSERT_EQ(dovolcomp(p, 4, p, 1, out, &fourth), 0);

    ASSERT_EQ(reloadcomp(), 0);
    RawMessage reload = lastRequest();
    EXPECT_EQ(reload.i32(kCommand), 12);
    EXPECT_EQ(reload.f64(kTemps), 21.0);
    EXPECT_EQ(reload.i16(kFlag), 1);
    EXPECT_EQ(reload.i16(kCompMode), 9);

    ASSERT_EQ(loadcomp(), 0);
    RawMessage load = lastRequest();
    EXPECT_EQ(load.mtype, 9413);
    EXPECT_EQ(load.i32(kPid), getpid());
    EXPECT_EQ(load.i32(kCommand), 11);
    for (std::size_t off = 0; off < kVtcTextSize; ++off) {
        if (off >= kPid && off < kCommand + 4) continue;
        ASSERT_EQ(load.text[off], 0) << "byte " << off << " of the load request";
    }
}

TEST_F(CompClient, AnExchangeAllocatesNothing) {
    if (!korvo_alloc_counting()) GTEST_SKIP() << "the sanitizers' allocator cannot be counted";
    // Every allocation of the process is counted; the scripted peer keeps its requests in room it took
    // at its start, so whatever is counted is the client's.
    ServeRetVal(0);
    cv->vcomp_state = 1;
    const double in[3] = {1, 2, 3}, offset[3] = {};
    double out[3], fourth;
    ASSERT_EQ(dovolcomp(in, 0.0, offset, 0, out, &fourth), 0);

    const unsigned long before = korvo_alloc_count();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(dovolcomp(in, 0.0, offset, 0, out, &fourth), 0);
    EXPECT_EQ(korvo_alloc_count() - before, 0u);
}

// ---- Result rules ----

struct RetValCase {
    std::int32_t retval;
    int get;        // GetVTCMessage
    int operation;  // an ordinary operation (dovolcomp, comp_offsets, TCCoeff)
    int offset_op;  // dovoloffset
};

void PrintTo(const RetValCase &c, std::ostream *os) {
    *os << "RetVal " << c.retval;
}

class CompRetVal : public CompClient, public ::testing::WithParamInterface<RetValCase> {};

TEST_P(CompRetVal, PositiveIsSuccessExceptForTheDifference) {
    const RetValCase c = GetParam();
    // Every reply carries the same recognisable values in the fields the operations read.
    Serve([c](const RawMessage &r) {
        auto reply = ScriptedPeer::Echo(r, c.retval);
        for (int i = 0; i < 4; ++i)
            reply->putF64(kPos + 8 * i, 100 + i);
        for (int i = 0; i < 3; ++i) {
            reply->putF64(kOffset + 8 * i, 200 + i);
            reply->putF64(kComp + 8 * i, 300 + i);
        }
        return reply;
    });
    cv->vcomp_state = 1;
    const double in[3] = {1, 2, 3}, a[3] = {10, 20, 30}, b[3] = {1, 1, 1}, zero[3] = {};

    ASSERT_EQ(SendVTCMessage(), 0);
    EXPECT_EQ(GetVTCMessage(), c.get);

    double out[3] = {-1, -1, -1}, fourth = -1;
    EXPECT_EQ(dovolcomp(in, 9.0, zero, 2, out, &fourth), c.operation);
    const bool ok = c.operation == 0;
    EXPECT_EQ((Vec{out[0], out[1], out[2]}), ok ? (Vec{100, 101, 102}) : (Vec{1, 2, 3}));
    EXPECT_EQ(fourth, ok ? 103.0 : 9.0);

    double offs[3] = {-1, -1, -1};
    EXPECT_EQ(comp_offsets(offs), c.operation);
    EXPECT_EQ((Vec{offs[0], offs[1], offs[2]}), ok ? (Vec{200, 201, 202}) : (Vec{-1, -1, -1}));

    EXPECT_EQ(TCCoeff(1.0), c.operation);

    double diff[3] = {-1, -1, -1};
    EXPECT_EQ(dovoloffset(a, b, diff), c.offset_op);
    const Vec expected = c.retval == 0 ? Vec{300, 301, 302} : c.retval > 0 ? Vec{9, 19, 29} : Vec{-1, -1, -1};
    EXPECT_EQ((Vec{diff[0], diff[1], diff[2]}), expected);
    EXPECT_EQ(lastRequest().i32(kCommand), 19);
}

INSTANTIATE_TEST_SUITE_P(Replies, CompRetVal,
                         ::testing::Values(RetValCase{0, 0, 0, 0}, RetValCase{3, 3, 0, E_MESSAGE},
                                           RetValCase{4, 4, 0, E_MESSAGE},
                                           RetValCase{-5, -5, E_MESSAGE, E_MESSAGE}),
                         [](const auto &info) {
                             const int v = info.param.retval;
                             return (v < 0 ? "Minus" : "") + std::to_string(v < 0 ? -v : v);
                         });

// ---- dovolcomp's conversions ----

struct ModeCase {
    std::uint32_t vcomp_state;
    int mode;
    Vec in;
    Vec sent;  // position in the request (unused when compensation is off)
    Vec out;
};

void PrintTo(const ModeCase &c, std::ostream *os) {
    *os << "vcomp_state " << c.vcomp_state << ", mode " << c.mode;
}

class CompModes : public CompClient, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CompModes, ConvertBeforeAndAfterWithTheControlBlockAlignment) {
    const ModeCase c = GetParam();
    // A compensation process that moves every position by +0.5 in x.
    Serve([](const RawMessage &r) {
        auto reply = ScriptedPeer::Echo(r);
        reply->putF64(kPos, r.f64(kPos) + 0.5);
        return reply;
    });
    SetAlignment(1, {10, 20, 30});
    cv->vcomp_state = c.vcomp_state;
    const double offset[3] = {0, 0, 0};
    double in[3] = {c.in[0], c.in[1], c.in[2]}, out[3], fourth = 0;

    EXPECT_EQ(dovolcomp(in, 5.0, offset, c.mode, out, &fourth), 0);
    EXPECT_EQ((Vec{out[0], out[1], out[2]}), c.out);
    EXPECT_EQ(fourth, 5.0);
    if (c.vcomp_state == 0) {
        EXPECT_TRUE(requests().empty()) << "nothing is sent while compensation is off";
    } else {
        const RawMessage req = lastRequest();
        EXPECT_EQ((Vec{req.f64(kPos), req.f64(kPos + 8), req.f64(kPos + 16)}), c.sent);
    }

    // The output may be the input array.
    EXPECT_EQ(dovolcomp(in, 5.0, offset, c.mode, in, &fourth), 0);
    EXPECT_EQ((Vec{in[0], in[1], in[2]}), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    AlignmentInForce, CompModes,
    ::testing::Values(ModeCase{0, 0, {11, 22, 33}, {}, {1, 2, 3}},              // machine in, part out
                      ModeCase{0, 1, {1, 2, 3}, {}, {11, 22, 33}},              // part in, machine out
                      ModeCase{0, 2, {11, 22, 33}, {}, {11, 22, 33}},           // no conversion
                      ModeCase{1, 0, {11, 22, 33}, {11, 22, 33}, {1.5, 2, 3}},  // corrected in machine
                      ModeCase{1, 1, {1, 2, 3}, {11, 22, 33}, {11.5, 22, 33}},
                      ModeCase{1, -7, {11, 22, 33}, {11, 22, 33}, {11.5, 22, 33}}));

TEST_F(CompClient, WithoutAlignmentEveryModePassesThePositionThrough) {
    SetAlignment(0, {10, 20, 30});
    const double in[3] = {11, 22, 33}, offset[3] = {};
    for (int mode : {0, 1, 2}) {
        double out[3], fourth;
        EXPECT_EQ(dovolcomp(in, 1.0, offset, mode, out, &fourth), 0);
        EXPECT_EQ((Vec{out[0], out[1], out[2]}), (Vec{11, 22, 33})) << "mode " << mode;
    }
}

TEST_F(CompClient, OffOperationsAnswerLocallyAndSendNothing) {
    Serve([](const RawMessage &r) { return ScriptedPeer::Echo(r); });
    const double a[3] = {5, 7, 9}, b[3] = {1, 2, 3};
    double diff[3], offs[3] = {8, 8, 8};
    EXPECT_EQ(dovoloffset(a, b, diff), 0);
    EXPECT_EQ((Vec{diff[0], diff[1], diff[2]}), (Vec{4, 5, 6}));
    EXPECT_EQ(comp_offsets(offs), 0);
    EXPECT_EQ((Vec{offs[0], offs[1], offs[2]}), (Vec{0, 0, 0}));
    EXPECT_TRUE(requests().empty());
}

// ---- Failures of the exchange ----

TEST_F(CompClient, AReplyForAnotherProcessStaysQueuedAndTheReceiveTimesOut) {
    // The peer answers, but types the reply with another process's id.
    Serve([](const RawMessage &r) {
        auto reply = ScriptedPeer::Echo(r);
        reply->mtype = r.i32(kPid) + 1;
        return reply;
    });
    SetAlignment(1, {10, 20, 30});
    cv->vcomp_state = 1;
    const double in[3] = {11, 22, 33}, offset[3] = {};
    double out[3], fourth;

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int result = dovolcomp(in, 5.0, offset, 0, out, &fourth);
    const std::string out_text = ::testing::internal::GetCapturedStdout();
    const std::string err_text = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, E_MESSAGE);
    EXPECT_EQ(out_text, "Timeout: GetVTCMessage\n");
    EXPECT_EQ(err_text, "compman:GetVTCMessage: " + std::string(strerror(EINTR)) + "\n");
    // The uncorrected position still comes out, in part coordinates.
    EXPECT_EQ((Vec{out[0], out[1], out[2]}), (Vec{1, 2, 3}));
    EXPECT_EQ(fourth, 5.0);
    EXPECT_TRUE(SigalrmIsDefault());
    EXPECT_EQ(alarm(0), 0u) << "no alarm is left pending";
    EXPECT_EQ(queued(), 1u) << "the other process's reply is still on the queue";
}

TEST_F(CompClient, AFailedSendReportsAndDoesNotWaitForAReply) {
    ServeRetVal(0);
    korvo::sysv::FailCall(korvo::sysv::Call::kMsgsnd, 1, EIDRM);
    const unsigned long receives = korvo::sysv::CallCount(korvo::sysv::Call::kMsgrcv);

    ::testing::internal::CaptureStderr();
    const int result = TCOnOff(1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "compman: " + std::string(strerror(EIDRM)) + "\n");
    EXPECT_EQ(result, E_MESSAGE);
    // The one receive is the look for late replies before the send, which finds none; none follows it.
    EXPECT_EQ(korvo::sysv::CallCount(korvo::sysv::Call::kMsgrcv), receives + 1);
    EXPECT_TRUE(SigalrmIsDefault());
}

// The send: tried without waiting first; only a send that would block waits, under its alarm.
struct SendCase {
    const char *name;
    bool full_queue;  // the queue really has no room (one message fills it)
    int fail_first;   // errno injected into the first msgsnd, or 0
    int result;
    unsigned long sends;
    int printed;      // the errno whose text is printed, or 0
    bool alarm_used;  // SIGALRM default afterwards and the earlier alarm replaced; else both untouched
};

class CompSend : public CompClient, public ::testing::WithParamInterface<SendCase> {};

void PrintTo(const SendCase &c, std::ostream *os) {
    *os << c.name;
}

TEST_P(CompSend, OnlyASendThatWouldBlockWaitsUnderTheAlarm) {
    const SendCase &c = GetParam();
    if (c.full_queue) {
        msqid_ds st{};
        ASSERT_EQ(msgctl(msqid_, IPC_STAT, &st), 0);
        st.msg_qbytes = kVtcTextSize;
        ASSERT_EQ(msgctl(msqid_, IPC_SET, &st), 0);
        RawMessage filler{};
        filler.mtype = 1;
        ASSERT_EQ(msgsnd(msqid_, &filler, kVtcTextSize, IPC_NOWAIT), 0);
    }
    if (c.fail_first != 0) korvo::sysv::FailCall(korvo::sysv::Call::kMsgsnd, 1, c.fail_first);
    // What the process had before: an ignored SIGALRM and an alarm far off.
    signal(SIGALRM, SIG_IGN);
    alarm(1000);

    ::testing::internal::CaptureStderr();
    const int result = SendVTCMessage();
    const std::string err = ::testing::internal::GetCapturedStderr();
    struct sigaction after {};
    sigaction(SIGALRM, nullptr, &after);
    const unsigned pending = alarm(0);
    signal(SIGALRM, SIG_DFL);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(korvo::sysv::CallCount(korvo::sysv::Call::kMsgsnd), c.sends);
    EXPECT_EQ(err, c.printed == 0 ? std::string() : "compman: " + std::string(strerror(c.printed)) + "\n");
    if (c.alarm_used) {
        EXPECT_EQ(after.sa_handler, SIG_DFL);
        EXPECT_EQ(pending, 0u) << "the exchange's alarm replaced the earlier one and is gone";
    } else {
        EXPECT_EQ(after.sa_handler, SIG_IGN) << "a send that did not wait touched SIGALRM";
        EXPECT_GT(pending, 900u) << "a send that did not wait touched the alarm";
    }
    RawMessage req{};
    const bool queued_request = msgrcv(msqid_, &req, kVtcTextSize, kVtcRequestType, IPC_NOWAIT) >= 0;
    EXPECT_EQ(queued_request, c.result == 0);
}

INSTANTIATE_TEST_SUITE_P(Sends, CompSend,
                         ::testing::Values(SendCase{"RoomOnTheQueue", false, 0, 0, 1, 0, false},
                                           SendCase{"WouldBlockThenRoom", false, EAGAIN, 0, 2, 0, true},
                                           SendCase{"FullUntilTheAlarm", true, 0, E_MESSAGE, 2, EINTR, true},
                                           SendCase{"RefusedAtOnce", false, EIDRM, E_MESSAGE, 1, EIDRM,
                                                    false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CompClient, TheStopRequestIsQueuedWithoutWaiting) {
    // Nobody serves the queue: KillComp must still return at once.
    const unsigned long receives = korvo::sysv::CallCount(korvo::sysv::Call::kMsgrcv);
    EXPECT_EQ(KillComp(), 0);
    EXPECT_EQ(korvo::sysv::CallCount(korvo::sysv::Call::kMsgrcv), receives);
    RawMessage req;
    ASSERT_EQ(msgrcv(msqid_, &req, kVtcTextSize, 0, IPC_NOWAIT), static_cast<ssize_t>(kVtcTextSize));
    EXPECT_EQ(req.mtype, 9413);
    EXPECT_EQ(req.i32(kCommand), 16);
    EXPECT_EQ(req.i32(kPid), getpid());

    RemoveQueue();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(KillComp(), E_MESSAGE);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("compman: "), std::string::npos);
}

// ---- Compensation states ----

struct InitCase {
    const char *name;
    std::int32_t retval;
    std::int16_t status;
    int result;
    std::uint32_t state;
};

void PrintTo(const InitCase &c, std::ostream *os) {
    *os << c.name;
}

class CompInit : public CompClient, public ::testing::WithParamInterface<InitCase> {};

TEST_P(CompInit, TheLoadStatusDecidesTheStartingState) {
    const InitCase c = GetParam();
    Serve([c](const RawMessage &r) {
        auto reply = ScriptedPeer::Echo(r, c.retval);
        reply->putI16(kMode, c.status);
        return reply;
    });
    cv->vcomp_state = 7;
    EXPECT_EQ(InitCompData(), c.result);
    EXPECT_EQ(cv->vcomp_state, c.state);

    // comp_force can switch on again only what the load switched on.
    EXPECT_EQ(comp_force(0), 0);
    EXPECT_EQ(cv->vcomp_state, 0u);
    EXPECT_EQ(comp_force(1), 0);
    EXPECT_EQ(cv->vcomp_state, c.state);
    cv->vcomp_state = 9;
    EXPECT_EQ(comp_force(1), 0);
    EXPECT_EQ(cv->vcomp_state, c.state == 1 ? 1u : 9u);
}

INSTANTIATE_TEST_SUITE_P(Loads, CompInit,
                         ::testing::Values(InitCase{"Loaded", 0, 0, 0, 1}, InitCase{"NoData", 0, 3, 0, 0},
                                           InitCase{"Malformed", 0, -2, kCompLoadFailed, 0},
                                           InitCase{"Refused", -5, 0, kCompLoadFailed, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CompClient, LoadStatusIsTheSignedModeOfTheReply) {
    Serve([](const RawMessage &r) {
        auto reply = ScriptedPeer::Echo(r, 2);
        reply->putI16(kMode, -2);
        return reply;
    });
    EXPECT_EQ(loadcomp(), -2);
    EXPECT_EQ(reloadcomp(), -2);
}

TEST_F(CompClient, ToggleStoresAnyStateAndHandsBackTheOldOne) {
    cv->vcomp_state = 1;
    int old = -1;
    EXPECT_EQ(comp_toggle(5, &old), 0);
    EXPECT_EQ(old, 1);
    EXPECT_EQ(cv->vcomp_state, 5u);
    EXPECT_EQ(comp_toggle(0, &old), 0);
    EXPECT_EQ(old, 5);
    EXPECT_EQ(cv->vcomp_state, 0u);
    EXPECT_EQ(RemoveComp(), 0);
    EXPECT_EQ(RemoveCompData(), 0);
}

// ---- The thermal report ----

TEST_F(CompClient, TheReportsShortAndFullForms) {
    Serve([](const RawMessage &r) {
        auto reply = ScriptedPeer::Echo(r);
        reply->putF64(kCoeff, 11.5);
        for (int i = 0; i < 16; ++i)
            reply->putF64(kTemps + 8 * i, 100 + i);
        reply->putI16(kTcSelect, -1);
        return reply;
    });
    const double untouched = -42;
    auto fresh = [&](std::array<std::array<double, 4>, 4> &g) {
        for (auto &grp : g)
            grp.fill(untouched);
    };
    std::array<std::array<double, 4>, 4> g;

    fresh(g);
    int form = 0, status2 = 77;
    ASSERT_EQ(TCReport(&form, &status2, g[0].data(), g[1].data(), g[2].data(), g[3].data()), 0);
    EXPECT_EQ(lastRequest().i32(kCommand), 8);
    EXPECT_EQ(form, 0);
    EXPECT_EQ(g[0][0], 11.5);
    for (int i = 1; i < 16; ++i)
        EXPECT_EQ(g[i / 4][i % 4], untouched) << "value " << i;

    fresh(g);
    form = 1;
    ASSERT_EQ(TCReport(&form, &status2, g[0].data(), g[1].data(), g[2].data(), g[3].data()), 0);
    EXPECT_EQ(lastRequest().i32(kCommand), 9);
    EXPECT_EQ(form, -1);
    EXPECT_EQ(status2, 0);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(g[i / 4][i % 4], 100.0 + i) << "value " << i;

    // A refused report writes nothing.
    peer_->setRespond([](const RawMessage &r) { return ScriptedPeer::Echo(r, -1); });
    fresh(g);
    form = 3, status2 = 77;
    EXPECT_EQ(TCReport(&form, &status2, g[0].data(), g[1].data(), g[2].data(), g[3].data()), E_MESSAGE);
    EXPECT_EQ(form, 3);
    EXPECT_EQ(status2, 77);
    EXPECT_EQ(g[0][0], untouched);
}

// ---- Each reply belongs to its own request ----

// Polls `done` until it holds, at most 5 s.
template <typename F>
bool WaitFor(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A compensation process that answers a position request with x + 0.5, so that an answer shows which
// request it belongs to.
std::optional<RawMessage> PlusHalf(const RawMessage &r) {
    auto reply = ScriptedPeer::Echo(r);
    reply->putF64(kPos, r.f64(kPos) + 0.5);
    return reply;
}

class CompReplies : public CompClient {
  protected:
    void SetUp() override {
        CompClient::SetUp();
        cv->vcomp_state = 1;
    }
    // dovolcomp of (x, 0, 0) without conversion: x as corrected, or NaN when the exchange failed.
    static double Correct(double x) {
        const double in[3] = {x, 0, 0}, zero[3] = {};
        double out[3], fourth;
        return dovolcomp(in, 0.0, zero, 2, out, &fourth) == 0 ? out[0] : std::nan("");
    }
    // A message of `size` text bytes typed with this process's id, as a reply.
    void PutReply(int q, std::size_t size, double x) {
        unsigned char text[1024] = {};
        std::memcpy(text + kPos, &x, sizeof x);
        struct {
            long mtype;
            unsigned char text[1024];
        } m{};
        m.mtype = getpid();
        std::memcpy(m.text, text, sizeof text);
        ASSERT_EQ(msgsnd(q, &m, size, 0), 0);
    }
};

TEST_F(CompReplies, ALateReplyWaitingBeforeTheRequestIsDropped) {
    // The answer to an earlier request that came after its time-out.
    PutReply(msqid_, kVtcTextSize, 999.0);
    Serve(PlusHalf);
    EXPECT_EQ(Correct(1.0), 1.5);
    EXPECT_EQ(Correct(2.0), 2.5);
    EXPECT_EQ(queued(), 0u);
    EXPECT_FALSE(CompLinkLost());
}

TEST_F(CompReplies, AReplyOfTheWrongSizeIsTakenOffAndFailsOnlyItsExchange) {
    for (const std::size_t size : {std::size_t{600}, std::size_t{511}, std::size_t{100}, std::size_t{0}}) {
        SCOPED_TRACE("reply of " + std::to_string(size) + " bytes");
        // One request answered with a text of the wrong size, the next ones as usual.
        std::thread peer([this, size] {
            RawMessage request;
            ASSERT_GE(msgrcv(msqid_, &request, kVtcTextSize, kVtcRequestType, 0), 0);
            PutReply(msqid_, size, 777.0);
        });
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(std::isnan(Correct(1.0)));
        const std::string err = ::testing::internal::GetCapturedStderr();
        peer.join();
        EXPECT_NE(err.find("compman:GetVTCMessage"), std::string::npos) << err;
        EXPECT_EQ(queued(), 0u) << "the bad reply stays on the queue";
        EXPECT_FALSE(CompLinkLost()) << "a process that answers is not lost";
        Serve(PlusHalf);
        EXPECT_EQ(Correct(3.0), 3.5);
        // Removing the queue ends the scripted peer's thread; the next case gets a fresh queue.
        RemoveQueue();
        peer_.reset();
        msqid_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(msqid_, 0);
        korvo::comp::testing::UseQueue(msqid_);
    }
}

// ---- A lost compensation process ----

TEST_F(CompReplies, AfterOneTimeOutNoExchangeWaitsUntilTheProbeIsAnswered) {
    // Nobody serves the queue: the first exchange pays the time-out.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(std::isnan(Correct(1.0)));
    EXPECT_TRUE(CompLinkLost());

    // Until the next look, exchanges fail at once: nothing is sent and no alarm is set.
    korvo::comp::testing::SetRecheckInterval(std::chrono::hours(1));
    const unsigned long sends = korvo::sysv::CallCount(korvo::sysv::Call::kMsgsnd);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(std::isnan(Correct(2.0)));
    EXPECT_EQ(korvo::sysv::CallCount(korvo::sysv::Call::kMsgsnd), sends);
    EXPECT_EQ(alarm(0), 0u);
    EXPECT_EQ(queued(), 1u) << "only the request that timed out";

    // The look leaves one probe on the queue, and only one however often it looks.
    korvo::comp::testing::SetRecheckInterval(std::chrono::milliseconds(0));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(std::isnan(Correct(3.0)));
    EXPECT_EQ(korvo::sysv::CallCount(korvo::sysv::Call::kMsgsnd), sends + 1);
    EXPECT_EQ(queued(), 2u);
    const std::string said = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "Timeout: GetVTCMessage\n") << "one time-out for the loss";

    // A compensation process takes both requests and answers them in order: the late answer and the
    // probe's are dropped, and every later correction is its own request's.
    Serve(PlusHalf);
    double x = std::nan("");
    EXPECT_TRUE(WaitFor([&] { return !std::isnan(x = Correct(4.0)); }));
    EXPECT_EQ(x, 4.5);
    EXPECT_FALSE(CompLinkLost());
    for (double v : {5.0, 6.0, 7.0})
        EXPECT_EQ(Correct(v), v + 0.5);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(CompReplies, ALateAnswerOfTheTimedOutRequestDoesNotEndTheLoss) {
    // The peer answers the first request only once the client has timed out on it, and the rest at once.
    std::atomic<int> answered{0};
    std::atomic<bool> timed_out{false};
    Serve([&answered, &timed_out](const RawMessage &r) {
        if (answered++ == 0) WaitFor([&] { return timed_out.load(); });
        return PlusHalf(r);
    });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(std::isnan(Correct(1.0)));
    timed_out = true;
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(CompLinkLost());
    korvo::comp::testing::SetRecheckInterval(std::chrono::milliseconds(0));
    double x = std::nan("");
    EXPECT_TRUE(WaitFor([&] { return !std::isnan(x = Correct(2.0)); }));
    EXPECT_EQ(x, 2.5);
    for (double v : {3.0, 4.0})
        EXPECT_EQ(Correct(v), v + 0.5);
}

// The probe of a lost link is a correction of the last position asked for, never the request that was
// refused: a refused request that changes the compensation process's state must not take effect later.
struct ProbeCase {
    const char *name;
    bool corrected_before;  // a correction at (6, 0, 0) was the last exchange before the loss
    double probe_x;         // the position the probe must ask for
};

void PrintTo(const ProbeCase &c, std::ostream *os) {
    *os << c.name;
}

class CompProbe : public CompReplies, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(CompProbe, IsACorrectionOfTheLastPositionAndNoRefusedRequestArrives) {
    const ProbeCase &c = GetParam();
    // A compensation process that answers nothing: the first exchange times out and the link is lost.
    Serve([](const RawMessage &) { return std::optional<RawMessage>{}; });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    if (c.corrected_before)
        EXPECT_TRUE(std::isnan(Correct(6.0)));
    else
        EXPECT_EQ(TCOnOff(1), E_MESSAGE);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(CompLinkLost());

    // During the loss every request that changes the process's state is refused; the look for the process
    // that comes with one of them sends the probe.
    korvo::comp::testing::SetRecheckInterval(std::chrono::milliseconds(0));
    const double temps[4] = {21, 22, 23, 24};
    EXPECT_EQ(loadcomp(), E_MESSAGE);
    EXPECT_EQ(TCCoeff(11.5), E_MESSAGE);
    EXPECT_EQ(TCTemps(temps), E_MESSAGE);
    EXPECT_EQ(reloadcomp(), E_MESSAGE);
    ASSERT_TRUE(WaitFor([&] { return requests().size() >= 2; })) << "no probe";
    const std::vector<RawMessage> seen = requests();
    ASSERT_EQ(seen.size(), 2u) << "one probe, however often the client looked";
    const RawMessage &p = seen[1];
    EXPECT_EQ(p.mtype, kVtcRequestType);
    EXPECT_EQ(p.i32(kPid), getpid());
    EXPECT_EQ(p.i32(kCommand), kVtcCorrect);
    EXPECT_EQ(p.f64(kPos), c.probe_x);
    EXPECT_EQ(p.f64(kPos + 8), 0.0);
    EXPECT_EQ(p.f64(kPos + 16), 0.0);
    EXPECT_EQ(p.f64(kCoeff), 0.0) << "a field of a refused request went out";
    EXPECT_EQ(p.f64(kTemps), 0.0) << "a field of a refused request went out";

    // The process answers again and the link recovers. Besides the request that timed out (sent before
    // the loss), it has been sent nothing but corrections.
    peer_->setRespond(PlusHalf);
    double x = std::nan("");
    EXPECT_TRUE(WaitFor([&] { return !std::isnan(x = Correct(7.0)); }));
    EXPECT_EQ(x, 7.5);
    EXPECT_FALSE(CompLinkLost());
    const std::vector<RawMessage> all = requests();
    EXPECT_EQ(all[0].i32(kCommand), c.corrected_before ? kVtcCorrect : kVtcOnOff);
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_EQ(all[i].i32(kCommand), kVtcCorrect) << "request " << i;
}

INSTANTIATE_TEST_SUITE_P(Probes, CompProbe,
                         ::testing::Values(ProbeCase{"AfterACorrection", true, 6.0},
                                           ProbeCase{"BeforeAnyCorrection", false, 0.0}));

TEST_F(CompReplies, ANewQueueUnderTheKeyIsFoundAgain) {
    char path[] = "/tmp/compman-key-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const key_t key = ftok(path, 'q');
    RemoveQueue();
    msqid_ = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(msqid_, 0);
    korvo::comp::testing::UseQueue(msqid_, key);
    korvo::comp::testing::SetRecheckInterval(std::chrono::milliseconds(0));
    Serve(PlusHalf);
    EXPECT_EQ(Correct(1.0), 1.5);

    // The compensation process goes away with its queue: the send fails at once.
    RemoveQueue();
    peer_.reset();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(std::isnan(Correct(2.0)));
    EXPECT_TRUE(std::isnan(Correct(2.0)));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(CompLinkLost());

    // A new one makes a new queue under the same key.
    msqid_ = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(msqid_, 0);
    Serve(PlusHalf);
    double x = std::nan("");
    EXPECT_TRUE(WaitFor([&] { return !std::isnan(x = Correct(3.0)); }));
    EXPECT_EQ(x, 3.5);
    EXPECT_FALSE(CompLinkLost());
    EXPECT_EQ(Correct(4.0), 4.5);
    unlink(path);
}

}  // namespace
