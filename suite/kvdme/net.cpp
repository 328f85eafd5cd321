/*
 * Wraps the POSIX socket calls behind small functions that return plain values. Listen makes a
 * non-blocking IPv4 listener and reports the port it actually got. Accept takes one waiting
 * connection, records the peer and turns off send coalescing. Read and Write each map "would
 * block" to its own return value, so a caller's poll loop can tell "nothing now" apart from a
 * failure or the end of the stream.
 */
#include "suite/kvdme/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvdme::net {

namespace {

// Returns false unless `address` is a dotted IPv4 address; the port is cast without a check, so
// callers must keep it within 0..65535 first.
bool ToSockaddr(const std::string &address, int port, sockaddr_in *out) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<std::uint16_t>(port));
    return inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

}  // namespace

bool IsAddress(const std::string &text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

int Listen(const std::string &address, int port, int *bound_port, std::string *error) {
    sockaddr_in sa{};
    // The range is checked before the cast, since 70000 would otherwise wrap to 4464 as a uint16.
    if (port < 0 || port > 65535 || !ToSockaddr(address, port, &sa)) {
        *error = "not an IPv4 address and port: " + address + ":" + std::to_string(port);
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    // Lets a restarted server bind a port whose old connections are still in TIME_WAIT; a failure
    // here is ignored.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
        // errno is saved first because close may overwrite it.
        const int e = errno;
        close(fd);
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(e);
        return -1;
    }
    socklen_t len = sizeof sa;
    // Reads back the port the kernel chose when `port` was 0.
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *bound_port = ntohs(sa.sin_port);
    return fd;
}

int Accept(int listener, std::string *peer_address, int *peer_port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    // The "?" remains if inet_ntop fails.
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    *peer_address = text;
    *peer_port = ntohs(sa.sin_port);
    const int one = 1;
    // Short response lines go out at once instead of waiting to be coalesced with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

ssize_t Read(int fd, char *buf, std::size_t n) {
    for (;;) {
        const ssize_t r = read(fd, buf, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        // -2 keeps "nothing to read yet" on a non-blocking socket apart from 0 (end of stream) and
        // -1 (error).
        return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
    }
}

ssize_t Write(int fd, const char *buf, std::size_t n) {
    for (;;) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t r = send(fd, buf, n, MSG_NOSIGNAL);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        // A full send buffer counts as 0 bytes written, not as an error.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void Close(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace kvdme::net
