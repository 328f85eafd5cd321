// Figures of the board server's work, each measured in this run against its own baseline:
//
//   (a) one quiet poll (probe armed, no command, no message, compensation off, no pause) against its
//       register accesses times one bare access to the simulated board, plus its semaphore operations and
//       its empty queue receive; and the register accesses per poll against what the board library's
//       sequences imply;
//   (b) the latency from a probe contact to report 5 (p50, p99), against RepRate;
//   (c) writing a 10000-sample scan batch with compensation on, against 10000 bare round trips of a
//       512-byte message; and where one sample's time goes: the bare round trip, the client's own system
//       calls around it (the look for late replies, the receive's alarm), compd's work on the request,
//       the conversion and the sample's share of the batch's write, each a mean of this run, and their
//       sum against the measured sample;
//   (d) heap allocations per steady-state poll and per compensation exchange (both must be 0);
//   (e) how long the poll loop is held by the poll whose sample fills the buffer (the whole poll, with
//       the batch it writes), against the same 10000 bare round trips;
//   (f) the poll period korvo keeps for each content of korvo.asc, while scanning and after the stop,
//       against the period it should keep (board strobes counted over a window of wall time);
//   (g) the poll and the contact-to-report latency while an application feeds compd's thermal
//       compensation (the four temperatures and the full report every second of wall time; a measuring
//       application does so once a lab minute): the poll period (korvo as its own process, compensation
//       on) and one poll with compensation on (in this process), each in slices of a second with the
//       application idle and active in turn, and (b)'s contact latency again with it active, against (b).
//
// The program starts its own system server, compensation process and simulated board (on the build's
// ROOT: nothing else may run the cell there meanwhile). For (b), (f) and (g) korvo runs as its own process
// and this program plays the application (and forks the thermal one); for (a), (c), (d), (e) and (g) this
// program runs the server's poll itself, linked with the server's libraries, so that it can count and time
// inside it.
//
//   korvo_bench [--quick] [--json FILE]     --json also writes every figure to FILE
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/common/children.h"
#include "board/channel.h"
#include "board/counter.h"
#include "board/kv.h"
#include "board/probe.h"
#include "board/registers.h"
#include "comp/compman.h"
#include "core/korvo.h"
#include "core/loop.h"
#include "core/pipeline.h"
#include "core/scan.h"
#include "core/tags.h"
#include "ipc/ended_clients.h"
#include "ipc/msg.h"
#include "ipc/pointman.h"
#include "ipc/ringman.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/sysv.h"
#include "ipc/xproc/xproc.h"
#include "suite/cell/app.h"
#include "suite/compd/model.h"
#include "suite/kvboard/kvboard_client.h"
#include "support/paths.h"
#include "tests/common/alloc_count.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvo::sysv::Call;
using korvo::sysv::CallCount;

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// ---- the other processes of the cell ----

using korvo::bench::Child;
using korvo::bench::Die;
using korvo::bench::work_dir;

// ---- counting the board accesses at the channel's seam ----

unsigned long reg_reads = 0, reg_writes = 0;

const ImbedSys kCountingSys = {
    [](const char *path, int flags) { return open(path, flags); },
    [](int fd, off_t offset, int whence) { return lseek(fd, offset, whence); },
    [](int fd, void *buf, std::size_t n) {
        ++reg_reads;
        return read(fd, buf, n);
    },
    [](int fd, const void *buf, std::size_t n) {
        ++reg_writes;
        return write(fd, buf, n);
    },
    [](int fd) { return close(fd); },
};

// Register accesses of one quiet poll with the probe armed, from the board library's sequences:
//   check_errors   3 axes x (select write + error read)                                  6
//   probe_check    trigger test: select write + trigger read                              2
//   readl3_latch1  control bits (select write + status read), latch-3 strobe (2 writes),
//                  3 axes x (select write + 4 latch reads), idle select write             20
constexpr int kExpectedCheckErrors = 3 * 2;
constexpr int kExpectedProbeCheck = 2;
constexpr int kExpectedReadl3Latch1 = 2 + 2 + 3 * (1 + 4) + 1;
constexpr int kExpectedQuietPoll = kExpectedCheckErrors + kExpectedProbeCheck + kExpectedReadl3Latch1;

// ---- (b): contact to report 5, with korvo as its own process ----

std::vector<double> ContactLatencies(int samples, int *rep_rate) {
    Child korvo("korvo", {"1"}, "avname=");
    korvo::cell::App app;
    kvboard::Client board;
    std::string reply;
    auto ctl = [&](const std::string &req) {
        if (board.request(req, &reply) != 0) Die("kvboard: " + req + ": " + reply + board.error());
    };
    if (!app.Attach(3) || !app.Sync() || !app.Put(korvo::cell::kTagContacts) ||
        !app.Put(korvo::cell::kTagProbeOn) || !app.Sync())
        Die("application side: " + app.error());

    // The board server's poll period as it read it at start-up.
    *rep_rate = REPRATE;
    if (FILE *f = std::fopen(korvo::paths::kKorvoAsc, "r")) {
        int v;
        if (std::fscanf(f, "%d", &v) == 1 && v >= 0 && v < 1000) *rep_rate = v;
        std::fclose(f);
    }

    std::vector<double> lat;
    std::mt19937 random(12345);
    double x = -100, y = -100;
    for (int i = 0; i < samples; ++i) {
        // The tip 1 mm above the plate (z = 0, tip radius 1), each time over another spot.
        ctl("move " + std::to_string(x) + " " + std::to_string(y) + " 2 200 wait");
        x = -100 + (i % 40) * 5;
        y = -100 + (i / 40) * 5;
        ctl("move " + std::to_string(x) + " " + std::to_string(y) + " 2 200 wait");
        if (!app.WaitSeated()) Die("application side: " + app.error());
        app.Drain();
        // The answer to tag 8 comes at the end of a poll: a random pause puts the contact anywhere in the
        // poll period, as contacts fall in practice.
        usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, *rep_rate * 1000)(random)));
        // The move stops at the contact, `time` seconds after the board took the request; the board took it
        // between t0 and t1.
        const Clock::time_point t0 = Clock::now();
        ctl("move " + std::to_string(x) + " " + std::to_string(y) + " -5 50");
        const Clock::time_point t1 = Clock::now();
        const double to_contact = std::strtod(kvboard::reply_field(reply, "time").c_str(), nullptr);
        if (kvboard::reply_field(reply, "contact") != "1") Die("the move did not end at a contact: " + reply);
        const Clock::time_point contact =
            t0 + (t1 - t0) / 2 +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(to_contact));
        if (!app.WaitReport(korvo::cell::kReportPoint, 3)) Die("application side: " + app.error());
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - contact).count());
        PointRecord p;
        if (!app.TakePoint(1, &p)) Die("application side: " + app.error());
    }
    ctl("move " + std::to_string(x) + " " + std::to_string(y) + " 10 200 wait");
    app.Control(korvo::cell::kControlStop);
    app.Detach();
    if (!korvo.Wait(10)) std::fprintf(stderr, "korvo_bench: korvo did not end on -99\n");
    return lat;
}

// ---- (g): an application that feeds compd's thermal compensation ----

// What the application's process and this one share: counters the application writes, the flags this one
// sets.
struct FeedShared {
    std::atomic<long> pairs{0};     // TCTemps + TCReport pairs answered
    std::atomic<long> failures{0};  // operations that failed
    std::atomic<int> form{0};       // the last full report's form
    std::atomic<int> active{0};     // send every second while set
    std::atomic<int> stop{0};
};
static_assert(std::atomic<long>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the counters live in memory shared between two processes");

// A process of its own, attached to compd as a measuring application is: at the start units, limits,
// clamp, part sensor, a workpiece coefficient, thermal compensation on and a first pair; then, while
// active, the four temperatures and the full report at once and every second of wall time after; at the
// end thermal compensation off. A figure is taken in slices of a second with the application active and
// idle in turn, so that a change of the machine's load (it is shared) falls on both alike.
class ThermalApplication {
  public:
    ThermalApplication() {
        void *m =
            mmap(nullptr, sizeof(FeedShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) Die(std::string("mmap: ") + std::strerror(errno));
        shared_ = new (m) FeedShared;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) Die(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) _exit(Run(shared_));
        // The first pair answered: the settings are in force.
        const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
        while (shared_->pairs.load() == 0 && shared_->failures.load() == 0 && Clock::now() < until)
            usleep(1000);
        if (shared_->pairs.load() == 0)
            Die("the thermal application did not get its first report from compd");
        if (shared_->form.load() != 1) Die("compd's full report does not say thermal compensation is on");
    }
    ~ThermalApplication() {
        Stop();
        munmap(shared_, sizeof(FeedShared));
    }

    void SetActive(bool on) { shared_->active.store(on ? 1 : 0); }
    long pairs() const { return shared_->pairs.load(); }
    void Check() const {
        if (shared_->failures.load() != 0) Die("the thermal application's operations failed");
    }

    void Stop() {
        if (pid_ <= 0) return;
        shared_->stop.store(1);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    static bool Pair(FeedShared *shared, long k) {
        // A warm room that drifts a little: X, Y, Z scale and the part.
        const double temps[4] = {21.0 + 0.01 * static_cast<double>(k % 10), 21.2, 20.8, 22.0};
        int form = 1, status2 = 0;
        double g[4][4];
        if (TCTemps(temps) != 0 || TCReport(&form, &status2, g[0], g[1], g[2], g[3]) != 0) {
            ++shared->failures;
            return false;
        }
        shared->form.store(form);
        ++shared->pairs;
        return true;
    }

    static int Run(FeedShared *shared) {
        if (GetAttachedCompData() != 0) {
            ++shared->failures;
            return 1;
        }
        const double lower[3] = {15, 15, 15}, upper[3] = {30, 30, 30}, clamp[3] = {10, 10, 10};
        if (TCUnits(0) != 0 || TCLimits(lower, upper) != 0 || TCClamp(clamp) != 0 || TCPartSensor(3) != 0 ||
            TCCoeff(11.5) != 0 || TCOnOff(1) != 0 || !Pair(shared, 0)) {
            ++shared->failures;
            return 1;
        }
        long k = 1;
        bool was_active = false;
        Clock::time_point next = Clock::now();
        while (shared->stop.load() == 0) {
            const bool active = shared->active.load() != 0;
            const Clock::time_point now = Clock::now();
            if (active && (!was_active || now >= next)) {
                Pair(shared, k++);
                next = (was_active ? next : now) + std::chrono::seconds(1);
            }
            was_active = active;
            usleep(5000);
        }
        TCOnOff(0);
        return 0;
    }

    FeedShared *shared_ = nullptr;
    pid_t pid_ = -1;
};

// Figures of (g): polls counted over time, with the application idle and active.
struct PollCount {
    long polls = 0;
    double ms = 0;
    double period_ms() const { return polls > 0 ? ms / static_cast<double>(polls) : 0; }
};

// Runs `count(slice_ms, &polls, &ms)` over `slices` pairs of slices, the application idle in the first of
// each pair and active in the second; the pairs sent meanwhile in *pairs.
template <class F>
void Alternate(ThermalApplication &app, int slices, F count, PollCount *idle, PollCount *active,
               long *pairs) {
    const long p0 = app.pairs();
    for (int i = 0; i < slices; ++i) {
        for (int on = 0; on < 2; ++on) {
            app.SetActive(on != 0);
            PollCount &c = on != 0 ? *active : *idle;
            long n = 0;
            double ms = 0;
            count(&n, &ms);
            c.polls += n;
            c.ms += ms;
        }
    }
    app.SetActive(false);
    *pairs = app.pairs() - p0;
    app.Check();
}

// ---- (f): the poll period, with korvo as its own process ----

struct PeriodFigure {
    std::string what;
    int expected_ms;
    double measured_ms;
};

long Strobes(kvboard::Client &board) {
    std::string reply;
    if (board.request("state", &reply) != 0) Die("kvboard: state: " + reply + board.error());
    return std::stol(kvboard::reply_field(reply, "strobes"));
}

// Mean period over a window of at least `window_ms` (and at least a few polls), milliseconds.
double MeasurePeriod(kvboard::Client &board, int window_ms) {
    const long s0 = Strobes(board);
    const Clock::time_point t0 = Clock::now();
    usleep(static_cast<useconds_t>(window_ms) * 1000);
    const long polls = Strobes(board) - s0;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return polls > 0 ? ms / static_cast<double>(polls) : ms;
}

std::vector<PeriodFigure> PollPeriods(bool quick) {
    std::vector<PeriodFigure> figures;
    const int window = quick ? 1000 : 3000;
    std::string saved;
    bool had = false;
    if (FILE *f = std::fopen(korvo::paths::kKorvoAsc, "r")) {
        had = true;
        char buf[256];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            saved.append(buf, n);
        std::fclose(f);
    }
    auto write_asc = [](const char *content) {
        if (content == nullptr) {
            unlink(korvo::paths::kKorvoAsc);
        } else if (FILE *f = std::fopen(korvo::paths::kKorvoAsc, "w")) {
            std::fputs(content, f);
            std::fclose(f);
        }
    };
    struct Case {
        const char *content;  // nullptr: no file
        int expected_ms;
        bool scan;  // then a scan: 40 ms while it runs, 30 ms after its stop
    };
    const Case cases[] = {
        {nullptr, REPRATE, true},        {"0\n", 0, false},          {"100\n", 100, true},
        {"999\n", 999, false},           {"1000\n", REPRATE, false}, {"-5\n", REPRATE, false},
        {"4294967396\n", REPRATE, false}};
    for (const Case &c : cases) {
        write_asc(c.content);
        const std::string name = c.content == nullptr
                                     ? std::string("no korvo.asc")
                                     : "korvo.asc " + std::string(c.content, std::strlen(c.content) - 1);
        Child korvo("korvo", {"1"}, "avname=");
        korvo::cell::App app;
        kvboard::Client board;
        if (board.connect() != 0) Die("kvboard: " + board.error());
        if (!app.Attach(3) || !app.Sync()) Die("application side: " + app.error());
        figures.push_back({name, c.expected_ms, MeasurePeriod(board, std::max(window, 3 * c.expected_ms))});
        if (c.scan) {
            if (!app.Put(korvo::cell::kTagScanStart) || !app.Sync()) Die("application side: " + app.error());
            figures.push_back({name + ", scanning", kScanRepRate, MeasurePeriod(board, window)});
            if (!app.Put(korvo::cell::kTagScanStop) || !app.WaitReport(korvo::cell::kReportStarted, 10))
                Die("application side: " + app.error());
            figures.push_back({name + ", after the scan's stop", REPRATE, MeasurePeriod(board, window)});
        }
        app.Control(korvo::cell::kControlStop);
        app.Detach();
        if (!korvo.Wait(10)) std::fprintf(stderr, "korvo_bench: korvo did not end on -99\n");
    }
    write_asc(had ? saved.c_str() : nullptr);
    unlink(korvo::paths::kScanFile);
    return figures;
}

// (g): korvo's poll period (compensation on, the installed korvo.asc) in one run of korvo, in slices of
// a second with the thermal application idle and active in turn.
void PeriodsWithThermalApplication(int slices, PollCount *idle, PollCount *active, long *pairs) {
    Child korvo("korvo", {"1"}, "avname=");
    korvo::cell::App app;
    kvboard::Client board;
    if (board.connect() != 0) Die("kvboard: " + board.error());
    if (!app.Attach(3) || !app.Sync()) Die("application side: " + app.error());
    {
        ThermalApplication thermal;
        Alternate(
            thermal, slices,
            [&board](long *polls, double *ms) {
                const long s0 = Strobes(board);
                const Clock::time_point t0 = Clock::now();
                usleep(1000 * 1000);
                *polls = Strobes(board) - s0;
                *ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            },
            idle, active, pairs);
    }
    app.Control(korvo::cell::kControlStop);
    app.Detach();
    if (!korvo.Wait(10)) std::fprintf(stderr, "korvo_bench: korvo did not end on -99\n");
}

double Percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const std::size_t i = static_cast<std::size_t>(pos);
    const double f = pos - static_cast<double>(i);
    return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}

// ---- the server's poll, in this process ----

// Attaches and initialises like korvo's start-up, without the child and without the signal handlers;
// polls then run back to back (RepRate 0) with the probe armed.
void StartServerHere() {
    MessInit("4");
    id = get_id();
    if (id == 0) Die("no board answers on the device");
    memory_bit = (id & korvo::board::kIdentMemoryBit) != 0 ? 1 : 0;
    XferXYZ = Body(&block)->xyz;
    XferIJK = Body(&block)->ijk;
    read_sysparam();
    SetScaleFromParams();
    InitBoard();
    ClearVars();
    RepRate = 0;
    cv->button_event = 0;
    cv->vcomp_state = 0;
    const bool locked = LockBoard();
    prben = 1;
    probe_setup();
    ReleaseBoard(locked);
    for (int i = 0; i < 20 && seated == 0; ++i)
        Poll();
    if (seated == 0) Die("the probe does not arm");
}

void StopServerHere() {
    CloseImbed();
    RemovePoint();
    RemoveRing();
    RemoveXproc();
    ShmDetach(cv);
    cv = nullptr;
}

// Mean time of `f` over n calls, microseconds.
template <class F>
double TimeEach(int n, F f) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        f();
    return Micros(Clock::now() - t0) / n;
}

// A peer that sends every 512-byte message straight back (type 2 for type 1), on a private queue: the
// bare round trip of the compensation exchange.
double BareRoundTrips(int n) {
    struct Message {
        long mtype;
        unsigned char text[512];
    };
    const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (q < 0) Die(std::string("msgget: ") + std::strerror(errno));
    const pid_t echo = fork();
    if (echo == 0) {
        Message m;
        while (msgrcv(q, &m, sizeof m.text, 1, 0) >= 0) {
            m.mtype = 2;
            if (msgsnd(q, &m, sizeof m.text, 0) != 0) break;
        }
        _exit(0);
    }
    Message m{};
    auto trip = [&] {
        m.mtype = 1;
        if (msgsnd(q, &m, sizeof m.text, 0) != 0 || msgrcv(q, &m, sizeof m.text, 2, 0) < 0)
            Die(std::string("round trip: ") + std::strerror(errno));
    };
    for (int i = 0; i < 100; ++i)
        trip();
    const double each = TimeEach(n, trip);
    msgctl(q, IPC_RMID, nullptr);  // the peer's receive fails and it ends
    waitpid(echo, nullptr, 0);
    return each;
}

// ---- where one batch sample's time goes (c) ----

// The look for late replies before each send: a receive of this process's replies that finds nothing.
double EmptyLook(int n) {
    struct {
        long mtype;
        unsigned char text[512];
    } m;
    const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (q < 0) Die(std::string("msgget: ") + std::strerror(errno));
    const long pid = getpid();
    const double each =
        TimeEach(n, [&] { (void)msgrcv(q, &m, sizeof m.text, pid, IPC_NOWAIT | MSG_NOERROR); });
    msgctl(q, IPC_RMID, nullptr);
    return each;
}

void IgnoreAlarm(int) {}

// The receive's alarm as the client handles it: handler in, alarm set, alarm cancelled, default back.
double ReceiveAlarm(int n) {
    struct sigaction on {
    }, off{};
    on.sa_handler = IgnoreAlarm;
    sigemptyset(&on.sa_mask);
    off.sa_handler = SIG_DFL;
    sigemptyset(&off.sa_mask);
    return TimeEach(n, [&] {
        sigaction(SIGALRM, &on, nullptr);
        alarm(kVtcReceiveTimeout);
        alarm(0);
        sigaction(SIGALRM, &off, nullptr);
    });
}

// compd's own work on a position request between its receive and its send: the model's answer and the
// note of the client it answers.
double CompdWork(int n) {
    korvo::compd::Compensator comp;
    if (comp.Load(korvo::compd::kCompdModel).status != korvo::compd::kLoadOk)
        Die("compd's model did not load");
    korvo::ipc::EndedClients clients;
    VtcText request{}, reply{};
    const double pos[3] = {100, 50, 30};
    request.command = kVtcCorrect;
    request.client_pid = static_cast<std::int32_t>(getpid());
    request.pos.setVec(0, pos);
    return TimeEach(n, [&] {
        comp.Handle(request, &reply);
        clients.Note(request.client_pid);
    });
}

// One write of a batch's records to a fresh file in `dir`, milliseconds.
double BatchWrite(const std::string &dir) {
    std::vector<PointRecord> records(kScanBatch);
    for (int i = 0; i < kScanBatch; ++i)
        records[static_cast<std::size_t>(i)].xyz[0] = i;
    const std::string path = dir + "/records.bin";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Die(path + ": " + std::strerror(errno));
    const char *p = reinterpret_cast<const char *>(records.data());
    std::size_t left = records.size() * sizeof(PointRecord);
    const Clock::time_point t0 = Clock::now();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n <= 0) Die(path + ": " + std::strerror(errno));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    const double ms = Micros(Clock::now() - t0) / 1000;
    close(fd);
    unlink(path.c_str());
    return ms;
}

}  // namespace

int main(int argc, char **argv) {
    korvo::bench::self = "korvo_bench";
    bool quick = false;
    std::string json_path;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
            json_path = argv[++i];
        } else {
            std::printf("usage: korvo_bench [--quick] [--json FILE]\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    const int polls = quick ? 300 : 3000;
    const int latency_samples = quick ? 40 : 300;
    const int accesses = quick ? 2000 : 20000;

    char tmpl[] = "/tmp/korvo_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
    work_dir = tmpl;
    const std::string scene = work_dir + "/plate.scene";
    if (FILE *f = std::fopen(scene.c_str(), "w")) {
        std::fputs("tip 1.0\nstart 0 0 20\nbox -300 -300 -50 300 300 0\n", f);
        std::fclose(f);
    }
    SetImbedSys(&kCountingSys);

    std::printf("korvo_bench: ROOT %s%s\n\n", KORVO_ROOT, quick ? " (quick)" : "");
    std::fflush(stdout);
    Child xsrvr("xsrvr", {}, "ready on key");
    Child compd("compd", {}, "serving queue");
    Child kvboard("kvboard", {"--scene", scene}, "kvboard: serving");

    // (b) first: korvo owns the board while it runs.
    int rep_rate = 0;
    const std::vector<double> lat = ContactLatencies(latency_samples, &rep_rate);
    const std::vector<PeriodFigure> periods = PollPeriods(quick);

    // (g) with korvo as its own process: the period with the thermal application idle and active in
    // turn, and (b)'s contacts again with it active throughout.
    const int g_slices = quick ? 3 : 10;
    PollCount g_period_idle, g_period_active;
    long g_period_pairs = 0;
    PeriodsWithThermalApplication(g_slices, &g_period_idle, &g_period_active, &g_period_pairs);
    std::vector<double> g_lat;
    long g_lat_pairs = 0;
    double g_lat_seconds = 0;
    {
        ThermalApplication thermal;
        thermal.SetActive(true);
        const long p0 = thermal.pairs();
        int g_rep_rate = 0;
        const Clock::time_point t0 = Clock::now();
        g_lat = ContactLatencies(latency_samples, &g_rep_rate);
        g_lat_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        g_lat_pairs = thermal.pairs() - p0;
        thermal.Check();
    }

    StartServerHere();
    for (int i = 0; i < 100; ++i)  // warm: every buffer and page of the steady state is in use
        Poll();

    // (a) and (d): quiet polls.
    const unsigned long r0 = reg_reads, w0 = reg_writes, a0 = korvo_alloc_count();
    const unsigned long s0 = CallCount(Call::kSemop), q0 = CallCount(Call::kMsgrcv);
    const double poll_us = TimeEach(polls, [] { Poll(); });
    const double per_poll_accesses = static_cast<double>(reg_reads - r0 + reg_writes - w0) / polls;
    const double per_poll_allocs = static_cast<double>(korvo_alloc_count() - a0) / polls;
    const double per_poll_semops = static_cast<double>(CallCount(Call::kSemop) - s0) / polls;
    const double per_poll_receives = static_cast<double>(CallCount(Call::kMsgrcv) - q0) / polls;
    if (seated == 0 || prvalid != 0) Die("the probe left the armed state during the quiet polls");

    // Baselines of (a): one bare register access (a status read), one semaphore operation, one empty receive.
    const double access_us =
        TimeEach(accesses, [] { (void)ReadChan(counter_port + korvo::board::kRegStatus); });
    const double semop_us = TimeEach(accesses,
                                     [] {
                                         LockMem(cv->semid, 0);
                                         UnlockMem(cv->semid, 0);
                                     }) /
                            2;
    MsgRecord probe_rec{};
    probe_rec.qid = mqid;
    const double receive_us =
        TimeEach(accesses, [&] { (void)GetMsg(&probe_rec, kSysMsgControl, IPC_NOWAIT); });
    const double baseline_us =
        per_poll_accesses * access_us + per_poll_semops * semop_us + per_poll_receives * receive_us;

    // (g) in this process: polls back to back with compensation on, in slices of a second with the
    // thermal application idle and active in turn.
    cv->vcomp_state = 1;
    PollCount g_poll_idle, g_poll_active;
    long g_poll_pairs = 0;
    {
        ThermalApplication thermal;
        Alternate(
            thermal, g_slices,
            [](long *polls, double *ms) {
                const Clock::time_point t0 = Clock::now(), until = t0 + std::chrono::seconds(1);
                long n = 0;
                Clock::time_point now = t0;
                while (now < until) {
                    Poll();
                    ++n;
                    now = Clock::now();
                }
                *polls = n;
                *ms = std::chrono::duration<double, std::milli>(now - t0).count();
            },
            &g_poll_idle, &g_poll_active, &g_poll_pairs);
    }
    if (seated == 0 || prvalid != 0) Die("the probe left the armed state during the polls of (g)");

    // (d): compensation exchanges.
    cv->vcomp_state = 1;
    const double in[3] = {10, 20, 30}, zero[3] = {0, 0, 0};
    double out[3], fourth;
    for (int i = 0; i < 50; ++i)
        dovolcomp(in, 0.0, zero, 0, out, &fourth);
    const unsigned long a1 = korvo_alloc_count();
    const double exchange_us = TimeEach(polls, [&] {
        if (dovolcomp(in, 0.0, zero, 0, out, &fourth) != 0) Die("compensation exchange failed");
    });
    const double per_exchange_allocs = static_cast<double>(korvo_alloc_count() - a1) / polls;

    // (c): one full scan batch, corrected sample by sample through compd, written to a file.
    SavePoint = static_cast<double(*)[3]>(std::malloc(sizeof(double[3]) * kScanBatch));
    for (int i = 0; i < kScanBatch; ++i) {
        SavePoint[i][0] = 100 + 0.01 * i;
        SavePoint[i][1] = 50 + 0.005 * i;
        SavePoint[i][2] = 30;
    }
    ScanCount = kScanBatch;
    const std::string scan_file = work_dir + "/scan.bin";
    ScanFd = open(scan_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const Clock::time_point b0 = Clock::now();
    WriteScanData();
    const double batch_ms = Micros(Clock::now() - b0) / 1000;
    struct stat st {};
    fstat(ScanFd, &st);
    close(ScanFd);
    ScanFd = -1;
    if (st.st_size != static_cast<off_t>(kScanBatch) * PointSize) Die("the scan batch was not written whole");
    const double trip_us = BareRoundTrips(kScanBatch);
    const double trips_ms = trip_us * kScanBatch / 1000;

    // (c)'s breakdown: each part timed alone over as many samples as a batch has.
    const double look_us = EmptyLook(kScanBatch);
    const double alarm_us = ReceiveAlarm(kScanBatch);
    const double compd_us = CompdWork(kScanBatch);
    cv->vcomp_state = 0;  // the conversion without the exchange
    const double convert_us = TimeEach(kScanBatch, [i = 0]() mutable { Convert(i++); });
    std::free(SavePoint);
    SavePoint = nullptr;
    const double write_us = BatchWrite(work_dir) * 1000 / kScanBatch;
    const double sample_us = batch_ms * 1000 / kScanBatch;
    const double parts_us = trip_us + look_us + alarm_us + compd_us + convert_us + write_us;

    // (e): the poll whose sample fills the buffer, with compensation on, timed whole.
    StartScan();
    RepRate = 0;
    std::memset(scandelta, 0, sizeof scandelta);  // every sample is taken
    cv->scan_state = kScanSampling;
    cv->vcomp_state = 1;
    if (SavePoint == nullptr || ScanFd < 0) Die("the scan did not start");
    for (int i = 0; i < kScanBatch - 1; ++i) {
        SavePoint[i][0] = 100 + 0.01 * i;
        SavePoint[i][1] = 50 + 0.005 * i;
        SavePoint[i][2] = 30;
    }
    ScanCount = kScanBatch - 1;
    const Clock::time_point h0 = Clock::now();
    Poll();
    const double held_ms = Micros(Clock::now() - h0) / 1000;
    fstat(ScanFd, &st);
    if (ScanCount != 0 || st.st_size != static_cast<off_t>(kScanBatch) * PointSize)
        Die("the poll did not write the batch");
    close(ScanFd);
    ScanFd = -1;
    std::free(SavePoint);
    SavePoint = nullptr;
    scanning = 0;
    send_prints = 0;
    RepRate = 0;
    unlink(korvo::paths::kScanFile);

    StopServerHere();

    std::printf("(a) one quiet poll (probe armed, compensation off, RepRate 0), mean of %d\n", polls);
    std::printf(
        "    register accesses per poll   %.2f  (expected %d: check_errors %d + probe_check %d + "
        "readl3_latch1 %d)%s\n",
        per_poll_accesses, kExpectedQuietPoll, kExpectedCheckErrors, kExpectedProbeCheck,
        kExpectedReadl3Latch1, per_poll_accesses == kExpectedQuietPoll ? "" : "  MISMATCH");
    std::printf("    semaphore operations         %.2f  (control block and ring locks, taken and given)\n",
                per_poll_semops);
    std::printf("    queue receives               %.2f  (the control message check)\n", per_poll_receives);
    std::printf("    one poll                     %8.1f us\n", poll_us);
    std::printf(
        "    baseline                     %8.1f us  = %.0f x %.1f us (bare access) + %.0f x %.2f us "
        "(semop) + %.0f x %.2f us (empty receive)\n",
        baseline_us, per_poll_accesses, access_us, per_poll_semops, semop_us, per_poll_receives, receive_us);
    std::printf("    ratio poll / baseline        %8.2f\n\n", poll_us / baseline_us);

    std::printf("(b) probe contact to report 5, %zu contacts (korvo as its own process)\n", lat.size());
    const double p50 = Percentile(lat, 0.5), p99 = Percentile(lat, 0.99);
    std::printf(
        "    p50 %.1f ms, p99 %.1f ms, max %.1f ms; RepRate %d ms: p50/RepRate %.2f, p99/RepRate %.2f\n\n",
        p50, p99, *std::max_element(lat.begin(), lat.end()), rep_rate, p50 / rep_rate, p99 / rep_rate);

    std::printf("(c) a %d-sample scan batch with compensation on\n", kScanBatch);
    std::printf("    batch %.1f ms (%.1f us a sample); %d bare 512-byte round trips %.1f ms; ratio %.2f\n",
                batch_ms, sample_us, kScanBatch, trips_ms, batch_ms / trips_ms);
    std::printf("    one sample, each part a mean of %d in this run:\n", kScanBatch);
    std::printf("      bare 512-byte round trip (send, peer's receive and send, receive)  %7.2f us\n",
                trip_us);
    std::printf("      client: the look for late replies (one empty receive)              %7.2f us\n",
                look_us);
    std::printf("      client: the receive's alarm (2 sigaction, 2 alarm)                 %7.2f us\n",
                alarm_us);
    std::printf("      compd: the request's handling (model, client noted)                %7.2f us\n",
                compd_us);
    std::printf("      conversion (alignment, offset, direction, record)                  %7.2f us\n",
                convert_us);
    std::printf("      record write (a 1/%d share of the batch's one write)             %7.2f us\n",
                kScanBatch, write_us);
    std::printf("      sum of the parts %.2f us, measured sample %.2f us: sum / measured %.2f\n\n", parts_us,
                sample_us, parts_us / sample_us);

    std::printf("(e) the poll loop held by the poll that fills the buffer (compensation on)\n");
    std::printf("    held %.1f ms; %d bare 512-byte round trips %.1f ms; ratio %.2f\n\n", held_ms, kScanBatch,
                trips_ms, held_ms / trips_ms);

    std::printf("(f) poll period (korvo as its own process; strobes over a window)\n");
    for (const PeriodFigure &p : periods) {
        std::printf("    %-40s measured %7.1f ms, set %4d ms", p.what.c_str(), p.measured_ms, p.expected_ms);
        if (p.expected_ms > 0) std::printf(", ratio %.2f", p.measured_ms / p.expected_ms);
        std::printf("\n");
    }
    std::printf("\n");

    const double g_p50 = Percentile(g_lat, 0.5), g_p99 = Percentile(g_lat, 0.99);
    std::printf("(g) while an application sends TCTemps + TCReport to compd every second (thermal on)\n");
    std::printf("    %d slices of 1 s with the application idle, %d active, in turn\n", g_slices, g_slices);
    std::printf(
        "    poll period (korvo, compensation on)   idle %6.2f ms, active %6.2f ms (%ld pairs); ratio %.3f\n",
        g_period_idle.period_ms(), g_period_active.period_ms(), g_period_pairs,
        g_period_active.period_ms() / g_period_idle.period_ms());
    std::printf(
        "    one poll, compensation on (in here)    idle %6.1f us, active %6.1f us (%ld pairs); ratio %.3f\n",
        g_poll_idle.period_ms() * 1000, g_poll_active.period_ms() * 1000, g_poll_pairs,
        g_poll_active.period_ms() / g_poll_idle.period_ms());
    std::printf(
        "    contact to report 5, %zu contacts, active throughout: p50 %.1f ms, p99 %.1f ms, max %.1f ms "
        "(%ld pairs in %.0f s)\n",
        g_lat.size(), g_p50, g_p99, *std::max_element(g_lat.begin(), g_lat.end()), g_lat_pairs,
        g_lat_seconds);
    std::printf("      against (b): p50 %.2f, p99 %.2f; p50/RepRate %.2f, p99/RepRate %.2f\n\n", g_p50 / p50,
                g_p99 / p99, g_p50 / rep_rate, g_p99 / rep_rate);

    std::printf("(d) heap allocations\n");
    if (korvo_alloc_counting()) {
        std::printf("    per steady-state poll        %.3f%s\n", per_poll_allocs,
                    per_poll_allocs == 0 ? "" : "  NOT 0");
        std::printf("    per compensation exchange    %.3f%s  (one exchange %.1f us)\n", per_exchange_allocs,
                    per_exchange_allocs == 0 ? "" : "  NOT 0", exchange_us);
    } else {
        std::printf("    not counted in the sanitizer build (its allocator cannot be replaced)\n");
    }
    std::fflush(stdout);

    const bool ok =
        per_poll_accesses == kExpectedQuietPoll && per_poll_allocs == 0 && per_exchange_allocs == 0;
    if (!json_path.empty()) {
        nlohmann::json j;
        j["quick"] = quick;
        j["a"] = {{"poll_us", poll_us},
                  {"baseline_us", baseline_us},
                  {"ratio", poll_us / baseline_us},
                  {"register_accesses", per_poll_accesses},
                  {"register_accesses_expected", kExpectedQuietPoll}};
        j["b"] = {{"p50_ms", p50}, {"p99_ms", p99}, {"rep_rate_ms", rep_rate}, {"p99_ratio", p99 / rep_rate}};
        j["c"] = {{"batch_ms", batch_ms},
                  {"trips_ms", trips_ms},
                  {"ratio", batch_ms / trips_ms},
                  {"sample_us", sample_us},
                  {"parts_us",
                   {{"round_trip", trip_us},
                    {"late_reply_look", look_us},
                    {"receive_alarm", alarm_us},
                    {"compd", compd_us},
                    {"conversion", convert_us},
                    {"record_write", write_us},
                    {"sum", parts_us}}}};
        j["d"] = {{"allocs_per_poll", per_poll_allocs},
                  {"allocs_per_exchange", per_exchange_allocs},
                  {"exchange_us", exchange_us},
                  {"counted", korvo_alloc_counting()}};
        j["e"] = {{"held_ms", held_ms}, {"trips_ms", trips_ms}, {"ratio", held_ms / trips_ms}};
        j["g"] = {{"slices", g_slices},
                  {"period_idle_ms", g_period_idle.period_ms()},
                  {"period_active_ms", g_period_active.period_ms()},
                  {"period_pairs", g_period_pairs},
                  {"poll_idle_us", g_poll_idle.period_ms() * 1000},
                  {"poll_active_us", g_poll_active.period_ms() * 1000},
                  {"poll_pairs", g_poll_pairs},
                  {"p50_ms", g_p50},
                  {"p99_ms", g_p99},
                  {"contact_pairs", g_lat_pairs}};
        for (const PeriodFigure &p : periods)
            j["f"].push_back({{"what", p.what}, {"measured_ms", p.measured_ms}, {"set_ms", p.expected_ms}});
        std::FILE *f = std::fopen(json_path.c_str(), "w");
        if (f == nullptr || std::fputs((j.dump(2) + "\n").c_str(), f) < 0 || std::fclose(f) != 0) {
            std::fprintf(stderr, "korvo_bench: %s: %s\n", json_path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    unlink(scan_file.c_str());
    unlink(scene.c_str());
    for (const char *log : {"xsrvr", "compd", "kvboard", "korvo"})
        unlink((work_dir + "/" + log + ".log").c_str());
    rmdir(work_dir.c_str());
    return ok ? 0 : 1;
}
