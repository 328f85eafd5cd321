// reliability_soak MINUTES — korvo at RepRate 0 in a cell of its own for MINUTES, with commands, probe
// points and operator hits flowing. Prints, for the first and the last minute, korvo's resident memory and
// open descriptors, its CPU time per poll (polls counted by the board's latch-3 strobes, one per board
// section), the commands answered and the points delivered; then the totals. Every probe contact and every
// hit must reach the application as a report 5 and a point in the point buffer, in order: exit status 1
// when one is lost or korvo ends. Run through scripts/soak.sh, which builds first.

#include <signal.h>
#include <sys/ipc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "ipc/msg.h"
#include "ipc/pointman.h"
#include "ipc/ringman.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "suite/kvboard/kvboard_client.h"
#include "support/paths.h"
#include "tests/common/testkit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvo::testkit::binPath;
using korvo::testkit::Process;

// One reading of korvo's process and of the soak's own counters; Print reports rss_kb and fds as
// they stand in the later sample, and polls, cpu_s, commands and points as the difference between
// two samples.
struct Sample {
    long rss_kb = 0;
    int fds = 0;
    double cpu_s = 0;
    unsigned long long polls = 0;
    long commands = 0;
    long points = 0;
};

// Reads /proc/PID/status one token at a time until it meets "VmRSS:", then returns the number
// after it (kB); returns -1 when the file cannot be read or has no such line, as once the process
// is gone.
long RssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        // Drops the rest of the line so that the next token read is the next line's key.
        std::getline(in, key);
    }
    return -1;
}

// Counts the lines ls prints for /proc/PID/fd, one per open descriptor; an empty listing, as for a
// process that has ended, gives 0.
int Fds(pid_t pid) {
    const korvo::testkit::RunResult r =
        korvo::testkit::run({"/bin/ls", "/proc/" + std::to_string(pid) + "/fd"});
    int n = 0;
    for (char c : r.out)
        n += c == '\n';
    return n;
}

// Sums user and system CPU ticks from /proc/PID/stat and converts them to seconds; for example 250
// ticks at 100 ticks per second give 2.5 s.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold blanks or ')', so fields are counted from
    // after the last ')'; the +2 skips ") ", leaving field 3 (the state) first.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Numbering starts at 3 to match the field numbers of proc(5), in which utime is field 14 and
    // stime field 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Owns the cell's four processes and the pendant connection to the board, keeps the running
// counters that decide pass or fail, and gives a sample to each window of the table.
class Soak {
  public:
    int Run(int minutes);

  private:
    bool StartCell();
    void StopCell();
    std::string Ctl(const std::string &request);
    void Put(const char *text);
    // Takes every waiting report; counts commands (report 4) and points (report 5).
    void TakeReports();
    // One event that must yield exactly one point: waits for its report 5 and the point.
    bool AwaitPoint(long before);
    Sample Take(pid_t pid);
    void Print(const char *name, const Sample &a, const Sample &b);

    std::unique_ptr<Process> server_, comp_, board_, korvo_;
    kvboard::Client pendant_;
    int qid_ = -1;
    // put_ counts commands written; answered_ counts reports 4; reported_points_ counts reports 5;
    // taken_points_ counts points read from the point buffer; injected_ counts events that must
    // each yield one point; lost_ counts events whose point did not come in time.
    long put_ = 0, answered_ = 0, reported_points_ = 0, taken_points_ = 0, injected_ = 0, lost_ = 0;
    // Starts at 0, so the first point must carry stamp 1, the value Run writes to point_stamp
    // before the first event.
    std::uint32_t last_stamp_ = 0;
    bool order_ok_ = true;
};

// Returns whatever the pendant writes into reply, which stays empty if nothing is written.
std::string Soak::Ctl(const std::string &request) {
    std::string reply;
    pendant_.request(request, &reply);
    return reply;
}

// The slot starts zeroed and the copy stops one byte short of the end, so the text always ends in
// a zero byte. While PutNext refuses, reports are drained between retries, each 1 ms apart.
void Soak::Put(const char *text) {
    CommandSlot slot{};
    std::strncpy(slot.text, text, sizeof slot.text - 1);
    while (PutNext(&slot) != 0) {
        TakeReports();
        std::this_thread::sleep_for(1ms);
    }
    ++put_;
}

void Soak::TakeReports() {
    MsgRecord r{};
    r.qid = qid_;
    // IPC_NOWAIT: takes only what is already waiting, then moves on to the point buffer.
    while (GetMsg(&r, kSysMsgReport, IPC_NOWAIT) >= 0) {
        if (Body(&r)->code == 4) ++answered_;
        if (Body(&r)->code == 5) ++reported_points_;
    }
    PointRecord p{};
    while (GetPoint(&p) >= 0) {
        // Each point's stamp must be exactly one more than the last one; for example stamps 1, 2,
        // 4 clear order_ok_ for good.
        if (p.stamp != last_stamp_ + 1) order_ok_ = false;
        last_stamp_ = p.stamp;
        ++taken_points_;
    }
}

// Counts the event as injected before it waits. It succeeds once a point newer than `before` has
// been taken and reports 5 have caught up with injected_; after 3 s it counts the event as lost.
bool Soak::AwaitPoint(long before) {
    ++injected_;
    const auto end = Clock::now() + 3s;
    while (Clock::now() < end) {
        TakeReports();
        if (taken_points_ > before && reported_points_ >= injected_) return true;
        std::this_thread::sleep_for(2ms);
    }
    ++lost_;
    return false;
}

Sample Soak::Take(pid_t pid) {
    Sample s;
    s.rss_kb = RssKb(pid);
    s.fds = Fds(pid);
    s.cpu_s = CpuSeconds(pid);
    // The poll count is the board's "strobes" field; an empty or non-numeric field reads as 0.
    s.polls = std::strtoull(kvboard::reply_field(Ctl("state"), "strobes").c_str(), nullptr, 10);
    s.commands = answered_;
    s.points = taken_points_;
    return s;
}

void Soak::Print(const char *name, const Sample &a, const Sample &b) {
    // Polls in the window; the CPU column is microseconds per poll, e.g. 0.6 s over 60000 polls
    // prints 10.0, and a window with no polls prints 0.0 rather than dividing by zero.
    const unsigned long long polls = b.polls - a.polls;
    std::printf("%-13s %8ld %4d %9llu %12.1f %9ld %7ld\n", name, b.rss_kb, b.fds, polls,
                polls > 0 ? (b.cpu_s - a.cpu_s) * 1e6 / static_cast<double>(polls) : 0.0,
                b.commands - a.commands, b.points - a.points);
}

// Writes korvo.asc and the board's scene, then starts xsrvr, compd and kvboard in that order,
// waiting for each one's ready line. It then connects the pendant and makes its own handshake (id
// 99), which sets cv and the report queue, and only then starts korvo. The cell counts as up when
// the first report arrives; that report is taken here and is never counted.
bool Soak::StartCell() {
    korvo::testkit::writeFile(korvo::paths::kKorvoAsc, "0\n");
    const std::string scene = std::string(korvo::paths::kKvboardDir) + "/soak.scene";
    korvo::testkit::writeFile(scene, "tip 1.0\nstart 0 0 50\nbox -200 -200 -100 200 200 0\n");
    server_ = std::make_unique<Process>(std::vector<std::string>{binPath("xsrvr")});
    if (!server_->waitForOut("ready on key")) return false;
    comp_ = std::make_unique<Process>(std::vector<std::string>{binPath("compd")});
    if (!comp_->waitForOut("serving queue")) return false;
    board_ = std::make_unique<Process>(std::vector<std::string>{binPath("kvboard"), "--scene", scene});
    if (!board_->waitForOut("kvboard: serving", 15s)) return false;
    if (pendant_.connect() != 0) return false;
    if (GetAttachedSys(&cv, 99, &qid_) != 0) return false;
    korvo_ = std::make_unique<Process>(std::vector<std::string>{binPath("korvo"), "7"});
    MsgRecord r{};
    r.qid = qid_;
    return korvo::testkit::waitUntil([&] { return GetMsg(&r, kSysMsgReport, IPC_NOWAIT) >= 0; }, 10s);
}

// Stops korvo first, then removes the point and ring objects and detaches cv, then stops the
// board, compd and xsrvr. Every process pointer is checked first, so this also runs after a start
// that failed partway.
void Soak::StopCell() {
    if (korvo_) korvo_->stop(SIGTERM, 10s);
    RemovePoint();
    RemoveRing();
    if (cv != nullptr) ShmDetach(cv);
    cv = nullptr;
    pendant_.disconnect();
    if (board_) board_->stop(SIGTERM);
    if (comp_) comp_->stop(SIGTERM);
    if (server_) server_->stop(SIGTERM);
}

int Soak::Run(int minutes) {
    korvo::testkit::SavedFile asc(korvo::paths::kKorvoAsc);
    if (!StartCell()) {
        std::fprintf(stderr, "soak: the cell did not start\n");
        StopCell();
        return 2;
    }
    Put("x07");  // probe contacts are reported as points
    Put("x18");  // probe on
    Put("x0f");  // an operator hit posts a point
    const pid_t pid = korvo_->pid();
    std::printf("soak: %d minute(s), korvo pid %d, RepRate 0 (korvo.asc)\n", minutes, static_cast<int>(pid));
    std::printf("%-13s %8s %4s %9s %12s %9s %7s\n", "window", "rss_kb", "fds", "polls", "cpu_us/poll",
                "commands", "points");

    const auto start = Clock::now();
    const auto end = start + std::chrono::minutes(minutes);
    const auto first_end = start + 1min;
    const auto last_start = end - 1min;
    // s0 is the baseline for the first window; s1 and s2 are filled later.
    Sample s0 = Take(pid), s1, s2;
    bool have_first = false, have_last = false;
    long n = 0;
    while (Clock::now() < end && korvo_->running()) {
        Put("x04");
        ++n;
        // Stamps the coming point with the number AwaitPoint is about to give injected_, so the
        // stamps run 1, 2, 3… in step with the events.
        cv->point_stamp = static_cast<std::uint32_t>(injected_ + 1);
        const long before = taken_points_;
        // Even rounds make a probe contact and odd rounds make an operator hit, so each kind gives
        // about half the points.
        if (n % 2 == 0) {
            // A probe contact: from 20 mm above the block straight down; leaving the contact seats the
            // probe again, and it is re-armed after three seated reads.
            const int x = static_cast<int>(n % 300) - 150;
            Ctl("probe " + std::to_string(x) + " 10 20 0 0 -1 200");
            AwaitPoint(before);
            // Moving back up to z 20 leaves the contact; the loop then waits for the board to
            // report the probe armed before the next event.
            Ctl("pos " + std::to_string(x) + " 10 20");
            korvo::testkit::waitUntil([&] { return kvboard::reply_field(Ctl("state"), "armed") == "1"; }, 2s);
        } else {
            Ctl("press hit 5");
            AwaitPoint(before);
            korvo::testkit::waitUntil([&] { return kvboard::reply_field(Ctl("state"), "buttons") == "none"; },
                                      2s);
        }
        TakeReports();
        if (!have_first && Clock::now() >= first_end) {
            s1 = Take(pid);
            Print("first minute", s0, s1);
            have_first = true;
        }
        // In a one-minute run last_start equals start, so s2 is taken in the first round; the
        // minutes > 1 test below keeps it from being printed.
        if (!have_last && Clock::now() >= last_start) {
            s2 = Take(pid);
            have_last = true;
        }
    }
    // Drains the last reports for up to 5 s, until every command except the three set-up commands
    // has been answered.
    korvo::testkit::waitUntil(
        [&] {
            TakeReports();
            return answered_ >= put_ - 3;
        },
        5s);
    const bool alive = korvo_->running();
    if (alive) {
        const Sample s3 = Take(pid);
        if (!have_first) Print("first minute", s0, s3);  // a one-minute run: the same window
        if (have_last && minutes > 1) Print("last minute", s2, s3);
    }
    std::printf("soak: commands put %ld, answered %ld (3 set-up commands answer nothing)\n", put_, answered_);
    std::printf(
        "soak: points injected %ld (probe contacts and hits), reported %ld, delivered %ld, lost %ld, %s\n",
        injected_, reported_points_, taken_points_, lost_, order_ok_ ? "in order" : "OUT OF ORDER");
    std::printf("soak: korvo %s\n", alive ? "still running" : "ENDED");
    StopCell();
    // The run passes only if korvo is still alive, no event was lost, the stamps stayed in order,
    // every injected event gave exactly one point, and every command except the three set-up
    // commands was answered.
    const bool ok = alive && lost_ == 0 && order_ok_ && taken_points_ == injected_ && answered_ == put_ - 3;
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    // With no argument the soak runs 10 minutes; a non-numeric argument reads as 0 and gets the
    // usage message.
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
    if (minutes < 1) {
        std::fprintf(stderr, "usage: %s [minutes >= 1]\n", argv[0]);
        return 2;
    }
    // Line buffering makes each table row appear as soon as it is printed, even when the output
    // goes to a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return Soak().Run(minutes);
}
