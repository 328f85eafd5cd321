/*
 * Builds response lines in the same order each time: Head writes the tag and the kind character,
 * the body is appended, and Finish replaces bytes outside 32..126 and adds CR LF. Numbers pass
 * through FormatNumber, strings through Quote, and Arg trees are rendered recursively by Render
 * and RenderList into the text of data lines.
 */
#include "suite/kvdme/response.h"

#include <charconv>
#include <cmath>

namespace kvdme {

namespace {

// Below this limit fixed notation holds at most 11 integer digits plus 4 decimals, for example
// 99999999999.9999.
constexpr double kFixedLimit = 1e11;  // 11 integer digits + 4 decimals stay within 16 digits
constexpr int kSignificantDigits = 16;

// Checks ASCII letters directly, so no locale can change the result.
bool IsAlp(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// BasicName {"." BasicName}
bool IsName(std::string_view s) {
    // `start` is true wherever a letter must come next: at the beginning and after each dot.
    bool start = true;
    for (char c : s) {
        if (start) {
            if (!IsAlp(c)) return false;
            start = false;
        } else if (c == '.') {
            start = true;
        } else if (!IsAlp(c) && !IsDigit(c)) {
            return false;
        }
    }
    // Rejects an empty name and a trailing dot: "Tool.GoTo" passes, while "Tool." and "" do not.
    return !start;
}

// The one way out for every line: bytes a line may not carry become '?', then CR LF.
std::string Finish(std::string line) {
    for (char &c : line) {
        const auto u = static_cast<unsigned char>(c);
        // A CR or LF inside a tool name becomes '?', so it cannot split the line; bytes of 0x80
        // and above become '?' as well.
        if (u < 32 || u > 126) c = '?';
    }
    line += "\r\n";
    return line;
}

std::string Head(Tag tag, char kind) {
    std::string s = FormatTag(tag);
    s += ' ';
    s += kind;
    return s;
}

// Drops trailing zeros of the fraction, and the point when nothing follows it.
void TrimFraction(std::string *s) {
    // Without this guard a number with no point, such as "100", would lose its zeros and become
    // "1".
    if (s->find('.') == std::string::npos) return;
    while (s->back() == '0')
        s->pop_back();
    if (s->back() == '.') s->pop_back();
}

}  // namespace

std::string AckLine(Tag tag) {
    return Finish(Head(tag, '&'));
}
std::string CompleteLine(Tag tag) {
    return Finish(Head(tag, '%'));
}

std::string DataLine(Tag tag, std::string_view data) {
    std::string s = Head(tag, '#');
    s += ' ';
    s += data;
    return Finish(std::move(s));
}

std::string ErrorLine(Tag tag, const ErrorInfo &error, std::string_view method) {
    std::string s = Head(tag, '!');
    s += " Error(";
    // Severities above 9 are sent as 9, so F1 stays a single digit.
    s += static_cast<char>('0' + (error.severity <= 9 ? error.severity : 9));
    s += ", ";
    char number[4];
    // Fills the four digits from the right, with leading zeros: 6 gives "0006", 2500 gives "2500",
    // 12345 gives "2345".
    for (int i = 3, n = error.number % 10000; i >= 0; --i, n /= 10)
        number[i] = static_cast<char>('0' + n % 10);
    s.append(number, 4);
    s += ", ";
    // A method that is not a Name, such as "" or "1x", is sent as "Protocol".
    s += IsName(method) ? method : kErrorMethodFallback;
    s += ", ";
    s += Quote(error.text);
    s += ')';
    return Finish(std::move(s));
}

std::string ErrorLine(Tag tag, Err error, std::string_view method) {
    return ErrorLine(tag, Info(error), method);
}

std::string ErrorLine(const LineError &e) {
    return ErrorLine(e.tag, e.error, e.method);
}

std::optional<std::string> FormatNumber(double v, int decimals) {
    if (!std::isfinite(v)) return std::nullopt;
    if (decimals < 0) decimals = 0;
    if (decimals > kMaxDecimals) decimals = kMaxDecimals;
    char buf[64];
    std::to_chars_result r;
    // From 1e11 upward the number uses scientific form with 15 digits after the point, which is 16
    // significant digits.
    const bool fixed = std::fabs(v) < kFixedLimit;
    if (fixed) {
        // For example, 99.93 with 4 decimals gives "99.9300", which is trimmed to "99.93"; 100
        // gives "100.0000", which becomes "100".
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    } else {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, kSignificantDigits - 1);
    }
    std::string s(buf, r.ptr);
    if (fixed) {
        TrimFraction(&s);
        // A value such as -0.00001 rounds to "-0.0000", which trims to "-0" and is then sent as
        // "0".
        if (s == "-0") s = "0";
    } else {
        // For example, 1.5e12 gives "1.500000000000000e+12"; only the mantissa is trimmed, so the
        // result is "1.5e+12".
        const std::size_t e = s.find('e');
        std::string mantissa = s.substr(0, e);
        TrimFraction(&mantissa);
        s = mantissa + s.substr(e);
    }
    return s;
}

std::string Quote(std::string_view text) {
    std::string s;
    s.reserve(text.size() + 2);
    s += '"';
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // A double quote is replaced because the String has no escape for it.
        s += (u < 32 || u > 126 || c == '"') ? '?' : c;
    }
    s += '"';
    return s;
}

std::optional<Arg> NumberArg(double v, int decimals) {
    auto text = FormatNumber(v, decimals);
    if (!text) return std::nullopt;
    Arg a;
    a.kind = ArgKind::kNumber;
    a.text = std::move(*text);
    // Keeps the formatted text for output and the value for code that reads it.
    a.number = v;
    return a;
}

Arg StringArg(std::string_view text) {
    Arg a;
    a.kind = ArgKind::kString;
    a.text = std::string(text);
    return a;
}

Arg NameArg(std::string_view name) {
    Arg a;
    a.kind = ArgKind::kName;
    a.text = std::string(name);
    return a;
}

Arg CallArg(std::string_view name, std::vector<Arg> args) {
    Arg a;
    a.kind = ArgKind::kCall;
    a.call = Call{std::string(name), std::move(args)};
    return a;
}

std::string Render(const Arg &a) {
    switch (a.kind) {
        case ArgKind::kString:
            return Quote(a.text);
        case ArgKind::kCall:
            return Render(a.call);
        // Written as a tag built from event_tag, using FormatTag.
        case ArgKind::kEventTag:
            return FormatTag(Tag{true, a.event_tag});
        case ArgKind::kNumber:
        case ArgKind::kName:
            break;
    }
    // Numbers and names are sent exactly as their stored text.
    return a.text;
}

std::string Render(const Call &c) {
    // Nested calls recurse: CallArg("X", {NumberArg(99.93)}) renders as "X(99.93)".
    return c.name + "(" + RenderList(c.args) + ")";
}

std::string RenderList(const std::vector<Arg> &items) {
    std::string s;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) s += ", ";
        s += Render(items[i]);
    }
    return s;
}

}  // namespace kvdme
