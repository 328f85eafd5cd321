// Languages and paths of the database directory.
//
// Every text the system shows lives in one database directory, one copy per language. A leading underscore
// in a database file name stands for the current language's letter: with English, "_errmsg.data" is
// DATABASE/eerrmsg.data; a name without the underscore ("DBservo.data") is the same in every language.
// The language is index 0 of the configuration (IntConf(0)); an index outside 0..9 counts as 0. It is
// looked up anew for every path, so a changed configuration takes effect at the next file opened.
#pragma once

// Rows of the language table: byte 0 the letter, bytes 1..14 the directory name. Row 9 is empty.
inline constexpr int kLangRows = 10;
inline constexpr int kLangRowSize = 15;

// The current language's directory name ("english", ...; empty for row 9).
const char *GetLangDir();

// The directory name of the language with letter `letter` among rows 0..8, else "english".
const char *GetLangDirKnown(char letter);

// When *c is an underscore: replaces it by the current language's letter and returns 1. Else returns 0
// and leaves *c alone.
int GetLang(char *c);

// The full path of database file `name`, built in the module's path buffer DbDir and overwritten by the
// next call. A name too long for the buffer is cut (the open then fails and reports the path).
char *GetLangDb(const char *name);

namespace korvo::textdb {

// Test seam: the database directory (with its trailing slash) in place of korvo::paths::kDatabaseDir.
// Null restores the default. Returns 0, or -1 (nothing changed) when `dir` leaves less than 32 bytes of
// DbDir for the file name: use a short directory such as one made by mkdtemp("/tmp/kvXXXXXX").
// Not for production code.
int SetDatabaseDirForTesting(const char *dir);

}  // namespace korvo::textdb
