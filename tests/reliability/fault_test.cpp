// Faults injected into a running cell: korvo must keep working, and lose no data beyond what its design
// drops. Every test prints its row of the fault table (fault_report.h).

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "ipc/codes.h"
#include "ipc/pointman.h"
#include "ipc/ringman.h"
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
using core::test::Report;
using testkit::waitUntil;
using Clock = std::chrono::steady_clock;

long MillisSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Attachments of a segment (the board server's go away when it ends).
int Attachments(int shmid) {
    shmid_ds ds{};
    return korvo::sysv::Shmctl(shmid, IPC_STAT, &ds) == 0 ? static_cast<int>(ds.shm_nattch) : -1;
}

// Processes waiting for lock 0 of a set.
int LockWaiters(int semid) {
    return korvo::sysv::Semctl(semid, 0, GETNCNT);
}

// The state letter of a task's stat line (R, S, D, T, ...), or 0 when it cannot be read.
char TaskState(const std::string &stat_path) {
    const std::string stat = testkit::readFile(stat_path);
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

// Every thread of the process is stopped (SIGSTOP): none of them can answer a request any more.
bool AllThreadsStopped(pid_t pid) {
    std::error_code ec;
    int threads = 0;
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ++threads;
        if (TaskState(task.path().string() + "/stat") != 'T') return false;
    }
    return !ec && threads > 0;
}

// The single-threaded process is in a read or a write of the board's device, running or not.
bool InBoardAccess(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::istringstream call(testkit::readFile(proc + "/syscall"));  // "running" while it runs
    long nr = -1;
    std::string fd;
    if (!(call >> nr >> fd) || (nr != SYS_read && nr != SYS_write)) return false;
    char target[4096];
    const ssize_t n =
        readlink((proc + "/fd/" + std::to_string(std::stol(fd, nullptr, 16))).c_str(), target, sizeof target);
    return n > 0 && std::string_view(target, static_cast<std::size_t>(n)).ends_with("/dev/imbed");
}

// With the board's process stopped (AllThreadsStopped), the single-threaded process waits in an access to
// the board that cannot end before the board goes on. It is seen in an access, then asleep, then in an
// access again: an access answered before the board stopped would have woken it (R, not S or D), so the
// access seen last is either the first one, unanswered, or one begun after the board stopped.
bool WaitsOnTheStoppedBoard(pid_t pid) {
    if (!InBoardAccess(pid)) return false;
    const char state = TaskState("/proc/" + std::to_string(pid) + "/stat");
    return (state == 'S' || state == 'D') && InBoardAccess(pid);
}

class Faults : public CellTest {
  protected:
    // The child korvo started (mhit), once it runs; 0 if none appeared.
    pid_t Mhit() {
        pid_t child = 0;
        waitUntil(
            [&] {
                const std::string path = "/proc/" + std::to_string(korvo().pid()) + "/task/" +
                                         std::to_string(korvo().pid()) + "/children";
                child = std::atoi(testkit::readFile(path).c_str());
                return child > 0;
            },
            3s);
        return child;
    }

    // korvo polls without a pause: floods are worked off at the speed of the board.
    void NoPollPause() { testkit::writeFile(korvo::paths::kKorvoAsc, "0\n"); }

    // The last line korvo printed.
    std::string LastLine() {
        const std::string out = korvo().out();
        if (out.size() < 2) return out;
        return out.substr(out.rfind('\n', out.size() - 2) + 1);
    }
};

// ---- The application dies holding the ring's lock ----

TEST_F(Faults, ApplicationKilledWhileHoldingTheRingLock) {
    ASSERT_TRUE(StartKorvo());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(stdout);
    const pid_t app = fork();
    if (app == 0) {
        // A second application process: it takes the ring's lock and is killed before it lets it go.
        const char c = LockMem(akeys[kKeyRingSem], 0) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(c, 'y');
    // korvo's next command intake waits for the lock.
    const bool waited = waitUntil([&] { return LockWaiters(akeys[kKeyRingSem]) >= 1; }, 3s);
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
    const auto t = Clock::now();
    const std::vector<int> before = Sync();
    const long ms = MillisSince(t);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(korvo().running());
    EXPECT_EQ(before, std::vector<int>{});
    Put("x04");
    EXPECT_EQ(Sync(), std::vector<int>{4});
    std::ostringstream seen;
    seen << (waited ? "korvo waited on the lock; " : "korvo never waited; ")
         << "after SIGKILL SEM_UNDO freed it, tag 5 answered in " << ms << " ms, later commands as usual";
    Row("application SIGKILLed holding the ring lock", "lock freed by SEM_UNDO, commands go on", seen.str());
}

// ---- The board stalls, then fails ----

TEST_F(Faults, BoardStallsAndThenFailsEveryRead) {
    ASSERT_TRUE(StartKorvo());
    board_->signal(SIGSTOP);
    const bool stopped = waitUntil([&] { return AllThreadsStopped(board_->pid()); }, 10s);
    for (int i = 0; i < 3; ++i)
        Put("x04");
    // Once korvo waits in an access to the stopped board it can send nothing more: the reports on the
    // queue then are all it sent during the stall.
    const bool waits = stopped && waitUntil([&] { return WaitsOnTheStoppedBoard(korvo().pid()); }, 10s);
    std::vector<int> during;
    while (const std::optional<Report> r = NextReport(0ms))
        during.push_back(r->code);
    board_->signal(SIGCONT);
    ASSERT_TRUE(stopped) << "the board's process did not stop";
    EXPECT_TRUE(waits) << "korvo was not seen waiting on the board";
    const auto t = Clock::now();
    const std::vector<int> after = Sync(5s);
    const long resume_ms = MillisSince(t);
    // A poll already past its board reads when the board stopped may still take one command.
    std::vector<int> all = during;
    all.insert(all.end(), after.begin(), after.end());
    EXPECT_LE(during.size(), 1u);
    EXPECT_EQ(all, (std::vector<int>{4, 4, 4}));

    // The board's process dies: every access to the device fails from now on.
    board_->signal(SIGKILL);
    board_->wait(5s);
    Put("x04");
    const std::vector<int> dead = Sync(5s);
    EXPECT_EQ(dead, std::vector<int>{4});
    const bool read_errors =
        waitUntil([&] { return korvo().out().find("ReadChan error -6") != std::string::npos; }, 3s);
    EXPECT_TRUE(read_errors) << korvo().out().substr(0, 2000);
    EXPECT_TRUE(korvo().running());
    EXPECT_EQ(StopKorvo(SIGTERM), 0);
    EXPECT_EQ(LastLine(), testkit::binPath("korvo") + ": EXITING...\n");

    std::ostringstream seen;
    seen << "stalled until korvo was seen waiting on it: " << during.size()
         << " report(s) meanwhile, then the commands answered in order " << resume_ms
         << " ms after it went on; board gone: " << (read_errors ? "\"ReadChan error -6\" every read, " : "")
         << "commands still answered, SIGTERM -> exit 0";
    Row("board stalls (SIGSTOP until korvo waits on it), then its process dies (reads fail)",
        "korvo waits, then goes on; on read errors the loop goes on", seen.str());
    // The next test needs a board again; a restart clears the dead mount.
    StopBoard();
    ASSERT_TRUE(StartBoard());
}

// ---- SIGTERM at random moments ----

TEST_F(Faults, SigtermAtRandomMoments) {
    const int rounds = Rounds(6);
    std::mt19937 rng(20261216);
    const char *kModes[] = {"polling", "idle sleep", "scan", "compensation exchange"};
    int clean = 0;
    std::ostringstream failures;
    for (int round = 0; round < rounds; ++round) {
        const int mode = round % 4;
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", " + kModes[mode]);
        const int attached = Attachments(SHMSYSshmid);
        ASSERT_TRUE(StartKorvo()) << korvo().out() << korvo().err();
        const pid_t child = Mhit();
        // The random moment falls within the mode: korvo is seen in it first.
        if (mode == 1) Control(-91);
        if (mode == 2) {
            Put("x12");
            Sync();  // scanning
            Ctl("move 20 20 50 100");
        }
        if (mode == 3) {
            cv->vcomp_state = 1;
            WaitFullPoll();  // exchanging with the compensation process each poll
        }
        Put("x04");
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
        korvo().signal(SIGTERM);
        const std::optional<int> status = korvo().wait(15s);
        const bool exited = status && testkit::exitCode(*status) == 0;
        const bool exiting = LastLine() == testkit::binPath("korvo") + ": EXITING...\n";
        const bool orphan = child > 0 && !waitUntil([&] { return kill(child, 0) != 0; }, 3s);
        const bool detached = waitUntil([&] { return Attachments(SHMSYSshmid) == attached; }, 2s);
        const bool reset = State("control") == "0" && State("memory") == "0";
        EXPECT_TRUE(exited);
        EXPECT_TRUE(exiting) << korvo().out();
        EXPECT_FALSE(orphan);
        EXPECT_TRUE(detached);
        EXPECT_TRUE(reset);
        if (exited && exiting && !orphan && detached && reset)
            ++clean;
        else
            failures << " round " << round << " (" << kModes[mode] << ")";
        cv->vcomp_state = 0;
        Ctl("stop");
        Ctl("pos 0 0 50");
        ResetAll();
        while (NextReport(0ms)) {
        }
    }
    std::ostringstream seen;
    seen << clean << " of " << rounds << " clean" << failures.str();
    Row("SIGTERM at " + std::to_string(rounds) + " random moments (polling, idle sleep, scan, compensation)",
        "exit 0, EXITING..., board reset, no orphaned mhit, segments detached", seen.str());
}

// ---- Floods ----

TEST_F(Faults, PointBufferOverflowDropsTheOldest) {
    NoPollPause();
    ASSERT_TRUE(StartKorvo());
    Put("x0f");  // an operator hit posts a tag-7 point
    Sync();
    constexpr int kHits = 400;
    int reported = 0;
    for (int i = 0; i < kHits; ++i) {
        cv->point_stamp = static_cast<std::uint32_t>(1000 + i);
        cv->button_event = kButtonHit;  // as mhit posts it
        const std::vector<int> r = ReportsUntil(5, 3s);
        ASSERT_EQ(r, std::vector<int>{5}) << "hit " << i;
        ++reported;
    }
    std::vector<std::uint32_t> stamps;
    PointRecord p{};
    while (GetPoint(&p) >= 0)
        stamps.push_back(p.stamp);
    ASSERT_EQ(stamps.size(), static_cast<std::size_t>(kPointSlots - 1));
    bool in_order = true;
    for (std::size_t i = 0; i < stamps.size(); ++i)
        in_order = in_order && stamps[i] == 1000u + kHits - (kPointSlots - 1) + i;
    EXPECT_TRUE(in_order);
    std::ostringstream seen;
    seen << reported << " reports 5; buffer holds " << stamps.size() << " points, stamps " << stamps.front()
         << ".." << stamps.back() << (in_order ? " in order" : " OUT OF ORDER");
    Row("point buffer overflow: 400 points, nobody reading", "oldest dropped, newest 359 intact and in order",
        seen.str());
}

TEST_F(Faults, BurstOfAThousandCommands) {
    NoPollPause();
    ASSERT_TRUE(StartKorvo());
    constexpr int kCommands = 1000;
    int answered = 0;
    int other = 0;
    int full = 0;
    const auto t = Clock::now();
    auto take = [&] {
        while (const std::optional<Report> r = NextReport(0ms))
            (r->code == 4 ? answered : other)++;
    };
    for (int i = 0; i < kCommands; ++i) {
        CommandSlot slot{};
        slot.slot_word = i;
        std::strcpy(slot.text, "x04");
        for (;;) {
            const int rc = PutNext(&slot);
            if (rc == 0) break;
            ASSERT_EQ(rc, kRingFull);
            ++full;
            take();
            std::this_thread::sleep_for(1ms);
        }
        take();
    }
    waitUntil(
        [&] {
            take();
            return answered == kCommands;
        },
        30s);
    const long ms = MillisSince(t);
    EXPECT_EQ(answered, kCommands);
    EXPECT_EQ(other, 0);
    EXPECT_TRUE(korvo().running());
    std::ostringstream seen;
    seen << answered << " of " << kCommands << " answered in " << ms << " ms (ring full " << full
         << " times, the writer waited)";
    Row("burst of 1000 commands", "all worked off, one per poll", seen.str());
}

// ---- Garbage ----

TEST_F(Faults, GarbageSlotsAndUnknownControlMessages) {
    ASSERT_TRUE(StartKorvo());
    const std::string garbage[] = {
        std::string(179, '\xff'),  // no digit at all
        std::string(179, 'M'),     // a modifier letter where the value should be
        "x99999999999999",         // eight digits: a negative value, a negative tag
        std::string("x\0\x04", 3), "xZZZZ", "x-1", " ", "x0fffffff0",
    };
    for (const std::string &g : garbage) {
        CommandSlot slot{};
        slot.slot_word = INT_MIN;
        std::memcpy(slot.text, g.data(), std::min(g.size(), sizeof slot.text));
        ASSERT_EQ(PutNext(&slot), 0);
    }
    CommandSlot unterminated{};
    std::memset(&unterminated, 'A', sizeof unterminated);  // no zero byte anywhere in the slot
    ASSERT_EQ(PutNext(&unterminated), 0);
    for (int code : {12345, -1, 0, INT_MIN, INT_MAX, -98, -100})
        Control(code);
    for (int kind : {0, 2, -1, 99})
        Control(-99, kind);  // the stop code, but not as a control message
    const std::vector<int> reports = Sync(6s);
    EXPECT_EQ(reports, std::vector<int>{});
    EXPECT_TRUE(korvo().running());
    EXPECT_EQ(korvo().err(), "");
    Put("x04");
    EXPECT_EQ(Sync(), std::vector<int>{4});
    std::ostringstream seen;
    seen << std::size(garbage) + 1
         << " garbage slots and 11 unknown or foreign control messages: " << reports.size()
         << " reports, korvo running, next command answered";
    Row("garbage slots in the ring, control messages with unknown codes or kinds",
        "ignored, nothing reported, korvo goes on", seen.str());
}

}  // namespace
}  // namespace korvo::reliability
