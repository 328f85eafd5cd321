// The live view's eyes on the running system: the handshake with the system server (as a client, with a
// bound on the wait for its reply), then copies of the control block, the command ring and the point buffer
// taken through read-only attachments, and the simulated board's probe state and scene when a board runs.
//
// Nothing is written to any shared object and nothing is taken off a queue the application reads. The
// control block is copied without its lock (korvo holds it for whole board accesses; its fields are read
// without it by design); the ring and the point buffer are each copied whole under their own lock, which
// is held for that one copy and waited for at most kLockMillis (then the copy is taken without it: the
// copy is validated either way). Each look attaches and detaches again, so a segment that the system server
// removed is never read from a stale attachment.
//
// The temperatures come from the compensation process: its full thermal report (TCReport through korvo's
// compensation client, which only reads what the process holds), one exchange at each look at the board;
// the lab time from the board's `room` request, which draws no instrument (the view never reads a
// thermometer: that would take a reading from the application's noise sequence).
//
// Not thread-safe: one thread (the view's reader) owns it, because the handshake uses the process-wide
// state of the attachment module, and the compensation client's exchange its process-wide message and
// alarm (SIGALRM must reach that thread: the others block it).
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "suite/kvboard/kvboard_client.h"
#include "suite/kvview/view_state.h"

namespace kvview {

class SystemView {
  public:
    // Longest wait for the system server's reply to the attach request.
    static constexpr int kHandshakeMillis = 5000;
    // Longest wait for a buffer's lock before copying without it.
    static constexpr int kLockMillis = 100;

    // `stop` ends a wait for the handshake's reply early.
    explicit SystemView(const std::atomic<bool> *stop) : stop_(stop) {}
    ~SystemView();
    SystemView(const SystemView &) = delete;
    SystemView &operator=(const SystemView &) = delete;

    // Hand-shakes when not attached; then takes one look. snap->attached tells which; when false,
    // snap->waiting_for says why. `with_board` asks the board too (its probe and its scene,
    // which changes when a gauge is set up or taken away, and its lab time) and the compensation process
    // for its temperatures; between, the last answers stand.
    void Look(bool with_board, Snapshot *snap);

    bool attached() const { return attached_; }

    // Tells the system server that the view leaves (when attached).
    void Leave();

  private:
    bool Handshake(std::string *why);
    bool ServerAlive() const;
    void LookAtTemperatures();

    const std::atomic<bool> *stop_;
    bool attached_ = false;
    int server_queue_ = -1;
    kvboard::Client board_;
    std::optional<Scene> scene_;
    std::optional<BoardProbe> probe_;
    ThermalLook thermal_;
    int comp_queue_ = -1;  // the compensation process's queue the client attached to
};

}  // namespace kvview
