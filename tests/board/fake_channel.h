// An in-process stand-in for the board device, installed behind the device channel's platform calls. It
// records every register access (read or write, port, value) and answers reads from a script, so that a
// test can state the full access sequence of an operation as a table.
//
//   korvo::board::test::FakeChannel board;   // installed; the channel is closed
//   OpenImbed(768);
//   board.Script({R(0, 0xBA)});              // the answers of the reads, per port
//   get_id();
//   EXPECT_EQ(board.log(), (Accesses{R(0, 0xBA)}));
//
// Reads of a port are answered from that port's queue of scripted values, then from the value held for
// it (Hold), else 0. One fake may be installed at a time; it is not thread-safe.
#pragma once

#include <cerrno>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <ostream>
#include <vector>

#include "board/channel.h"

namespace korvo::board::test {

struct Access {
    enum Kind : char { kRead = 'R', kWrite = 'W' };
    Kind kind;
    int port;  // absolute port address
    std::uint8_t value;
    bool operator==(const Access &) const = default;
};
using Accesses = std::vector<Access>;

// The sequences one after the other, as one sequence.
Accesses Concat(std::initializer_list<Accesses> parts);

// "R 768+24 0x7f"
std::ostream &operator<<(std::ostream &os, const Access &a);

// A read or write at the board's base address (768) plus `offset`.
Access R(int offset, std::uint8_t value);
Access W(int offset, int value);

class FakeChannel {
  public:
    // Platform calls that can be made to fail.
    enum class Op { kOpen, kSeek, kRead, kWrite };

    // Closes the channel (releasing a real descriptor with the real calls) and installs the fake.
    FakeChannel();
    // Closes the channel and restores the operating system's calls.
    ~FakeChannel();
    FakeChannel(const FakeChannel &) = delete;
    FakeChannel &operator=(const FakeChannel &) = delete;

    // Queues the value of every read in `accesses` as the next answer for its port; writes are ignored.
    void Script(const Accesses &accesses);
    // Queues answers for one port (absolute address).
    void Answer(int port, std::initializer_list<std::uint8_t> values);
    // Answer for reads of `port` once its queue is empty.
    void Hold(int port, std::uint8_t value);

    // Makes every later call of `op` fail with `err` (0 lets it succeed again).
    void Fail(Op op, int err);

    const Accesses &log() const { return log_; }
    void ClearLog() { log_.clear(); }

    // Opens and closes seen through the channel; whether the fake device is open now.
    int opens() const { return opens_; }
    int closes() const { return closes_; }
    bool is_open() const { return open_; }

  private:
    static FakeChannel *current_;
    static int Open(const char *path, int flags);
    static off_t Lseek(int fd, off_t offset, int whence);
    static ssize_t Read(int fd, void *buf, std::size_t count);
    static ssize_t Write(int fd, const void *buf, std::size_t count);
    static int Close(int fd);
    static const ImbedSys kCalls;

    int FailureOf(Op op) const;

    Accesses log_;
    std::map<int, std::deque<std::uint8_t>> queued_;
    std::map<int, std::uint8_t> held_;
    std::map<Op, int> failures_;
    off_t position_ = 0;
    int opens_ = 0;
    int closes_ = 0;
    bool open_ = false;
    const ImbedSys *previous_ = nullptr;
};

}  // namespace korvo::board::test

namespace korvo::board::test {

// Puts every process-wide variable of the board library back to its initial value.
void ResetBoardState();

}  // namespace korvo::board::test
