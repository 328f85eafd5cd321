// The device channel: the one open descriptor of the process on the board device ROOT/dev/imbed, in which
// the file position is the port address, and the byte primitives that every register access is built on.
//
// Every access is a positioning call followed by a one-byte read or write: no buffering, no caching. The
// board sees the accesses in program order, which matters because a select code written to one register
// changes what the next reads return.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Channel codes (the text of code c is terror(c)).
inline constexpr int kImbedTimeout = -1;      // table entry only
inline constexpr int kImbedNoResponse = -2;   // table entry only
inline constexpr int kImbedSecondBoard = -3;  // OpenImbed while open for another base address
inline constexpr int kImbedOpenFailed = -4;   // the device could not be opened
inline constexpr int kImbedSeekFailed = -5;   // positioning to the address failed
inline constexpr int kImbedReadFailed = -6;   // the one-byte read failed
inline constexpr int kImbedWriteFailed = -7;  // the one-byte write failed
inline constexpr int kImbedNotOpened = -8;    // read or write while the channel is closed

// Opens the channel for the board at port address `base`. Returns 0 on success, also when the channel is
// already open for the same base (nothing is reopened); -3 when it is open for another base; -4 when the
// device cannot be opened ("/dev/imbed open error" and the system's text on standard error); -5 when
// positioning to `base` fails ("/dev/imbed lseek error"), the descriptor is then released.
int OpenImbed(int base);

// Reads one byte from absolute port `addr`. Returns the byte, or 0 when the read failed; a failure prints
// "ReadChan error %d\n" with its code on standard output. A read of zero bytes is no failure and yields 0.
std::uint8_t ReadChan(int addr);

// Writes the low 8 bits of `value` to absolute port `addr`. A failure prints "WriteChan error %d\n" with
// its code on standard output.
void WriteChan(int addr, int value);

// What the last ReadChan got from the device: 1 its byte; 0 no byte, the end of a plain file (no failure,
// the value read as 0); -1 a failure or a closed channel.
int LastReadCount();

// Closes the channel (also when it is closed already). Returns 0.
int CloseImbed();

// Text of channel code `code`, or null for 0, positive codes and codes below -8.
const char *terror(int code);

// The names the register code uses: the same as ReadChan and WriteChan. Port addresses are absolute
// (base plus register offset).
std::uint8_t inp(int addr);
void outp(int addr, int value);

// ---- Seam -----------------------------------------------------------------------------------------------
//
// The channel's platform calls pass through one table so that a test can put an in-process fake behind
// inp and outp (tests/board/fake_channel.h) or point the channel at a regular file.

// The platform calls of the channel. Each has the contract of the system call of the same name and
// reports failures through errno.
struct ImbedSys {
    int (*open)(const char *path, int flags);
    off_t (*lseek)(int fd, off_t offset, int whence);
    ssize_t (*read)(int fd, void *buf, std::size_t count);
    ssize_t (*write)(int fd, const void *buf, std::size_t count);
    int (*close)(int fd);
};

// Installs `sys` as the channel's platform calls (null restores the operating system's). Returns the
// table that was in force. The caller keeps `sys` alive while it is installed.
const ImbedSys *SetImbedSys(const ImbedSys *sys);

// OpenImbed on a device at `path` instead of the fixed path; for tests of the channel itself.
int OpenImbedAt(const char *path, int base);
