// The coordinate system commands (6.3.3.1 .. 6.3.3.4). The systems themselves and their transformations
// are csy.h's; the engine routes every position through them (ReadAxes, PointData, Get, the daemon).
#include <optional>
#include <string>

#include "suite/kvdme/engine.h"
#include "suite/kvdme/response.h"

namespace kvdme {

namespace {

constexpr int kAngleDecimals = 6;

// A system's name as an enum argument (never a quoted string).
std::optional<Csy> CsyArg(const Arg &a) {
    if (a.kind != ArgKind::kName) return std::nullopt;
    return CsyByName(a.text);
}

// X0, Y0, Z0, Theta, Psi, Phi as a data line, or nothing if one of them cannot be written.
std::optional<std::string> TransformationData(const Euler &e) {
    const std::optional<std::string> n[] = {
        FormatNumber(e.origin[0]),           FormatNumber(e.origin[1]),
        FormatNumber(e.origin[2]),           FormatNumber(e.theta, kAngleDecimals),
        FormatNumber(e.psi, kAngleDecimals), FormatNumber(e.phi, kAngleDecimals)};
    std::string s = "GetCsyTransformation(";
    for (std::size_t i = 0; i < std::size(n); ++i) {
        if (!n[i]) return std::nullopt;
        s += (i > 0 ? ", " : "") + *n[i];
    }
    return s + ")";
}

}  // namespace

bool Engine::DoCoordSystem(Job &job) {
    const std::string &m = job.call.name;
    const std::vector<Arg> &args = job.call.args;
    if (m == "GetCoordSystem") {
        if (!args.empty()) return Fail(job, Err::kIncorrectArguments);
        Data(job, "CoordSystem(" + std::string(CsyName(csy_.active())) + ")");
        return Done(job);
    }
    const std::size_t count = m == "SetCsyTransformation" ? 7 : 1;
    if (args.size() != count) return Fail(job, Err::kIncorrectArguments);
    const std::optional<Csy> which = CsyArg(args[0]);
    if (!which) return Fail(job, Err::kBadArgument);
    if (m == "SetCoordSystem") {
        const Csy before = csy_.active();
        if (!csy_.Select(*which)) return Fail(job, Err::kBadArgument);
        if (csy_.active() != before) {
            MovedVirtually();
            ++state_version_;
        }
        return Done(job);
    }
    if (m == "GetCsyTransformation") {
        const std::optional<Euler> e = csy_.Get(*which);
        if (!e) return Fail(job, Err::kBadArgument);  // MachineCsy has none
        const std::optional<std::string> data = TransformationData(*e);
        if (!data) return Fail(job, Err::kControllerCommunicationsFailure);
        Data(job, *data);
        return Done(job);
    }
    double v[6] = {};
    for (std::size_t i = 0; i < 6; ++i) {
        if (args[i + 1].kind != ArgKind::kNumber) return Fail(job, Err::kBadArgument);
        v[i] = args[i + 1].number;
    }
    switch (csy_.Set(*which, Euler{{v[0], v[1], v[2]}, v[3], v[4], v[5]})) {
        case CoordSystems::SetResult::kOk:
            ++state_version_;
            return Done(job);
        case CoordSystems::SetResult::kThetaOutOfRange:
            return Fail(job, Err::kThetaOutOfRange);
        case CoordSystems::SetResult::kNotTransformable:
            break;
    }
    return Fail(job, Err::kBadArgument);
}

}  // namespace kvdme
