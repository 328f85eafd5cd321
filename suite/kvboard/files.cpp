/*
 * Reads the scale from the system parameter file, and reads and writes the board's memory bit in
 * its state file, replacing that file by rename.
 */
#include "suite/kvboard/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>

namespace kvboard {

double read_counts_per_mm(const std::string &syspar_path) {
    constexpr int kScaleWord = 38;
    constexpr double kDefault = 1000;
    std::ifstream in(syspar_path, std::ios::binary);
    unsigned char b[4];
    // Word 38 starts at byte 152; a missing or shorter file gives the default.
    if (!in || !in.seekg(4 * kScaleWord) || !in.read(reinterpret_cast<char *>(b), 4)) return kDefault;
    // The bytes are assembled little-endian whatever the host order, so E8 03 00 00 gives 1000.
    auto word = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | (std::uint32_t{b[1]} << 8) |
                                          (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24));
    return word > 0 ? word : kDefault;
}

bool read_memory_bit(const std::string &state_path) {
    std::ifstream in(state_path);
    std::string key;
    int value = 0;
    // Only the key "memory" followed by the number 1 gives true.
    return in >> key >> value && key == "memory" && value == 1;
}

int write_memory_bit(const std::string &state_path, bool bit) {
    std::string tmp = state_path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) return -errno;
    const char *text = bit ? "memory 1\n" : "memory 0\n";
    ssize_t n = ::write(fd, text, 9);
    // A short write is reported as EIO.
    int err = n == 9 ? 0 : (n < 0 ? errno : EIO);
    // Syncing before the rename means the renamed file already holds its text on disk.
    if (::fsync(fd) != 0 && err == 0) err = errno;
    ::close(fd);
    if (err == 0 && ::rename(tmp.c_str(), state_path.c_str()) != 0) err = errno;
    // On any failure the temporary file is removed and the old state file stays as it was.
    if (err != 0) ::unlink(tmp.c_str());
    return -err;
}

}  // namespace kvboard
