// Command lines of the I++ DME interface 1.4.3 (6.1.4, 6.2): the tag, and the method call parsed into a
// small tree.
//
// The grammar read here (6.1.4.2, widened where the text's own examples use more than its productions):
//   CommandLine :== (Tag | ETag) " " Call                    tag in columns 1..5, a space in column 6
//   Call        :== Name {s} "(" {s} [Argument {{s} "," {s} Argument}] {s} ")"
//   Argument    :== String | Number | ETag | Call | Name
//   Name        :== BasicName {"." BasicName}       BasicName :== Alp {Alp | Num}
//   String      :== q {Char} q                      Char: 32..126 but the double quote
//   Number      :== ["+"|"-"] (Num{Num}["."]{Num} | "."Num{Num}) [("E"|"e") ["+"|"-"] Num[Num[Num]]]
//                   with at most 16 digits before the exponent
//   ETag        :== "E" Num Num Num Num             but E0000
// Spaces may stand before and after "(" and ",", and before ")"; nowhere else, and nothing follows the
// last ")". The text is case sensitive.
//
// Choices where the text contradicts itself:
//   - The productions allow only a BasicName as a command and only numbers inside a property's
//     parentheses, but the text's own lines nest further (ScanOnCurve(Format(X(),..,tag), Data(..)),
//     ChangeToolAction(Switch, X(), ..), KeyPress("F1")) and use dotted names (FoundTool.PtMeasPar.Speed()):
//     one recursive Call serves at every level, and a command's name may be dotted (it is then answered
//     as an illegal command, see methods.h).
//   - 9.6 writes GetProp(Part.Temperature) without parentheses: a dotted name is an argument too.
//   - 7.1 shows "00001 StartSession" without parentheses: the productions require them (0008).
//   - String demands at least one character; "" is read as the empty string (harmless, and a tool name
//     the client got from us may be empty).
//   - "E" and four digits as an argument is an event tag (StopDaemon(E0553)), never a name; E0000, the
//     server's own tag, is no argument a client can mean.
//   - An event tag on a command that is not for the fast queue (6.2.1: "Only event commands may be send
//     with an event tag") is answered 0008 under that event tag: 0001 "Illegal tag" goes with E0000 (6.2.1),
//     and the client could not relate that answer to its line.
//
// What is wrong with a line, and the answer (tag: the line's own; E0000 where it has none):
//   fault                                                     error                     tag
//   character outside 32..126, lone CR or LF, 128 bit set     0007 Illegal character    line's, if readable
//   longer than 65536 characters                              0008 Protocol error       line's, if readable
//   columns 1..5 no tag: short, non-digit, 00000, E0000,      0001 Illegal tag          E0000
//     lower-case e, any other first character
//   column 6 not a space, or the line ends after the tag      0002 No space at pos. 6   line's
//   no name at column 7 (a space, a digit, nothing)           0008 Protocol error       line's
//   no "(" after the name                                     0008 Protocol error       line's
//   a string without its closing quote                        0008 Protocol error       line's
//   parentheses that do not balance                           0008 Protocol error       line's
//   anything after the final ")" (spaces included)            0008 Protocol error       line's
//   calls nested deeper than kMaxNesting                      0502 Incorrect arguments  line's
//   within a well-formed list: an argument that is none
//     (a bad number: "1e", "+", ".", "1.2.3", 17 digits,
//     "1e1234"; an empty argument ",,", "(,)", "(1,)";
//     two arguments without a comma; a stray character;
//     E0000; a number beyond the range of a double)          0509 Bad argument         line's
//   event tag on a command that is not for the fast queue    0008 Protocol error       line's
//   name of a command kvdme does not run, or one the text
//     does not know                                           0501 Unsupported command  line's
//   name the text knows only as argument; a dotted name       0507 Illegal command      line's
// The line's structure is checked before its arguments, so a line both broken and with a bad argument is
// a protocol error. 0502 "Incorrect arguments" otherwise stays for the method layer (a wrong count or kind
// of arguments for a method).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "suite/kvdme/errors.h"
#include "suite/kvdme/framer.h"
#include "suite/kvdme/methods.h"

namespace kvdme {

// A command tag 00001..99999, or an event tag E0001..E9999; E0000 is the server's own (unsolicited events,
// and answers to lines without a tag).
struct Tag {
    bool event = true;
    int number = 0;
    bool operator==(const Tag &) const = default;
};
inline constexpr Tag kServerTag{true, 0};

// The tag in `five` (exactly five characters) as a client may send it, or nothing.
std::optional<Tag> ParseClientTag(std::string_view five);
// "00001", "E0553".
std::string FormatTag(Tag tag);

inline constexpr int kMaxNesting = 32;  // calls within calls; the text's deepest is 3
inline constexpr int kMaxNumberDigits = 16;

enum class ArgKind : unsigned char { kNumber, kString, kName, kEventTag, kCall };

struct Arg;
struct Call {
    std::string name;  // BasicName {"." BasicName}
    std::vector<Arg> args;
};
struct Arg {
    ArgKind kind = ArgKind::kName;
    std::string text;   // number as written, string without its quotes, name, event tag; empty for a call
    double number = 0;  // kNumber
    int event_tag = 0;  // kEventTag: 1..9999
    Call call;          // kCall
};

struct CommandLine {
    Tag tag;
    Call call;
    const MethodInfo *method = nullptr;  // its row: a supported command
};

struct LineError {
    Tag tag;  // the tag the answer carries
    Err error;
    std::string method;  // the line's method name where one could be read (the answer's F3), else empty
    std::string detail;  // what was wrong, for the log; not sent
};

using LineResult = std::variant<CommandLine, LineError>;

// A line as the framer hands it out: a faulty frame is answered without parsing it further.
LineResult ReadLine(const Frame &frame);
// A line without its CR LF whose characters are all 32..126.
LineResult ParseLine(std::string_view line);

}  // namespace kvdme
