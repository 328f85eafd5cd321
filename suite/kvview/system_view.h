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
// Not thread-safe: one thread (the view's reader) owns it, because the handshake uses the process-wide
// state of the attachment module.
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
    // which changes when a gauge is set up or taken away).
    void Look(bool with_board, Snapshot *snap);

    bool attached() const { return attached_; }

    // Tells the system server that the view leaves (when attached).
    void Leave();

  private:
    bool Handshake(std::string *why);
    bool ServerAlive() const;

    const std::atomic<bool> *stop_;
    bool attached_ = false;
    int server_queue_ = -1;
    kvboard::Client board_;
    std::optional<Scene> scene_;
    std::optional<BoardProbe> probe_;
};

}  // namespace kvview
