// Test hooks of the scan writer. Not for production callers: the server never calls them, so the scan
// file is written exactly as scan.h describes.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace korvo::core::testing {

// The call that writes the scan file (write(2) normally; nullptr restores it), so that a test can count
// the writes of a batch and cut them short or fail them.
void SetScanWrite(ssize_t (*write_call)(int, const void *, std::size_t));

}  // namespace korvo::core::testing
