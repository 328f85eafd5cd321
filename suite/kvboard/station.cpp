/*
 * Serves one simulated board to two kinds of caller under the mutex mu_: port reads and writes,
 * each stamped with one steady-clock time, and text control requests, which handle splits into
 * words and sends to a do_ method that returns one reply line beginning OK or ERR. Every change
 * that can end a wait (a position, a move, a stop, a tool, a gauge, a press) notifies changed_.
 * wait_motion and do_next_press sleep on changed_ with the lock released until the motion ends, a
 * press is queued, the deadline passes or close is called. A press goes to the board and is also
 * queued in presses_, from which next-press takes it in order. Every number in a request is
 * checked against a fixed range before the board sees it.
 */
#include "suite/kvboard/station.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board/registers.h"
#include "suite/kinematics/kinematics.h"
#include "suite/kvboard/files.h"
#include "suite/kvboard/scene.h"
#include "suite/seed/seed.h"

namespace kvboard {

namespace {

using korvo::board::kErrOverflow;
using korvo::board::kErrRate;
using korvo::board::kErrUnderflow;

// Positions are kept within a cube of this half-size (mm): far beyond any machine, and small enough that
// every count stays exact.
constexpr double kMaxCoordinate = 100000;
// Upper bound of the speed that move and probe accept; 0 passes number's range but both refuse it
// separately.
constexpr double kMaxSpeed = 1e6;  // mm/s
// Longest stylus and largest tip radius a tool change takes, mm.
constexpr double kMaxStylus = 1000;
// Used by move when no SPEED word is given.
constexpr double kDefaultMoveSpeed = 50;
constexpr double kDefaultProbeSpeed = 10;
// A probe with no DIST word drives 100 mm past its start along the direction before it gives up.
constexpr double kDefaultProbeDistance = 100;
// How long next-press sleeps when no MS word is given.
constexpr long kDefaultPressWaitMs = 1000;

// Indexed by the Button value: button_index returns an index that is cast back to Button, and
// state_line and do_next_press look names up by it, so this order must follow the enum's.
constexpr const char *kButtonNames[kButtonCount] = {"hit", "done", "probe"};
// The whole protocol in one reply, returned by help whatever words follow it.
constexpr const char *kHelp =
    "OK requests: state | pos X Y Z | move X Y Z [SPEED] [wait] | stop | wait [MS] | "
    "probe X Y Z I J K [SPEED [DIST]] | deflect | seat | press hit|done|probe [MS] | "
    "release hit|done|probe|all | next-press [MS] | error x|y|z underflow|overflow|rate [hold] | "
    "clear-errors [x|y|z] | id LETTER|none | scene | tool R SX SY SZ | tool NAME | travel | "
    "instrument laser|straightness|angle AXIS MOTION POSITION A B | instrument square xy|xz|yz THIRD | "
    "setup SEED | instrument thermometer x|y|z|part | thermometer on sphere N|box N|gauge|table | "
    "thermometer fault x|y|z|part VALUE|off | room | room T [drift D] [cycle A PERIOD_H] [gradient G] [soak] "
    "| "
    "place NAME X Y Z I J K | place none | help. "
    "With a machine file the mount (tip minus stylus) stays within the travel: move and wait replies "
    "carry limit=1 when a move stopped at a limit (else limit=0), a probe that reaches a limit first "
    "answers ERR, a pos outside is refused. Instruments answer value= in um or urad; A B place the line in "
    "the two other axes (in axis order), THIRD the square in the third axis; setup makes a new set-up of "
    "the instruments from SEED. A contact that pulls the stylus out of its seat does not trigger: the move "
    "stops in the probe's overtravel (probe answers ERR overtravel, move and wait replies carry "
    "overtravel=1). Thermometers read degrees C (unit=C) at lab time lab= (lab seconds); `room` gives "
    "the room's truth and sets its air from now (K/h, K and lab hours, K/m; soak: every body at the air "
    "at once).";

// Accepts a word only when all of it parses as a finite double within [lo, hi]; *out is left
// unchanged on failure. std::from_chars takes no leading blank or plus sign, so "+5" and "12mm"
// are refused, and "nan" or "inf" parse but fail isfinite.
bool number(std::string_view word, double lo, double hi, double *out) {
    double v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(v) || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Whole milliseconds from 0 up to kMaxWait, which is in nanoseconds, so dividing by 1000000 gives
// the same span in milliseconds; a sign, a fraction or trailing text is refused.
bool millis(std::string_view word, long *out) {
    long v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size() || v < 0 || v > Station::kMaxWait / 1000000)
        return false;
    *out = v;
    return true;
}

// Reads three coordinates starting at w[first] without checking the size, so every caller checks
// the word count first; on failure *p may be partly written, and callers then return at once.
bool point(const std::vector<std::string_view> &w, size_t first, Vec3 *p) {
    for (int i = 0; i < 3; ++i)
        if (!number(w[first + i], -kMaxCoordinate, kMaxCoordinate, &(*p)[i])) return false;
    return true;
}

// Either case names an axis; anything else gives -1, which callers turn into kBadArguments.
int axis_index(std::string_view w) {
    if (w == "x" || w == "X") return 0;
    if (w == "y" || w == "Y") return 1;
    if (w == "z" || w == "Z") return 2;
    return -1;
}

int button_index(std::string_view w) {
    for (int b = 0; b < kButtonCount; ++b)
        if (w == kButtonNames[b]) return b;
    return -1;
}

// The formatted text is cut to 511 characters and is empty when snprintf fails, which is why long
// replies such as state_line are joined from many short format calls.
std::string format(const char *fmt, auto... args) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, args...);
    return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// Six decimals of a millimetre is one nanometre, so a position round-trips to well below one
// count.
std::string triple(const Vec3 &p) {
    return format("%.6f,%.6f,%.6f", p.x, p.y, p.z);
}

std::string counts_text(const Counts &c) {
    return format("%d,%d,%d", c[0], c[1], c[2]);
}

// The counts the scales show at time now.
std::string counts(const Board &board, Nanos now) {
    return counts_text(board.machine().counts(now));
}

// "X 0..1000, Y 0..800, Z 0..600 mm": the travels of a machine with limits.
std::string travel_text(const Machine &m) {
    // Travel always runs from 0, so the text gives only the upper ends.
    const Vec3 t = m.travel();
    return format("X 0..%g, Y 0..%g, Z 0..%g mm", t.x, t.y, t.z);
}

// Turns a Nanos from now() back into a steady_clock time point for wait_until; both use the same
// clock and epoch.
std::chrono::steady_clock::time_point steady(Nanos t) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t));
}

const std::string kBadArguments = "ERR bad arguments; see help";

}  // namespace

// The instruments get a seed derived from run_seed, while the thermometers get run_seed itself.
// The board's clock is started before any request can reach it.
Station::Station(Board board, std::string state_path, std::uint64_t run_seed)
    : board_(std::move(board)),
      instruments_(korvo::seed::Derive(run_seed, "instruments")),
      thermometers_(run_seed),
      state_path_(std::move(state_path)) {
    board_.start_clock(now());
    // The board calls these on a false point or an overtravel; they only log, as the probe itself
    // gives no sign.
    board_.on_false_point = [](const Vec3 &tip) {
        std::fprintf(
            stderr,
            "kvboard: false point: the stylus's body, not its tip, touched the part and triggered the "
            "probe (tip centre at %s)\n",
            triple(tip).c_str());
    };
    board_.on_overtravel = [](const Vec3 &tip) {
        std::fprintf(stderr,
                     "kvboard: overtravel: the contact pulls the stylus out of its seat; the probe did not "
                     "trigger and the machine stopped in its overtravel (tip centre at %s)\n",
                     triple(tip).c_str());
    };
    // Keeps the board's memory bit in the state file, when there is one, each time it changes.
    board_.on_memory_change = [this](bool bit) {
        if (state_path_.empty()) return;
        // rc is a negative errno, hence strerror(-rc); a write that fails is only logged and the
        // board goes on.
        if (int rc = write_memory_bit(state_path_, bit); rc != 0)
            std::fprintf(stderr, "kvboard: cannot keep the memory bit in %s: %s\n", state_path_.c_str(),
                         std::strerror(-rc));
    };
}

// Nanoseconds on the steady clock: the one time base for the board, every deadline and steady().
Nanos Station::now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// All n ports are read at one instant t, so a read of several bytes sees one consistent state.
void Station::read_ports(int first, std::uint8_t *buf, std::size_t n) {
    std::lock_guard lock(mu_);
    Nanos t = now();
    for (std::size_t i = 0; i < n; ++i)
        buf[i] = board_.read(first + static_cast<int>(i), t);
}

// All n bytes are written at the same instant t.
void Station::write_ports(int first, const std::uint8_t *buf, std::size_t n) {
    std::lock_guard lock(mu_);
    Nanos t = now();
    for (std::size_t i = 0; i < n; ++i)
        board_.write(first + static_cast<int>(i), buf[i], t);
}

// How many next-press requests are asleep at this moment, for another thread to see that a waiter
// has started waiting.
std::size_t Station::waiting_for_press() {
    std::lock_guard lock(mu_);
    return press_waiters_;
}

std::size_t Station::waiting_for_motion() {
    std::lock_guard lock(mu_);
    return motion_waiters_;
}

// closed_ is set under the lock and the waiters are woken after it is released; each then returns
// whatever it has.
void Station::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    changed_.notify_all();
}

// The caller holds lock on mu_. Each round syncs the board to the present and stops on close, the
// end of the motion or the deadline; otherwise it sleeps, with the lock released, until the
// earlier of the move's planned end and the deadline, or until a notify such as a stop wakes it
// early. The loop rechecks because a wake-up need not mean the motion has ended.
void Station::wait_motion(std::unique_lock<std::mutex> &lock, Nanos deadline) {
    ++motion_waiters_;
    for (;;) {
        Nanos t = now();
        board_.sync(t);
        const Machine &m = board_.machine();
        if (closed_ || !m.moving(t) || t >= deadline) break;
        changed_.wait_until(lock, steady(std::min(m.end_time(), deadline)));
    }
    --motion_waiters_;
}

// The board is synced first so that every field describes the same time t.
std::string Station::state_line(Nanos t) {
    board_.sync(t);
    const Board &b = board_;
    const Machine &m = b.machine();
    std::string buttons;
    for (int i = 0; i < kButtonCount; ++i) {
        if (!(b.buttons() & button_bit(static_cast<Button>(i)))) continue;
        if (!buttons.empty()) buttons += ',';
        buttons += kButtonNames[i];
    }
    std::uint8_t id = b.ident();
    // A printable ASCII identity, 0x21 to 0x7E, is shown as its character; any other value in hex,
    // so 0 reads "0x00".
    std::string ident =
        id >= 0x21 && id < 0x7F ? std::string(1, static_cast<char>(id)) : format("0x%02x", id);
    const Counters &c = b.counters();
    return "OK pos=" + triple(m.position(t)) + " counts=" + counts(b, t) +
           format(" moving=%d", m.moving(t) ? 1 : 0) + " target=" + triple(m.target()) +
           format(" contact=%d", m.move_contacts() ? 1 : 0) +
           " probe=" + (b.deflected(t) ? "deflected" : "seated") + format(" hand=%d", b.hand_deflected()) +
           " input=" + (b.probe_input_enabled() ? "enabled" : "disabled") +
           format(" armed=%d trigger=%d", b.armed(), b.trigger()) +
           format(" latch1=%d,%d,%d latch3=%d,%d,%d", b.latch1(0), b.latch1(1), b.latch1(2), b.latch3(0),
                  b.latch3(1), b.latch3(2)) +
           " buttons=" + (buttons.empty() ? "none" : buttons) +
           format(" errors=0x%02x,0x%02x,0x%02x", b.errors(0), b.errors(1), b.errors(2)) +
           format(" memory=%d id=", b.memory_bit()) + ident +
           format(" select=%d control=%d resolution=%g tip=%g", b.select(), b.control(), m.counts_per_mm(),
                  m.scene().tip_radius) +
           " stylus=" + triple(m.scene().stylus) + " tip-name=" + m.scene().tip_name +
           format(" reads=%llu writes=%llu beeps=%llu strobes=%llu triggers=%llu rearms=%llu contacts=%llu",
                  static_cast<unsigned long long>(c.reads), static_cast<unsigned long long>(c.writes),
                  static_cast<unsigned long long>(c.beeps), static_cast<unsigned long long>(c.strobes),
                  static_cast<unsigned long long>(c.triggers), static_cast<unsigned long long>(c.rearms),
                  static_cast<unsigned long long>(c.contacts)) +
           format(" false-points=%llu overtravels=%llu", static_cast<unsigned long long>(c.false_points),
                  static_cast<unsigned long long>(c.overtravels)) +
           format(" queued=%zu", presses_.size()) + format(" lab=%.1f", m.lab_seconds(t));
}

// Reports the room's truth at time t: the lab and wall clocks, the air and its profile, and the
// temperature of each body the machine models.
std::string Station::room_line(Nanos t) {
    board_.sync(t);
    const Machine &m = board_.machine();
    const Room &room = m.room();
    const errors::RoomProfile &p = room.profile();
    return format("OK lab=%.1f wall=%.1f factor=%g air=%.4f drift=%g gradient=%g steady=%d", m.lab_seconds(t),
                  m.wall_seconds(t), m.clock_factor(), room.air(0), p.drift_k_per_h, p.gradient_k_per_m,
                  room.steady() ? 1 : 0) +
           format(" x=%.4f y=%.4f z=%.4f part=%.4f top=%.4f bottom=%.4f table=%.4f", m.temperature(kScaleX),
                  m.temperature(kScaleY), m.temperature(kScaleZ), m.part_temperature(),
                  m.temperature(kBridgeTop), m.temperature(kBridgeBottom), m.temperature(kTable));
}

// With no words it only reports. The ideal machine refuses any change.
std::string Station::do_room(const std::vector<std::string_view> &w) {
    Nanos t = now();
    if (w.size() == 1) return room_line(t);
    const Machine &m = board_.machine();
    if (m.errors().ideal())
        return "ERR the ideal machine stands at 20 C: a room needs a machine file (kvboard --machine)";
    // The word "soak" may stand anywhere. Its first occurrence is taken out before ParseRoom sees
    // the rest, which also gets the current profile.
    std::vector<std::string_view> words(w.begin() + 1, w.end());
    const auto soak_at = std::find(words.begin(), words.end(), "soak");
    const bool soak = soak_at != words.end();
    if (soak) words.erase(soak_at);
    errors::RoomProfile profile;
    std::string message;
    if (!errors::ParseRoom(words, m.room().profile(), &profile, &message)) return "ERR " + message;
    board_.set_room(profile, soak, t);
    // The lab's log of its air conditioning, and whether the machine is still inside its rated conditions.
    std::fprintf(stderr,
                 "kvboard: room at lab %.1f s: air %g C at the table, drift %g K/h, cycle %g K over %g h, "
                 "gradient %g K/m%s\n",
                 m.lab_seconds(t), profile.air_c, profile.drift_k_per_h, profile.cycle_k, profile.cycle_h,
                 profile.gradient_k_per_m, soak ? ", every body soaked" : "");
    // The rated conditions are checked only when the machine file gives them, and leaving them is
    // only logged: the room is set all the same.
    if (m.thermal().has_rated) {
        if (const std::string breach = RatedBreach(m.thermal().rated, profile); !breach.empty())
            std::fprintf(stderr, "kvboard: the room leaves the machine's rated conditions: %s\n",
                         breach.c_str());
    }
    return room_line(t);
}

// "on table" and "on gauge" take three words, "on sphere N" and "on box N" four, with N a whole
// number from 1. "fault" sets a fixed reading for one sensor, or clears it with "off".
std::string Station::do_thermometer(const std::vector<std::string_view> &w) {
    if (w.size() >= 3 && w[1] == "on") {
        SensorPlace place;
        if (w.size() == 3 && w[2] == "table") {
            place.kind = SensorPlace::kTable;
        } else if (w.size() == 3 && w[2] == "gauge") {
            place.kind = SensorPlace::kGauge;
        } else if (w.size() == 4 && (w[2] == "sphere" || w[2] == "box")) {
            place.kind = w[2] == "sphere" ? SensorPlace::kSphere : SensorPlace::kBox;
            // N is parsed straight into place.n, and the board then checks that the scene has that
            // many parts.
            auto [end, ec] = std::from_chars(w[3].data(), w[3].data() + w[3].size(), place.n);
            if (ec != std::errc() || end != w[3].data() + w[3].size() || place.n < 1) return kBadArguments;
        } else {
            return kBadArguments;
        }
        if (!board_.place_sensor(place)) {
            if (place.kind == SensorPlace::kGauge) return "ERR no gauge on the table";
            return "ERR no " + std::string(w[2]) + " " + std::string(w[3]) + " in the scene";
        }
        return "OK on=" + std::string(w[2]) + (w.size() == 4 ? "," + std::string(w[3]) : "");
    }
    if (w.size() == 4 && w[1] == "fault") {
        const Sensor sensor = sensor_named(w[2]);
        if (sensor == Sensor::kCount) return kBadArguments;
        double value = 0;
        // A fault value runs from absolute zero to 1000 C.
        if (w[3] != "off" && !number(w[3], -273.15, 1000, &value)) return kBadArguments;
        thermometers_.set_fault(sensor, w[3] == "off" ? std::nullopt : std::optional<double>(value));
        return "OK";
    }
    return kBadArguments;
}

// The thermometer reads the true temperature of the body it measures: the part for the part
// sensor, otherwise the ThermalBody that lies as many places past kScaleX as the sensor lies in
// Sensor, so the two orders must agree.
std::string Station::do_read_thermometer(std::string_view name) {
    const Sensor sensor = sensor_named(name);
    if (sensor == Sensor::kCount) return kBadArguments;
    Nanos t = now();
    board_.sync(t);
    const Machine &m = board_.machine();
    const double truth = sensor == Sensor::kPart
                             ? m.part_temperature()
                             : m.temperature(static_cast<ThermalBody>(kScaleX + static_cast<int>(sensor)));
    return format("OK value=%.4f unit=C lab=%.1f", thermometers_.read(sensor, truth, m.errors().ideal()),
                  m.lab_seconds(t));
}

// Lists only the parts on the table, not the lab's gauges still in their case. A gauge's b is half
// its length along its axis, so dividing b by its length gives the unit axis: b = (200, 0, 0) with
// radius 4.5 prints axis 1,0,0, length 400 and width 9.
std::string Station::scene_line() {
    const Scene &s = board_.machine().scene();
    std::string line = format("OK tip=%.6f shapes=%zu", s.tip_radius, s.shapes.size());
    for (const Shape &shape : s.shapes) {
        if (shape.kind == Shape::kSphere) {
            line += " sphere=" + triple(shape.a) + format(",%.6f", shape.radius);
        } else if (shape.kind == Shape::kBox) {
            line += " box=" + triple(shape.a) + "," + triple(shape.b);
        } else {
            const double half = shape.b.length();
            line += " gauge=" + triple(shape.a) + "," + triple(shape.b * (1 / half)) +
                    format(",%.6f,%.6f", 2 * half, 2 * shape.radius);
        }
    }
    return line;
}

// An empty request is refused before the lock is taken. Every other request runs under mu_ from
// here on, including each do_ method, and the waiting ones are handed the lock so they can release
// it while they sleep.
std::string Station::handle(std::string_view request) {
    std::vector<std::string_view> w = split_words(request);
    if (w.empty()) return "ERR empty request";
    std::string_view op = w[0];
    std::unique_lock lock(mu_);
    Nanos t = now();

    if (op == "help") return kHelp;
    if (op == "state" && w.size() == 1) return state_line(t);
    if (op == "scene" && w.size() == 1) return scene_line();
    // Sets the tip centre at once, with no motion, after checking the mount against the travel,
    // and wakes any waiter because a running move ends.
    if (op == "pos") {
        Vec3 p;
        if (w.size() != 4 || !point(w, 1, &p)) return kBadArguments;
        if (!board_.machine().within_travel(p))
            return "ERR outside the travel (" + travel_text(board_.machine()) +
                   " for the tip minus the stylus)";
        board_.set_position(p, t);
        changed_.notify_all();
        return "OK pos=" + triple(p) + " counts=" + counts(board_, t);
    }
    if (op == "move") return do_move(w, lock);
    if (op == "stop" && w.size() == 1) {
        board_.stop(t);
        changed_.notify_all();
        return "OK pos=" + triple(board_.machine().position(t));
    }
    if (op == "wait") return do_wait(w, lock);
    if (op == "probe") return do_probe(w, lock);
    // Both apply at time t, and the reply reads the probe's state back from the board.
    if ((op == "deflect" || op == "seat") && w.size() == 1) {
        op == "deflect" ? board_.deflect(t) : board_.seat(t);
        return std::string("OK probe=") + (board_.deflected(t) ? "deflected" : "seated");
    }
    if (op == "press") return do_press(w);
    if (op == "tool") return do_tool(w);
    if (op == "travel" && w.size() == 1) {
        const Machine &m = board_.machine();
        return m.limited() ? "OK travel=" + triple(m.travel()) : std::string("OK travel=none");
    }
    if (op == "instrument") return do_instrument(w);
    if (op == "thermometer") return do_thermometer(w);
    if (op == "room") return do_room(w);
    if (op == "setup") return do_setup(w);
    if (op == "place") return do_place(w);
    if (op == "release" && w.size() == 2) {
        if (w[1] == "all") {
            for (int b = 0; b < kButtonCount; ++b)
                board_.release(static_cast<Button>(b), t);
            return "OK";
        }
        int b = button_index(w[1]);
        if (b < 0) return kBadArguments;
        board_.release(static_cast<Button>(b), t);
        return "OK";
    }
    if (op == "next-press") return do_next_press(w, lock);
    // A fourth word "hold" sets the last argument of inject_error; an unknown error name gives
    // bits 0, which is refused.
    if (op == "error" && (w.size() == 3 || (w.size() == 4 && w[3] == "hold"))) {
        int a = axis_index(w[1]);
        std::uint8_t bits = w[2] == "underflow"  ? kErrUnderflow
                            : w[2] == "overflow" ? kErrOverflow
                            : w[2] == "rate"     ? kErrRate
                                                 : 0;
        if (a < 0 || bits == 0) return kBadArguments;
        board_.inject_error(a, bits, w.size() == 4);
        return format("OK errors=0x%02x", board_.errors(a));
    }
    if (op == "clear-errors" && w.size() <= 2) {
        // -1 is passed when no axis is named.
        int a = w.size() == 2 ? axis_index(w[1]) : -1;
        if (w.size() == 2 && a < 0) return kBadArguments;
        board_.clear_errors(a);
        return "OK";
    }
    // The identity is a printable ASCII character from 0x21 to 0x7E, or 0 for none. The reply
    // gives the memory bit, which the change may have set off through on_memory_change.
    if (op == "id" && w.size() == 2) {
        if (w[1] == "none")
            board_.set_ident(0);
        else if (w[1].size() == 1 && w[1][0] > 0x20 && w[1][0] < 0x7F)
            board_.set_ident(static_cast<std::uint8_t>(w[1][0]));
        else
            return kBadArguments;
        return format("OK memory=%d", board_.memory_bit());
    }
    // A known request with the wrong number of words falls through its branch above to here, and
    // is told its arguments are wrong rather than that it is unknown.
    for (const char *known :
         {"state", "scene", "stop", "deflect", "seat", "release", "error", "clear-errors", "id", "travel"})
        if (op == known) return kBadArguments;
    return "ERR unknown request '" + std::string(op) + "'; see help";
}

// "wait" counts as a flag only when it is the last of at least five words, so "move 1 2 3 wait" is
// a move at the default speed that waits. Without it the reply gives the planned duration at once;
// with it the request sleeps up to kMaxWait and answers ERR when the machine is still moving then.
std::string Station::do_move(const std::vector<std::string_view> &w, std::unique_lock<std::mutex> &lock) {
    bool wait = w.size() >= 5 && w.back() == "wait";
    size_t n = w.size() - (wait ? 1 : 0);
    Vec3 target;
    double speed = kDefaultMoveSpeed;
    if (n < 4 || n > 5 || !point(w, 1, &target)) return kBadArguments;
    if (n == 5 && (!number(w[4], 0, kMaxSpeed, &speed) || speed <= 0)) return kBadArguments;
    Nanos t = now();
    bool contact = board_.move_to(target, speed, t);
    changed_.notify_all();
    if (!wait) {
        // The move's planned end minus now, in seconds.
        double seconds = static_cast<double>(board_.machine().end_time() - t) / kNanosPerSecond;
        return format("OK time=%.6f contact=%d", seconds, contact ? 1 : 0) + limit_field() +
               overtravel_field();
    }
    wait_motion(lock, t + kMaxWait);
    Nanos end = now();
    bool still = board_.machine().moving(end);
    std::string reply =
        still ? "ERR still moving"
              : "OK pos=" + triple(board_.machine().position(end)) + " counts=" + counts(board_, end) +
                    format(" contact=%d", contact ? 1 : 0) + limit_field() + overtravel_field();
    return reply;
}

// With no MS word it waits as long as kMaxWait allows. The contact field is that of the last move,
// not only of this wait.
std::string Station::do_wait(const std::vector<std::string_view> &w, std::unique_lock<std::mutex> &lock) {
    long ms = kMaxWait / 1000000;
    if (w.size() > 2 || (w.size() == 2 && !millis(w[1], &ms))) return kBadArguments;
    Nanos t = now();
    wait_motion(lock, t + ms * 1000000);
    Nanos end = now();
    const Machine &m = board_.machine();
    std::string reply = m.moving(end)
                            ? "ERR still moving"
                            : "OK pos=" + triple(m.position(end)) + " counts=" + counts(board_, end) +
                                  format(" contact=%d", m.move_contacts() ? 1 : 0) + limit_field() +
                                  overtravel_field();
    return reply;
}

// Takes 7 to 9 words: start, direction, then optional speed and distance. The direction may have
// any length and is made a unit vector: 0 0 -2 from a start at z 50 with the default distance
// drives toward z -50.
std::string Station::do_probe(const std::vector<std::string_view> &w, std::unique_lock<std::mutex> &lock) {
    Vec3 start, dir;
    double speed = kDefaultProbeSpeed, distance = kDefaultProbeDistance;
    if (w.size() < 7 || w.size() > 9 || !point(w, 1, &start)) return kBadArguments;
    for (int i = 0; i < 3; ++i)
        if (!number(w[4 + i], -1e6, 1e6, &dir[i])) return kBadArguments;
    if (w.size() >= 8 && (!number(w[7], 0, kMaxSpeed, &speed) || speed <= 0)) return kBadArguments;
    if (w.size() == 9 && (!number(w[8], 0, kMaxCoordinate, &distance) || distance <= 0)) return kBadArguments;
    double len = dir.length();
    if (len <= 0) return "ERR the direction has no length";
    dir = dir * (1 / len);

    const Machine &m = board_.machine();
    std::string reply;
    // A start where the tip or the body already touches a part is refused, as is one whose mount
    // lies outside the travel; only then is the tip set at the start.
    if (m.scene().clearance(start) <= kTouch || m.scene().body_clearance(start) <= kTouch) {
        reply = "ERR the start point touches the part";
    } else if (!m.within_travel(start)) {
        reply = "ERR the start point lies outside the travel (" + travel_text(m) +
                " for the tip minus the stylus)";
    } else {
        Nanos t = now();
        board_.set_position(start, t);
        // The contact counter from before the move tells afterwards whether the board recorded a
        // contact during this probe.
        const std::uint64_t contacts = board_.counters().contacts;
        bool contact = board_.move_to(start + dir * distance, speed, t);
        changed_.notify_all();
        wait_motion(lock, t + kMaxWait);
        Nanos end = now();
        // The replies are chosen in order: still moving, a limit reached with no contact, no
        // contact within the distance, an overtravel, and last the point itself.
        if (m.moving(end))
            reply = "ERR still moving";
        else if (!contact && m.move_limited())
            reply = "ERR no contact: stopped at the travel limit at " + triple(m.position(end));
        else if (!contact)
            reply = format("ERR no contact within %g mm", distance);
        else if (m.move_overtravel())
            reply = "ERR overtravel at " + triple(m.position(end)) +
                    ": the contact pulls the stylus out of its seat; the probe did not trigger";
        else
            // The probe's counts: those it triggered at (latched when the input is enabled and armed), unless
            // a hand deflection held the stylus and the contact never came.
            reply = "OK pos=" + triple(m.position(end)) + " counts=" +
                    (board_.counters().contacts != contacts ? counts_text(board_.contact_counts())
                                                            : counts(board_, end));
    }
    return reply;
}

// Empty unless the last move stopped in the probe's overtravel.
std::string Station::overtravel_field() const {
    return board_.machine().move_overtravel() ? " overtravel=1" : "";
}

// Empty on a machine without travel limits; otherwise limit=1 only when the last move stopped at
// one.
std::string Station::limit_field() const {
    const Machine &m = board_.machine();
    if (!m.limited()) return "";
    return format(" limit=%d", m.move_limited() ? 1 : 0);
}

// Two words fit a named tip. Otherwise the radius and each stylus component must lie within
// kMaxStylus. The mount stays where it is and the tip moves with the new stylus: a tip at 0,0,0
// with stylus 0,0,-50 has its mount at 0,0,50, so a new stylus 0,0,-100 puts the tip at 0,0,-50,
// and the reply gives that position.
std::string Station::do_tool(const std::vector<std::string_view> &w) {
    if (w.size() == 2) return do_fit_tip(w[1]);
    double radius;
    Vec3 stylus;
    if (w.size() != 5 || !number(w[1], 0, kMaxStylus, &radius)) return kBadArguments;
    for (int i = 0; i < 3; ++i)
        if (!number(w[2 + i], -kMaxStylus, kMaxStylus, &stylus[i])) return kBadArguments;
    Nanos t = now();
    board_.sync(t);
    const Machine &m = board_.machine();
    if (m.moving(t)) return "ERR moving; stop first";
    const Vec3 tip = m.position(t) - m.scene().stylus + stylus;
    for (int i = 0; i < 3; ++i)
        if (std::fabs(tip[i]) > kMaxCoordinate) return "ERR the new tip would lie beyond the machine";
    board_.set_tool(radius, stylus, t);
    changed_.notify_all();
    return "OK pos=" + triple(m.position(t)) + " counts=" + counts(board_, t);
}

// The tip is first fitted on a copy of the scene, to learn its stylus and check where the new tip
// would lie without changing the board; only then does the board fit it.
std::string Station::do_fit_tip(std::string_view name) {
    Nanos t = now();
    board_.sync(t);
    const Machine &m = board_.machine();
    if (m.moving(t)) return "ERR moving; stop first";
    Scene fitted = m.scene();
    // The mount is taken with the old stylus, before the copy's stylus changes.
    const Vec3 mount = m.position(t) - fitted.stylus;
    if (!fitted.fit_tip(name)) return "ERR no tip '" + std::string(name) + "' in the probe's rack";
    for (int i = 0; i < 3; ++i)
        if (std::fabs(mount[i] + fitted.stylus[i]) > kMaxCoordinate)
            return "ERR the new tip would lie beyond the machine";
    board_.fit_tip(name, t);
    changed_.notify_all();
    return "OK pos=" + triple(m.position(t)) + " counts=" + counts(board_, t);
}

// "place none" takes every gauge off the table; otherwise the gauge's name, its centre and an axis
// of any length but zero.
std::string Station::do_place(const std::vector<std::string_view> &w) {
    const bool none = w.size() == 2 && w[1] == "none";
    if (!none && w.size() != 8) return kBadArguments;
    const Machine &m = board_.machine();
    const LabGauge *gauge = none ? nullptr : m.scene().lab_gauge(w[1]);
    if (!none && gauge == nullptr) return "ERR no gauge '" + std::string(w[1]) + "' in the lab's set";
    Vec3 centre, axis;
    if (!none) {
        if (!point(w, 2, &centre)) return kBadArguments;
        for (int i = 0; i < 3; ++i)
            if (!number(w[5 + i], -1e6, 1e6, &axis[i])) return kBadArguments;
        if (!(axis.length() > 0)) return "ERR the direction has no length";
    }
    Nanos t = now();
    board_.sync(t);
    if (m.moving(t)) return "ERR moving; stop first";
    // The check uses a scene holding only the new gauge, so parts that already touch the tip do
    // not count against it; the board's own place_gauge then keeps the other parts.
    if (gauge != nullptr) {
        // A technician does not set a gauge down onto the probe.
        Scene alone = m.scene();
        alone.shapes.clear();
        alone.place_gauge(gauge, centre, axis);
        if (alone.clearance(m.position(t)) <= kTouch || alone.body_clearance(m.position(t)) <= kTouch)
            return "ERR the gauge would touch the tip at " + triple(m.position(t));
    }
    board_.place_gauge(gauge, centre, axis, t);
    changed_.notify_all();
    return "OK";
}

// "instrument thermometer NAME" reads a thermometer; "square" takes a pair of axes, in either
// case, and the position on the third; every other instrument takes an axis, one of its motions, a
// position along the axis and the line's place in the two other axes.
std::string Station::do_instrument(const std::vector<std::string_view> &w) {
    using korvo::kinematics::kMotionName;
    using korvo::kinematics::kMotions;
    if (w.size() >= 2 && w[1] == "thermometer")
        return w.size() == 3 ? do_read_thermometer(w[2]) : kBadArguments;
    const Instrument instrument = w.size() >= 2 ? instrument_named(w[1]) : Instrument::kCount;
    board_.sync(now());
    const errors::ErrorModel &model = board_.machine().errors();
    const Machine &m = board_.machine();
    // A position of `axis` within its travel (the travel as the `travel` request writes it, to 1e-6 mm,
    // counts as within).
    auto within = [&m](int axis, double p) {
        return !m.limited() || (p >= 0 && p <= m.travel()[axis] + 5e-7);
    };
    const std::string outside = "ERR the position lies outside the travel (" + travel_text(m) + ")";
    if (instrument == Instrument::kSquare) {
        static constexpr const char *kPairs[] = {"xy", "xz", "yz"};
        static constexpr int kThird[] = {2, 1, 0};
        double third;
        if (w.size() != 4 || !number(w[3], -kMaxCoordinate, kMaxCoordinate, &third)) return kBadArguments;
        for (int i = 0; i < 3; ++i) {
            const std::string_view p = w[2];
            if (p.size() == 2 && std::tolower(static_cast<unsigned char>(p[0])) == kPairs[i][0] &&
                std::tolower(static_cast<unsigned char>(p[1])) == kPairs[i][1]) {
                // kThird gives the axis not in the pair: z for xy, y for xz, x for yz.
                if (!within(kThird[i], third)) return outside;
                return format("OK value=%.6f unit=urad", instruments_.read_squareness(model, i, third));
            }
        }
        return kBadArguments;
    }
    if (instrument == Instrument::kCount || w.size() != 7) return kBadArguments;
    const int axis = axis_index(w[2]);
    if (axis < 0) return kBadArguments;
    int motion = -1;
    for (int k = 0; k < kMotions; ++k)
        if (w[3] == kMotionName[axis][k]) motion = k;
    if (motion < 0) return "ERR axis " + std::string(w[2]) + " has no motion '" + std::string(w[3]) + "'";
    // Each motion is read by one kind of instrument, and a request naming another is refused.
    if (instrument_for(motion) != instrument)
        return "ERR the " + std::string(w[1]) + " does not read " + std::string(w[3]);
    double position, a, b;
    if (!number(w[4], -kMaxCoordinate, kMaxCoordinate, &position) ||
        !number(w[5], -kMaxCoordinate, kMaxCoordinate, &a) ||
        !number(w[6], -kMaxCoordinate, kMaxCoordinate, &b))
        return kBadArguments;
    // The point where the instrument reads; each of its coordinates must lie within the travel.
    const errors::Vec3 mount = mount_on_line(axis, position, a, b);
    for (int i = 0; i < 3; ++i)
        if (!within(i, mount[i])) return outside;
    const bool rotation = korvo::kinematics::kComponent[axis][motion].rotation;
    return format("OK value=%.6f unit=%s",
                  instruments_.read_motion(model, axis, motion, mount, m.scale_stretch(axis)),
                  rotation ? "urad" : "um");
}

// The seed is a decimal unsigned 64-bit number; from_chars into an unsigned type refuses a minus
// sign. The same seed gives the same set-up again.
std::string Station::do_setup(const std::vector<std::string_view> &w) {
    std::uint64_t seed = 0;
    if (w.size() != 2) return kBadArguments;
    auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), seed);
    if (ec != std::errc() || end != w[1].data() + w[1].size()) return kBadArguments;
    instruments_.set_up(seed);
    // The simulator's own record of the set-up: what the calibration cannot know.
    std::fprintf(stderr, "kvboard: instruments %s\n", instruments_.setup().Describe().c_str());
    return format("OK setup=%llu", static_cast<unsigned long long>(seed));
}

// An optional hold in milliseconds is turned into a release time on the board's clock, or 0 when
// none is given. Queued presses are capped at kMaxQueuedPresses, and a refused press reaches
// neither the board nor the queue.
std::string Station::do_press(const std::vector<std::string_view> &w) {
    long hold = 0;
    if (w.size() < 2 || w.size() > 3 || (w.size() == 3 && !millis(w[2], &hold))) return kBadArguments;
    int b = button_index(w[1]);
    if (b < 0) return kBadArguments;
    if (presses_.size() >= kMaxQueuedPresses) return "ERR too many presses queued";
    Nanos t = now();
    // Every press request is an operator's press for the pendant, also one on a button that is still
    // held; the board's status bit simply stays set.
    board_.press(static_cast<Button>(b), t, hold > 0 ? t + hold * 1000000 : 0);
    presses_.push_back(static_cast<Button>(b));
    changed_.notify_all();
    return format("OK queued=%zu", presses_.size());
}

// Sleeps with the lock released until a press is queued, the station closes or the deadline
// passes, rechecking after every wake-up, since a move's notify also wakes it. It then takes the
// oldest queued press, or answers "OK none".
std::string Station::do_next_press(const std::vector<std::string_view> &w,
                                   std::unique_lock<std::mutex> &lock) {
    long ms = kDefaultPressWaitMs;
    if (w.size() > 2 || (w.size() == 2 && !millis(w[1], &ms))) return kBadArguments;
    Nanos deadline = now() + ms * 1000000;
    ++press_waiters_;
    while (presses_.empty() && !closed_ && now() < deadline)
        changed_.wait_until(lock, steady(deadline));
    --press_waiters_;
    std::string reply = "OK none";
    if (!presses_.empty()) {
        reply = std::string("OK ") + kButtonNames[presses_.front()];
        presses_.pop_front();
    }
    return reply;
}

}  // namespace kvboard
