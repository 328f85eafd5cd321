// xsrvr: the system server of the simulated measuring cell.
//
// It owns every shared object of the system: the control block, the command ring buffer, the point buffer
// and the shared flag words (one segment and one single-lock semaphore set each) and the system message
// queue. It initialises them and then answers the handshake on its own queue, keyed by
// ftok(ROOT/usr/bin/XSRVR, 'q'): requests 1 (initialise) and 4 (attach) get status 0 and the key table, a
// request 2 (close) is noted, a request of another code is answered with status -1. On SIGTERM or SIGINT,
// and only then, it removes everything it created.
//
// No request ends it: one of the wrong size is taken off the queue and dropped with one line, and a failing
// queue is reported and served again (made anew when it was removed). Once a second it takes off the
// replies left for clients that ended before taking them, so that they cannot fill the queue.
//
// Every object has a fixed key made from the same key file, so the objects of a run that crashed are found
// and replaced at the next start. All are created with permission 0660.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "ipc/ended_clients.h"
#include "ipc/keys.h"
#include "ipc/msg.h"
#include "ipc/pointman.h"
#include "ipc/ringman.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "ipc/sys_message.h"
#include "ipc/sysv.h"
#include "ipc/xproc/xproc.h"
#include "suite/cli/cli.h"
#include "support/paths.h"

namespace sysv = korvo::sysv;
namespace ipc = korvo::ipc;

namespace {

const char *self = "xsrvr";
volatile sig_atomic_t stop_requested = 0;

void OnStop(int) {
    stop_requested = 1;
}

// Project ids of the fixed keys, all made from the server's key file.
constexpr int kProjServer = korvo::keys::kServerQueue;
constexpr int kProjSysQueue = korvo::keys::kSysQueue;
constexpr int kProjControl = korvo::keys::kControlBlock;
constexpr int kProjRing = korvo::keys::kRing;
constexpr int kProjPoint = korvo::keys::kPointBuffer;
constexpr int kProjXproc = korvo::keys::kXproc;

// Status of a reply to a request code the server does not know.
constexpr int kUnknownRequest = -1;

// How long a server that is already running gets to answer the start-up probe.
constexpr int kProbeMillis = 1000;
// Poll period of the request queue; the loop also notices a stop request this often.
constexpr int kPollMillis = 10;
// Period of the sweep of replies left for ended clients.
constexpr auto kSweepPeriod = std::chrono::seconds(1);

struct Segment {
    const char *name;
    int proj;
    std::size_t size;
    int shm_word;  // key table word of the shmid
    int sem_word;  // key table word of the semaphore set
    int shmid = -1;
    int semid = -1;
};

Segment segments[] = {
    {"control block", kProjControl, sizeof(SharedControl), kKeyControlShm, kKeyControlSem},
    {"command ring", kProjRing, sizeof(RingBuffer), kKeyRingShm, kKeyRingSem},
    {"point buffer", kProjPoint, sizeof(PointBuffer), kKeyPointShm, kKeyPointSem},
    {"flag words", kProjXproc, sizeof(XprocArea), kKeyXprocShm, kKeyXprocSem},
};

int server_qid = -1;
int sys_qid = -1;
key_t server_key = -1;
key_t sys_queue_key = -1;

void SleepMillis(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

void Fail(const std::string &what) {
    std::fprintf(stderr, "%s: %s: %s\n", self, what.c_str(), std::strerror(errno));
}

bool MakeKeyFile() {
    const int fd = open(korvo::paths::kXsrvrKey, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        Fail(std::string("cannot create the key file ") + korvo::paths::kXsrvrKey);
        return false;
    }
    close(fd);
    return true;
}

key_t KeyFor(int proj) {
    return sysv::Ftok(korvo::paths::kXsrvrKey, proj);
}

// Asks whatever holds the server queue for an attach; true when an answer comes within the bound.
bool LiveServerAnswers(int qid) {
    SysMessage probe{};
    probe.mtype = server_key;
    probe.text.sender_pid = static_cast<int>(getpid());
    probe.text.request = kReqAttach;
    if (sysv::Msgsnd(qid, &probe, kSysTextSize, IPC_NOWAIT) != 0) return false;
    for (int waited = 0; waited < kProbeMillis; waited += kPollMillis) {
        SysMessage reply{};
        if (sysv::Msgrcv(qid, &reply, kSysTextSize, getpid(), IPC_NOWAIT) >= 0) return true;
        if (errno != ENOMSG) return false;
        SleepMillis(kPollMillis);
    }
    return false;
}

// Removes whatever object of a crashed run still holds one of the fixed keys.
void RemoveStale(key_t key, bool with_segment) {
    int id;
    if (with_segment && (id = sysv::Shmget(key, 0, 0)) >= 0) RemoveShm(id);
    if (with_segment && (id = sysv::Semget(key, 0, 0)) >= 0) RemoveSem(id);
    if (!with_segment && (id = sysv::Msgget(key, 0)) >= 0) RemoveMsg(id);
}

void RemoveAll() {
    RemoveRing();
    RemovePoint();
    RemoveXproc();
    if (cv != nullptr) {
        ShmDetach(cv);
        cv = nullptr;
    }
    for (Segment &s : segments) {
        if (s.shmid >= 0) RemoveShm(s.shmid);
        if (s.semid >= 0) RemoveSem(s.semid);
        s.shmid = s.semid = -1;
    }
    if (sys_qid >= 0) RemoveMsg(sys_qid);
    if (server_qid >= 0) RemoveMsg(server_qid);
    sys_qid = server_qid = -1;
}

bool CreateObjects() {
    for (Segment &s : segments) {
        const key_t key = KeyFor(s.proj);
        RemoveStale(key, true);
        s.shmid = MakeShm(s.size, key);
        if (s.shmid < 0) {
            Fail(std::string("cannot create the ") + s.name);
            return false;
        }
        s.semid = MakeSem(key, 1);
        if (s.semid < 0) {
            Fail(std::string("cannot create the lock of the ") + s.name);
            return false;
        }
        akeys[s.shm_word] = s.shmid;
        akeys[s.sem_word] = s.semid;
    }
    sys_queue_key = KeyFor(kProjSysQueue);
    RemoveStale(sys_queue_key, false);
    sys_qid = MakeMsg(sys_queue_key);
    if (sys_qid < 0) {
        Fail("cannot create the system message queue");
        return false;
    }
    akeys[kKeySysQueue] = static_cast<std::int32_t>(sys_queue_key);
    return true;
}

// Brings the structures into the state that a client's initialisation leaves, so that clients can attach
// at once: the block cleared with its semid, the ring, the point buffer and the flag words reset.
bool InitialiseStructures() {
    SHMSYSshmid = akeys[kKeyControlShm];
    SHMSYSsemid = akeys[kKeyControlSem];
    void *a = ShmAttach(SHMSYSshmid);
    if (a == reinterpret_cast<void *>(-1)) {
        Fail("cannot attach the control block");
        return false;
    }
    cv = static_cast<SharedControl *>(a);
    std::memset(cv, 0, sizeof *cv);
    cv->semid = SHMSYSsemid;
    if (InitRingBuffer() != 0 || InitPointBuffer() != 0 || InitXPROC() != 0) {
        Fail("cannot initialise the shared buffers");
        return false;
    }
    return true;
}

const char *RequestName(int request) {
    switch (request) {
        case kReqInitSys:
            return "initialise";
        case kReqClose:
            return "close";
        case kReqAttach:
            return "attach";
        default:
            return "unknown";
    }
}

// A request as it comes off the queue: the text, then one byte that only a longer message reaches.
struct Incoming {
    long mtype;
    SysText text;
    unsigned char beyond;
};
static_assert(offsetof(Incoming, text) == offsetof(SysMessage, text));
static_assert(offsetof(Incoming, beyond) == offsetof(Incoming, text) + kSysTextSize);

ipc::EndedClients replied;

// Takes off the replies left for clients that have ended; one line when there were any.
int SweepReplies() {
    const int removed = replied.Sweep(server_qid);
    if (removed > 0) {
        std::printf("%s: replies to ended clients removed: %d\n", self, removed);
        std::fflush(stdout);
    }
    return removed;
}

// Sends a reply without waiting. A queue full of replies that nobody will take is swept at once and the
// send tried again, so that a live client is not left waiting for good.
void SendReply(const SysMessage &reply) {
    if (sysv::Msgsnd(server_qid, &reply, kSysTextSize, IPC_NOWAIT) == 0) {
        replied.Note(reply.mtype);
        return;
    }
    if (errno == EAGAIN && SweepReplies() > 0 &&
        sysv::Msgsnd(server_qid, &reply, kSysTextSize, IPC_NOWAIT) == 0) {
        replied.Note(reply.mtype);
        return;
    }
    Fail("cannot reply to pid " + std::to_string(reply.mtype));
}

// Answers one request of `size` text bytes (kSysTextSize + 1 for any longer one).
void Answer(const Incoming &in, ssize_t size) {
    if (size != kSysTextSize) {
        // Not the handshake's layout: no field of it can be trusted, not even the pid to answer.
        if (size > kSysTextSize)
            std::printf("%s: request of more than %d bytes dropped\n", self, kSysTextSize);
        else
            std::printf("%s: request of %zd bytes dropped (a request has %d)\n", self, size, kSysTextSize);
        std::fflush(stdout);
        return;
    }
    const SysText &req = in.text;
    const int pid = req.sender_pid;
    const int request = req.request;
    const int avnum = req.keys[0];
    if (request == kReqClose) {
        std::printf("%s: request 2 (close) from pid %d, avnum %d\n", self, pid, avnum);
        std::fflush(stdout);
        return;
    }
    const int status = (request == kReqInitSys || request == kReqAttach) ? 0 : kUnknownRequest;
    std::printf("%s: request %d (%s) from pid %d, avnum %d: status %d\n", self, request, RequestName(request),
                pid, avnum, status);
    std::fflush(stdout);
    if (pid <= 0) return;  // no process could receive the reply

    SysMessage reply{};
    reply.mtype = pid;
    reply.text.sender_pid = static_cast<int>(getpid());
    reply.text.request = request;
    reply.text.status = status;
    if (status == 0) {
        std::memcpy(reply.text.keys, akeys, sizeof akeys);
        reply.text.keys[0] = avnum;
    }
    SendReply(reply);
}

// A receive failed with `err` (not ENOMSG or EINTR). A removed queue is made anew under the same key, so
// that clients find the server again; any other failure is reported once and the queue tried again.
void QueueFailed(int err, int *reported) {
    if (err == EIDRM || err == EINVAL) {
        server_qid = MakeMsg(server_key);
        if (server_qid >= 0) {
            std::printf("%s: the server queue was removed; serving a new one (id %d)\n", self, server_qid);
            std::fflush(stdout);
            *reported = 0;
            return;
        }
        err = errno;
    }
    if (err != *reported) {
        errno = err;
        Fail("the server queue failed; trying again");
        *reported = err;
    }
    SleepMillis(kPollMillis);
}

// Serves the handshake until a stop signal.
void Serve() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point next_sweep = Clock::now() + kSweepPeriod;
    int reported = 0;  // errno of the last queue failure reported
    while (!stop_requested) {
        if (Clock::now() >= next_sweep) {
            next_sweep = Clock::now() + kSweepPeriod;
            SweepReplies();
        }
        // One byte more than a request: a longer message is truncated (MSG_NOERROR), so it is taken off the
        // queue and recognised by its length instead of failing the receive and staying where it is.
        Incoming in{};
        const ssize_t n =
            sysv::Msgrcv(server_qid, &in, kSysTextSize + 1, server_key, IPC_NOWAIT | MSG_NOERROR);
        if (n >= 0) {
            reported = 0;
            Answer(in, n);
            continue;
        }
        if (errno == ENOMSG || errno == EINTR) {
            SleepMillis(kPollMillis);
            continue;
        }
        QueueFailed(errno, &reported);
    }
}

std::string HelpText() {
    return "usage: " + std::string(self) +
           "\n\n"
           "The system server of the measuring cell. Creates the shared control block, the command ring,\n"
           "the point buffer, the shared flag words (each with its lock) and the system message queue, and\n"
           "answers the handshake on the queue keyed by " +
           std::string(korvo::paths::kXsrvrKey) +
           ". Stops on SIGTERM or SIGINT and removes\n"
           "everything it created.\n";
}

}  // namespace

int main(int argc, char **argv) {
    korvo::cli::Parser cli(self, HelpText());
    if (const int rc = cli.Parse(argc, argv); rc >= 0) return rc;

    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    if (!MakeKeyFile()) return 1;
    server_key = KeyFor(kProjServer);
    if (server_key == -1) {
        Fail(std::string("cannot make the server key from ") + korvo::paths::kXsrvrKey);
        return 1;
    }

    const int existing = sysv::Msgget(server_key, 0);
    if (existing >= 0) {
        if (LiveServerAnswers(existing)) {
            std::fprintf(stderr, "%s: a system server is already running on key 0x%08x; not starting\n", self,
                         static_cast<unsigned>(server_key));
            return 3;
        }
        std::printf("%s: replacing the objects of a server that is gone\n", self);
        RemoveMsg(existing);
    }

    server_qid = MakeMsg(server_key);
    if (server_qid < 0) {
        Fail("cannot create the server queue");
        return 1;
    }
    if (!CreateObjects() || !InitialiseStructures()) {
        RemoveAll();
        return 1;
    }
    std::printf("%s: ready on key 0x%08x, system queue key 0x%08x\n", self, static_cast<unsigned>(server_key),
                static_cast<unsigned>(sys_queue_key));
    std::fflush(stdout);

    Serve();
    RemoveAll();
    std::printf("%s: EXITING...\n", self);
    std::fflush(stdout);
    return 0;
}
