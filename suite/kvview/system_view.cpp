#include "suite/kvview/system_view.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "comp/compman.h"
#include "ipc/codes.h"
#include "ipc/keys.h"
#include "ipc/point_layout.h"
#include "ipc/ring_layout.h"
#include "ipc/shm.h"
#include "ipc/shmsys.h"
#include "ipc/sysv.h"
#include "support/globals.h"
#include "support/paths.h"

namespace kvview {

namespace {

// The view's number in the handshake; the system server only echoes it.
constexpr int kAvnum = 0;
constexpr auto kReplyPoll = std::chrono::milliseconds(20);

// Copies at most `size` bytes of segment `shmid` (fewer when the segment is smaller) through a read-only
// attachment, under lock 0 of `semid` when semid >= 0 and the lock comes within `lock_ms`. False when the
// segment cannot be attached or has been removed (it may still exist while someone is attached to it).
bool CopySegment(int shmid, int semid, std::size_t size, int lock_ms, std::vector<unsigned char> *out) {
    out->clear();
    shmid_ds ds{};
    if (korvo::sysv::Shmctl(shmid, IPC_STAT, &ds) != 0) return false;
    if ((ds.shm_perm.mode & SHM_DEST) != 0) return false;
    const void *view = korvo::sysv::Shmat(shmid, nullptr, SHM_RDONLY);
    if (view == reinterpret_cast<void *>(-1)) return false;
    const bool locked = semid >= 0 && LockMemWithin(semid, 0, lock_ms) == 0;
    out->resize(std::min<std::size_t>(size, ds.shm_segsz));
    std::memcpy(out->data(), view, out->size());
    if (locked) UnlockMem(semid, 0);
    ShmDetach(view);
    return true;
}

}  // namespace

SystemView::~SystemView() {
    Leave();
}

bool SystemView::ServerAlive() const {
    // A new system server makes a new queue under the same key; a stopped one removed its queue.
    return korvo::sysv::Msgget(SHMSYSSrvKey, 0) == server_queue_;
}

bool SystemView::Handshake(std::string *why) {
    SHMSYSSrvKey = korvo::sysv::Ftok(korvo::paths::kXsrvrKey, korvo::keys::kServerQueue);
    if (SHMSYSSrvKey == -1) {
        *why = std::string("system server not running (no key file ") + korvo::paths::kXsrvrKey + ")";
        return false;
    }
    SHMSYSSrvId = korvo::sysv::Msgget(SHMSYSSrvKey, 0);
    if (SHMSYSSrvId < 0) {
        *why = "system server not running";
        return false;
    }
    SHMSYSpid = getpid();
    smsgp.text.keys[0] = kAvnum;
    while (CheckServermessage() >= 0) {
        // A reply to an earlier request that timed out.
    }
    if (SendAMessage(kReqAttach, 0) != 0) {
        *why = std::string("system server queue: ") + std::strerror(ErrNo);
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMillis);
    for (;;) {
        const int r = CheckServermessage();
        if (r == kReqAttach) break;
        if (r == kSysQueueCall) {
            *why = "system server gone during the handshake";
            return false;
        }
        if (std::chrono::steady_clock::now() >= end || stop_->load()) {
            *why = "system server does not answer";
            return false;
        }
        std::this_thread::sleep_for(kReplyPoll);
    }
    if (rmsgp.text.status != 0) {
        *why = "system server refused the attach (status " + std::to_string(rmsgp.text.status) + ")";
        return false;
    }
    std::memcpy(akeys, rmsgp.text.keys, sizeof akeys);
    server_queue_ = SHMSYSSrvId;
    return true;
}

void SystemView::LookAtTemperatures() {
    std::string reply;
    thermal_.lab_s = board_.request("room", &reply) == 0 ? ParseLabTime(reply) : std::nullopt;

    // The compensation process makes its queue at its start and removes it at its end: looked up by its
    // key (quietly) before the client attaches to it.
    const key_t key = korvo::sysv::Ftok(korvo::paths::kVtcKey, korvo::keys::kCompQueue);
    const int queue = key == static_cast<key_t>(-1) ? -1 : korvo::sysv::Msgget(key, 0);
    thermal_.report.reset();
    if (queue < 0) {
        comp_queue_ = -1;
        thermal_.missing = "compensation process not running";
        return;
    }
    if (queue != comp_queue_) {
        if (GetAttachedCompData() != 0) {
            thermal_.missing = "compensation process not reachable";
            return;
        }
        comp_queue_ = queue;
    }
    ThermalReport r;
    int form = 1, status2 = 0;  // any form but 0: the full report
    if (TCReport(&form, &status2, r.groups[0], r.groups[1], r.groups[2], r.groups[3]) != 0) {
        thermal_.missing = "compensation process does not answer";
        return;
    }
    r.form = form;
    thermal_.report = r;
    thermal_.missing.clear();
}

void SystemView::Look(bool with_board, Snapshot *snap) {
    *snap = Snapshot{};
    if (with_board) LookAtTemperatures();
    snap->thermal = thermal_;
    if (attached_ && !ServerAlive()) attached_ = false;
    if (!attached_ && !Handshake(&snap->waiting_for)) return;
    attached_ = true;

    // The control block is the system: without it the server's objects are gone (a new server is found
    // at the next look).
    if (!CopySegment(akeys[kKeyControlShm], -1, sizeof(SharedControl), 0, &snap->control)) {
        attached_ = false;
        snap->waiting_for = "the system server's objects were removed";
        return;
    }
    if (!CopySegment(akeys[kKeyRingShm], akeys[kKeyRingSem], sizeof(RingBuffer), kLockMillis, &snap->ring))
        snap->ring.clear();
    if (!CopySegment(akeys[kKeyPointShm], akeys[kKeyPointSem], sizeof(PointBuffer), kLockMillis,
                     &snap->points))
        snap->points.clear();
    snap->attached = true;

    if (with_board) {
        std::string reply;
        if (board_.request("state", &reply) == 0) {
            probe_ = ParseBoardState(reply);
            // Asked at every look at the board: a gauge set up on the table (or taken off) shows.
            if (board_.request("scene", &reply) == 0) scene_ = ParseScene(reply);
        } else {
            probe_.reset();
            scene_.reset();
        }
    }
    snap->probe = probe_;
    snap->scene = scene_;
}

void SystemView::Leave() {
    if (!attached_) return;
    attached_ = false;
    if (!ServerAlive()) return;
    SendAMessage(kReqClose, 0);
    while (CheckServermessage() >= 0) {
    }
}

}  // namespace kvview
