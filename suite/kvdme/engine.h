// The I++ DME server's engine: one client's transactions from command line to response lines, with the
// standard queue, the fast queue, the session and the error state; no socket and no System V call in it.
// The program (main.cpp) hands it the client's lines and ticks it; it drives the machine through a Drive
// (drive.h) and measures through Korvo, its view of the board server as a measuring application.
//
// Order of responses (6.2.3): the Ack of a line is sent as soon as the line is taken; the standard queue
// runs its transactions one after the other, so that the data, errors and completion of one are all sent
// before those of the next. A line with an event tag is served at once, while a standard transaction
// runs. When the standard queue is full (kMaxQueued), a line is not taken: its Ack waits, and the program
// stops reading the socket until there is room again.
//
// Choices where the text leaves room or contradicts itself (docs/dme.md carries them too):
//   - The queue is chosen by the tag: an event tag (allowed only on a method ending in E) serves the line
//     at once; a command tag puts any method, E or not, into the standard queue, so that 6.2.3's order
//     holds for every command tag. One tolerance: AbortE is served at once whatever its tag (a stop must
//     never wait for the motion it should stop); OnMoveReportE with a command tag stays in the queue and
//     its daemon reports under that tag.
//   - A line the syntax layer refuses is a transaction too: Ack, Error, Transaction complete (as 6.3.1.7's
//     refused Get shows), in the order of the queue; under E0000 (an unreadable tag) only the error goes.
//   - An error of severity 2 or more aborts the transactions that are pending (acknowledged, not started):
//     each is answered with 0006 when its turn comes, so that the order holds. From then until
//     ClearAllErrors (or a new session) every command is answered with 0514 "Use ClearAllErrors to
//     continue", one error line (6.3.1.7's example sends 0511 before it; the text of AbortE asks for 0514
//     alone), except ClearAllErrors, GetErrStatusE, GetXtdErrStatus (6.2.5), EndSession (6.3.1: EndSession
//     then StartSession starts a new session in any case) and AbortE (stopping is always allowed).
//   - Without a session, every command but StartSession and EndSession is answered 0508 "Bad context".
//   - A move without a drive (a manual machine): 1011 "Unable to move". A positioning move that the probe
//     stops (GoTo, PtMeas's approach and retract): 1001 "Illegal touch"; during Home: 1005. A target out of
//     the travel: 2500 before anything moves. A motion is complete only where it was going (within the
//     drive's tolerance): one that stopped short without a contact is 1011 when nothing moved, 2502 when
//     it stopped elsewhere, 1005 for Home. A PtMeas whose search ends without a contact: 1006 "Surface
//     not found", or 2500 when the search was cut short at the travel's limit (6.3.2.13). The board server
//     or the drive failing or not answering in time: 0503 "Controller communications failure".
//   - A probe left deflected when a motion stops (AbortE, a disconnect, a failed motion) is backed off
//     along the direction it travelled into the contact until it re-seats (the queue waits); when it does
//     not, 1500 goes to the session's client under E0000, or answers the next StartSession, which also
//     backs off a probe it finds deflected first.
//   - The text asks that the machine be homed before it moves; it names no error for it, so kvdme moves
//     an unhomed machine and leaves the check to the client (IsHomed).
//   - PtMeas reports the centre of the tip as korvo latched it (6.3.2.13: "the position of the center of
//     the ActTool") in OnPtMeasReport's format, X(), Y(), Z() from each StartSession on.
//   - The active tool, the active system and the transformations outlive kvdme (state.h, Restore);
//     without them the active tool is UnDefTool until ChangeTool or SetTool; motion
//     and PtMeas then use BaseTool's parameters, and the tool's properties answer 1503.
//   - With the user enabled, the operator's points go out as the server event PtMeas(..) under E0000
//     (9.5.3); motion disables the user. One OnMoveReportE daemon at a time; it reports from korvo's
//     published position while the machine moves, at most 10 times a second.
//   - Coordinate systems (csy.h): every position and direction that comes from the client or goes to it
//     is in the active system; kvdme moves and judges the travel (2500) in machine coordinates. X0, Y0,
//     Z0 of SetCsyTransformation are the zero point of the system below in the system's own coordinates
//     (for PartCsy, the machine's zero in part coordinates, 6.3.3.4): x' = M * (x - x0) with
//     x0 = -M^T * (X0, Y0, Z0), which keeps 6.3.3's formula too; GetCsyTransformation returns the
//     arguments as they were set. Theta beyond 0..180 is 1007; Psi and Phi are normalized into 0..360 and
//     reported so. The chain runs MachineCsy, MultipleArmCsy, MoveableMachineCsy, PartCsy (Picture 21); on
//     this single-arm machine MultipleArmCsy is a link of its own, identity until set. JogDisplayCsy,
//     JogMoveCsy and SensorCsy take a transformation and report it but move nothing, and cannot be
//     selected (0509); MachineCsy has no transformation (0509). The active system and the
//     transformations stay from one session and one connection to the next (6.3.1.1, 6.3.1.2); kvdme
//     starts in MachineCsy. GetCsyTransformation's data line is GetCsyTransformation(..), as the text
//     writes it. OnMoveReportE compares positions in the active system, so that SetCoordSystem, which
//     moves the tool virtually, is reported too.
//   - ScanOnLine and ScanOnCircle are a touch probe's (11.1.1): a series of PtMeas along the path
//     (scan.h), each point a contact, sent as soon as it is taken, one point a data line as bare numbers in
//     OnScanReport's format (X(), Y(), Z(), Q() from each StartSession on). The first point is probed at
//     the nominal start, each further one where the surface was found at the one before (the contour is
//     followed). Between points the probe goes back to the approach point and on to the next one at
//     ScanPar.Speed, along the path (in as many straight moves as keep the tip clear of an outside arc);
//     after the last it retracts as ScanPar.Retract says (as PtMeasPar.Retract does for PtMeas). A point
//     without a contact ends the scan as PtMeas ends (1006, or 2500 at the travel's limit); the points taken
//     before it stay sent. The hints are checked and accepted.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "suite/kvdme/csy.h"
#include "suite/kvdme/drive.h"
#include "suite/kvdme/errors.h"
#include "suite/kvdme/framer.h"
#include "suite/kvdme/scan.h"
#include "suite/kvdme/state.h"
#include "suite/kvdme/syntax.h"
#include "suite/kvdme/tools.h"

namespace kvdme {

// The board server as kvdme sees it: the measuring application's side of the shared system.
class Korvo {
  public:
    virtual ~Korvo() = default;
    // Attached to the running system.
    virtual bool Ready() = 0;
    // The published position (the control block's cur_xyz).
    virtual bool Position(Vec *xyz) = 0;
    // One ring command; false when the ring does not take it now.
    virtual bool Put(int tag) = 0;
    // 1 with the next report's code (and position), 0 when none waits, -1 when the queue failed.
    virtual int TakeReport(int *code, Vec *xyz) = 0;
    struct Point {
        Vec xyz{};
        std::uint32_t stamp = 0;
        Vec ijk{};  // the direction of travel into the contact, or 0, 0, 0 when korvo knows none
    };
    // 1 with the next point of the point buffer, 0 when none waits, -1 on a failure.
    virtual int TakePoint(Point *out) = 0;
    // Before a measurement: old points dropped, the stamp the next point will carry set, korvo's own
    // alignment and offset off (part coordinates are kvdme's own, csy.h).
    virtual void PreparePoint(std::uint32_t stamp) = 0;
    // The active tool's stylus offset (tip centre relative to the probe's mount, mm) into the control
    // block's compensation vector, which korvo copies into every correction request: the compensation
    // process takes the lever arms of the machine's rotations from it. Called whenever the tool changes.
    virtual void UseStylus(const Vec &stylus) = 0;
};

// The temperatures of the machine and the part, as the measuring application keeps them current with the
// compensation process (the simulated board's thermometers handed over through the thermal operations).
class Thermal {
  public:
    virtual ~Thermal() = default;
    // Before each probed point (a PtMeas, each point of a scan): the temperatures are sent when a lab
    // minute has passed since they were last sent.
    virtual void BeforeMeasure() = 0;
    // A temperature is outside the limits the compensation process was given: it does not correct for it,
    // so a point taken now is marked.
    virtual bool Marked() = 0;
};

// How far from the nominal point a probed point is approached (PtMeas and every scan point).
double ApproachDistance(const Tool &tool);

struct Settings {
    std::vector<Tool> tools;  // the tool file's (tools.h); the reserved tools are added to them
};

class Engine {
  public:
    static constexpr std::size_t kMaxQueued = 16;

    // `thermal` may be null: nothing keeps the temperatures, and no point is marked.
    Engine(Drive *drive, Korvo *korvo, const Settings &settings, Thermal *thermal = nullptr);

    // A client connected: a fresh connection state (no session, no error).
    void Connect();
    // The client went: the motion under way stops, every transaction is dropped.
    void Disconnect();

    // Takes one framed line at time `now` (seconds, monotonic). False when it cannot be taken now (the
    // standard queue is full): offer it again after a Tick.
    bool Offer(const Frame &frame, double now);
    // Takes korvo's reports and advances the running transaction.
    void Tick(double now);
    // Whether a transaction runs or waits, a daemon runs or the user is enabled (tick often), or not
    // (tick now and then).
    bool Busy() const {
        return !queue_.empty() || move_daemon_.has_value() || user_enabled_ || reseat_.has_value();
    }

    // A PtMeas or a scan heads the standard queue (running, or next to run): it keeps the temperatures
    // itself, before each point (Thermal::BeforeMeasure).
    bool MeasurementAhead() const;

    // Response lines not yet sent; the caller takes what it sent.
    std::string &Output() { return out_; }

    // What a restart keeps (state.h). Restore, at the start before any line: false with `error` for a state
    // this engine cannot take (a tool the tool set has not), which leaves the defaults. The restored tool is
    // made active as ChangeTool makes it: its stylus to korvo at once, to the drive before any motion.
    bool Restore(const SavedState &s, std::string *error);
    SavedState Saved() const;
    // Counts the changes of what Saved() returns.
    std::uint64_t StateVersion() const { return state_version_; }

  private:
    struct Job {
        Tag tag;
        Call call;
        std::optional<LineError> fault;
        bool aborted = false;
        bool started = false;
        int step = 0;
        double deadline = 0;
        long syncs = 0;  // the count of korvo's sync reports it waits for (ChangeTool, a stop)
        Vec target{}, nominal{}, approach{}, search_end{}, ijk{};
        bool clipped = false;
        bool moved = false;     // a motion was started for it
        Vec from{};             // where the motion under way started
        bool settling = false;  // the drive stopped; korvo's published position is awaited
        bool stop_contact = false;
        Vec stop_position{};
        std::uint32_t stamp = 0;
        int code = 0;           // the error of a motion that failed
        ScanPath scan;          // a scan's planned path
        std::size_t next = 0;   // the scan's point being probed, or the one the probe moves on from
        double offset = 0;      // mm along the normal: where the last point found the surface
        int via = 0, vias = 0;  // the moves from one point to the next: the one under way, how many
        bool marked = false;    // a temperature was out of limits while it measured: its points are marked
        bool warned = false;    // and the client has been told so
    };

    // A daemon of OnMoveReportE (6.3.2.7): reports the items under its tag while the machine moves.
    struct MoveDaemon {
        Tag tag;
        double time = 0;  // s between reports while moving; 0: none by time
        double dis = 0;   // mm of travel between reports; 0: none by distance
        std::vector<std::string> items;
        bool primed = false;
        bool jumped = false;  // the tool moved virtually (ChangeTool, SetCoordSystem)
        double last_time = 0;
        Vec last_position{};
    };

    // The probe's recovery: a probe left deflected when a motion was stopped (AbortE, a disconnect, an
    // error) is backed off along the last probing direction until it re-seats, before anything else moves.
    struct Reseat {
        std::string method;  // what stopped the motion, for the error; "" when no client is there
        int tries = 0;
        double deadline = 0;
    };
    void BeginReseat(const std::string &method);
    void RunReseat(double now);
    void ReseatFailed();

    void PumpReports();
    void RunDaemon(double now);
    void MovedVirtually();
    void TakeManualPoints();
    bool Measuring() const;
    const Tool &Active() const;
    Tool *ActiveTool();
    int FindToolIndex(const std::string &name) const;
    // Answers of the property commands, for either queue: the data lines' texts or an error.
    std::optional<Err> PropGet(const Call &call, std::vector<std::string> *data);
    std::optional<Err> PropEnum(const Call &call, bool all, std::vector<std::string> *data);
    std::optional<Err> StartMoveDaemon(Tag tag, const Call &call);
    // A point as the report format in force has it (X(..), Y(..), Z(..), IJK(..), ER(..) ...); a scan's
    // point as OnScanReport's format has it, the values bare (11.1.2: "10, 20, 1.5, 0"). `xyz` and `ijk`
    // in machine coordinates, the data in the active system's.
    std::optional<Err> PointData(const Vec &xyz, const Vec &ijk, std::string *data, bool scan = false) const;
    void RunQueue(double now);
    // Starts or advances the head of the queue; true when it finished.
    bool Advance(Job &job, double now);
    bool Start(Job &job, double now);
    bool Allowed(const std::string &method) const;
    bool Dispatch(Job &job, double now);
    void ServeFast(const CommandLine &c, double now);
    void Abort();

    bool Done(Job &job);
    bool Fail(Job &job, Err e);
    void Data(const Job &job, const std::string &data);
    void EnterErrorState(const ErrorInfo &e, const std::string &method);

    // Machine steps.
    bool StartMotion(Job &job, const Vec &target, double speed, bool probe, double now);
    // 1 ended, 0 still moving, -1 failed (job finished with its error)
    int MotionEnded(Job &job, bool *contact, double now);
    bool DoGet(Job &job);
    bool DoGoTo(Job &job, double now);
    bool DoHome(Job &job, double now);
    bool DoIsHomed(Job &job, double now);
    bool DoPtMeas(Job &job, double now);
    // One probed point, PtMeas's steps (shared by the scans): BeginProbe plans the approach point off
    // `nominal` along the unit normal `dir` and the search beyond it, and starts the move to the approach
    // point at `speed` (step 1);
    // ProbeStep runs steps 1..4: 0 while it runs, 1 with the point (the machine at the contact), -1 when it
    // failed (the job finished with its error).
    std::optional<Err> BeginProbe(Job &job, const Vec &nominal, const Vec &dir, double speed, double now);
    int ProbeStep(Job &job, Korvo::Point *p, double now);
    bool DoScan(Job &job, double now);
    bool BeginScanPoint(Job &job, double now);
    bool NextVia(Job &job, double now);
    // The scan's path at `t` (ScanPath::At), `off` mm off the surface along its normal.
    ScanPoint OnPath(const Job &job, double t, double off) const;
    bool DoEnableUser(Job &job, double now);
    bool DoChangeTool(Job &job, double now);
    bool DoToolCommand(Job &job);
    void Activate(int index);
    bool SendPointAndRetract(Job &job, const Korvo::Point &p, bool scan, const Vec &back, double speed,
                             double now);
    bool DoOnPtMeasReport(Job &job);  // and OnScanReport
    bool DoSetProp(Job &job);
    // SetCoordSystem, GetCoordSystem, SetCsyTransformation, GetCsyTransformation (engine_csy.cpp).
    bool DoCoordSystem(Job &job);
    // The client's X(..), Y(..), Z(..) and IJK(..) into machine coordinates: `target` comes in as the
    // machine position whose coordinates the axes not given keep (in the active system) and goes out as
    // the machine position; `ijk` as a machine direction.
    bool ReadAxes(const Call &call, bool ijk_allowed, Vec *target, bool have[3], std::optional<Vec> *ijk);
    Vec Base();

    Drive *drive_;
    Korvo *korvo_;
    Thermal *thermal_;
    std::vector<Tool> tools_;  // ToolSet: BaseTool, RefTool, NoTool, the file's
    int active_ = -1;          // index into tools_; -1 UnDefTool (kvdme does not know what is mounted)
    int found_ = -1;           // FoundTool: -1 UnDefTool
    std::vector<std::string> report_format_;  // OnPtMeasReport's items
    CoordSystems csy_;                        // the client's system; kept across sessions
    std::vector<std::string> scan_format_;    // OnScanReport's items
    std::optional<MoveDaemon> move_daemon_;
    bool user_enabled_ = false;
    std::deque<Job> queue_;
    std::string out_;

    // The restored tool's tip and stylus, not yet handed to the drive; true when it has them.
    bool MountRestored();
    std::optional<int> mount_;  // index of the restored tool the drive has not been handed yet
    std::uint64_t state_version_ = 0;

    std::optional<Reseat> reseat_;
    bool reseat_failed_ = false;  // the probe could not be re-seated: a new session says so
    void Stood(const Drive::Status &s);
    Vec probe_dir_{};  // unit: the direction of travel into the last contact
    bool probe_dir_known_ = false;
    bool at_contact_ = false;  // the last motion ended at a contact or with the probe deflected
    bool move_open_ = false;   // a motion from a free probe started and kvdme has not seen it stand
    Vec move_dir_{}, move_from_{};
    double now_ = 0;  // the time of the last Offer or Tick

    bool session_ = false;
    bool blocked_ = false;                   // an error of severity >= 2 or AbortE: ClearAllErrors needed
    std::optional<std::string> last_error_;  // as a data item for GetXtdErrStatus

    // What korvo said.
    int ident_ = 0;  // from report 9; 0 unknown
    bool got_ident_ = false, got_seated_ = false, got_not_seated_ = false;
    long syncs_ = 0;          // korvo's sync reports (report 1) taken
    bool home_done_ = false;  // a Home finished since korvo last started
    std::optional<Vec> nominal_;
    std::uint32_t stamp_ = 0;
};

}  // namespace kvdme
