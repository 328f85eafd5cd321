#include "board/channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "support/paths.h"

namespace {

// Channel state; nothing outside this file reads it.
int fd = -1;          // descriptor of the device while the channel is open
int IsOpened = 0;     // 1 while the channel is open
int OpenAddr = 0;     // base address of the open that succeeded; 0 when closed
int ierrno = 0;       // status of the last read or write (0 or a channel code)
int read_count = -1;  // bytes the last read returned (-1 failed or not read)

const char *const t_error[] = {
    "request timed out",          // -1
    "address did not respond",    // -2
    "can't open 2 imbed boards",  // -3
    "unable to open device",      // -4
    "unable to seek to address",  // -5
    "read error",                 // -6
    "write error",                // -7
    "device not opened",          // -8
};
constexpr int kCodes = sizeof t_error / sizeof t_error[0];

int SysOpen(const char *path, int flags) {
    return ::open(path, flags);
}
off_t SysLseek(int f, off_t offset, int whence) {
    return ::lseek(f, offset, whence);
}
ssize_t SysRead(int f, void *buf, std::size_t count) {
    return ::read(f, buf, count);
}
ssize_t SysWrite(int f, const void *buf, std::size_t count) {
    return ::write(f, buf, count);
}
int SysClose(int f) {
    return ::close(f);
}

const ImbedSys kOsCalls = {SysOpen, SysLseek, SysRead, SysWrite, SysClose};
const ImbedSys *sys = &kOsCalls;

// Positions the descriptor at `addr`; 0 on success, else kImbedSeekFailed.
int Seek(int addr) {
    return sys->lseek(fd, addr, SEEK_SET) == static_cast<off_t>(-1) ? kImbedSeekFailed : 0;
}

}  // namespace

const ImbedSys *SetImbedSys(const ImbedSys *calls) {
    const ImbedSys *previous = sys;
    sys = calls != nullptr ? calls : &kOsCalls;
    return previous;
}

int OpenImbedAt(const char *path, int base) {
    if (IsOpened) return base == OpenAddr ? 0 : kImbedSecondBoard;
    // O_CLOEXEC: the descriptor belongs to this process, not to the programs it starts.
    int f = sys->open(path, O_RDWR | O_CLOEXEC);
    if (f < 0) {
        std::perror("/dev/imbed open error");
        return kImbedOpenFailed;
    }
    if (sys->lseek(f, base, SEEK_SET) == static_cast<off_t>(-1)) {
        std::perror("/dev/imbed lseek error");
        sys->close(f);
        return kImbedSeekFailed;
    }
    fd = f;
    IsOpened = 1;
    OpenAddr = base;
    return 0;
}

int OpenImbed(int base) {
    return OpenImbedAt(korvo::paths::kImbed, base);
}

std::uint8_t ReadChan(int addr) {
    std::uint8_t value = 0;
    ierrno = 0;
    read_count = -1;
    if (!IsOpened) {
        ierrno = kImbedNotOpened;
    } else if ((ierrno = Seek(addr)) == 0) {
        const ssize_t n = sys->read(fd, &value, 1);
        if (n == -1) {
            value = 0;
            ierrno = kImbedReadFailed;
        } else {
            read_count = static_cast<int>(n);
        }
    }
    if (ierrno != 0) {
        std::printf("ReadChan error %d\n", ierrno);
        std::fflush(stdout);
    }
    return value;
}

void WriteChan(int addr, int value) {
    const std::uint8_t byte = static_cast<std::uint8_t>(value & 0xFF);
    ierrno = 0;
    if (!IsOpened) {
        ierrno = kImbedNotOpened;
    } else if ((ierrno = Seek(addr)) == 0) {
        if (sys->write(fd, &byte, 1) == -1) ierrno = kImbedWriteFailed;
    }
    if (ierrno != 0) {
        std::printf("WriteChan error %d\n", ierrno);
        std::fflush(stdout);
    }
}

int LastReadCount() {
    return read_count;
}

int CloseImbed() {
    IsOpened = 0;
    OpenAddr = 0;
    if (fd >= 0) sys->close(fd);
    fd = -1;
    ierrno = 0;
    return 0;
}

const char *terror(int code) {
    if (code > -1 || code < -kCodes) return nullptr;
    return t_error[-code - 1];
}

std::uint8_t inp(int addr) {
    return ReadChan(addr);
}

void outp(int addr, int value) {
    WriteChan(addr, value);
}
