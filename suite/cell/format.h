// printf into a std::string, for the cell's reports, pictures and board requests.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace korvo::cell {

template <typename... Args>
std::string Format(const char *fmt, Args... args) {
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    if (n <= 0) return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    std::snprintf(s.data(), s.size() + 1, fmt, args...);
    return s;
}

}  // namespace korvo::cell
