// The address of the control socket, for the server's bind and the client's connect.
//
// A socket address holds at most 107 characters of path, and ROOT alone may be 160. When the full path
// does not fit, the directory is opened and the socket is named through that descriptor
// ("/proc/self/fd/N/ctl"), which needs no change of the working directory.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace kvboard {

inline constexpr char kSocketName[] = "ctl";

class SocketAddress {
  public:
    SocketAddress() = default;
    ~SocketAddress() {
        if (dirfd_ >= 0) ::close(dirfd_);
    }
    SocketAddress(const SocketAddress &) = delete;
    SocketAddress &operator=(const SocketAddress &) = delete;

    // Fills the address for the socket in `dir`. Returns 0 or -errno.
    int resolve(const std::string &dir) {
        std::memset(&addr_, 0, sizeof addr_);
        addr_.sun_family = AF_UNIX;
        std::string path = dir + "/" + kSocketName;
        if (path.size() >= sizeof addr_.sun_path) {
            if (dirfd_ < 0) dirfd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dirfd_ < 0) return -errno;
            path = "/proc/self/fd/" + std::to_string(dirfd_) + "/" + kSocketName;
        }
        std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
        return 0;
    }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&addr_); }
    socklen_t length() const { return sizeof addr_; }
    const char *path() const { return addr_.sun_path; }

  private:
    sockaddr_un addr_{};
    int dirfd_ = -1;
};

}  // namespace kvboard
