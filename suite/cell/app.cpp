/*
 * Implements the App methods that talk to the system server: a bounded attach handshake, command
 * text put into the ring, the board server's reports read from the system queue, and points read
 * from the point buffer. Every blocking wait runs under a Bound, which arms a one-shot SIGALRM
 * whose handler lacks SA_RESTART, so a blocked GetMsg returns with EINTR. The loop then checks the
 * stop flag and the timer. PutNow, TakeReport and TakePointNow never block and serve an event
 * loop; PutNow and TakeReport refuse to work until Attach has succeeded.
 */
#include "suite/cell/app.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ipc/codes.h"
#include "ipc/msg.h"
#include "ipc/pointman.h"
#include "ipc/ringman.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"

namespace korvo::cell {

namespace {

// Limits in seconds: the attach handshake, the retry for ring room (and Sync's wait for its
// report), and the whole seated query loop.
constexpr double kHandshakeSeconds = 5;
constexpr double kRingSeconds = 5;
constexpr double kSeatedSeconds = 5;

// Set only by the SIGALRM handler; volatile sig_atomic_t so the waiting loop sees the handler's
// store.
volatile std::sig_atomic_t timer_rang = 0;
void OnTimer(int) {
    timer_rang = 1;
}

// A monotonic clock, so the retry deadlines do not move when the wall clock is changed.
double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Splits milliseconds into seconds and nanoseconds, e.g. 1500 gives 1 s and 500000000 ns.
void SleepMillis(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// An interval timer that interrupts a blocking call after `seconds` (no SA_RESTART); the previous
// handler and timer come back when it goes out of scope.
class Bound {
  public:
    explicit Bound(double seconds) {
        timer_rang = 0;
        struct sigaction sa {};
        sa.sa_handler = OnTimer;
        sigemptyset(&sa.sa_mask);
        // sa_flags stays zero from the value-initialisation, which is what leaves SA_RESTART out.
        sigaction(SIGALRM, &sa, &old_action_);
        itimerval t{};
        // Splits the seconds into whole seconds and microseconds, e.g. 2.5 gives 2 s and 500000
        // us.
        t.it_value.tv_sec = static_cast<time_t>(seconds);
        t.it_value.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
        // An all-zero it_value would disarm the timer and the wait would never end, so a zero
        // bound becomes 1 us and expires almost at once.
        if (t.it_value.tv_sec == 0 && t.it_value.tv_usec == 0) t.it_value.tv_usec = 1;
        setitimer(ITIMER_REAL, &t, &old_timer_);
    }
    // Stops the timer before putting the previous SIGALRM handler back.
    ~Bound() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_action_, nullptr);
    }
    bool Expired() const { return timer_rang != 0; }

  private:
    struct sigaction old_action_ {};
    itimerval old_timer_{};
};

// The command text is X and the tag in two upper-case hex digits, then M and the modifier the same
// way when it is not negative; tag 18 with modifier 3 gives "X12M03", and tag 5 alone gives "X05".
std::string Text(int tag, int modifier) {
    char buf[32];
    if (modifier < 0)
        std::snprintf(buf, sizeof buf, "X%02X", tag);
    else
        std::snprintf(buf, sizeof buf, "X%02XM%02X", tag, modifier);
    return buf;
}

}  // namespace

bool App::Attach(int avnum) {
    int r;
    {
        // The braces end the Bound right after the call, so the timer does not outlive the
        // handshake.
        Bound bound(kHandshakeSeconds);  // a server that does not answer would hold us for ever
        r = GetAttachedSys(&cv, avnum, &qid_);
    }
    if (r != 0) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "cannot attach to the system server (%d): is xsrvr running?", r);
        return Fail(buf);
    }
    attached_ = true;
    return true;
}

void App::Detach() {
    if (!attached_) return;
    CloseAvail();
    attached_ = false;
}

bool App::PutNow(int tag, int modifier) {
    if (!attached_) return Fail("not attached");
    CommandSlot slot{};
    const std::string text = Text(tag, modifier);
    // slot{} zeroes the slot, so the bytes after the copied text stay zero.
    std::memcpy(slot.text, text.data(), text.size());
    const int r = PutNext(&slot);
    if (r == 0) return true;
    return Fail("command " + text + ": the ring refused it (" + std::to_string(r) + ")");
}

int App::TakeReport(int *code, double xyz[3]) {
    if (!attached_) return -1;
    MsgRecord r{};
    r.qid = qid_;
    errno = 0;
    // MSG_NOERROR: a report that is too long is taken off (cut), never left to block the next receive.
    const int n = GetMsg(&r, kSysMsgReport, IPC_NOWAIT | MSG_NOERROR);
    if (n >= 0) {
        // The message is already off the queue, so a short one is lost and counts as none.
        if (n < static_cast<int>(offsetof(SysBody, unset60))) return 0;  // too short to read: dropped
        *code = Body(&r)->code;
        if (xyz != nullptr) korvo::ipc::LoadVec(Body(&r)->xyz, xyz);
        return 1;
    }
    // ENOMSG means nothing waits under IPC_NOWAIT, and EINTR means a signal cut the call; neither
    // is a failure.
    if (errno == ENOMSG || errno == EINTR) return 0;
    Fail(std::string("system queue: ") + std::strerror(errno));
    return -1;
}

int App::TakePointNow(PointRecord *out) {
    const int r = GetPoint(out);
    if (r >= 0) return 1;
    return r == kNothingToRead ? 0 : -1;
}

// Retries only while the ring is full, every 10 ms, for up to 5 s or until stopped. Any other
// refusal fails at once, and attached_ is not checked here.
bool App::Put(int tag, int modifier) {
    CommandSlot slot{};
    const std::string text = Text(tag, modifier);
    std::memcpy(slot.text, text.data(), text.size());
    const double start = Now();
    for (;;) {
        const int r = PutNext(&slot);
        if (r == 0) return true;
        if (r != kRingFull || Now() - start > kRingSeconds || Stopped())
            return Fail("command " + text + ": the ring refused it (" + std::to_string(r) + ")");
        SleepMillis(10);
    }
}

bool App::WaitReport(int code, double seconds, double xyz[3]) {
    Bound bound(seconds);
    for (;;) {
        MsgRecord r{};
        r.qid = qid_;
        r.rcv_type = kSysMsgReport;
        errno = 0;
        // Flag 0 blocks until a report arrives or the Bound's alarm interrupts the call. Reports
        // with another code are consumed and lost.
        if (GetMsg(&r, kSysMsgReport, 0) >= 0) {
            const SysBody *b = Body(&r);
            if (b->code == kReportAxisError) return Fail("the board server reported an axis error (-128)");
            if (b->code != code) continue;
            if (xyz != nullptr) korvo::ipc::LoadVec(b->xyz, xyz);
            return true;
        }
        // EINTR comes from the timer, the stop signal or any other signal. In the last case
        // neither check below holds and the wait resumes.
        if (errno != EINTR) return Fail(std::string("system queue: ") + std::strerror(errno));
        if (Stopped()) return Fail("interrupted");
        if (bound.Expired()) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "no report %d from korvo within %.1f s", code, seconds);
            return Fail(buf);
        }
    }
}

bool App::Sync() {
    return Put(kTagSync) && WaitReport(kReportSync, kRingSeconds);
}

// Each round puts tag 8 and waits up to 5 s for its answer. The outer 5 s is checked only between
// rounds: a round started at 4.99 s can run to about 10 s.
bool App::WaitSeated() {
    const double start = Now();
    while (Now() - start < kSeatedSeconds && !Stopped()) {
        if (!Put(kTagSeated)) return false;
        Bound bound(kRingSeconds);
        for (;;) {
            MsgRecord r{};
            r.qid = qid_;
            errno = 0;
            if (GetMsg(&r, kSysMsgReport, 0) >= 0) {
                const int c = Body(&r)->code;
                if (c == kReportSeated) return true;
                // Not seated leaves the inner loop, so the round pauses 10 ms and asks again.
                if (c == kReportNotSeated) break;
                continue;
            }
            if (errno != EINTR) return Fail(std::string("system queue: ") + std::strerror(errno));
            if (Stopped() || bound.Expired()) break;
        }
        SleepMillis(10);
    }
    return Fail(Stopped() ? "interrupted" : "the probe does not become seated");
}

bool App::TakePoint(double seconds, PointRecord *out) {
    const double start = Now();
    int r;
    // Polls every 1 ms. A negative result other than kNothingToRead ends the loop at once and
    // fails.
    while ((r = GetPoint(out)) == kNothingToRead && Now() - start < seconds && !Stopped())
        SleepMillis(1);
    if (r >= 0) return true;
    return Fail("the point buffer gave no point (" + std::to_string(r) + ")");
}

void App::Drain() {
    MsgRecord r{};
    r.qid = qid_;
    // IPC_NOWAIT, so each loop ends when nothing is left (or on any error).
    while (GetMsg(&r, kSysMsgReport, IPC_NOWAIT) >= 0) {
    }
    PointRecord p;
    while (GetPoint(&p) >= 0) {
    }
}

bool App::Control(int code) {
    MsgRecord r{};
    r.qid = qid_;
    r.rcv_type = kSysMsgReport;
    r.mtype = kSysMsgControl;
    Body(&r)->code = code;
    Body(&r)->kind = kSysKindControl;
    errno = 0;
    // errno is cleared before the call, so the message shows the error PutMsg left.
    if (PutMsg(&r) != 0) return Fail(std::string("system queue: ") + std::strerror(errno));
    return true;
}

}  // namespace korvo::cell
