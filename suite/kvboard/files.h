// The files that the simulated board reads and keeps under ROOT.
#pragma once

#include <string>

namespace kvboard {

// Counts per millimetre from word 38 of the system parameter file (32-bit little-endian words). Returns
// 1000 when the file is missing, too short, or the word is 0 or negative.
double read_counts_per_mm(const std::string &syspar_path);

// The board's memory bit as kept in the state file ("memory 0" or "memory 1"); false when the file is
// missing or unreadable.
bool read_memory_bit(const std::string &state_path);

// Stores the memory bit: a new file is written beside the old one and renamed over it, so that a crash
// never leaves a half-written state. Returns 0, or -errno.
int write_memory_bit(const std::string &state_path, bool bit);

}  // namespace kvboard
