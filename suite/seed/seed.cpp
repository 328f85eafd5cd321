/*
 * Turns a run seed and a stream's name into that stream's seed by hashing the name, mixing the
 * hash into the run seed and scrambling the result; Fresh draws a new run seed from /dev/urandom.
 */
#include "suite/seed/seed.h"

#include <fcntl.h>
#include <unistd.h>

namespace korvo::seed {

namespace {

std::uint64_t Fnv1a64(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::uint64_t SplitMix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

std::uint64_t Derive(std::uint64_t run_seed, std::string_view stream) {
    return SplitMix64(run_seed ^ Fnv1a64(stream));
}

bool Fresh(std::uint64_t *seed) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, seed, sizeof *seed);
    ::close(fd);
    // A short read leaves *seed partly written and still reports failure.
    return n == static_cast<ssize_t>(sizeof *seed);
}

}  // namespace korvo::seed
