/*
 * Implements QueueServer and PrintLoad. ServeOne receives one request into in_, checks its size
 * and client pid, and has the Compensator fill reply_. It then applies the configured faults and
 * sends the reply with the client's pid as its message type. Housekeep hands the queue to
 * EndedClients so that replies nobody will read are taken off. The fault options act only on the
 * command that Faults::only names, or on every command when it is 0. PrintLoad turns a LoadResult
 * into one console line after a load or reload command.
 */
#include "suite/compd/serve.h"

#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ipc/sysv.h"

namespace korvo::compd {

// Msgrcv fills the text straight after the mtype, so Incoming must place its text exactly where
// VtcMessage does, or the request's fields would be read shifted.
static_assert(offsetof(QueueServer::Incoming, text) == offsetof(VtcMessage, text),
              "a request is received like any queue message");
// The receive asks for sizeof text + 1 bytes; only with beyond directly after text does a message
// one byte too long land inside in_ instead of past it.
static_assert(offsetof(QueueServer::Incoming, beyond) == offsetof(QueueServer::Incoming, text) + kVtcTextSize,
              "the byte beyond a request's text follows it directly");

QueueServer::QueueServer(int msqid, Compensator *comp, const Faults &faults, bool verbose,
                         const volatile sig_atomic_t *stop)
    : msqid_(msqid), comp_(comp), faults_(faults), verbose_(verbose), stop_(stop) {}

// Sleeps in whole seconds plus nanoseconds, 1500 ms giving {1, 500000000}. After each signal it
// resumes with the time left, which nanosleep writes back into left. It returns false as soon as
// the stop flag is set or nanosleep fails for any other reason.
bool QueueServer::SleepMillis(long ms) const {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
        if (errno != EINTR || *stop_ != 0) return false;
    }
    return *stop_ == 0;
}

QueueServer::Outcome QueueServer::ServeOne() {
    // One byte more than a request: a longer message is truncated (MSG_NOERROR), so it is taken off the
    // queue and recognised by its length instead of failing the receive and staying where it is.
    const ssize_t n = sysv::Msgrcv(msqid_, &in_, sizeof in_.text + 1, kVtcRequestType, MSG_NOERROR);
    if (n < 0) {
        const int err = errno;
        if (err == EINTR) return Outcome::kInterrupted;
        std::fprintf(stderr, "compd: receive failed: %s\n", std::strerror(err));
        errno = err;  // the caller tells a removed queue from one it must remove itself
        return Outcome::kQueueFailed;
    }
    // The receive size caps n at kVtcTextSize + 1, so any longer message shows up here as exactly
    // one byte too many.
    if (static_cast<std::size_t>(n) > kVtcTextSize) {
        std::printf("compd: request of more than %zu bytes ignored\n", kVtcTextSize);
        return Outcome::kDropped;
    }
    if (static_cast<std::size_t>(n) < kVtcTextSize) {
        std::printf("compd: request of %zd bytes ignored (a request has %zu)\n", n, kVtcTextSize);
        return Outcome::kDropped;
    }
    const VtcText &request = in_.text;
    const std::int32_t client = request.client_pid;
    // The pid becomes the reply's mtype, and msgsnd takes only a positive message type.
    if (client <= 0) {
        std::printf("compd: request with client_pid %d ignored\n", client);
        return Outcome::kDropped;
    }

    // With only = 0 every command is faulted; otherwise only the one command that matches.
    const bool faulted = faults_.only == 0 || faults_.only == request.command;
    // Handle runs even when the reply is later muted or its RetVal overridden, so settings and
    // model loads still take effect.
    const bool answers = comp_->Handle(request, &reply_.text);
    if (request.command == kVtcLoad || request.command == kVtcReload) PrintLoad(comp_->lastLoad());
    if (!answers) {
        if (verbose_) std::printf("compd: %d: %d (stop)\n", client, request.command);
        return Outcome::kStop;
    }
    // The forced RetVal overwrites whatever Handle put there.
    if (faulted && faults_.forced_retval) reply_.text.RetVal = faults_.retval;
    if (faulted && faults_.mute) {
        if (verbose_)
            std::printf("compd: %d: %d (%s): no reply\n", client, request.command,
                        CommandName(request.command));
        return Outcome::kUnanswered;
    }
    // A stop during the delay ends the server without sending this late reply.
    if (faulted && faults_.late_ms > 0 && !SleepMillis(faults_.late_ms)) return Outcome::kStop;

    reply_.mtype = client;
    // Noted so that Housekeep can later take this reply off if the client ends without reading it.
    clients_.Note(client);
    // Never block on a full queue: the request loop must go on.
    const int sent = sysv::Msgsnd(msqid_, &reply_, kVtcTextSize, IPC_NOWAIT);
    // errno is saved at once because the printf calls below may change it before it is reported.
    const int err = errno;
    if (verbose_)
        std::printf("compd: %d: %d (%s): RetVal %d%s\n", client, request.command,
                    CommandName(request.command), reply_.text.RetVal, sent == 0 ? "" : " (reply not sent)");
    if (sent != 0) std::fprintf(stderr, "compd: reply to %d not sent: %s\n", client, std::strerror(err));
    // A failed send still counts as answered: the request is already off the queue and nothing
    // retries it.
    return Outcome::kAnswered;
}

int QueueServer::Housekeep() {
    const int removed = clients_.Sweep(msqid_);
    if (removed > 0) std::printf("compd: replies to ended clients removed: %d\n", removed);
    return removed;
}

// Chooses by status: loaded with a map named in the message, loaded plainly, no file, or a fault
// with or without its line number.
void PrintLoad(const LoadResult &r) {
    if (r.status == kLoadOk && !r.message.empty())
        std::printf("compd: model loaded from %s (%s)\n", kCompdModel, r.message.c_str());
    else if (r.status == kLoadOk)
        std::printf("compd: model loaded from %s\n", kCompdModel);
    else if (r.status == kLoadNoFile)
        std::printf("compd: no model file %s: compensation stays off\n", kCompdModel);
    else if (r.line > 0)
        std::printf("compd: %s:%d: %s (status %d)\n", kCompdModel, r.line, r.message.c_str(), r.status);
    else
        std::printf("compd: %s: %s (status %d)\n", kCompdModel, r.message.c_str(), r.status);
}

}  // namespace korvo::compd
