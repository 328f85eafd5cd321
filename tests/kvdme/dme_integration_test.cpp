// kvdme against the running cell: xsrvr, compd, kvboard and korvo as real processes (the core tests'
// fixture), kvdme started per test on a free port, and the test as the measuring program: a plain TCP
// socket sending command lines and checking the exact answers. Every wait is bounded and waits for a line
// of the socket or a field of the board's state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ipc/shmdata.h"
#include "support/paths.h"
#include "tests/core/cell.h"

namespace korvo::core::test {
namespace {

using namespace std::chrono_literals;
using testkit::Process;

// The fixture's scene (tests/core/cell.cpp): a block whose top face is z = 0 over -200..200, tip radius
// 1, start 0 0 50. kvdme's travel: -100..100 in x and y, -50..100 in z.
// One client connection to kvdme.
class Line {
  public:
    ~Line() { Close(); }
    bool Connect(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    void SendRaw(const std::string &bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << "send failed";
            done += static_cast<std::size_t>(n);
        }
    }
    void Send(const std::string &line) { SendRaw(line + "\r\n"); }
    // The next line without its CR LF; "<timeout>" or "<closed>" when none came.
    std::string Next(testkit::Millis timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::size_t at = buf_.find("\r\n");
            if (at != std::string::npos) {
                std::string line = buf_.substr(0, at);
                buf_.erase(0, at + 2);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<testkit::Millis>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "<timeout>";
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char b[4096];
            const ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0) return "<closed>";
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }
    // Sends `line` and returns the answers up to and including the Transaction complete of its tag.
    std::vector<std::string> Transact(const std::string &line) {
        Send(line);
        return Until(line.substr(0, 5) + " %");
    }
    std::vector<std::string> Until(const std::string &last) {
        std::vector<std::string> lines;
        for (;;) {
            lines.push_back(Next());
            if (lines.back() == last || lines.back()[0] == '<') return lines;
        }
    }

  private:
    int fd_ = -1;
    std::string buf_;
};

using Lines = std::vector<std::string>;

class DmeTest : public CellTest {
  protected:
    void SetUp() override {
        CellTest::SetUp();
        if (HasFatalFailure()) return;
        // The scene's tool, whatever tool an earlier test mounted, and the start position with it.
        ASSERT_EQ(Ctl("tool 1 0 0 0").rfind("OK", 0), 0u);
        ASSERT_EQ(Ctl("pos 0 0 50").rfind("OK", 0), 0u);
        ASSERT_TRUE(StartKorvo()) << korvo().out() << korvo().err();
        std::remove(paths::kKvdmeState);  // no test inherits another's tool or coordinate system
        StartDme({}, Compensated());
        ASSERT_TRUE(client_.Connect(port_));
    }
    void TearDown() override {
        client_.Close();
        if (dme_) {
            EXPECT_EQ(testkit::exitCode(dme_->stop(SIGTERM).value_or(-1)), 0);
        }
        dme_.reset();
        std::remove(paths::kKvdmeState);
        CellTest::TearDown();
    }

    // Whether SetUp's kvdme switches compensation on.
    virtual bool Compensated() const { return false; }

    // kvdme on the fixture's ideal machine, compensation left off (--no-comp) unless `compensate`: the
    // fixture's compd has a sample model that would shift the ideal positions the transcripts expect.
    void StartDme(const std::vector<std::string> &extra, bool compensate = false) {
        std::vector<std::string> argv{testkit::binPath("kvdme"), "--port", "0", "--travel"};
        for (const char *w : {"-100", "-100", "-50", "100", "100", "100"})
            argv.push_back(w);
        if (!compensate) argv.push_back("--no-comp");
        argv.insert(argv.end(), extra.begin(), extra.end());
        dme_ = std::make_unique<Process>(argv);
        ASSERT_TRUE(dme_->waitForOut("attached to the system server")) << dme_->out() << dme_->err();
        const std::string out = dme_->out();
        const std::size_t at = out.find("listening on 127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << out;
        port_ = std::atoi(out.c_str() + at + 23);
        ASSERT_GT(port_, 0);
    }

    void Session() { ASSERT_EQ(client_.Transact("00001 StartSession()"), (Lines{"00001 &", "00001 %"})); }

    // The board's position.
    std::vector<double> BoardPos() {
        double x = 0, y = 0, z = 0;
        std::sscanf(State("pos").c_str(), "%lf,%lf,%lf", &x, &y, &z);
        return {x, y, z};
    }
    bool WaitMoving(bool moving) {
        return testkit::waitUntil([&] { return State("moving") == (moving ? "1" : "0"); }, 10s);
    }

    std::unique_ptr<Process> dme_;
    int port_ = 0;
    Line client_;
};

// 6.2.3's transactions: Ack, data, complete, in order; a session may end and start again.
TEST_F(DmeTest, SessionGetGoToAndEnd) {
    EXPECT_EQ(client_.Transact("00001 GetDMEVersion()"),
              (Lines{"00001 &", "00001 ! Error(3, 0508, GetDMEVersion, \"Bad context\")", "00001 %"}));
    EXPECT_EQ(client_.Transact("00002 StartSession()"), (Lines{"00002 &", "00002 %"}));
    EXPECT_EQ(client_.Transact("00003 GetDMEVersion()"),
              (Lines{"00003 &", "00003 # DMEVersion(\"1.4.3\")", "00003 %"}));
    EXPECT_EQ(client_.Transact("00004 GetMachineClass()"),
              (Lines{"00004 &", "00004 # GetMachineClass(CartCMM)", "00004 %"}));
    EXPECT_EQ(client_.Transact("00005 Get(X(), Y(), Z(), Tool.A())"),
              (Lines{"00005 &", "00005 # X(0), Y(0), Z(50), Tool.A(0)", "00005 %"}));
    EXPECT_EQ(client_.Transact("00006 GoTo(X(10), Y(-20.5), Z(30))"), (Lines{"00006 &", "00006 %"}));
    EXPECT_EQ(BoardPos(), (std::vector<double>{10, -20.5, 30}));
    EXPECT_EQ(client_.Transact("00007 Get(X(), Y(), Z())"),
              (Lines{"00007 &", "00007 # X(10), Y(-20.5), Z(30)", "00007 %"}));
    // One axis moves; the others keep their values.
    EXPECT_EQ(client_.Transact("00008 GoTo(Z(40))"), (Lines{"00008 &", "00008 %"}));
    EXPECT_EQ(client_.Transact("00009 Get(X(), Z())"), (Lines{"00009 &", "00009 # X(10), Z(40)", "00009 %"}));
    EXPECT_EQ(client_.Transact("00010 EndSession()"), (Lines{"00010 &", "00010 %"}));
    EXPECT_EQ(client_.Transact("00011 StartSession()"), (Lines{"00011 &", "00011 %"}));
    EXPECT_EQ(client_.Transact("00012 StartSession()"),
              (Lines{"00012 &", "00012 ! Error(3, 0008, StartSession, \"Protocol error\")", "00012 %"}));
}

TEST_F(DmeTest, HomeMovesToTheHomeCornerAndIsHomedFollows) {
    Session();
    EXPECT_EQ(client_.Transact("00002 IsHomed()"), (Lines{"00002 &", "00002 # IsHomed(0)", "00002 %"}));
    EXPECT_EQ(client_.Transact("00003 Home()"), (Lines{"00003 &", "00003 %"}));
    EXPECT_EQ(BoardPos(), (std::vector<double>{-100, -100, 100}));
    EXPECT_EQ(client_.Transact("00004 IsHomed()"), (Lines{"00004 &", "00004 # IsHomed(1)", "00004 %"}));
}

// A point on the block's top face (z = 0): the tip centre, tip radius 1 above it, to the count.
TEST_F(DmeTest, PtMeasReturnsTheContactPoint) {
    Session();
    EXPECT_EQ(client_.Transact("00002 GoTo(X(10), Y(20), Z(10))"), (Lines{"00002 &", "00002 %"}));
    const Lines answer = client_.Transact("00003 PtMeas(X(10), Y(20), Z(0), IJK(0, 0, 1))");
    ASSERT_EQ(answer.size(), 3u) << ::testing::PrintToString(answer);
    double x = 0, y = 0, z = 0;
    ASSERT_EQ(std::sscanf(answer[1].c_str(), "00003 # X(%lf), Y(%lf), Z(%lf)", &x, &y, &z), 3) << answer[1];
    EXPECT_NEAR(x, 10, 0.001);
    EXPECT_NEAR(y, 20, 0.001);
    EXPECT_NEAR(z, 1, 0.001);
    EXPECT_EQ(answer[2], "00003 %");
    // Retracted to the approach point, 2 mm above the surface.
    EXPECT_EQ(BoardPos(), (std::vector<double>{10, 20, 2}));
    // Without IJK the direction runs from the nominal point towards the machine.
    const Lines again = client_.Transact("00004 PtMeas(X(10), Y(20), Z(0))");
    ASSERT_EQ(again.size(), 3u) << ::testing::PrintToString(again);
    EXPECT_EQ(again[1], "00004 # X(10), Y(20), Z(1)");
}

TEST_F(DmeTest, PtMeasThatFindsNothingAndClearAllErrors) {
    Session();
    EXPECT_EQ(client_.Transact("00002 PtMeas(X(10), Y(20), Z(20), IJK(0, 0, 1))"),
              (Lines{"00002 &", "00002 ! Error(2, 1006, PtMeas, \"Surface not found\")", "00002 %"}));
    EXPECT_EQ(client_.Transact("E0003 GetErrStatusE()"),
              (Lines{"E0003 &", "E0003 # ErrStatus(1)", "E0003 %"}));
    EXPECT_EQ(
        client_.Transact("00004 Get(X())"),
        (Lines{"00004 &", "00004 ! Error(2, 0514, Get, \"Use ClearAllErrors to continue\")", "00004 %"}));
    EXPECT_EQ(client_.Transact("00005 GetXtdErrStatus()"),
              (Lines{"00005 &", "00005 # IsHomed(0)", "00005 # IsUserEnabled(0)",
                     "00005 # Error(2, 1006, PtMeas, \"Surface not found\")", "00005 %"}));
    EXPECT_EQ(client_.Transact("00006 ClearAllErrors()"), (Lines{"00006 &", "00006 %"}));
    EXPECT_EQ(client_.Transact("E0007 GetErrStatusE()"),
              (Lines{"E0007 &", "E0007 # ErrStatus(0)", "E0007 %"}));
    // The search stopped 4 mm beyond the nominal point.
    EXPECT_EQ(client_.Transact("00008 Get(X(), Y(), Z())"),
              (Lines{"00008 &", "00008 # X(10), Y(20), Z(16)", "00008 %"}));
}

// A client following the text scans along the block's top face (z = 0) with the scene's tip (RefTool of
// the tool file: radius 1): 40 mm at StepW 10 gives five points, each a contact, the tip centre 1 mm above
// the face to a few um, sent as bare numbers in the default format X, Y, Z, Q; a circle on the face; then
// it ends its session.
TEST_F(DmeTest, ScanOnLineAlongTheBlocksTopFace) {
    Session();
    EXPECT_EQ(client_.Transact("00002 SetTool(\"RefTool\")"), (Lines{"00002 &", "00002 %"}));
    EXPECT_EQ(client_.Transact("00003 GoTo(X(-20), Y(10), Z(10))"), (Lines{"00003 &", "00003 %"}));
    EXPECT_EQ(client_.Transact("00004 ScanOnLineHint(0.5, 0.01)"), (Lines{"00004 &", "00004 %"}));
    const Lines scan = client_.Transact("00005 ScanOnLine(-20, 10, 0, 20, 10, 0, 0, 0, 1, 10)");
    ASSERT_EQ(scan.size(), 7u) << ::testing::PrintToString(scan);
    EXPECT_EQ(scan.front(), "00005 &");
    for (int i = 0; i < 5; ++i) {
        const std::string &line = scan[static_cast<std::size_t>(1 + i)];
        double x = 0, y = 0, z = 0, q = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "00005 # %lf, %lf, %lf, %lf", &x, &y, &z, &q), 4) << line;
        EXPECT_NEAR(x, -20 + 10 * i, 0.001) << line;
        EXPECT_NEAR(y, 10, 0.001) << line;
        EXPECT_NEAR(z, 1, 0.003) << line;
        EXPECT_EQ(q, 0) << line;
    }
    EXPECT_EQ(scan.back(), "00005 %");
    // After the last point the probe is back at its approach point: the tip 2 mm clear of the face, its
    // centre one radius more.
    const std::vector<double> end = BoardPos();
    EXPECT_NEAR(end[0], 20, 0.001);
    EXPECT_NEAR(end[1], 10, 0.001);
    EXPECT_NEAR(end[2], 3, 0.003);
    // A circle on the face (surface angle 90: the normal along the axis), a quarter at a time, reported
    // with the probing direction.
    EXPECT_EQ(client_.Transact("00006 OnScanReport(X(), Y(), Z(), IJK())"), (Lines{"00006 &", "00006 %"}));
    const Lines circle = client_.Transact("00007 ScanOnCircle(0, 0, 0, 10, 0, 0, 0, 0, 1, 360, 90, 90)");
    ASSERT_EQ(circle.size(), 6u) << ::testing::PrintToString(circle);
    const double want[4][2] = {{10, 0}, {0, 10}, {-10, 0}, {0, -10}};
    for (int i = 0; i < 4; ++i) {
        const std::string &line = circle[static_cast<std::size_t>(1 + i)];
        double x = 0, y = 0, z = 0, ijk[3] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "00007 # %lf, %lf, %lf, %lf, %lf, %lf", &x, &y, &z, &ijk[0],
                              &ijk[1], &ijk[2]),
                  6)
            << line;
        EXPECT_NEAR(x, want[i][0], 0.001) << line;
        EXPECT_NEAR(y, want[i][1], 0.001) << line;
        EXPECT_NEAR(z, 1, 0.003) << line;
        EXPECT_EQ(ijk[2], 1) << line;
    }
    EXPECT_EQ(client_.Transact("00008 EndSession()"), (Lines{"00008 &", "00008 %"}));
}

// Errors and their severities; an error of severity 2 or more wants ClearAllErrors, a warning does not.
TEST_F(DmeTest, ErrorsAndClearAllErrors) {
    Session();
    struct Case {
        std::string line;
        Lines answer;
        bool blocks;
    };
    const Case cases[] = {
        {"00002 GoTo(X(1000))",
         {"00002 &", "00002 ! Error(3, 2500, GoTo, \"Machine limit encountered [Move Out Of Limits]\")",
          "00002 %"},
         true},
        {"00003 GoTo(X(0), Y(0), Z(-1))",
         {"00003 &", "00003 ! Error(2, 1001, GoTo, \"Illegal touch\")", "00003 %"},
         true},
        {"00004 ScanOnCurve()",
         {"00004 &", "00004 ! Error(3, 0501, ScanOnCurve, \"Unsupported command\")", "00004 %"},
         true},
        {"00005 GetProp(Tool.PtMeasPar.Speed())",  // kvdme does not know the mounted tool yet
         {"00005 &", "00005 ! Error(3, 1503, GetProp, \"Tool not defined\")", "00005 %"},
         true},
        {"00006 Get(Q())", {"00006 &", "00006 ! Error(3, 0509, Get, \"Bad argument\")", "00006 %"}, true},
        {"00007 GoTo(X(1), X(2))",
         {"00007 &", "00007 ! Error(3, 0502, GoTo, \"Incorrect arguments\")", "00007 %"},
         true},
        {"00008 PtMeas(X(1), IJK(0, 0, 0))",
         {"00008 &", "00008 ! Error(2, 1010, PtMeas, \"Vector has no norm\")", "00008 %"},
         true},
        {"0009 Get(X())", {"E0000 ! Error(2, 0001, Protocol, \"Illegal tag\")"}, true},
        {"E0010 GoTo(X(1))",
         {"E0010 &", "E0010 ! Error(3, 0008, GoTo, \"Protocol error\")", "E0010 %"},
         true},
        {"00011 StopDaemon(E0001)",
         {"00011 &", "00011 ! Error(2, 0513, StopDaemon, \"Daemon does not exist\")", "00011 %"},
         true},
        {"00012 StopAllDaemons()",
         {"00012 &", "00012 ! Error(1, 0512, StopAllDaemons, \"No daemons are active\")", "00012 %"},
         false},
        {"00013 GetErrorInfo(2500)",
         {"00013 &", "00013 # \"Machine limit encountered [Move Out Of Limits]\"", "00013 %"},
         false},
    };
    int tag = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        client_.Send(c.line);
        EXPECT_EQ(client_.Until(c.answer.back()), c.answer);
        char probe[64];
        std::snprintf(probe, sizeof probe, "E%04d GetErrStatusE()", ++tag);
        const std::string tagtext(probe, 5);
        EXPECT_EQ(client_.Transact(probe),
                  (Lines{tagtext + " &", tagtext + " # ErrStatus(" + (c.blocks ? "1" : "0") + ")",
                         tagtext + " %"}));
        std::snprintf(probe, sizeof probe, "%05d ClearAllErrors()", ++tag);
        EXPECT_EQ(client_.Transact(probe).back(), std::string(probe, 5) + " %");
    }
    // Only the GoTo into the block moved the machine: it stopped at the touch, and kvdme backed the probe
    // off along the way it came by the approach distance (2 mm), so that it re-seated.
    EXPECT_EQ(BoardPos(), (std::vector<double>{0, 0, 3}));
    EXPECT_EQ(State("probe"), "seated");
}

// AbortE during a GoTo, with an event tag and with a command tag alike: the move stops at once, the GoTo
// and the one queued behind it end with 0006, then only ClearAllErrors; the next command works.
TEST_F(DmeTest, AbortEDuringGoTo) {
    Session();
    for (const std::string tag : {"E0004", "00004"}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(client_.Transact("00001 GoTo(X(0), Y(0), Z(50))"), (Lines{"00001 &", "00001 %"}));
        client_.Send("00002 GoTo(X(-90), Y(-90), Z(90))");
        EXPECT_EQ(client_.Next(), "00002 &");
        client_.Send("00003 GoTo(X(0), Y(0), Z(50))");
        EXPECT_EQ(client_.Next(), "00003 &");
        ASSERT_TRUE(WaitMoving(true));
        EXPECT_EQ(
            client_.Transact(tag + " AbortE()"),
            (Lines{tag + " &",
                   "00002 ! Error(2, 0006, GoTo, \"Transaction aborted (Use ClearAllErrors To Continue)\")",
                   "00002 %",
                   "00003 ! Error(2, 0006, GoTo, \"Transaction aborted (Use ClearAllErrors To Continue)\")",
                   "00003 %", tag + " %"}));
        ASSERT_TRUE(WaitMoving(false));
        const std::vector<double> stopped = BoardPos();
        EXPECT_GT(stopped[0], -90);  // it stopped on the way
        EXPECT_EQ(
            client_.Transact("00005 Get(X())"),
            (Lines{"00005 &", "00005 ! Error(2, 0514, Get, \"Use ClearAllErrors to continue\")", "00005 %"}));
        EXPECT_EQ(client_.Transact("00006 ClearAllErrors()"), (Lines{"00006 &", "00006 %"}));
        ASSERT_TRUE(WaitPosition(stopped[0], stopped[1], stopped[2]));
        const Lines get = client_.Transact("00007 Get(X(), Y(), Z())");
        ASSERT_EQ(get.size(), 3u);
        double x = 0, y = 0, z = 0;
        ASSERT_EQ(std::sscanf(get[1].c_str(), "00007 # X(%lf), Y(%lf), Z(%lf)", &x, &y, &z), 3) << get[1];
        EXPECT_NEAR(x, stopped[0], 0.001);
        EXPECT_NEAR(z, stopped[2], 0.001);
        EXPECT_EQ(client_.Transact("00008 GoTo(X(5))"), (Lines{"00008 &", "00008 %"}));
    }
}

TEST_F(DmeTest, SecondClientIsRefusedAndTheFirstWorksOn) {
    Session();
    Line second;
    ASSERT_TRUE(second.Connect(port_));
    EXPECT_EQ(second.Next(), "<closed>");
    EXPECT_TRUE(dme_->waitForOut("refused: a client is connected"));
    EXPECT_EQ(client_.Transact("00002 GetDMEVersion()"),
              (Lines{"00002 &", "00002 # DMEVersion(\"1.4.3\")", "00002 %"}));
}

TEST_F(DmeTest, PeerNotOnTheAllowListIsRefused) {
    client_.Close();
    EXPECT_EQ(testkit::exitCode(dme_->stop(SIGTERM).value_or(-1)), 0);
    StartDme({"--allow", "127.0.0.2"});
    ASSERT_TRUE(client_.Connect(port_));
    EXPECT_EQ(client_.Next(), "<closed>");
    EXPECT_TRUE(dme_->waitForOut("refused: not on the allow-list"));
}

// The client goes in the middle of a motion: the motion stops, korvo carries on, a new client connects.
TEST_F(DmeTest, DisconnectDuringMotionStopsIt) {
    Session();
    client_.Send("00002 GoTo(X(-90), Y(-90), Z(90))");
    EXPECT_EQ(client_.Next(), "00002 &");
    ASSERT_TRUE(WaitMoving(true));
    client_.Close();
    ASSERT_TRUE(WaitMoving(false));
    EXPECT_GT(BoardPos()[0], -90);
    EXPECT_TRUE(korvo().running());
    Line next;
    ASSERT_TRUE(
        testkit::waitUntil([&] { return dme_->out().find("disconnected") != std::string::npos; }, 10s));
    ASSERT_TRUE(next.Connect(port_));
    EXPECT_EQ(next.Transact("00001 StartSession()"), (Lines{"00001 &", "00001 %"}));
    EXPECT_EQ(next.Transact("00002 GoTo(X(0), Y(0), Z(50))"), (Lines{"00002 &", "00002 %"}));
}

// A flood of lines: each gets its Ack, data and completion in order, however many wait.
TEST_F(DmeTest, FloodIsAnsweredInOrder) {
    Session();
    std::string flood;
    constexpr int kLines = 200;
    for (int i = 0; i < kLines; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%05d GetMachineClass()\r\n", 10 + i);
        flood += line;
    }
    client_.SendRaw(flood);
    for (int i = 0; i < kLines; ++i) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%05d", 10 + i);
        ASSERT_EQ(client_.Next(), std::string(tag) + " &");
        ASSERT_EQ(client_.Next(), std::string(tag) + " # GetMachineClass(CartCMM)");
        ASSERT_EQ(client_.Next(), std::string(tag) + " %");
    }
    EXPECT_EQ(client_.Transact("00001 EndSession()"), (Lines{"00001 &", "00001 %"}));
}

// Lines behind a running GoTo: as many as the standard queue holds are acknowledged at once, the Acks of
// the others wait until the GoTo is done; every transaction's lines come in order (6.2.3).
TEST_F(DmeTest, AcksWaitWhileTheQueueIsFull) {
    Session();
    constexpr int kLines = 40;
    std::string flood = "00002 GoTo(X(50), Y(50), Z(60))\r\n";
    for (int i = 0; i < kLines; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%05d GetMachineClass()\r\n", 10 + i);
        flood += line;
    }
    client_.SendRaw(flood);
    const Lines lines = client_.Until("00049 %");
    ASSERT_EQ(lines.back(), "00049 %") << ::testing::PrintToString(lines);
    const auto at = [&](const std::string &l) {
        return std::find(lines.begin(), lines.end(), l) - lines.begin();
    };
    const auto goto_done = at("00002 %");
    EXPECT_LT(at("00010 &"), goto_done);
    EXPECT_GT(at("00049 &"), goto_done);  // this Ack waited for room
    long last_complete = goto_done;
    for (int i = 0; i < kLines; ++i) {
        const std::string tag = "000" + std::to_string(10 + i);
        EXPECT_LT(at(tag + " &"), at(tag + " # GetMachineClass(CartCMM)")) << tag;
        EXPECT_EQ(at(tag + " # GetMachineClass(CartCMM)") + 1, at(tag + " %")) << tag;
        EXPECT_GT(at(tag + " %"), last_complete) << tag;
        last_complete = at(tag + " %");
    }
    EXPECT_EQ(lines.size(), 2u + 3u * kLines);
}

// A manual machine: no drive, motion answers 1011.
TEST_F(DmeTest, WithoutADriveMotionIsRefused) {
    client_.Close();
    EXPECT_EQ(testkit::exitCode(dme_->stop(SIGTERM).value_or(-1)), 0);
    StartDme({"--no-drive"});
    ASSERT_TRUE(client_.Connect(port_));
    Session();
    EXPECT_EQ(client_.Transact("00002 GoTo(X(1))"),
              (Lines{"00002 &", "00002 ! Error(2, 1011, GoTo, \"Unable to move\")", "00002 %"}));
    EXPECT_EQ(client_.Transact("00003 ClearAllErrors()"), (Lines{"00003 &", "00003 %"}));
    EXPECT_EQ(client_.Transact("00004 Get(Z())"), (Lines{"00004 &", "00004 # Z(50)", "00004 %"}));
}

// By default kvdme switches compensation on when it attaches, as the measuring application does, and each
// tool it makes active hands the compensation process its stylus through the control block's comp_vec
// (the lever arms of the machine's rotations).
TEST_F(DmeTest, CompensationIsOnAndTheActiveToolsStylusIsInCompVec) {
    client_.Close();
    EXPECT_EQ(testkit::exitCode(dme_->stop(SIGTERM).value_or(-1)), 0);
    ASSERT_EQ(cv->vcomp_state, 0);
    StartDme({}, true);
    EXPECT_NE(dme_->out().find("compensation on"), std::string::npos) << dme_->out();
    EXPECT_EQ(cv->vcomp_state, 1);
    ASSERT_TRUE(client_.Connect(port_));
    Session();
    EXPECT_EQ(client_.Transact("00002 ChangeTool(\"Probe2\")"), (Lines{"00002 &", "00002 %"}));
    EXPECT_EQ((std::vector<double>{cv->comp_vec[0], cv->comp_vec[1], cv->comp_vec[2]}),
              (std::vector<double>{0, 0, -20}));
    EXPECT_EQ(client_.Transact("00003 SetTool(\"Probe1\")"), (Lines{"00003 &", "00003 %"}));
    EXPECT_EQ((std::vector<double>{cv->comp_vec[0], cv->comp_vec[1], cv->comp_vec[2]}),
              (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(client_.Transact("00004 ChangeTool(\"Probe1\")"), (Lines{"00004 &", "00004 %"}));
}

// ChangeTool mounts the tool file's Probe2 (a 1 mm tip radius, 20 mm further down) on kvboard: the tip
// moves, Get follows; PtMeas takes the tool's parameters as SetProp left them and answers in the
// report format set.
TEST_F(DmeTest, ChangeToolPropertiesAndReportFormat) {
    Session();
    EXPECT_EQ(client_.Transact("00002 ChangeTool(\"Probe2\")"), (Lines{"00002 &", "00002 %"}));
    EXPECT_EQ(State("stylus"), "0.000000,0.000000,-20.000000");
    EXPECT_EQ(client_.Transact("00003 Get(X(), Y(), Z())"),
              (Lines{"00003 &", "00003 # X(0), Y(0), Z(30)", "00003 %"}));
    EXPECT_EQ(client_.Transact("00004 GetChangeToolAction(\"Probe1\")"),
              (Lines{"00004 &", "00004 # ChangeToolAction(Switch, X(0), Y(0), Z(20))", "00004 %"}));
    EXPECT_EQ(client_.Transact("00005 SetProp(Tool.PtMeasPar.Approach(5), Tool.PtMeasPar.Retract(3))"),
              (Lines{"00005 &", "00005 %"}));
    EXPECT_EQ(
        client_.Transact("00006 GetProp(Tool.Name(), Tool.PtMeasPar.Approach(), Tool.PtMeasPar.Speed())"),
        (Lines{"00006 &",
               "00006 # Tool.Name(\"Probe2\"), Tool.PtMeasPar.Approach(5), Tool.PtMeasPar.Speed(10)",
               "00006 %"}));
    EXPECT_EQ(client_.Transact("00007 OnPtMeasReport(IJK(), ER(), X(), Y(), Z())"),
              (Lines{"00007 &", "00007 %"}));
    const Lines answer = client_.Transact("00008 PtMeas(X(10), Y(20), Z(0), IJK(0, 0, 1))");
    ASSERT_EQ(answer.size(), 3u) << ::testing::PrintToString(answer);
    double x = 0, y = 0, z = 0;
    ASSERT_EQ(
        std::sscanf(answer[1].c_str(), "00008 # IJK(0, 0, 1), ER(1), X(%lf), Y(%lf), Z(%lf)", &x, &y, &z), 3)
        << answer[1];
    EXPECT_NEAR(x, 10, 0.001);
    EXPECT_NEAR(z, 1, 0.001);
    // Retracted 3 mm off the contact along IJK.
    const std::vector<double> at = BoardPos();
    EXPECT_NEAR(at[2], 4, 0.002);
    EXPECT_EQ(client_.Transact("00009 ChangeTool(\"Probe1\")"), (Lines{"00009 &", "00009 %"}));
    EXPECT_EQ(State("tip"), "1.5");
}

// With the user enabled, a point the operator takes (here a contact the test makes through kvboard) is
// sent as the server event PtMeas(..) under E0000.
TEST_F(DmeTest, ManualPointIsAServerEvent) {
    Session();
    EXPECT_EQ(client_.Transact("00002 EnableUser()"), (Lines{"00002 &", "00002 %"}));
    EXPECT_EQ(client_.Transact("00003 IsUserEnabled()"),
              (Lines{"00003 &", "00003 # IsUserEnabled(1)", "00003 %"}));
    ASSERT_EQ(Ctl("probe 5 5 10 0 0 -1").rfind("OK", 0), 0u);
    const std::string event = client_.Next();
    double x = 0, y = 0, z = 0;
    ASSERT_EQ(std::sscanf(event.c_str(), "E0000 # PtMeas(X(%lf), Y(%lf), Z(%lf))", &x, &y, &z), 3) << event;
    EXPECT_NEAR(x, 5, 0.001);
    EXPECT_NEAR(y, 5, 0.001);
    EXPECT_NEAR(z, 1, 0.001);
    // A motion disables the user.
    EXPECT_EQ(client_.Transact("00004 GoTo(Z(20))"), (Lines{"00004 &", "00004 %"}));
    EXPECT_EQ(client_.Transact("00005 IsUserEnabled()"),
              (Lines{"00005 &", "00005 # IsUserEnabled(0)", "00005 %"}));
}

// OnMoveReportE reports under its tag while a slow GoTo runs; after StopDaemon's completion no line of
// that tag follows (shown by a second move, whose lines carry none).
TEST_F(DmeTest, MoveReportDaemonReportsWhileMoving) {
    Session();
    EXPECT_EQ(client_.Transact("00002 SetTool(\"RefTool\")"), (Lines{"00002 &", "00002 %"}));
    EXPECT_EQ(client_.Transact("00003 SetProp(Tool.GoToPar.Speed(10))"), (Lines{"00003 &", "00003 %"}));
    EXPECT_EQ(client_.Transact("E0004 OnMoveReportE(Time(0.1), X(), Y(), Z())"),
              (Lines{"E0004 &", "E0004 %"}));
    const Lines during = client_.Transact("00005 GoTo(Z(60))");
    ASSERT_EQ(during.back(), "00005 %") << ::testing::PrintToString(during);
    int reports = 0;
    double last_z = 50;
    for (const std::string &l : during) {
        double x = 0, y = 0, z = 0;
        if (std::sscanf(l.c_str(), "E0004 # X(%lf), Y(%lf), Z(%lf)", &x, &y, &z) != 3) continue;
        ++reports;
        EXPECT_GE(z, last_z) << l;  // on the way up
        last_z = z;
    }
    EXPECT_GE(reports, 2) << ::testing::PrintToString(during);
    const Lines stop = client_.Transact("00006 StopDaemon(E0004)");
    ASSERT_EQ(stop.back(), "00006 %");
    const Lines after = client_.Transact("00007 GoTo(Z(50))");
    ASSERT_EQ(after, (Lines{"00007 &", "00007 %"}));
    EXPECT_EQ(client_.Transact("00008 StopDaemon(E0004)"),
              (Lines{"00008 &", "00008 ! Error(2, 0513, StopDaemon, \"Daemon does not exist\")", "00008 %"}));
}

// The same point of the block's top face measured in MachineCsy and then in PartCsy (origin at machine
// (5, 10, -2), the part's x along the machine's y): the second answer is the first one's part coordinates.
TEST_F(DmeTest, PtMeasInPartCsyGivesThePartCoordinates) {
    Session();
    EXPECT_EQ(client_.Transact("00002 GoTo(X(10), Y(20), Z(10))"), (Lines{"00002 &", "00002 %"}));
    const Lines machine = client_.Transact("00003 PtMeas(X(10), Y(20), Z(0), IJK(0, 0, 1))");
    ASSERT_EQ(machine.size(), 3u) << ::testing::PrintToString(machine);
    double mx = 0, my = 0, mz = 0;
    ASSERT_EQ(std::sscanf(machine[1].c_str(), "00003 # X(%lf), Y(%lf), Z(%lf)", &mx, &my, &mz), 3)
        << machine[1];
    // The part's origin at machine (5, 10, -2): the machine's zero at part -M * (5, 10, -2) = (-10, 5, 2).
    EXPECT_EQ(client_.Transact("00004 SetCsyTransformation(PartCsy, -10, 5, 2, 0, 90, 0)"),
              (Lines{"00004 &", "00004 %"}));
    EXPECT_EQ(client_.Transact("00005 SetCoordSystem(PartCsy)"), (Lines{"00005 &", "00005 %"}));
    EXPECT_EQ(client_.Transact("00006 GoTo(X(10), Y(-5), Z(12))"), (Lines{"00006 &", "00006 %"}));
    EXPECT_EQ(BoardPos(), (std::vector<double>{10, 20, 10}));
    const Lines part = client_.Transact("00007 PtMeas(X(10), Y(-5), Z(2), IJK(0, 0, 1))");
    ASSERT_EQ(part.size(), 3u) << ::testing::PrintToString(part);
    double px = 0, py = 0, pz = 0;
    ASSERT_EQ(std::sscanf(part[1].c_str(), "00007 # X(%lf), Y(%lf), Z(%lf)", &px, &py, &pz), 3) << part[1];
    EXPECT_NEAR(px, my - 10, 0.002);
    EXPECT_NEAR(py, 5 - mx, 0.002);
    EXPECT_NEAR(pz, mz + 2, 0.002);
    // Retracted to the approach point, 2 mm above the nominal one, and reported in part coordinates.
    EXPECT_EQ(BoardPos(), (std::vector<double>{10, 20, 2}));
    EXPECT_EQ(client_.Transact("00008 Get(X(), Y(), Z())"),
              (Lines{"00008 &", "00008 # X(10), Y(-5), Z(4)", "00008 %"}));
    EXPECT_EQ(client_.Transact("00009 GetCoordSystem()"),
              (Lines{"00009 &", "00009 # CoordSystem(PartCsy)", "00009 %"}));
}

// A measuring program's everyday PtMeas: the nominal point 1 mm inside the block's top face. The tip
// (RefTool: radius 1) approaches from 2 mm clear of the nominal surface plus its radius, so the approach
// does not touch the face; the search finds it.
TEST_F(DmeTest, PtMeasWithTheNominalPointInsideTheFace) {
    Session();
    EXPECT_EQ(client_.Transact("00002 SetTool(\"RefTool\")"), (Lines{"00002 &", "00002 %"}));
    EXPECT_EQ(client_.Transact("00003 GoTo(X(10), Y(20), Z(10))"), (Lines{"00003 &", "00003 %"}));
    const Lines answer = client_.Transact("00004 PtMeas(X(10), Y(20), Z(-1), IJK(0, 0, 1))");
    ASSERT_EQ(answer.size(), 3u) << ::testing::PrintToString(answer);
    double x = 0, y = 0, z = 0;
    ASSERT_EQ(std::sscanf(answer[1].c_str(), "00004 # X(%lf), Y(%lf), Z(%lf)", &x, &y, &z), 3) << answer[1];
    EXPECT_NEAR(z, 1, 0.001);
    EXPECT_EQ(answer[2], "00004 %");
    EXPECT_EQ(BoardPos(), (std::vector<double>{10, 20, 2}));  // back at the approach point
}

// The active tool, the active system and the transformations outlive kvdme: after a restart the tool is
// the one mounted before (on the machine too), its properties from the tool file, and settable. A damaged
// state file is refused with a line in the log, and kvdme starts from its defaults.
TEST_F(DmeTest, RestartKeepsTheToolAndTheCoordinateSystem) {
    Session();
    EXPECT_EQ(client_.Transact("00002 ChangeTool(\"Probe2\")"), (Lines{"00002 &", "00002 %"}));
    EXPECT_EQ(client_.Transact("00003 SetProp(Tool.PtMeasPar.Speed(5))"), (Lines{"00003 &", "00003 %"}));
    EXPECT_EQ(client_.Transact("00004 SetCsyTransformation(PartCsy, 10, 20, 30, 0, 0, 0)"),
              (Lines{"00004 &", "00004 %"}));
    EXPECT_EQ(client_.Transact("00005 SetCoordSystem(PartCsy)"), (Lines{"00005 &", "00005 %"}));
    const auto restart = [&] {
        client_.Close();
        EXPECT_EQ(testkit::exitCode(dme_->stop(SIGTERM).value_or(-1)), 0);
        ASSERT_EQ(Ctl("tool 1 0 0 0").rfind("OK", 0), 0u);  // as if another program had mounted its own
        StartDme({});
        ASSERT_TRUE(client_.Connect(port_));
        Session();
    };
    restart();
    EXPECT_NE(dme_->out().find("state restored"), std::string::npos) << dme_->out();
    EXPECT_EQ(client_.Transact("00002 GetProp(Tool.Name(), Tool.PtMeasPar.Speed())"),
              (Lines{"00002 &", "00002 # Tool.Name(\"Probe2\"), Tool.PtMeasPar.Speed(10)", "00002 %"}));
    EXPECT_EQ(client_.Transact("00003 SetProp(Tool.PtMeasPar.Speed(5))"), (Lines{"00003 &", "00003 %"}));
    EXPECT_EQ(client_.Transact("00004 GetCoordSystem()"),
              (Lines{"00004 &", "00004 # CoordSystem(PartCsy)", "00004 %"}));
    EXPECT_EQ(client_.Transact("00005 GetCsyTransformation(PartCsy)"),
              (Lines{"00005 &", "00005 # GetCsyTransformation(10, 20, 30, 0, 0, 0)", "00005 %"}));
    // The machine's zero at part (10, 20, 30): part x 100 is machine x 90.
    EXPECT_EQ(client_.Transact("00006 GoTo(X(100), Y(20), Z(60))"), (Lines{"00006 &", "00006 %"}));
    EXPECT_EQ(State("stylus"), "0.000000,0.000000,-20.000000");  // Probe2 mounted again before the move
    EXPECT_EQ(BoardPos(), (std::vector<double>{90, 0, 30}));

    std::ofstream(paths::kKvdmeState) << "kvdme-state 1\ntool Probe2\ntransformation PartCsy 1 2\n";
    restart();
    EXPECT_NE(dme_->out().find("refused (line 3:"), std::string::npos) << dme_->out();
    EXPECT_EQ(client_.Transact("00002 GetProp(Tool.Name())"),
              (Lines{"00002 &", "00002 # Tool.Name(\"UnDefTool\")", "00002 %"}));
    EXPECT_EQ(client_.Transact("00003 GetCoordSystem()"),
              (Lines{"00003 &", "00003 # CoordSystem(MachineCsy)", "00003 %"}));
}

// The state a client cut off in contact left (the tip touching the block's face, the probe deflected):
// the machine may not move along the face. A GoTo that does not get there is never answered complete;
// kvdme, which did not drive into this contact, does not know which way is out and says so at
// StartSession; a move out of the material then works, and so does PtMeas.
TEST_F(DmeTest, DeflectedProbeLeftBehindIsNeverAMotionDone) {
    client_.Close();
    ASSERT_EQ(Ctl("pos 5 5 1").rfind("OK", 0), 0u);  // the tip (radius 1) on the face z = 0
    ASSERT_EQ(State("probe"), "deflected");
    ASSERT_TRUE(WaitPosition(5, 5, 1));
    ASSERT_TRUE(client_.Connect(port_));
    EXPECT_EQ(
        client_.Transact("00001 StartSession()"),
        (Lines{"00001 &", "00001 ! Error(3, 1500, StartSession, \"Failed to re-seat head\")", "00001 %"}));
    EXPECT_EQ(client_.Transact("00002 ClearAllErrors()"), (Lines{"00002 &", "00002 %"}));
    EXPECT_EQ(client_.Transact("00003 GoTo(X(20))"),
              (Lines{"00003 &", "00003 ! Error(2, 1011, GoTo, \"Unable to move\")", "00003 %"}));
    EXPECT_EQ(BoardPos(), (std::vector<double>{5, 5, 1}));
    EXPECT_EQ(client_.Transact("00004 ClearAllErrors()"), (Lines{"00004 &", "00004 %"}));
    EXPECT_EQ(client_.Transact("00005 GoTo(Z(10))"), (Lines{"00005 &", "00005 %"}));
    EXPECT_EQ(State("probe"), "seated");
    const Lines point = client_.Transact("00006 PtMeas(X(5), Y(5), Z(0), IJK(0, 0, 1))");
    ASSERT_EQ(point.size(), 3u) << ::testing::PrintToString(point);
    EXPECT_EQ(point[1], "00006 # X(5), Y(5), Z(1)");
}

// Long sessions replayed against the running cell, each cut off by its client at a moment drawn from a
// seeded generator (after a number of answer lines, or the moment the probe is seen in contact): the next
// client's session starts, its GoTo moves (Get before and after), and its PtMeas measures.
TEST_F(DmeTest, ClientsCutOffAtRandomLeaveAMachineThatMeasures) {
    const unsigned seed = 28;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    client_.Close();
    const auto disconnects = [&] {
        const std::string out = dme_->out();
        int n = 0;
        for (std::size_t at = out.find("client 127.0.0.1:"); at != std::string::npos;  // the client dropped
             at = out.find("client 127.0.0.1:", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(testkit::waitUntil([&] { return disconnects() == 1; }, 10s)) << dme_->out();
    constexpr int kRounds = 5;
    for (int round = 0; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Line c;
        ASSERT_TRUE(c.Connect(port_));
        ASSERT_EQ(c.Transact("00001 StartSession()"), (Lines{"00001 &", "00001 %"}));
        ASSERT_EQ(State("probe"), "seated");
        ASSERT_EQ(c.Transact("00002 SetTool(\"RefTool\")"), (Lines{"00002 &", "00002 %"}));
        // A GoTo that really moves: Get before and after.
        const int gx = draw(-30, 30), gy = draw(-30, 30), gz = draw(5, 30);
        const Lines before = c.Transact("00003 Get(X(), Y(), Z())");
        ASSERT_EQ(before.size(), 3u) << ::testing::PrintToString(before);
        char line[128];
        std::snprintf(line, sizeof line, "00004 GoTo(X(%d), Y(%d), Z(%d))", gx, gy, gz);
        ASSERT_EQ(c.Transact(line), (Lines{"00004 &", "00004 %"}));
        std::snprintf(line, sizeof line, "00005 # X(%d), Y(%d), Z(%d)", gx, gy, gz);
        ASSERT_EQ(c.Transact("00005 Get(X(), Y(), Z())"), (Lines{"00005 &", line, "00005 %"}));
        EXPECT_EQ(BoardPos(), (std::vector<double>{double(gx), double(gy), double(gz)}));
        // A PtMeas that measures.
        const Lines point = c.Transact("00006 PtMeas(X(" + std::to_string(gx) + "), Y(" + std::to_string(gy) +
                                       "), Z(0), IJK(0, 0, 1))");
        ASSERT_EQ(point.size(), 3u) << ::testing::PrintToString(point);
        std::snprintf(line, sizeof line, "00006 # X(%d), Y(%d), Z(1)", gx, gy);
        ASSERT_EQ(point[1], line);
        if (round == kRounds) break;
        // A long scan along the face, cut off.
        std::snprintf(line, sizeof line, "00007 ScanOnLine(%d, %d, 0, %d, %d, 0, 0, 0, 1, 2)", gx, gy,
                      gx + 30, gy);
        c.Send(line);
        if (draw(0, 1) == 0) {
            const int lines = draw(1, 12);
            for (int i = 0; i < lines; ++i)
                ASSERT_EQ(c.Next().find("0000"), 0u);
        } else {
            EXPECT_TRUE(testkit::waitUntil([&] { return State("probe") == "deflected"; }, 20s));
        }
        c.Close();
        ASSERT_TRUE(testkit::waitUntil([&] { return disconnects() == round + 2; }, 10s)) << dme_->out();
    }
}

// kvdme with compensation on keeps the compensation process's temperatures current: a machine file of
// the test's own gives the ideal machine a thermal clock 60 times faster than the wall clock (one wall
// second, one lab minute), and compd logs every request (-v: "(temperatures)" for each that set them).
class DmeThermal : public DmeTest {
  protected:
    static std::string MachineFile() { return root("/var/kvboard/dme-thermal.errors"); }
    static void SetUpTestSuite() {
        testkit::writeFile(MachineFile(), "travel 400 300 200\nclock 60\n");
        board_args_ = {"--machine", MachineFile()};
        CellTest::SetUpTestSuite();
        if (!cell_error_.empty()) return;
        StopComp();
        if (!StartComp({"-v"})) cell_error_ = "compd -v did not start: " + comp_->out() + comp_->err();
    }
    static void TearDownTestSuite() {
        CellTest::TearDownTestSuite();
        board_args_.clear();
        std::remove(MachineFile().c_str());
    }
    void TearDown() override {
        if (board_ && cell_error_.empty()) Ctl("thermometer fault x off");
        DmeTest::TearDown();
    }
    bool Compensated() const override { return true; }

    double Lab() { return std::atof(kvboard::reply_field(Ctl("room"), "lab").c_str()); }
    static std::size_t Count(const std::string &text, const std::string &what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // `n` PtMeas on the block's top face sent at once (the queue is never empty between them); the
    // answers of all of them.
    Lines Measure(int n) {
        std::string lines;
        char line[96];
        for (int i = 0; i < n; ++i) {
            std::snprintf(line, sizeof line, "%05d PtMeas(X(10), Y(20), Z(0), IJK(0, 0, 1))\r\n",
                          ++tag_ % 100000);
            lines += line;
        }
        client_.SendRaw(lines);
        return client_.Until(std::string(line, 5) + " %");
    }
    int tag_ = 100;
};

TEST_F(DmeThermal, TemperaturesBeforeThePointsAtMostOncePerLabMinuteAndMarkedOutOfLimits) {
    ASSERT_TRUE(dme_->waitForOut("temperatures sent at attachment")) << dme_->out() << dme_->err();
    Session();
    ASSERT_EQ(client_.Transact("00002 GoTo(X(10), Y(20), Z(10))"), (Lines{"00002 &", "00002 %"}));

    // Measurements back to back until one of them has sent the temperatures before its point.
    const double lab0 = Lab();
    const std::size_t sent0 = Count(comp_->out(), "(temperatures)");
    const std::string before = "temperatures sent before a point";
    ASSERT_TRUE(testkit::waitUntil(
        [&] {
            const Lines answer = Measure(4);
            EXPECT_EQ(Count(testing::PrintToString(answer), " # X("), 4u) << testing::PrintToString(answer);
            return dme_->out().find(before) != std::string::npos;
        },
        60s))
        << dme_->out();
    const double lab1 = Lab();
    const std::size_t sent = Count(comp_->out(), "(temperatures)") - sent0;
    EXPECT_GE(sent, 1u);
    EXPECT_LE(sent, static_cast<std::size_t>((lab1 - lab0) / 60) + 1)
        << "lab " << lab0 << " to " << lab1 << " s";
    // Every update kvdme logged, with the lab time its thermometers were read at: a minute apart at least
    // (the log rounds to the second).
    std::vector<long> labs;
    const std::string out = dme_->out();
    for (std::size_t at = out.find("temperatures sent"); at != std::string::npos;
         at = out.find("temperatures sent", at + 1)) {
        int h = 0, m = 0, sec = 0;
        const std::size_t lab = out.find(", lab ", at);
        ASSERT_EQ(std::sscanf(out.c_str() + lab, ", lab %d:%d:%d", &h, &m, &sec), 3) << out.substr(at, 120);
        labs.push_back(3600L * h + 60L * m + sec);
    }
    ASSERT_GE(labs.size(), 2u) << out;
    for (std::size_t i = 1; i < labs.size(); ++i)
        EXPECT_GE(labs[i] - labs[i - 1], 59) << "update " << i << ":\n" << out;

    // A scale's sensor reads far out of the limits kvdme gave (15..30 C): once its reading has gone to
    // compd, a point comes with the warning before it, and the log says why.
    Ctl("thermometer fault x 35");
    const std::string warning = " ! Error(1, 8000, PtMeas, \"Temperature out of limits\")";
    Lines answer;
    ASSERT_TRUE(testkit::waitUntil(
        [&] {
            answer = Measure(1);
            return answer.size() == 4;
        },
        30s))
        << testing::PrintToString(answer);
    EXPECT_EQ(answer[1], answer[0].substr(0, 5) + warning);
    EXPECT_EQ(answer[2].substr(0, 10), answer[0].substr(0, 5) + " # X(") << answer[2];
    EXPECT_NE(dme_->out().find(
                  "points are marked (warning 8000): a temperature is out of limits: X scale 35.000 C"),
              std::string::npos)
        << dme_->out();
    EXPECT_EQ(client_.Transact("E0003 GetErrStatusE()"),
              (Lines{"E0003 &", "E0003 # ErrStatus(0)", "E0003 %"}));

    Ctl("thermometer fault x off");
    ASSERT_TRUE(testkit::waitUntil([&] { return Measure(1).size() == 3; }, 30s));
    EXPECT_NE(dme_->out().find("the temperatures are within their limits again"), std::string::npos);
}

// kvdme started before the system server says so, attaches once it is there, and serves a session.
class DmeLateServerTest : public DmeTest {
  protected:
    static void SetUpTestSuite() {}  // the cell starts within the test, after kvdme
    void SetUp() override {}
};

TEST_F(DmeLateServerTest, AttachesWhenTheSystemServerComes) {
    CellTest::TearDownTestSuite();  // no cell left by an earlier suite
    // --no-comp, as every transcript of the fixture: the fixture's compd would shift the ideal positions.
    dme_ = std::make_unique<Process>(
        std::vector<std::string>{testkit::binPath("kvdme"), "--port", "0", "--no-comp"});
    ASSERT_TRUE(dme_->waitForOut("the system server is not running; waiting for it"))
        << dme_->out() << dme_->err();
    CellTest::SetUpTestSuite();
    CellTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(StartKorvo());
    ASSERT_TRUE(dme_->waitForOut("attached to the system server")) << dme_->out();
    const std::string out = dme_->out();
    port_ = std::atoi(out.c_str() + out.find("listening on 127.0.0.1:") + 23);
    ASSERT_TRUE(client_.Connect(port_));
    Session();
    EXPECT_EQ(client_.Transact("00002 Get(X(), Y(), Z())"),
              (Lines{"00002 &", "00002 # X(0), Y(0), Z(50)", "00002 %"}));
}

}  // namespace
}  // namespace korvo::core::test
