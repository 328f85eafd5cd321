// The I++ DME protocol layer: command lines through the framer and the parser (one table of good and bad
// lines with the expected answer), the framer's bounds, and the response lines.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "suite/kvdme/errors.h"
#include "suite/kvdme/framer.h"
#include "suite/kvdme/methods.h"
#include "suite/kvdme/response.h"
#include "suite/kvdme/syntax.h"

namespace kvdme {
namespace {

// The tree as text, typed: numbers by their value (shortest form that reads back), strings quoted, event
// tags in <>, names bare, calls with their arguments.
std::string Show(const Arg &a);
// Rebuilds the call as the name, then the arguments joined by ", " inside parentheses, recursing
// through Show(Arg) for nested calls. This is why a sent "Dis(20),X()" comes back as "Dis(20),
// X()" in the table: spacing is normalised, not copied. For example, a call X with one number 100
// shows as "X(100)".
std::string Show(const Call &c) {
    std::string s = c.name + "(";
    for (std::size_t i = 0; i < c.args.size(); ++i)
        s += (i > 0 ? ", " : "") + Show(c.args[i]);
    return s + ")";
}
std::string Show(const Arg &a) {
    switch (a.kind) {
        case ArgKind::kNumber: {
            char buf[64];
            // With chars_format::fixed and no precision, std::to_chars writes the shortest
            // fixed-notation digits that read back to the same double. So the parsed value of
            // "-0.5e-3" shows as "-0.0005" and "1e9" as "1000000000". This is why the table's
            // expected answers hold normalised numbers.
            const auto r = std::to_chars(buf, buf + sizeof buf, a.number, std::chars_format::fixed);
            return std::string(buf, r.ptr);
        }
        case ArgKind::kString:
            return "\"" + a.text + "\"";
        case ArgKind::kEventTag:
            // Event-tag arguments are wrapped in <> so the answer tells them apart from a bare
            // name. A sent "StopDaemon(E0553)" therefore answers "StopDaemon(<E0553>)", while
            // "SetCoordSystem(PartCsy)" keeps the name bare.
            return "<" + FormatTag(Tag{true, a.event_tag}) + ">";
        case ArgKind::kCall:
            return Show(a.call);
        // Names leave the switch and reach the shared return below, which prints a.text unchanged.
        case ArgKind::kName:
            break;
    }
    return a.text;
}

// The answer to a result: the command shown, or the error line without its CR LF.
std::string Answer(const LineResult &r) {
    // A parsed command answers as its tag, one space, then the shown call. Any other result is a
    // LineError, turned into its full error line.
    if (const auto *cmd = std::get_if<CommandLine>(&r)) return FormatTag(cmd->tag) + " " + Show(cmd->call);
    std::string line = ErrorLine(std::get<LineError>(r));
    // The error line ends in CR LF, as the response tests expect. Dropping the last two characters
    // lets the table's answers be written without them.
    return line.substr(0, line.size() - 2);
}

// Every frame of `bytes` fed in pieces of `piece` bytes, answered.
std::vector<std::string> Frames(const std::string &bytes, std::size_t piece) {
    // Each piece is fed repeatedly because feed may stop after a complete line and report only the
    // bytes it used. The rest of the piece must then be offered again for the next line. Every
    // completed frame is read with ReadLine and answered, so a piece holding several lines yields
    // several answers.
    LineFramer framer;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        std::string_view chunk = std::string_view(bytes).substr(at, piece);
        while (!chunk.empty()) {
            const auto step = framer.feed(chunk);
            chunk.remove_prefix(step.used);
            if (step.complete) out.push_back(Answer(ReadLine(framer.frame())));
        }
    }
    return out;
}

struct LineCase {
    // The answer is compared without CR LF, because Answer strips it.
    std::string line;  // sent with CR LF after it
    std::string answer;
};

// The depth counts every opening parenthesis, including Get's own. Nested(3) gives "00001
// Get(X(X()))": Get( plus two X( plus three closing parentheses. The table accepts kMaxNesting and
// expects 0502 "Incorrect arguments" at one level more.
std::string Nested(int depth) {
    std::string s = "00001 Get(";
    for (int i = 1; i < depth; ++i)
        s += "X(";
    return s + std::string(depth, ')');
}

// Tails of the three most common error lines. Table entries prepend the tag, severity, code and F3
// name, e.g. "00020 ! Error(3, 0509, GoTo" + kE509.
const std::string kE7 = ", \"Illegal character\")";
const std::string kE8 = ", \"Protocol error\")";
const std::string kE509 = ", \"Bad argument\")";

// When the name cannot be read, F3 falls back to "Protocol". Bad tags answer under E0000 with
// severity 2 and code 0001. When both apply, a broken structure (0008) is reported in place of a
// bad argument (0509).
const LineCase kLines[] = {
    // good lines: the dialogs of the text, and every form of argument
    {"00001 StartSession()", "00001 StartSession()"},
    {"00002 GoTo(X(100))", "00002 GoTo(X(100))"},
    {"00005 Get(X(), Y())", "00005 Get(X(), Y())"},
    {"E0553 OnMoveReportE(Time(1),Dis(20),X(), Y(), Z())",
     "E0553 OnMoveReportE(Time(1), Dis(20), X(), Y(), Z())"},
    {"00049 StopDaemon(E0553)", "00049 StopDaemon(<E0553>)"},
    {"E0053 AbortE()", "E0053 AbortE()"},
    {"00007 GetErrStatusE()", "00007 GetErrStatusE()"},
    {"99999 Home()", "99999 Home()"},
    {"E9999 GetPropE(Tool.GoToPar.Speed())", "E9999 GetPropE(Tool.GoToPar.Speed())"},
    {"00014 OnPtMeasReport(X(),Y(),Z(),Tool.A())", "00014 OnPtMeasReport(X(), Y(), Z(), Tool.A())"},
    {"00015 GetProp(Tool.PtMeasPar.Speed(), Tool.PtMeasPar.Retract())",
     "00015 GetProp(Tool.PtMeasPar.Speed(), Tool.PtMeasPar.Retract())"},
    {"00017 GetProp(FoundTool.PtMeasPar.Speed.Max())", "00017 GetProp(FoundTool.PtMeasPar.Speed.Max())"},
    {"00015 SetProp(Tool.PtMeasPar.Speed(100))", "00015 SetProp(Tool.PtMeasPar.Speed(100))"},
    {"00016 FindTool(\"Probe1\")", "00016 FindTool(\"Probe1\")"},
    {"00016 FindTool(\"a\"\"b\")", "00016 ! Error(3, 0509, FindTool" + kE509},
    {"00016 FindTool(\"a (b, c) ~\")", "00016 FindTool(\"a (b, c) ~\")"},
    {"00016 FindTool(\"\")", "00016 FindTool(\"\")"},
    {"00010 SetCoordSystem(PartCsy)", "00010 SetCoordSystem(PartCsy)"},
    {"00018 GetProp(Part.Temperature)", "00018 GetProp(Part.Temperature)"},
    {"00009 SetCsyTransformation(PartCsy, 10, 20,30, 0, 0, 0)",
     "00009 SetCsyTransformation(PartCsy, 10, 20, 30, 0, 0, 0)"},
    {"00015 ScanOnCircleHint (0.01, 0.001)", "00015 ScanOnCircleHint(0.01, 0.001)"},
    {"00011 GoTo(  X (1) ,Y(2)  ,  Z(3) )", "00011 GoTo(X(1), Y(2), Z(3))"},
    {"00012 PtMeas(X(200),Y(250),Z(300),IJK(0,0,1))", "00012 PtMeas(X(200), Y(250), Z(300), IJK(0, 0, 1))"},
    // numbers
    {"00020 GoTo(X(.5))", "00020 GoTo(X(0.5))"},
    {"00020 GoTo(X(5.))", "00020 GoTo(X(5))"},
    {"00020 GoTo(X(-0.5e-3))", "00020 GoTo(X(-0.0005))"},
    {"00020 GoTo(X(+5), Y(-.25E+2), Z(1e9))", "00020 GoTo(X(5), Y(-25), Z(1000000000))"},
    {"00020 GoTo(X(1234567890123456))", "00020 GoTo(X(1234567890123456))"},
    {"00020 GoTo(X(1e-400))", "00020 GoTo(X(0))"},
    {"00020 GoTo(X(1e))", "00020 ! Error(3, 0509, GoTo" + kE509},
    {"00020 GoTo(X(+))", "00020 ! Error(3, 0509, GoTo" + kE509},
    {"00020 GoTo(X(.))", "00020 ! Error(3, 0509, GoTo" + kE509},
    {"00020 GoTo(X(-))", "00020 ! Error(3, 0509, GoTo" + kE509},
    {"00020 GoTo(X(1.2.3))", "00020 ! Error(3, 0509, GoTo" + kE509},
    {"00020 GoTo(X(--1))", "00020 ! Error(3, 0509, GoTo" + kE509},
    {"00020 GoTo(X(12345678901234567))", "00020 ! Error(3, 0509, GoTo" + kE509},
    {"00020 GoTo(X(1e1234))", "00020 ! Error(3, 0509, GoTo" + kE509},
    {"00020 GoTo(X(1e999))", "00020 ! Error(3, 0509, GoTo" + kE509},
    {"00020 GoTo(X(1 2))", "00020 ! Error(3, 0509, GoTo" + kE509},
    {"00020 GoTo(X(12abc))", "00020 ! Error(3, 0509, GoTo" + kE509},
    {"00020 GoTo(X(1,5e))", "00020 ! Error(3, 0509, GoTo" + kE509},
    // argument lists
    {"00021 GoTo(X(1),,Y(2))", "00021 ! Error(3, 0509, GoTo" + kE509},
    {"00021 Get(,)", "00021 ! Error(3, 0509, Get" + kE509},
    {"00021 GoTo(X(1),)", "00021 ! Error(3, 0509, GoTo" + kE509},
    {"00021 GoTo(X(1) Y(2))", "00021 ! Error(3, 0509, GoTo" + kE509},
    {"00021 Get((1))", "00021 ! Error(3, 0509, Get" + kE509},
    {"00021 Get(@)", "00021 ! Error(3, 0509, Get" + kE509},
    {"00021 Get(Tool.(1))", "00021 ! Error(3, 0509, Get" + kE509},
    {"00021 StopDaemon(E0000)", "00021 ! Error(3, 0509, StopDaemon" + kE509},
    {"00021 FindTool(\"abc)", "00021 ! Error(3, 0008, FindTool" + kE8},
    {"00021 GoTo(X(1)", "00021 ! Error(3, 0008, GoTo" + kE8},
    {"00021 Home())", "00021 ! Error(3, 0008, Home" + kE8},
    {"00021 Home() ", "00021 ! Error(3, 0008, Home" + kE8},
    {"00021 Home()x", "00021 ! Error(3, 0008, Home" + kE8},
    {"00021 GoTo(X(1) Y(2)", "00021 ! Error(3, 0008, GoTo" + kE8},  // broken structure wins
    {Nested(kMaxNesting), Nested(kMaxNesting)},
    {Nested(kMaxNesting + 1), "00001 ! Error(3, 0502, Get, \"Incorrect arguments\")"},
    // the name
    {"00022 StartSession", "00022 ! Error(3, 0008, StartSession" + kE8},
    {"00022  Home()", "00022 ! Error(3, 0008, Protocol" + kE8},
    {"00022 1Home()", "00022 ! Error(3, 0008, Protocol" + kE8},
    {"00022 ", "00022 ! Error(3, 0008, Protocol" + kE8},
    {"00022 home()", "00022 ! Error(3, 0501, home, \"Unsupported command\")"},
    {"00022 FlyAway(1)", "00022 ! Error(3, 0501, FlyAway, \"Unsupported command\")"},
    {"00022 ScanOnCurve(Closed(0), Format(X(),Y(),Z(),IJK(),tag), Data(10.0,0.0,0.0,0,0,1,1))",
     "00022 ! Error(3, 0501, ScanOnCurve, \"Unsupported command\")"},
    {"00022 X()", "00022 ! Error(3, 0507, X, \"Illegal command\")"},
    {"00022 Tool.GoTo(X(1))", "00022 ! Error(3, 0507, Tool.GoTo, \"Illegal command\")"},
    {"E0022 Home()", "E0022 ! Error(3, 0008, Home" + kE8},
    // the tag and column 6
    {"", "E0000 ! Error(2, 0001, Protocol, \"Illegal tag\")"},
    {"20", "E0000 ! Error(2, 0001, Protocol, \"Illegal tag\")"},
    {"E20", "E0000 ! Error(2, 0001, Protocol, \"Illegal tag\")"},
    {"0001 Home()", "E0000 ! Error(2, 0001, Protocol, \"Illegal tag\")"},
    {"00000 Home()", "E0000 ! Error(2, 0001, Protocol, \"Illegal tag\")"},
    {"E0000 GetErrStatusE()", "E0000 ! Error(2, 0001, Protocol, \"Illegal tag\")"},
    {"A4711 Home()", "E0000 ! Error(2, 0001, Protocol, \"Illegal tag\")"},
    {"e0001 AbortE()", "E0000 ! Error(2, 0001, Protocol, \"Illegal tag\")"},
    {"0000A Home()", "E0000 ! Error(2, 0001, Protocol, \"Illegal tag\")"},
    {"-0001 Home()", "E0000 ! Error(2, 0001, Protocol, \"Illegal tag\")"},
    {"00001Home()", "00001 ! Error(2, 0002, Protocol, \"No space at pos. 6\")"},
    {"000012 Home()", "00001 ! Error(2, 0002, Protocol, \"No space at pos. 6\")"},
    {"00001", "00001 ! Error(2, 0002, Protocol, \"No space at pos. 6\")"},
    // characters
    {"00001\tHome()", "00001 ! Error(3, 0007, Protocol" + kE7},
    {"00001 Home()\x7f", "00001 ! Error(3, 0007, Home" + kE7},
    {"00001 FindTool(\"\xc3\xa9\")", "00001 ! Error(3, 0007, FindTool" + kE7},
    {std::string("00001 Home(\0)", 13), "00001 ! Error(3, 0007, Home" + kE7},
    {"0\x80"
     "001 Home()",
     "E0000 ! Error(3, 0007, Protocol" + kE7},
    {"00001 Ho\rme()", "00001 ! Error(3, 0007, Ho" + kE7},    // a lone CR
    {"00001 Home()\r", "00001 ! Error(3, 0007, Home" + kE7},  // CR CR LF
    {"00001 Home()\n", "00001 ! Error(3, 0007, Home" + kE7},  // a lone LF ends its line
};

TEST(DmeCommandLines, AnsweredAsTheTableSays) {
    for (const LineCase &c : kLines) {
        // Each case is sent three ways: whole, one byte at a time, and in 7-byte pieces. Splitting
        // lands CR and LF in separate feeds and cuts tokens mid-way, so the answer must not depend
        // on how bytes arrive.
        const std::string bytes = c.line + "\r\n";
        for (std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{7}}) {
            const auto frames = Frames(bytes, piece);
            // Some lines, such as the one with a lone LF, end early and leave a second frame
            // behind. So only the first frame is compared, after checking that one exists.
            ASSERT_FALSE(frames.empty()) << c.line;
            EXPECT_EQ(frames.front(), c.answer) << "line: " << c.line << ", pieces of " << piece;
        }
    }
}

TEST(DmeCommandLines, SupportedCommandsCarryTheirRow) {
    // ParseLine is called directly, without the framer, to check that a supported command resolves
    // to its method row. It also checks that the bare PartCsy is kept as a name argument.
    const LineResult r = ParseLine("00001 GetCsyTransformation(PartCsy)");
    const auto *cmd = std::get_if<CommandLine>(&r);
    ASSERT_NE(cmd, nullptr);
    ASSERT_NE(cmd->method, nullptr);
    EXPECT_EQ(cmd->method->name, "GetCsyTransformation");
    EXPECT_EQ(cmd->call.args.at(0).kind, ArgKind::kName);
}

TEST(DmeFramer, LinesInOneFeedComeOutOneByOne) {
    LineFramer framer;
    std::string_view in = "00001 Home()\r\n00002 IsHomed()\r\n0000";
    // The first feed stops at the end of the first line: "00001 Home()" is 12 characters plus CR
    // LF, so 14 bytes are used. The second line stays in the input for the next feed.
    auto step = framer.feed(in);
    ASSERT_TRUE(step.complete);
    EXPECT_EQ(step.used, 14u);
    EXPECT_EQ(framer.frame().text, "00001 Home()");
    in.remove_prefix(step.used);
    step = framer.feed(in);
    ASSERT_TRUE(step.complete);
    EXPECT_EQ(framer.frame().text, "00002 IsHomed()");
    in.remove_prefix(step.used);
    // The trailing "0000" is taken in full, with all 4 bytes used, but completes nothing. The
    // framer keeps it as the start of a line, which mid_line reports and the next feed continues.
    step = framer.feed(in);
    EXPECT_FALSE(step.complete);
    EXPECT_EQ(step.used, 4u);
    EXPECT_TRUE(framer.mid_line());
    // A CR at the end of a feed does not complete the line. The frame is finished only when the LF
    // arrives in the following feed.
    step = framer.feed("3 Home()\r");  // the CR waits for its LF
    EXPECT_FALSE(step.complete);
    step = framer.feed("\n");
    ASSERT_TRUE(step.complete);
    EXPECT_EQ(framer.frame().fault, Frame::Fault::kNone);
    EXPECT_EQ(framer.frame().text, "00003 Home()");
}

// A line of the longest length passes; one character more is read to its end in pieces, keeps no more than
// the limit, is answered under its tag, and the next line is read cleanly.
TEST(DmeFramer, OverLongLineIsConsumedAndAnswered) {
    const std::string head = "00001 GoTo(X(";
    auto line = [&](std::size_t length) {
        // Builds a line of exactly `length` characters: the 13-character head, then length − 15
        // ones, then "))". So the limit-length line is still a valid GoTo.
        std::string s = head + std::string(length - head.size() - 2, '1') + "))";
        return s;
    };
    const std::string longest = line(kMaxLineLength);
    // Adding 200000 bytes past the limit makes the over-long line span about two hundred 1000-byte
    // chunks. The framer must keep discarding across many feeds without keeping more than the
    // limit.
    const std::string too_long = line(kMaxLineLength + 1) + std::string(200000, 'x');
    const std::string bytes = longest + "\r\n" + too_long + "\r\n00002 Home()\r\n";

    LineFramer framer;
    std::vector<Frame::Fault> faults;
    std::vector<std::size_t> sizes;
    std::vector<std::string> answers;
    for (std::size_t at = 0; at < bytes.size(); at += 1000) {
        std::string_view chunk = std::string_view(bytes).substr(at, 1000);
        while (!chunk.empty()) {
            const auto step = framer.feed(chunk);
            chunk.remove_prefix(step.used);
            // Feeds that only advance through a line produce no frame; the remaining chunk is
            // retried.
            if (!step.complete) continue;
            faults.push_back(framer.frame().fault);
            sizes.push_back(framer.frame().text.size());
            answers.push_back(Answer(ReadLine(framer.frame())));
        }
    }
    // There are exactly three frames: the limit-length line whole, the over-long one cut to
    // kMaxLineLength and flagged kTooLong, and the next line. The over-long line is still answered
    // under its tag 00001 and name GoTo, read from the kept prefix, with 0008.
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_EQ(faults[0], Frame::Fault::kNone);
    EXPECT_EQ(sizes[0], kMaxLineLength);
    EXPECT_EQ(faults[1], Frame::Fault::kTooLong);
    EXPECT_EQ(sizes[1], kMaxLineLength);
    EXPECT_EQ(answers[1], "00001 ! Error(3, 0008, GoTo, \"Protocol error\")");
    EXPECT_EQ(faults[2], Frame::Fault::kNone);
    EXPECT_EQ(answers[2], "00002 Home()");
}

TEST(DmeFramer, FirstFaultOfALineIsTheOneReported) {
    // The line has two faults: an illegal byte at column 7, then enough characters to exceed the
    // limit. The expected 0007 answer, with F3 "Protocol", shows the earlier fault is the one
    // reported, not the over-length.
    const auto frames = Frames("00001 \x01" + std::string(kMaxLineLength, 'a') + "\r\n", 4096);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], "00001 ! Error(3, 0007, Protocol, \"Illegal character\")");
}

// Exact lines of the text's dialogs (6.2.3.1, 6.2.4.1, 6.3.1.7, 7), in this layout's choices (response.h).
TEST(DmeResponses, LinesOfTheTextsDialogs) {
    // Tag{false, n} prints as five zero-padded digits, e.g. 1 gives "00001". Tag{true, n} prints
    // with an E and four digits, e.g. 553 gives "E0553".
    const Tag t1{false, 1}, t14{false, 14}, t17{false, 17}, t15{false, 15}, t4{false, 4};
    EXPECT_EQ(AckLine(t1), "00001 &\r\n");
    EXPECT_EQ(CompleteLine(t1), "00001 %\r\n");
    EXPECT_EQ(CompleteLine(Tag{true, 553}), "E0553 %\r\n");
    // DataLine prefixes the tag and "# " and ends with CR LF. RenderList joins the arguments with
    // ", ", quoting strings.
    EXPECT_EQ(DataLine(t14, RenderList({StringArg("Speed"), StringArg("Number")})),
              "00014 # \"Speed\", \"Number\"\r\n");
    // NumberArg returns an optional, hence the dereference. 100.0 renders without a fraction as
    // "100".
    EXPECT_EQ(DataLine(t17, Render(Call{"FoundTool.PtMeasPar.Speed", {*NumberArg(100.0)}})),
              "00017 # FoundTool.PtMeasPar.Speed(100)\r\n");
    EXPECT_EQ(
        DataLine(t4, RenderList({CallArg("X", {*NumberArg(99.93)}), CallArg("Y", {*NumberArg(17.148)})})),
        "00004 # X(99.93), Y(17.148)\r\n");
    EXPECT_EQ(
        DataLine(t15, RenderList({CallArg("X", {*NumberArg(199.998)}), CallArg("Y", {*NumberArg(250.123)}),
                                  CallArg("Z", {*NumberArg(300.002)}), CallArg("Tool.A", {*NumberArg(45)})})),
        "00015 # X(199.998), Y(250.123), Z(300.002), Tool.A(45)\r\n");
    EXPECT_EQ(DataLine(Tag{false, 51}, Render(Call{"DMEVersion", {StringArg("1.4.3")}})),
              "00051 # DMEVersion(\"1.4.3\")\r\n");
    // Given an Err code, the severity, the four-digit number and the text all come from the error
    // table. Only the tag and the F3 name are supplied.
    EXPECT_EQ(ErrorLine(Tag{false, 3}, Err::kMachineLimitEncountered, "GoTo"),
              "00003 ! Error(3, 2500, GoTo, \"Machine limit encountered [Move Out Of Limits]\")\r\n");
    // kServerTag renders as E0000, the same tag used for lines whose own tag could not be read.
    EXPECT_EQ(ErrorLine(kServerTag, Err::kEmergencyStop, "HealthCheck"),
              "E0000 ! Error(3, 0500, HealthCheck, \"Emergency stop\")\r\n");
    EXPECT_EQ(ErrorLine(Tag{false, 51}, Err::kTransactionAborted, "GoTo"),
              "00051 ! Error(2, 0006, GoTo, \"Transaction aborted (Use ClearAllErrors To Continue)\")\r\n");
}

TEST(DmeResponses, ErrorSeverityAdaptsAndF3IsAlwaysAName) {
    // Info returns an ErrorInfo that can be edited. Changing the severity to 2 shows in the line,
    // while the code and text stay as in the table.
    ErrorInfo full = Info(Err::kBufferFull);
    full.severity = 2;
    EXPECT_EQ(ErrorLine(Tag{false, 9}, full, "Get"), "00009 ! Error(2, 0000, Get, \"Buffer full\")\r\n");
    // F3 must be a name. Text containing spaces or CR LF, and empty text, are both replaced by
    // "Protocol" rather than copied into the line.
    EXPECT_EQ(ErrorLine(Tag{false, 9}, Err::kBadArgument, "Go To\r\n"),
              "00009 ! Error(3, 0509, Protocol, \"Bad argument\")\r\n");
    EXPECT_EQ(ErrorLine(Tag{false, 9}, Err::kBadArgument, ""),
              "00009 ! Error(3, 0509, Protocol, \"Bad argument\")\r\n");
}

// No text handed to a response can end its line early or leave the character set.
TEST(DmeResponses, TextsCannotBreakTheLine) {
    EXPECT_EQ(Quote("a\"b\r\n\xe9"), "\"a?b???\"");
    // The string tries to close the quote and start a fake "00003 %" line. After replacement it
    // stays inside one quoted argument of one data line.
    EXPECT_EQ(DataLine(Tag{false, 2}, RenderList({StringArg("x\")\r\n00003 %")})),
              "00002 # \"x?)??00003 %\"\r\n");
    EXPECT_EQ(DataLine(Tag{false, 2}, "raw\r\ntext"), "00002 # raw??text\r\n");
}

// Each case gives the value, the number of decimals to round to, and the expected text. Trailing
// zeros are dropped, and a result that rounds to zero prints "0" even for -0.00004 and -0.0. With
// 0 decimals, 1.5 gives "2". 99999999999.9999 stays fixed, while 1e11 and larger switch to
// exponent form.
TEST(DmeNumbers, FormattedForTheProtocol) {
    const struct {
        double v;
        int decimals;
        const char *text;
    } cases[] = {
        {100, 4, "100"},      {99.93, 4, "99.93"},
        {-2.5, 4, "-2.5"},    {123.45678, 4, "123.4568"},
        {0.00004, 4, "0"},    {-0.00004, 4, "0"},
        {-0.0, 4, "0"},       {0.0000012, 6, "0.000001"},
        {1.5, 0, "2"},        {99999999999.9999, 4, "99999999999.9999"},
        {1e11, 4, "1e+11"},   {-123456789012345678.0, 4, "-1.234567890123457e+17"},
        {1e300, 4, "1e+300"},
    };
    for (const auto &c : cases) {
        const auto s = FormatNumber(c.v, c.decimals);
        ASSERT_TRUE(s.has_value()) << c.v;
        EXPECT_EQ(*s, c.text) << c.v;
        // and it reads back as a Number of the grammar
        const LineResult r = ParseLine("00001 GoTo(X(" + *s + "))");
        EXPECT_TRUE(std::holds_alternative<CommandLine>(r)) << *s;
    }
    // NaN and infinities have no protocol form, so FormatNumber gives no value. NumberArg likewise
    // refuses infinity, so such values cannot reach a response.
    EXPECT_FALSE(FormatNumber(std::numeric_limits<double>::quiet_NaN()).has_value());
    EXPECT_FALSE(FormatNumber(-std::numeric_limits<double>::infinity()).has_value());
    EXPECT_FALSE(NumberArg(std::numeric_limits<double>::infinity()).has_value());
}

TEST(DmeTables, LookUps) {
    // FindError looks an error up by its number and returns null for numbers not in the table,
    // such as 9000 and -1.
    ASSERT_NE(FindError(514), nullptr);
    EXPECT_EQ(FindError(514)->text, "Use ClearAllErrors to continue");
    EXPECT_EQ(FindError(9000), nullptr);
    EXPECT_EQ(FindError(-1), nullptr);
    ASSERT_NE(FindMethod("ScanOnLine"), nullptr);
    EXPECT_TRUE(FindMethod("ScanOnLine")->supported);
    // FindMethod matches names case-sensitively, so "scanonline" is not found. This matches the
    // table, where "home()" answers 0501 Unsupported command.
    EXPECT_EQ(FindMethod("scanonline"), nullptr);
    EXPECT_TRUE(IsFastQueue("OnMoveReportE"));
    EXPECT_FALSE(IsFastQueue("Home"));
}

}  // namespace
}  // namespace kvdme
