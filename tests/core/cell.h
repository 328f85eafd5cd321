// The simulated measuring cell for the end-to-end tests of the board server: the system server, the
// compensation process and the simulated board run as real processes, started once per test program; the
// test process itself plays the measuring application (it attaches like any client, puts commands into
// the ring, takes points and reports) and drives the machine and the pendant through the board's control
// interface. Each test starts its own korvo.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/point_record.h"
#include "suite/kvboard/kvboard_client.h"
#include "tests/common/testkit.h"

namespace korvo::core::test {

// A report of the board server, as the application receives it.
struct Report {
    int code = 0;
    int kind = 0;
    double xyz[3] = {};
    double ijk[3] = {};
    unsigned char xyz_bytes[24] = {};
};

class CellTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // ---- the cell ----
    static bool StartBoard();
    static void StopBoard();
    // compd with the cell's model, and `extra` arguments (its faults: --late, --only, ...).
    static bool StartComp(const std::vector<std::string> &extra = {});
    static void StopComp();
    static bool StartServer();
    static void StopServer();

    // ---- korvo ----
    // Starts korvo with entry number 7 and waits for its start-up report 0 and then for its first poll of
    // the board (the board is initialised by then). False when either did not come.
    bool StartKorvo();
    // Starts korvo and lets it run without waiting for anything.
    void LaunchKorvo();
    // SIGTERM and the wait: the exit status (255 for -1), or -1 when it had to be killed.
    int StopKorvo(int sig = SIGTERM);
    testkit::Process &korvo() { return *korvo_; }

    // ---- the application's side ----
    // Puts one command text (its first character is not examined) into the ring, waiting (bounded) for a
    // free slot.
    void Put(const std::string &text);
    // The same without waiting: false when the ring is full.
    bool TryPut(const std::string &text);
    // The next report, waiting at most `timeout`.
    std::optional<Report> NextReport(testkit::Millis timeout = std::chrono::seconds(10));
    // The codes of the reports up to and including the first with `code` (bounded wait); empty on time-out.
    std::vector<int> ReportsUntil(int code, testkit::Millis timeout = std::chrono::seconds(10));
    // (To show that something was not answered, wait until korvo took it and a whole poll passed
    // (WaitFullPoll), then look with NextReport(0ms): a window of time proves nothing about korvo's polls.)
    // Sends a control message of type 2 and waits (bounded) until korvo has taken it off the queue. korvo
    // obeys a control message as soon as it takes it, at the start of a poll, before that poll reads the
    // board or the ring: whatever the test does after Control happens after korvo obeyed the message.
    void Control(int code, int kind = 1);
    // Sends it without waiting.
    void ControlNow(int code, int kind = 1);
    // True once no control message waits on the system queue (korvo took every one sent so far), false
    // when `timeout` ran out first. The reports waiting there are the application's: they are moved into
    // this fixture's backlog, from which NextReport takes them first. Nothing of korvo's is taken.
    bool ControlsTaken(testkit::Millis timeout = std::chrono::seconds(10));
    // Returns once korvo has run at least one whole poll, command intake included, after the call began:
    // two control messages of a kind korvo ignores, each taken at the start of its own poll. Works
    // whether korvo polls, is paused, idle or scanning. Fails the test when korvo stopped taking them.
    void WaitFullPoll();
    // Waits until the board's latch strobes (one per poll that reads the counts) moved on by `n`: a poll
    // that read the counts began after the call. Not while idle, which reads no counts.
    void WaitStrobes(long n = 2);
    // Waits until the published position (cur_xyz) is within one count of (x, y, z).
    bool WaitPosition(double x, double y, double z, testkit::Millis timeout = std::chrono::seconds(10));
    // Takes the next point of the point buffer, waiting at most `timeout`.
    std::optional<PointRecord> NextPoint(testkit::Millis timeout = std::chrono::seconds(10));
    // Commands until now have been carried out: tag 5 is put and its report 1 awaited; the reports before
    // it are returned (without the 1).
    std::vector<int> Sync(testkit::Millis timeout = std::chrono::seconds(10));

    // ---- the machine and the pendant ----
    // One request to the simulated board; the reply line. Fails the test on ERR.
    std::string Ctl(const std::string &request);
    // A field of the board's state line.
    std::string State(const std::string &key);

    static std::string root(const std::string &rel);

    static std::unique_ptr<testkit::Process> server_, comp_, board_;
    static std::vector<std::string> board_args_;  // more arguments for kvboard (a test suite's own)
    static std::string cell_error_;               // why the cell did not start; empty when it did
    std::unique_ptr<testkit::Process> korvo_;
    kvboard::Client pendant_;
    std::vector<std::unique_ptr<testkit::SavedFile>> saved_;
    // Reports moved aside by ControlsTaken, oldest first.
    std::deque<Report> backlog_;
};

}  // namespace korvo::core::test
