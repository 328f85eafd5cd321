// Register access at counter_port, shared by the board library's modules (not a public header).
#pragma once

#include <cstdint>

#include "board/channel.h"
#include "board/counter.h"
#include "board/registers.h"

namespace korvo::board::detail {

inline std::uint8_t In(int reg) {
    return inp(counter_port + reg);
}
inline void Out(int reg, int value) {
    outp(counter_port + reg, value);
}
inline void Select(std::uint8_t code) {
    Out(kRegSelect, code);
}

// Selects the status and reads the status byte.
inline std::uint8_t ReadStatus() {
    Select(kSelectStatus);
    return In(kRegStatus);
}

// Current control bits 0 to 2, as the status byte echoes them.
inline std::uint8_t ControlBits() {
    return static_cast<std::uint8_t>(ReadStatus() >> kStatusControlShift);
}

}  // namespace korvo::board::detail
