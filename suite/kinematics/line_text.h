// The text conventions that the machine's error file, the compensation map and the cell's certificate
// share: one item per line, '#' starts a comment, words are separated by blanks, tabs or carriage returns,
// numbers are decimal reals spelled as the whole word; and the bounded reading of such a file whole (also
// compd's model file). Header-only: the readers live in libraries that must not depend on each other.
#pragma once

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::kinematics {

// Walks a text line by line. Next() moves to the next line that has words (comments and blank lines are
// skipped) and returns false at the end.
class TextLines {
  public:
    explicit TextLines(std::string_view text) : rest_(text) {}

    bool Next() {
        while (!rest_.empty()) {
            ++number_;
            const std::size_t nl = rest_.find('\n');
            std::string_view line = rest_.substr(0, nl);
            rest_ = nl == std::string_view::npos ? std::string_view{} : rest_.substr(nl + 1);
            if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
                line = line.substr(0, hash);
            Split(line);
            if (!words_.empty()) return true;
        }
        words_.clear();
        return false;
    }

    int number() const { return number_; }  // 1-based number of the current line
    const std::vector<std::string_view> &words() const { return words_; }

  private:
    static bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

    void Split(std::string_view line) {
        words_.clear();
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && Blank(line[i]))
                ++i;
            std::size_t j = i;
            while (j < line.size() && !Blank(line[j]))
                ++j;
            if (j > i) words_.push_back(line.substr(i, j - i));
            i = j;
        }
    }

    std::string_view rest_;
    int number_ = 0;
    std::vector<std::string_view> words_;
};

// A finite real spelled as the whole word.
inline bool ParseReal(std::string_view word, double *out) {
    double v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// An unsigned 64-bit integer spelled as the whole word.
inline bool ParseUnsigned(std::string_view word, std::uint64_t *out) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size()) return false;
    *out = v;
    return true;
}

// A text's reading failed at `line` (0: not at a line) for the reason `message`.
struct TextFault {
    int line = 0;
    std::string message;

    // "line N: message", or the message alone.
    std::string Describe() const {
        return line > 0 ? "line " + std::to_string(line) + ": " + message : message;
    }
};

// What reading a whole text file gave.
enum class ReadStatus {
    kRead,        // *text holds the whole file
    kMissing,     // no such file (*err is ENOENT)
    kUnreadable,  // it could not be opened or read (*err says why)
    kTooLarge,    // longer than the bound: not read further, *text holds no whole file
};

// Reads the file at `path` whole into *text, never more than `max_bytes` and one buffer beyond it (a file
// that says it is a map or a certificate must not be able to take the memory). *err is the errno of a
// failure, 0 otherwise.
inline ReadStatus ReadTextFile(const char *path, std::size_t max_bytes, std::string *text, int *err) {
    text->clear();
    *err = 0;
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        *err = errno;
        return *err == ENOENT ? ReadStatus::kMissing : ReadStatus::kUnreadable;
    }
    char buf[16384];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text->append(buf, got);
        if (text->size() > max_bytes) break;
    }
    const bool failed = std::ferror(f) != 0;
    const int read_err = errno;
    std::fclose(f);
    if (failed) {
        *err = read_err;
        return ReadStatus::kUnreadable;
    }
    return text->size() > max_bytes ? ReadStatus::kTooLarge : ReadStatus::kRead;
}

// Reads the file at `path` (at most `max_mib` MiB) and parses it with `parse(text, out, fault)`, a parser
// that writes *out only when the text is valid: the loader of every file of this kind. A file that cannot
// be read gives line 0 and the system's reason, one that is too large says it is no `what` ("larger than
// 1 MiB, not a certificate"), and a parser's fault gets the path put before it.
template <typename T, typename Parse>
bool LoadTextFile(const std::string &path, std::size_t max_mib, const char *what, Parse parse, T *out,
                  TextFault *fault) {
    std::string text;
    int err = 0;
    switch (ReadTextFile(path.c_str(), max_mib << 20, &text, &err)) {
        case ReadStatus::kMissing:
        case ReadStatus::kUnreadable:
            *fault = {0, path + ": " + std::strerror(err)};
            return false;
        case ReadStatus::kTooLarge:
            *fault = {0, path + ": larger than " + std::to_string(max_mib) + " MiB, not a " + what};
            return false;
        case ReadStatus::kRead:
            break;
    }
    if (!parse(text, out, fault)) {
        fault->message = path + ": " + fault->message;
        return false;
    }
    return true;
}

}  // namespace korvo::kinematics
