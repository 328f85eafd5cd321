// Common ground of the shared formats: byte order and unaligned reals.
//
// Every shared segment and message text of the suite is little-endian with IEEE 754 doubles. The layouts
// are written as plain structs whose offsets are asserted, so a host of the other byte order is refused here.
#pragma once

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the shared formats are little-endian");
static_assert(sizeof(double) == 8 && sizeof(int) == 4,
              "the shared formats need 4-byte int and 8-byte double");

namespace korvo::ipc {

// Reals that sit at an offset which is not a multiple of 8 in a message text are moved with memcpy.
inline double LoadF64(const unsigned char *p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void StoreF64(unsigned char *p, double v) {
    std::memcpy(p, &v, sizeof v);
}
inline void LoadVec(const unsigned char *p, double out[3]) {
    std::memcpy(out, p, 3 * sizeof(double));
}
inline void StoreVec(unsigned char *p, const double in[3]) {
    std::memcpy(p, in, 3 * sizeof(double));
}

}  // namespace korvo::ipc
