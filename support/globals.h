// Process-wide variables that several subsystems share.
#pragma once

#include <cstdint>

// errno of the last failed queue call (attachment), math call (vectors) or scan file call; the text of error
// -113 reports it. Written by ipc, geometry and the server's scanning, read by textdb.
extern std::int32_t ErrNo;

// Trace mask, 0 unless the process sets it. Bit 0x100 traces the error history, bit 0x2000 the shared flag
// words. The board server never sets it.
extern int debuglevel;
