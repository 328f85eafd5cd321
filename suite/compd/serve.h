// compd's side of the compensation queue: one request taken, handled and answered per ServeOne, and the
// housekeeping that takes off replies left for clients that have ended.
//
// A request costs one receive and (unless it goes unanswered) one send and nothing else: the receive
// takes requests of any size off the queue, so that a malformed one is dropped with one console line
// instead of blocking the queue or ending the server. The housekeeping costs more (see EndedClients) and
// is run by the caller at most once a second, never per request.
#pragma once

#include <signal.h>

#include <cstdint>

#include "comp/vtc_message.h"
#include "ipc/ended_clients.h"
#include "suite/compd/model.h"

namespace korvo::compd {

// The faults compd plays when told to (options --late, --mute, --retval, --only).
struct Faults {
    long late_ms = 0;   // delay before each reply
    bool mute = false;  // never reply
    bool forced_retval = false;
    std::int32_t retval = 0;  // RetVal of every reply when forced_retval
    std::int32_t only = 0;    // faults apply to this command only (0: to all)
};

class QueueServer {
  public:
    enum class Outcome {
        kAnswered,     // a reply was sent (or could not be, said on standard error)
        kUnanswered,   // a request taken and left unanswered on purpose (--mute)
        kDropped,      // a malformed request taken off and reported
        kInterrupted,  // a signal ended the receive; nothing taken
        kStop,         // command 16, or a stop signal during a late answer
        kQueueFailed,  // the queue is gone or cannot be read; reported
    };

    // `stop` is the stop signal's flag: it ends a late answer's wait.
    QueueServer(int msqid, Compensator *comp, const Faults &faults, bool verbose,
                const volatile sig_atomic_t *stop);

    // Blocks for the next request (type 9413) and answers it.
    Outcome ServeOne();

    // Takes off the replies left for clients that have ended; prints one line when there were any.
    int Housekeep();

    // A request as it comes off the queue: the text, then one byte that only a longer message reaches.
    struct Incoming {
        long mtype;
        VtcText text;
        unsigned char beyond;
    };

  private:
    bool SleepMillis(long ms) const;

    int msqid_;
    Compensator *comp_;
    Faults faults_;
    bool verbose_;
    const volatile sig_atomic_t *stop_;
    ipc::EndedClients clients_;
    Incoming in_{};
    VtcMessage reply_{};
};

// Prints the outcome of a model load in one line.
void PrintLoad(const LoadResult &r);

}  // namespace korvo::compd
