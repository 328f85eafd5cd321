// compd: the stand-in for the compensation process. Owns the compensation queue (key from
// ROOT/usr/bin/VTC_FTOK1, project 'q'), answers each request with a reply typed with the request's
// client_pid, and removes the queue when told to stop (command 16, SIGTERM, SIGINT).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "comp/vtc_message.h"
#include "ipc/keys.h"
#include "ipc/sysv.h"
#include "suite/compd/model.h"
#include "support/paths.h"

namespace {

using korvo::compd::Compensator;

constexpr int kProjectId = korvo::keys::kCompQueue;
constexpr int kQueueMode = 0660;
// How long a start-up waits for an answer from a compensation process that may already own the queue.
constexpr int kProbeMillis = 1000;

volatile sig_atomic_t StopSignal;

void OnStop(int signo) {
    StopSignal = signo;
}

struct Options {
    bool verbose = false;
    long late_ms = 0;   // delay before each reply
    bool mute = false;  // never reply
    bool forced_retval = false;
    std::int32_t retval = 0;  // RetVal of every reply when forced_retval
    std::int32_t only = 0;    // faults apply to this command only (0: to all)
};

void Usage(std::FILE *to) {
    std::fprintf(to,
                 "usage: compd [-v] [--late MS] [--mute] [--retval N] [--only CMD]\n"
                 "\n"
                 "The compensation process of the simulated measuring cell. Creates the compensation queue\n"
                 "(key file %s), loads the model file\n"
                 "%s and answers the clients' requests until command 16,\n"
                 "SIGTERM or SIGINT, then removes the queue.\n"
                 "\n"
                 "  -v, --verbose  print one line per request\n"
                 "  --late MS      answer each request MS milliseconds late\n"
                 "  --mute         take requests but never answer\n"
                 "  --retval N     answer with RetVal N (the reply's other fields as usual)\n"
                 "  --only CMD     apply --late, --mute and --retval to command CMD only\n"
                 "  --help         show this text\n",
                 korvo::paths::kVtcKey, korvo::compd::kCompdModel);
}

bool ParseLong(const char *s, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// 0 to run, 1 after --help, -1 on a usage error.
int ParseOptions(int argc, char **argv, Options *opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](long lo, long hi, long *out) {
            if (i + 1 >= argc || !ParseLong(argv[i + 1], lo, hi, out)) {
                std::fprintf(stderr, "compd: %s needs a number from %ld to %ld\n", a.c_str(), lo, hi);
                return false;
            }
            ++i;
            return true;
        };
        long v;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 1;
        } else if (a == "-v" || a == "--verbose") {
            opt->verbose = true;
        } else if (a == "--mute") {
            opt->mute = true;
        } else if (a == "--late") {
            if (!value(0, 3600 * 1000L, &v)) return -1;
            opt->late_ms = v;
        } else if (a == "--retval") {
            if (!value(INT32_MIN, INT32_MAX, &v)) return -1;
            opt->forced_retval = true;
            opt->retval = static_cast<std::int32_t>(v);
        } else if (a == "--only") {
            if (!value(1, INT32_MAX, &v)) return -1;
            opt->only = static_cast<std::int32_t>(v);
        } else {
            std::fprintf(stderr, "compd: unknown argument '%s'\n", a.c_str());
            Usage(stderr);
            return -1;
        }
    }
    return 0;
}

// Sleeps `ms` milliseconds unless a stop signal arrives; false when it did.
bool SleepMillis(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
        if (errno != EINTR || StopSignal != 0) return false;
    }
    return StopSignal == 0;
}

void InstallStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a signal must end the blocking receive
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// True when a compensation process answers on the queue: sends it an offsets request typed for this
// process and waits a moment for the reply.
bool QueueIsServed(int msqid) {
    VtcMessage probe{};
    probe.mtype = kVtcRequestType;
    probe.text.client_pid = static_cast<std::int32_t>(getpid());
    probe.text.command = kVtcOffsets;
    if (korvo::sysv::Msgsnd(msqid, &probe, kVtcTextSize, IPC_NOWAIT) != 0) return false;
    for (int waited = 0; waited < kProbeMillis; waited += 20) {
        VtcMessage answer;
        if (korvo::sysv::Msgrcv(msqid, &answer, kVtcTextSize, getpid(), IPC_NOWAIT | MSG_NOERROR) >= 0)
            return true;
        if (!SleepMillis(20)) return false;
    }
    return false;
}

// Creates the key file if missing and the queue with permission 0660. A queue left by a process that is
// gone is replaced; one that is still served is not touched. The queue id, or -1 after printing why.
int CreateQueue() {
    const int fd = open(korvo::paths::kVtcKey, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "compd: cannot create key file %s: %s\n", korvo::paths::kVtcKey,
                     std::strerror(errno));
        return -1;
    }
    close(fd);
    const key_t key = korvo::sysv::Ftok(korvo::paths::kVtcKey, kProjectId);
    if (key == static_cast<key_t>(-1)) {
        std::fprintf(stderr, "compd: cannot make the queue key from %s: %s\n", korvo::paths::kVtcKey,
                     std::strerror(errno));
        return -1;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int id = korvo::sysv::Msgget(key, IPC_CREAT | IPC_EXCL | kQueueMode);
        if (id >= 0) return id;
        if (errno != EEXIST) break;
        const int old = korvo::sysv::Msgget(key, 0);
        if (old < 0) break;
        if (QueueIsServed(old)) {
            std::fprintf(stderr, "compd: a compensation process already serves queue %d; not starting\n",
                         old);
            return -1;
        }
        if (StopSignal != 0) return -1;
        std::printf("compd: removing the stale queue %d\n", old);
        if (korvo::sysv::Msgctl(old, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM) break;
    }
    std::fprintf(stderr, "compd: cannot create the compensation queue: %s\n", std::strerror(errno));
    return -1;
}

void PrintLoad(const korvo::compd::LoadResult &r) {
    using namespace korvo::compd;
    if (r.status == kLoadOk)
        std::printf("compd: model loaded from %s\n", kCompdModel);
    else if (r.status == kLoadNoFile)
        std::printf("compd: no model file %s: compensation stays off\n", kCompdModel);
    else if (r.line > 0)
        std::printf("compd: %s:%d: %s (status %d)\n", kCompdModel, r.line, r.message.c_str(), r.status);
    else
        std::printf("compd: %s: %s (status %d)\n", kCompdModel, r.message.c_str(), r.status);
}

// Requests arrive in a buffer large enough for any queue message, so that an oversized one is taken off
// the queue (and ignored) instead of blocking it.
struct Incoming {
    long mtype;
    unsigned char text[8192];
};

// The clients seen lately, so that replies left on the queue for one that has ended can be taken off.
class RecentClients {
  public:
    void Note(std::int32_t pid) {
        for (std::int32_t p : pids_)
            if (p == pid) return;
        pids_[next_] = pid;
        next_ = (next_ + 1) % kSize;
    }

    // Removes the queued replies of every noted client that no longer exists; the number removed.
    int PurgeGone(int msqid) {
        int removed = 0;
        for (std::int32_t &p : pids_) {
            if (p <= 0 || kill(p, 0) == 0 || errno != ESRCH) continue;
            VtcMessage stale;
            while (korvo::sysv::Msgrcv(msqid, &stale, kVtcTextSize, p, IPC_NOWAIT | MSG_NOERROR) >= 0)
                ++removed;
            p = 0;
        }
        if (removed > 0) std::printf("compd: %d replies to ended clients removed\n", removed);
        return removed;
    }

  private:
    static constexpr int kSize = 64;
    std::int32_t pids_[kSize] = {};
    int next_ = 0;
};

int Serve(int msqid, const Options &opt) {
    Compensator comp;
    RecentClients clients;
    static Incoming in;
    static VtcMessage reply;
    PrintLoad(comp.Load(korvo::compd::kCompdModel));
    std::printf("compd: serving queue %d\n", msqid);

    while (StopSignal == 0) {
        const ssize_t n = korvo::sysv::Msgrcv(msqid, &in, sizeof in.text, kVtcRequestType, MSG_NOERROR);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The queue was removed under us, or can no longer be read: nothing left to serve.
            const int err = errno;
            std::fprintf(stderr, "compd: receive failed: %s\n", std::strerror(err));
            if (err != EIDRM) korvo::sysv::Msgctl(msqid, IPC_RMID, nullptr);
            return 1;
        }
        if (static_cast<std::size_t>(n) != kVtcTextSize) {
            std::printf("compd: request of %zd bytes ignored (a request has %zu)\n", n, kVtcTextSize);
            continue;
        }
        VtcText request;
        std::memcpy(&request, in.text, sizeof request);
        const std::int32_t client = request.client_pid;
        if (client <= 0) {
            std::printf("compd: request with client_pid %d ignored\n", client);
            continue;
        }

        const bool faulted = opt.only == 0 || opt.only == request.command;
        const bool answers = comp.Handle(request, &reply.text);
        if (request.command == kVtcLoad || request.command == kVtcReload) PrintLoad(comp.lastLoad());
        if (!answers) {
            if (opt.verbose) std::printf("compd: %d: %d (stop)\n", client, request.command);
            break;
        }
        if (faulted && opt.forced_retval) reply.text.RetVal = opt.retval;
        if (faulted && opt.mute) {
            if (opt.verbose)
                std::printf("compd: %d: %d (%s): no reply\n", client, request.command,
                            korvo::compd::CommandName(request.command));
            continue;
        }
        if (faulted && opt.late_ms > 0 && !SleepMillis(opt.late_ms)) break;

        reply.mtype = client;
        clients.Note(client);
        // Never block on a full queue.
        const int sent = korvo::sysv::Msgsnd(msqid, &reply, kVtcTextSize, IPC_NOWAIT);
        const int err = errno;
        if (opt.verbose)
            std::printf("compd: %d: %d (%s): RetVal %d%s\n", client, request.command,
                        korvo::compd::CommandName(request.command), reply.text.RetVal,
                        sent == 0 ? "" : " (reply not sent)");
        if (sent != 0) std::fprintf(stderr, "compd: reply to %d not sent: %s\n", client, std::strerror(err));

        // Replies to clients that ended before taking them would stay for good and fill the queue until no
        // request fits any more: once it is half full, take those off.
        msqid_ds st{};
        if (korvo::sysv::Msgctl(msqid, IPC_STAT, &st) == 0 && st.msg_cbytes > st.msg_qbytes / 2)
            clients.PurgeGone(msqid);
    }

    if (korvo::sysv::Msgctl(msqid, IPC_RMID, nullptr) != 0)
        std::fprintf(stderr, "compd: cannot remove queue %d: %s\n", msqid, std::strerror(errno));
    std::printf("compd: queue %d removed, exiting\n", msqid);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options opt;
    const int parsed = ParseOptions(argc, argv, &opt);
    if (parsed != 0) return parsed > 0 ? 0 : 2;

    InstallStopHandlers();
    const int msqid = CreateQueue();
    if (msqid < 0) return 1;
    return Serve(msqid, opt);
}
