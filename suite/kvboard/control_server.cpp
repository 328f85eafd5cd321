/*
 * Serves the control interface on a Unix stream socket. open binds the socket once no live server
 * answers at that path, start runs accept_loop on its own thread, and accept_loop starts one
 * detached serve thread per allowed connection. Each serve thread splits its input into lines and
 * answers each line with Station::handle. A single wake pipe, written by stop and never drained,
 * ends every poll loop, and active_, guarded by mu_, lets stop wait for the detached threads
 * before the socket is removed.
 */
#include "suite/kvboard/control_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kvboard {

namespace {

// Longest unfinished request line that is buffered before the connection is dropped.
constexpr size_t kMaxRequest = 4096;
// Connections beyond this count get an error line and are closed.
constexpr int kMaxConnections = 64;

bool send_all(int fd, const std::string &text) {
    // Loops over short sends and retries on EINTR; any other error or a zero-byte send reports
    // failure. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    for (size_t sent = 0; sent < text.size();) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ControlServer::~ControlServer() {
    stop();
}

int ControlServer::open(const std::string &dir, std::string *error) {
    path_ = dir + "/" + kSocketName;
    if (int rc = addr_.resolve(dir); rc != 0) {
        *error = "kvboard: cannot open " + dir + ": " + std::strerror(-rc);
        return rc;
    }
    // A socket that answers belongs to a running board; one that does not is left from a board that
    // is gone.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        // A successful connect means a server listens there; otherwise the socket file is stale
        // and is removed below.
        bool alive = ::connect(probe, addr_.get(), addr_.length()) == 0;
        ::close(probe);
        if (alive) {
            *error = "kvboard: another kvboard is running (its control socket " + path_ + " answers)";
            return -EADDRINUSE;
        }
    }
    ::unlink(addr_.path());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        int err = errno;
        *error = std::string("kvboard: control socket: ") + std::strerror(err);
        return -err;
    }
    // Only the owner and the group of the measuring suite may drive the machine.
    mode_t old = ::umask(0117);
    int rc = ::bind(listen_fd_, addr_.get(), addr_.length());
    // errno is saved right after bind, before the following calls can change it.
    int err = errno;
    ::umask(old);
    if (rc != 0 || ::listen(listen_fd_, 16) != 0) {
        // If bind succeeded, the failure came from listen, so listen's errno is reported.
        if (rc == 0) err = errno;
        *error = "kvboard: cannot create the control socket " + path_ + ": " + std::strerror(err);
        return -err;
    }
    return 0;
}

int ControlServer::start() {
    acceptor_ = std::thread([this] { accept_loop(); });
    return 0;
}

void ControlServer::stop() {
    // One byte leaves the read end readable for every poll that watches it, because nothing reads
    // it back.
    if (wake_[1] >= 0) {
        char c = 0;
        (void)!::write(wake_[1], &c, 1);
    }
    // Closing the station lets requests waiting in it return, so the serve threads can finish.
    station_.close();
    if (acceptor_.joinable()) acceptor_.join();
    {
        // Every connection thread watches the wake pipe and the station is closed, so they end promptly.
        std::unique_lock lock(mu_);
        // Detached threads cannot be joined, so stop waits for active_ to reach zero before
        // closing the pipe they poll.
        idle_.wait(lock, [this] { return active_ == 0; });
    }
    if (listen_fd_ >= 0) {
        ::unlink(addr_.path());
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    for (int &fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

bool ControlServer::peer_allowed(int fd) const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    // Root, the server's effective user, or a peer whose group is the server's effective group may
    // connect; a failed credential query refuses the peer.
    return cred.uid == 0 || cred.uid == ::geteuid() || cred.gid == ::getegid();
}

void ControlServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is checked before accepting, so stop takes precedence over a pending
        // connection.
        if (fds[1].revents) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (!peer_allowed(fd)) {
            send_all(fd, "ERR not allowed\n");
            ::close(fd);
            continue;
        }
        std::lock_guard lock(mu_);
        // The count is read and raised under mu_, so it agrees with serve's decrement and with
        // stop's wait.
        if (active_ >= kMaxConnections) {
            send_all(fd, "ERR too many connections\n");
            ::close(fd);
            continue;
        }
        ++active_;
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

void ControlServer::serve(int fd) {
    std::string in;
    bool open = true;
    while (open) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        char buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t nl;
        // Answers every complete line already buffered and keeps the remainder in `in` until more
        // bytes arrive; a failed reply ends the loop.
        while (open && (nl = in.find('\n')) != std::string::npos) {
            std::string reply = station_.handle(std::string_view(in).substr(0, nl)) + "\n";
            in.erase(0, nl + 1);
            open = send_all(fd, reply);
        }
        // This is checked after complete lines are removed, so only an unfinished line longer than
        // kMaxRequest ends the connection.
        if (in.size() > kMaxRequest) {
            send_all(fd, "ERR request too long\n");
            break;
        }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    // The last connection thread to finish wakes stop.
    if (--active_ == 0) idle_.notify_all();
}

}  // namespace kvboard
