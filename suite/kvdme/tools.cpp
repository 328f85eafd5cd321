/*
 * Builds the tool set kvdme offers and answers tool property queries. ParseTools reads lines of
 * NAME TIP_RADIUS SX SY SZ into tools whose parameters come from MakeTool, and ToolSet puts the
 * built-in tools first, letting a file entry named kRefTool replace the built-in one. Property
 * paths such as PtMeasPar.Speed.Max are resolved through the kParams table, whose member pointers
 * let one lookup serve reading, setting, resetting and listing every parameter. Only a parameter's
 * Act can be set, and it is clamped into Min..Max.
 */
#include "suite/kvdme/tools.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "suite/kvdme/response.h"

namespace kvdme {

namespace {

constexpr double kMaxRadius = 100;   // mm
constexpr double kMaxStylus = 1000;  // mm per component, as far as the simulated machine takes

// BaseTool's limits and defaults: Min, Max, Def (Act starts at Def).
constexpr Param kGoToSpeed{1, 500, 100, 100};  // mm/s
constexpr Param kAccel{10, 2000, 500, 500};    // mm/s^2: accepted and reported, not used
constexpr Param kProbeSpeed{0.5, 50, 10, 10};  // mm/s
constexpr Param kApproach{0.5, 50, 2, 2};      // mm
constexpr Param kSearch{0.5, 100, 4, 4};       // mm
constexpr Param kRetract{-1, 50, -1, -1};      // mm; below 0: back to the approach point
constexpr Param kScanSpeed{1, 500, 50, 50};    // mm/s: a touch probe's moves from point to point

// One row per tool parameter: the path's two words and the Tool member holding its Min, Max, Def
// and Act.
struct ParamRow {
    std::string_view block;
    std::string_view name;
    Param Tool::*member;
};

// In the order EnumProp lists them.
constexpr ParamRow kParams[] = {
    {"GoToPar", "Speed", &Tool::goto_speed},    {"GoToPar", "Accel", &Tool::goto_accel},
    {"PtMeasPar", "Speed", &Tool::speed},       {"PtMeasPar", "Accel", &Tool::accel},
    {"PtMeasPar", "Approach", &Tool::approach}, {"PtMeasPar", "Search", &Tool::search},
    {"PtMeasPar", "Retract", &Tool::retract},   {"ScanPar", "Speed", &Tool::scan_speed},
    {"ScanPar", "Accel", &Tool::scan_accel},    {"ScanPar", "Retract", &Tool::scan_retract},
};
constexpr std::string_view kBlocks[] = {"GoToPar", "PtMeasPar", "ScanPar"};
// EnumBlock lists a parameter's parts in this order.
constexpr std::string_view kParts[] = {"Max", "Min", "Act", "Def"};

// "Block.Name" (the Act value) or "Block.Name.Part": the row and the part ("Act" when none is named).
bool FindParam(std::string_view path, const ParamRow **row, std::string_view *part) {
    // Compares the block and the name word by word and then requires the path to end or continue
    // with a dot, so PtMeasPar.SpeedX does not match PtMeasPar.Speed. Example: PtMeasPar.Speed.Min
    // gives that row and Min, while PtMeasPar.Speed.Foo gives false.
    for (const ParamRow &r : kParams) {
        const std::size_t head = r.block.size() + 1 + r.name.size();
        if (path.size() < head || path.substr(0, r.block.size()) != r.block || path[r.block.size()] != '.' ||
            path.substr(r.block.size() + 1, r.name.size()) != r.name)
            continue;
        if (path.size() == head) {
            *row = &r;
            *part = "Act";
            return true;
        }
        if (path[head] != '.') continue;
        const std::string_view p = path.substr(head + 1);
        // A known block and name with an unknown part fails at once, because no other row has the
        // same head.
        if (std::find(std::begin(kParts), std::end(kParts), p) == std::end(kParts)) return false;
        *row = &r;
        *part = p;
        return true;
    }
    return false;
}

// Any part other than Max, Min or Def reads Act; FindParam only yields these four.
double PartOf(const Param &p, std::string_view part) {
    if (part == "Max") return p.max;
    if (part == "Min") return p.min;
    if (part == "Def") return p.def;
    return p.act;
}

bool IsBlock(std::string_view s) {
    return std::find(std::begin(kBlocks), std::end(kBlocks), s) != std::end(kBlocks);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A block's values: first each as a Number (its Act), then each as a Property (EnumProp) or each one's
// Min, Max, Act and Def (EnumAllProp).
void EnumBlock(std::string_view block, const std::string &prefix, bool all, Pairs *out) {
    // Example for GoToPar with all false: Speed Number, Accel Number, Speed Property, Accel
    // Property.
    for (const ParamRow &r : kParams)
        if (r.block == block) out->emplace_back(prefix + std::string(r.name), "Number");
    for (const ParamRow &r : kParams) {
        if (r.block != block) continue;
        if (!all) {
            out->emplace_back(prefix + std::string(r.name), "Property");
            continue;
        }
        for (std::string_view part : kParts)
            out->emplace_back(prefix + std::string(r.name) + "." + std::string(part), "Number");
    }
}

bool ParseNumber(std::string_view word, double lo, double hi, double *out) {
    double v = 0;
    const auto r = std::from_chars(word.data(), word.data() + word.size(), v);
    if (r.ec != std::errc() || r.ptr != word.data() + word.size() || !std::isfinite(v) || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool IsReserved(std::string_view name) {
    return name == kBaseTool || name == kNoTool || name == kUnDefTool;
}

}  // namespace

// Puts every parameter's Act back to its Def through the member pointers, so a new row in kParams
// is reset with no other change here.
void Tool::Reset() {
    for (const ParamRow &r : kParams)
        (this->*r.member).act = (this->*r.member).def;
}

// The GoToPar, PtMeasPar and ScanPar accelerations all start from kAccel, and both retracts start
// below 0.
Tool MakeTool(std::string name, double radius, const Vec &stylus) {
    Tool t;
    t.name = std::move(name);
    t.radius = radius;
    t.stylus = stylus;
    t.goto_speed = kGoToSpeed;
    t.goto_accel = kAccel;
    t.speed = kProbeSpeed;
    t.accel = kAccel;
    t.approach = kApproach;
    t.search = kSearch;
    t.retract = kRetract;
    t.scan_speed = kScanSpeed;
    t.scan_accel = kAccel;
    t.scan_retract = kRetract;
    return t;
}

// Text after # is a comment, blank lines are skipped and a CR separates words like a space, so CR
// LF files read alike. Each name is checked against the tools already in *tools, including those
// read earlier from this text; on a refusal, the tools from earlier lines stay appended.
bool ParseTools(std::string_view text, std::vector<Tool> *tools, std::string *error) {
    int number = 0;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        ++number;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        std::vector<std::string_view> w;
        for (std::size_t at = 0; at < line.size();) {
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r'))
                ++at;
            std::size_t end = at;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r')
                ++end;
            if (end > at) w.push_back(line.substr(at, end - at));
            at = end;
        }
        if (w.empty()) continue;
        const auto bad = [&](const std::string &what) {
            *error = "line " + std::to_string(number) + ": " + what;
            return false;
        };
        if (w.size() != 5) return bad("expected NAME TIP_RADIUS SX SY SZ");
        if (w[0].size() > kMaxToolName) return bad("name longer than 64 characters");
        for (char c : w[0]) {
            const auto u = static_cast<unsigned char>(c);
            // Names use 33..126 without the double quote, so that a name fits in a quoted String
            // and has no space in it.
            if (u < 33 || u > 126 || c == '"') return bad("name with a character a String cannot carry");
        }
        if (IsReserved(w[0])) return bad(std::string(w[0]) + " is reserved");
        for (const Tool &t : *tools)
            if (t.name == w[0]) return bad(std::string(w[0]) + " defined twice");
        double radius = 0;
        Vec stylus{};
        // The radius must lie in 0..100 mm and each stylus component in -1000..1000 mm, bounds
        // included.
        if (!ParseNumber(w[1], 0, kMaxRadius, &radius)) return bad("tip radius not a number 0..100");
        for (int i = 0; i < 3; ++i)
            if (!ParseNumber(w[2 + i], -kMaxStylus, kMaxStylus, &stylus[static_cast<std::size_t>(i)]))
                return bad("stylus offset not a number -1000..1000");
        tools->push_back(MakeTool(std::string(w[0]), radius, stylus));
    }
    return true;
}

// The three built-in tools take indices 0..2 in this order; a file tool named kRefTool overwrites
// index 1 instead of being appended, so that name is not listed twice. Only the NoTool entry has
// measures set to false.
std::vector<Tool> ToolSet(const std::vector<Tool> &from_file) {
    std::vector<Tool> set;
    set.push_back(MakeTool(std::string(kBaseTool), 0, {}));
    set.push_back(MakeTool(std::string(kRefTool), 0, {}));
    Tool none = MakeTool(std::string(kNoTool), 0, {});
    none.measures = false;
    set.push_back(none);
    for (const Tool &t : from_file) {
        if (t.name == kRefTool)
            set[1] = t;
        else
            set.push_back(t);
    }
    return set;
}

// Name is answered quoted; any other path goes through FindParam, so a bare block such as GoToPar
// is not a readable property.
std::optional<std::string> ToolPropText(const Tool &tool, std::string_view path) {
    if (path == "Name") return Quote(tool.name);
    const ParamRow *row = nullptr;
    std::string_view part;
    if (!FindParam(path, &row, &part)) return std::nullopt;
    return FormatNumber(PartOf(tool.*(row->member), part));
}

bool IsToolProp(const Tool &tool, std::string_view path) {
    return ToolPropText(tool, path).has_value();
}

bool SettableToolProp(std::string_view path) {
    const ParamRow *row = nullptr;
    std::string_view part;
    return FindParam(path, &row, &part) && part == "Act";
}

// Only an Act path changes anything, and *clamped is left untouched when the path cannot be set.
// Example: PtMeasPar.Speed set to 80 stores 50, the probing speed's Max, and sets *clamped to
// true.
void SetToolProp(Tool *tool, std::string_view path, double v, bool *clamped) {
    const ParamRow *row = nullptr;
    std::string_view part;
    if (!FindParam(path, &row, &part) || part != "Act") return;
    Param &p = tool->*(row->member);
    const double set = std::clamp(v, p.min, p.max);
    *clamped = set != v;
    p.act = set;
}

// Lists what lies under path. The empty path lists Name and the three blocks, or with all every
// parameter's parts under its block's prefix; a block lists its parameters; a parameter's own path
// lists its four parts. A path that already names a part, such as GoToPar.Speed.Max, is a number
// with nothing under it and gives false.
bool EnumToolProps(std::string_view path, bool all, Pairs *out) {
    if (path.empty()) {
        out->emplace_back("Name", "String");
        if (!all) {
            for (std::string_view b : kBlocks)
                out->emplace_back(std::string(b), "Property");
            return true;
        }
        for (std::string_view b : kBlocks)
            EnumBlock(b, std::string(b) + ".", true, out);
        return true;
    }
    if (IsBlock(path)) {
        EnumBlock(path, "", all, out);
        return true;
    }
    const ParamRow *row = nullptr;
    std::string_view part;
    if (!FindParam(path, &row, &part) || path.size() != row->block.size() + 1 + row->name.size())
        return false;
    for (std::string_view p : kParts)
        out->emplace_back(std::string(p), "Number");
    return true;
}

}  // namespace kvdme
