/*
 * Converts the system's binary data files to editable text and back: line-indexed text tables,
 * servo records, syspar words, sysgen records, the three scan rates and point records, plus a PLY
 * rendering of point records that can only be written. Build parses text into the bytes of a file,
 * and Dump renders a file's bytes as text in the form Build reads; both dispatch on the Kind that
 * KindFromName maps from a name. Every parser stops at the first fault and reports it in *error,
 * prefixed with the line or record it concerns. Zero entries that a dump leaves out come back on
 * build from the gaps and the length header.
 */
#include "tools/kvdata/formats.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ipc/point_record.h"
#include "support/configman.h"
#include "textdb/dbformat.h"

namespace kvdata {
namespace {

constexpr int kMaxSysparWords = 1 << 20;    // a sanity bound; the server reads the first 300
constexpr int kMaxSysgenRecords = 1 << 16;  // a sanity bound
constexpr int kScanrateSize = 24;
// BuildServo demands this line exactly, and DumpServo writes it with the fields in the same order,
// so a dump builds back unchanged.
constexpr char kServoHeader[] = "num,disp_m,disp_a,proc_m,proc_a,tf_no,b_no,axis,text_no";
constexpr char kPointsHeader[] = "x,y,z,i,j,k,stamp";

// --- Small text helpers -------------------------------------------------------------------------------

// The lines of a text; a final line end does not start another line.
std::vector<std::string_view> SplitLines(std::string_view text) {
    // A final '\n' adds no empty line, but "a\n\nb" gives "a", "" and "b", and empty text gives no
    // lines. A '\r' stays at the end of its line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// There is always at least one field: "" gives one empty field and "a,,b" gives three, so a blank
// line inside a CSV body fails the field count.
std::vector<std::string_view> SplitFields(std::string_view line, char sep) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = line.find(sep, start);
        if (end == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
}

// Whitespace-separated words.
std::vector<std::string_view> SplitWords(std::string_view line) {
    // Only spaces and tabs separate words; any other byte, such as '\r', stays in the word and
    // then fails to parse.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The whole text must be one number in T's range. "12x", " 12" and "+12" fail, "-1" fails for an
// unsigned T, and so does any value that overflows T.
template <typename T>
bool ParseInt(std::string_view s, T *v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return ec == std::errc() && p == s.data() + s.size();
}

// Reals follow the same rule: no leading '+' or whitespace, and nothing after the number.
bool ParseReal(std::string_view s, double *v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return ec == std::errc() && p == s.data() + s.size();
}

// The shortest text that reads back as the same double.
void AppendReal(std::string *out, double v) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, static_cast<std::size_t>(p - buf));
}

template <typename T>
void AppendInt(std::string *out, T v) {
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, static_cast<std::size_t>(p - buf));
}

std::string At(std::size_t line) {
    return "line " + std::to_string(line + 1) + ": ";
}

std::string Record(std::size_t n) {
    return "record " + std::to_string(n) + ": ";
}

// Appends the four bytes of v as they lie in memory.
void AppendLe32(std::string *out, std::int32_t v) {
    char b[4];
    std::memcpy(b, &v, sizeof b);
    out->append(b, sizeof b);
}

// memcpy reads from any offset in the file, aligned or not.
std::int32_t LoadLe32(const char *p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// "name=value" with a number before the '=' ("38=1000", "56=text:14"): false when the line has no such
// form. The key "words" or "records" of the header line is handled by the caller.
bool SplitAssignment(std::string_view line, std::string_view *key, std::string_view *value) {
    // Splits at the first '=', so the value may contain more: "56=text:a=b" gives key "56" and
    // value "text:a=b". The key is not checked here.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    *key = line.substr(0, eq);
    *value = line.substr(eq + 1);
    return true;
}

// Refuses a truncated last record of a file of fixed-size records.
bool WholeRecords(std::string_view bin, std::size_t size, const char *what, std::string *error) {
    // The message names the index of the partial record: 40 bytes of 16-byte records give "record
    // 2 is truncated: 8 of 16 bytes".
    if (bin.size() % size == 0) return true;
    *error = std::string(what) + " " + std::to_string(bin.size() / size) +
             " is truncated: " + std::to_string(bin.size() % size) + " of " + std::to_string(size) + " bytes";
    return false;
}

// A header line "words=N" / "records=N" with 0 <= N <= max; *given false when the first line is an entry.
bool ParseLength(const std::vector<std::string_view> &lines, std::string_view key, int max, int *n,
                 bool *given, std::string *error) {
    *given = false;
    // Empty text, or a first line that is not "key=...", means there is no length header, and that
    // line is then parsed as an entry. "words=" with no number, or with one above max, is an
    // error.
    if (lines.empty()) return true;
    std::string_view k, v;
    if (!SplitAssignment(lines[0], &k, &v) || k != key) return true;
    if (!ParseInt(v, n) || *n < 0 || *n > max) {
        *error = At(0) + std::string(key) + " must be 0.." + std::to_string(max);
        return false;
    }
    *given = true;
    return true;
}

// --- Line-indexed database ---------------------------------------------------------------------------

bool BuildLines(std::string_view text, std::string *out, std::string *error) {
    // Input is an optional "count N" line, then "k: text" lines with k rising; missing numbers
    // become empty lines. Output is the 4-byte count, then each line followed by '\n'. "count 5"
    // with "0: A" and "2: C" gives count 5 and "A\n\nC\n\n\n". Without the count line the count is
    // the highest k plus one, here 3.
    std::vector<std::string_view> lines = SplitLines(text);
    std::size_t first = 0;
    int count = 0;
    bool counted = false;
    if (!lines.empty() && lines[0].starts_with("count ")) {
        if (!ParseInt(lines[0].substr(6), &count) || count < 1 || count > kMaxLines) {
            *error = At(0) + "count must be 1.." + std::to_string(kMaxLines);
            return false;
        }
        counted = true;
        first = 1;
    }
    std::vector<std::string_view> entries;
    for (std::size_t i = first; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        std::size_t colon = l.find(':');
        int k = -1;
        // A leading '-' is refused because ParseInt would accept a negative k. colon 0 catches
        // ":text".
        if (colon == std::string_view::npos || colon == 0 || l[0] == '-' ||
            !ParseInt(l.substr(0, colon), &k)) {
            *error = At(i) + "expected \"k: text\" with a line number k";
            return false;
        }
        // entries.size() is one more than the last k, so this refuses both a repeated and a
        // falling line number.
        if (k < static_cast<int>(entries.size())) {
            *error = At(i) + "line number " + std::to_string(k) + " is not above the one before";
            return false;
        }
        if (counted && k >= count) {
            *error = At(i) + "line number " + std::to_string(k) + " is not below the count " +
                     std::to_string(count);
            return false;
        }
        if (k >= kMaxLines) {
            *error = At(i) + "line number " + std::to_string(k) + " is beyond the last line a table holds";
            return false;
        }
        std::string_view t = l.substr(colon + 1);
        // Only one space after the colon is dropped, so "3:  x" keeps " x".
        if (!t.empty() && t[0] == ' ') t.remove_prefix(1);
        if (t.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
            *error = At(i) + "carriage return or zero byte in the text (it would end the line)";
            return false;
        }
        entries.resize(static_cast<std::size_t>(k) + 1);
        entries[static_cast<std::size_t>(k)] = t;
    }
    if (!counted) {
        if (entries.empty()) {
            *error = "no count and no lines";
            return false;
        }
        count = static_cast<int>(entries.size());
    }
    // Pads with empty lines up to the count. When a count is given every k lies below it, so
    // nothing is cut.
    entries.resize(static_cast<std::size_t>(count));
    out->clear();
    AppendLe32(out, count);
    for (std::string_view t : entries) {
        out->append(t);
        out->push_back('\n');
    }
    return true;
}

bool DumpLines(std::string_view bin, std::string *out, std::string *error) {
    if (bin.size() < static_cast<std::size_t>(kLineDbCountSize)) {
        *error = "shorter than the 4-byte line count";
        return false;
    }
    std::int32_t count = LoadLe32(bin.data());
    if (count < 1 || count > kMaxLines) {
        *error = "line count " + std::to_string(count) + " outside 1.." + std::to_string(kMaxLines);
        return false;
    }
    // Indexed exactly as the loader does, so the dump shows the lines the system sees.
    std::string text(bin.substr(kLineDbCountSize));
    std::vector<std::int32_t> arr(static_cast<std::size_t>(count));
    int n = IndexLines(text.data(), text.size(), count, arr.data());
    out->clear();
    *out += "count " + std::to_string(count) + "\n";
    for (int k = 0; k < n; ++k) {
        const char *line = text.c_str() + arr[static_cast<std::size_t>(k)];
        // Empty lines are left out of the dump; the count line written above restores them when
        // the dump is built again.
        if (*line == '\0') continue;
        AppendInt(out, k);
        *out += ": ";
        *out += line;
        out->push_back('\n');
    }
    return true;
}

// --- Servo records -----------------------------------------------------------------------------------

bool BuildServo(std::string_view text, std::string *out, std::string *error) {
    std::vector<std::string_view> lines = SplitLines(text);
    if (lines.empty() || lines[0] != kServoHeader) {
        *error = At(0) + "expected the header " + kServoHeader;
        return false;
    }
    out->clear();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string_view> f = SplitFields(lines[i], ',');
        if (f.size() != 9) {
            *error = At(i) + "expected 9 fields, found " + std::to_string(f.size());
            return false;
        }
        // num is compared with the record's index, so a row can be neither skipped nor moved.
        std::int64_t num;
        if (!ParseInt(f[0], &num) || num != static_cast<std::int64_t>(i - 1)) {
            *error = At(i) + "num must be " + std::to_string(i - 1) + ", the record's index";
            return false;
        }
        std::int16_t v[8];
        // Fields 2..9 must each fit std::int16_t, so "40000" fails.
        for (int c = 0; c < 8; ++c) {
            if (!ParseInt(f[static_cast<std::size_t>(c) + 1], &v[c])) {
                *error = At(i) + "field " + std::to_string(c + 2) + " is not a 16-bit integer";
                return false;
            }
        }
        // The brace order follows the header, and the record's bytes are appended as they lie in
        // memory. A header with no rows builds an empty file.
        ServoRec r{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
        out->append(reinterpret_cast<const char *>(&r), sizeof r);
    }
    return true;
}

bool DumpServo(std::string_view bin, std::string *out, std::string *error) {
    // A partial last record is refused here.
    if (!WholeRecords(bin, kServoRecSize, "record", error)) return false;
    out->assign(kServoHeader);
    out->push_back('\n');
    for (std::size_t n = 0; n < bin.size() / kServoRecSize; ++n) {
        ServoRec r;
        std::memcpy(&r, bin.data() + n * kServoRecSize, sizeof r);
        AppendInt(out, n);
        for (std::int16_t v : {r.disp_m, r.disp_a, r.proc_m, r.proc_a, r.tf_no, r.b_no, r.axis, r.text_no}) {
            out->push_back(',');
            AppendInt(out, v);
        }
        out->push_back('\n');
    }
    return true;
}

// --- syspar.bin --------------------------------------------------------------------------------------

bool BuildSyspar(std::string_view text, std::string *out, std::string *error) {
    // "words=N" is optional; each "n=value" sets word n, and skipped words stay 0. "words=4" with
    // "1=7" gives the words 0, 7, 0, 0, which is 16 bytes. Without the header the table ends at
    // the highest n, here after 2 words.
    std::vector<std::string_view> lines = SplitLines(text);
    int words = 0;
    bool given;
    if (!ParseLength(lines, "words", kMaxSysparWords, &words, &given, error)) return false;
    std::vector<std::int32_t> table;
    for (std::size_t i = given ? 1 : 0; i < lines.size(); ++i) {
        std::string_view k, v;
        int n;
        std::int32_t value;
        if (!SplitAssignment(lines[i], &k, &v) || !ParseInt(k, &n) || n < 0) {
            *error = At(i) + "expected word=value with a word number";
            return false;
        }
        if (n < static_cast<int>(table.size())) {
            *error = At(i) + "word " + std::to_string(n) + " is not above the one before";
            return false;
        }
        // With a header, n must lie below N.
        if ((given && n >= words) || n >= kMaxSysparWords) {
            *error = At(i) + "word " + std::to_string(n) +
                     " lies beyond words=" + std::to_string(given ? words : kMaxSysparWords);
            return false;
        }
        if (!ParseInt(v, &value)) {
            *error = At(i) + "the value is not a 32-bit integer";
            return false;
        }
        table.resize(static_cast<std::size_t>(n) + 1);
        table.back() = value;
    }
    // Pads with zero words up to N; every n is below N, so nothing is cut.
    if (given) table.resize(static_cast<std::size_t>(words));
    out->clear();
    for (std::int32_t w : table)
        AppendLe32(out, w);
    return true;
}

bool DumpSyspar(std::string_view bin, std::string *out, std::string *error) {
    if (!WholeRecords(bin, 4, "word", error)) return false;
    std::size_t words = bin.size() / 4;
    *out = "words=" + std::to_string(words) + "\n";
    for (std::size_t n = 0; n < words; ++n) {
        std::int32_t v = LoadLe32(bin.data() + 4 * n);
        // Zero words are left out, and the words= line restores them on build. Eight zero bytes
        // dump as "words=2" alone.
        if (v == 0) continue;
        AppendInt(out, n);
        out->push_back('=');
        AppendInt(out, v);
        out->push_back('\n');
    }
    return true;
}

// --- sysgen.bin --------------------------------------------------------------------------------------

enum class View { kUnknown, kInt, kText };

// The view this system gives index i: the language and the indexes with a built-in default. The
// defaults are asked of the configuration module itself (nothing is loaded in this tool, so every lookup
// takes the default path).
View ViewOf(int i) {
    // Index 0 always reads as an integer. For any other index, a ConfErr of 0 after IntConf(i)
    // selects the integer view; otherwise a non-null TextConf(i) selects text. IntConf is called
    // only to set ConfErr.
    if (i == 0) return View::kInt;
    IntConf(i);
    if (ConfErr == 0) return View::kInt;
    if (TextConf(i) != nullptr) return View::kText;
    return View::kUnknown;
}

// True when the bytes from `from` to the end are all zero; ZeroFrom(r, 0) tests the whole record.
bool ZeroFrom(const unsigned char *r, int from) {
    return std::all_of(r + from, r + kSysgenRecordSize, [](unsigned char c) { return c == 0; });
}

// Length of the record's text when it is one: printable characters (ASCII only, or also the bytes above
// it), then only zero bytes. -1 otherwise.
int TextLength(const unsigned char *r, bool ascii) {
    // "abc" followed by zeros gives 3. A record that starts with zero, has no zero at all, or has
    // a non-zero byte after its first zero gives -1.
    int n = 0;
    while (n < kSysgenRecordSize && r[n] != 0) {
        if (r[n] < 0x20 || r[n] == 0x7f || (ascii && r[n] > 0x7f)) return -1;
        ++n;
    }
    if (n == 0 || n == kSysgenRecordSize || !ZeroFrom(r, n)) return -1;
    return n;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseSysgenValue(std::string_view v, unsigned char *r, std::string *why) {
    // The memset zeroes every byte the value does not cover. An int fills bytes 0-3 and a real
    // bytes 0-7; a text fills at most bytes 0-62, so it always keeps a terminating zero.
    std::memset(r, 0, kSysgenRecordSize);
    if (v.starts_with("int:")) {
        std::int32_t i;
        // The comma operator sets *why, then returns false.
        if (!ParseInt(v.substr(4), &i)) return *why = "not a 32-bit integer", false;
        std::memcpy(r, &i, sizeof i);
    } else if (v.starts_with("real:")) {
        double d;
        if (!ParseReal(v.substr(5), &d)) return *why = "not a real number", false;
        std::memcpy(r, &d, sizeof d);
    } else if (v.starts_with("text:")) {
        std::string_view t = v.substr(5);
        if (t.size() >= static_cast<std::size_t>(kSysgenRecordSize)) {
            return *why = "text longer than 63 characters", false;
        }
        for (char c : t) {
            auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f) return *why = "control character in the text", false;
        }
        std::memcpy(r, t.data(), t.size());
    } else if (v.starts_with("hex:")) {
        std::string_view h = v.substr(4);
        if (h.empty() || h.size() % 2 != 0 || h.size() > 2 * static_cast<std::size_t>(kSysgenRecordSize)) {
            return *why = "hex needs 1 to 64 bytes, two digits each", false;
        }
        // Takes two digits per byte, in either case: "hex:0a1B" sets r[0] = 0x0a and r[1] = 0x1b.
        for (std::size_t b = 0; b < h.size() / 2; ++b) {
            int hi = HexDigit(h[2 * b]), lo = HexDigit(h[2 * b + 1]);
            if (hi < 0 || lo < 0) return *why = "not a hex digit", false;
            r[b] = static_cast<unsigned char>(hi * 16 + lo);
        }
    } else {
        return *why = "expected int:, real:, text: or hex: after the '='", false;
    }
    return true;
}

// Works like BuildSyspar, with whole records in place of words, so gaps become all-zero records.
// "records=3" with "1=int:5" gives a zero record, then a record with 5 in bytes 0-3, then another
// zero record.
bool BuildSysgen(std::string_view text, std::string *out, std::string *error) {
    std::vector<std::string_view> lines = SplitLines(text);
    int records = 0;
    bool given;
    if (!ParseLength(lines, "records", kMaxSysgenRecords, &records, &given, error)) return false;
    std::string bin;
    int next = 0;
    for (std::size_t i = given ? 1 : 0; i < lines.size(); ++i) {
        std::string_view k, v;
        int idx;
        if (!SplitAssignment(lines[i], &k, &v) || !ParseInt(k, &idx) || idx < 0) {
            *error = At(i) + "expected index=view:value with a record index";
            return false;
        }
        if (idx < next) {
            *error = At(i) + "record " + std::to_string(idx) + " is not above the one before";
            return false;
        }
        if ((given && idx >= records) || idx >= kMaxSysgenRecords) {
            *error = At(i) + "record " + std::to_string(idx) +
                     " lies beyond records=" + std::to_string(given ? records : kMaxSysgenRecords);
            return false;
        }
        unsigned char r[kSysgenRecordSize];
        std::string why;
        if (!ParseSysgenValue(v, r, &why)) {
            *error = At(i) + why;
            return false;
        }
        // Pads with zero records up to idx, then appends record idx; next rules out repeats.
        bin.resize(static_cast<std::size_t>(idx) * kSysgenRecordSize, '\0');
        bin.append(reinterpret_cast<const char *>(r), sizeof r);
        next = idx + 1;
    }
    if (given) bin.resize(static_cast<std::size_t>(records) * kSysgenRecordSize, '\0');
    *out = std::move(bin);
    return true;
}

// Tries the forms in order. Each form is taken only when the bytes after it are zero, so
// ParseSysgenValue's zero fill restores them on build. An integer view with bytes past 3 set, or a
// text view whose bytes are not text, falls through to hex.
void AppendSysgenRecord(std::string *out, int i, const unsigned char *r) {
    View view = ViewOf(i);
    // Bytes of a real often look like text beyond ASCII: a guess takes ASCII only.
    int text = TextLength(r, view == View::kUnknown);
    std::int32_t iv;
    std::memcpy(&iv, r, sizeof iv);
    AppendInt(out, i);
    out->push_back('=');
    bool as_int = ZeroFrom(r, 4);
    if (view == View::kInt && as_int) {
        *out += "int:";
        AppendInt(out, iv);
    } else if (text > 0 && (view == View::kText || (view == View::kUnknown && text >= 3))) {
        *out += "text:";
        // This is reached for a text view, or for an unknown one with at least 3 characters. Two
        // letters followed by zeros in an unknown view print as int: instead.
        out->append(reinterpret_cast<const char *>(r), static_cast<std::size_t>(text));
    } else if (view == View::kUnknown && as_int) {
        *out += "int:";
        AppendInt(out, iv);
    } else if (view == View::kUnknown && ZeroFrom(r, 8)) {
        double d;
        std::memcpy(&d, r, sizeof d);
        *out += "real:";
        AppendReal(out, d);
    } else {
        static const char kHex[] = "0123456789abcdef";
        // Trailing zeros are trimmed, keeping at least one byte, so a record with only byte 0 set
        // prints two hex digits.
        int used = kSysgenRecordSize;
        while (used > 1 && r[used - 1] == 0)
            --used;
        *out += "hex:";
        for (int b = 0; b < used; ++b) {
            out->push_back(kHex[r[b] >> 4]);
            out->push_back(kHex[r[b] & 15]);
        }
    }
    out->push_back('\n');
}

bool DumpSysgen(std::string_view bin, std::string *out, std::string *error) {
    if (!WholeRecords(bin, kSysgenRecordSize, "record", error)) return false;
    std::size_t records = bin.size() / kSysgenRecordSize;
    *out = "records=" + std::to_string(records) + "\n";
    for (std::size_t i = 0; i < records; ++i) {
        const auto *r = reinterpret_cast<const unsigned char *>(bin.data()) + i * kSysgenRecordSize;
        // All-zero records are left out, and records= restores them.
        if (ZeroFrom(r, 0)) continue;
        AppendSysgenRecord(out, static_cast<int>(i), r);
    }
    return true;
}

// --- SCANRATEFILE ------------------------------------------------------------------------------------

bool BuildScanrate(std::string_view text, std::string *out, std::string *error) {
    std::vector<std::string_view> lines = SplitLines(text);
    if (lines.size() != 1) {
        *error = At(lines.empty() ? 0 : 1) + "expected exactly one line of three reals";
        return false;
    }
    std::vector<std::string_view> w = SplitWords(lines[0]);
    double v[3];
    if (w.size() != 3 || !ParseReal(w[0], &v[0]) || !ParseReal(w[1], &v[1]) || !ParseReal(w[2], &v[2])) {
        *error = At(0) + "expected three reals";
        return false;
    }
    // Writes the three doubles as they lie in memory.
    out->assign(reinterpret_cast<const char *>(v), sizeof v);
    return true;
}

bool DumpScanrate(std::string_view bin, std::string *out, std::string *error) {
    if (bin.size() != static_cast<std::size_t>(kScanrateSize)) {
        *error = "expected 24 bytes (three reals), found " + std::to_string(bin.size());
        return false;
    }
    double v[3];
    std::memcpy(v, bin.data(), sizeof v);
    out->clear();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) out->push_back(' ');
        AppendReal(out, v[i]);
    }
    out->push_back('\n');
    return true;
}

// --- Point records -----------------------------------------------------------------------------------

bool BuildPoints(std::string_view text, std::string *out, std::string *error) {
    std::vector<std::string_view> lines = SplitLines(text);
    if (lines.empty() || lines[0] != kPointsHeader) {
        *error = At(0) + "expected the header " + kPointsHeader;
        return false;
    }
    out->clear();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string_view> f = SplitFields(lines[i], ',');
        if (f.size() != 7) {
            *error = At(i) + "expected 7 fields, found " + std::to_string(f.size());
            return false;
        }
        // Zero-initialised, so the bytes that LoadPoints requires to be zero are zero.
        PointRecord p{};
        double *reals[6] = {&p.xyz[0], &p.xyz[1], &p.xyz[2], &p.ijk[0], &p.ijk[1], &p.ijk[2]};
        for (int c = 0; c < 6; ++c) {
            if (!ParseReal(f[static_cast<std::size_t>(c)], reals[c])) {
                *error = At(i) + "field " + std::to_string(c + 1) + " is not a real number";
                return false;
            }
        }
        // stamp is parsed with its own type, so a '-' or a value out of its range fails.
        if (!ParseInt(f[6], &p.stamp)) {
            *error = At(i) + "the stamp is not an unsigned 32-bit integer";
            return false;
        }
        out->append(reinterpret_cast<const char *>(&p), sizeof p);
    }
    return true;
}

bool LoadPoints(std::string_view bin, std::vector<PointRecord> *points, std::string *error) {
    if (!WholeRecords(bin, PointSize, "record", error)) return false;
    points->resize(bin.size() / PointSize);
    for (std::size_t n = 0; n < points->size(); ++n) {
        PointRecord &p = (*points)[n];
        std::memcpy(&p, bin.data() + n * PointSize, sizeof p);
        // BuildPoints leaves these at the zero of p{}, so every record it builds passes this
        // check.
        if (p.zero48 != 0 || p.zero52 != 0 || p.zero60 != 0 || p.zero62[0] != 0 || p.zero62[1] != 0) {
            *error = Record(n) + "the bytes 48-55 and 60-63 must be zero";
            return false;
        }
    }
    return true;
}

bool DumpPoints(std::string_view bin, std::string *out, std::string *error) {
    std::vector<PointRecord> points;
    if (!LoadPoints(bin, &points, error)) return false;
    out->assign(kPointsHeader);
    out->push_back('\n');
    // Each real is followed by a comma, and the stamp ends the row, matching kPointsHeader.
    for (const PointRecord &p : points) {
        for (double v : {p.xyz[0], p.xyz[1], p.xyz[2], p.ijk[0], p.ijk[1], p.ijk[2]}) {
            AppendReal(out, v);
            out->push_back(',');
        }
        AppendInt(out, p.stamp);
        out->push_back('\n');
    }
    return true;
}

// Writes an ASCII PLY file with xyz as the vertex and ijk as its normal. The stamp is not written,
// and Build refuses this kind.
bool DumpPly(std::string_view bin, std::string *out, std::string *error) {
    std::vector<PointRecord> points;
    if (!LoadPoints(bin, &points, error)) return false;
    *out =
        "ply\n"
        "format ascii 1.0\n"
        "comment korvo point records: position in mm, approach direction as normal\n"
        "element vertex " +
        std::to_string(points.size()) +
        "\n"
        "property double x\nproperty double y\nproperty double z\n"
        "property double nx\nproperty double ny\nproperty double nz\n"
        "end_header\n";
    for (const PointRecord &p : points) {
        const double v[6] = {p.xyz[0], p.xyz[1], p.xyz[2], p.ijk[0], p.ijk[1], p.ijk[2]};
        for (int c = 0; c < 6; ++c) {
            if (c > 0) out->push_back(' ');
            AppendReal(out, v[c]);
        }
        out->push_back('\n');
    }
    return true;
}

struct KindName {
    const char *name;
    Kind kind;
};
// Names match exactly, including case.
constexpr KindName kKinds[] = {
    {"lines", Kind::kLines},   {"servo", Kind::kServo},       {"syspar", Kind::kSyspar},
    {"sysgen", Kind::kSysgen}, {"scanrate", Kind::kScanrate}, {"points", Kind::kPoints},
    {"ply", Kind::kPly},
};

}  // namespace

// On no match *kind is left unchanged.
bool KindFromName(std::string_view name, Kind *kind) {
    for (const KindName &k : kKinds) {
        if (name == k.name) {
            *kind = k.kind;
            return true;
        }
    }
    return false;
}

bool CanBuild(Kind kind) {
    return kind != Kind::kPly;
}

bool Build(Kind kind, std::string_view text, std::string *out, std::string *error) {
    switch (kind) {
        case Kind::kLines:
            return BuildLines(text, out, error);
        case Kind::kServo:
            return BuildServo(text, out, error);
        case Kind::kSyspar:
            return BuildSyspar(text, out, error);
        case Kind::kSysgen:
            return BuildSysgen(text, out, error);
        case Kind::kScanrate:
            return BuildScanrate(text, out, error);
        case Kind::kPoints:
            return BuildPoints(text, out, error);
        case Kind::kPly:
            break;
    }
    *error = "this kind is written only";
    return false;
}

bool Dump(Kind kind, std::string_view bin, std::string *out, std::string *error) {
    switch (kind) {
        case Kind::kLines:
            return DumpLines(bin, out, error);
        case Kind::kServo:
            return DumpServo(bin, out, error);
        case Kind::kSyspar:
            return DumpSyspar(bin, out, error);
        case Kind::kSysgen:
            return DumpSysgen(bin, out, error);
        case Kind::kScanrate:
            return DumpScanrate(bin, out, error);
        case Kind::kPoints:
            return DumpPoints(bin, out, error);
        case Kind::kPly:
            return DumpPly(bin, out, error);
    }
    // Reached only by a Kind value that no case names; *error is left untouched.
    return false;
}

}  // namespace kvdata
