// The board library against the simulated board: kvboard serves ROOT/dev/imbed over FUSE, the library
// opens it like the real device, and the control socket moves the machine and presses the buttons.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "board/channel.h"
#include "board/counter.h"
#include "board/kv.h"
#include "board/probe.h"
#include "board/registers.h"
#include "suite/kvboard/kvboard_client.h"
#include "support/paths.h"
#include "tests/common/testkit.h"

namespace {

using namespace korvo::testkit;

const std::string kMemoryFile = std::string(korvo::paths::kKvboardDir) + "/memory";

// A sphere of radius 10 at the origin, a box below it; tip radius 1; the machine starts at (50, 0, 30).
const char kScene[] =
    "tip 1\n"
    "start 50 0 30\n"
    "sphere 0 0 0 10\n"
    "box -100 -100 -60 100 100 -40\n";

class KvboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvboard-it-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        writeFile(dir_ + "/scene", kScene);
        ::unlink(kMemoryFile.c_str());  // a board that has never been homed
        Start();
    }

    void TearDown() override {
        CloseImbed();
        Stop();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    void Start() {
        board_ = std::make_unique<Process>(
            std::vector<std::string>{binPath("kvboard"), "--scene", dir_ + "/scene"});
        ASSERT_TRUE(board_->waitForOut("kvboard: serving", 10s)) << board_->out() << board_->err();
    }

    void Stop() {
        client_.disconnect();
        if (!board_) return;
        std::optional<int> status = board_->stop(SIGTERM);
        ASSERT_TRUE(status.has_value()) << "kvboard did not end on SIGTERM";
        EXPECT_EQ(exitCode(*status), 0) << board_->err();
        EXPECT_NE(board_->out().find("kvboard: unmounted"), std::string::npos);
        board_.reset();
    }

    // One control request; the test fails unless the board answers OK.
    std::string Ctl(const std::string &request) {
        std::string reply;
        int rc = client_.request(request, &reply);
        EXPECT_EQ(rc, 0) << request << ": " << reply << " " << client_.error();
        return reply;
    }

    std::string dir_;
    std::unique_ptr<Process> board_;
    kvboard::Client client_;
    SavedFile saved_memory_{kMemoryFile};
};

TEST_F(KvboardTest, IdentifiesAsEOrMAsSet) {
    struct Case {
        const char *request;
        std::uint8_t letter;
    } cases[] = {{"id M", 'M'}, {"id E", 'E'}, {"id none", 0}, {"id M", 'M'}};
    for (const Case &c : cases) {
        Ctl(c.request);
        EXPECT_EQ(get_id(), c.letter) << c.request;
        CloseImbed();
    }
    // IsKV initialises the board and writes the memory bit it read back.
    EXPECT_EQ(IsKV(), 1);
    EXPECT_EQ(memory_bit, 1);
    EXPECT_EQ(get_id(), 'M');
}

TEST_F(KvboardTest, LatchCountsFollowThePosition) {
    ASSERT_EQ(OpenKV(), 1);
    struct Case {
        const char *pos;
        std::int32_t x, y, z;
    } cases[] = {
        {"pos 50 0 30", 50000, 0, 30000},
        {"pos -12.3456 -0.001 250", -12346, -1, 250000},
        {"pos -300 -400.5 -20", -300000, -400500, -20000},
    };
    for (const Case &c : cases) {
        Ctl(c.pos);
        readl3_latch1();
        EXPECT_EQ(xlatch1, c.x) << c.pos;
        EXPECT_EQ(ylatch1, c.y) << c.pos;
        EXPECT_EQ(zlatch1, c.z) << c.pos;
        EXPECT_EQ(prvalid, 0);
    }
    // Counts change while the machine moves.
    // A move of 1000 s (0.1 mm/s, one count every 10 ms): the counts are read on the way, however long the
    // machine keeps the test from looking, and the move is stopped after.
    Ctl("move -300 -400.5 80 0.1");
    EXPECT_TRUE(korvo::testkit::waitUntil(
        [&] {
            readl3_latch1();
            return zlatch1 > -20000;
        },
        5s));
    EXPECT_LT(zlatch1, 80000);
    Ctl("stop");
}

TEST_F(KvboardTest, TriggerCapturesTheContactAndDebouncesBackToArmed) {
    ASSERT_EQ(OpenKV(), 1);
    prben = 1;
    probe_setup();
    EXPECT_EQ(seated, 0);
    probe();  // three seated reads, re-arm: armed
    EXPECT_EQ(seated, 1);

    std::string contact = Ctl("probe 0 0 40 0 0 -1 2000");
    EXPECT_EQ(kvboard::reply_field(contact, "counts"), "0,0,11000");
    probe();
    EXPECT_EQ(prvalid, 1);
    EXPECT_EQ(xlatch1, 0);
    EXPECT_EQ(ylatch1, 0);
    EXPECT_EQ(zlatch1, 11000);
    EXPECT_EQ(seated, 0);  // still deflected: the debounce stopped at the first read
    std::string state = Ctl("state");
    EXPECT_EQ(kvboard::reply_field(state, "beeps"), "1");
    EXPECT_EQ(kvboard::reply_field(state, "trigger"), "1");

    probe_debounce();  // still against the part: stays unseated
    EXPECT_EQ(seated, 0);
    Ctl("move 0 0 30 2000 wait");
    probe_debounce();
    EXPECT_EQ(seated, 1);
    state = Ctl("state");
    EXPECT_EQ(kvboard::reply_field(state, "trigger"), "0");
    EXPECT_EQ(kvboard::reply_field(state, "armed"), "1");

    // With the probe disabled a contact is no trigger.
    prvalid = 0;
    prben = 0;
    probe_setup();
    Ctl("probe 0 20 0 0 -1 0 2000");
    probe();
    EXPECT_EQ(prvalid, 0);
    EXPECT_EQ(kvboard::reply_field(Ctl("state"), "triggers"), "1");
}

TEST_F(KvboardTest, CounterErrorsReachTheErrorFlags) {
    ASSERT_EQ(OpenKV(), 1);
    Ctl("error y rate");
    Ctl("error z underflow hold");
    check_errors();
    EXPECT_EQ(xerror, 0);
    EXPECT_EQ(yerror, korvo::board::kErrRate);
    EXPECT_EQ(zerror, korvo::board::kErrUnderflow);
}

TEST_F(KvboardTest, ButtonEdgesAndReleaseDebounce) {
    ASSERT_EQ(OpenKV(), 1);
    Ctl("pos 1 2 30");
    mouse();  // first scan after axinit: maus was 0xFF, no edge
    EXPECT_EQ(trailing_edge & korvo::board::kStatusButtons, 0);

    Ctl("press hit");
    mouse();
    EXPECT_EQ(mhit, 1);
    EXPECT_EQ(xlatch1, 1000);  // the live position of the hit
    EXPECT_EQ(ylatch1, 2000);
    mhit = 0;
    mouse();  // still held: only debounced, no second hit
    EXPECT_EQ(mhit, 0);
    Ctl("release hit");
    mouse();  // three reads without a button: scans again, no new edge
    EXPECT_EQ(trailing_edge & korvo::board::kStatusButtons, 0);

    // Held until the test lets it go: a press the board released by the clock could be up before the read.
    Ctl("press done");
    mouse();
    EXPECT_EQ(mdone, 1);
    Ctl("release done");
    EXPECT_EQ(kvboard::reply_field(Ctl("state"), "buttons"), "none");
    mouse();  // the done button is up again: debounced, scanned
    EXPECT_EQ(trailing_edge & korvo::board::kStatusButtons, 0);
    Ctl("press probe");
    mouse();
    EXPECT_EQ(prben, 1);

    // Every press also went to the pendant, in order.
    const kvboard::Press expected[] = {kvboard::Press::kHit, kvboard::Press::kDone, kvboard::Press::kProbe};
    for (kvboard::Press want : expected) {
        kvboard::Press got{};
        ASSERT_EQ(client_.wait_press(1000, &got), 0);
        EXPECT_EQ(got, want);
    }
    kvboard::Press none{};
    EXPECT_EQ(client_.wait_press(0, &none), 1);
}

TEST_F(KvboardTest, HomingSetsTheMemoryBitThatTheNextRunFinds) {
    ASSERT_EQ(IsKV(), 1);
    EXPECT_EQ(memory_bit, 0);
    ASSERT_EQ(OpenKV(), 1);
    EXPECT_EQ(KVDown(), 0);  // no press yet
    Ctl("press done");
    EXPECT_EQ(KVDown(), 1);
    EXPECT_EQ(KVid, 'M');
    CloseImbed();

    Stop();
    Start();
    EXPECT_EQ(get_id(), 'M');
}

TEST_F(KvboardTest, RefusesAMountPointInUse) {
    RunResult second = run({binPath("kvboard"), "--scene", dir_ + "/scene"}, 10s);
    EXPECT_EQ(second.code(), 1);
    EXPECT_NE(second.err.find("is busy"), std::string::npos) << second.err;
    EXPECT_EQ(get_id(), 'E');  // the first board still serves
}

TEST_F(KvboardTest, StartsAgainAfterBeingKilled) {
    board_->signal(SIGKILL);
    ASSERT_TRUE(board_->wait(10s).has_value());
    board_.reset();
    Start();
    EXPECT_EQ(get_id(), 'E');
}

TEST_F(KvboardTest, DaemonReturnsOnceServingAndEndsOnSigterm) {
    Stop();
    const std::string pidfile = std::string(korvo::paths::kKvboardDir) + "/kvboard.pid";
    RunResult started = run({binPath("kvboard"), "--daemon", "--scene", dir_ + "/scene"}, 10s);
    ASSERT_EQ(started.code(), 0) << started.err;
    EXPECT_NE(started.out.find("in the background, pid"), std::string::npos) << started.out;
    pid_t pid = std::atoi(readFile(pidfile).c_str());
    ASSERT_GT(pid, 1);
    EXPECT_EQ(get_id(), 'E');  // served as soon as the start returned
    CloseImbed();
    EXPECT_EQ(kvboard::reply_field(Ctl("state"), "id"), "E");
    client_.disconnect();
    ::kill(pid, SIGTERM);
    // The board removes its pid file once the device is unmounted.
    EXPECT_TRUE(waitUntil([&] { return ::access(pidfile.c_str(), F_OK) != 0; }, 10s));
    EXPECT_EQ(get_id(), 0);  // nothing serves the device any more
}

}  // namespace
