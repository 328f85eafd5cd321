// The system configuration file sysgen.bin: installation settings in 64-byte records, record i at byte
// 64 * i, no header. The caller chooses per index how a record reads: integer (i32 at bytes 0-3), real
// (f64 at bytes 0-7) or text (up to the first zero byte, at most the 64 bytes of the record, trailing
// blanks removed). Indexes the loaded file does not reach take a built-in default, if they have one.
//
// Index 0 is the language: a non-zero value counts only while the language's switch file
// DATABASE/<letter>switch.data exists and is not empty; otherwise the language is 0.
//
// Nothing is loaded until InitConfigure; until then every lookup takes the default path.
#pragma once

#include <cstdint>

inline constexpr int kSysgenRecordSize = 64;
inline constexpr int E_CONF_FILE = -240;  // sysgen.bin missing, empty, unreadable or too large
inline constexpr int E_CONF_NOMEM = -22;  // no memory for the loaded file

// Result of the last lookup: 0 a value was found (in the file or among the defaults), 2 no value.
// Read by the callers after IntConf, RealConf or TextConf.
extern int ConfErr;

// Loads sysgen.bin. 0 loaded; -240 missing, empty, too large for a record count, or not fully readable;
// -22 no memory. On -240 for a missing or empty file whatever was loaded before stays loaded; when the
// file is opened but not fully read, only the records actually read are served.
int InitConfigure();

// Releases the loaded file; lookups go back to the defaults.
void CloseSysgen();

// The i32 setting of index i; 0 with ConfErr 2 when neither a record nor a default exists.
std::int32_t IntConf(int i);

// The f64 setting of index i; 0.0 with ConfErr 2 out of range (reals have no defaults).
double RealConf(int i);

// The text setting of index i, or null with ConfErr 2. The text points into the loaded record (trimmed
// there in place; valid until CloseSysgen or a reload with a changed size), into a default-text buffer
// (valid until the next default text), to an empty text, or, for a record that fills all 64 bytes without
// a zero byte, into a bounded copy (valid until the next such lookup).
const char *TextConf(int i);

namespace korvo::configman {

// Test seams: the file that InitConfigure loads (default korvo::paths::kSysgen) and the directory that
// holds the language switch files (default korvo::paths::kDatabaseDir, with its trailing slash). Null
// restores the default. Not for production code.
void SetSysgenPathForTesting(const char *path);
void SetDatabaseDirForTesting(const char *dir);

}  // namespace korvo::configman
