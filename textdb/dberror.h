// Error numbers to operator texts.
//
// Every error of the measuring system is a negative number; the text of error -k is line k of the
// language's "_errmsg.data". A few numbers are answered from process variables instead, and up to ten texts
// can be overridden at run time (SetErrorDb). The server never loads the table: there every number without
// a special meaning resolves to the empty text.
#pragma once

#include <cstdint>

#include "textdb/dbramlib.h"

inline constexpr int kErrMsgSize = 256;      // composed messages (GetError) are cut to this
inline constexpr int kSaveListEntries = 10;  // override entries
inline constexpr int kSaveTextSize = 80;     // bytes of an override text
inline constexpr int kExitTextSize = 80;     // bytes of SubExit and _Error

// One override entry; code 0 marks an empty entry.
struct SaveEntry {
    std::int16_t code;
    char text[kSaveTextSize];
};
static_assert(sizeof(SaveEntry) == 82);

// Shown with the errors -322..-329 as "text (ContourNo)"; set by the caller, 0 at start.
extern int ContourNo;
// Shown with error -6 as "text (letter)" when not 0; set by the caller, 0 at start.
extern char LabelError;
// Returned for error -349 and -357; set by the caller, empty at start.
extern char SubExit[kExitTextSize];
extern char _Error[kExitTextSize];

// Clears the overrides, then loads the error table once. 0; or the code of OpenRamDb (-90, -22).
int InitErrorDb();

// Releases the error table.
void FreeErrorDb();

// The operator text of error n; never null. A composed text lives in a buffer that the next call reuses.
//   n <= -1000 counts as n + 1000; -128, -139: the current servo error (ServoError); -200: the latest
//   history text; -113: the system's text for ErrNo, or " ??? "; -322..-329: the line with ContourNo;
//   -6 with a label letter: the line with the letter; -349: SubExit; -357: _Error; then an override for
//   n; else line -n of the table (empty when there is none).
const char *GetError(std::int16_t n);

// Overrides the text of error n with "s line" (kind 98, the letter b: s before the table's line) or
// "line s" (any other kind), cut to 80 bytes. The override goes to the entry that already holds n among
// entries 0..8, else to entry 9, replacing the one held there.
void SetErrorDb(const char *s, std::int16_t n, std::int16_t kind);

// Prints the error text table (DumpRamDb).
void DumpError();
