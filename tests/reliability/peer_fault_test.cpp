// Peers that crash, stall, answer late or send malformed messages, and korvo itself killed: each test is one
// row of the fault table (fault_report.h), and every row is asserted.

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "comp/vtc_message.h"
#include "ipc/keys.h"
#include "ipc/msg_record.h"
#include "ipc/pointman.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "ipc/sys_message.h"
#include "ipc/sysv.h"
#include "support/paths.h"
#include "tests/core/cell.h"
#include "tests/reliability/fault_report.h"

namespace korvo::reliability {
namespace {

using namespace std::chrono_literals;
using core::test::CellTest;
using testkit::waitUntil;

constexpr double kExact = 1e-9;

// The compensation model the cell's compd loads (suite/compd/compd.model), written out by hand: scale
// errors 12, -8.5, 4 ppm and squareness errors XY 25, XZ -10, YZ 15 microradians, thermal correction off.
struct Vec3 {
    double x, y, z;
};
Vec3 Compensated(double x, double y, double z) {
    return {x - 12e-6 * x - 25e-6 * y + 10e-6 * z, y + 8.5e-6 * y - 15e-6 * z, z - 4e-6 * z};
}

bool Near(const double v[3], Vec3 e, double tol) {
    return std::fabs(v[0] - e.x) < tol && std::fabs(v[1] - e.y) < tol && std::fabs(v[2] - e.z) < tol;
}

std::string Show(const double v[3]) {
    std::ostringstream s;
    s.precision(10);
    s << v[0] << "," << v[1] << "," << v[2];
    return s.str();
}

std::size_t Count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The compensation process's queue as a client finds it by its key; -1 while there is none.
int CompQueue() {
    return korvo::sysv::Msgget(korvo::sysv::Ftok(korvo::paths::kVtcKey, korvo::keys::kCompQueue), 0);
}

long Queued(int qid) {
    msqid_ds st{};
    return korvo::sysv::Msgctl(qid, IPC_STAT, &st) == 0 ? static_cast<long>(st.msg_qnum) : -1;
}

// The process's first child, 0 while it has none.
pid_t ChildOf(pid_t parent) {
    const std::string p = std::to_string(parent);
    return std::atoi(testkit::readFile("/proc/" + p + "/task/" + p + "/children").c_str());
}

// Gone, or a zombie that nobody has reaped yet: in either case no longer running.
bool Ended(pid_t pid) {
    const std::string stat = testkit::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

class PeerFaults : public CellTest {
  protected:
    void SetUp() override {
        CellTest::SetUp();
        lost_ = binPath("korvo") + ": compensation process lost: positions go on uncompensated\n";
        back_ = binPath("korvo") + ": compensation process answers again: positions compensated\n";
    }

    static std::string binPath(const std::string &name) { return testkit::binPath(name); }

    long Strobes() { return std::stol(State("strobes")); }
    // Waits until the board has seen `n` more polls of korvo (each poll strobes latch 3 once).
    bool WaitPolls(long n, testkit::Millis bound = 10s) {
        const long from = Strobes();
        return waitUntil([&] { return Strobes() >= from + n; }, bound);
    }

    // Compensation on, and korvo publishing the compensated position of (x, y, z).
    bool CompensatedAt(double x, double y, double z, testkit::Millis bound = 5s) {
        Ctl("pos " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z));
        return waitUntil([&] { return Near(cv->cur_xyz, Compensated(x, y, z), kExact); }, bound);
    }

    // A probe contact on the block's top face at (x, y): the point korvo reports, or nullopt; *at is the
    // position the board latched (its counts in millimetres).
    std::optional<PointRecord> Touch(double x, double y, Vec3 *at) {
        Ctl("pos " + std::to_string(x) + " " + std::to_string(y) + " 20");
        if (!waitUntil([&] { return State("armed") == "1"; }, 3s)) return std::nullopt;
        const std::string reply =
            Ctl("probe " + std::to_string(x) + " " + std::to_string(y) + " 20 0 0 -1 20");
        long c[3] = {};
        if (std::sscanf(kvboard::reply_field(reply, "counts").c_str(), "%ld,%ld,%ld", &c[0], &c[1], &c[2]) !=
            3)
            return std::nullopt;
        *at = {c[0] / 1000.0, c[1] / 1000.0, c[2] / 1000.0};
        if (ReportsUntil(5, 3s) != std::vector<int>{5}) return std::nullopt;
        return NextPoint();
    }

    std::string lost_, back_;
};

// ---- The compensation process ----

TEST_F(PeerFaults, CompensationProcessStalledAnswersLateThenAsUsual) {
    ASSERT_TRUE(StartKorvo());
    cv->vcomp_state = 1;
    ASSERT_TRUE(CompensatedAt(100, 100, 50)) << Show(cv->cur_xyz);

    // Nobody takes requests off the queue any more: korvo pays one time-out, then polls on uncompensated.
    comp_->signal(SIGSTOP);
    Ctl("pos 120 80 40");
    const bool lost = korvo().waitForOut(lost_, 10s);
    EXPECT_TRUE(lost) << korvo().out();
    EXPECT_EQ(cv->jump_error, -83);
    const bool raw = waitUntil([&] { return Near(cv->cur_xyz, {120, 80, 40}, kExact); }, 3s);
    EXPECT_TRUE(raw) << Show(cv->cur_xyz);
    // Thirty polls at the usual pace would take hundreds of seconds at one time-out each.
    const bool polling = WaitPolls(30);
    EXPECT_TRUE(polling);
    const std::size_t timeouts = Count(korvo().out(), "Timeout: GetVTCMessage");
    EXPECT_EQ(timeouts, 1u);

    // It goes on: it answers the stale request late, then korvo's probe; every correction after that
    // belongs to its own request. A probe point is corrected at the contact, not at the position of the
    // poll before it.
    comp_->signal(SIGCONT);
    const bool back = korvo().waitForOut(back_, 5s);
    EXPECT_TRUE(back) << korvo().out();
    EXPECT_TRUE(CompensatedAt(120, 80, 40)) << Show(cv->cur_xyz);
    Put("x07");
    Put("x18");
    Sync();
    Vec3 at{};
    const std::optional<PointRecord> p = Touch(30, 40, &at);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(Near(p->xyz, Compensated(at.x, at.y, at.z), kExact)) << Show(p->xyz);
    EXPECT_TRUE(korvo().running());

    std::ostringstream seen;
    seen << (lost ? "\"compensation process lost\", jump_error " : "no loss line, jump_error ")
         << cv->jump_error << ", " << timeouts << " time-out, "
         << (polling ? "30 polls at the usual pace" : "polls held up")
         << "; continued: " << (back ? "\"answers again\", " : "no recovery line, ")
         << "the contact point compensated at the contact";
    Row("compensation process stalled (SIGSTOP), then answers the stale request late",
        "one time-out, polls go on uncompensated; afterwards each reply belongs to its own request",
        seen.str());
}

TEST_F(PeerFaults, CompensationProcessKilledAndStartedAgain) {
    ASSERT_TRUE(StartKorvo());
    cv->vcomp_state = 1;
    ASSERT_TRUE(CompensatedAt(100, 100, 50)) << Show(cv->cur_xyz);

    // Killed: its queue is left with nobody to serve it.
    comp_->signal(SIGKILL);
    comp_->wait(5s);
    Ctl("pos 90 70 60");
    const bool lost = korvo().waitForOut(lost_, 10s);
    EXPECT_TRUE(lost) << korvo().out();
    const bool polling = WaitPolls(30);
    EXPECT_TRUE(polling);
    Put("x04");
    EXPECT_EQ(Sync(), std::vector<int>{4});

    // A new compensation process makes a new queue; korvo finds it by its key without a restart.
    const int old_queue = CompQueue();
    ASSERT_TRUE(StartComp()) << comp_->out() << comp_->err();
    EXPECT_NE(CompQueue(), old_queue);
    const bool back = korvo().waitForOut(back_, 5s);
    EXPECT_TRUE(back) << korvo().out();
    const bool compensated = CompensatedAt(90, 70, 60);
    EXPECT_TRUE(compensated) << Show(cv->cur_xyz);
    EXPECT_EQ(Count(korvo().out(), lost_), 1u);
    EXPECT_EQ(Count(korvo().out(), "Timeout: GetVTCMessage"), 1u);

    std::ostringstream seen;
    seen << (lost ? "loss line, " : "no loss line, ")
         << (polling ? "polls at the usual pace, " : "polls held up, ")
         << "commands answered; restarted on a new queue: "
         << (back && compensated ? "found again, compensated" : "NOT compensated again");
    Row("compensation process SIGKILLed mid-run (queue left), then restarted (new queue)",
        "one time-out, polls go on uncompensated; compensated again without restarting korvo", seen.str());
}

TEST_F(PeerFaults, OversizedReplyIsTakenOffTheQueue) {
    ASSERT_TRUE(StartKorvo());
    cv->vcomp_state = 1;
    ASSERT_TRUE(CompensatedAt(100, 100, 50));

    // A reply typed with korvo's id whose text is longer than the 512 bytes of the protocol.
    struct {
        long mtype;
        unsigned char text[1024];
    } big{};
    big.mtype = korvo().pid();
    const int q = CompQueue();
    ASSERT_EQ(korvo::sysv::Msgsnd(q, &big, 700, IPC_NOWAIT), 0);
    const bool gone = waitUntil([&] { return Queued(q) == 0; }, 3s);
    EXPECT_TRUE(gone);
    const bool compensated = CompensatedAt(110, 90, 45);
    EXPECT_TRUE(compensated) << Show(cv->cur_xyz);
    EXPECT_EQ(Count(korvo().out(), lost_), 0u);
    std::ostringstream seen;
    seen << (gone ? "taken off the queue" : "STILL ON THE QUEUE") << ", positions "
         << (compensated ? "compensated as before" : "no longer compensated");
    Row("a 700-byte reply typed with korvo's id on the compensation queue", "dropped; later exchanges work",
        seen.str());
}

// ---- Stop requests ----

TEST_F(PeerFaults, SigtermDuringABatchWriteWithTheCompensationProcessGone) {
    unlink(korvo::paths::kScanRateFile);  // every poll's sample is taken
    ASSERT_TRUE(StartKorvo());
    cv->vcomp_state = 1;
    ASSERT_TRUE(CompensatedAt(100, 100, 50));
    Put("x12");
    Sync();
    ASSERT_TRUE(WaitPolls(10));
    comp_->signal(SIGKILL);
    comp_->wait(5s);
    // The stop writes the buffered samples, each corrected through the queue that nobody serves.
    Put("x13");
    const int q = CompQueue();
    const bool writing = waitUntil([&] { return Queued(q) >= 1; }, 10s);
    ASSERT_TRUE(writing);
    korvo().signal(SIGTERM);
    const std::optional<int> status = korvo().wait(10s);
    ASSERT_TRUE(status.has_value()) << "korvo did not end";
    EXPECT_EQ(testkit::exitCode(*status), 0);
    EXPECT_TRUE(korvo().out().ends_with(binPath("korvo") + ": EXITING...\n")) << korvo().out();
    std::vector<int> after;
    while (const std::optional<core::test::Report> r = NextReport(0ms))
        after.push_back(r->code);
    EXPECT_EQ(after, std::vector<int>{}) << "no report after the stop request";
    Row("SIGTERM during a scan batch write, compensation process killed",
        "ends after the one exchange under way; no report, the rest of the batch dropped",
        std::string("exit ") + std::to_string(testkit::exitCode(*status)) + ", " +
            std::to_string(after.size()) + " reports after the request");
}

TEST_F(PeerFaults, SigtermDuringABatchConversionWritesOnlyCorrectedRecords) {
    // A compensation process that answers every correction 300 ms late: converting the stop's batch takes
    // that long per sample, so the stop signal lands inside an exchange. The cell's usual compd is back
    // for the next test however this one ends.
    struct UsualCompd {
        ~UsualCompd() {
            StopComp();
            StartComp();
        }
    } usual;
    StopComp();
    ASSERT_TRUE(StartComp({"--verbose", "--late", "300", "--only", "1"})) << comp_->out() << comp_->err();
    const auto answered = [&] { return Count(comp_->out(), ": 1 (correct"); };

    unlink(korvo::paths::kScanRateFile);  // every poll's sample is taken
    const Vec3 stops[] = {{100, 100, 50}, {130, 90, 40}, {160, 60, 30}};
    ASSERT_TRUE(StartKorvo());
    cv->vcomp_state = 1;
    ASSERT_TRUE(CompensatedAt(stops[0].x, stops[0].y, stops[0].z)) << Show(cv->cur_xyz);
    Put("x12");
    Sync();
    // A few samples at each stop; while scanning no poll asks for a correction.
    for (const Vec3 &at : stops) {
        Ctl("pos " + std::to_string(at.x) + " " + std::to_string(at.y) + " " + std::to_string(at.z));
        WaitStrobes(3);
    }
    const std::size_t before = answered();
    Put("x13");
    // The stop's pause, then one late answer per sample: two records are corrected, the third is under way.
    ASSERT_TRUE(waitUntil([&] { return answered() >= before + 2; }, 30s)) << comp_->out();
    korvo().signal(SIGTERM);
    const std::optional<int> status = korvo().wait(10s);
    ASSERT_TRUE(status.has_value()) << "korvo did not end";
    EXPECT_EQ(testkit::exitCode(*status), 0);

    // The file ends with the last record whose correction completed, and every record is what a complete
    // run writes for its sample: the compensated position of the stop it was taken at (in the order of
    // the stops), the direction from the record before, the point stamp.
    const std::string file = testkit::readFile(korvo::paths::kScanFile);
    ASSERT_EQ(file.size() % sizeof(PointRecord), 0u) << "a record cut in two";
    const std::size_t n = file.size() / sizeof(PointRecord);
    ASSERT_GE(n, 2u) << "the records corrected before the stop are written";
    std::vector<PointRecord> records(n);
    std::memcpy(records.data(), file.data(), file.size());
    std::size_t stop = 0;
    for (std::size_t k = 0; k < n; ++k) {
        SCOPED_TRACE("record " + std::to_string(k) + " of " + std::to_string(n));
        const PointRecord &r = records[k];
        while (stop < 3 && !Near(r.xyz, Compensated(stops[stop].x, stops[stop].y, stops[stop].z), kExact))
            ++stop;
        ASSERT_LT(stop, 3u) << "not a compensated sample: " << Show(r.xyz);
        EXPECT_EQ(r.stamp, cv->point_stamp);
        if (k == 0) continue;  // its direction comes from the position before the scan
        const PointRecord &prev = records[k - 1];
        double d[3] = {r.xyz[0] - prev.xyz[0], r.xyz[1] - prev.xyz[1], r.xyz[2] - prev.xyz[2]};
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (len == 0.0) {
            EXPECT_EQ(std::memcmp(r.ijk, prev.ijk, sizeof r.ijk), 0);
        } else {
            for (double &c : d)
                c /= len;
            EXPECT_TRUE(Near(r.ijk, {d[0], d[1], d[2]}, 1e-12)) << Show(r.ijk);
        }
    }
    Row("SIGTERM during a scan batch's conversion, compensation process answering 300 ms late",
        "the file ends with the last record whose correction completed; no uncorrected record",
        std::to_string(n) + " records, each the compensated sample; exit " +
            std::to_string(testkit::exitCode(*status)));
}

// A stop request in every state korvo can wait in. Each case puts korvo there, waits until it is seen to be
// there, and then sends the signal.
struct StopCase {
    const char *name;
    int sig;
    const char *state;  // idle, paused, scanning, control-lock, ring-lock
};

void PrintTo(const StopCase &c, std::ostream *os) {
    *os << c.name;
}

class StopInEveryState : public PeerFaults, public ::testing::WithParamInterface<StopCase> {
  protected:
    void TearDown() override {
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
        PeerFaults::TearDown();
    }
    int SystemQueue() { return korvo::sysv::Msgget(static_cast<key_t>(akeys[kKeySysQueue]), 0); }
    // A peer that takes lock 0 of `semid` and is then stopped while it holds it.
    void HoldLockStopped(int semid) {
        std::fflush(stdout);
        holder_ = fork();
        if (holder_ == 0) {
            if (LockMem(semid, 0) == 0) raise(SIGSTOP);
            _exit(0);
        }
        waitUntil(
            [&] {
                return Ended(holder_) ||
                       testkit::readFile("/proc/" + std::to_string(holder_) + "/stat").find(") T") !=
                           std::string::npos;
            },
            3s);
    }
    pid_t holder_ = 0;
};

TEST_P(StopInEveryState, EndsAtOnceWithNoFurtherReport) {
    const StopCase &c = GetParam();
    const std::string state = c.state;
    ASSERT_TRUE(StartKorvo());
    Sync();
    const int sysq = SystemQueue();
    ASSERT_GE(sysq, 0);
    bool there = false;
    if (state == "idle" || state == "paused") {
        ControlNow(state == "idle" ? -91 : -89);
        there = waitUntil([&] { return Queued(sysq) == 0; }, 5s);
    } else if (state == "scanning") {
        Put("x12");
        there = Sync() == std::vector<int>{} && WaitPolls(3);
    } else {
        const int semid = state == "control-lock" ? cv->semid : akeys[kKeyRingSem];
        HoldLockStopped(semid);
        there = waitUntil([&] { return korvo::sysv::Semctl(semid, 0, GETNCNT) >= 1; }, 5s);
    }
    ASSERT_TRUE(there) << "korvo was not seen " << state;
    // A command that must not be answered any more (the ring's lock is not to be had in the last case).
    if (state != "ring-lock") Put("x04");

    korvo().signal(c.sig);
    const std::optional<int> status = korvo().wait(10s);
    ASSERT_TRUE(status.has_value()) << "korvo did not end while " << state;
    EXPECT_EQ(testkit::exitCode(*status), 0);
    EXPECT_TRUE(korvo().out().ends_with(binPath("korvo") + ": EXITING...\n")) << korvo().out();
    std::vector<int> after;
    while (const std::optional<core::test::Report> r = NextReport(0ms))
        after.push_back(r->code);
    EXPECT_EQ(after, std::vector<int>{});
    Row(std::string(c.sig == SIGHUP ? "SIGHUP" : "SIGTERM") + " while " + state,
        "exit 0 after at most one poll (and the shutdown's pause); nothing reported",
        "exit " + std::to_string(testkit::exitCode(*status)) + ", " + std::to_string(after.size()) +
            " reports");
}

INSTANTIATE_TEST_SUITE_P(States, StopInEveryState,
                         ::testing::Values(StopCase{"Idle", SIGTERM, "idle"},
                                           StopCase{"Paused", SIGHUP, "paused"},
                                           StopCase{"Scanning", SIGTERM, "scanning"},
                                           StopCase{"ControlLockHeldByAStoppedPeer", SIGTERM, "control-lock"},
                                           StopCase{"RingLockHeldByAStoppedPeer", SIGHUP, "ring-lock"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- korvo itself killed ----

TEST_F(PeerFaults, KorvoKilledTakesMhitWithItAndStartsAgain) {
    ASSERT_TRUE(StartKorvo());
    pid_t child = 0;
    ASSERT_TRUE(waitUntil([&] { return (child = ChildOf(korvo().pid())) > 0; }, 3s));
    korvo().signal(SIGKILL);
    ASSERT_TRUE(korvo().wait(5s).has_value());
    const bool child_ended = waitUntil([&] { return Ended(child); }, 3s);
    EXPECT_TRUE(child_ended) << "mhit " << child << " outlived korvo";

    // The operator's recovery: start korvo again. Killed inside a register sequence, the board may still
    // hold another select code than idle; that start then refuses (see below) and the next one works.
    LaunchKorvo();
    const std::vector<int> restart = ReportsUntil(0, 10s);
    bool refused = false;
    if (restart.empty() || restart.back() != 0) {
        refused = korvo().wait(10s).has_value() && korvo().err().find("no korvo board!") != std::string::npos;
        EXPECT_TRUE(refused) << korvo().out() << korvo().err();
        ASSERT_TRUE(StartKorvo()) << korvo().out() << korvo().err();
    }
    pid_t second = 0;
    EXPECT_TRUE(waitUntil([&] { return (second = ChildOf(korvo().pid())) > 0; }, 3s));
    EXPECT_NE(second, child);
    EXPECT_EQ(StopKorvo(), 0);

    // Killed in the middle of a register sequence, the board keeps the select code written last (here X):
    // the next start reads the identification under it, finds no board, ends with report -99 and, in its
    // shutdown, writes the idle code with memory bit 0. A second start then works, on a board that must
    // be homed again. This is the recovery docs/korvo.md gives.
    Ctl("id M");
    const int fd = open(korvo::paths::kImbed, O_RDWR);
    ASSERT_GE(fd, 0);
    const unsigned char select_x = 1;
    ASSERT_EQ(pwrite(fd, &select_x, 1, 768), 1);
    close(fd);
    LaunchKorvo();
    const std::vector<int> first = ReportsUntil(-99, 5s);
    const std::optional<int> status = korvo().wait(10s);
    EXPECT_EQ(first, std::vector<int>{-99});
    EXPECT_TRUE(status && testkit::exitCode(*status) == 0);
    EXPECT_NE(korvo().err().find("no korvo board!"), std::string::npos) << korvo().err();
    EXPECT_EQ(State("memory"), "0");
    ASSERT_TRUE(StartKorvo()) << korvo().out() << korvo().err();
    EXPECT_EQ(StopKorvo(), 0);

    Row("korvo SIGKILLed, started again on the same board",
        "mhit ends with it; a restart works (after a kill inside a register sequence: one refused start)",
        std::string(child_ended ? "mhit ended" : "MHIT LEFT RUNNING") +
            (refused ? ", the first restart refused, the next reported 0" : ", the restart reported 0") +
            "; select left at X: \"no korvo board!\" and -99, memory bit cleared, "
            "the next start worked");
}

// ---- Malformed messages ----

// A control message of the wrong size: one too short for `code` and `kind`, one longer than the record.
struct BadControlCase {
    const char *name;
    std::size_t text_bytes;
};

void PrintTo(const BadControlCase &c, std::ostream *os) {
    *os << c.name;
}

class BadControlMessage : public PeerFaults, public ::testing::WithParamInterface<BadControlCase> {};

TEST_P(BadControlMessage, IsDroppedAndTheLastOneIsNotObeyedAgain) {
    const BadControlCase &c = GetParam();
    ASSERT_TRUE(StartKorvo());
    // A re-initialisation: the last control message korvo takes before the bad one.
    ControlNow(-88);
    ASSERT_TRUE(WaitPolls(2));
    // The operator switches the probe on from the pendant; nothing is reported, so korvo's message record
    // still holds the -88 it received.
    Ctl("press probe 50");
    ASSERT_TRUE(waitUntil([&] { return State("input") == "enabled"; }, 3s));

    // The text starts like a -88 control message (code at 4, kind at 8), cut or padded to its size.
    struct {
        long mtype;
        std::int32_t words[128];
    } bad{};
    bad.mtype = kSysMsgControl;
    bad.words[1] = -88;
    bad.words[2] = 1;
    const int q = korvo::sysv::Msgget(static_cast<key_t>(akeys[kKeySysQueue]), 0);
    ASSERT_GE(q, 0);
    ASSERT_EQ(korvo::sysv::Msgsnd(q, &bad, c.text_bytes, IPC_NOWAIT), 0);
    ASSERT_TRUE(WaitPolls(3));
    const std::string input = State("input");
    EXPECT_EQ(input, "enabled") << "a -88 was obeyed";
    EXPECT_TRUE(korvo().running()) << korvo().err();
    Put("x04");
    EXPECT_EQ(Sync(), std::vector<int>{4});
    Row(std::string("a control message of ") + std::to_string(c.text_bytes) + " bytes after a -88",
        "dropped; nothing is obeyed, korvo goes on",
        "probe input " + input + (korvo().running() ? ", korvo running" : ", KORVO ENDED"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BadControlMessage,
                         ::testing::Values(BadControlCase{"TooShortForCodeAndKind", 8},
                                           BadControlCase{"LongerThanTheRecord", 300}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The scan file ----

struct ScanFileCase {
    const char *name;
    // Prepares the fault; false with `why` set when it could not be made, which fails the case.
    std::function<bool(std::string *why)> make;
    std::function<void()> undo;
    const char *error;  // what the system says
    bool some_written;
    // The fault needs root (a mount). As another user the case is skipped, which scripts/test.sh reports
    // and fails on: a run that passes has had the disk fill up. As root a mount that fails is a failure.
    bool needs_root;
};

std::string ScanDir() {
    std::string dir = korvo::paths::kScanFile;
    return dir.substr(0, dir.rfind('/'));
}

const ScanFileCase kScanFileCases[] = {
    {"NotOpened",
     [](std::string *why) {
         unlink(korvo::paths::kScanFile);
         if (mkdir(korvo::paths::kScanFile, 0700) == 0) return true;
         *why =
             std::string("a directory could not be made in the scan file's place: ") + std::strerror(errno);
         return false;
     },
     [] { rmdir(korvo::paths::kScanFile); }, "Is a directory", false, false},
    {"DiskFullInTheBatch",
     [](std::string *why) {
         // One page of room: 64 records, then ENOSPC.
         if (mount("korvo-scan", ScanDir().c_str(), "tmpfs", 0, "size=4k,mode=0777") != 0) {
             *why = std::string("the small tmpfs could not be mounted: ") + std::strerror(errno);
             return false;
         }
         return true;
     },
     [] { umount2(ScanDir().c_str(), MNT_DETACH); }, "No space left on device", true, true},
};

void PrintTo(const ScanFileCase &c, std::ostream *os) {
    *os << c.name;
}

class ScanFileFaults : public PeerFaults, public ::testing::WithParamInterface<ScanFileCase> {};

TEST_P(ScanFileFaults, TheScanEndsAsUsualAndTheErrorIsStored) {
    const ScanFileCase &c = GetParam();
    unlink(korvo::paths::kScanRateFile);
    if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "only root may mount the small tmpfs that fills up";
    std::string why;
    ASSERT_TRUE(c.make(&why)) << why;
    struct Undo {
        std::function<void()> f;
        ~Undo() { f(); }
    } undo{c.undo};

    ASSERT_TRUE(StartKorvo());
    Put("x12");
    Sync();
    ASSERT_TRUE(WaitPolls(100, 20s));  // more samples than the full disk holds
    Put("x13");
    const std::vector<int> reports = Sync(10s);
    EXPECT_EQ(reports, std::vector<int>{0}) << "the stop still ends with report 0";
    EXPECT_EQ(cv->jump_error, -113);
    const std::string err = korvo().err();
    EXPECT_EQ(Count(err, "KORVO:KVScanPts: " + std::string(c.error)), 1u) << err;
    struct stat st {};
    const bool file = stat(korvo::paths::kScanFile, &st) == 0 && S_ISREG(st.st_mode);
    if (c.some_written) {
        ASSERT_TRUE(file);
        EXPECT_GT(st.st_size, 0);
        EXPECT_EQ(st.st_size % static_cast<off_t>(sizeof(PointRecord)), 0) << "a record cut in two";
    }
    EXPECT_EQ(StopKorvo(), 0);
    Row(std::string("scan file: ") + c.error, "report 0 at the stop; error printed once, -113 stored",
        "reports " + std::to_string(reports.size()) + ", jump_error " + std::to_string(cv->jump_error) +
            (file ? ", file of " + std::to_string(st.st_size) + " bytes" : ", no file"));
}

INSTANTIATE_TEST_SUITE_P(Faults, ScanFileFaults, ::testing::ValuesIn(kScanFileCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvo::reliability
