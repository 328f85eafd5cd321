// Replies left on a server's queue for clients that have ended.
//
// A reply stays on a System V queue until someone takes it. One typed with the id of a process that has
// ended (it died between its request and its receive) is never taken, and enough of them fill the queue
// until no request and no reply fits any more: every later client then waits for good. The servers of the
// suite (xsrvr, compd) note the receiver of every reply they send and now and then call Sweep, which takes
// off the replies of the noted processes that are gone.
//
// A process id that has been reused by a new process keeps its replies until that process ends too.
#pragma once

#include <sys/types.h>

namespace korvo::ipc {

class EndedClients {
  public:
    // Notes that a reply typed `pid` was put on the queue. With every place taken the oldest note is
    // dropped: there are far more places than a queue of the default size holds replies.
    void Note(long pid);

    // Takes off `msqid` every message typed with a noted process id whose process has ended, and forgets
    // those ids. When the queue is empty every note is forgotten (all replies have been taken). The
    // number of messages taken off; costs one IPC_STAT, and per noted id one kill(pid, 0).
    int Sweep(int msqid);

    int noted() const;

  private:
    static constexpr int kPlaces = 256;
    long pids_[kPlaces] = {};
    int next_ = 0;
};

}  // namespace korvo::ipc
