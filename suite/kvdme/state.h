// What kvdme keeps across its own restart: the active tool, the active coordinate system and every
// coordinate transformation (the server's state that outlives a session and the server's shutdown). The
// tool's properties are not kept: they start from the tool file whenever a tool becomes the active one.
//
// The state file (ROOT/u/vx9/sys_data/files/kvdme.state) is text, written by kvdme alone, atomically
// whenever the state changes, and read once at its start:
//   kvdme-state 1
//   tool NAME                                  (none: UnDefTool, kvdme does not know what is mounted)
//   csy SYSTEM                                 (MachineCsy, MultipleArmCsy, MoveableMachineCsy, PartCsy)
//   transformation SYSTEM X0 Y0 Z0 THETA PSI PHI   (one for each system that has one; none: identity)
// A file that is not exactly that is refused whole, and kvdme starts from its defaults.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "suite/kvdme/csy.h"

namespace kvdme {

inline constexpr std::string_view kStateHeader = "kvdme-state 1";

struct SavedState {
    std::string tool;  // "" for UnDefTool
    Csy active = Csy::kMachine;
    std::array<Euler, 6> transforms{};  // every Csy but kMachine, indexed by its value - 1
};
static_assert(std::tuple_size_v<decltype(SavedState::transforms)> == static_cast<std::size_t>(Csy::kSensor),
              "one transformation for every system but the machine's");

std::string FormatState(const SavedState &s);
// False with `error` ("line N: ...") for a text that is not a state file.
bool ParseState(std::string_view text, SavedState *out, std::string *error);

// The file written whole or not at all: a temporary file in the same directory, synced, renamed over it.
bool WriteFileAtomic(const std::string &path, const std::string &bytes, std::string *error);

}  // namespace kvdme
