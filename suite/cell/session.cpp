/*
 * Carries out each job's work on the machine: file helpers for reports and maps, then the Session
 * methods, which send text requests to the simulated board through Ctl, turn the application's and
 * the feed's failures into the session's through Fail, and keep here_, the position the next move
 * starts from. A job attaches, switches compensation, calls Start, then moves with MoveTo or
 * TravelTo to each probing start and probes there. Probe waits until korvo's position in the
 * shared block cv shows the machine at that start before it sends the move, and afterwards takes
 * korvo's stamped point. The bool methods stop at their first failing step and return false with
 * error() set.
 */
#include "suite/cell/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>

#include "comp/compman.h"
#include "ipc/shmdata.h"
#include "suite/kinematics/line_text.h"

namespace korvo::cell {

namespace {

// Bound of the wait for korvo's point after a contact, s.
constexpr double kReportSeconds = 5;

}  // namespace

bool WriteFileAtomic(const std::string &path, const std::string &bytes, std::string *error) {
    // The temporary name carries the process id, so two processes writing the same path never
    // share a temporary; it lies beside the target, so the rename replaces the file in one step.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    // O_EXCL with O_NOFOLLOW makes the open fail rather than write through anything already at the
    // temporary name, a link included; 0644 is further narrowed by the umask.
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from `done` until every byte is
    // out; EINTR retries the same write.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure, so the loop cannot spin without progress.
        if (n <= 0) {
            *error = "cannot write " + tmp + ": " + std::strerror(errno);
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // A failing close stops the rename, so the file at `path` is left as it was; the rename
    // replaces whatever is at `path`, a symbolic link included, without following it.
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> ReadFile(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buf[65536];
    // Reads until read returns 0 at the end of the file; any error other than EINTR ends the loop
    // too, and the bytes read so far are returned.
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return bytes;
}

std::string BaseName(const std::string &path) {
    // "maps/compd.map" gives "compd.map"; a path with no slash is returned whole, and one ending
    // in a slash gives an empty name.
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::uint64_t> MapSeed(const std::string &path) {
    // The header is a few lines at the top; the tables after it are not this reader's business.
    constexpr std::size_t kHeaderBytes = 64 << 10;
    // Only the first 64 KiB are read, fewer when the file is shorter or a read fails; a seed line
    // beyond them is not found.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string head(kHeaderBytes, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    head.resize(got);
    kinematics::TextLines lines(head);
    // The first line whose first word is `axis` ends the header. A line `seed 42` gives 42; a
    // `seed` line with no number, with more than one word after it, or with a word ParseUnsigned
    // rejects is passed over and the search goes on.
    while (lines.Next()) {
        const std::vector<std::string_view> &w = lines.words();
        if (w[0] == "axis") break;
        std::uint64_t seed;
        if (w[0] == "seed" && w.size() == 2 && kinematics::ParseUnsigned(w[1], &seed)) return seed;
    }
    return std::nullopt;
}

std::string RunSeeds::Describe() const {
    // With run seed 7 and a map /data/compd.map whose header has `seed 42`, this gives "run seed
    // 7; map compd.map, made by the calibration with seed 42". The map is read again on each call.
    std::string s = run ? Format("run seed %llu", static_cast<unsigned long long>(*run))
                        : std::string("run seed not given");
    if (map.empty()) return s;
    const std::optional<std::uint64_t> seed = MapSeed(map);
    return s + "; map " + BaseName(map) +
           (seed ? Format(", made by the calibration with seed %llu", static_cast<unsigned long long>(*seed))
                 : std::string(", which records no calibration seed"));
}

bool Session::Attach(int avnum) {
    // The steps run in order and stop at the first failure: the application's entry, compd's
    // shared data, the board's control socket, and last the feed, whose requests go through board_
    // by the lambda in the header.
    if (!AppOk(app_.Attach(avnum))) return false;
    // GetAttachedCompData reports failure by any non-zero return.
    if (GetAttachedCompData() != 0)
        return Fail("cannot attach to the compensation process: is compd running?");
    if (board_.connect() != 0) return Fail("simulated board: " + board_.error());
    return FeedOk(feed_.Attach());
}

bool Session::MeasureArtefact(const std::string &where, double alpha_ppm) {
    // Short-circuits: the coefficient is only sent once the board has placed the thermometer, and
    // the update only once the coefficient is in.
    return Ctl("thermometer on " + where) && FeedOk(feed_.SetWorkpiece(alpha_ppm)) && FeedOk(feed_.Update());
}

bool Session::KeepTemperatures() {
    return FeedOk(feed_.Keep());
}

bool Session::Room(RoomState *out) {
    std::string reply;
    if (!Ctl("room", &reply)) return false;
    RoomState r;
    // keys and values are parallel: the i-th key fills the i-th field, so both lists must keep the
    // same order and length. One missing or unreadable number fails the whole reply, and *out is
    // left as it was.
    const char *keys[] = {"lab", "wall", "factor", "air", "drift", "gradient"};
    double *values[] = {&r.lab_s, &r.wall_s, &r.factor, &r.air, &r.drift, &r.gradient};
    for (std::size_t i = 0; i < std::size(keys); ++i)
        if (!kvboard::reply_number(reply, keys[i], values[i]))
            return Fail("simulated board: unreadable room reply: " + reply);
    // Only the exact text 1 counts as steady; any other value of the field reads as not steady.
    r.steady = kvboard::reply_field(reply, "steady") == "1";
    *out = r;
    return true;
}

bool Session::Log(Temperatures *out) {
    RoomState room;
    if (!Room(&room)) return false;
    // The brace list fills Temperatures' members in declaration order, so these eight values must
    // stay in that order.
    const double *t = feed_.temps();
    *out = {t[korvo::thermal::kScaleX],
            t[korvo::thermal::kScaleY],
            t[korvo::thermal::kScaleZ],
            t[korvo::thermal::kPart],
            room.air,
            room.gradient,
            room.lab_s,
            room.wall_s};
    return true;
}

bool Session::Compensation(bool on, int *status) {
    if (on) {
        // Loading the data again is what turns compensation on. The status is handed back even
        // when the load fails; success needs both a zero status and vcomp_state 1 in the control
        // block.
        const int rc = InitCompData();
        if (status != nullptr) *status = rc;
        if (rc != 0 || cv->vcomp_state != 1)
            return Fail(Format("the compensation data did not load (%d): see compd's output", rc));
    } else {
        // The previous state that comp_toggle returns in `old` is not used, and this branch never
        // fails.
        int old = 0;
        comp_toggle(0, &old);
    }
    return true;
}

void Session::UseStylus(const Vec &stylus) {
    cv->comp_vec[0] = stylus.x;
    cv->comp_vec[1] = stylus.y;
    cv->comp_vec[2] = stylus.z;
}

bool Session::FitTip(const std::string &name, const Vec &stylus) {
    std::string reply;
    if (!Ctl("tool " + name, &reply)) return false;
    // The reply's `pos` field is three comma-separated numbers, read straight into here_; fewer
    // than three fails the fit.
    if (std::sscanf(kvboard::reply_field(reply, "pos").c_str(), "%lf,%lf,%lf", &here_.x, &here_.y,
                    &here_.z) != 3)
        return Fail("simulated board: unreadable tool reply: " + reply);
    UseStylus(stylus);
    return true;
}

bool Session::Start() {
    // Reports and points left over from earlier work are not this job's.
    app_.Drain();
    std::string reply;
    // The application calls run in order and stop at the first false; the board's state is only
    // asked for once all of them succeeded.
    if (!AppOk(app_.Sync() && app_.Put(kTagContacts) && app_.Put(kTagProbeOn) && app_.Sync()) ||
        !Ctl("state", &reply))
        return false;
    // here_ comes from the board rather than from a last move, so the first TravelTo rises from
    // where the machine truly is.
    if (std::sscanf(kvboard::reply_field(reply, "pos").c_str(), "%lf,%lf,%lf", &here_.x, &here_.y,
                    &here_.z) != 3)
        return Fail("simulated board: unreadable state: " + reply);
    return true;
}

bool Session::Ctl(const std::string &request, std::string *reply) {
    std::string r;
    const int rc = board_.request(request, &r);
    // The stop flag is checked after the request returns, so a stop during a request fails the
    // call even when the board answered.
    if (Interrupted()) return Fail("interrupted");
    // A negative rc is the client's own failure, told by board_.error(); a positive one is a
    // refusal whose text is the reply itself. *reply is only written on success.
    if (rc != 0) return Fail("simulated board: " + request + ": " + (rc < 0 ? board_.error() : r));
    if (reply != nullptr) *reply = r;
    return true;
}

bool Session::MoveTo(const Vec &p, double speed) {
    std::string reply;
    // The request carries `wait`; the contact and limit fields are checked before here_ moves, so
    // a failed move leaves here_ at the old position.
    if (!Ctl(Format("move %.6f %.6f %.6f %g wait", p.x, p.y, p.z, speed), &reply)) return false;
    if (kvboard::reply_field(reply, "contact") == "1")
        return Fail(Format("unexpected contact on the way to %.3f %.3f %.3f", p.x, p.y, p.z));
    if (kvboard::reply_field(reply, "limit") == "1")
        return Fail(Format("the travel limit stopped the move to %.3f %.3f %.3f", p.x, p.y, p.z));
    here_ = p;
    return true;
}

bool Session::TravelTo(const Vec &p, double safe_z, double speed) {
    // Example: from z 10 with safe_z 50 to p = (100, 0, 5): up to (x, y, 50), across to (100, 0,
    // 50), down to (100, 0, 5). Already at or above safe_z, the first move is skipped; a target
    // above safe_z is crossed to at its own height.
    if (here_.z < safe_z && !MoveTo({here_.x, here_.y, safe_z}, speed)) return false;
    if (!MoveTo({p.x, p.y, std::max(p.z, safe_z)}, speed)) return false;
    return MoveTo(p, speed);
}

bool Session::Probe(const Vec &start, const Vec &direction, double speed, double reach, std::uint32_t stamp,
                    TouchResult *out) {
    if (!AppOk(app_.WaitSeated())) return false;
    // korvo takes the approach direction from the travel since it last renewed it: it must have seen the
    // machine at rest at the start, or the move that brought it there is taken into the approach (a
    // loaded machine may poll late). Its position is the corrected one, off the true tip by the machine's
    // errors: far less than this tolerance, far less than any move that leads to a start.
    constexpr double kSeenAtStart = 0.2;  // mm
    // Five seconds of steady-clock time, so a change of the wall clock neither cuts nor stretches
    // the wait.
    const auto bound =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(kReportSeconds));
    for (;;) {
        // Polled once a millisecond until korvo's position lies within 0.2 mm of the start, or the
        // bound passes.
        const Vec seen{cv->cur_xyz[0], cv->cur_xyz[1], cv->cur_xyz[2]};
        if ((seen - start).Length() <= kSeenAtStart) break;
        if (Interrupted()) return Fail("interrupted");
        if (std::chrono::steady_clock::now() >= bound)
            return Fail(Format("korvo does not report the machine at the probing start %.3f %.3f %.3f",
                               start.x, start.y, start.z));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The stamp is set before the probing move, so the point korvo records for this touch carries
    // it; it is checked below.
    cv->point_stamp = stamp;
    std::string reply;
    if (!Ctl(Format("probe %.6f %.6f %.6f %.9f %.9f %.9f %g %g", start.x, start.y, start.z, direction.x,
                    direction.y, direction.z, speed, reach),
             &reply))
        return false;
    // The drive's own position where the move stopped: where the next move starts from. The measured
    // point is korvo's, below.
    Vec stopped;
    if (std::sscanf(kvboard::reply_field(reply, "pos").c_str(), "%lf,%lf,%lf", &stopped.x, &stopped.y,
                    &stopped.z) != 3)
        return Fail("simulated board: unreadable probe reply: " + reply);
    here_ = stopped;
    TouchResult t;
    // Two waits, each bounded by kReportSeconds: first the point report, then the point itself.
    if (!AppOk(app_.WaitReport(kReportPoint, kReportSeconds) && app_.TakePoint(kReportSeconds, &t.record)))
        return false;
    // A point left from an earlier touch carries another stamp, so it is refused rather than taken
    // for this one.
    if (t.record.stamp != stamp) return Fail(Format("point stamp %u, expected %u", t.record.stamp, stamp));
    t.centre = {t.record.xyz[0], t.record.xyz[1], t.record.xyz[2]};
    t.approach = {t.record.ijk[0], t.record.ijk[1], t.record.ijk[2]};
    *out = t;
    return true;
}

}  // namespace korvo::cell
