// What every job of kvcell does on the machine, from the measuring application's side: the attachment
// to the system server and the compensation process, the switch of compensation, positioning moves and
// probing moves through the simulated board's control interface, and the point that korvo reports for
// each touch. Also the small file helpers the jobs share.
//
// Every call reports a failure once, in error(); a SIGINT or SIGTERM that sets the flag handed to the
// constructor ends the call under way as a failure ("interrupted").
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/point_record.h"
#include "suite/cell/app.h"
#include "suite/cell/fit.h"
#include "suite/cell/format.h"
#include "suite/cell/temperatures.h"
#include "suite/kvboard/kvboard_client.h"
#include "suite/thermal/feed.h"

namespace korvo::cell {

// Writes a whole file under a temporary name and renames it into place, so that a reader never sees half
// of it and a link planted at the name is replaced, not followed. False with *error set.
bool WriteFileAtomic(const std::string &path, const std::string &bytes, std::string *error);

// The whole file (not following a link at the name), or nullopt when it cannot be opened.
std::optional<std::string> ReadFile(const std::string &path);

// The last part of a path: the file's name.
std::string BaseName(const std::string &path);

// The seed that a compensation map's header records for the calibration that made it (its `seed N` line
// before the first table), or nullopt when the map records none or cannot be read. Nothing else of the
// map is read: the map is compd's.
std::optional<std::uint64_t> MapSeed(const std::string &path);

// The seeds a run's report names: the run seed (every random draw of the simulated machine comes from
// it) and the calibration seed of the map compensation corrects from.
struct RunSeeds {
    std::optional<std::uint64_t> run;  // not given: the report says so
    std::string map;                   // the map's path; empty: no map (ideal axes)

    // "run seed N; map compd.map, made by the calibration with seed M" (or what is not known).
    std::string Describe() const;
};

// The room as the board's `room` request reports it: the lab's log of its air (the truth, which a lab's
// own room thermometer records), and its thermal clock.
struct RoomState {
    double lab_s = 0, wall_s = 0, factor = 1;  // lab time, wall time (s) and how much faster lab time runs
    double air = 20, drift = 0, gradient = 0;  // air at table height (C), K per lab hour, K per metre up
    bool steady = true;                        // every body within 0.1 K of the air
};

// One touch as korvo reported it: the tip centre and approach direction of its point record. (The
// simulated drive's reply to the probing move carries where the machine truly stopped; it only tells the
// session where the next move starts, and no result uses it.)
struct TouchResult {
    PointRecord record;
    Vec centre, approach;
};

class Session {
  public:
    explicit Session(const volatile std::sig_atomic_t *stop) : stop_(stop), app_(stop) {}

    // Attaches as the application's entry `avnum`, to the compensation process and to the simulated
    // board's control socket, and sets the compensation process's thermal compensation up (units, limits,
    // clamp, the part sensor, on) with the first temperatures.
    bool Attach(int avnum);
    // Compensation on (the data loaded again: InitCompData, whose status goes to *status) or off.
    bool Compensation(bool on, int *status = nullptr);
    // Makes the scene's probe the active one: its stylus offset (the tip centre relative to the probe's
    // mount, mm) goes into the control block's compensation vector, from which the compensation process
    // takes the lever arms of the axes' rotations. Called while the machine is at rest.
    void UseStylus(const Vec &stylus);
    // Fits the probe's tip `name` (the board's rack): the mount stays where it is, so the machine's position
    // becomes the new tip's; its nominal offset `stylus` goes into the compensation vector (UseStylus).
    bool FitTip(const std::string &name, const Vec &stylus);
    // Drops what earlier work left on the queue and in the point buffer, enables contact reports and the
    // probe, and learns where the machine is.
    bool Start();

    // One request to the simulated board; an ERR reply is a failure.
    bool Ctl(const std::string &request, std::string *reply = nullptr);

    // The thermal compensation's feed: the machine's thermometers to the compensation process.
    korvo::thermal::Feed &feed() { return feed_; }
    // The operator puts the part sensor on `where` (`sphere N`, `box N`, `gauge`: the board's words), and
    // the artefact's coefficient (ppm/K) goes to the compensation process; then an update (a new feature).
    bool MeasureArtefact(const std::string &where, double alpha_ppm);
    // An update of the feed when a lab minute has passed (between touches); a failure is the session's.
    bool KeepTemperatures();
    // The feed's failure as the session's.
    bool FeedOk(bool ok) { return ok ? true : Fail("thermal compensation: " + feed_.error()); }
    // The room now (the board's `room` reply).
    bool Room(RoomState *out);
    // The last temperatures sent and the room now.
    bool Log(Temperatures *out);
    // A positioning move to `p` at `speed` mm/s, waited for; a contact on the way is a failure.
    bool MoveTo(const Vec &p, double speed);
    // Up to `safe_z` (when lower), across at that height (or at p's, when higher), down to `p`: the way
    // around every part that lies below `safe_z`.
    bool TravelTo(const Vec &p, double safe_z, double speed);
    // A touch: the probe armed (tag 8), then a probing move from `start` (where the machine must be) along
    // the unit `direction` at `speed` for up to `reach` mm, and korvo's point for it (stamp `stamp`). The
    // machine is left at the contact.
    bool Probe(const Vec &start, const Vec &direction, double speed, double reach, std::uint32_t stamp,
               TouchResult *out);

    // Where the machine was sent last (the tip centre, mm).
    const Vec &here() const { return here_; }
    korvo::cell::App &app() { return app_; }
    // `app_ok`, the outcome of a call of app(); its failure becomes this session's.
    bool AppOk(bool app_ok) { return app_ok ? true : Fail(app_.error()); }
    bool Fail(const std::string &what) {
        error_ = what;
        return false;
    }
    const std::string &error() const { return error_; }

  private:
    bool Interrupted() const { return stop_ != nullptr && *stop_ != 0; }

    const volatile std::sig_atomic_t *stop_;
    korvo::cell::App app_;
    kvboard::Client board_;
    korvo::thermal::Feed feed_{
        [this](std::string_view request, std::string *reply) { return board_.request(request, reply); }};
    Vec here_;
    std::string error_;
};

}  // namespace korvo::cell
