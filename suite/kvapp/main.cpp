// kvapp: the measuring application's side of the shared system, from the command line.
//
// It attaches like every client (GetAttachedSys), does one thing and leaves (CloseAvail): shows the control
// block and the buffers, puts a command into the ring, takes points, sends a control message to the board
// server, listens to its reports, writes settings into the control block, or acts on the shared flag words.
// Points and reports come out as one line each, comma separated with --csv (always for reports), so that
// scripts can read them.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/codes.h"
#include "ipc/msg.h"
#include "ipc/pointman.h"
#include "ipc/ringman.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "ipc/sysv.h"
#include "ipc/xproc/xproc.h"
#include "suite/cli/cli.h"
#include "support/globals.h"
#include "support/paths.h"

namespace {

// Program name that Fail puts before every error line and that is passed to the command-line
// helpers.
const char *self = "kvapp";

// Exit statuses.
constexpr int kExitOk = 0;
// Status for any failed step, whatever code Fail is given; usage errors take their status from
// korvo::cli::UsageError.
constexpr int kExitFailed = 1;
// Status when a bound ran out before the asked count was reached, or when a flag wait timed out.
constexpr int kExitTimeout = 3;

// A server that does not answer the handshake would hold us for ever.
constexpr unsigned kHandshakeSeconds = 5;
// Poll period of the follow and listen loops.
constexpr int kPollMillis = 20;

// Set by SIGINT or SIGTERM and never cleared; Put, Points and Listen poll it between tries, so a
// signal ends their loop instead of the process.
volatile sig_atomic_t interrupted = 0;
// Set by the SIGALRM handler that Attach installs for the handshake.
volatile sig_atomic_t alarm_rang = 0;

// Only stores to a sig_atomic_t, the one kind of write a handler may make to shared state.
void OnInterrupt(int) {
    interrupted = 1;
}
// The handler is needed so that SIGALRM, whose default action ends the process, only breaks the
// handshake's blocking call with EINTR.
void OnAlarm(int) {
    alarm_rang = 1;
}

// A flag wait runs inside XprocAction; the only way out of it at the bound is to leave the process. The
// flag words' lock is not held while the wait sleeps, and SEM_UNDO gives it back in any case.
void OnWaitTimeout(int) {
    // A fixed text, because only async-signal-safe calls such as write and _exit may be used
    // inside a handler.
    static const char text[] = "kvapp: flag wait: timed out\n";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
    // _exit skips atexit handlers and stdio flushing, neither of which may run inside a signal
    // handler; the process leaves with status 3.
    _exit(kExitTimeout);
}

// Every handler of this program is installed through here, so none of them restarts an interrupted
// call.
void Install(int sig, void (*handler)(int)) {
    // Value-initialised so that sa_flags is 0: no SA_RESTART and no SA_SIGINFO.
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, a handshake or nanosleep blocked when the signal arrives returns at
    // once, and the loops then see the flag.
    sigaction(sig, &sa, nullptr);  // no SA_RESTART: a blocking call returns EINTR
}

// A signal cuts the sleep short and the rest is not slept, which lets a poll loop notice
// interrupted within one period.
void SleepMillis(int ms) {
    // Splits milliseconds into seconds and nanoseconds: 20 gives {0, 20000000}, 1500 gives {1,
    // 500000000}.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Monotonic seconds, so a change to the wall clock cannot stretch or cut a --timeout bound.
double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Prints "kvapp: STEP: WHAT (CODE)" to stderr; the code is only shown and does not become the exit
// status.
int Fail(const std::string &step, const std::string &what, int code) {
    std::fprintf(stderr, "%s: %s: %s (%d)\n", self, step.c_str(), what.c_str(), code);
    return kExitFailed;
}

// The help text; %s is the key file.
constexpr char kHelp[] =
    "usage: kvapp [--avnum N] COMMAND [ARGS]\n"
    "\n"
    "Attaches to the running system server (key file %s) as the measuring application.\n"
    "\n"
    "commands:\n"
    "  status [--json]              control block fields, ring and point buffer headers, flag words\n"
    "                               that are not 0 (--json: one JSON object, for scripts)\n"
    "  put TEXT [--timeout S]       put one command (tag text, e.g. X0107) into the ring; while the\n"
    "                               ring is full, retry for up to S seconds (default 5)\n"
    "  points [--csv] [--follow] [--count N] [--timeout S]\n"
    "                               take unread points; one line each: x y z i j k stamp (comma\n"
    "                               separated with --csv). --follow keeps taking new points until N\n"
    "                               points or S seconds (or SIGINT)\n"
    "  send CODE                    send control code CODE to the board server (type 2, kind 1):\n"
    "                               -99 stop, -92/-91 leave/enter idle, -90/-89 resume/pause,\n"
    "                               -88 re-initialise\n"
    "  listen [--count N] [--timeout S]\n"
    "                               print each report of the board server as one CSV line:\n"
    "                               code,kind,x,y,z,i,j,k\n"
    "  set FIELD VALUE...           write a setting of the control block:\n"
    "                               offset_on N | offset_vec X Y Z | point_stamp N |\n"
    "                               align STATE OX OY OZ R11 R12 R13 R21 R22 R23 R31 R32 R33 |\n"
    "                               comp_mode N | comp_vec X Y Z | vcomp_state N | scan_state N |\n"
    "                               button_event N (under the block's lock) | pb_reset_mode N |\n"
    "                               val_mode N (under the block's lock)\n"
    "  flag ACTION KIND INDEX [OPER VALUE] [--delay D] [--timeout S]\n"
    "                               shared flag words: ACTION set|get|test|wait, KIND flag|value;\n"
    "                               set OPER 0 assign, 1 and, 2 or, 3 xor; test/wait OPER 0 = ,\n"
    "                               1 !=, 2 >, 3 <, 4 >=, 5 <=, 6 all bits, 7 some bit, 8 no bit.\n"
    "                               Prints the result word\n"
    "\n"
    "Errors name the failing step and its code; the exit status is then 1 (2 for a usage error,\n"
    "3 when a bound ran out).\n";

// Formats kHelp with the key file path in place of its one %s.
std::string HelpText() {
    std::string text(sizeof kHelp + sizeof korvo::paths::kXsrvrKey, '\0');
    const int n = std::snprintf(text.data(), text.size(), kHelp, korvo::paths::kXsrvrKey);
    // snprintf returns the length without the terminator, so the resize drops the spare zero
    // bytes; a negative result gives an empty text.
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// Every usage error shows the help text along with what was wrong.
int UsageError(const std::string &what) {
    return korvo::cli::UsageError(self, HelpText(), what);
}

// ---- argument helpers ----

bool ParseLong(const std::string &s, long min, long max, long *out) {
    // Needed because strtol on an empty string gives 0 and leaves end at the terminator, which
    // would pass the checks below.
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 also accepts hex and octal: "0x10" gives 16 and "010" gives 8.
    const long v = std::strtol(s.c_str(), &end, 0);
    // errno is cleared first because strtol sets ERANGE only on overflow and never resets it;
    // trailing text or a value outside [min, max] is rejected too.
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

// Same rules as ParseLong for reals, and the isfinite check also rejects "inf" and "nan", which
// strtod accepts.
bool ParseDouble(const std::string &s, double *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Options of one command: --name VALUE or --flag; the rest are positional.
struct Args {
    // Words after the command that are not options, in order.
    std::vector<std::string> pos;
    // Options in the order given, with empty values for flags; a repeated option is kept twice.
    std::vector<std::pair<std::string, std::string>> opts;
    // True if the option appears at all, which is how --csv and --follow are tested.
    bool Has(const std::string &name) const {
        for (const auto &o : opts) {
            if (o.first == name) return true;
        }
        return false;
    }
    // The first value given for the option, so "--timeout 1 --timeout 2" means 1; null when it is
    // absent.
    const std::string *Get(const std::string &name) const {
        for (const auto &o : opts) {
            if (o.first == name) return &o.second;
        }
        return nullptr;
    }
};

// A bound in seconds from --timeout, or the default; negative means none.
bool Seconds(const Args &args, double fallback, double *out) {
    // The fallback may be negative (-1 means no bound), but a value the user gives must be 0 or
    // more.
    const std::string *s = args.Get("timeout");
    if (s == nullptr) {
        *out = fallback;
        return true;
    }
    // A bound of 0 still allows one try: each loop checks the bound only after an attempt fails.
    return ParseDouble(*s, out) && *out >= 0;
}

// ---- attachment ----

int sys_qid = -1;

// Maps a GetAttachedSys result to a message; for a failed queue call it reads the library's ErrNo
// rather than errno.
std::string HandshakeText(int code) {
    switch (code) {
        case kSysNoKey:
            return std::string("system server not running: no key file ") + korvo::paths::kXsrvrKey;
        case kSysQueueCall:
            // ENOENT from the queue call means the server's queue does not exist.
            if (ErrNo == ENOENT) return "system server not running";
            // EINTR here is the handshake alarm, or a SIGINT or SIGTERM, breaking the wait for the
            // server's reply.
            if (ErrNo == EINTR) return "system server does not answer";
            return std::string("handshake failed: ") + std::strerror(ErrNo);
        case kSysWrongReply:
            return "system server answered another request";
        case kSysAttachFailed:
            return "cannot attach the control block or open the system queue";
        default:
            return "system server refused the attach";
    }
}

// Attaches the control block through cv and the system queue id through sys_qid; every command
// needs both, so main runs this before any of them.
int Attach(int avnum) {
    // The alarm bounds the whole handshake to kHandshakeSeconds.
    Install(SIGALRM, OnAlarm);
    alarm(kHandshakeSeconds);
    const int r = GetAttachedSys(&cv, avnum, &sys_qid);
    // Cancelled at once so that no later SIGALRM arrives while a command runs.
    alarm(0);
    if (r != 0) return Fail("attach", HandshakeText(r), r);
    return kExitOk;
}

// ---- status ----

void PrintVec(const char *name, const double v[3]) {
    // Six decimals, the same precision the points and listen output use.
    std::printf("  %-14s %.6f %.6f %.6f\n", name, v[0], v[1], v[2]);
}

// Copies a buffer header under the buffer's own lock, through a read-only view of the segment.
bool HeaderSnapshot(int shm_word, int sem_word, BufferHeader *out) {
    // Read-only view, so status cannot write into the buffer while it reads the header.
    void *view = korvo::sysv::Shmat(akeys[shm_word], nullptr, SHM_RDONLY);
    // Shmat reports failure the way shmat does, as (void*)-1 rather than null.
    if (view == reinterpret_cast<void *>(-1)) return false;
    // The header is copied under the buffer's lock so the fields come from one consistent state.
    bool ok = LockMem(akeys[sem_word], 0) == 0;
    if (ok) {
        std::memcpy(out, view, sizeof *out);
        // A failed unlock also makes the snapshot count as unreadable, even though the copy was
        // made.
        ok = UnlockMem(akeys[sem_word], 0) == 0;
    }
    // Detached on every path after a successful attach, so no view is left behind.
    ShmDetach(view);
    return ok;
}

void PrintHeader(const char *name, int shm_word, int sem_word) {
    BufferHeader h;
    // A header that cannot be read is reported with its ids, and status goes on with the other
    // parts.
    if (!HeaderSnapshot(shm_word, sem_word, &h)) {
        std::printf("%s: not readable (shmid %d, semid %d)\n", name, akeys[shm_word], akeys[sem_word]);
        return;
    }
    std::printf("%s: slot_count %d wrapped %d end_slot %d current_slot %d waiting %d to_be_read %d\n", name,
                h.slot_count, h.wrapped, h.end_slot, h.current_slot, h.waiting, h.to_be_read);
}

// Prints each control block field as one line, then both buffer headers, then the non-zero flag
// words; it always returns 0, since any part that cannot be read is reported in the output.
int Status() {
    const SharedControl &c = *cv;
    std::int32_t val_mode = 0;
    // val_mode is read through GetValMode under the block's lock, unlike the other fields, which
    // are read directly.
    const int vm = GetValMode(&val_mode);
    std::printf("control block (shmid %d, semid %d):\n", SHMSYSshmid, c.semid);
    std::printf("  %-14s %d\n", "offset_on", c.offset_on);
    std::printf("  %-14s %u\n", "point_stamp", c.point_stamp);
    PrintVec("offset_vec", c.offset_vec);
    if (vm == 0) {
        std::printf("  %-14s %d\n", "val_mode", val_mode);
    } else {
        // The lock's error code is shown in place of the value.
        std::printf("  %-14s (lock failed, %d)\n", "val_mode", vm);
    }
    std::printf("  %-14s %d\n", "scan_state", c.scan_state);
    std::printf("  %-14s %d\n", "align.state", c.align.state);
    PrintVec("align.origin", c.align.origin);
    for (int r = 0; r < 3; ++r) {
        const std::string name = "align.rot[" + std::to_string(r) + "]";
        PrintVec(name.c_str(), &c.align.rot[3 * r]);
    }
    std::printf("  %-14s %d\n", "comp_mode", c.comp_mode);
    PrintVec("comp_vec", c.comp_vec);
    std::printf("  %-14s %d\n", "jump_error", c.jump_error);
    std::printf("  %-14s %d\n", "button_event", c.button_event);
    PrintVec("cur_xyz", c.cur_xyz);
    PrintVec("cur_ijk", c.cur_ijk);
    std::printf("  %-14s %u\n", "vcomp_state", c.vcomp_state);
    std::printf("  %-14s %d\n", "pb_reset_flag", c.pb_reset_flag);
    std::printf("  %-14s %d\n", "pb_reset_mode", c.pb_reset_mode);
    PrintHeader("ring buffer", kKeyRingShm, kKeyRingSem);
    PrintHeader("point buffer", kKeyPointShm, kKeyPointSem);

    // The flag words are single words that are read without the lock.
    void *view = korvo::sysv::Shmat(akeys[kKeyXprocShm], nullptr, SHM_RDONLY);
    if (view == reinterpret_cast<void *>(-1)) {
        std::printf("flag words: not readable (shmid %d)\n", akeys[kKeyXprocShm]);
        return kExitOk;
    }
    // The segment is read as an XprocArea holding kXprocFlags flag words and kXprocValues value
    // words.
    const XprocArea *area = static_cast<const XprocArea *>(view);
    std::string set;
    for (int i = 0; i < kXprocFlags; ++i) {
        if (area->bit_flags[i] != 0)
            set += " flag[" + std::to_string(i) + "]=" + std::to_string(area->bit_flags[i]);
    }
    for (int i = 0; i < kXprocValues; ++i) {
        if (area->byte_values[i] != 0) {
            set += " value[" + std::to_string(i) + "]=" + std::to_string(area->byte_values[i]);
        }
    }
    // Detached before printing, so the view is held only while it is scanned.
    ShmDetach(view);
    // Only non-zero words are listed as kind[index]=value; "all 0" when there are none.
    std::printf("flag words:%s\n", set.empty() ? " all 0" : set.c_str());
    return kExitOk;
}

// The same as one JSON object: "control" (the block's fields; val_mode null when its lock failed), "ring"
// and "points" (the headers, null when not readable), "flags" (the flag words that are not 0, by index,
// null when not readable). Reals that are not finite are null.
nlohmann::json HeaderJson(int shm_word, int sem_word) {
    // Gives JSON null in place of the header when the snapshot fails, as the text form prints "not
    // readable".
    BufferHeader h;
    if (!HeaderSnapshot(shm_word, sem_word, &h)) return nullptr;
    return {{"slot_count", h.slot_count},     {"wrapped", h.wrapped}, {"end_slot", h.end_slot},
            {"current_slot", h.current_slot}, {"waiting", h.waiting}, {"to_be_read", h.to_be_read}};
}

// A JSON array of the first n doubles; alignment's rotation passes 9.
nlohmann::json Vec(const double *v, int n) {
    nlohmann::json a = nlohmann::json::array();
    for (int i = 0; i < n; ++i)
        a.push_back(v[i]);
    return a;
}

int StatusJson() {
    const SharedControl &c = *cv;
    std::int32_t val_mode = 0;
    // A failed lock gives null here rather than an error code, unlike the text form.
    const bool val_mode_read = GetValMode(&val_mode) == 0;
    nlohmann::json control = {
        {"shmid", SHMSYSshmid},
        {"semid", c.semid},
        {"offset_on", c.offset_on},
        {"point_stamp", c.point_stamp},
        {"offset_vec", Vec(c.offset_vec, 3)},
        {"val_mode", val_mode_read ? nlohmann::json(val_mode) : nlohmann::json(nullptr)},
        {"scan_state", c.scan_state},
        {"align",
         {{"state", c.align.state}, {"origin", Vec(c.align.origin, 3)}, {"rot", Vec(c.align.rot, 9)}}},
        {"comp_mode", c.comp_mode},
        {"comp_vec", Vec(c.comp_vec, 3)},
        {"jump_error", c.jump_error},
        {"button_event", c.button_event},
        {"cur_xyz", Vec(c.cur_xyz, 3)},
        {"cur_ijk", Vec(c.cur_ijk, 3)},
        {"vcomp_state", c.vcomp_state},
        {"pb_reset_flag", c.pb_reset_flag},
        {"pb_reset_mode", c.pb_reset_mode},
    };
    // Stays null when the segment cannot be attached, so that case can be told apart from all-zero
    // words.
    nlohmann::json flags = nullptr;
    void *view = korvo::sysv::Shmat(akeys[kKeyXprocShm], nullptr, SHM_RDONLY);
    if (view != reinterpret_cast<void *>(-1)) {
        const XprocArea *area = static_cast<const XprocArea *>(view);
        // Both keys are always present; all-zero words give two empty objects, and indexes become
        // string keys because JSON object keys are strings.
        flags = {{"flag", nlohmann::json::object()}, {"value", nlohmann::json::object()}};
        for (int i = 0; i < kXprocFlags; ++i) {
            if (area->bit_flags[i] != 0) flags["flag"][std::to_string(i)] = area->bit_flags[i];
        }
        for (int i = 0; i < kXprocValues; ++i) {
            if (area->byte_values[i] != 0) flags["value"][std::to_string(i)] = area->byte_values[i];
        }
        ShmDetach(view);
    }
    const nlohmann::json status = {{"control", control},
                                   {"ring", HeaderJson(kKeyRingShm, kKeyRingSem)},
                                   {"points", HeaderJson(kKeyPointShm, kKeyPointSem)},
                                   {"flags", flags}};
    // One line with no spacing, so a script can read the whole status with a single line read.
    std::printf("%s\n", status.dump().c_str());
    return kExitOk;
}

// ---- put ----

int Put(const Args &args) {
    // Exactly one positional word; a text with blanks must be passed as one quoted argument.
    if (args.pos.size() != 1) return UsageError("put takes one command text");
    const std::string &text = args.pos[0];
    CommandSlot slot{};
    // One byte is kept for the terminator, so the longest text is sizeof slot.text - 1 characters.
    if (text.size() >= sizeof slot.text) {
        return UsageError("command text longer than " + std::to_string(sizeof slot.text - 1) + " characters");
    }
    double bound;
    if (!Seconds(args, 5.0, &bound)) return UsageError("bad --timeout");
    // slot is zero-filled, so copying only the characters leaves the text terminated.
    std::memcpy(slot.text, text.data(), text.size());

    const double start = Now();
    for (;;) {
        // Tries at once, so the first attempt comes before any bound or interrupt check.
        const int r = PutNext(&slot);
        if (r == 0) return kExitOk;
        // Only a full ring is retried; any other error from PutNext ends the command at once.
        if (r != kRingFull) return Fail("put", "command ring failed", r);
        // When the ring stays full until the bound or a signal, the exit is 1 and the last code is
        // kRingFull.
        if (interrupted || Now() - start >= bound) return Fail("put", "command ring stays full", r);
        SleepMillis(kPollMillis);
    }
}

// ---- points ----

int Points(const Args &args) {
    // count -1 means no limit; a given --count must be between 1 and 1000000000.
    if (!args.pos.empty()) return UsageError("points takes no arguments");
    const bool csv = args.Has("csv");
    const bool follow = args.Has("follow");
    long count = -1;
    if (const std::string *n = args.Get("count"); n != nullptr && !ParseLong(*n, 1, 1000000000L, &count)) {
        return UsageError("bad --count");
    }
    double bound;
    if (!Seconds(args, -1.0, &bound)) return UsageError("bad --timeout");
    const char *fmt = csv ? "%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%u\n" : "%.6f %.6f %.6f %.6f %.6f %.6f %u\n";

    const double start = Now();
    long taken = 0;
    // Points are taken while the buffer has them; the interrupt and the bound are checked only
    // when it is empty, so a steady stream can run past both.
    while (count < 0 || taken < count) {
        PointRecord p;
        const int r = GetPoint(&p);
        if (r >= 0) {
            std::printf(fmt, p.xyz[0], p.xyz[1], p.xyz[2], p.ijk[0], p.ijk[1], p.ijk[2], p.stamp);
            // Flushed per point so that a reading pipe sees each one as it comes.
            std::fflush(stdout);
            ++taken;
            continue;
        }
        if (r != kNothingToRead) return Fail("points", "point buffer failed", r);
        // Without --follow the command drains what is unread, up to --count, and stops at the
        // first empty poll.
        if (!follow) break;
        if (interrupted) break;
        // Running out of time is a success without --count and status 3 with one, e.g. --count 10
        // --timeout 2 after 7 points gives 3.
        if (bound >= 0 && Now() - start >= bound) return count < 0 ? kExitOk : kExitTimeout;
        SleepMillis(kPollMillis);
    }
    return kExitOk;
}

// ---- send and listen ----

int Send(const Args &args) {
    // The code must fit in 32 bits, since it goes into the message's int32 code field.
    long code;
    if (args.pos.size() != 1 || !ParseLong(args.pos[0], INT32_MIN, INT32_MAX, &code)) {
        return UsageError("send takes one integer control code");
    }
    MsgRecord r{};
    // The message goes on the system queue that Attach opened.
    r.qid = sys_qid;
    r.rcv_type = kSysMsgReport;
    r.mtype = kSysMsgControl;
    Body(&r)->code = static_cast<std::int32_t>(code);
    Body(&r)->kind = kSysKindControl;
    // Cleared so that the message printed shows the error of PutMsg itself.
    errno = 0;
    // No library code exists for a failed send, so -1 is printed.
    if (PutMsg(&r) != 0) return Fail("send", std::strerror(errno), -1);
    return kExitOk;
}

// Like Points, but the reports come from the system queue, and the output is always CSV.
int Listen(const Args &args) {
    if (!args.pos.empty()) return UsageError("listen takes no arguments");
    long count = -1;
    if (const std::string *n = args.Get("count"); n != nullptr && !ParseLong(*n, 1, 1000000000L, &count)) {
        return UsageError("bad --count");
    }
    double bound;
    if (!Seconds(args, -1.0, &bound)) return UsageError("bad --timeout");

    const double start = Now();
    long heard = 0;
    while (count < 0 || heard < count) {
        MsgRecord r{};
        r.qid = sys_qid;
        r.rcv_type = kSysMsgReport;
        errno = 0;
        // IPC_NOWAIT makes the receive a poll, so the loop can check the interrupt and the bound
        // between reports.
        if (GetMsg(&r, kSysMsgReport, IPC_NOWAIT) >= 0) {
            const SysBody *b = Body(&r);
            double xyz[3], ijk[3];
            // LoadVec turns the body's stored vectors into doubles before they are printed.
            korvo::ipc::LoadVec(b->xyz, xyz);
            korvo::ipc::LoadVec(b->ijk, ijk);
            std::printf("%d,%d,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f\n", b->code, b->kind, xyz[0], xyz[1], xyz[2],
                        ijk[0], ijk[1], ijk[2]);
            std::fflush(stdout);
            ++heard;
            continue;
        }
        // ENOMSG means the queue is empty; EINTR means a signal broke the call; both go on to the
        // checks below, and any other error fails.
        if (errno != ENOMSG && errno != EINTR) return Fail("listen", std::strerror(errno), -1);
        if (interrupted) break;
        // The bound ends the loop the same way as in Points: status 0 without --count, status 3
        // with one.
        if (bound >= 0 && Now() - start >= bound) return count < 0 ? kExitOk : kExitTimeout;
        SleepMillis(kPollMillis);
    }
    return kExitOk;
}

// ---- set ----

bool Numbers(const std::vector<std::string> &pos, std::size_t n, double *out) {
    // pos[0] is the field name, so n numbers need n + 1 words.
    if (pos.size() != n + 1) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!ParseDouble(pos[i + 1], &out[i])) return false;
    }
    return true;
}

// Exactly one value after the field name, inside [min, max].
bool Integer(const std::vector<std::string> &pos, long min, long max, long *out) {
    return pos.size() == 2 && ParseLong(pos[1], min, max, out);
}

// Writes one field straight into the shared control block; only button_event and val_mode are
// written under the block's lock.
int Set(const Args &args) {
    if (args.pos.empty()) return UsageError("set needs a field");
    const std::string &field = args.pos[0];
    SharedControl &c = *cv;
    long n;
    double v[13];
    // Every bad value gives the same usage error, naming the field.
    const auto bad = [&] { return UsageError("bad value for " + field); };

    if (field == "offset_on") {
        if (!Integer(args.pos, INT32_MIN, INT32_MAX, &n)) return bad();
        c.offset_on = static_cast<std::int32_t>(n);
    } else if (field == "point_stamp") {
        // Range-checked before the cast, so a value that does not fit a uint32 is refused instead
        // of wrapping.
        if (!Integer(args.pos, 0, UINT32_MAX, &n)) return bad();
        c.point_stamp = static_cast<std::uint32_t>(n);
    } else if (field == "offset_vec" || field == "comp_vec") {
        if (!Numbers(args.pos, 3, v)) return bad();
        std::memcpy(field == "offset_vec" ? c.offset_vec : c.comp_vec, v, sizeof c.comp_vec);
    } else if (field == "align") {
        // 13 numbers: state, origin, then the rotation in rows; the state must be a whole number,
        // so 1.5 is refused.
        if (!Numbers(args.pos, 13, v) || v[0] != std::trunc(v[0])) return bad();
        AlignRecord rec{};
        rec.state = static_cast<std::int32_t>(v[0]);
        std::memcpy(rec.origin, v + 1, sizeof rec.origin);
        std::memcpy(rec.rot, v + 4, sizeof rec.rot);
        // The whole record is built first and assigned in one statement, so every alignment field
        // is replaced together.
        c.align = rec;
    } else if (field == "comp_mode" || field == "scan_state") {
        // Both fields are int16, so the range is checked to fit before the cast.
        if (!Integer(args.pos, INT16_MIN, INT16_MAX, &n)) return bad();
        (field == "comp_mode" ? c.comp_mode : c.scan_state) = static_cast<std::int16_t>(n);
    } else if (field == "vcomp_state") {
        if (!Integer(args.pos, 0, UINT32_MAX, &n)) return bad();
        c.vcomp_state = static_cast<std::uint32_t>(n);
    } else if (field == "pb_reset_mode") {
        if (!Integer(args.pos, INT32_MIN, INT32_MAX, &n)) return bad();
        c.pb_reset_mode = static_cast<std::int32_t>(n);
    } else if (field == "button_event") {
        // The board server reads and clears the event under the block's lock.
        if (!Integer(args.pos, INT8_MIN, INT8_MAX, &n)) return bad();
        // The lock is taken on the block's own semaphore, so the write cannot interleave with the
        // board server's read and clear of the event.
        if (LockMem(SHMSYSsemid, 0) != 0) return Fail("set button_event", "lock failed", kSysAttachFailed);
        c.button_event = static_cast<std::int8_t>(n);
        // A failed unlock is reported with the attach code as its number.
        if (UnlockMem(SHMSYSsemid, 0) != 0)
            return Fail("set button_event", "unlock failed", kSysAttachFailed);
    } else if (field == "val_mode") {
        if (!Integer(args.pos, INT32_MIN, INT32_MAX, &n)) return bad();
        // PutValMode takes the block's lock itself, as GetValMode does when status reads the
        // value.
        const int r = PutValMode(static_cast<std::int32_t>(n));
        if (r != 0) return Fail("set val_mode", "lock failed", r);
    } else {
        return UsageError("unknown field " + field);
    }
    return kExitOk;
}

// ---- flag ----

int Flag(const Args &args) {
    // ftype is the index in this table and is compared with kXprocGet and kXprocWait, so the order
    // must match those codes.
    static const char *const kActions[] = {"set", "get", "test", "wait"};
    const std::vector<std::string> &p = args.pos;
    if (p.size() < 3) return UsageError("flag needs ACTION KIND INDEX");
    int ftype = -1;
    for (int i = 0; i < 4; ++i) {
        if (p[0] == kActions[i]) ftype = i;
    }
    if (ftype < 0) return UsageError("unknown flag action " + p[0]);
    int dtype = -1;
    // dtype 0 acts on the flag words and 1 on the value words.
    if (p[1] == "flag") dtype = 0;
    if (p[1] == "value") dtype = 1;
    if (dtype < 0) return UsageError("flag kind is flag or value");
    long index, oper = 0, value = 0, delay = 0;
    if (!ParseLong(p[2], INT32_MIN, INT32_MAX, &index)) return UsageError("bad index");
    // get takes just the index; set, test and wait need both OPER and VALUE, so 5 positional words
    // in total.
    if (ftype == kXprocGet) {
        if (p.size() != 3) return UsageError("flag get takes no OPER VALUE");
    } else if (p.size() != 5 || !ParseLong(p[3], INT32_MIN, INT32_MAX, &oper) ||
               !ParseLong(p[4], INT32_MIN, INT32_MAX, &value)) {
        return UsageError("flag " + p[0] + " needs OPER VALUE");
    }
    // --delay is passed to XprocAction unchanged, and must not be negative.
    if (const std::string *d = args.Get("delay"); d != nullptr && !ParseLong(*d, 0, INT32_MAX, &delay)) {
        return UsageError("bad --delay");
    }
    double bound;
    if (!Seconds(args, -1.0, &bound)) return UsageError("bad --timeout");
    // Only a wait is bounded, and only from outside: the alarm's handler ends the process with
    // status 3, since XprocAction has no timeout of its own.
    if (ftype == kXprocWait && bound >= 0) {
        Install(SIGALRM, OnWaitTimeout);
        // alarm takes whole seconds, so the bound is rounded up: 2.3 becomes 3.
        alarm(static_cast<unsigned>(std::ceil(bound)));
    }
    int result = 0;
    const int r = XprocAction(dtype, ftype, static_cast<int>(index), static_cast<int>(oper),
                              static_cast<int>(value), static_cast<int>(delay), &result);
    // Cancelled so that a wait which returned in time cannot be killed afterwards.
    alarm(0);
    if (r != 0) return Fail("flag", "flag words refused", r);
    // The result word from XprocAction is printed alone, so a script can read it directly.
    std::printf("%d\n", result);
    return kExitOk;
}

}  // namespace

// Parses the options, picks the command, attaches, runs the command and detaches; the exit status
// is the command's.
int main(int argc, char **argv) {
    korvo::cli::Parser cli(self, HelpText());
    long avnum = 0;
    std::vector<std::string> words;
    Args args;
    bool json = false;
    // --avnum is passed to GetAttachedSys and must fit an int.
    cli.app.add_option("--avnum", avnum)->check(CLI::Range(long{INT32_MIN}, long{INT32_MAX}));
    for (const char *name : {"count", "timeout", "delay"}) {
        // These options are only gathered as strings; each command parses the ones it reads and
        // ignores the rest, so e.g. --delay with points is accepted.
        cli.app.add_option_function<std::string>(
            std::string("--") + name,
            [&args, name](const std::string &v) { args.opts.emplace_back(name, v); });
    }
    for (const char *name : {"csv", "follow"}) {
        cli.app.add_flag_callback(std::string("--") + name,
                                  [&args, name] { args.opts.emplace_back(name, ""); });
    }
    cli.app.add_flag("--json", json);
    // The command and its arguments; negative numbers among them are arguments, not options.
    cli.app.add_option("COMMAND", words);
    // A result of 0 or more from cli.Parse means the parser has already handled help or an error,
    // and the program ends with that status.
    if (const int rc = cli.Parse(argc, argv); rc >= 0) return rc;
    if (words.empty()) return UsageError("no command");
    const std::string command = words.front();
    // help is handled before attaching, so it works with no server running.
    if (command == "help") {
        std::fputs(cli.Help().c_str(), stdout);
        return kExitOk;
    }
    args.pos.assign(words.begin() + 1, words.end());
    // --json changes only status, and is refused with any other command.
    if (json && command != "status") return UsageError("--json is for status only");

    using Handler = int (*)(const Args &);
    struct Command {
        const char *name;
        Handler run;
    };
    static const Command kCommands[] = {
        {"status",
         [](const Args &a) { return a.pos.empty() ? Status() : UsageError("status takes no arguments"); }},
        {"put", Put},
        {"points", Points},
        {"send", Send},
        {"listen", Listen},
        {"set", Set},
        {"flag", Flag},
    };
    // A linear scan of the command table; an unknown name ends with a usage error before
    // attaching.
    Handler run = nullptr;
    for (const Command &c : kCommands) {
        if (command == c.name) run = c.run;
    }
    if (run == nullptr) return UsageError("unknown command " + command);
    // A lambda with no captures converts to the plain function pointer Handler, so --json just
    // swaps in the JSON form of status.
    if (json)
        run = [](const Args &a) {
            return a.pos.empty() ? StatusJson() : UsageError("status takes no arguments");
        };

    // Installed before attaching, so a SIGINT or SIGTERM during the handshake breaks it with EINTR
    // instead of killing the process.
    Install(SIGINT, OnInterrupt);
    Install(SIGTERM, OnInterrupt);
    const int attached = Attach(static_cast<int>(avnum));
    // On a failed attach the program returns without calling CloseAvail.
    if (attached != kExitOk) return attached;
    const int rc = run(args);
    // Output is flushed before detaching, so all of it is written even if detaching fails.
    std::fflush(stdout);
    CloseAvail();
    return rc;
}
