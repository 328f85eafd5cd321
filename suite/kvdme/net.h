// kvdme's sockets: the one place that calls socket, bind, listen, accept, read, write and close on them.
// IPv4 TCP only; every descriptor is non-blocking and close-on-exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvdme::net {

// Listens on `address`:`port` (port 0: the kernel picks one). Returns the descriptor, or -1 with *error
// set; *bound_port is the port listened on.
int Listen(const std::string &address, int port, int *bound_port, std::string *error);

// Takes the next connection: its descriptor and the peer's address ("127.0.0.1") and port; -1 when none
// waits or the accept failed.
int Accept(int listener, std::string *peer_address, int *peer_port);

// Reads what is there: the byte count, 0 at the end of the stream, -1 on an error; -2 when nothing waits.
ssize_t Read(int fd, char *buf, std::size_t n);
// Writes what the socket takes now: the byte count (0 when it takes nothing now), or -1 on an error.
ssize_t Write(int fd, const char *buf, std::size_t n);
void Close(int fd);

// A dotted IPv4 address, checked (no names: nothing is looked up).
bool IsAddress(const std::string &text);

}  // namespace kvdme::net
