// The servo error database: for every servo error number a record of display and processing codes and a
// reference into the language's servo text table, and the composed operator text of the current servo
// error, which GetError returns for the errors -128 and -139.
//
// Files: "_servo.data" (line-indexed texts, per language) and "DBservo.data" (16-byte records, the same in
// every language). The server loads both at start-up and stops when that fails.
#pragma once

#include "textdb/dbformat.h"

inline constexpr int kServoTextSize = 80;  // ServoError and every text buffer given to this module

// Loading DBservo.data failed after the texts loaded: missing, unreadable, or shorter than its size said.
// The same code as a text file that cannot be opened, with the path recorded in the error history.
inline constexpr int E_SERVODATA = -90;

// The composed text of the current servo error, and its number.
extern char ServoError[kServoTextSize];
extern int ServoErrorNum;

// Loads the texts and the records; does nothing when already loaded. 0; -90 a file missing or unreadable
// (recorded with its path in the error history; nothing stays loaded); -22 no memory.
int InitServoErrorDb();

// Releases the database when loaded.
void FreeServoErrorDb();

// Servo error n: the codes of column m (column non-zero) or a in *proc and *disp, and the composed text in
// buf (kServoTextSize bytes) and in ServoError. 0; -1 for a number outside the records (nothing written).
int GetServoError(int n, int column, int *proc, int *disp, char *buf);

// Makes `text` the current servo error n; an empty text reads "??". Returns 0.
int SetServoError(int n, const char *text);

// Copies line k of the servo text table (-k for a negative k) into buf (kServoTextSize bytes).
void GetServoErrorText(std::int16_t k, char *buf);

// Prints every record with its composed text on standard output.
void DumpServoError();
