// Client of the simulated board's control interface: a Unix stream socket in ROOT/var/kvboard named
// "ctl", one request line and one reply line at a time (the requests are listed in docs/kvboard.md and by the
// request "help").
//
//   kvboard::Client board;
//   if (board.connect() != 0) { fprintf(stderr, "%s\n", board.error().c_str()); ... }
//   std::string reply;
//   board.request("probe 100 50 40 0 0 -1", &reply);   // "OK pos=100.000000,50.000000,6.000000 counts=..."
//   kvboard::Press p;
//   board.wait_press(1000, &p);                         // the operator's next press, at most 1 s
//
// One Client is one connection; it is not thread-safe. The socket path may be longer than a socket
// address holds (ROOT can be long): the client then reaches the socket through its directory's open
// descriptor.
#pragma once

#include <string>
#include <string_view>

namespace kvboard {

// The operator's buttons, in the order of the pendant's events.
enum class Press { kHit, kDone, kProbe };

// The directory of the simulated board's files and the control socket in it.
std::string control_dir();
std::string control_socket_path();

class Client {
  public:
    Client() = default;
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Connects to the running board. Returns 0, or -errno (error() says what failed).
    int connect();
    bool connected() const { return fd_ >= 0; }
    void disconnect();

    // Sends one request line and receives the reply line into *reply; connects first when not
    // connected. Returns 0 when the reply begins with "OK", 1 when it begins with "ERR", or -errno when
    // the connection failed or a signal interrupted the wait for the reply (-EINTR); the connection is
    // then closed, and the next request connects again.
    int request(std::string_view line, std::string *reply);

    // Waits at most `timeout_ms` for the operator's next press (presses are queued by the board, so
    // none is lost between calls). Returns 0 with *press set, 1 when no press came in time, or -errno.
    int wait_press(int timeout_ms, Press *press);

    // The last failure, as a sentence.
    const std::string &error() const { return error_; }

  private:
    int fail(int err, const std::string &what);

    int fd_ = -1;
    std::string buffered_;
    std::string error_;
};

// The value of `key` in a reply of key=value words ("OK pos=1,2,3 moving=0"), or an empty text.
std::string reply_field(std::string_view reply, std::string_view key);

// The value of `key` as a finite number spelled as the whole value ("lab=61.5"); false, and *value
// unwritten, when there is none.
bool reply_number(std::string_view reply, std::string_view key, double *value);

}  // namespace kvboard
