// seed.h
#pragma once
#include <cstdint>
#include <string_view>
namespace korvo::seed {
// The seed of the random stream `stream` of a run whose seed is `run_seed`: distinct streams are
// independent, and the same run seed gives every stream the same sequence again.
std::uint64_t Derive(std::uint64_t run_seed, std::string_view stream);
}  // namespace korvo::seed
