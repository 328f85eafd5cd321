/*
 * Reroutes the device channel's platform calls (open, lseek, read, write, close) to static
 * functions, which act on the one live fake through current_. Construction closes any open channel
 * and installs kCalls with SetImbedSys, keeping the previous table to restore on destruction.
 * Lseek stores a position, and Read and Write use that position as the port. Each successful
 * access is logged; reads are answered from the port's queue, then its held value, else 0. A
 * failure set with Fail makes the call set errno and return -1 before anything is logged.
 */
#include "tests/board/fake_channel.h"

#include <cstdio>

#include "board/counter.h"
#include "board/kv.h"
#include "board/probe.h"
#include "board/registers.h"

namespace korvo::board::test {

namespace {
// Descriptor number handed out by the fake device; never a real one.
constexpr int kFakeFd = 1 << 20;
}  // namespace

// Set by the constructor and cleared by the destructor; the static calls reach the fake's state
// only through it.
FakeChannel *FakeChannel::current_ = nullptr;
// Aggregate initialisation fills ImbedSys's members in declaration order, so this list must follow
// that order.
const ImbedSys FakeChannel::kCalls = {Open, Lseek, Read, Write, Close};

// Prints the port as base plus offset, so port 792 read as 0x7F gives "R 768+24 0x7f", matching
// how R and W take offsets.
std::ostream &operator<<(std::ostream &os, const Access &a) {
    char text[32];
    std::snprintf(text, sizeof text, "%c %d+%d 0x%02x", static_cast<char>(a.kind), kBoardBase,
                  a.port - kBoardBase, a.value);
    return os << text;
}

Access R(int offset, std::uint8_t value) {
    return {Access::kRead, kBoardBase + offset, value};
}
// Masked to the low byte: W(0, 0x1FF) expects 0xFF, the only byte the channel writes.
Access W(int offset, int value) {
    return {Access::kWrite, kBoardBase + offset, static_cast<std::uint8_t>(value & 0xFF)};
}

Accesses Concat(std::initializer_list<Accesses> parts) {
    Accesses all;
    for (const Accesses &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Closing first lets any descriptor opened with the real calls be closed by those same calls
// before the fake replaces them.
FakeChannel::FakeChannel() {
    CloseImbed();
    previous_ = SetImbedSys(&kCalls);
    current_ = this;
}

// Closed while the fake is still installed, so its Close runs on the fake descriptor before the
// previous calls return.
FakeChannel::~FakeChannel() {
    CloseImbed();
    SetImbedSys(previous_);
    current_ = nullptr;
}

// Per port the values queue in table order, so a whole expected log can be passed unchanged.
void FakeChannel::Script(const Accesses &accesses) {
    for (const Access &a : accesses) {
        if (a.kind == Access::kRead) queued_[a.port].push_back(a.value);
    }
}

void FakeChannel::Answer(int port, std::initializer_list<std::uint8_t> values) {
    queued_[port].insert(queued_[port].end(), values);
}

void FakeChannel::Hold(int port, std::uint8_t value) {
    held_[port] = value;
}

void FakeChannel::Fail(Op op, int err) {
    failures_[op] = err;
}

int FakeChannel::FailureOf(Op op) const {
    auto it = failures_.find(op);
    return it == failures_.end() ? 0 : it->second;
}

// A failed open counts nothing and leaves open_ as it was; a successful one resets the position to
// 0.
int FakeChannel::Open(const char *, int) {
    FakeChannel &f = *current_;
    if (int err = f.FailureOf(Op::kOpen)) {
        errno = err;
        return -1;
    }
    ++f.opens_;
    f.open_ = true;
    f.position_ = 0;
    return kFakeFd;
}

off_t FakeChannel::Lseek(int fd, off_t offset, int whence) {
    FakeChannel &f = *current_;
    if (fd != kFakeFd || whence != SEEK_SET) {
        errno = EBADF;
        return -1;
    }
    if (int err = f.FailureOf(Op::kSeek)) {
        errno = err;
        return -1;
    }
    f.position_ = offset;
    return offset;
}

// The failure check comes before logging, so a failed read leaves the log empty. Writes never feed
// reads: a written value is not read back.
ssize_t FakeChannel::Read(int fd, void *buf, std::size_t count) {
    FakeChannel &f = *current_;
    if (fd != kFakeFd || count != 1) {
        errno = EINVAL;
        return -1;
    }
    if (int err = f.FailureOf(Op::kRead)) {
        errno = err;
        return -1;
    }
    const int port = static_cast<int>(f.position_);
    std::uint8_t value = 0;
    if (auto q = f.queued_.find(port); q != f.queued_.end() && !q->second.empty()) {
        value = q->second.front();
        q->second.pop_front();
    } else if (auto h = f.held_.find(port); h != f.held_.end()) {
        value = h->second;
    }
    f.log_.push_back({Access::kRead, port, value});
    *static_cast<std::uint8_t *>(buf) = value;
    return 1;
}

ssize_t FakeChannel::Write(int fd, const void *buf, std::size_t count) {
    FakeChannel &f = *current_;
    if (fd != kFakeFd || count != 1) {
        errno = EINVAL;
        return -1;
    }
    if (int err = f.FailureOf(Op::kWrite)) {
        errno = err;
        return -1;
    }
    f.log_.push_back(
        {Access::kWrite, static_cast<int>(f.position_), *static_cast<const std::uint8_t *>(buf)});
    return 1;
}

int FakeChannel::Close(int fd) {
    FakeChannel &f = *current_;
    if (fd != kFakeFd) {
        errno = EBADF;
        return -1;
    }
    ++f.closes_;
    f.open_ = false;
    return 0;
}

}  // namespace korvo::board::test

namespace korvo::board::test {

// counter_port is set to the base, 768; everything else goes to 0.
void ResetBoardState() {
    counter_port = kBoardBase;
    xlatch1 = ylatch1 = zlatch1 = 0;
    xlatch3 = ylatch3 = zlatch3 = 0;
    xerror = yerror = zerror = 0;
    prben = seated = prvalid = mhit = mdone = trailing_edge = maus = 0;
    KVid = 0;
    memory_bit = 0;
}

}  // namespace korvo::board::test
