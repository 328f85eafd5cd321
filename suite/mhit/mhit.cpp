// mhit: the button program that the board server starts as "mhit <entry number>".
//
// It attaches to the system like every process of the suite, takes the operator's presses from the
// simulated pendant (the simulated board's control interface) and posts each one in the control block's
// button_event: 1 hit, 2 done, 3 toggle the probe. The board server reads and clears the byte under the
// control block's lock once per poll, so mhit writes it under the same lock, and only once the previous
// event has been taken: a press is never overwritten. It ends on SIGTERM (or SIGINT, SIGHUP).

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ipc/pointman.h"
#include "ipc/ringman.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "ipc/xproc/xproc.h"
#include "suite/kvboard/kvboard_client.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void OnStop(int) {
    stop_requested = 1;
}

// Sleeps, but returns as soon as a stop is requested.
void Pause(int ms) {
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (!stop_requested && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

constexpr int kAttachRetryMs = 1000;
constexpr int kConnectRetryMs = 1000;
constexpr int kPressWaitMs = 500;    // bound of one wait, so that a stop is seen promptly
constexpr int kConsumedPollMs = 10;  // the board server polls every 30 ms

std::int8_t EventOf(kvboard::Press press) {
    switch (press) {
        case kvboard::Press::kHit:
            return kButtonHit;
        case kvboard::Press::kDone:
            return kButtonDone;
        case kvboard::Press::kProbe:
            return kButtonProbeToggle;
    }
    return kButtonNone;
}

// Posts one event once the board server has taken the previous one. Returns false when the control
// block's lock is gone (the system was taken down) or a stop was requested.
bool Post(std::int8_t event) {
    while (!stop_requested) {
        errno = 0;
        if (LockMem(cv->semid, 0) != 0) {
            if (errno == EINTR) continue;
            std::perror("mhit:LockMem");
            return false;
        }
        const bool free = cv->button_event == kButtonNone;
        if (free) cv->button_event = event;
        UnlockMem(cv->semid, 0);
        if (free) return true;
        Pause(kConsumedPollMs);
    }
    return false;
}

void Usage(const char *name) {
    std::printf(
        "usage: %s [entry-number]\n"
        "Posts the operator's hit, done and probe presses of the simulated pendant into the shared\n"
        "control block (button_event 1, 2, 3) for the board server, which starts this program itself.\n"
        "Ends on SIGTERM.\n",
        name);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage(argv[0]);
        return 0;
    }
    const int avnum = argc > 1 ? std::atoi(argv[1]) : 0;

    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    int qid = -1;  // the system message queue; mhit sends nothing on it
    bool told = false;
    while (!stop_requested) {
        const int rc = GetAttachedSys(&cv, avnum, &qid);
        if (rc == 0) break;
        if (!told) std::fprintf(stderr, "mhit: system not attached (%d), retrying\n", rc);
        told = true;
        Pause(kAttachRetryMs);
    }

    kvboard::Client pendant;
    while (!stop_requested && cv != nullptr) {
        if (!pendant.connected() && pendant.connect() != 0) {
            Pause(kConnectRetryMs);  // the simulated board is not there (yet): try again quietly
            continue;
        }
        kvboard::Press press{};
        const int r = pendant.wait_press(kPressWaitMs, &press);
        if (r < 0) {
            pendant.disconnect();
            continue;
        }
        if (r == 0 && !Post(EventOf(press))) break;
    }

    RemovePoint();
    RemoveRing();
    RemoveXproc();
    if (cv != nullptr) ShmDetach(cv);
    return 0;
}
