// Start-up, the system message, re-initialisation and the shutdown sequence of the board server.

#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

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
#include "ipc/msg.h"
#include "ipc/pointman.h"
#include "ipc/ringman.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "ipc/xproc/xproc.h"
#include "support/paths.h"
#include "textdb/dbservo.h"

const char *self = "korvo";
int IMustDie = 0;
int pid = 0;
unsigned char id = 0;
int RepRate = REPRATE;
int Idle = 0;
int Pause = 0;
int mqid = -1;
MsgRecord block{};
CommandSlot scomm{};

volatile std::sig_atomic_t ShutdownRequested = 0;

namespace {

// Exit status of a failed start-up (255 as the parent sees it).
constexpr int kStartFailed = -1;
// jump_error posted when the compensation queue cannot be attached.
constexpr int kJumpNoComp = -2;
// How long the shutdown waits for the control block's lock before it leaves the board as it is.
constexpr long kShutdownLockMillis = 1000;
// A control message's text must reach to the end of `kind`.
constexpr int kControlTextMin = static_cast<int>(offsetof(SysBody, kind) + sizeof(SysBody::kind));

// Process descriptor of the child, or -1. It names that child and no other: once the child has ended and
// been reaped (SIGCHLD is ignored), a signal sent through it fails instead of reaching a process that has
// been given the same number since.
int ChildFd = -1;

void OnShutdownSignal(int) {
    ShutdownRequested = 1;
}

// Starts mhit with the entry number. The child must not touch the board, the queues or the segments when
// the exec fails: _exit skips every exit handler and stdio flush of the inherited state. It must not outlive
// the server either, however the server ends (SIGKILL included): the kernel sends it SIGTERM when its
// parent dies, and a child whose parent died before it could ask for that ends at once.
void StartChild(const char *xavname) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
        execl(korvo::paths::kMhit, "mhit", xavname, static_cast<char *>(nullptr));
        _exit(127);
    }
    pid = child > 0 ? child : 0;
    ChildFd = pid != 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
}

// SIGTERM to the child, if it is still the one korvo started. Without a process descriptor nothing is sent:
// the child then gets its SIGTERM from the kernel when the server exits.
void StopChild() {
    if (pid == 0 || ChildFd < 0) return;
    syscall(SYS_pidfd_send_signal, ChildFd, SIGTERM, nullptr, 0);
    close(ChildFd);
    ChildFd = -1;
}

// The line after the refusal of the board: what the identification found behind the device, so that the
// operator can tell a missing or unopenable device from a plain file where the board's device should be
// (no byte at all) and from a device that answers with something else.
void TellWhatWasFound() {
    const IdentFinding &found = last_ident();
    const char *device = korvo::paths::kImbed;
    if (found.open_rc != 0) {
        const char *why = terror(found.open_rc);
        std::fprintf(stderr, "%s: the board device %s did not open (%s)\n", self, device,
                     why != nullptr ? why : "unknown code");
    } else if (!found.answered) {
        std::fprintf(stderr,
                     "%s: the board device %s did not answer: no byte at port %d (a plain file, not the "
                     "board's device?)\n",
                     self, device, korvo::board::kBoardBase);
    } else {
        std::fprintf(stderr,
                     "%s: the board device %s answered 0x%02X at port %d, which is no board's "
                     "identification\n",
                     self, device, found.raw, korvo::board::kBoardBase);
    }
}

}  // namespace

std::optional<int> ParseRepRate(std::FILE *f) {
    // Scanned as a long: a number too large for an int is then out of range rather than wrapped into it,
    // and one too large for a long is read as the long's limit (the C library clamps), out of range too.
    long v = 0;
    if (std::fscanf(f, "%ld", &v) != 1 || v < 0 || v >= 1000) return std::nullopt;
    return static_cast<int>(v);
}

std::optional<int> ReadRepRate(const char *path) {
    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr) return std::nullopt;
    const std::optional<int> period = ParseRepRate(f);
    std::fclose(f);
    return period;
}

void InstallSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnShutdownSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a sleep or a blocking wait returns so that the loop can end
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGCHLD, SIG_IGN);  // the ended child leaves no zombie
    SetLockAbandon(&ShutdownRequested);
}

int SleepMillis(int ms) {
    // The stop signals are held from the flag test until ppoll lets them in again, atomically: one that
    // comes in between ends the sleep at once instead of after its whole length.
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, &old);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long end = now.tv_sec * 1'000'000'000LL + now.tv_nsec + ms * 1'000'000LL;
    while (ShutdownRequested == 0) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = end - (now.tv_sec * 1'000'000'000LL + now.tv_nsec);
        if (left <= 0) break;
        const timespec wait{static_cast<time_t>(left / 1'000'000'000LL),
                            static_cast<long>(left % 1'000'000'000LL)};
        if (ppoll(nullptr, 0, &wait, &old) == 0 || errno != EINTR) break;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return ShutdownRequested ? 1 : 0;
}

void MessInit(const char *xavname) {
    errno = 0;
    const int status = GetAttachedSys(&cv, std::atoi(xavname), &mqid);
    if (status != 0) {
        std::perror("KORVO:GetAttachedSys");
        PutJumpError(status);  // -84 without a control block; nothing is stored then
        std::exit(kStartFailed);
    }
    if (GetAttachedCompData() != 0) {
        PutJumpError(kJumpNoComp);
        SendIt(kReportNoComp);
        std::exit(kStartFailed);
    }
    const int db = InitServoErrorDb();
    if (db != 0) {
        PutJumpError(db);
        SendIt(db);
        std::exit(kStartFailed);
    }
}

void SendIt(int code) {
    // After a stop request nothing more is reported: the process is on its way out.
    if (IMustDie || ShutdownRequested) return;
    SysBody *body = Body(&block);
    block.mtype = kSysMsgReport;
    body->kind = kSysKindReport;
    body->code = code;
    block.qid = mqid;
    block.rcv_type = static_cast<std::int32_t>(kSysMsgControl);
    errno = 0;
    if (PutMsg(&block) != 0) {
        std::perror("KORVO:PutMsg");
        IMustDie = 1;
    }
}

int GetMess(int *code) {
    if (IMustDie) return 0;
    block.qid = mqid;
    block.rcv_type = static_cast<std::int32_t>(kSysMsgControl);
    errno = 0;
    const int n = GetMsg(&block, kSysMsgControl, IPC_NOWAIT);
    if (n < 0 && errno == E2BIG) {
        // Longer than any control message: taken off and dropped, so that it neither ends the process nor
        // stays in front of the messages behind it.
        GetMsg(&block, kSysMsgControl, IPC_NOWAIT | MSG_NOERROR);
        return 0;
    }
    if (n < 0) {
        if (errno != ENOMSG) {
            std::perror("KORVO:GetMsg");
            IMustDie = 1;
        }
        return 0;
    }
    // The record serves sending too: behind a text too short for `code` and `kind` it still holds an
    // earlier message's, which must not be obeyed again.
    if (n < kControlTextMin) return 0;
    const SysBody *body = Body(&block);
    *code = body->code;
    return body->kind;
}

void InitBoard() {
    axinit();
}

void ClearVars() {
    mdone = 0;
    mhit = 0;
    prvalid = 0;
    send_prints = 0;
    Idle = 0;
    Pause = 0;
    scanning = 0;
    prben = 0;
    DoneOn = 0;
    for (int i = 0; i < 3; ++i) {
        lastscanpoint[i] = 0.0;
        scandelta[i] = 0.0;
        LastHit[i] = 0.0;
        LastIJK[i] = 0.0;
    }
    RepRate = REPRATE;
    tagnum = -1;
    seated = 1;
}

void shutdown(int) {
    StopChild();
    sleep(1);
    errno = 0;
    // The loop never holds the lock here: the sequence runs from the loop, not from a signal handler. The
    // wait is bounded, so that a peer stopped while it holds the lock cannot keep the server from ending;
    // the board is then left as it is rather than touched without the lock.
    if (cv == nullptr) {
        reset_id(memory_bit);
    } else if (LockMemWithin(cv->semid, 0, kShutdownLockMillis) == 0) {
        reset_id(memory_bit);
        UnlockMem(cv->semid, 0);
    } else {
        std::perror("KORVO:LockMem");
    }
    CleanUp();
}

void CleanUp() {
    CloseImbed();
    block.qid = mqid;
    while (GetMsg(&block, kSysMsgControl, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
    RemovePoint();
    RemoveRing();
    RemoveXproc();
    if (cv != nullptr) {
        ShmDetach(cv);
        cv = nullptr;
    }
    std::printf("%s: EXITING...\n", self);
    std::fflush(stdout);
    std::exit(0);
}

int KorvoMain(int argc, char **argv) {
    if (argc < 2) {
        std::printf("usage: %s xavname\n", argv[0]);
        std::fflush(stdout);
        return 0;
    }
    self = argv[0];
    const char *xavname = argv[1];
    std::printf("%s: avname='%s'\n", self, xavname);
    std::fflush(stdout);
    IMustDie = 0;
    pid = 0;

    MessInit(xavname);

    id = get_id();
    if (id == 0) {
        std::fprintf(stderr, "%s: ERROR: no korvo board!\n", self);
        TellWhatWasFound();
        SendIt(kReportNoBoard);
        shutdown(0);
    }
    // Without the privilege the call fails and the server runs at its normal priority.
    errno = 0;
    if (nice(-10) == -1 && errno != 0) errno = 0;
    memory_bit = (id & korvo::board::kIdentMemoryBit) != 0 ? 1 : 0;
    SendIt(kReportStarted);
    InstallSignals();

    errno = 0;
    XferXYZ = Body(&block)->xyz;
    XferIJK = Body(&block)->ijk;
    read_sysparam();
    SetScaleFromParams();

    InitBoard();
    ClearVars();
    if (const std::optional<int> period = ReadRepRate(korvo::paths::kKorvoAsc)) RepRate = *period;
    cv->button_event = kButtonNone;
    StartChild(xavname);

    RunLoop();
    shutdown(0);
}
