// Response lines of the I++ DME interface 1.4.3 (6.2.2.2, 6.1.4.2, 8.1), each ended by CR LF:
//   Ack                    "00001 &"
//   Transaction complete   "00001 %"
//   Data                   "00001 # X(99.93), Y(17.148)"
//   Error                  "00003 ! Error(3, 2500, GoTo, "Machine limit encountered [Move Out Of Limits]")"
//
// Choices where the text's examples disagree:
//   - Error: F2 is always four digits (the production's UnsInt; 6.2.4.1 writes "500", 6.3.1.7 "0006"); F3
//     is a bare name, not a quoted String as the production has it: 8.1 says it needs no quotes and every
//     example writes it bare. F3 is the failing command's name, or "Protocol" for a line that has none.
//   - Items are separated by ", " (6.2.2.2, 6.2.4.1, 7.7, 11.4.1; 7.3 and 7.5 write "," alone); both read
//     as the production's SCommaS.
//   - Numbers: fixed point, at most kLengthDecimals decimals (0.1 um in millimetres), trailing zeros and a
//     bare point dropped ("100", "99.93"), never an exponent below 1e11; beyond that the shortest form with
//     an exponent that keeps the production's 16 digits. No locale is involved. -0 is sent as 0.
// Every line goes out through one finisher that turns any byte a line may not carry into '?', so that no
// text (a tool name, an error detail) can end a line early or break the character set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/kvdme/errors.h"
#include "suite/kvdme/syntax.h"

namespace kvdme {

inline constexpr int kLengthDecimals = 4;  // 0.0001 mm = 0.1 um
inline constexpr int kMaxDecimals = 9;
inline constexpr std::string_view kErrorMethodFallback = "Protocol";

std::string AckLine(Tag tag);
std::string CompleteLine(Tag tag);
// `data` as the DataData of a line (build it with Render/RenderList).
std::string DataLine(Tag tag, std::string_view data);
// Severity and text from `error` (a copy with another severity adapts it); `method` is F3 (a Name, else
// kErrorMethodFallback is sent).
std::string ErrorLine(Tag tag, const ErrorInfo &error, std::string_view method);
std::string ErrorLine(Tag tag, Err error, std::string_view method);
std::string ErrorLine(const LineError &e);

// `v` as a Number with at most `decimals` (0..kMaxDecimals) decimals; nothing for NaN and infinities, which
// the protocol cannot carry (the caller answers with an error instead).
std::optional<std::string> FormatNumber(double v, int decimals = kLengthDecimals);
// `text` as a String: in double quotes, with '?' for each character a String cannot hold (a double quote,
// anything outside 32..126).
std::string Quote(std::string_view text);

// Tree pieces for data, and the tree as protocol text: Name(arg, arg), strings quoted, numbers as their
// text (as read, or as FormatNumber made it).
std::optional<Arg> NumberArg(double v, int decimals = kLengthDecimals);
Arg StringArg(std::string_view text);
Arg NameArg(std::string_view name);
Arg CallArg(std::string_view name, std::vector<Arg> args);
std::string Render(const Arg &a);
std::string Render(const Call &c);
std::string RenderList(const std::vector<Arg> &items);

}  // namespace kvdme
