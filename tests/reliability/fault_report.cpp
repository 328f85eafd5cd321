/*
 * Prints fault-table rows to standard output and reads the round count from the environment.
 */
#include "tests/reliability/fault_report.h"

#include <cstdio>
#include <cstdlib>

namespace korvo::reliability {

void Row(const std::string &fault, const std::string &expected, const std::string &observed) {
    std::printf("fault-row|%s|%s|%s\n", fault.c_str(), expected.c_str(), observed.c_str());
    // Flushed at once, so a buffered row is not lost or printed twice if the process later forks
    // or dies.
    std::fflush(stdout);
}

int Rounds(int fallback) {
    const char *v = std::getenv("KORVO_FAULT_ROUNDS");
    // atoi gives 0 for text that is not a number, so such text, zero or a negative value falls
    // back to `fallback`.
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

}  // namespace korvo::reliability
