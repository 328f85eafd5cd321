// The error history: the last four recorded errors, each with its text and an optional detail.
//
// A ring of four entries; recording never fails and drops the oldest entry when all four are in use.
// Module state: ErrHist (4 entries of 84 bytes) and ErrHistCt, the entry the next recording uses.
#pragma once

#include <cstdint>

inline constexpr int kErrHistEntries = 4;
inline constexpr int kErrHistTextSize = 80;

// One history entry. code 0: empty.
struct ErrHistEntry {
    std::int32_t code;
    char text[kErrHistTextSize];
};
static_assert(sizeof(ErrHistEntry) == 84);

// What PopAllErrors may write: four texts, each with its newline, and the terminator.
inline constexpr int kPopAllErrorsSize = kErrHistEntries * kErrHistTextSize + 1;

// Records error n (not 0, not -200) with the text GetError(n), followed by ": " and `detail` when a detail
// is given; the text is cut to 80 bytes. With debuglevel bit 0x100 the recording is traced on standard
// output.
void BuildErrorStr(int n, const char *detail);

// The latest entry's text, and its code in *n; the empty text and 0 when the history is empty.
const char *LastError(int *n);

// Fills buf (at least kPopAllErrorsSize bytes) with every text of the history, newest first, each followed
// by a newline, and empties the history.
void PopAllErrors(char *buf);

// Empties the history.
void ResetError();

// Index of the latest entry.
int ReturnErrorPos();
