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

class KorvoCell : public CellTest {};

TEST_F(KorvoCell, StartsReportsZeroAndEndsOnSigtermWhileIdle) {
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

    Control(-91);  // idle: the loop sleeps a second per poll
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(StopKorvo(SIGTERM), 0);
    EXPECT_EQ(korvo().out().substr(korvo().out().rfind('\n', korvo().out().size() - 2) + 1),
              binPath("korvo") + ": EXITING...\n");
    EXPECT_EQ(korvo().err(), "");
    EXPECT_TRUE(waitUntil([&] { return kill(child, 0) != 0; }, 3s)) << "mhit still runs";
    EXPECT_EQ(State("memory"), "0");  // board E: memory bit written back clear
    EXPECT_EQ(State("control"), "0");
}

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
    EXPECT_TRUE(waitUntil([&] { return testkit::readFile(task + "/children").empty(); }, 3s));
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

// ---- The road of one probe point ----

class ProbePoint : public CellTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ProbePoint, FromTheBoardToThePointBuffer) {
    ASSERT_TRUE(StartKorvo());
    for (const std::string &command : GetParam())
        Put(command);
    EXPECT_EQ(Sync(), std::vector<int>{});
    EXPECT_EQ(State("input"), "enabled");
    // Three seated reads in a row arm the probe again after the set-up.
    ASSERT_TRUE(waitUntil([&] { return State("armed") == "1"; }, 2s));
    Put("x08");
    EXPECT_EQ(Sync(), std::vector<int>{2});

    cv->point_stamp = 4242;
    const long beeps = std::stol(State("beeps"));
    Ctl("pos 10 20 30");
    std::this_thread::sleep_for(150ms);
    const std::string reply = Ctl("probe 10 20 30 0 0 -1 100");
    ASSERT_EQ(ReportsUntil(5, 3s), std::vector<int>{5}) << reply;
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
    EXPECT_TRUE(waitUntil([&] { return std::fabs(cv->cur_xyz[0] - 50) < kCount; }, 2s));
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
    ASSERT_TRUE(waitUntil([&] { return State("armed") == "1"; }, 2s));
    Ctl("probe 5 5 20 0 0 -1 100");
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
        EXPECT_EQ(Sync(6s), c.reports);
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
    Ctl("press hit");
    EXPECT_EQ(Sync(), std::vector<int>{});  // send_prints 0: nothing

    Put("x0e");
    Sync();
    Ctl("press hit");
    EXPECT_EQ(ReportsUntil(6), std::vector<int>{6});

    Put("x0f");
    Sync();
    cv->point_stamp = 7;
    Ctl("pos 3 4 5");
    std::this_thread::sleep_for(150ms);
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
    Ctl("press done");
    EXPECT_EQ(Sync(), std::vector<int>{});  // DoneOn served one done

    // Presses in a burst are all delivered: mhit waits until each event has been taken.
    Put("x0e");
    Sync();
    Ctl("press hit 5");
    Ctl("press hit 5");
    Ctl("press hit 5");
    EXPECT_EQ(ReportsWithin(1500ms), (std::vector<int>{6, 6, 6}));

    Ctl("press probe");
    EXPECT_TRUE(waitUntil([&] { return State("input") == "enabled"; }, 2s));
}

// ---- Control codes ----

TEST_F(KorvoCell, PauseIdleAndReinitialisation) {
    ASSERT_TRUE(StartKorvo());
    Control(-89);
    Put("x04");
    EXPECT_EQ(ReportsWithin(400ms), std::vector<int>{});  // the ring is not read while paused
    Control(-90);
    EXPECT_EQ(ReportsUntil(4), std::vector<int>{4});

    Control(-91);
    Put("x04");
    EXPECT_EQ(ReportsWithin(1500ms), std::vector<int>{});  // idle: commands stay in the ring
    Control(-92);
    EXPECT_EQ(ReportsUntil(4, 4s), std::vector<int>{4});

    for (const int code : {-88, -77}) {
        SCOPED_TRACE(code);
        Put("x0e");  // send_prints 1
        Put("x07");  // ContactType 7, which survives
        Sync();
        Control(code);
        Ctl("press hit");
        EXPECT_EQ(Sync(), std::vector<int>{});  // send_prints was cleared
        Put("x18");
        Sync();
        ASSERT_TRUE(waitUntil([&] { return State("armed") == "1"; }, 2s));
        Ctl("probe 1 1 10 0 0 -1 100");
        EXPECT_EQ(ReportsUntil(5), std::vector<int>{5});
        ASSERT_TRUE(NextPoint().has_value());
        Ctl("pos 0 0 50");
    }
}

// ---- The poll period ----

struct PeriodCase {
    const char *content;
    int min_polls, max_polls;  // latch strobes in one second
};

TEST_F(KorvoCell, PollPeriodFromKorvoAsc) {
    const PeriodCase cases[] = {
        {"0\n", 60, 100000}, {"100\n", 5, 11}, {"999\n", 0, 2},
        {"1000\n", 15, 36},  {"-5\n", 15, 36}, {"4294967396\n", 15, 36},  // out of range, not wrapped to 100
    };
    for (const PeriodCase &c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(korvo::paths::kKorvoAsc, c.content);
        ASSERT_TRUE(StartKorvo());
        std::this_thread::sleep_for(200ms);
        const long before = std::stol(State("strobes"));
        std::this_thread::sleep_for(1000ms);
        const long polls = std::stol(State("strobes")) - before;
        EXPECT_GE(polls, c.min_polls);
        EXPECT_LE(polls, c.max_polls);
        if (std::string(c.content) == "100\n") {
            Control(-88);  // back to the built-in 30 ms
            std::this_thread::sleep_for(200ms);
            const long b = std::stol(State("strobes"));
            std::this_thread::sleep_for(1000ms);
            EXPECT_GE(std::stol(State("strobes")) - b, 15);
        }
        EXPECT_EQ(StopKorvo(), 0);
    }
}

// ---- Axis errors ----

TEST_F(KorvoCell, AxisErrors) {
    ASSERT_TRUE(StartKorvo());
    Ctl("error x underflow");
    EXPECT_EQ(ReportsUntil(-128), std::vector<int>{-128});
    EXPECT_EQ(cv->jump_error, -128);
    EXPECT_TRUE(korvo().waitForOut(binPath("korvo") + ": X axis: Underflow error\n", 2s));

    cv->jump_error = 0;
    Ctl("error x overflow");
    Ctl("error z rate");
    EXPECT_EQ(ReportsUntil(-128), std::vector<int>{-128});
    EXPECT_EQ(Sync(), std::vector<int>{});  // the Z flag went with the X report
    EXPECT_TRUE(korvo().waitForOut(binPath("korvo") + ": X axis: Overflow error\n", 2s));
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

    // The same correction computed here, through the same client and compensation process.
    ASSERT_EQ(GetAttachedCompData(), 0);
    const double machine[3] = {150, 80, 40};
    double expect[3], fourth = 0;
    ASSERT_EQ(dovolcomp(machine, 0.0, cv->offset_vec, 0, expect, &fourth), 0);
    for (int i = 0; i < 3; ++i)
        expect[i] += cv->offset_vec[i];
    ASSERT_TRUE(waitUntil([&] { return std::fabs(cv->cur_xyz[2] - expect[2]) < 1e-9; }, 2s));
    ExpectNear(cv->cur_xyz, expect[0], expect[1], expect[2], 1e-9);

    // Compensation made a difference (the model's scale and squareness errors are some micrometres
    // here), and the offset is not added with offset_on 2.
    cv->vcomp_state = 0;
    double plain[3];
    dovolcomp(machine, 0.0, cv->offset_vec, 0, plain, &fourth);
    EXPECT_GT(std::fabs(plain[0] + 1 - expect[0]) + std::fabs(plain[1] + 2 - expect[1]), 1e-5);
    cv->offset_on = 2;
    ASSERT_TRUE(waitUntil([&] { return std::fabs(cv->cur_xyz[2] - plain[2]) < 1e-9; }, 2s));
    ExpectNear(cv->cur_xyz, plain[0], plain[1], plain[2], 1e-9);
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
    Put("x13");
    EXPECT_EQ(Sync(6s), std::vector<int>{0});
    std::vector<PointRecord> r = ReadScanFile();
    ASSERT_GE(r.size(), 8u);
    ASSERT_LE(r.size(), 14u);
    ExpectNear(r[0].xyz, 0, 0, 50, kCount);  // compared with (0, 0, 0): accepted at once
    for (std::size_t i = 1; i < r.size(); ++i) {
        EXPECT_GE(r[i].xyz[0] - r[i - 1].xyz[0], 0.5 - 1e-9) << i;
        ExpectNear(r[i].ijk, 1, 0, 0, 1e-9);
        EXPECT_EQ(r[i].stamp, 99u);
    }
    struct stat st {};
    ASSERT_EQ(lstat(korvo::paths::kScanFile, &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0660, 0u);

    // By distance: 1 mm in space.
    writeFile(korvo::paths::kScanRateFile, Doubles(-1, 9, 9));
    Put("x12");
    Sync();
    Ctl("move 3 3 50 8 wait");
    Put("x13");
    EXPECT_EQ(Sync(6s), std::vector<int>{0});
    r = ReadScanFile();
    ASSERT_GE(r.size(), 4u);
    for (std::size_t i = 1; i < r.size(); ++i) {
        const double d = std::hypot(r[i].xyz[0] - r[i - 1].xyz[0], r[i].xyz[1] - r[i - 1].xyz[1]);
        EXPECT_GE(d, 1 - 1e-9) << i;
    }

    // The hand-shake: a hit suspends sampling until the application writes 34.
    writeFile(korvo::paths::kScanRateFile, Doubles(0.5, 0.5, 0.5));
    Ctl("pos 0 0 50");
    Put("x12");
    Sync();
    Ctl("press hit");
    ASSERT_TRUE(waitUntil([&] { return cv->scan_state == 17; }, 2s));
    Ctl("pos 7 0 50");  // not sampled while suspended
    std::this_thread::sleep_for(200ms);
    Ctl("press hit");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(cv->scan_state, 17);  // a hit at 17 changes nothing
    Ctl("pos 0 0 50");
    std::this_thread::sleep_for(100ms);
    cv->scan_state = 34;
    ASSERT_TRUE(waitUntil([&] { return cv->scan_state == 0; }, 2s));
    Ctl("press done");
    ASSERT_TRUE(waitUntil([&] { return cv->scan_state == 19; }, 2s));
    cv->scan_state = 33;
    Ctl("press hit");
    ASSERT_TRUE(waitUntil([&] { return cv->scan_state == 18; }, 2s));
    Put("x13");
    EXPECT_EQ(Sync(6s), std::vector<int>{0});
    EXPECT_EQ(cv->scan_state, 0);
    r = ReadScanFile();
    ASSERT_EQ(r.size(), 1u);
    ExpectNear(r[0].xyz, 0, 0, 50, kCount);
}

TEST_F(KorvoCell, ScanFileIsNotOpenedThroughALink) {
    ASSERT_TRUE(StartKorvo());
    const std::string target = root("/u/tmp/core-test-link-target");
    writeFile(target, "keep");
    unlink(korvo::paths::kScanFile);
    ASSERT_EQ(symlink(target.c_str(), korvo::paths::kScanFile), 0);
    Put("x12");
    Sync();
    std::this_thread::sleep_for(200ms);
    Put("x13");
    EXPECT_EQ(Sync(6s), std::vector<int>{0});  // the scan ran and stopped as usual
    EXPECT_EQ(testkit::readFile(target), "keep");
    struct stat st {};
    ASSERT_EQ(lstat(korvo::paths::kScanFile, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(korvo().err().find("KORVO:KVScanPts"), std::string::npos);
    unlink(korvo::paths::kScanFile);
    unlink(target.c_str());
}

TEST_F(KorvoCell, SigtermDuringAScanEndsWithoutWritingTheSamples) {
    ASSERT_TRUE(StartKorvo());
    Put("x12");
    Sync();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(StopKorvo(SIGTERM), 0);
    EXPECT_NE(korvo().out().find("EXITING...\n"), std::string::npos);
    EXPECT_EQ(ReadScanFile().size(), 0u);
}

// ---- A failed send ----

TEST_F(KorvoCell, FailedSendEndsTheProcess) {
    ASSERT_TRUE(StartKorvo());
    // Nobody reads the reports: the queue fills up, and the send that finds it full twice is the last.
    for (int i = 0; i < 200 && !korvo().waitForOut("PutMsg pid=", 0ms); ++i)
        Put("x04");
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

TEST_F(KorvoStartup, WithoutABoard) {
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(StartComp());
    const int qid = Attach();
    EXPECT_EQ(RunKorvo(), 0);
    EXPECT_NE(korvo().err().find(binPath("korvo") + ": ERROR: no korvo board!\n"), std::string::npos)
        << korvo().err();
    EXPECT_NE(korvo().out().find("EXITING...\n"), std::string::npos);
    EXPECT_EQ(Reports(qid), std::vector<int>{-99});
}

TEST_F(KorvoStartup, WithoutParameterFileTheDefaultsHold) {
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(StartComp());
    ASSERT_TRUE(StartBoard());
    ASSERT_EQ(pendant_.connect(), 0) << pendant_.error() << board_->out() << board_->err();
    Attach();
    testkit::SavedFile saved(korvo::paths::kSyspar);
    unlink(korvo::paths::kSyspar);
    LaunchKorvo();
    EXPECT_TRUE(korvo().waitForErr(binPath("korvo") + ": ERROR: Can not open syspar file!\n", 5s));
    Ctl("pos 12.5 -3 7");
    EXPECT_TRUE(waitUntil([&] { return std::fabs(cv->cur_xyz[0] - 12.5) < kCount; }, 3s));
    ExpectNear(cv->cur_xyz, 12.5, -3, 7, kCount);
}

TEST_F(KorvoStartup, ParameterFileWithoutResolutionFallsBackToTheDefault) {
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(StartComp());
    testkit::SavedFile saved(korvo::paths::kSyspar);
    writeFile(korvo::paths::kSyspar, std::string(40, '\0'));  // ten words: word 38 is 0
    ASSERT_TRUE(StartBoard());
    ASSERT_EQ(pendant_.connect(), 0);
    Attach();
    LaunchKorvo();
    EXPECT_TRUE(korvo().waitForErr("counter resolution", 5s)) << korvo().err();
    Ctl("pos 2 4 6");
    EXPECT_TRUE(waitUntil([&] { return std::fabs(cv->cur_xyz[1] - 4) < kCount; }, 3s));
    ExpectNear(cv->cur_xyz, 2, 4, 6, kCount);
    EXPECT_TRUE(std::isfinite(cv->cur_xyz[0]));
}

}  // namespace
}  // namespace korvo::core::test
