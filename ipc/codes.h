// Result codes of the inter-process communication subsystem. Error numbers of the measuring system are
// negative; the text of error -k is line k of the error message database.
#pragma once

// Command ring buffer.
inline constexpr int kRingBadIndex = -9;    // the read position cannot be moved there
inline constexpr int kRingFull = -19;       // CUTOFF commands unread
inline constexpr int kNothingToRead = -20;  // nothing to read, or nothing put yet (ring and point buffer)
inline constexpr int kRingFailed = -21;     // not attached, lock failed, or the shared header is corrupt

// Point buffer.
inline constexpr int kPointNegIndex = -26;    // slot index below 0
inline constexpr int kPointFailed = -40;      // not attached, lock failed, or the shared header is corrupt
inline constexpr int kPointHighIndex = -103;  // slot index above 359

// Control block and attachment.
inline constexpr int kSysAttachFailed = -84;

// Handshake with the system server.
inline constexpr int kSysQueueCall = -113;   // a message-queue call failed; ErrNo holds its errno
inline constexpr int kSysWrongReply = -227;  // the reply answers another request
inline constexpr int kSysNoReply = -228;     // no reply waiting
inline constexpr int kSysNoKey = -229;       // the server key cannot be made

// Shared flag words.
inline constexpr int kXprocBadDtype = -220;
inline constexpr int kXprocBadFtype = -221;
inline constexpr int kXprocBadOper = -222;
inline constexpr int kXprocBadValue = -223;
inline constexpr int kXprocBadIndex = -224;
inline constexpr int kXprocFailed = -226;

// MakeSem with more semaphores than a set may hold.
inline constexpr int kSemTooMany = -2;
inline constexpr int kMaxSems = 25;
