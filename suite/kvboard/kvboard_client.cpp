/*
 * Talks to the simulated board over its control socket, one request line for one reply line, and
 * reads key=value words out of the replies. `connect` resolves the socket's address from the
 * control directory, and `request` connects on demand, sends the whole line, then reads until a
 * newline. Bytes after that newline stay in `buffered_` for the next reply. Every failure goes
 * through `fail`, which records `error_` and closes the connection; that also clears the buffer,
 * so the next request starts fresh.
 */
#include "suite/kvboard/kvboard_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "suite/kvboard/socket_path.h"
#include "support/paths.h"

namespace kvboard {

std::string control_dir() {
    return korvo::paths::kKvboardDir;
}

std::string control_socket_path() {
    return control_dir() + "/" + kSocketName;
}

Client::~Client() {
    disconnect();
}

void Client::disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffered_.clear();
}

// Callers pass a positive errno; the result is its negative.
int Client::fail(int err, const std::string &what) {
    error_ = what + ": " + std::strerror(err);
    disconnect();
    return -err;
}

int Client::connect() {
    disconnect();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno, "kvboard control socket");
    SocketAddress addr;
    if (int rc = addr.resolve(control_dir()); rc != 0) {
        ::close(fd);
        return fail(-rc, "kvboard control directory " + control_dir());
    }
    if (::connect(fd, addr.get(), addr.length()) != 0) {
        int err = errno;
        ::close(fd);
        return fail(err, "cannot reach kvboard at " + control_socket_path());
    }
    fd_ = fd;
    return 0;
}

int Client::request(std::string_view line, std::string *reply) {
    if (fd_ < 0) {
        if (int rc = connect(); rc != 0) return rc;
    }
    // A newline inside would make two requests and put the replies out of step.
    if (line.find('\n') != std::string_view::npos) {
        error_ = "a request is one line";
        return -EINVAL;
    }
    std::string out(line);
    out += '\n';
    // `send` may take only part of the line, so it loops; MSG_NOSIGNAL turns a closed peer into
    // EPIPE instead of SIGPIPE.
    for (size_t sent = 0; sent < out.size();) {
        ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno, "kvboard request");
        sent += static_cast<size_t>(n);
    }
    size_t nl;
    while ((nl = buffered_.find('\n')) == std::string::npos) {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A signal ends the wait at once (the caller may be shutting down); the reply still on its way
        // would put the connection out of step, so it is closed.
        if (n < 0) return fail(errno, "kvboard reply");
        // The board closed the connection before a full reply line arrived.
        if (n == 0) return fail(ECONNRESET, "kvboard reply");
        buffered_.append(buf, static_cast<size_t>(n));
    }
    *reply = buffered_.substr(0, nl);
    // Keeps whatever came after the newline for the next reply.
    buffered_.erase(0, nl + 1);
    if (reply->rfind("OK", 0) == 0) return 0;
    error_ = *reply;
    return 1;
}

int Client::wait_press(int timeout_ms, Press *press) {
    std::string reply;
    // A negative timeout is sent as 0.
    int rc = request("next-press " + std::to_string(timeout_ms < 0 ? 0 : timeout_ms), &reply);
    // An ERR reply becomes -EPROTO; an OK reply naming no button returns 1.
    if (rc != 0) return rc < 0 ? rc : -EPROTO;
    if (reply == "OK hit")
        *press = Press::kHit;
    else if (reply == "OK done")
        *press = Press::kDone;
    else if (reply == "OK probe")
        *press = Press::kProbe;
    else
        return 1;
    return 0;
}

std::string reply_field(std::string_view reply, std::string_view key) {
    size_t i = 0;
    while (i < reply.size()) {
        size_t j = reply.find(' ', i);
        if (j == std::string_view::npos) j = reply.size();
        std::string_view word = reply.substr(i, j - i);
        // The word must have '=' right after the key, so key "pos" matches "pos=1,2,3" (giving
        // "1,2,3") but not "position=4".
        if (word.size() > key.size() && word.substr(0, key.size()) == key && word[key.size()] == '=')
            return std::string(word.substr(key.size() + 1));
        i = j + 1;
    }
    return {};
}
bool reply_number(std::string_view reply, std::string_view key, double *value) {
    const std::string text = reply_field(reply, key);
    if (text.empty()) return false;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole value must be the number: "61.5" passes, "61.5mm" fails.
    if (*end != '\0' || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

}  // namespace kvboard
