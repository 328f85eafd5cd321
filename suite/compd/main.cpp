// compd: the stand-in for the compensation process. Owns the compensation queue (key from
// ROOT/usr/bin/VTC_FTOK1, project 'q'), answers each request with a reply typed with the request's
// client_pid, and removes the queue when told to stop (command 16, SIGTERM, SIGINT). Requests are served by
// QueueServer (serve.h); a one-second timer runs its housekeeping, so a request costs no more than its
// receive and its send.

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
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
#include "suite/cli/cli.h"
#include "suite/compd/model.h"
#include "suite/compd/serve.h"
#include "support/paths.h"

namespace {

using korvo::compd::Compensator;
using korvo::compd::QueueServer;

constexpr int kProjectId = korvo::keys::kCompQueue;
constexpr int kQueueMode = 0660;
// How long a start-up waits for an answer from a compensation process that may already own the queue.
constexpr int kProbeMillis = 1000;

volatile sig_atomic_t StopSignal;
volatile sig_atomic_t HousekeepingDue;

void OnStop(int signo) {
    StopSignal = signo;
}

void OnTick(int) {
    HousekeepingDue = 1;
}

struct Options {
    bool verbose = false;
    korvo::compd::Faults faults;
};

std::string HelpText() {
    return std::string(
               "usage: compd [-v] [--late MS] [--mute] [--retval N] [--only CMD]\n"
               "\n"
               "The compensation process of the simulated measuring cell. Creates the compensation queue\n"
               "(key file ") +
           korvo::paths::kVtcKey + "), loads the model file\n" + korvo::compd::kCompdModel +
           " and answers the clients' requests until command 16,\n"
           "SIGTERM or SIGINT, then removes the queue.\n"
           "\n"
           "  -v, --verbose  print one line per request\n"
           "  --late MS      answer each request MS milliseconds late\n"
           "  --mute         take requests but never answer\n"
           "  --retval N     answer with RetVal N (the reply's other fields as usual)\n"
           "  --only CMD     apply --late, --mute and --retval to command CMD only\n";
}

// -1 to run; otherwise the status to exit with (0 after --help or --version, 2 after a usage error).
int ParseOptions(int argc, char **argv, Options *opt) {
    korvo::cli::Parser cli("compd", HelpText());
    long late = -1;
    long retval = 0;
    long only = 0;
    cli.app.add_flag("-v,--verbose", opt->verbose);
    cli.app.add_flag("--mute", opt->faults.mute);
    cli.app.add_option("--late", late)->check(CLI::Range(0L, 3600 * 1000L));
    CLI::Option *retval_opt =
        cli.app.add_option("--retval", retval)->check(CLI::Range(long{INT32_MIN}, long{INT32_MAX}));
    CLI::Option *only_opt = cli.app.add_option("--only", only)->check(CLI::Range(1L, long{INT32_MAX}));
    if (const int rc = cli.Parse(argc, argv); rc >= 0) return rc;
    if (late >= 0) opt->faults.late_ms = late;
    if (retval_opt->count() > 0) {
        opt->faults.forced_retval = true;
        opt->faults.retval = static_cast<std::int32_t>(retval);
    }
    if (only_opt->count() > 0) opt->faults.only = static_cast<std::int32_t>(only);
    return -1;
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

// The housekeeping tick: SIGALRM once a second. SA_RESTART keeps it from failing the model file's reads;
// a waiting receive ends with EINTR all the same (System V calls are never restarted), so the housekeeping
// also runs while no request comes.
void StartHousekeepingTick() {
    struct sigaction sa {};
    sa.sa_handler = OnTick;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    itimerval every_second{{1, 0}, {1, 0}};
    setitimer(ITIMER_REAL, &every_second, nullptr);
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

int Serve(int msqid, const Options &opt) {
    Compensator comp;
    korvo::compd::PrintLoad(comp.Load(korvo::compd::kCompdModel));
    QueueServer server(msqid, &comp, opt.faults, opt.verbose, &StopSignal);
    StartHousekeepingTick();
    std::printf("compd: serving queue %d\n", msqid);

    while (StopSignal == 0) {
        const QueueServer::Outcome outcome = server.ServeOne();
        if (outcome == QueueServer::Outcome::kQueueFailed) {
            // The queue was removed under us, or can no longer be read: nothing left to serve.
            if (errno != EIDRM) korvo::sysv::Msgctl(msqid, IPC_RMID, nullptr);
            return 1;
        }
        if (outcome == QueueServer::Outcome::kStop) break;
        if (HousekeepingDue != 0) {
            HousekeepingDue = 0;
            server.Housekeep();
        }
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
    if (const int rc = ParseOptions(argc, argv, &opt); rc >= 0) return rc;

    InstallStopHandlers();
    const int msqid = CreateQueue();
    if (msqid < 0) return 1;
    return Serve(msqid, opt);
}
