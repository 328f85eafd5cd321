// The I++ DME server's command lines as a client sends them: the input is the byte stream of a connection.
// It is framed twice, in one piece and byte by byte, and both must give the same lines; each line is
// parsed and answered. Checked: no frame exceeds the line limit; every response line is one line of
// printable characters under a well-formed tag; an illegal tag is answered under E0000; a parsed command
// rendered back as text parses to the same tree; every number read formats to a Number that reads again.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/common.h"
#include "suite/kvdme/framer.h"
#include "suite/kvdme/response.h"
#include "suite/kvdme/syntax.h"

namespace {

using korvo::fuzz::Broken;
using namespace kvdme;

void CheckResponse(const std::string &line) {
    if (line.size() < 9 || line.compare(line.size() - 2, 2, "\r\n") != 0)
        Broken("response not ended by CR LF");
    for (std::size_t i = 0; i + 2 < line.size(); ++i) {
        const auto u = static_cast<unsigned char>(line[i]);
        if (u < 32 || u > 126) Broken("response character outside 32..126");
    }
    const std::string_view tag = std::string_view(line).substr(0, 5);
    if (tag != "E0000" && !ParseClientTag(tag)) Broken("response without a well-formed tag");
    // column 6 a space, column 7 the kind, column 8 a space when the line goes on
    if (line[5] != ' ' || std::string_view("&%#!").find(line[6]) == std::string_view::npos)
        Broken("response columns 6, 7");
    if (line.size() - 2 > 7 && line[7] != ' ') Broken("response column 8");
}

void CheckNumbers(const std::vector<Arg> &args) {
    for (const Arg &a : args) {
        if (a.kind == ArgKind::kCall) CheckNumbers(a.call.args);
        if (a.kind != ArgKind::kNumber) continue;
        const auto text = FormatNumber(a.number);
        if (!text) Broken("a number read does not format");
        if (!std::holds_alternative<CommandLine>(ParseLine("00001 GoTo(X(" + *text + "))")))
            Broken("a formatted number does not read");
    }
}

std::string Answer(const Frame &frame) {
    if (frame.text.size() > kMaxLineLength) Broken("frame longer than the line limit");
    const LineResult r = ReadLine(frame);
    if (const auto *e = std::get_if<LineError>(&r)) {
        if (e->error == Err::kIllegalTag && !(e->tag == kServerTag))
            Broken("illegal tag not answered by E0000");
        const std::string line = ErrorLine(*e);
        CheckResponse(line);
        return line;
    }
    const CommandLine &cmd = std::get<CommandLine>(r);
    if (cmd.method == nullptr || !cmd.method->supported) Broken("a command without its supported row");
    const std::string again = FormatTag(cmd.tag) + " " + Render(cmd.call);
    const LineResult r2 = ParseLine(again);
    const auto *cmd2 = std::get_if<CommandLine>(&r2);
    if (cmd2 == nullptr || !(cmd2->tag == cmd.tag) || Render(cmd2->call) != Render(cmd.call))
        Broken("a command rendered back does not read the same");
    CheckNumbers(cmd.call.args);
    CheckResponse(AckLine(cmd.tag));
    CheckResponse(CompleteLine(cmd.tag));
    CheckResponse(DataLine(cmd.tag, RenderList(cmd.call.args)));
    return again;
}

std::vector<std::string> Answers(std::string_view bytes, std::size_t piece) {
    LineFramer framer;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        std::string_view chunk = bytes.substr(at, piece);
        while (!chunk.empty()) {
            const auto step = framer.feed(chunk);
            if (step.used == 0 || step.used > chunk.size()) Broken("feed took no bytes or too many");
            chunk.remove_prefix(step.used);
            if (step.complete) out.push_back(Answer(framer.frame()));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    if (Answers(bytes, bytes.size() + 1) != Answers(bytes, 1))
        Broken("lines depend on how the bytes were cut");
    return 0;
}
