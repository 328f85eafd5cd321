// Line-indexed text tables in memory: a database text file loaded whole, line k fetched by number.
#pragma once

#include <cstdint>

// A loaded table. Never opened (or closed): null pointers and nlines 0.
struct raminfo {
    char *text = nullptr;         // the file's text after the count, line ends replaced by zero bytes
    std::int32_t *arr = nullptr;  // entry k: byte offset of line k in text
    std::int16_t nlines = 0;      // valid entries of arr
};

inline constexpr int E_DBFILE = -90;  // database file missing or unreadable
inline constexpr int E_NOMEM = -22;   // no memory

// Loads database file `name` (path by GetLangDb) into *db. 0; -90 when the file cannot be opened or holds
// no count (the error and the path are recorded in the error history); -22 no memory (what was taken
// stays taken until CloseRamDb). A count larger than the lines of the text indexes only the lines there.
int OpenRamDb(raminfo *db, const char *name);

// Line k of the table; a negative k selects line -k, so an error number can be passed as it is. The empty
// text for a line the table does not hold, and for every line of a table never opened.
const char *GetRamDb(const raminfo *db, std::int16_t k);

// Releases the table and leaves it empty.
void CloseRamDb(raminfo *db);

// Prints every line with its number and byte offset on standard output.
void DumpRamDb(const raminfo *db);
