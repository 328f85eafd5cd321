#include "suite/kvdme/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <variant>

#include "suite/kvdme/methods.h"
#include "suite/kvdme/response.h"

namespace kvdme {

namespace {

// korvo's ring tags and reports that kvdme uses (as the cell's job does: suite/cell/app.h).
constexpr int kTagSync = 5;      // report 1 once korvo takes it: one command a poll, after the poll
constexpr int kTagContacts = 7;  // probe contacts become points, each followed by report 5
constexpr int kTagSeated = 8;    // report 2 seated (armed), 3 not seated
constexpr int kTagBoardId = 11;  // report 9, the board's identification in x
constexpr int kTagProbeOn = 24;  // probe enabled
constexpr int kReportStarted = 0;
constexpr int kReportSync = 1;
constexpr int kReportSeated = 2;
constexpr int kReportNotSeated = 3;
constexpr int kReportBoardId = 9;
constexpr int kIdentHomed = 'M';  // the board's memory bit set: the machine has been homed

constexpr double kKorvoSeconds = 2;       // for a report korvo sends within a few of its polls
constexpr double kArmSeconds = 5;         // for the probe to be armed (seated)
constexpr double kMoveSlack = 5;          // beyond a move's own time
constexpr double kSettleSeconds = 1;      // for korvo's published position to reach a move's end
constexpr double kSettleDistance = 0.01;  // mm: well within compensation's few um and above a count
constexpr double kReportInterval = 0.1;   // s: OnMoveReportE sends at most 10 reports a second
constexpr double kStill = 0.0005;         // mm: half a count; a position that changed less has not moved

double Distance(const Vec &a, const Vec &b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

Vec Along(const Vec &p, const Vec &dir, double d) {
    return {p[0] + dir[0] * d, p[1] + dir[1] * d, p[2] + dir[2] * d};
}

// The part of the segment a..b inside `t` that starts at a (a inside): b, or the last point inside.
Vec ClipToTravel(const Vec &a, const Vec &b, const Travel &t, bool *clipped) {
    double f = 1;
    for (int i = 0; i < 3; ++i) {
        const double d = b[i] - a[i];
        if (d > 0 && b[i] > t.max[i]) f = std::min(f, (t.max[i] - a[i]) / d);
        if (d < 0 && b[i] < t.min[i]) f = std::min(f, (t.min[i] - a[i]) / d);
    }
    *clipped = f < 1;
    return {a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, a[2] + (b[2] - a[2]) * f};
}

bool NoArgs(const Call &c) {
    return c.args.empty();
}

const char *const kAxisNames[3] = {"X", "Y", "Z"};

const std::vector<std::string> kDefaultReport{"X", "Y", "Z"};
const std::vector<std::string> kDefaultScanReport{"X", "Y", "Z", "Q"};

// The value of an item of Get or OnMoveReportE at position `p`: X, Y, Z, and the angles of a fixed probe,
// which are 0. Nothing for a name that is none of them.
std::optional<std::string> AxisValue(const std::string &n, const Vec &p) {
    double v = 0;
    if (n == "X" || n == "Y" || n == "Z")
        v = p[static_cast<std::size_t>(n[0] - 'X')];
    else if (n != "A" && n != "B" && n != "C" && n != "Tool.A" && n != "Tool.B" && n != "Tool.C")
        return std::nullopt;
    return FormatNumber(v);
}

// The item itself: X(..), Y(..), Z(..), A(0) ...
std::optional<std::string> AxisItem(const std::string &n, const Vec &p) {
    const std::optional<std::string> num = AxisValue(n, p);
    if (!num) return std::nullopt;
    return n + "(" + *num + ")";
}

double Dot(const Vec &a, const Vec &b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

}  // namespace

// The approach point lies this far from the nominal point along its direction: the part's approach (kvdme
// has no part object: 0), the tool's approach and the tool's radius, so that the ball keeps the whole
// approach distance clear of the surface.
double ApproachDistance(const Tool &tool) {
    constexpr double kPartApproach = 0;
    return kPartApproach + tool.approach.act + tool.radius;
}

namespace {

bool IsScan(const std::string &m) {
    return m == "ScanOnLine" || m == "ScanOnCircle";
}

// The items OnPtMeasReport takes (6.3.2.6): Get's and IJK(), ER(), Q().
bool IsReportItem(const std::string &n) {
    return AxisItem(n, Vec{}).has_value() || n == "IJK" || n == "ER" || n == "Q";
}

// A bare property reference, `Name()` or `Name`: its name, or nothing.
std::optional<std::string> BareName(const Arg &a) {
    if (a.kind == ArgKind::kName) return a.text;
    if (a.kind == ArgKind::kCall && a.call.args.empty()) return a.call.name;
    return std::nullopt;
}

// "Tool.PtMeasPar.Speed" -> head "Tool", path "PtMeasPar.Speed"; "Tool" -> "Tool", "".
void SplitHead(const std::string &name, std::string *head, std::string *path) {
    const std::size_t dot = name.find('.');
    *head = name.substr(0, dot);
    *path = dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::optional<std::string> StringArgOf(const Call &c) {
    if (c.args.size() != 1 || c.args[0].kind != ArgKind::kString) return std::nullopt;
    return c.args[0].text;
}

}  // namespace

Engine::Engine(Drive *drive, Korvo *korvo, const Settings &settings, Thermal *thermal)
    : drive_(drive),
      korvo_(korvo),
      thermal_(thermal),
      tools_(ToolSet(settings.tools)),
      report_format_(kDefaultReport),
      scan_format_(kDefaultScanReport) {}

// The active tool and the properties set through it stay from one connection to the next (6.3.1.2).
void Engine::Connect() {
    queue_.clear();
    out_.clear();
    session_ = false;
    blocked_ = false;
    last_error_.reset();
    move_daemon_.reset();
    user_enabled_ = false;
    report_format_ = kDefaultReport;
    scan_format_ = kDefaultScanReport;
}

void Engine::Disconnect() {
    Drive::Status s;
    if (drive_ != nullptr && drive_->Poll(&s) && s.moving) drive_->Stop();
    nominal_.reset();
    Connect();
    BeginReseat("");  // the next client finds a seated probe
}

// ---- lines in ----

bool Engine::Offer(const Frame &frame, double now) {
    now_ = now;
    LineResult r = ReadLine(frame);
    if (const LineError *e = std::get_if<LineError>(&r)) {
        const ErrorInfo &info = Info(e->error);
        if (e->tag == kServerTag) {  // no tag to answer under: the error alone
            out_ += ErrorLine(*e);
            if (info.severity >= 2) EnterErrorState(info, e->method);
            return true;
        }
        if (e->tag.event) {
            out_ += AckLine(e->tag) + ErrorLine(*e) + CompleteLine(e->tag);
            if (info.severity >= 2) EnterErrorState(info, e->method);
            return true;
        }
        if (queue_.size() >= kMaxQueued) return false;
        out_ += AckLine(e->tag);
        Job job;
        job.tag = e->tag;
        job.call.name = e->method;
        job.fault = *e;
        queue_.push_back(std::move(job));
        RunQueue(now);
        return true;
    }
    CommandLine &c = std::get<CommandLine>(r);
    // AbortE is served at once whatever its tag: a stop that waited for the motion it should stop would
    // stop nothing.
    if (c.tag.event || c.call.name == "AbortE") {
        out_ += AckLine(c.tag);
        ServeFast(c, now);
        return true;
    }
    if (queue_.size() >= kMaxQueued) return false;
    out_ += AckLine(c.tag);
    Job job;
    job.tag = c.tag;
    job.call = std::move(c.call);
    queue_.push_back(std::move(job));
    RunQueue(now);
    return true;
}

void Engine::Tick(double now) {
    now_ = now;
    if (mount_) MountRestored();
    PumpReports();
    RunReseat(now);
    RunQueue(now);
    TakeManualPoints();
    RunDaemon(now);
}

// ---- daemons and server events ----

// The daemon reports when its time has passed and the machine moved, or when the machine moved its
// distance; never more often than kReportInterval. A machine that stands still is not reported.
void Engine::RunDaemon(double now) {
    if (!move_daemon_ || !korvo_->Ready()) return;
    MoveDaemon &d = *move_daemon_;
    Vec machine{};
    if (!korvo_->Position(&machine)) return;
    const Vec p = csy_.ToClient(machine);  // a change of system moves the tool too
    if (!d.primed) {
        d.primed = true;
        d.last_time = now;
        d.last_position = p;
        return;
    }
    if (now - d.last_time < kReportInterval) return;
    const double moved = Distance(p, d.last_position);
    const bool by_time = d.time > 0 && now - d.last_time >= d.time && moved > kStill;
    const bool by_distance = d.dis > 0 && moved >= d.dis;
    const bool by_jump = d.jumped && moved > kStill;  // a virtual move: one report at once
    d.jumped = false;
    if (!by_time && !by_distance && !by_jump) {
        if (moved <= kStill) d.last_time = now;  // the time counts from the start of a motion
        return;
    }
    std::string data;
    for (const std::string &item : d.items) {
        const std::optional<std::string> text = AxisItem(item, p);
        if (!text) return;
        if (!data.empty()) data += ", ";
        data += *text;
    }
    out_ += DataLine(d.tag, data);
    d.last_time = now;
    d.last_position = p;
}

// With the user enabled, each point the operator takes (a contact while no PtMeas runs) goes to the client
// as the server event PtMeas(..) (9.5.3) under E0000, in the report format in force. korvo's direction is
// that of the travel into the contact; IJK() points out of the material, so it is its opposite.
void Engine::TakeManualPoints() {
    if (!user_enabled_ || Measuring() || !korvo_->Ready()) return;
    Korvo::Point p;
    for (int i = 0; i < 64 && korvo_->TakePoint(&p) == 1; ++i) {
        std::string data;
        if (const std::optional<Err> e = PointData(p.xyz, {-p.ijk[0], -p.ijk[1], -p.ijk[2]}, &data)) {
            out_ += ErrorLine(kServerTag, *e, "PtMeas");
            continue;
        }
        out_ += DataLine(kServerTag, "PtMeas(" + data + ")");
    }
}

bool Engine::MeasurementAhead() const {
    return !queue_.empty() && (queue_.front().call.name == "PtMeas" || IsScan(queue_.front().call.name));
}

bool Engine::Measuring() const {
    return !queue_.empty() && queue_.front().started &&
           (queue_.front().call.name == "PtMeas" || IsScan(queue_.front().call.name));
}

std::optional<Err> Engine::StartMoveDaemon(Tag tag, const Call &call) {
    if (move_daemon_) return Err::kDaemonAlreadyExists;
    MoveDaemon d;
    d.tag = tag;
    bool have_time = false, have_dis = false, clamped = false;
    for (const Arg &a : call.args) {
        if (a.kind == ArgKind::kCall && (a.call.name == "Time" || a.call.name == "Dis")) {
            const bool time = a.call.name == "Time";
            if ((time ? have_time : have_dis) || a.call.args.size() != 1 ||
                a.call.args[0].kind != ArgKind::kNumber || a.call.args[0].number < 0)
                return Err::kBadArgument;
            double v = a.call.args[0].number;
            if (time && v < kReportInterval) {
                v = kReportInterval;
                clamped = true;
            }
            (time ? d.time : d.dis) = v;
            (time ? have_time : have_dis) = true;
            continue;
        }
        const std::optional<std::string> name = BareName(a);
        if (!name || !AxisItem(*name, Vec{})) return Err::kBadProperty;
        d.items.push_back(*name);
    }
    if (d.items.empty() || (!have_time && !have_dis)) return Err::kIncorrectArguments;
    move_daemon_ = std::move(d);
    if (clamped) return Err::kArgumentOutOfRange;  // a warning: the daemon runs at 10 reports a second
    return std::nullopt;
}

// ChangeTool and SetCoordSystem move the tool without a motion: the daemon reports the new position at
// once (6.3.2.7), whatever its time and distance.
void Engine::MovedVirtually() {
    if (move_daemon_) move_daemon_->jumped = true;
}

// ---- tools and properties ----

const Tool &Engine::Active() const {
    return active_ >= 0 ? tools_[static_cast<std::size_t>(active_)] : tools_[0];  // BaseTool's parameters
}

Tool *Engine::ActiveTool() {
    return active_ >= 0 ? &tools_[static_cast<std::size_t>(active_)] : nullptr;
}

int Engine::FindToolIndex(const std::string &name) const {
    for (std::size_t i = 0; i < tools_.size(); ++i)
        if (tools_[i].name == name) return static_cast<int>(i);
    return -1;
}

std::optional<Err> Engine::PropGet(const Call &call, std::vector<std::string> *data) {
    if (call.args.empty()) return Err::kIncorrectArguments;
    std::string line;
    for (const Arg &a : call.args) {
        const std::optional<std::string> name = BareName(a);
        if (!name) return Err::kBadArgument;
        std::string head, path;
        SplitHead(*name, &head, &path);
        if (head != "Tool" && head != "FoundTool") return Err::kBadProperty;
        const int index = head == "Tool" ? active_ : found_;
        std::optional<std::string> value;
        if (index >= 0)
            value = ToolPropText(tools_[static_cast<std::size_t>(index)], path);
        else if (path == "Name")
            value = Quote(kUnDefTool);
        else
            return Err::kToolNotDefined;
        if (!value) return Err::kBadProperty;
        if (!line.empty()) line += ", ";
        line += *name + "(" + *value + ")";
    }
    data->push_back(line);
    return std::nullopt;
}

std::optional<Err> Engine::PropEnum(const Call &call, bool all, std::vector<std::string> *data) {
    if (call.args.size() != 1) return Err::kIncorrectArguments;
    const std::optional<std::string> name = BareName(call.args[0]);
    if (!name) return Err::kBadArgument;
    std::string head, path;
    SplitHead(*name, &head, &path);
    if (head != "Tool" && head != "FoundTool") return Err::kBadProperty;
    if ((head == "Tool" ? active_ : found_) < 0) return Err::kToolNotDefined;
    std::vector<std::pair<std::string, std::string>> props;
    if (!EnumToolProps(path, all, &props)) return Err::kBadProperty;
    for (const auto &[n, type] : props)
        data->push_back(Quote(n) + ", " + Quote(type));
    return std::nullopt;
}

std::optional<Err> Engine::PointData(const Vec &machine_xyz, const Vec &machine_ijk, std::string *data,
                                     bool scan) const {
    const Vec xyz = csy_.ToClient(machine_xyz);
    const Vec ijk = csy_.DirToClient(machine_ijk);
    std::string s;
    for (const std::string &item : scan ? scan_format_ : report_format_) {
        std::optional<std::string> text;
        if (item == "IJK") {
            std::string v;
            for (int i = 0; i < 3; ++i) {
                const std::optional<std::string> n = FormatNumber(ijk[static_cast<std::size_t>(i)], 6);
                if (!n) return Err::kControllerCommunicationsFailure;
                v += (i > 0 ? ", " : "") + *n;
            }
            text = v;
        } else if (item == "ER") {
            if (active_ < 0) return Err::kToolNotDefined;
            text = FormatNumber(Active().radius).value_or("0");
        } else if (item == "Q") {
            text = "0";  // a touch point is a good point
        } else {
            text = AxisValue(item, xyz);
        }
        if (!text) return Err::kControllerCommunicationsFailure;
        if (!s.empty()) s += ", ";
        s += scan ? *text : item + "(" + *text + ")";  // a scan's values go bare (11.1.2)
    }
    *data = s;
    return std::nullopt;
}

void Engine::PumpReports() {
    if (!korvo_->Ready()) return;
    int code = 0;
    Vec xyz{};
    // Bounded: a flood of reports cannot hold the loop.
    for (int i = 0; i < 64 && korvo_->TakeReport(&code, &xyz) == 1; ++i) {
        switch (code) {
            case kReportStarted:  // korvo (re)started: what it knew of the machine is read anew
                home_done_ = false;
                ident_ = 0;
                break;
            case kReportBoardId:
                ident_ = static_cast<int>(xyz[0]);
                got_ident_ = true;
                break;
            case kReportSync:
                ++syncs_;
                break;
            case kReportSeated:
                got_seated_ = true;
                break;
            case kReportNotSeated:
                got_not_seated_ = true;
                break;
            default:
                break;
        }
    }
}

// ---- the standard queue ----

void Engine::RunQueue(double now) {
    while (!queue_.empty() && !reseat_) {  // nothing runs while the probe is backed off
        Job &job = queue_.front();
        if (!Advance(job, now)) return;  // it runs on; the rest waits behind it
    }
}

bool Engine::Advance(Job &job, double now) {
    if (!job.started) {
        job.started = true;
        return Start(job, now);
    }
    return Dispatch(job, now);
}

bool Engine::Allowed(const std::string &method) const {
    if (!blocked_) return true;
    return method == "ClearAllErrors" || method == "GetErrStatusE" || method == "GetXtdErrStatus" ||
           method == "EndSession" || method == "AbortE" || (method == "StartSession" && !session_);
}

bool Engine::Start(Job &job, double now) {
    if (job.aborted) return Fail(job, Err::kTransactionAborted);
    if (job.fault) {
        const ErrorInfo &info = Info(job.fault->error);
        out_ += ErrorLine(*job.fault);
        const std::string method = job.call.name;
        const bool done = Done(job);
        if (info.severity >= 2) EnterErrorState(info, method);
        return done;
    }
    if (!session_ && job.call.name != "StartSession" && job.call.name != "EndSession")
        return Fail(job, Err::kBadContext);
    if (!Allowed(job.call.name)) return Fail(job, Err::kUseClearAllErrors);
    return Dispatch(job, now);
}

bool Engine::Dispatch(Job &job, double now) {
    const std::string &m = job.call.name;
    const Call &c = job.call;
    if (m == "StartSession") {
        if (!NoArgs(c)) return Fail(job, Err::kIncorrectArguments);
        if (session_) return Fail(job, Err::kProtocolError);
        // A session starts from a seated probe: one left deflected is backed off first (RunQueue waits),
        // and if that fails the session starts in the error state with 1500.
        Drive::Status s;
        if (job.step == 0 && drive_ != nullptr && (reseat_failed_ || (drive_->Poll(&s) && s.deflected))) {
            job.step = 1;
            BeginReseat("");
            if (reseat_) return false;
        }
        session_ = true;
        blocked_ = false;  // StartSession clears all errors
        last_error_.reset();
        report_format_ = kDefaultReport;
        scan_format_ = kDefaultScanReport;  // and the hints, which kvdme does not keep
        if (reseat_failed_) return Fail(job, Err::kFailedToReseatHead);
        return Done(job);
    }
    if (m == "EndSession") {
        if (!NoArgs(c)) return Fail(job, Err::kIncorrectArguments);
        session_ = false;
        move_daemon_.reset();  // no event follows the completion
        user_enabled_ = false;
        return Done(job);
    }
    if (m == "ClearAllErrors") {
        if (!NoArgs(c)) return Fail(job, Err::kIncorrectArguments);
        blocked_ = false;
        last_error_.reset();
        return Done(job);
    }
    if (m == "GetErrStatusE") {
        if (!NoArgs(c)) return Fail(job, Err::kIncorrectArguments);
        Data(job, blocked_ ? "ErrStatus(1)" : "ErrStatus(0)");
        return Done(job);
    }
    if (m == "GetXtdErrStatus") {
        if (!NoArgs(c)) return Fail(job, Err::kIncorrectArguments);
        Data(job, std::string("IsHomed(") + (home_done_ || ident_ == kIdentHomed ? "1" : "0") + ")");
        Data(job, user_enabled_ ? "IsUserEnabled(1)" : "IsUserEnabled(0)");
        if (blocked_ && last_error_) Data(job, *last_error_);
        return Done(job);
    }
    if (m == "GetErrorInfo") {
        if (c.args.size() != 1 || c.args[0].kind != ArgKind::kNumber)
            return Fail(job, Err::kIncorrectArguments);
        const double n = c.args[0].number;
        const ErrorInfo *e =
            n == std::floor(n) && n >= 0 && n <= 9999 ? FindError(static_cast<int>(n)) : nullptr;
        if (e == nullptr) return Fail(job, Err::kArgumentOutOfRange);
        Data(job, Quote(e->text));
        return Done(job);
    }
    if (m == "GetDMEVersion") {
        if (!NoArgs(c)) return Fail(job, Err::kIncorrectArguments);
        Data(job, "DMEVersion(\"1.4.3\")");
        return Done(job);
    }
    if (m == "GetMachineClass") {
        if (!NoArgs(c)) return Fail(job, Err::kIncorrectArguments);
        Data(job, "GetMachineClass(CartCMM)");
        return Done(job);
    }
    if (m == "StopDaemon") {
        if (c.args.size() != 1 || c.args[0].kind != ArgKind::kEventTag)
            return Fail(job, Err::kIncorrectArguments);
        if (!move_daemon_ || move_daemon_->tag != Tag{true, c.args[0].event_tag})
            return Fail(job, Err::kDaemonDoesNotExist);
        move_daemon_.reset();  // nothing more under its tag from here
        return Done(job);
    }
    if (m == "StopAllDaemons") {
        if (!NoArgs(c)) return Fail(job, Err::kIncorrectArguments);
        if (!move_daemon_) return Fail(job, Err::kNoDaemonsAreActive);  // a warning: nothing else happens
        move_daemon_.reset();
        return Done(job);
    }
    if (m == "Get") return DoGet(job);
    if (m == "GoTo") return DoGoTo(job, now);
    if (m == "Home") return DoHome(job, now);
    if (m == "IsHomed") return DoIsHomed(job, now);
    if (m == "PtMeas") return DoPtMeas(job, now);
    if (m == "EnableUser") return DoEnableUser(job, now);
    if (m == "DisableUser" || m == "IsUserEnabled") {
        if (!NoArgs(c)) return Fail(job, Err::kIncorrectArguments);
        if (m == "DisableUser")
            user_enabled_ = false;
        else
            Data(job, user_enabled_ ? "IsUserEnabled(1)" : "IsUserEnabled(0)");
        return Done(job);
    }
    if (m == "OnPtMeasReport" || m == "OnScanReport") return DoOnPtMeasReport(job);
    if (IsScan(m)) return DoScan(job, now);
    if (m == "ScanOnLineHint" || m == "ScanOnCircleHint" || m == "ScanUnknownHint") {
        if (const std::optional<Err> e = CheckScanHint(c)) return Fail(job, *e);
        return Done(job);
    }
    if (m == "ChangeTool") return DoChangeTool(job, now);
    if (m == "EnumTools" || m == "FindTool" || m == "SetTool" || m == "GetChangeToolAction")
        return DoToolCommand(job);
    if (m == "SetProp") return DoSetProp(job);
    if (m == "GetProp" || m == "GetPropE" || m == "EnumProp" || m == "EnumAllProp") {
        std::vector<std::string> data;
        const std::optional<Err> e =
            m == "GetProp" || m == "GetPropE" ? PropGet(c, &data) : PropEnum(c, m == "EnumAllProp", &data);
        if (e) return Fail(job, *e);
        for (const std::string &d : data)
            Data(job, d);
        return Done(job);
    }
    if (m == "OnMoveReportE") {  // with a command tag: in turn, and under that tag
        const std::optional<Err> e = StartMoveDaemon(job.tag, c);
        if (e) return Fail(job, *e);
        return Done(job);
    }
    if (m == "SetCoordSystem" || m == "GetCoordSystem" || m == "SetCsyTransformation" ||
        m == "GetCsyTransformation")
        return DoCoordSystem(job);
    // Named in the method table for the sessions to come (scanning), not built yet.
    return Fail(job, Err::kUnsupportedCommand);
}

// ---- the fast queue ----

void Engine::ServeFast(const CommandLine &c, double now) {
    (void)now;
    const std::string &m = c.call.name;
    // As in the standard queue: 0514 refuses the line but leaves the error that GetXtdErrStatus reports.
    auto fail = [&](Err e) {
        const ErrorInfo &info = Info(e);
        out_ += ErrorLine(c.tag, info, m) + CompleteLine(c.tag);
        if (info.severity >= 2 && e != Err::kUseClearAllErrors) EnterErrorState(info, m);
    };
    if (!session_) return fail(Err::kBadContext);
    if (!Allowed(m)) return fail(Err::kUseClearAllErrors);
    if (!NoArgs(c.call) && (m == "AbortE" || m == "GetErrStatusE")) return fail(Err::kIncorrectArguments);
    if (m == "AbortE") {
        Abort();
        out_ += CompleteLine(c.tag);
        return;
    }
    if (m == "GetErrStatusE") {
        out_ += DataLine(c.tag, blocked_ ? "ErrStatus(1)" : "ErrStatus(0)") + CompleteLine(c.tag);
        return;
    }
    if (m == "GetPropE") {
        std::vector<std::string> data;
        if (const std::optional<Err> e = PropGet(c.call, &data)) return fail(*e);
        for (const std::string &d : data)
            out_ += DataLine(c.tag, d);
        out_ += CompleteLine(c.tag);
        return;
    }
    if (m == "OnMoveReportE") {  // the daemon's reports follow its completion
        if (const std::optional<Err> e = StartMoveDaemon(c.tag, c.call)) return fail(*e);
        out_ += CompleteLine(c.tag);
        return;
    }
    fail(Err::kUnsupportedCommand);
}

// AbortE (6.3.1.5): motion stops; the running transaction and every pending one end with 0006; then only
// ClearAllErrors.
void Engine::Abort() {
    if (drive_ != nullptr) drive_->Stop();
    BeginReseat("AbortE");
    nominal_.reset();
    for (const Job &j : queue_)
        out_ += ErrorLine(j.tag, Err::kTransactionAborted, j.call.name) + CompleteLine(j.tag);
    queue_.clear();
    blocked_ = true;
    last_error_ = "Error(" + std::to_string(Info(Err::kTransactionAborted).severity) + ", 0006, AbortE, " +
                  Quote(Info(Err::kTransactionAborted).text) + ")";
}

// ---- the probe's recovery ----

constexpr int kReseatTries = 3;  // back-offs of the approach distance before the probe counts as stuck

void Engine::BeginReseat(const std::string &method) {
    if (drive_ == nullptr || reseat_) return;
    reseat_ = Reseat{method, 0, now_ + kMoveSlack};
    RunReseat(now_);  // a machine that stands with a seated probe needs nothing
}

// Once the machine stands: a seated probe ends the recovery; a deflected one is moved back along the
// direction it travelled into the contact, by the tool's approach distance, and looked at again.
void Engine::RunReseat(double now) {
    if (!reseat_) return;
    Reseat &r = *reseat_;
    Drive::Status s;
    if (!drive_->Poll(&s)) return ReseatFailed();
    if (s.moving) {
        if (now <= r.deadline) return;
        drive_->Stop();
        return ReseatFailed();
    }
    Stood(s);
    if (!s.deflected) {
        reseat_.reset();
        reseat_failed_ = false;
        return;
    }
    if (!probe_dir_known_ || r.tries >= kReseatTries) return ReseatFailed();
    const Tool &tool = Active();
    const double back = ApproachDistance(tool);
    const Travel travel = drive_->Limits();
    bool clipped = false;
    const Vec target = travel.Contains(s.position)
                           ? ClipToTravel(s.position, Along(s.position, probe_dir_, -back), travel, &clipped)
                           : Along(s.position, probe_dir_, -back);
    if (!drive_->StartMove(target, tool.speed.act)) return ReseatFailed();
    nominal_.reset();
    ++r.tries;
    r.deadline = now + back / tool.speed.act + kMoveSlack;
}

// 1500 "Failed to re-seat head": to the client of the session, unasked (E0000), and the error state; a
// client that connects later hears it at StartSession.
void Engine::ReseatFailed() {
    const std::string method = reseat_->method;
    reseat_.reset();
    const bool told = reseat_failed_;  // once told, not again until the probe was seated
    reseat_failed_ = true;
    if (told || !session_ || method.empty()) return;
    const ErrorInfo &info = Info(Err::kFailedToReseatHead);
    out_ += ErrorLine(kServerTag, info, method);
    EnterErrorState(info, method);
}

// ---- answers ----

bool Engine::Done(Job &job) {
    out_ += CompleteLine(job.tag);
    queue_.pop_front();  // `job` is the head
    return true;
}

bool Engine::Fail(Job &job, Err e) {
    const ErrorInfo &info = Info(e);
    const std::string method = job.call.name;
    const bool moved = job.moved;
    out_ += ErrorLine(job.tag, info, method);
    Done(job);
    if (info.severity >= 2 && e != Err::kTransactionAborted && e != Err::kUseClearAllErrors)
        EnterErrorState(info, method);
    if (moved) BeginReseat(method);  // a motion that failed may have left the probe in contact
    return true;
}

void Engine::Data(const Job &job, const std::string &data) {
    out_ += DataLine(job.tag, data);
}

void Engine::EnterErrorState(const ErrorInfo &e, const std::string &method) {
    blocked_ = true;
    char num[8];
    std::snprintf(num, sizeof num, "%04d", e.number);
    last_error_ = "Error(" + std::to_string(e.severity) + ", " + num + ", " +
                  (method.empty() ? std::string(kErrorMethodFallback) : method) + ", " + Quote(e.text) + ")";
    for (Job &j : queue_) {
        if (!j.started) j.aborted = true;
    }
}

// ---- the machine ----

Vec Engine::Base() {
    Vec here{};
    const bool known = korvo_->Position(&here);
    if (nominal_ && (!known || Distance(*nominal_, here) < kSettleDistance)) return *nominal_;
    return here;
}

// X(..), Y(..), Z(..) each at most once with one number; IJK(i, j, k) when allowed.
bool Engine::ReadAxes(const Call &call, bool ijk_allowed, Vec *target, bool have[3],
                      std::optional<Vec> *ijk) {
    Vec client = csy_.ToClient(*target);
    for (const Arg &a : call.args) {
        if (a.kind != ArgKind::kCall) return false;
        const Call &c = a.call;
        if (ijk_allowed && c.name == "IJK") {
            if (ijk->has_value() || c.args.size() != 3) return false;
            Vec v{};
            for (int i = 0; i < 3; ++i) {
                if (c.args[i].kind != ArgKind::kNumber) return false;
                v[i] = c.args[i].number;
            }
            *ijk = v;
            continue;
        }
        int axis = -1;
        for (int i = 0; i < 3; ++i)
            if (c.name == kAxisNames[i]) axis = i;
        if (axis < 0 || have[axis] || c.args.size() != 1 || c.args[0].kind != ArgKind::kNumber) return false;
        have[axis] = true;
        client[axis] = c.args[0].number;
    }
    *target = csy_.FromClient(client);
    if (ijk->has_value()) **ijk = csy_.DirFromClient(**ijk);
    return have[0] || have[1] || have[2];
}

bool Engine::DoGet(Job &job) {
    Vec p{};
    if (job.call.args.empty()) return Fail(job, Err::kIncorrectArguments);
    if (!korvo_->Ready() || !korvo_->Position(&p)) return Fail(job, Err::kControllerCommunicationsFailure);
    p = csy_.ToClient(p);
    std::string data;
    for (const Arg &a : job.call.args) {
        if (a.kind != ArgKind::kCall || !a.call.args.empty()) return Fail(job, Err::kBadArgument);
        const std::optional<std::string> item = AxisItem(a.call.name, p);  // a fixed probe: angles 0
        if (!item) return Fail(job, Err::kBadArgument);
        if (!data.empty()) data += ", ";
        data += *item;
    }
    Data(job, data);
    return Done(job);
}

bool Engine::StartMotion(Job &job, const Vec &target, double speed, bool probe, double now) {
    if (!MountRestored()) return false;
    Vec from = Base();
    const bool ok = probe ? drive_->StartProbe(target, speed) : drive_->StartMove(target, speed);
    if (!ok) return false;
    job.moved = true;
    job.from = from;
    job.target = target;
    job.deadline = now + Distance(from, target) / speed + kMoveSlack;
    // A motion from a contact (a retract) backs away from it: it keeps the probing direction it leaves.
    const double length = Distance(from, target);
    move_open_ = !at_contact_ && length > 0;
    if (move_open_)
        move_dir_ = {(target[0] - from[0]) / length, (target[1] - from[1]) / length,
                     (target[2] - from[2]) / length};
    move_from_ = from;
    at_contact_ = false;
    return true;
}

// The machine stands (`s`): a motion that travelled into a contact gives the probing direction.
void Engine::Stood(const Drive::Status &s) {
    if (move_open_ && (s.contact || s.deflected) && Distance(s.position, move_from_) > s.tolerance) {
        probe_dir_ = move_dir_;
        probe_dir_known_ = true;
    }
    move_open_ = false;
    at_contact_ = s.contact || s.deflected;
}

// A move has ended once the drive stopped and korvo publishes where it stopped (within kSettleDistance,
// at most kSettleSeconds later): a Get after the transaction then reads the final position. A stop
// without a contact also waits for two syncs put after it: korvo takes one command at the end of each
// poll, so the second is answered only after a whole poll that read the machine standing. Without them
// a poll that read the machine just before it stopped (within kSettleDistance of its end) would pass for
// the final position. A contact's result comes from the latch, not from the published position.
int Engine::MotionEnded(Job &job, bool *contact, double now) {
    if (!job.settling) {
        Drive::Status s;
        if (!drive_->Poll(&s)) {
            Fail(job, Err::kControllerCommunicationsFailure);
            return -1;
        }
        if (s.moving) {
            if (now <= job.deadline) return 0;
            drive_->Stop();
            Fail(job, Err::kUnableToMove);
            return -1;
        }
        Stood(s);
        // A motion is done only where it was going; one that stopped short without a contact did not
        // happen as asked: nothing moved (1011), or it stopped elsewhere (2502); a Home that did not get
        // home is 1005.
        if (!s.contact && Distance(s.position, job.target) > s.tolerance) {
            nominal_.reset();
            Fail(job, job.call.name == "Home"                         ? Err::kErrorDuringHome
                      : Distance(s.position, job.from) <= s.tolerance ? Err::kUnableToMove
                                                                      : Err::kAxisPositionError);
            return -1;
        }
        job.settling = true;
        job.stop_contact = s.contact;
        job.stop_position = s.position;
        job.deadline = now + kSettleSeconds;
        nominal_ = s.contact ? s.position : job.target;
        // Without korvo (a ring that takes no command) the settle's deadline bounds the wait, as it does
        // for the published position.
        job.syncs = syncs_;
        if (!s.contact && korvo_->Put(kTagSync) && korvo_->Put(kTagSync)) job.syncs = syncs_ + 2;
    }
    Vec p{};
    if (now < job.deadline &&
        (syncs_ - job.syncs < 0 || !korvo_->Position(&p) || Distance(p, job.stop_position) > kSettleDistance))
        return 0;
    job.settling = false;
    *contact = job.stop_contact;
    return 1;
}

// GoTo and Home: 0 start, 1 moving.
bool Engine::DoGoTo(Job &job, double now) {
    if (job.step == 0) {
        Vec target = Base();
        bool have[3] = {false, false, false};
        std::optional<Vec> ijk;
        if (!ReadAxes(job.call, false, &target, have, &ijk)) return Fail(job, Err::kIncorrectArguments);
        user_enabled_ = false;  // every motion disables the user (6.3.2.4)
        if (drive_ == nullptr) return Fail(job, Err::kUnableToMove);
        if (!drive_->Limits().Contains(target)) return Fail(job, Err::kMachineLimitEncountered);
        if (!StartMotion(job, target, Active().goto_speed.act, false, now))
            return Fail(job, Err::kControllerCommunicationsFailure);
        job.step = 1;
        return false;
    }
    if (job.step == 1) {
        bool contact = false;
        const int r = MotionEnded(job, &contact, now);
        if (r < 0) return true;
        if (r == 0) return false;
        if (contact) return Fail(job, job.call.name == "Home" ? Err::kErrorDuringHome : Err::kIllegalTouch);
    }
    if (job.call.name == "Home") home_done_ = true;
    return Done(job);
}

// Home: a move to the machine's home position (the drive's); from then on the machine counts as homed
// until korvo starts again (korvo reads the board's homed state only at its start).
bool Engine::DoHome(Job &job, double now) {
    if (job.step == 0) {
        if (!NoArgs(job.call)) return Fail(job, Err::kIncorrectArguments);
        user_enabled_ = false;
        if (drive_ == nullptr) return Fail(job, Err::kUnableToMove);
        if (!StartMotion(job, drive_->Home(), Active().goto_speed.act, false, now))
            return Fail(job, Err::kErrorDuringHome);
        job.step = 1;
        return false;
    }
    return DoGoTo(job, now);
}

// IsHomed: homed by a Home since korvo started, or korvo's identification of the board says so (tag 11,
// report 9: 'M', the board's memory bit).
bool Engine::DoIsHomed(Job &job, double now) {
    if (job.step == 0) {
        if (!NoArgs(job.call)) return Fail(job, Err::kIncorrectArguments);
        if (home_done_) {
            Data(job, "IsHomed(1)");
            return Done(job);
        }
        got_ident_ = false;
        if (!korvo_->Ready() || !korvo_->Put(kTagBoardId))
            return Fail(job, Err::kControllerCommunicationsFailure);
        job.step = 1;
        job.deadline = now + kKorvoSeconds;
        return false;
    }
    if (!got_ident_) {
        if (now > job.deadline) return Fail(job, Err::kControllerCommunicationsFailure);
        return false;
    }
    Data(job, ident_ == kIdentHomed || home_done_ ? "IsHomed(1)" : "IsHomed(0)");
    return Done(job);
}

// PtMeas (6.3.2.13): 0 plan and approach, 1..4 the probing steps (ProbeStep), 5 retracting.
bool Engine::DoPtMeas(Job &job, double now) {
    if (job.step == 0) {
        const Vec base = Base();
        Vec nominal = base;
        bool have[3] = {false, false, false};
        std::optional<Vec> ijk;
        if (!ReadAxes(job.call, true, &nominal, have, &ijk)) return Fail(job, Err::kIncorrectArguments);
        user_enabled_ = false;
        if (drive_ == nullptr) return Fail(job, Err::kUnableToMove);
        if (!Active().measures) return Fail(job, Err::kProbeTypeDoesNotAllow);
        // A report the tool cannot give is refused before anything moves.
        std::string probe_report;
        if (const std::optional<Err> e = PointData(base, {0, 0, 1}, &probe_report)) return Fail(job, *e);
        // Without IJK: from the nominal point towards where the machine is.
        Vec dir = ijk ? *ijk : Vec{base[0] - nominal[0], base[1] - nominal[1], base[2] - nominal[2]};
        const double len = std::sqrt(Dot(dir, dir));
        if (!(len > 1e-9) || !std::isfinite(len)) return Fail(job, Err::kVectorHasNoNorm);
        for (double &d : dir)
            d /= len;
        if (const std::optional<Err> e = BeginProbe(job, nominal, dir, Active().goto_speed.act, now))
            return Fail(job, *e);
        return false;
    }
    if (job.step <= 4) {
        Korvo::Point p;
        const int r = ProbeStep(job, &p, now);
        if (r <= 0) return r < 0;
        const Tool &tool = Active();
        const Vec back = tool.retract.act < 0 ? job.approach : Along(p.xyz, job.ijk, tool.retract.act);
        return SendPointAndRetract(job, p, false, back, tool.goto_speed.act, now);
    }
    bool contact = false;
    const int r = MotionEnded(job, &contact, now);
    if (r < 0) return true;
    if (r == 0) return false;
    if (contact) return Fail(job, Err::kIllegalTouch);
    return Done(job);
}

std::optional<Err> Engine::BeginProbe(Job &job, const Vec &nominal, const Vec &dir, double speed,
                                      double now) {
    job.nominal = nominal;
    job.ijk = dir;
    if (thermal_ != nullptr) {
        thermal_->BeforeMeasure();
        job.marked = job.marked || thermal_->Marked();
    }
    const Tool &tool = Active();
    job.approach = Along(nominal, dir, ApproachDistance(tool));
    const Travel travel = drive_->Limits();
    if (!travel.Contains(job.approach)) return Err::kMachineLimitEncountered;
    job.search_end = ClipToTravel(job.approach, Along(nominal, dir, -tool.search.act), travel, &job.clipped);
    if (!StartMotion(job, job.approach, speed, false, now)) return Err::kControllerCommunicationsFailure;
    job.step = 1;
    return std::nullopt;
}

// 1 at the approach point, 2 probe armed, 3 searching, 4 the point.
int Engine::ProbeStep(Job &job, Korvo::Point *p, double now) {
    const auto fail = [&](Err e) {
        Fail(job, e);
        return -1;
    };
    switch (job.step) {
        case 1: {
            bool contact = false;
            const int r = MotionEnded(job, &contact, now);
            if (r <= 0) return r;
            if (contact) return fail(Err::kIllegalTouch);
            // Contacts become points, the probe on, and korvo asked whether it is armed.
            job.stamp = ++stamp_;
            korvo_->PreparePoint(job.stamp);
            got_seated_ = got_not_seated_ = false;
            if (!korvo_->Ready() || !korvo_->Put(kTagContacts) || !korvo_->Put(kTagProbeOn) ||
                !korvo_->Put(kTagSeated))
                return fail(Err::kControllerCommunicationsFailure);
            job.step = 2;
            job.deadline = now + kArmSeconds;
            return 0;
        }
        case 2:
            if (got_not_seated_ && !got_seated_) {
                got_not_seated_ = false;
                if (!korvo_->Put(kTagSeated)) return fail(Err::kControllerCommunicationsFailure);
            }
            if (!got_seated_) {
                if (now > job.deadline) return fail(Err::kProbeNotArmed);
                return 0;
            }
            if (!StartMotion(job, job.search_end, Active().speed.act, true, now))
                return fail(Err::kControllerCommunicationsFailure);
            job.step = 3;
            return 0;
        case 3: {
            bool contact = false;
            const int r = MotionEnded(job, &contact, now);
            if (r <= 0) return r;
            if (!contact) return fail(job.clipped ? Err::kMachineLimitEncountered : Err::kSurfaceNotFound);
            job.step = 4;
            job.deadline = now + kKorvoSeconds;
            return 0;
        }
        default: {
            int r = 0;
            while ((r = korvo_->TakePoint(p)) == 1 && p->stamp != job.stamp) {
            }
            if (r == 1) return 1;
            if (r < 0 || now > job.deadline) return fail(Err::kControllerCommunicationsFailure);
            return 0;
        }
    }
}

// The point just probed goes out as a data line (in OnScanReport's format for a scan), and the probe moves
// back to `back` at `speed` (step 5). True when the job ended (failed and answered).
bool Engine::SendPointAndRetract(Job &job, const Korvo::Point &p, bool scan, const Vec &back, double speed,
                                 double now) {
    std::string data;
    if (const std::optional<Err> e = PointData(p.xyz, job.ijk, &data, scan)) return Fail(job, *e);
    // A point taken while a temperature was out of limits is not corrected for it: the warning goes
    // before the first such point of the transaction, so the client never reads it unwarned.
    if (thermal_ != nullptr) job.marked = job.marked || thermal_->Marked();
    if (job.marked && !job.warned) {
        out_ += ErrorLine(job.tag, Err::kTemperatureOutOfLimits, job.call.name);
        job.warned = true;
    }
    Data(job, data);
    if (!StartMotion(job, back, speed, false, now)) return Fail(job, Err::kControllerCommunicationsFailure);
    job.step = 5;
    return false;
}

// ScanOnLine, ScanOnCircle (11.2.2, 11.2.4) with a touch probe: 0 plan and the first approach, 1..4 the
// probing steps of the point job.next, 5 retracting from it, 6 on the way to the next one. Each point is
// sent once taken.
bool Engine::DoScan(Job &job, double now) {
    if (job.step == 0) {
        ScanPath plan;
        if (const std::optional<Err> e = PlanScan(job.call, &plan)) return Fail(job, *e);
        user_enabled_ = false;  // every ScanOn.. disables the user (6.3.2.4)
        if (drive_ == nullptr) return Fail(job, Err::kUnableToMove);
        if (!Active().measures) return Fail(job, Err::kProbeTypeDoesNotAllow);
        std::string probe_report;
        if (const std::optional<Err> e = PointData(Base(), {0, 0, 1}, &probe_report, true))
            return Fail(job, *e);
        // A path that leaves the travel is refused before anything moves.
        job.scan = std::move(plan);
        const Travel travel = drive_->Limits();
        for (std::size_t k = 0; k < job.scan.points.size(); ++k)
            if (!travel.Contains(OnPath(job, static_cast<double>(k), ApproachDistance(Active())).at))
                return Fail(job, Err::kMachineLimitEncountered);
        job.next = 0;
        job.offset = 0;
        return BeginScanPoint(job, now);
    }
    const bool last = job.next + 1 == job.scan.points.size();
    if (job.step <= 4) {
        Korvo::Point p;
        const int r = ProbeStep(job, &p, now);
        if (r <= 0) return r < 0;
        const Tool &tool = Active();
        const Vec back =
            !last || tool.scan_retract.act < 0 ? job.approach : Along(p.xyz, job.ijk, tool.scan_retract.act);
        if (SendPointAndRetract(job, p, true, back, tool.scan_speed.act, now)) return true;
        // Where the surface is, off the probed point along its normal (the tip centre is one radius off).
        job.offset +=
            Dot({p.xyz[0] - job.nominal[0], p.xyz[1] - job.nominal[1], p.xyz[2] - job.nominal[2]}, job.ijk) -
            tool.radius;
        return false;
    }
    bool contact = false;
    const int r = MotionEnded(job, &contact, now);
    if (r < 0) return true;
    if (r == 0) return false;
    if (contact) return Fail(job, Err::kIllegalTouch);
    if (job.step == 5) {
        if (last) return Done(job);
        const Tool &tool = Active();
        job.vias = MovesBetween(job.scan, job.next, job.offset + ApproachDistance(tool), tool.approach.act);
        job.via = 1;
    }
    return NextVia(job, now);
}

// The moves from point job.next towards the next one at its approach distance, all but the last; then the
// next point, whose probing begins with the last move.
bool Engine::NextVia(Job &job, double now) {
    if (job.via >= job.vias) {
        ++job.next;
        return BeginScanPoint(job, now);
    }
    const Vec target = OnPath(job, static_cast<double>(job.next) + static_cast<double>(job.via) / job.vias,
                              job.offset + ApproachDistance(Active()))
                           .at;
    if (!drive_->Limits().Contains(target)) return Fail(job, Err::kMachineLimitEncountered);
    if (!StartMotion(job, target, Active().scan_speed.act, false, now))
        return Fail(job, Err::kControllerCommunicationsFailure);
    ++job.via;
    job.step = 6;
    return false;
}

// The next point, probed where the last one found the surface (the first at its nominal place, reached
// as PtMeas reaches it; the others along the path at the scan's speed).
bool Engine::BeginScanPoint(Job &job, double now) {
    const ScanPoint p = OnPath(job, static_cast<double>(job.next), job.offset);
    const double speed = job.next == 0 ? Active().goto_speed.act : Active().scan_speed.act;
    if (const std::optional<Err> e = BeginProbe(job, p.at, p.normal, speed, now)) return Fail(job, *e);
    return false;
}

// The one place where the scan's plan (in the client's system) becomes where the machine goes.
ScanPoint Engine::OnPath(const Job &job, double t, double off) const {
    const ScanPoint p = job.scan.At(t);
    return {csy_.FromClient(Along(p.at, p.normal, off)), csy_.DirFromClient(p.normal)};
}

// EnableUser (6.3.2.3): contacts become points and the probe is armed, so that the operator's points
// reach the client as server events; complete once korvo says the probe is armed.
bool Engine::DoEnableUser(Job &job, double now) {
    if (job.step == 0) {
        if (!NoArgs(job.call)) return Fail(job, Err::kIncorrectArguments);
        korvo_->PreparePoint(++stamp_);  // points taken before are none of the operator's new ones
        got_seated_ = got_not_seated_ = false;
        if (!korvo_->Ready() || !korvo_->Put(kTagContacts) || !korvo_->Put(kTagProbeOn) ||
            !korvo_->Put(kTagSeated))
            return Fail(job, Err::kControllerCommunicationsFailure);
        job.step = 1;
        job.deadline = now + kArmSeconds;
        return false;
    }
    if (got_not_seated_ && !got_seated_) {
        got_not_seated_ = false;
        if (!korvo_->Put(kTagSeated)) return Fail(job, Err::kControllerCommunicationsFailure);
    }
    if (!got_seated_) {
        if (now > job.deadline) return Fail(job, Err::kProbeNotArmed);
        return false;
    }
    user_enabled_ = true;
    return Done(job);
}

// ChangeTool (6.3.2.18): the drive mounts the tool's tip and stylus (a switch: the machine does not move,
// the tip does, by the change of the stylus); complete once korvo publishes the new tip position, corrected
// with the new stylus's lever arms. korvo takes one ring command at the end of each poll, so the second of
// two syncs put after the stylus was handed over is answered only after a whole poll that corrected with
// it: a Get after ChangeTool never sees a position of the old lever arms. A change that fails leaves the
// tool unknown (UnDefTool).
bool Engine::DoChangeTool(Job &job, double now) {
    if (job.step == 0) {
        const std::optional<std::string> name = StringArgOf(job.call);
        if (!name) return Fail(job, Err::kIncorrectArguments);
        const int index = FindToolIndex(*name);
        if (index <= 0) return Fail(job, Err::kToolNotFound);  // BaseTool is no tool to mount
        user_enabled_ = false;
        if (drive_ == nullptr) return Fail(job, Err::kUnableToMove);
        const Tool &tool = tools_[static_cast<std::size_t>(index)];
        mount_.reset();   // what the drive mounts now replaces a restored tool not handed over yet
        Activate(index);  // the new lever arms from the first position korvo corrects after the change
        Drive::Status s;
        if (!drive_->ChangeTool(tool.radius, tool.stylus) || !drive_->Poll(&s)) {
            active_ = -1;
            ++state_version_;
            return Fail(job, Err::kControllerCommunicationsFailure);
        }
        job.target = s.position;
        job.deadline = now + kMoveSlack;
        job.step = 1;
        return false;
    }
    if (job.step == 1) {
        bool contact = false;  // a tip that lands on the part is deflected: the client moves it clear
        const int r = MotionEnded(job, &contact, now);
        if (r < 0) return true;
        if (r == 0) return false;
        // A stop without a contact has already waited for two syncs put after the stylus was handed
        // over; a tip that landed on the part has not.
        if (contact) {
            job.syncs = syncs_ + 2;
            if (!korvo_->Put(kTagSync) || !korvo_->Put(kTagSync))
                return Fail(job, Err::kControllerCommunicationsFailure);
        }
        job.deadline = now + kKorvoSeconds;
        job.step = 2;
    }
    if (syncs_ - job.syncs < 0) {
        if (now > job.deadline) return Fail(job, Err::kControllerCommunicationsFailure);
        return false;
    }
    MovedVirtually();
    return Done(job);
}

// Makes tool `index` the active one, with its default parameters; its stylus goes to korvo's side for
// the compensation's lever arms.
void Engine::Activate(int index) {
    Tool &tool = tools_[static_cast<std::size_t>(index)];
    active_ = index;
    tool.Reset();
    korvo_->UseStylus(tool.stylus);
    ++state_version_;
}

bool Engine::Restore(const SavedState &s, std::string *error) {
    int index = -1;
    if (!s.tool.empty()) {
        index = FindToolIndex(s.tool);
        if (index <= 0) {
            *error = "tool " + s.tool + " is not in the tool set";
            return false;
        }
    }
    CoordSystems csy;
    for (std::size_t i = 0; i < s.transforms.size(); ++i)
        if (csy.Set(static_cast<Csy>(i + 1), s.transforms[i]) != CoordSystems::SetResult::kOk) {
            *error = "the transformation of " + std::string(CsyName(static_cast<Csy>(i + 1))) + " is refused";
            return false;
        }
    if (!csy.Select(s.active)) {
        *error = std::string(CsyName(s.active)) + " cannot be selected";
        return false;
    }
    csy_ = csy;
    if (index > 0) {
        Activate(index);
        if (drive_ != nullptr) mount_ = index;
        MountRestored();
    }
    state_version_ = 0;
    return true;
}

SavedState Engine::Saved() const {
    SavedState s;
    if (active_ >= 0) s.tool = tools_[static_cast<std::size_t>(active_)].name;
    s.active = csy_.active();
    for (std::size_t i = 0; i < s.transforms.size(); ++i)
        s.transforms[i] = *csy_.Get(static_cast<Csy>(i + 1));
    return s;
}

// The drive may not answer at kvdme's start (the machine starts later): the restored tool is handed over
// at the next tick that reaches it, and at the latest before the first motion.
bool Engine::MountRestored() {
    if (!mount_) return true;
    const Tool &tool = tools_[static_cast<std::size_t>(*mount_)];
    if (!drive_->ChangeTool(tool.radius, tool.stylus)) return false;
    mount_.reset();
    return true;
}

// EnumTools, FindTool, SetTool, GetChangeToolAction (6.3.2.14 .. 6.3.2.26).
bool Engine::DoToolCommand(Job &job) {
    const std::string &m = job.call.name;
    if (m == "EnumTools") {
        if (!NoArgs(job.call)) return Fail(job, Err::kIncorrectArguments);
        for (const Tool &t : tools_)
            if (t.name != kBaseTool) Data(job, Quote(t.name));
        return Done(job);
    }
    const std::optional<std::string> name = StringArgOf(job.call);
    if (!name) return Fail(job, Err::kIncorrectArguments);
    const int index = FindToolIndex(*name);
    if (m == "FindTool") {
        found_ = index;  // UnDefTool when not found
        if (index < 0) return Fail(job, Err::kToolNotFound);
        return Done(job);
    }
    if (index <= 0) return Fail(job, Err::kToolNotFound);
    const Tool &tool = tools_[static_cast<std::size_t>(index)];
    if (m == "SetTool") {
        Activate(index);
        return Done(job);
    }
    // GetChangeToolAction: a switch; the tip moves by the change of the stylus. From an unknown tool the
    // distance is unknown.
    if (active_ < 0) return Fail(job, Err::kToolNotDefined);
    std::string data = "ChangeToolAction(Switch";
    const Vec &from = Active().stylus;
    const Vec shift =
        csy_.DirToClient({tool.stylus[0] - from[0], tool.stylus[1] - from[1], tool.stylus[2] - from[2]});
    for (int i = 0; i < 3; ++i)
        data += std::string(", ") + kAxisNames[i] + "(" +
                FormatNumber(shift[static_cast<std::size_t>(i)]).value_or("0") + ")";
    Data(job, data + ")");
    return Done(job);
}

// OnPtMeasReport (6.3.2.6): the items and their order for every PtMeas from now on (and the manual points);
// OnScanReport (11.1.2) the same for every scan's points.
bool Engine::DoOnPtMeasReport(Job &job) {
    if (job.call.args.empty()) return Fail(job, Err::kIncorrectArguments);
    std::vector<std::string> items;
    for (const Arg &a : job.call.args) {
        const std::optional<std::string> name = a.kind == ArgKind::kCall && a.call.args.empty()
                                                    ? std::optional<std::string>(a.call.name)
                                                    : std::nullopt;
        if (!name || !IsReportItem(*name)) return Fail(job, Err::kBadProperty);
        items.push_back(*name);
    }
    (job.call.name == "OnScanReport" ? scan_format_ : report_format_) = std::move(items);
    return Done(job);
}

// SetProp (6.3.1.11): the Act values of the active tool's parameters. Every item is checked before any is
// set; a value beyond Min..Max is set to the nearer limit and answered with the warning 0504.
bool Engine::DoSetProp(Job &job) {
    if (job.call.args.empty()) return Fail(job, Err::kIncorrectArguments);
    for (const Arg &a : job.call.args) {
        if (a.kind != ArgKind::kCall || a.call.args.size() != 1) return Fail(job, Err::kIncorrectArguments);
        if (a.call.args[0].kind != ArgKind::kNumber) return Fail(job, Err::kBadArgument);
        std::string head, path;
        SplitHead(a.call.name, &head, &path);
        if (head != "Tool" || !SettableToolProp(path)) return Fail(job, Err::kBadProperty);
        if (active_ < 0) return Fail(job, Err::kToolNotDefined);
    }
    bool clamped = false;
    for (const Arg &a : job.call.args) {
        std::string head, path;
        SplitHead(a.call.name, &head, &path);
        bool c = false;
        SetToolProp(ActiveTool(), path, a.call.args[0].number, &c);
        clamped = clamped || c;
    }
    if (clamped) return Fail(job, Err::kArgumentOutOfRange);  // a warning: the limits are set
    return Done(job);
}

}  // namespace kvdme
