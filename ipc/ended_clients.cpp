/*
 * Remembers receivers of sent replies in a 256-place ring; Sweep then drains the queue of messages
 * typed with ids whose process has ended.
 */
#include "ipc/ended_clients.h"

#include <signal.h>

#include <cerrno>

#include "ipc/sysv.h"

namespace korvo::ipc {

void EndedClients::Note(long pid) {
    if (pid <= 0) return;
    for (long p : pids_)
        if (p == pid) return;
    // A pid not yet noted overwrites the oldest place once all 256 are taken.
    pids_[next_] = pid;
    next_ = (next_ + 1) % kPlaces;
}

int EndedClients::Sweep(int msqid) {
    if (noted() == 0) return 0;
    msqid_ds st{};
    // A failed IPC_STAT does not forget the notes; it falls through to the per-pid sweep.
    if (korvo::sysv::Msgctl(msqid, IPC_STAT, &st) == 0 && st.msg_qnum == 0) {
        for (long &p : pids_)
            p = 0;
        return 0;
    }
    int removed = 0;
    for (long &p : pids_) {
        // Only ESRCH means the process is gone; EPERM or a live process keeps the note.
        if (p <= 0 || kill(static_cast<pid_t>(p), 0) == 0 || errno != ESRCH) continue;
        // Truncated to nothing: only taking it off matters, whatever its size.
        struct {
            long mtype;
            unsigned char text[1];
        } stale;
        // Size 0 with MSG_NOERROR takes each message off whatever its length.
        while (korvo::sysv::Msgrcv(msqid, &stale, 0, p, IPC_NOWAIT | MSG_NOERROR) >= 0)
            ++removed;
        p = 0;
    }
    return removed;
}

int EndedClients::noted() const {
    int n = 0;
    for (long p : pids_)
        n += p > 0 ? 1 : 0;
    return n;
}

}  // namespace korvo::ipc
