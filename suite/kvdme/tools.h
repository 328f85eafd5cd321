// kvdme's tools (I++ DME interface 1.4.3, 6.3.2.14 .. 6.3.2.26, 6.3.5 .. 6.3.7): the reserved tools, the
// tools of the tool file, and each tool's parameter blocks as properties (GetProp, SetProp, EnumProp,
// EnumAllProp), with no socket and no machine in it.
//
// The tool file (ROOT/u/vx9/sys_data/files/kvdme.tools, laid out from data/kvdme.tools): one tool a line,
//   NAME  TIP_RADIUS  SX SY SZ
// in mm; (SX, SY, SZ) is the stylus offset, the tip centre relative to the probe's mount on the ram. NAME
// is 1..64 printable characters without spaces or double quotes. `#` starts a comment. The reserved names
// BaseTool, NoTool and UnDefTool cannot be defined; RefTool may be, to give it its geometry (otherwise it
// is the mount itself: radius 0, stylus 0, 0, 0). A name may appear once.
//
// Every tool has the same parameter blocks: GoToPar (Speed, Accel), PtMeasPar (Speed, Accel, Approach,
// Search, Retract) and ScanPar (Speed, Accel, Retract), each value with Min, Max, Def (fixed, BaseTool's:
// the file gives none) and Act (the client's, reset to Def whenever the tool becomes the active one).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "suite/kvdme/drive.h"
#include "suite/kvdme/errors.h"

namespace kvdme {

struct Param {
    double min = 0, max = 0, def = 0, act = 0;
};

struct Tool {
    std::string name;
    double radius = 0;
    Vec stylus{};
    Param goto_speed, goto_accel;                   // GoToPar: mm/s, mm/s^2
    Param speed, accel, approach, search, retract;  // PtMeasPar: mm/s, mm/s^2, mm, mm, mm
    Param scan_speed, scan_accel, scan_retract;     // ScanPar: mm/s, mm/s^2, mm
    bool measures = true;                           // NoTool only moves
    void Reset();                                   // every Act to its Def
};

inline constexpr std::string_view kBaseTool = "BaseTool";
inline constexpr std::string_view kRefTool = "RefTool";
inline constexpr std::string_view kNoTool = "NoTool";
inline constexpr std::string_view kUnDefTool = "UnDefTool";
inline constexpr std::size_t kMaxToolName = 64;

// A tool with BaseTool's parameters.
Tool MakeTool(std::string name, double radius, const Vec &stylus);

// The tools of a tool file's text, in order; false with `error` ("line N: ...") for a bad line.
bool ParseTools(std::string_view text, std::vector<Tool> *tools, std::string *error);

// Every tool kvdme knows: BaseTool, RefTool, NoTool, then the file's own (RefTool taken from the file when
// it has one).
std::vector<Tool> ToolSet(const std::vector<Tool> &from_file);

// ---- properties of one tool; `path` is what follows "Tool." or "FoundTool." ----

// GetProp: the value of `path` ("PtMeasPar.Speed", "PtMeasPar.Speed.Max", "GoToPar.Accel.Act",
// "Name"), as a number or a string argument; nothing for a path the tool has not.
std::optional<std::string> ToolPropText(const Tool &tool, std::string_view path);
bool IsToolProp(const Tool &tool, std::string_view path);
// SetProp: sets the Act value of `path` ("PtMeasPar.Speed" or "PtMeasPar.Speed.Act"): 0510 for a path
// that is none or cannot be set (Min, Max, Def, Name); otherwise a value beyond Min..Max is set to the
// nearer limit and *clamped says so (0504 for the client).
bool SettableToolProp(std::string_view path);
void SetToolProp(Tool *tool, std::string_view path, double v, bool *clamped);
// EnumProp (all = false) and EnumAllProp (all = true) of `path` ("" the tool itself, "PtMeasPar",
// "PtMeasPar.Speed"): (name, type) pairs, type "Number", "String" or "Property"; false for no such node.
bool EnumToolProps(std::string_view path, bool all, std::vector<std::pair<std::string, std::string>> *out);

}  // namespace kvdme
