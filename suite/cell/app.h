// The measuring application's side of the shared system, as the cell's job and the benchmarks use it:
// the attachment to the system server, commands into the ring, the board server's reports and the points
// of the point buffer.
//
// Every wait is bounded. A wait for a report blocks on the system queue (so that the moment a report
// arrives is seen at once) under an interval timer; a SIGINT or SIGTERM that sets the flag handed to the
// constructor ends it too. The board server's reports are type-1 messages; a report that is not the one
// awaited is passed over, except -128 (axis error), which ends the wait as a failure.
#pragma once

#include <csignal>
#include <string>

#include "ipc/point_record.h"

namespace korvo::cell {

// Tags of the ring commands, and the reports that answer them.
inline constexpr int kTagSync = 5;      // answered by report 1
inline constexpr int kTagContacts = 7;  // probe contacts become points, each followed by report 5
inline constexpr int kTagSeated = 8;    // report 2 seated (armed), 3 not seated
inline constexpr int kTagScanStart = 18;
inline constexpr int kTagScanStop = 19;  // report 0 once the scan file is complete
inline constexpr int kTagProbeOn = 24;   // probe enabled; the direction is renewed after word 93 of travel
inline constexpr int kTagBoardId = 11;   // answered by report 9: the board's identification in x
inline constexpr int kReportStarted = 0;
inline constexpr int kReportSync = 1;
inline constexpr int kReportSeated = 2;
inline constexpr int kReportNotSeated = 3;
inline constexpr int kReportPoint = 5;
inline constexpr int kReportBoardId = 9;
inline constexpr int kReportAxisError = -128;
inline constexpr int kControlStop = -99;

class App {
  public:
    explicit App(const volatile std::sig_atomic_t *stop = nullptr) : stop_(stop) {}
    ~App() { Detach(); }
    App(const App &) = delete;
    App &operator=(const App &) = delete;

    // Attaches as entry `avnum` (the handshake is bounded by 5 s). False with error() set.
    bool Attach(int avnum);
    // Detaches and tells the system server, when attached.
    void Detach();

    // Puts the command text for `tag` (and the modifier, when not negative) into the ring; retries while
    // the ring is full, up to 5 s.
    bool Put(int tag, int modifier = -1);
    // Waits up to `seconds` for report `code`. Copies the report's position into xyz when given.
    bool WaitReport(int code, double seconds, double xyz[3] = nullptr);
    // Every command put before has been carried out: tag 5 and its report 1.
    bool Sync();
    // Asks with tag 8 until the board server answers "seated" (the probe is armed), up to 5 s.
    bool WaitSeated();
    // Takes the next point, waiting up to `seconds`.
    bool TakePoint(double seconds, PointRecord *out);
    // Drops every report and point waiting.
    void Drain();
    // Sends control code `code` (type 2, kind 1).
    bool Control(int code);

    // ---- for an event loop: nothing here waits ----
    bool attached() const { return attached_; }
    // Puts the command for `tag` into the ring once; false when the ring is full or not there.
    bool PutNow(int tag, int modifier = -1);
    // Takes the next report if one waits: 1 with *code (and xyz, when given) set, 0 when none waits, -1
    // when the system queue failed (it was removed: the system server ended), with error() set.
    int TakeReport(int *code, double xyz[3] = nullptr);
    // Takes the next point if one waits: 1 with *out set, 0 when none waits, -1 when the buffer failed.
    int TakePointNow(PointRecord *out);

    const std::string &error() const { return error_; }

  private:
    bool Fail(const std::string &what) {
        error_ = what;
        return false;
    }
    bool Stopped() const { return stop_ != nullptr && *stop_ != 0; }

    const volatile std::sig_atomic_t *stop_;
    std::string error_;
    int qid_ = -1;
    bool attached_ = false;
};

}  // namespace korvo::cell
