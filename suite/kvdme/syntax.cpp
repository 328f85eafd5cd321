/*
 * Reads one command line into a tag and a tree of calls, or into the LineError that answers it.
 * ParseLine checks the characters, then the tag and the space in column 6, then reads the method
 * name. Parser::structure then scans the rest for quotes, balanced parentheses and depth before
 * Parser::args builds the argument tree, and the argument reader relies on that earlier scan, e.g.
 * to find a string's closing quote. Last, the name is looked up in the method table to refuse
 * arguments' names, dotted names, unsupported commands and event tags on commands outside the fast
 * queue. ReadLine answers frames the framer has already marked faulty, recovering their tag and
 * method name where it can.
 */
#include "suite/kvdme/syntax.h"

#include <charconv>
#include <system_error>

namespace kvdme {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsAlp(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsPrintable(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 32 && u <= 126;
}

// Four digits: the number, else -1.
int FourDigits(std::string_view s) {
    // Exactly four characters: "0553" gives 553, while "055" and "05a3" give -1.
    if (s.size() != 4) return -1;
    int n = 0;
    for (char c : s) {
        if (!IsDigit(c)) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The Name at the front of `s` (BasicName {"." BasicName}); empty when `s` does not start with a letter.
// A dot not followed by a letter is left out.
std::string_view LeadingName(std::string_view s) {
    // Example: "Ab1.Cd(" gives "Ab1.Cd", "Ab.1" gives "Ab" and "1Ab" gives an empty name.
    std::size_t n = 0;
    while (n < s.size() && IsAlp(s[n])) {
        ++n;
        while (n < s.size() && (IsAlp(s[n]) || IsDigit(s[n])))
            ++n;
        // Only a dot followed by a letter continues the name; the outer loop then takes that
        // letter as the start of the next BasicName.
        if (n + 1 < s.size() && s[n] == '.' && IsAlp(s[n + 1])) {
            ++n;
        } else {
            break;
        }
    }
    return s.substr(0, n);
}

// Reads the method call of a command line, from column 7 on.
class Parser {
  public:
    // Holds a view of the line from column 7 on, so messages add 7 to a position to give its
    // column; the line must outlive the parser.
    explicit Parser(std::string_view s) : s_(s) {}

    // The first fault of the call's structure (see the table in syntax.h), or none.
    std::optional<LineError> structure(std::size_t open) const;

    std::string_view name() {
        const std::string_view n = LeadingName(s_.substr(pos_));
        pos_ += n.size();
        return n;
    }
    void spaces() {
        while (pos_ < s_.size() && s_[pos_] == ' ')
            ++pos_;
    }
    bool eat(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // '\0' stands for the end of the line; the line itself holds no NUL, because ParseLine refused
    // every character below 32 before building a parser.
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    std::size_t pos() const { return pos_; }

    // The arguments after a "(" up to and including its ")". False with why() on a bad argument.
    bool args(Call *call);
    const std::string &why() const { return why_; }

  private:
    bool arg(Arg *out);
    bool number(Arg *out);
    bool fail(std::string what) {
        why_ = std::move(what) + " at column " + std::to_string(pos_ + 7);
        return false;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string why_;
};

// Scans from the '(' after the name without building anything. Quoted text is skipped whole, so
// parentheses inside a string do not count, and the scan stops at the ')' that brings the depth
// back to zero. Example: (a(b),")") reaches depth 2, its quoted ')' is skipped, and its last
// character closes the call, giving none.
std::optional<LineError> Parser::structure(std::size_t open) const {
    int depth = 0;
    int deepest = 0;
    for (std::size_t i = open; i < s_.size(); ++i) {
        const char c = s_[i];
        if (c == '"') {
            const std::size_t close = s_.find('"', i + 1);
            if (close == std::string_view::npos) {
                return LineError{{}, Err::kProtocolError, {}, "string without its closing quote"};
            }
            i = close;
        } else if (c == '(') {
            ++depth;
            if (depth > deepest) deepest = depth;
        } else if (c == ')') {
            // The scan starts on the '(' the caller has just eaten, so the depth is 1 after the
            // first character and its first return to zero is the call's own ')'.
            if (--depth == 0) {
                if (i + 1 != s_.size())
                    return LineError{{}, Err::kProtocolError, {}, "characters after the final ')'"};
                // Depth is judged only once the whole line balances, so a line that is both
                // unbalanced and too deep is a protocol error.
                if (deepest > kMaxNesting)
                    return LineError{{}, Err::kIncorrectArguments, {}, "calls nested too deep"};
                return std::nullopt;
            }
        }
    }
    // Reached when the text ends with the depth still above zero, e.g. after (a(b).
    return LineError{{}, Err::kProtocolError, {}, "a '(' without its ')'"};
}

// Reads comma-separated arguments until the ')' that closes this list, recursing through arg for
// nested calls. An empty list is accepted only right after the '(', spaces allowed: in (1,) arg
// finds ')' where an argument must start and fails.
bool Parser::args(Call *call) {
    spaces();
    if (eat(')')) return true;
    for (;;) {
        Arg a;
        if (!arg(&a)) return false;
        call->args.push_back(std::move(a));
        spaces();
        if (eat(')')) return true;
        if (!eat(',')) return fail("',' or ')' expected");
        spaces();
    }
}

bool Parser::arg(Arg *out) {
    const char c = peek();
    if (c == '"') {
        const std::size_t close = s_.find('"', pos_ + 1);  // there is one: the structure was checked
        out->kind = ArgKind::kString;
        out->text = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
        return true;
    }
    // A leading sign, digit or dot sends the word to number; any other argument must start with a
    // quote or a letter.
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') return number(out);
    if (!IsAlp(c)) return fail("no argument");

    const std::string_view n = name();
    const std::size_t after = pos_;
    spaces();
    // Spaces may stand between a name and its '('. When no '(' follows, pos_ goes back to the end
    // of the name, so those spaces are left for args to skip before ',' or ')'.
    if (eat('(')) {
        out->kind = ArgKind::kCall;
        out->call.name = std::string(n);
        return args(&out->call);  // as deep as structure() let pass
    }
    pos_ = after;
    // Only E followed by exactly four digits is an event tag; Ea553 and E05530 stay names.
    if (n.size() == 5 && n[0] == 'E' && FourDigits(n.substr(1)) >= 0) {
        const int t = FourDigits(n.substr(1));
        if (t == 0) return fail("E0000 is the server's tag");
        out->kind = ArgKind::kEventTag;
        out->event_tag = t;
    } else {
        out->kind = ArgKind::kName;
    }
    out->text = std::string(n);
    return true;
}

// Scans the Number production by hand and converts only afterwards, so the limits on digits and
// exponent get their own messages. Digits before and after the point count together: 12.345 has
// five.
bool Parser::number(Arg *out) {
    const std::size_t start = pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    int digits = 0;
    while (IsDigit(peek()))
        ++pos_, ++digits;
    if (eat('.')) {
        while (IsDigit(peek()))
            ++pos_, ++digits;
    }
    if (digits == 0) return fail("a number without digits");
    if (digits > kMaxNumberDigits) return fail("a number of more than 16 digits");
    bool negative_exponent = false;
    if (peek() == 'E' || peek() == 'e') {
        ++pos_;
        // Only a '-' after the E makes the exponent negative; the flag decides below whether an
        // out-of-range value counts as underflow.
        if (peek() == '+' || peek() == '-') negative_exponent = s_[pos_++] == '-';
        int exp_digits = 0;
        while (IsDigit(peek()))
            ++pos_, ++exp_digits;
        if (exp_digits == 0 || exp_digits > 3) return fail("an exponent of no or more than three digits");
    }
    const char next = peek();
    // A number must end at a space, a comma or a ')': in 1.2.3 the scan stops at the second dot
    // and fails here.
    if (next != ' ' && next != ',' && next != ')')
        return fail("a number followed by '" + std::string(1, next) + "'");

    std::string_view text = s_.substr(start, pos_ - start);
    std::string_view digits_text = text[0] == '+' ? text.substr(1) : text;  // from_chars takes no '+'
    double v = 0;
    const auto r = std::from_chars(digits_text.data(), digits_text.data() + digits_text.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // With at most 16 digits only the exponent can leave the range: below it the value is 0.
        if (!negative_exponent) return fail("a number beyond the range of a double");
        // An underflow becomes a zero that keeps the written sign: -1e-999 reads as -0.0.
        v = text[0] == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != digits_text.data() + digits_text.size()) {
        return fail("a number that does not read");
    }
    out->kind = ArgKind::kNumber;
    out->text = std::string(text);
    out->number = v;
    return true;
}

LineError Refuse(Tag tag, Err e, std::string_view method, std::string detail) {
    return LineError{tag, e, std::string(method), std::move(detail)};
}

}  // namespace

// Command tags are five digits and event tags are E with four digits; 00000 and E0000 are refused
// because they belong to the server. "E0553" gives {true, 553} and "12345" gives {false, 12345},
// while a lower-case e fails the digit test.
std::optional<Tag> ParseClientTag(std::string_view five) {
    if (five.size() != 5) return std::nullopt;
    if (five[0] == 'E') {
        const int n = FourDigits(five.substr(1));
        if (n <= 0) return std::nullopt;
        return Tag{true, n};
    }
    if (!IsDigit(five[0])) return std::nullopt;
    const int n = FourDigits(five.substr(1));
    if (n < 0) return std::nullopt;
    // The first digit is read on its own because FourDigits takes exactly four: 1 and 2345 make
    // 12345.
    const int number = (five[0] - '0') * 10000 + n;
    if (number == 0) return std::nullopt;
    return Tag{false, number};
}

// Writes the number right to left into a fixed width with leading zeros, after an E for event
// tags: {true, 553} gives E0553 and {false, 1} gives 00001.
std::string FormatTag(Tag tag) {
    char buf[8];
    const int width = tag.event ? 4 : 5;
    int n = tag.number;
    char *p = buf;
    if (tag.event) *p++ = 'E';
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    // The length counts the E when there is one: p - buf is 1 for an event tag and 0 otherwise.
    return std::string(buf, static_cast<std::size_t>(p - buf + width));
}

// A frame without a fault is parsed in full. A faulty one is answered from what its first columns
// show: the tag when columns 1..5 read as one, and the method name only when column 6 holds a
// space.
LineResult ReadLine(const Frame &frame) {
    if (frame.fault == Frame::Fault::kNone) return ParseLine(frame.text);
    const std::string_view text = frame.text;
    Tag tag = kServerTag;
    std::string_view method;
    if (const auto t = ParseClientTag(text.substr(0, 5))) {
        tag = *t;
        if (text.size() > 6 && text[5] == ' ') method = LeadingName(text.substr(6));
    }
    if (frame.fault == Frame::Fault::kTooLong) {
        return Refuse(tag, Err::kProtocolError, method, "line longer than 65536 characters");
    }
    return Refuse(tag, Err::kIllegalCharacter, method, "character outside 32..126, or CR or LF alone");
}

// The checks return at the first fault they find, so a line with several faults gets the answer
// for the earliest check.
LineResult ParseLine(std::string_view line) {
    const auto tag = ParseClientTag(line.substr(0, 5));
    for (char c : line) {
        if (!IsPrintable(c)) {
            // An illegal character still carries the line's tag when one was read, unlike the
            // missing-tag case below.
            return Refuse(tag.value_or(kServerTag), Err::kIllegalCharacter, {}, "character outside 32..126");
        }
    }
    if (!tag) return Refuse(kServerTag, Err::kIllegalTag, {}, "no tag in columns 1..5");
    if (line.size() < 6 || line[5] != ' ')
        return Refuse(*tag, Err::kNoSpaceAtPos6, {}, "column 6 is no space");

    Parser p(line.substr(6));
    const std::string_view name = p.name();
    if (name.empty()) return Refuse(*tag, Err::kProtocolError, {}, "no method name at column 7");
    p.spaces();
    // The position of the '(' is kept so that structure scans from it.
    const std::size_t open = p.pos();
    if (!p.eat('(')) return Refuse(*tag, Err::kProtocolError, name, "no '(' after the method name");
    if (auto fault = p.structure(open)) {
        fault->tag = *tag;
        fault->method = std::string(name);
        return *fault;
    }
    CommandLine cmd{*tag, Call{std::string(name), {}}, nullptr};
    // args reads from after the '(' up to the final ')', which structure has already placed at the
    // end of the line.
    if (!p.args(&cmd.call)) return Refuse(*tag, Err::kBadArgument, name, p.why());

    // The name is looked up only after the whole line has parsed, so a malformed line with an
    // unknown command gets a syntax answer rather than 0501.
    const MethodInfo *m = FindMethod(name);
    if (m != nullptr && m->role == Role::kArgument) {
        return Refuse(*tag, Err::kIllegalCommand, name, "an argument's name, not a command");
    }
    if (m == nullptr && name.find('.') != std::string_view::npos) {
        return Refuse(*tag, Err::kIllegalCommand, name, "a dotted name is no command");
    }
    if (m == nullptr || !m->supported)
        return Refuse(*tag, Err::kUnsupportedCommand, name, "command not run here");
    if (tag->event && !IsFastQueue(name)) {
        return Refuse(*tag, Err::kProtocolError, name,
                      "event tag on a command that is not for the fast queue");
    }
    cmd.method = m;
    return cmd;
}

}  // namespace kvdme
