// The two file formats of the database directory, shared by the loaders and the data tool kvdata.
//
// Line-indexed text file (_errmsg.data, _servo.data, ...):
//
//   off  width  content
//     0  i32    N, the number of lines to index (at most kMaxLines)
//     4  rest   the text: lines ended by one line-end character each, LF or CR
//
// Every LF and every CR ends one line, so a CR LF pair ends a line and then an empty one; a zero byte ends
// a line too. Line 0 starts at the first byte after the count.
//
// Servo records (DBservo.data): 16-byte records without a header, record n at byte 16 n; a partial last
// record is never addressed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/format.h"  // little-endian host, asserted once for every format of the suite

inline constexpr int kLineDbCountSize = 4;  // bytes of the count in front of the text
inline constexpr int kMaxLines = 32767;     // the table counts its lines in an i16

// True for the characters that end a line of a line-indexed file.
inline bool IsLineEnd(char c) {
    return c == '\n' || c == '\r' || c == '\0';
}

// Indexes the lines of `text` (`len` bytes; text[len] must be a zero byte). arr[0] = 0, and each further
// entry is the offset of the byte after the next line end. The LF or CR that ends an indexed line, the
// last one included, is replaced by a zero byte. Stops after `want` entries, or when the text is used up:
// no entry lies beyond text[len], so every entry names a zero-terminated line inside the buffer. `arr` holds
// at least max(want, 1) entries. Returns the number of entries filled (at least 1).
int IndexLines(char *text, std::size_t len, int want, std::int32_t *arr);

// One servo record. axis: 1..4 prefix "X ", "Y ", "Z ", "W "; negative: the text is followed by " %d"
// with the absolute value; other values: neither. text_no <= 0: no text, the fallback "TF%02d B%d".
struct ServoRec {
    std::int16_t disp_m;   // display code, column m
    std::int16_t disp_a;   // display code, column a
    std::int16_t proc_m;   // processing code, column m
    std::int16_t proc_a;   // processing code, column a
    std::int16_t tf_no;    // TF number of the fallback text
    std::int16_t b_no;     // B number of the fallback text
    std::int16_t axis;     // axis prefix or numbered suffix
    std::int16_t text_no;  // line of the servo text table
};
inline constexpr int kServoRecSize = 16;
static_assert(sizeof(ServoRec) == kServoRecSize);
static_assert(offsetof(ServoRec, disp_m) == 0);
static_assert(offsetof(ServoRec, disp_a) == 2);
static_assert(offsetof(ServoRec, proc_m) == 4);
static_assert(offsetof(ServoRec, proc_a) == 6);
static_assert(offsetof(ServoRec, tf_no) == 8);
static_assert(offsetof(ServoRec, b_no) == 10);
static_assert(offsetof(ServoRec, axis) == 12);
static_assert(offsetof(ServoRec, text_no) == 14);
