// A run's seeds: one seed per run, and the random streams derived from it by name.
#pragma once

#include <cstdint>
#include <string_view>
namespace korvo::seed {
// The seed of the random stream `stream` of a run whose seed is `run_seed`: distinct streams are
// independent, and the same run seed gives every stream the same sequence again.
std::uint64_t Derive(std::uint64_t run_seed, std::string_view stream);

// A fresh run seed from /dev/urandom into *seed; false when it cannot be read.
bool Fresh(std::uint64_t *seed);

}  // namespace korvo::seed
