// The measuring-application client against the running system server; the test process attaches beside
// it and plays the board server's part.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/codes.h"
#include "ipc/msg.h"
#include "ipc/pointman.h"
#include "ipc/ringman.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "ipc/sys_message.h"
#include "ipc/sysv.h"
#include "ipc/xproc/xproc.h"
#include "support/paths.h"
#include "tests/common/testkit.h"

using namespace korvo::testkit;

namespace {

// Removes, for each of the six project ids, any IPC object keyed from the server's key file, so no
// stale server state reaches a test.
void RemoveServerObjects() {
    for (int proj : {'q', 's', 'c', 'r', 'p', 'x'})
        removeIpcByKey(ftok(korvo::paths::kXsrvrKey, proj));
}

// Runs kvapp to completion with a 20 s default bound; compare Kvargs, which builds argv for a
// background Process.
RunResult Kvapp(std::vector<std::string> args, Millis timeout = 20s) {
    args.insert(args.begin(), binPath("kvapp"));
    return run(args, timeout);
}

// Waits until `p` has taken the lock of the semaphore set `semid` (the kernel keeps the pid of the last
// process that operated on a semaphore): it has been at the object behind that lock at least once.
bool WaitLockedBy(int semid, Process &p) {
    // Polls for up to 10 s.
    return waitUntil([&] { return korvo::sysv::Semctl(semid, 0, GETPID) == p.pid(); }, 10s);
}

std::vector<std::string> Kvargs(std::initializer_list<std::string> a) {
    std::vector<std::string> v{binPath("kvapp")};
    v.insert(v.end(), a);
    return v;
}

class KvappTest : public ::testing::Test {
  protected:
    // Cleans up leftovers, starts xsrvr and waits for its ready line. It then attaches this
    // process to get the block pointer and the queue id that the tests read and write directly.
    void SetUp() override {
        RemoveServerObjects();
        server = std::make_unique<Process>(std::vector<std::string>{binPath("xsrvr")});
        ASSERT_TRUE(server->waitForOut("xsrvr: ready")) << server->err();
        ASSERT_EQ(GetAttachedSys(&block, 0, &qid), 0);
    }
    // Detaches first, then stops the server, then removes the objects again so the next test
    // starts clean.
    void TearDown() override {
        CloseAvail();
        server.reset();
        RemoveServerObjects();
    }

    std::unique_ptr<Process> server;
    SharedControl *block = nullptr;
    int qid = -1;
};

}  // namespace

TEST(KvappNoServerTest, NamesTheFailingStepAndCode) {
    RemoveServerObjects();
    RunResult r = Kvapp({"status"});
    // Exit code 1 with -113 means the IPC objects are absent. With the key file itself gone, the
    // code becomes -229 instead.
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.err, "kvapp: attach: system server not running (-113)\n");

    SavedFile keep(korvo::paths::kXsrvrKey);
    ASSERT_EQ(unlink(korvo::paths::kXsrvrKey), 0);
    r = Kvapp({"status"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_NE(r.err.find("system server not running: no key file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(-229)"), std::string::npos);
}

TEST(KvappNoServerTest, AnswersHelpAndRefusesUnknownCommands) {
    RunResult r = Kvapp({"--help"});
    EXPECT_EQ(r.code(), 0);
    EXPECT_NE(r.out.find("usage: kvapp"), std::string::npos);
    r = Kvapp({"fly"});
    // Usage errors exit 2, unlike the runtime failures above, which exit 1.
    EXPECT_EQ(r.code(), 2);
    EXPECT_NE(r.err.find("unknown command fly"), std::string::npos);
}

TEST_F(KvappTest, StatusShowsTheBlockTheBuffersAndTheFlagsThatAreSet) {
    int r;
    // Value word 9 is set to 77, so status must list it as value[9]=77. No flag word is set, so
    // none is listed.
    ASSERT_EQ(XprocAction(1, kXprocSet, 9, 0, 77, 0, &r), 0);
    block->cur_xyz[1] = 12.5;
    const RunResult s = Kvapp({"status"});
    EXPECT_EQ(s.code(), 0) << s.err;
    for (const char *line : {"  pb_reset_flag  1\n", "  cur_xyz        0.000000 12.500000 0.000000\n",
                             "ring buffer: slot_count 150 wrapped 0 end_slot 0 current_slot -1 waiting -1 "
                             "to_be_read 0\n",
                             "point buffer: slot_count 360 ", "flag words: value[9]=77\n"}) {
        EXPECT_NE(s.out.find(line), std::string::npos) << line << "\n" << s.out;
    }
}

TEST_F(KvappTest, StatusAsJsonForScripts) {
    int r;
    ASSERT_EQ(XprocAction(1, kXprocSet, 9, 0, 77, 0, &r), 0);
    block->cur_xyz[1] = 12.5;
    // A NaN checks how a non-finite double is written to JSON.
    block->offset_vec[2] = std::nan("");
    const RunResult s = Kvapp({"status", "--json"});
    ASSERT_EQ(s.code(), 0) << s.err;
    const nlohmann::json j = nlohmann::json::parse(s.out);
    EXPECT_EQ(j["control"]["cur_xyz"], nlohmann::json::array({0.0, 12.5, 0.0}));
    EXPECT_EQ(j["control"]["pb_reset_flag"], 1);
    EXPECT_TRUE(j["control"]["offset_vec"][2].is_null());  // not finite
    EXPECT_EQ(j["control"]["align"]["rot"].size(), 9u);
    EXPECT_EQ(j["ring"]["slot_count"], 150);
    EXPECT_EQ(j["ring"]["current_slot"], -1);
    EXPECT_EQ(j["points"]["slot_count"], 360);
    EXPECT_EQ(j["flags"]["value"], nlohmann::json({{"9", 77}}));
    EXPECT_EQ(j["flags"]["flag"], nlohmann::json::object());

    // --json is only for status; other commands refuse it with the usage code 2.
    EXPECT_EQ(Kvapp({"put", "X0107", "--json"}).code(), 2);
}

TEST_F(KvappTest, PutPlacesTheCommandInTheRing) {
    const RunResult r = Kvapp({"put", "X0107"});
    EXPECT_EQ(r.code(), 0) << r.err;
    CommandSlot s{};
    // Reading the ring from this process shows that kvapp's put arrived.
    EXPECT_EQ(GetNext(&s), 0);
    EXPECT_STREQ(s.text, "X0107");
}

TEST_F(KvappTest, PutRetriesWhileTheRingIsFull) {
    const CommandSlot filler{};
    // CUTOFF puts leave no free slot.
    for (int i = 0; i < CUTOFF; ++i)
        ASSERT_EQ(PutNext(&filler), 0);

    const RunResult refused = Kvapp({"put", "X0108", "--timeout", "0.2"});
    EXPECT_EQ(refused.code(), 1);
    // With --timeout 0.2, the retries give up and report -19.
    EXPECT_EQ(refused.err, "kvapp: put: command ring stays full (-19)\n");

    // It found the ring full (it took the ring's lock while every slot was taken), so what follows is a
    // retry, not a first attempt that started late.
    Process waiting(Kvargs({"put", "X0109"}));
    ASSERT_TRUE(WaitLockedBy(akeys[kKeyRingSem], waiting)) << waiting.err();
    EXPECT_TRUE(waiting.running());
    // The ring is still full while the background put keeps retrying.
    EXPECT_EQ(NumberToBeRead(), CUTOFF);
    CommandSlot s{};
    EXPECT_EQ(GetNext(&s), CUTOFF - 1);  // makes room
    const auto status = waiting.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exitCode(*status), 0) << waiting.err();
    // Once the waiting put lands, the ring is full again, with the new command in slot CUTOFF.
    EXPECT_EQ(NumberToBeRead(), CUTOFF);
    CommandSlot last{};
    EXPECT_EQ(GetAbsolute(&last, CUTOFF), 0);
    EXPECT_STREQ(last.text, "X0109");
}

TEST_F(KvappTest, PointsComeOutAsLines) {
    PointRecord p{};
    p.xyz[0] = 1.5;
    p.xyz[1] = -2.25;
    p.xyz[2] = 100;
    p.ijk[2] = -1;
    p.stamp = 42;
    ASSERT_EQ(PutPoint(&p), 0);
    p.stamp = 43;
    ASSERT_EQ(PutPoint(&p), 0);

    RunResult r = Kvapp({"points", "--csv"});
    EXPECT_EQ(r.code(), 0) << r.err;
    // CSV puts xyz, then ijk, each with six decimals, and the stamp last.
    EXPECT_EQ(r.out,
              "1.500000,-2.250000,100.000000,0.000000,0.000000,-1.000000,42\n"
              "1.500000,-2.250000,100.000000,0.000000,0.000000,-1.000000,43\n");
    // Printing the points consumes them, so the buffer is empty afterwards.
    EXPECT_EQ(NumberToBeReadPB(), 0);

    ASSERT_EQ(PutPoint(&p), 0);
    r = Kvapp({"points"});
    // Without --csv the fields are space-separated. Only the third point appears because the first
    // two were already read.
    EXPECT_EQ(r.out, "1.500000 -2.250000 100.000000 0.000000 0.000000 -1.000000 43\n");
}

TEST_F(KvappTest, FollowTakesPointsAsTheyArriveUpToItsBound) {
    // It follows until 2 points arrive or 10 s pass.
    Process follower(Kvargs({"points", "--follow", "--csv", "--count", "2", "--timeout", "10"}));
    ASSERT_TRUE(WaitLockedBy(akeys[kKeyPointSem], follower)) << follower.err();  // found it empty
    PointRecord p{};
    for (std::uint32_t stamp : {7u, 8u}) {
        p.stamp = stamp;
        ASSERT_EQ(PutPoint(&p), 0);
    }
    const auto status = follower.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exitCode(*status), 0);
    EXPECT_EQ(follower.out(),
              "0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,7\n"
              "0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,8\n");

    const RunResult none = Kvapp({"points", "--follow", "--count", "1", "--timeout", "0.2"});
    // With an empty buffer and a 0.2 s bound, the exit code is 3.
    EXPECT_EQ(none.code(), 3) << "the bound ran out";
}

TEST_F(KvappTest, SendPutsAControlMessageForTheBoardServer) {
    const RunResult r = Kvapp({"send", "-89"});
    EXPECT_EQ(r.code(), 0) << r.err;
    MsgRecord in{};
    in.qid = qid;
    // IPC_NOWAIT proves the message was already queued when kvapp exited. The return value is the
    // message text size.
    ASSERT_EQ(GetMsg(&in, kSysMsgControl, IPC_NOWAIT), kMsgTextSize);
    EXPECT_EQ(Body(&in)->code, -89);
    EXPECT_EQ(Body(&in)->kind, kSysKindControl);
}

TEST_F(KvappTest, ListenPrintsReportsAsCsv) {
    MsgRecord out{};
    out.qid = qid;
    out.mtype = kSysMsgReport;
    Body(&out)->code = 5;
    Body(&out)->kind = kSysKindReport;
    const double xyz[3] = {10.25, 20.5, -30.125}, ijk[3] = {0, 1, 0};
    korvo::ipc::StoreVec(Body(&out)->xyz, xyz);
    korvo::ipc::StoreVec(Body(&out)->ijk, ijk);
    ASSERT_EQ(PutMsg(&out), 0);
    const RunResult r = Kvapp({"listen", "--count", "1", "--timeout", "5"});
    EXPECT_EQ(r.code(), 0) << r.err;
    // The columns are code, kind (2 here), xyz, then ijk.
    EXPECT_EQ(r.out, "5,2,10.250000,20.500000,-30.125000,0.000000,1.000000,0.000000\n");
}

TEST_F(KvappTest, SetWritesTheSettingsFields) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const SharedControl &)> holds;
    };
    const Case cases[] = {
        {{"offset_on", "1"}, [](const SharedControl &c) { return c.offset_on == 1; }},
        {{"offset_vec", "1", "-2", "3.5"},
         [](const SharedControl &c) {
             return c.offset_vec[0] == 1 && c.offset_vec[1] == -2 && c.offset_vec[2] == 3.5;
         }},
        {{"point_stamp", "4000000000"}, [](const SharedControl &c) { return c.point_stamp == 4000000000u; }},
        {{"align", "1", "10", "20", "30", "0", "-1", "0", "1", "0", "0", "0", "0", "1"},
         [](const SharedControl &c) {
             return c.align.state == 1 && c.align.origin[2] == 30 && c.align.rot[1] == -1 &&
                    c.align.rot[3] == 1 && c.align.rot[8] == 1;
         }},
        {{"comp_mode", "-3"}, [](const SharedControl &c) { return c.comp_mode == -3; }},
        {{"comp_vec", "0.5", "0", "0"}, [](const SharedControl &c) { return c.comp_vec[0] == 0.5; }},
        {{"vcomp_state", "1"}, [](const SharedControl &c) { return c.vcomp_state == 1; }},
        {{"scan_state", "33"}, [](const SharedControl &c) { return c.scan_state == 33; }},
        {{"button_event", "2"}, [](const SharedControl &c) { return c.button_event == 2; }},
        {{"pb_reset_mode", "1"}, [](const SharedControl &c) { return c.pb_reset_mode == 1; }},
        {{"val_mode", "6"}, [](const SharedControl &c) { return c.val_mode == 6; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args{"set"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Kvapp(args);
        EXPECT_EQ(r.code(), 0) << r.err;
        // Each field is checked through this process's own attachment to the block.
        EXPECT_TRUE(c.holds(*block));
    }
    // After all the sets, the block's semaphore must read 1.
    EXPECT_EQ(semctl(SHMSYSsemid, 0, GETVAL), 1) << "the block's lock is given back";

    // A short vector, an out-of-range comp_mode, a non-number and an unknown field are all usage
    // errors with exit code 2.
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"set", "offset_vec", "1", "2"},
          std::vector<std::string>{"set", "comp_mode", "70000"},
          std::vector<std::string>{"set", "offset_on", "x"}, std::vector<std::string>{"set", "warp", "9"}}) {
        EXPECT_EQ(Kvapp(bad).code(), 2) << bad[1];
    }
}

TEST_F(KvappTest, FlagActsOnTheSharedWords) {
    // This is an assign (oper 0) of 200 to value word 5, which prints the new word.
    RunResult r = Kvapp({"flag", "set", "value", "5", "0", "200"});
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.out, "200\n");
    // Oper 6 on 200 with 192 gives 1, since every bit of 192 is set in 200.
    r = Kvapp({"flag", "test", "value", "5", "6", "192"});
    EXPECT_EQ(r.out, "1\n");
    r = Kvapp({"flag", "get", "flag", "3"});
    EXPECT_EQ(r.out, "0\n");
    // Oper 2 is not a test operator for flags, so the result is kXprocBadOper, printed as -222.
    r = Kvapp({"flag", "test", "flag", "3", "2", "1"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.err, "kvapp: flag: flag words refused (-222)\n");

    // The waiter waits on flag 3 for value 1 for up to 10 s, and first reads it clear.
    Process waiter(Kvargs({"flag", "wait", "flag", "3", "0", "1", "--timeout", "10"}));
    ASSERT_TRUE(WaitLockedBy(akeys[kKeyXprocSem], waiter)) << waiter.err();  // read the flag clear
    EXPECT_TRUE(waiter.running());
    int w;
    // Setting flag 3 from this process ends the wait, and the waiter prints 1.
    ASSERT_EQ(XprocAction(0, kXprocSet, 3, 0, 1, 0, &w), 0);
    const auto status = waiter.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exitCode(*status), 0);
    EXPECT_EQ(waiter.out(), "1\n");
}
