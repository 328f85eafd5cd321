// Every method name of the I++ DME interface 1.4.3 (chapters 6.3, 9.5, 11, 12, 13), and which of them
// kvdme runs.
//
// A name is either a command (what may follow a tag on a command line) or one the text defines only as an
// argument, a property or event data (X(), Tool(), Speed(), KeyPress(), ...).
//
// How a command line's name is answered:
//   command, supported            runs (the engine answers 0501 for those of kvdme's set not built yet)
//   command, not supported        0501 "Unsupported command"
//   argument/property name        0507 "Illegal command": the text knows the name, but not as a command
//   dotted name (Tool.GoTo)       0507 "Illegal command": a path into the object model is no command
//   name the text does not know   0501 "Unsupported command". 8.2 also has 0507, but the text says how a
//                                 server answers a command it does not know (6.3.1.14: servers of older
//                                 versions answer GetDMEVersion with 0501) and clients fall back on that
//                                 answer, so a command of a newer version or an extension gets it too.
//
// The fast queue: a command whose name ends in an upper case E (6.2.1), checked against the table below.
#pragma once

#include <iterator>
#include <string_view>

namespace kvdme {

enum class Role : unsigned char { kCommand, kArgument };

struct MethodInfo {
    std::string_view name;
    Role role;
    bool supported;  // commands only: in kvdme's set; the engine answers 0501 for those it does not run yet
};

inline constexpr MethodInfo kMethods[] = {
    // 6.3.1 server methods
    {"StartSession", Role::kCommand, true},
    {"EndSession", Role::kCommand, true},
    {"StopDaemon", Role::kCommand, true},
    {"StopAllDaemons", Role::kCommand, true},
    {"AbortE", Role::kCommand, true},
    {"GetErrorInfo", Role::kCommand, true},
    {"ClearAllErrors", Role::kCommand, true},
    {"GetProp", Role::kCommand, true},
    {"GetPropE", Role::kCommand, true},
    {"SetProp", Role::kCommand, true},
    {"EnumProp", Role::kCommand, true},
    {"EnumAllProp", Role::kCommand, true},
    {"GetDMEVersion", Role::kCommand, true},
    // 6.3.2 DME methods
    {"Home", Role::kCommand, true},
    {"IsHomed", Role::kCommand, true},
    {"EnableUser", Role::kCommand, true},
    {"DisableUser", Role::kCommand, true},
    {"IsUserEnabled", Role::kCommand, true},
    {"OnPtMeasReport", Role::kCommand, true},
    {"OnMoveReportE", Role::kCommand, true},
    {"GetMachineClass", Role::kCommand, true},
    {"GetErrStatusE", Role::kCommand, true},
    {"GetXtdErrStatus", Role::kCommand, true},
    {"Get", Role::kCommand, true},
    {"GoTo", Role::kCommand, true},
    {"PtMeas", Role::kCommand, true},
    {"Tool", Role::kArgument, false},
    {"FindTool", Role::kCommand, true},
    {"FoundTool", Role::kArgument, false},
    {"ChangeTool", Role::kCommand, true},
    {"SetTool", Role::kCommand, true},
    {"AlignTool", Role::kCommand, false},
    {"GoToPar", Role::kArgument, false},
    {"PtMeasPar", Role::kArgument, false},
    {"EnumTools", Role::kCommand, true},
    {"Q", Role::kArgument, false},
    {"ER", Role::kArgument, false},
    {"GetChangeToolAction", Role::kCommand, true},
    // 6.3.3 CartCMM methods
    {"SetCoordSystem", Role::kCommand, true},
    {"GetCoordSystem", Role::kCommand, true},
    {"GetCsyTransformation", Role::kCommand, true},
    {"SetCsyTransformation", Role::kCommand, true},
    {"X", Role::kArgument, false},
    {"Y", Role::kArgument, false},
    {"Z", Role::kArgument, false},
    {"IJK", Role::kArgument, false},
    {"R", Role::kArgument, false},
    // 6.3.5 .. 6.3.15 tool methods and parameter blocks
    {"ReQualify", Role::kCommand, false},
    {"ScanPar", Role::kArgument, false},
    {"Speed", Role::kArgument, false},
    {"Accel", Role::kArgument, false},
    {"Approach", Role::kArgument, false},
    {"Search", Role::kArgument, false},
    {"Retract", Role::kArgument, false},
    {"Min", Role::kArgument, false},
    {"Max", Role::kArgument, false},
    {"Act", Role::kArgument, false},
    {"Def", Role::kArgument, false},
    {"A", Role::kArgument, false},
    {"B", Role::kArgument, false},
    {"C", Role::kArgument, false},
    {"Name", Role::kArgument, false},
    {"CollisionVolume", Role::kArgument, false},
    {"Alignment", Role::kArgument, false},
    {"AvrRadius", Role::kArgument, false},
    {"AlignmentVolume", Role::kArgument, false},
    // arguments of OnMoveReportE (6.3.2.7), the part's temperature (9.6), server events (9.5)
    {"Time", Role::kArgument, false},
    {"Dis", Role::kArgument, false},
    {"Part", Role::kArgument, false},
    {"Temperature", Role::kArgument, false},
    {"KeyPress", Role::kArgument, false},
    // 11 scanning
    {"OnScanReport", Role::kCommand, true},
    {"ScanOnCircleHint", Role::kCommand, true},
    {"ScanOnCircle", Role::kCommand, true},
    {"ScanOnLineHint", Role::kCommand, true},
    {"ScanOnLine", Role::kCommand, true},
    {"ScanOnCurveHint", Role::kCommand, false},
    {"ScanOnCurveDensity", Role::kCommand, false},
    {"ScanOnCurve", Role::kCommand, false},
    {"Closed", Role::kArgument, false},
    {"Format", Role::kArgument, false},
    {"Data", Role::kArgument, false},
    {"Angle", Role::kArgument, false},
    {"AtNominals", Role::kArgument, false},
    {"ScanUnknownHint", Role::kCommand, true},
    {"ScanUnknownDensity", Role::kCommand, false},
    {"ScanInPlaneEndIsSphere", Role::kCommand, false},
    {"ScanInPlaneEndIsPlane", Role::kCommand, false},
    {"ScanInPlaneEndIsCyl", Role::kCommand, false},
    {"ScanInCylEndIsSphere", Role::kCommand, false},
    {"ScanInCylEndIsPlane", Role::kCommand, false},
    // 12 rotary table, 13 form testers
    {"AlignPart", Role::kCommand, false},
    {"CenterPart", Role::kCommand, false},
    {"TiltPart", Role::kCommand, false},
    {"TiltCenterPart", Role::kCommand, false},
    {"LockAxis", Role::kCommand, false},
    {"LockPosition", Role::kCommand, false},
    {"XFR", Role::kArgument, false},
    {"YFR", Role::kArgument, false},
    {"ZFR", Role::kArgument, false},
    {"RFR", Role::kArgument, false},
    {"PFR", Role::kArgument, false},
};

// The row of `name` (case sensitive), or nullptr.
constexpr const MethodInfo *FindMethod(std::string_view name) {
    for (const MethodInfo &m : kMethods) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

// A command for the fast queue (6.2.1): its name ends in an upper case E.
constexpr bool IsFastQueue(std::string_view name) {
    return !name.empty() && name.back() == 'E';
}

namespace detail {

// Whether the table has a row for `name`, without comparing FindMethod's pointer (GCC's undefined-behaviour
// sanitizer makes a pointer comparison non-constant).
constexpr bool HasRow(std::string_view name) {
    for (const MethodInfo &m : kMethods) {
        if (m.name == name) return true;
    }
    return false;
}

// Whether `name` has a row and is supported.
constexpr bool Supported(std::string_view name) {
    for (const MethodInfo &m : kMethods) {
        if (m.name == name) return m.supported;
    }
    return false;
}

constexpr bool MethodTableIsSound() {
    for (std::size_t i = 0; i < std::size(kMethods); ++i) {
        const MethodInfo &m = kMethods[i];
        if (m.role == Role::kArgument && m.supported) return false;  // "supported" is a command's mark
        for (std::size_t j = 0; j < i; ++j) {
            if (kMethods[j].name == m.name) return false;  // one row per name
        }
    }
    return true;
}

// The names of the text that end in E are exactly its fast-queue commands.
constexpr bool FastQueueIsByName() {
    int fast = 0;
    for (const MethodInfo &m : kMethods) {
        if (IsFastQueue(m.name)) {
            if (m.role != Role::kCommand) return false;
            ++fast;
        }
    }
    return fast == 4 && HasRow("AbortE") && HasRow("GetErrStatusE") && HasRow("OnMoveReportE") &&
           HasRow("GetPropE");
}

}  // namespace detail

static_assert(detail::MethodTableIsSound(), "method table: duplicate name or a supported argument");
static_assert(detail::FastQueueIsByName(), "fast-queue commands");
static_assert(detail::Supported("GoTo") && detail::HasRow("ScanOnCurve") &&
              !detail::Supported("ScanOnCurve"));

}  // namespace kvdme
