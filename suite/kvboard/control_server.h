// The control interface's server: a Unix stream socket, one thread per connection, each request line
// answered by Station::handle with one reply line.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "suite/kvboard/socket_path.h"
#include "suite/kvboard/station.h"

namespace kvboard {

class ControlServer {
  public:
    explicit ControlServer(Station &station) : station_(station) {}
    ~ControlServer();

    // Binds the socket in `dir` (mode 0660) and listens. A socket left by a board that is gone is
    // replaced; one that answers means another board runs. Returns 0, or -errno (-EADDRINUSE for a
    // running board) with a message in *error.
    int open(const std::string &dir, std::string *error);

    // Starts accepting connections on a thread of its own.
    int start();

    // Stops accepting, ends every connection (waiting requests return) and removes the socket.
    void stop();

  private:
    void accept_loop();
    void serve(int fd);
    bool peer_allowed(int fd) const;

    Station &station_;
    SocketAddress addr_;
    std::string path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // written once at stop; every poll of the server watches its read end
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable idle_;
    int active_ = 0;  // connection threads still running
};

}  // namespace kvboard
