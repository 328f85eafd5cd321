// One row of the fault table per test: what was injected, what must happen, and what was seen. Printed as
// "fault-row|FAULT|EXPECTED|OBSERVED" on standard output; scripts/faults.sh collects the rows.
#pragma once

#include <string>

namespace korvo::reliability {

void Row(const std::string &fault, const std::string &expected, const std::string &observed);

// Rounds of the randomised faults: KORVO_FAULT_ROUNDS when set (scripts/faults.sh asks for 50), else
// `fallback`, which keeps the test suite short.
int Rounds(int fallback);

}  // namespace korvo::reliability
