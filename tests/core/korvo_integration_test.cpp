// The board server end to end: korvo against the system server, the compensation process and the
// simulated board as real processes, with mhit started by korvo itself. The test plays the measuring
// application.

#include <signal.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "comp/compman.h"
#include "ipc/msg.h"
#include "ipc/pointman.h"
#include "ipc/ringman.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "ipc/sysv.h"
#include "support/paths.h"
#include "tests/core/cell.h"

namespace korvo::core::test {
namespace {

using namespace std::chrono_literals;
using testkit::binPath;
using testkit::waitUntil;
using testkit::writeFile;

constexpr double kCount = 0.001;  // one count at 1000 counts/mm

void ExpectNear(const double *v, double x, double y, double z, double tol) {
    EXPECT_NEAR(v[0], x, tol);
    EXPECT_NEAR(v[1], y, tol);
    EXPECT_NEAR(v[2], z, tol);
}

std::vector<PointRecord> ReadScanFile() {
    const std::string bytes = testkit::readFile(korvo::paths::kScanFile);
    std::vector<PointRecord> records(bytes.size() / sizeof(PointRecord));
    if (!records.empty()) std::memcpy(records.data(), bytes.data(), records.size() * sizeof(PointRecord));
    EXPECT_EQ(bytes.size() % sizeof(PointRecord), 0u);
    return records;
}

std::string Doubles(double a, double b, double c) {
    std::string s(24, '\0');
    const double v[3] = {a, b, c};
    std::memcpy(s.data(), v, 24);
    return s;
}

// ---- Start-up and shutdown ----

class KorvoCell : public CellTest {
  protected:
    // Presses `button` on the pendant and returns true once korvo has taken the press and ended the poll
    // that took it (so whatever it reports for the press has been sent). mhit posts a press only after
    // korvo has taken the one before, so a probe toggle pressed next that has reached the board shows it;
    // a second toggle puts the probe input back as it was. False when korvo did not take them.
    bool PressTaken(const std::string &button) {
        const std::string input = State("input");
        Ctl("press " + button);
        Ctl("press probe");
        if (!waitUntil([&] { return State("input") != input; }, 10s)) return false;
        Ctl("press probe");
        return waitUntil([&] { return State("input") == input; }, 10s);
    }
};

// How korvo is stopped, and what the shutdown hands back to the board: the memory bit it found at start-up
// (written back with the idle select; a homed board stays homed).
struct StopCase {
    const char *name;
    int signal;
    bool idle;           // stopped while idle (-91)
    const char *ident;   // the board's identification letter at start-up
    const char *memory;  // the board's memory bit after the shutdown
};

class KorvoStop : public CellTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(KorvoStop, StartsReportsZeroAndEndsOnTheSignal) {
    const StopCase &c = GetParam();
    Ctl(std::string("id ") + c.ident);
    ASSERT_TRUE(StartKorvo()) << korvo().out() << korvo().err();
    EXPECT_NE(korvo().out().find(binPath("korvo") + ": avname='7'\n"), std::string::npos) << korvo().out();
    // mhit runs as korvo's child.
    const std::string task =
        "/proc/" + std::to_string(korvo().pid()) + "/task/" + std::to_string(korvo().pid());
    pid_t child = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            child = std::atoi(testkit::readFile(task + "/children").c_str());
            return child > 0 &&
                   testkit::readFile("/proc/" + std::to_string(child) + "/cmdline").find("mhit") !=
                       std::string::npos;
        },
        3s));

    if (c.idle) {
        Control(-91);  // idle: the loop sleeps a second per poll
    } else {
        WaitStrobes();  // polling
    }
    EXPECT_EQ(StopKorvo(c.signal), 0);
    EXPECT_EQ(korvo().out().substr(korvo().out().rfind('\n', korvo().out().size() - 2) + 1),
              binPath("korvo") + ": EXITING...\n");
    EXPECT_EQ(korvo().err(), "");
    EXPECT_TRUE(waitUntil([&] { return kill(child, 0) != 0; }, 10s)) << "mhit still runs";
    EXPECT_EQ(State("memory"), c.memory);
    EXPECT_EQ(State("control"), "0");
}

INSTANTIATE_TEST_SUITE_P(Signals, KorvoStop,
                         ::testing::Values(StopCase{"SigtermWhileIdle", SIGTERM, true, "E", "0"},
                                           StopCase{"SighupWhilePolling", SIGHUP, false, "E", "0"},
                                           StopCase{"SigtermWithAHomedBoard", SIGTERM, false, "M", "1"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KorvoCell, WithoutMhitTheChildEndsAtOnce) {
    const std::string mhit = korvo::paths::kMhit, aside = mhit + ".aside";
    ASSERT_EQ(rename(mhit.c_str(), aside.c_str()), 0);
    struct PutBack {
        const std::string &from, &to;
        ~PutBack() { rename(from.c_str(), to.c_str()); }
    } put_back{aside, mhit};

    ASSERT_TRUE(StartKorvo());
    const std::string task =
        "/proc/" + std::to_string(korvo().pid()) + "/task/" + std::to_string(korvo().pid());
    EXPECT_TRUE(waitUntil([&] { return testkit::readFile(task + "/children").empty(); }, 10s));
    EXPECT_EQ(Sync(), std::vector<int>{});  // korvo polls on without its child
    EXPECT_EQ(StopKorvo(), 0);
    const std::string out = korvo().out();
    EXPECT_EQ(out.find("avname="), out.rfind("avname="));  // the child wrote nothing
}

TEST(KorvoUsage, WithoutArgumentPrintsUsageAndTouchesNothing) {
    const testkit::RunResult r = testkit::run({binPath("korvo")}, 10s);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, "usage: " + binPath("korvo") + " xavname\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(KorvoCell, ControlStopEndsTheProcessAndAMessageOfAnotherKindIsIgnored) {
    ASSERT_TRUE(StartKorvo());
    Control(-99, 3);
    EXPECT_EQ(Sync(), std::vector<int>{});
    Control(-99);
    const std::optional<int> status = korvo().wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(testkit::exitCode(*status), 0);
    EXPECT_NE(korvo().out().find("EXITING...\n"), std::string::npos);
}

TEST_F(KorvoCell, TheShutdownDrainsPendingControlMessages) {
    ASSERT_TRUE(StartKorvo());
    Control(-91);  // idle: one control message a second at most
    for (const int code : {-90, -89, -90})
        ControlNow(code);
    EXPECT_EQ(StopKorvo(SIGTERM), 0);
    // Nothing is left for a korvo started next: the messages were taken, not obeyed.
    EXPECT_TRUE(ControlsTaken(0ms));
    EXPECT_FALSE(NextReport(0ms).has_value());
}

// ---- The road of one probe point ----

class ProbePoint : public CellTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ProbePoint, FromTheBoardToThePointBuffer) {
    ASSERT_TRUE(StartKorvo());
    for (const std::string &command : GetParam())
        Put(command);
    EXPECT_EQ(Sync(), std::vector<int>{});
    EXPECT_EQ(State("input"), "enabled");
    // Three seated reads in a row arm the probe again after the set-up.
    ASSERT_TRUE(waitUntil([&] { return State("armed") == "1"; }, 10s));
    Put("x08");
    EXPECT_EQ(Sync(), std::vector<int>{2});

    cv->point_stamp = 4242;
    const long beeps = std::stol(State("beeps"));
    // The approach direction is that of the last stretch of travel that korvo saw; a probe point keeps
    // it. Two jumps it has seen, the second straight down, fix it at (0, 0, -1) whatever korvo sees of
    // the probing move itself.
    Ctl("pos 10 20 30");
    ASSERT_TRUE(WaitPosition(10, 20, 30));
    Ctl("pos 10 20 5");
    ASSERT_TRUE(WaitPosition(10, 20, 5));
    const std::string reply = Ctl("probe 10 20 5 0 0 -1 100");
    ASSERT_EQ(ReportsUntil(5, 10s), std::vector<int>{5}) << reply;
    const std::optional<PointRecord> p = NextPoint();
    ASSERT_TRUE(p.has_value());
    ExpectNear(p->xyz, 10, 20, 1, kCount);  // the tip centre at contact, tip radius 1 above the face z = 0
    ExpectNear(p->ijk, 0, 0, -1, 1e-9);     // the direction of the approach
    EXPECT_EQ(p->stamp, 4242u);
    EXPECT_EQ(p->zero48 | p->zero52 | p->zero60 | p->zero62[0] | p->zero62[1], 0u);
    EXPECT_EQ(std::stol(State("beeps")), beeps + 1);

    // While the stylus is deflected the board section is skipped: the published position stays at the
    // contact, and tag 8 answers "not seated".
    Ctl("deflect");
    Ctl("pos 50 50 50");
    Put("x08");
    EXPECT_EQ(Sync(), std::vector<int>{3});
    ExpectNear(cv->cur_xyz, 10, 20, 1, kCount);
    Ctl("seat");
    EXPECT_TRUE(waitUntil([&] { return std::fabs(cv->cur_xyz[0] - 50) < kCount; }, 10s));
    WaitFullPoll();  // the poll that published the position has ended too
    PointRecord more{};
    EXPECT_EQ(GetPoint(&more), -20);  // one point only
}

INSTANTIATE_TEST_SUITE_P(SetUps, ProbePoint,
                         ::testing::Values(std::vector<std::string>{"x07", "x18"},
                                           std::vector<std::string>{"x07M54"}),
                         [](const auto &info) { return info.index == 0 ? "Tags7And24" : "Tag7WithT"; });

TEST_F(KorvoCell, ProbeContactWithoutContactTypeReportsNothing) {
    ASSERT_TRUE(StartKorvo());
    Put("x18");
    Sync();
    ASSERT_TRUE(waitUntil([&] { return State("armed") == "1"; }, 10s));
    Ctl("probe 5 5 20 0 0 -1 100");
    // The contact was latched before the request returned, so a whole poll run since has seen it; without
    // that, a poll whose board reads came just before the contact could answer the sync's tag.
    WaitFullPoll();
    EXPECT_EQ(Sync(), std::vector<int>{});
    PointRecord p{};
    EXPECT_EQ(GetPoint(&p), -20);
    ExpectNear(cv->cur_xyz, 5, 5, 1, kCount);
}

// ---- Every tag ----

struct TagCase {
    const char *text;
    std::vector<int> reports;
};

TEST_F(KorvoCell, EveryTagAnswersWithItsReport) {
    ASSERT_TRUE(StartKorvo());
    const TagCase cases[] = {
        {"x04", {4}}, {"x00000104", {4}}, {"x80000004", {}}, {"x08", {2}}, {"x0c", {}}, {"x00M5A", {}},
        {"x0d", {}},  {"x0e", {}},        {"x0f", {}},       {"x07", {}},  {"x17", {}}, {"x18", {}},
        {"x5F", {}},  {"x5FM55", {}},     {"x6A", {}},       {"x78", {}},  {"x-", {}},  {"x13", {0}},
    };
    for (const TagCase &c : cases) {
        SCOPED_TRACE(c.text);
        Put(c.text);
        EXPECT_EQ(Sync(15s), c.reports);
    }
    Put("x0B");
    const std::optional<Report> r = NextReport();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 9);
    EXPECT_EQ(r->kind, 2);
    EXPECT_EQ(r->xyz_bytes[0], 'E');
}

// ---- Operator buttons through mhit ----

TEST_F(KorvoCell, OperatorButtonsThroughMhit) {
    ASSERT_TRUE(StartKorvo());
    ASSERT_TRUE(PressTaken("hit"));
    WaitFullPoll();
    EXPECT_FALSE(NextReport(0ms).has_value());  // send_prints 0: nothing

    Put("x0e");
    Sync();
    Ctl("press hit");
    EXPECT_EQ(ReportsUntil(6), std::vector<int>{6});

    Put("x0f");
    Sync();
    cv->point_stamp = 7;
    Ctl("pos 3 4 5");
    ASSERT_TRUE(WaitPosition(3, 4, 5));
    Ctl("press hit");
    EXPECT_EQ(ReportsUntil(5), std::vector<int>{5});
    std::optional<PointRecord> p = NextPoint();
    ASSERT_TRUE(p.has_value());
    ExpectNear(p->xyz, 3, 4, 5, kCount);
    EXPECT_EQ(p->stamp, 7u);

    Control(-89);  // paused: hits still give points
    Ctl("press hit");
    EXPECT_EQ(ReportsUntil(5), std::vector<int>{5});
    EXPECT_TRUE(NextPoint().has_value());
    Control(-90);

    Put("x0c");
    Sync();
    Ctl("press done");
    EXPECT_EQ(ReportsUntil(10), std::vector<int>{10});
    ASSERT_TRUE(PressTaken("done"));
    WaitFullPoll();
    EXPECT_FALSE(NextReport(0ms).has_value());  // DoneOn served one done

    // Presses in a burst are all delivered: mhit waits until each event has been taken.
    Put("x0e");
    Sync();
    Ctl("press hit 5");
    Ctl("press hit 5");
    Ctl("press hit 5");
    std::vector<int> burst;
    for (int i = 0; i < 3; ++i) {
        const std::optional<Report> r = NextReport();
        if (r) burst.push_back(r->code);
    }
    EXPECT_EQ(burst, (std::vector<int>{6, 6, 6}));
    ASSERT_TRUE(waitUntil([&] { return State("queued") == "0" && cv->button_event == 0; }, 10s));
    WaitFullPoll();
    EXPECT_FALSE(NextReport(0ms).has_value());  // three presses, three reports

    Ctl("press probe");
    EXPECT_TRUE(waitUntil([&] { return State("input") == "enabled"; }, 10s));
}

// ---- Control codes ----

TEST_F(KorvoCell, PauseIdleAndReinitialisation) {
    ASSERT_TRUE(StartKorvo());
    // Paused and idle, a whole poll passes and the command stays in the ring: it is answered once the
    // loop takes commands again.
    for (const auto &[stop, go] : {std::pair{-89, -90}, std::pair{-91, -92}}) {
        SCOPED_TRACE(stop);
        Control(stop);
        Put("x04");
        WaitFullPoll();
        EXPECT_FALSE(NextReport(0ms).has_value());
        Control(go);
        EXPECT_EQ(ReportsUntil(4, 10s), std::vector<int>{4});
    }

    for (const int code : {-88, -77}) {
        SCOPED_TRACE(code);
        Put("x0e");  // send_prints 1
        Put("x07");  // ContactType 7, which survives
        Sync();
        Control(code);
        ASSERT_TRUE(PressTaken("hit"));
        WaitFullPoll();
        EXPECT_FALSE(NextReport(0ms).has_value());  // send_prints was cleared
        Put("x18");
        Sync();
        ASSERT_TRUE(waitUntil([&] { return State("armed") == "1"; }, 10s));
        Ctl("probe 1 1 10 0 0 -1 100");
        EXPECT_EQ(ReportsUntil(5), std::vector<int>{5});
        ASSERT_TRUE(NextPoint().has_value());
        Ctl("pos 0 0 50");
    }
}

// ---- While paused ----

// Paused, korvo neither detects a probe contact nor reports an axis error; the polls go on.
struct PausedCase {
    const char *name;
    bool arm_probe;      // contact reports and the probe on before the pause
    const char *action;  // what happens at the board while paused
};

class WhilePaused : public CellTest, public ::testing::WithParamInterface<PausedCase> {};

TEST_P(WhilePaused, NothingIsReported) {
    const PausedCase &c = GetParam();
    ASSERT_TRUE(StartKorvo());
    cv->jump_error = 0;
    if (c.arm_probe) {
        for (const char *command : {"x07", "x18"})
            Put(command);
        EXPECT_EQ(Sync(), std::vector<int>{});
        ASSERT_TRUE(waitUntil([&] { return State("armed") == "1"; }, 10s));
    }
    Control(-89);
    const long strobes = std::stol(State("strobes"));
    Ctl(c.action);
    WaitFullPoll();
    WaitFullPoll();
    EXPECT_FALSE(NextReport(0ms).has_value());
    PointRecord p{};
    EXPECT_EQ(GetPoint(&p), -20);
    EXPECT_EQ(cv->jump_error, 0);
    EXPECT_EQ(korvo().out().find("axis:"), std::string::npos) << korvo().out();
    EXPECT_GT(std::stol(State("strobes")), strobes);  // the board was polled meanwhile
    EXPECT_TRUE(korvo().running());
}

INSTANTIATE_TEST_SUITE_P(Events, WhilePaused,
                         ::testing::Values(PausedCase{"ProbeContact", true, "probe 5 5 20 0 0 -1 100"},
                                           PausedCase{"AxisError", false, "error y overflow"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The operator's event in the control block ----

TEST_F(KorvoCell, ButtonEventIsClearedAtStartUp) {
    cv->button_event = 3;  // a probe toggle left from before: it must not switch the probe on
    ASSERT_TRUE(StartKorvo());
    EXPECT_EQ(Sync(), std::vector<int>{});
    WaitFullPoll();
    EXPECT_EQ(cv->button_event, 0);
    EXPECT_NE(State("input"), "enabled");
}

TEST_F(KorvoCell, AnUnknownButtonEventIsClearedWithoutEffect) {
    ASSERT_TRUE(StartKorvo());
    Put("x0e");  // a hit would report 6
    Put("x0c");  // a done would report 10
    EXPECT_EQ(Sync(), std::vector<int>{});
    const std::string input = State("input");
    cv->button_event = 7;
    ASSERT_TRUE(waitUntil([&] { return cv->button_event == 0; }, 10s));
    WaitFullPoll();
    EXPECT_FALSE(NextReport(0ms).has_value());
    EXPECT_EQ(State("input"), input);
    PointRecord p{};
    EXPECT_EQ(GetPoint(&p), -20);
}

// ---- Axis errors ----

TEST_F(KorvoCell, AxisErrors) {
    ASSERT_TRUE(StartKorvo());
    Ctl("error x underflow");
    EXPECT_EQ(ReportsUntil(-128), std::vector<int>{-128});
    EXPECT_EQ(cv->jump_error, -128);
    EXPECT_TRUE(korvo().waitForOut(binPath("korvo") + ": X axis: Underflow error\n", 10s));

    cv->jump_error = 0;
    // Both errors for the same poll: korvo reads the error registers only under the control block's lock,
    // so with the lock held no poll reads between the two.
    ASSERT_EQ(LockMem(cv->semid, 0), 0);
    Ctl("error x overflow");
    Ctl("error z rate");
    ASSERT_EQ(UnlockMem(cv->semid, 0), 0);
    EXPECT_EQ(ReportsUntil(-128), std::vector<int>{-128});
    EXPECT_EQ(Sync(), std::vector<int>{});  // the Z flag went with the X report
    EXPECT_TRUE(korvo().waitForOut(binPath("korvo") + ": X axis: Overflow error\n", 10s));
    EXPECT_EQ(korvo().out().find("Z axis"), std::string::npos);
}

// ---- Compensation, alignment, offset ----

TEST_F(KorvoCell, CompensationAlignmentAndOffset) {
    ASSERT_TRUE(StartKorvo());
    cv->align.state = 1;
    cv->align.origin[0] = 10;
    cv->align.origin[1] = 20;
    cv->align.origin[2] = 30;
    // Part X along machine Y, part Y along machine -X.
    const double rot[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(cv->align.rot, rot, sizeof rot);
    cv->offset_vec[0] = 1;
    cv->offset_vec[1] = 2;
    cv->offset_vec[2] = 3;
    cv->offset_on = 1;
    cv->vcomp_state = 1;
    Ctl("pos 150 80 40");

    // The sample model (compd.model), worked out by hand at (150, 80, 40) with no thermal correction:
    //   x' = x - 12e-6 x - 25e-6 y + 10e-6 z = 150 - 0.0018 - 0.0020 + 0.0004 = 149.9966
    //   y' = y + 8.5e-6 y - 15e-6 z          =  80 + 0.00068 - 0.0006       =  80.00008
    //   z' = z - 4e-6 z                      =  40 - 0.00016                =  39.99984
    // then part coordinates transpose(rot) (p - origin) = (p_y - 20, 10 - p_x, p_z - 30), plus the offset.
    ASSERT_TRUE(WaitPosition(61.00008, -137.9966, 12.99984))
        << cv->cur_xyz[0] << " " << cv->cur_xyz[1] << " " << cv->cur_xyz[2];
    ExpectNear(cv->cur_xyz, 61.00008, -137.9966, 12.99984, 1e-9);

    // Without compensation the machine position itself, and no offset with offset_on 2.
    cv->vcomp_state = 0;
    cv->offset_on = 2;
    ASSERT_TRUE(WaitPosition(60, -140, 10));
    ExpectNear(cv->cur_xyz, 60, -140, 10, 1e-9);
}

// ---- Scanning ----

TEST_F(KorvoCell, ScanningThresholdsAndHandshake) {
    ASSERT_TRUE(StartKorvo());

    // Per axis: 0.5 mm along any axis. The scan file is created afresh (0660).
    writeFile(korvo::paths::kScanRateFile, Doubles(0.5, 0.5, 0.5));
    unlink(korvo::paths::kScanFile);
    cv->point_stamp = 99;
    Put("x12");
    Sync();
    Ctl("move 6 0 50 10 wait");
    WaitFullPoll();  // a poll has seen the end of the move
    Put("x13");
    EXPECT_EQ(Sync(15s), std::vector<int>{0});
    // How many samples a move gives depends on how often the machine let korvo poll; what holds on any
    // machine: the first at the start, each at least 0.5 beyond the one before, the last within 0.5 of
    // the end (the end itself would have been taken otherwise).
    std::vector<PointRecord> r = ReadScanFile();
    ASSERT_GE(r.size(), 2u);
    ExpectNear(r[0].xyz, 0, 0, 50, kCount);  // compared with (0, 0, 0): accepted at once
    for (std::size_t i = 1; i < r.size(); ++i) {
        EXPECT_GE(r[i].xyz[0] - r[i - 1].xyz[0], 0.5 - 1e-9) << i;
        EXPECT_NEAR(r[i].xyz[1], 0, kCount);
        EXPECT_NEAR(r[i].xyz[2], 50, kCount);
        ExpectNear(r[i].ijk, 1, 0, 0, 1e-9);
        EXPECT_EQ(r[i].stamp, 99u);
    }
    EXPECT_GT(r.back().xyz[0], 5.5 - kCount);
    EXPECT_LE(r.back().xyz[0], 6 + kCount);
    struct stat st {};
    ASSERT_EQ(lstat(korvo::paths::kScanFile, &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0660, 0u);

    // By distance: 1 mm in space.
    writeFile(korvo::paths::kScanRateFile, Doubles(-1, 9, 9));
    Put("x12");
    Sync();
    Ctl("move 3 3 50 8 wait");
    WaitFullPoll();
    Put("x13");
    EXPECT_EQ(Sync(15s), std::vector<int>{0});
    r = ReadScanFile();
    ASSERT_GE(r.size(), 2u);
    ExpectNear(r[0].xyz, 6, 0, 50, kCount);
    for (std::size_t i = 1; i < r.size(); ++i) {
        const double d = std::hypot(r[i].xyz[0] - r[i - 1].xyz[0], r[i].xyz[1] - r[i - 1].xyz[1]);
        EXPECT_GE(d, 1 - 1e-9) << i;
    }
    EXPECT_LT(std::hypot(r.back().xyz[0] - 3, r.back().xyz[1] - 3), 1 + kCount);

    // The hand-shake: a hit suspends sampling until the application writes 34.
    writeFile(korvo::paths::kScanRateFile, Doubles(0.5, 0.5, 0.5));
    Ctl("pos 0 0 50");
    Put("x12");
    Sync();
    Ctl("press hit");
    ASSERT_TRUE(waitUntil([&] { return cv->scan_state == 17; }, 10s));
    Ctl("pos 7 0 50");  // not sampled while suspended
    WaitStrobes();      // korvo has read it
    // A hit at 17 changes nothing. mhit hands the presses over one at a time, in order: once the probe
    // toggle pressed after the hit has taken effect, korvo has taken the hit.
    Ctl("press hit");
    Ctl("press probe");
    ASSERT_TRUE(waitUntil([&] { return State("input") == "enabled"; }, 10s));
    EXPECT_EQ(cv->scan_state, 17);
    Ctl("press probe");
    ASSERT_TRUE(waitUntil([&] { return State("input") != "enabled"; }, 10s));
    // Back at the last sample before sampling resumes: no poll that read (7, 0, 50) may sample after 34.
    Ctl("pos 0 0 50");
    WaitStrobes();
    cv->scan_state = 34;
    ASSERT_TRUE(waitUntil([&] { return cv->scan_state == 0; }, 10s));
    Ctl("press done");
    ASSERT_TRUE(waitUntil([&] { return cv->scan_state == 19; }, 10s));
    cv->scan_state = 33;
    Ctl("press hit");
    ASSERT_TRUE(waitUntil([&] { return cv->scan_state == 18; }, 10s));
    Put("x13");
    EXPECT_EQ(Sync(15s), std::vector<int>{0});
    EXPECT_EQ(cv->scan_state, 0);
    r = ReadScanFile();
    ASSERT_EQ(r.size(), 1u);
    ExpectNear(r[0].xyz, 0, 0, 50, kCount);
}

TEST_F(KorvoCell, Tag18WhileAScanRunsStartsItAfresh) {
    ASSERT_TRUE(StartKorvo());
    writeFile(korvo::paths::kScanRateFile, Doubles(0.5, 0.5, 0.5));
    Put("x12");
    Sync();
    Ctl("move 3 0 50 10 wait");
    WaitFullPoll();
    Put("x12");  // the samples so far are dropped, the file emptied
    Sync();
    Ctl("move 5 0 50 10 wait");
    WaitFullPoll();
    Put("x13");
    EXPECT_EQ(Sync(15s), std::vector<int>{0});
    const std::vector<PointRecord> r = ReadScanFile();
    ASSERT_GE(r.size(), 2u);
    ExpectNear(r[0].xyz, 3, 0, 50, kCount);  // compared with (0, 0, 0) again
    for (std::size_t i = 1; i < r.size(); ++i)
        EXPECT_GE(r[i].xyz[0] - r[i - 1].xyz[0], 0.5 - 1e-9) << i;
    EXPECT_GT(r.back().xyz[0], 4.5 - kCount);
}

TEST_F(KorvoCell, ReinitialisationDuringAScanKeepsTheSamplesForTheStop) {
    ASSERT_TRUE(StartKorvo());
    writeFile(korvo::paths::kScanRateFile, Doubles(0.5, 0.5, 0.5));
    Put("x12");
    Sync();
    Ctl("move 2 0 50 10 wait");
    WaitFullPoll();
    ExpectNear(cv->cur_xyz, 0, 0, 50, kCount);  // not refreshed while scanning

    Control(-88);  // scanning ends; the file and the buffered samples stay
    EXPECT_TRUE(WaitPosition(2, 0, 50));
    Ctl("pos 4 0 50");  // not sampled any more
    EXPECT_TRUE(WaitPosition(4, 0, 50));
    WaitFullPoll();
    EXPECT_FALSE(NextReport(0ms).has_value());  // no stop report

    Put("x13");  // the stop writes what the scan had buffered
    EXPECT_EQ(Sync(15s), std::vector<int>{0});
    const std::vector<PointRecord> r = ReadScanFile();
    ASSERT_GE(r.size(), 2u);
    ExpectNear(r[0].xyz, 0, 0, 50, kCount);
    for (std::size_t i = 1; i < r.size(); ++i)
        EXPECT_GE(r[i].xyz[0] - r[i - 1].xyz[0], 0.5 - 1e-9) << i;
    EXPECT_GT(r.back().xyz[0], 1.5 - kCount);
    EXPECT_LE(r.back().xyz[0], 2 + kCount);
}

// The threshold file: its first 24 bytes are the three thresholds; a shorter file sets only what it
// holds and leaves the rest 0, and no file at all leaves all three 0, so that every sample is accepted.
struct ThresholdCase {
    const char *name;
    std::optional<std::string> file;
    bool every_poll;  // a machine standing still gives a sample each poll
};

class ScanThresholdFile : public CellTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ScanThresholdFile, StandingStill) {
    const ThresholdCase &c = GetParam();
    ASSERT_TRUE(StartKorvo());
    if (c.file) {
        writeFile(korvo::paths::kScanRateFile, *c.file);
    } else {
        unlink(korvo::paths::kScanRateFile);
    }
    Put("x12");
    Sync();
    WaitFullPoll();
    WaitFullPoll();
    Put("x13");
    EXPECT_EQ(Sync(15s), std::vector<int>{0});
    const std::vector<PointRecord> r = ReadScanFile();
    ASSERT_GE(r.size(), 1u);
    for (const PointRecord &p : r)
        ExpectNear(p.xyz, 0, 0, 50, kCount);
    if (c.every_poll) {
        EXPECT_GE(r.size(), 2u);  // at least the two whole polls waited for
    } else {
        EXPECT_EQ(r.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ScanThresholdFile,
    ::testing::Values(ThresholdCase{"Missing", std::nullopt, true},
                      ThresholdCase{"OnlyX", Doubles(0.5, 0, 0).substr(0, 8), true},  // Y and Z stay 0
                      ThresholdCase{"OnlyADistance", Doubles(-1, 0, 0).substr(0, 8), false},
                      ThresholdCase{"Complete", Doubles(0.5, 0.5, 0.5), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KorvoCell, SigtermDuringAScanEndsWithoutWritingTheSamples) {
    ASSERT_TRUE(StartKorvo());
    Put("x12");
    Sync();
    WaitStrobes();  // samples are being taken
    EXPECT_EQ(StopKorvo(SIGTERM), 0);
    EXPECT_NE(korvo().out().find("EXITING...\n"), std::string::npos);
    EXPECT_EQ(ReadScanFile().size(), 0u);
}

// ---- A failed send ----

TEST_F(KorvoCell, FailedSendEndsTheProcess) {
    ASSERT_TRUE(StartKorvo());
    // Nobody reads the reports: the queue fills up, and the send that finds it full twice is the last.
    // korvo takes no command once that send has begun, so a ring that stays full then is no failure.
    const auto full = [&] { return korvo().waitForOut("PutMsg pid=", 0ms); };
    for (int i = 0; i < 200 && !full(); ++i)
        ASSERT_TRUE(waitUntil([&] { return full() || TryPut("x04"); }, 10s)) << "korvo took no command";
    const std::optional<int> status = korvo().wait(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(testkit::exitCode(*status), 0);
    EXPECT_NE(korvo().err().find("KORVO:PutMsg: "), std::string::npos);
    const std::string out = korvo().out();
    EXPECT_EQ(out.find("PutMsg pid="), out.rfind("PutMsg pid="));  // nothing was sent after it
    EXPECT_NE(out.find("EXITING...\n"), std::string::npos);
}

// ---- Start-up failures: each starts only what it needs ----

class KorvoStartup : public CellTest {
  protected:
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}
    void SetUp() override {}
    void TearDown() override {
        RemovePoint();
        RemoveRing();
        if (cv != nullptr) ShmDetach(cv);
        cv = nullptr;
        if (korvo_ && korvo_->running()) {
            EXPECT_EQ(StopKorvo(SIGTERM), 0);
        }
        korvo_.reset();
        StopBoard();
        StopComp();
        StopServer();
    }
    int Attach() {
        int qid = -1;
        EXPECT_EQ(GetAttachedSys(&cv, 98, &qid), 0);
        return qid;
    }
    // The reports korvo sent before it ended.
    std::vector<int> Reports(int qid) {
        std::vector<int> codes;
        MsgRecord r{};
        r.qid = qid;
        while (GetMsg(&r, kSysMsgReport, IPC_NOWAIT) >= 0)
            codes.push_back(Body(&r)->code);
        return codes;
    }
    int RunKorvo() {
        LaunchKorvo();
        const std::optional<int> status = korvo().wait(10s);
        return status ? testkit::exitCode(*status) : -1;
    }
};

TEST_F(KorvoStartup, WithoutTheSystemServer) {
    EXPECT_EQ(RunKorvo(), 255);
    EXPECT_NE(korvo().err().find("KORVO:GetAttachedSys"), std::string::npos) << korvo().err();
}

TEST_F(KorvoStartup, WithoutTheCompensationQueue) {
    ASSERT_TRUE(StartServer());
    const int qid = Attach();
    EXPECT_EQ(RunKorvo(), 255);
    EXPECT_EQ(Reports(qid), std::vector<int>{-111});
    EXPECT_EQ(cv->jump_error, -2);
}

TEST_F(KorvoStartup, WithoutTheServoDatabase) {
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(StartComp());
    const int qid = Attach();
    const std::string db = std::string(korvo::paths::kDatabaseDir) + "DBservo.data";
    testkit::SavedFile saved(db);
    unlink(db.c_str());
    EXPECT_EQ(RunKorvo(), 255);
    EXPECT_EQ(Reports(qid), std::vector<int>{-90});
    EXPECT_EQ(cv->jump_error, -90);
}

// Without a board korvo refuses with the fixed text, and the next line tells the operator what it found
// at the device's path: nothing that opens, a plain file that gives no byte (the board's mount point
// with nothing mounted), or something that answers without a board's identification.
TEST_F(KorvoStartup, WithoutABoard) {
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(StartComp());
    const int qid = Attach();
    const std::string device = korvo::paths::kImbed;
    ASSERT_FALSE(testkit::FuseMounted(device)) << "a board is mounted at " << device;
    testkit::SavedFile saved(device);
    const std::string refusal = binPath("korvo") + ": ERROR: no korvo board!\n" + binPath("korvo") + ": ";
    struct Case {
        const char *what;
        std::optional<std::string> bytes;  // nullopt: no file at the path
        std::string found;
    } cases[] = {
        {"no device", std::nullopt, "the board device " + device + " did not open (unable to open device)\n"},
        {"an empty plain file", "",
         "the board device " + device +
             " did not answer: no byte at port 768 (a plain file, not the "
             "board's device?)\n"},
        {"a plain file grown past the base port", std::string(1024, '\0'),
         "the board device " + device + " answered 0x00 at port 768, which is no board's identification\n"},
    };
    for (const Case &c : cases) {
        if (c.bytes)
            writeFile(device, *c.bytes, 0660);
        else
            unlink(device.c_str());
        EXPECT_EQ(RunKorvo(), 0) << c.what;
        EXPECT_NE(korvo().err().find(refusal + c.found), std::string::npos) << c.what << ":\n"
                                                                            << korvo().err();
        EXPECT_NE(korvo().out().find("EXITING...\n"), std::string::npos) << c.what;
        EXPECT_EQ(Reports(qid), std::vector<int>{-99}) << c.what;
    }
}

// A board that mounts late, over the plain file that a korvo refused before it grew past the base port
// (where a read then answers): the start waits for the board itself, and korvo, started at once after,
// finds it. No request to the board comes in between, which would wait for the board's loop.
TEST_F(KorvoStartup, FindsABoardThatMountsLate) {
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(StartComp());
    ASSERT_FALSE(testkit::FuseMounted(korvo::paths::kImbed))
        << "a board is mounted at " << korvo::paths::kImbed;
    writeFile(korvo::paths::kImbed, std::string(1024, '\0'), 0660);
    board_args_ = {"--mount-delay", "3000"};
    const bool started = StartBoard();
    board_args_.clear();
    ASSERT_TRUE(started) << board_->out() << board_->err();
    EXPECT_TRUE(testkit::FuseMounted(korvo::paths::kImbed));
    ASSERT_EQ(pendant_.connect(), 0) << pendant_.error();
    const int qid = Attach();
    LaunchKorvo();
    std::vector<int> codes;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const int code : Reports(qid))
                codes.push_back(code);
            return !codes.empty();
        },
        10s));
    ASSERT_FALSE(codes.empty()) << "no report from korvo";
    EXPECT_EQ(codes.front(), 0) << korvo().out() << korvo().err();
    Ctl("pos 12.5 -3 7");
    EXPECT_TRUE(WaitPosition(12.5, -3, 7)) << korvo().out() << korvo().err();
}

// syspar.bin without a usable resolution (word 38): the default 1000 counts per mm holds, and korvo says
// why on standard error.
struct ParameterCase {
    const char *name;
    std::optional<std::string> syspar;  // nullopt: no file
    const char *message;
};

class KorvoParameters : public KorvoStartup, public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(KorvoParameters, TheDefaultResolutionHolds) {
    const ParameterCase &c = GetParam();
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(StartComp());
    testkit::SavedFile saved(korvo::paths::kSyspar);
    if (c.syspar) {
        writeFile(korvo::paths::kSyspar, *c.syspar);
    } else {
        unlink(korvo::paths::kSyspar);
    }
    ASSERT_TRUE(StartBoard());
    ASSERT_EQ(pendant_.connect(), 0) << pendant_.error() << board_->out() << board_->err();
    Attach();
    LaunchKorvo();
    EXPECT_TRUE(korvo().waitForErr(c.message, 10s)) << korvo().err() << korvo().out() << board_->out();
    Ctl("pos 12.5 -3 7");
    EXPECT_TRUE(WaitPosition(12.5, -3, 7))
        << cv->cur_xyz[0] << " " << cv->cur_xyz[1] << " " << cv->cur_xyz[2];
}

INSTANTIATE_TEST_SUITE_P(Files, KorvoParameters,
                         ::testing::Values(ParameterCase{"Missing", std::nullopt,
                                                         "korvo: ERROR: Can not open syspar file!\n"},
                                           ParameterCase{"ResolutionZero", std::string(40, '\0'),
                                                         "counter resolution"}),  // ten words
                         [](const auto &info) { return std::string(info.param.name); });

// The ring's lock fails (its semaphore set is gone): GetNext gives -21 and korvo ends as in any shutdown.
TEST_F(KorvoStartup, AFailedRingLockEndsTheProcess) {
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(StartComp());
    ASSERT_TRUE(StartBoard());
    ASSERT_EQ(pendant_.connect(), 0) << pendant_.error();
    const int qid = Attach();
    LaunchKorvo();
    ASSERT_TRUE(waitUntil([&] { return !Reports(qid).empty(); }, 10s));  // report 0: polling
    ASSERT_EQ(korvo::sysv::Semctl(akeys[kKeyRingSem], 0, IPC_RMID), 0);
    const std::optional<int> status = korvo().wait(10s);
    ASSERT_TRUE(status.has_value()) << "korvo went on polling without its ring";
    EXPECT_EQ(testkit::exitCode(*status), 0);
    EXPECT_EQ(korvo().out().substr(korvo().out().rfind('\n', korvo().out().size() - 2) + 1),
              binPath("korvo") + ": EXITING...\n");
    EXPECT_EQ(Reports(qid), std::vector<int>{});  // nothing more was sent
}

}  // namespace
}  // namespace korvo::core::test
