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
constexpr int kTagContacts = 7;  // probe contacts become points, each followed by report 5
constexpr int kTagSeated = 8;    // report 2 seated (armed), 3 not seated
constexpr int kTagBoardId = 11;  // report 9, the board's identification in x
constexpr int kTagProbeOn = 24;  // probe enabled
constexpr int kReportStarted = 0;
constexpr int kReportSeated = 2;
constexpr int kReportNotSeated = 3;
constexpr int kReportBoardId = 9;
constexpr int kIdentHomed = 'M';  // the board's memory bit set: the machine has been homed

constexpr double kKorvoSeconds = 2;       // for a report korvo sends within a few of its polls
constexpr double kArmSeconds = 5;         // for the probe to be armed (seated)
constexpr double kMoveSlack = 5;          // beyond a move's own time
constexpr double kSettleSeconds = 1;      // for korvo's published position to reach a move's end
constexpr double kSettleDistance = 0.01;  // mm: well within compensation's few um and above a count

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

}  // namespace

Engine::Engine(Drive *drive, Korvo *korvo, const Settings &settings)
    : drive_(drive), korvo_(korvo), settings_(settings) {}

void Engine::Connect() {
    queue_.clear();
    out_.clear();
    session_ = false;
    blocked_ = false;
    last_error_.reset();
}

void Engine::Disconnect() {
    Drive::Status s;
    if (drive_ != nullptr && drive_->Poll(&s) && s.moving) drive_->Stop();
    nominal_.reset();
    Connect();
}

// ---- lines in ----

bool Engine::Offer(const Frame &frame, double now) {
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
    if (c.tag.event) {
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
    PumpReports();
    RunQueue(now);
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
    while (!queue_.empty()) {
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
        session_ = true;
        blocked_ = false;  // StartSession clears all errors
        last_error_.reset();
        return Done(job);
    }
    if (m == "EndSession") {
        if (!NoArgs(c)) return Fail(job, Err::kIncorrectArguments);
        session_ = false;  // no daemons run yet: none to stop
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
        Data(job, "IsUserEnabled(0)");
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
        return Fail(job, Err::kDaemonDoesNotExist);  // no daemon runs yet
    }
    if (m == "StopAllDaemons") {
        if (!NoArgs(c)) return Fail(job, Err::kIncorrectArguments);
        return Fail(job, Err::kNoDaemonsAreActive);  // a warning: nothing else happens
    }
    if (m == "AbortE") {  // with a command tag it comes in turn: nothing runs before it any more
        if (!NoArgs(c)) return Fail(job, Err::kIncorrectArguments);
        const Tag tag = job.tag;
        queue_.pop_front();
        Abort();
        out_ += CompleteLine(tag);
        return true;
    }
    if (m == "Get") return DoGet(job);
    if (m == "GoTo") return DoGoTo(job, now);
    if (m == "Home") return DoHome(job, now);
    if (m == "IsHomed") return DoIsHomed(job, now);
    if (m == "PtMeas") return DoPtMeas(job, now);
    // Named in the method table for the sessions to come (properties, tools, user, reports, scanning),
    // not built yet.
    return Fail(job, Err::kUnsupportedCommand);
}

// ---- the fast queue ----

void Engine::ServeFast(const CommandLine &c, double now) {
    (void)now;
    const std::string &m = c.call.name;
    auto fail = [&](Err e) {
        const ErrorInfo &info = Info(e);
        out_ += ErrorLine(c.tag, info, m) + CompleteLine(c.tag);
        if (info.severity >= 2) EnterErrorState(info, m);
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
    fail(Err::kUnsupportedCommand);  // GetPropE, OnMoveReportE: not built yet
}

// AbortE (6.3.1.5): motion stops; the running transaction and every pending one end with 0006; then only
// ClearAllErrors.
void Engine::Abort() {
    if (drive_ != nullptr) drive_->Stop();
    nominal_.reset();
    for (const Job &j : queue_)
        out_ += ErrorLine(j.tag, Err::kTransactionAborted, j.call.name) + CompleteLine(j.tag);
    queue_.clear();
    blocked_ = true;
    last_error_ = "Error(" + std::to_string(Info(Err::kTransactionAborted).severity) + ", 0006, AbortE, " +
                  Quote(Info(Err::kTransactionAborted).text) + ")";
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
    out_ += ErrorLine(job.tag, info, method);
    Done(job);
    if (info.severity >= 2 && e != Err::kTransactionAborted && e != Err::kUseClearAllErrors)
        EnterErrorState(info, method);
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
        (*target)[axis] = c.args[0].number;
    }
    return have[0] || have[1] || have[2];
}

bool Engine::DoGet(Job &job) {
    Vec p{};
    if (job.call.args.empty()) return Fail(job, Err::kIncorrectArguments);
    if (!korvo_->Ready() || !korvo_->Position(&p)) return Fail(job, Err::kControllerCommunicationsFailure);
    std::vector<Arg> items;
    for (const Arg &a : job.call.args) {
        if (a.kind != ArgKind::kCall || !a.call.args.empty()) return Fail(job, Err::kBadArgument);
        const std::string &n = a.call.name;
        double v = 0;
        if (n == "X" || n == "Y" || n == "Z")
            v = p[static_cast<std::size_t>(n[0] - 'X')];
        else if (n != "A" && n != "B" && n != "C" && n != "Tool.A" && n != "Tool.B" && n != "Tool.C")
            return Fail(job, Err::kBadArgument);  // a fixed probe: its angles are 0
        std::optional<Arg> num = NumberArg(v);
        if (!num) return Fail(job, Err::kControllerCommunicationsFailure);
        items.push_back(CallArg(n, {*num}));
    }
    Data(job, RenderList(items));
    return Done(job);
}

bool Engine::StartMotion(Job &job, const Vec &target, double speed, bool probe, double now) {
    Vec from = Base();
    const bool ok = probe ? drive_->StartProbe(target, speed) : drive_->StartMove(target, speed);
    if (!ok) return false;
    job.target = target;
    job.deadline = now + Distance(from, target) / speed + kMoveSlack;
    return true;
}

// A move has ended once the drive stopped and korvo publishes where it stopped (within kSettleDistance,
// at most kSettleSeconds later): a Get after the transaction then reads the final position.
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
        job.settling = true;
        job.stop_contact = s.contact;
        job.stop_position = s.position;
        job.deadline = now + kSettleSeconds;
        nominal_ = s.contact ? s.position : job.target;
    }
    Vec p{};
    if (now < job.deadline && (!korvo_->Position(&p) || Distance(p, job.stop_position) > kSettleDistance))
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
        if (drive_ == nullptr) return Fail(job, Err::kUnableToMove);
        if (!drive_->Limits().Contains(target)) return Fail(job, Err::kMachineLimitEncountered);
        if (!StartMotion(job, target, settings_.goto_speed, false, now))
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
        if (drive_ == nullptr) return Fail(job, Err::kUnableToMove);
        if (!StartMotion(job, drive_->Home(), settings_.goto_speed, false, now))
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

// PtMeas (6.3.2.13): 0 plan and approach, 1 at the approach point, 2 probe armed, 3 searching, 4 the
// point, 5 retracting.
bool Engine::DoPtMeas(Job &job, double now) {
    switch (job.step) {
        case 0: {
            const Vec base = Base();
            Vec nominal = base;
            bool have[3] = {false, false, false};
            std::optional<Vec> ijk;
            if (!ReadAxes(job.call, true, &nominal, have, &ijk)) return Fail(job, Err::kIncorrectArguments);
            if (drive_ == nullptr) return Fail(job, Err::kUnableToMove);
            // Without IJK: from the nominal point towards where the machine is.
            Vec dir = ijk ? *ijk : Vec{base[0] - nominal[0], base[1] - nominal[1], base[2] - nominal[2]};
            const double len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
            if (!(len > 1e-9) || !std::isfinite(len)) return Fail(job, Err::kVectorHasNoNorm);
            for (double &d : dir)
                d /= len;
            job.ijk = dir;
            job.approach = Along(nominal, dir, settings_.approach);
            const Travel travel = drive_->Limits();
            if (!travel.Contains(job.approach)) return Fail(job, Err::kMachineLimitEncountered);
            job.search_end =
                ClipToTravel(job.approach, Along(nominal, dir, -settings_.search), travel, &job.clipped);
            if (!StartMotion(job, job.approach, settings_.goto_speed, false, now))
                return Fail(job, Err::kControllerCommunicationsFailure);
            job.step = 1;
            return false;
        }
        case 1: {
            bool contact = false;
            const int r = MotionEnded(job, &contact, now);
            if (r < 0) return true;
            if (r == 0) return false;
            if (contact) return Fail(job, Err::kIllegalTouch);
            // Contacts become points, the probe on, and korvo asked whether it is armed.
            job.stamp = ++stamp_;
            korvo_->PreparePoint(job.stamp);
            got_seated_ = got_not_seated_ = false;
            if (!korvo_->Ready() || !korvo_->Put(kTagContacts) || !korvo_->Put(kTagProbeOn) ||
                !korvo_->Put(kTagSeated))
                return Fail(job, Err::kControllerCommunicationsFailure);
            job.step = 2;
            job.deadline = now + kArmSeconds;
            return false;
        }
        case 2:
            if (got_not_seated_ && !got_seated_) {
                got_not_seated_ = false;
                if (!korvo_->Put(kTagSeated)) return Fail(job, Err::kControllerCommunicationsFailure);
            }
            if (!got_seated_) {
                if (now > job.deadline) return Fail(job, Err::kProbeNotArmed);
                return false;
            }
            if (!StartMotion(job, job.search_end, settings_.probe_speed, true, now))
                return Fail(job, Err::kControllerCommunicationsFailure);
            job.step = 3;
            return false;
        case 3: {
            bool contact = false;
            const int r = MotionEnded(job, &contact, now);
            if (r < 0) return true;
            if (r == 0) return false;
            if (!contact)
                return Fail(job, job.clipped ? Err::kMachineLimitEncountered : Err::kSurfaceNotFound);
            job.step = 4;
            job.deadline = now + kKorvoSeconds;
            return false;
        }
        case 4: {
            Korvo::Point p;
            int r = 0;
            while ((r = korvo_->TakePoint(&p)) == 1 && p.stamp != job.stamp) {
            }
            if (r != 1) {
                if (r < 0 || now > job.deadline) return Fail(job, Err::kControllerCommunicationsFailure);
                return false;
            }
            std::vector<Arg> items;
            for (int i = 0; i < 3; ++i) {
                std::optional<Arg> num = NumberArg(p.xyz[static_cast<std::size_t>(i)]);
                if (!num) return Fail(job, Err::kControllerCommunicationsFailure);
                items.push_back(CallArg(kAxisNames[i], {*num}));
            }
            Data(job, RenderList(items));
            const Vec back = settings_.retract < 0 ? job.approach : Along(p.xyz, job.ijk, settings_.retract);
            if (!StartMotion(job, back, settings_.goto_speed, false, now))
                return Fail(job, Err::kControllerCommunicationsFailure);
            job.step = 5;
            return false;
        }
        default: {
            bool contact = false;
            const int r = MotionEnded(job, &contact, now);
            if (r < 0) return true;
            if (r == 0) return false;
            if (contact) return Fail(job, Err::kIllegalTouch);
            return Done(job);
        }
    }
}

}  // namespace kvdme
