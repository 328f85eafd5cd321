// The live view's engine: the bytes copied out of the shared segments turned into the JSON that the page
// and scripts read (/api/state and each event of /api/events). No System V call, no socket and no clock
// here: the program copies the segments and hands the copies in, so every case can be built from bytes.
//
// Everything read from a copy is treated as outside input: a segment shorter than its format, a header
// index outside its range or a count that cannot hold gives the part a "valid": false and an "invalid"
// text naming the word, and nothing is addressed with such a word. Reals that are not finite come out as
// null.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvview {

using Vec = std::array<double, 3>;

// The operator text of an error number (line -code of the error database); empty when there is none.
using ErrorText = std::function<std::string(std::int32_t code)>;

// Points of the point buffer shown: the newest ones, read in place and never taken.
inline constexpr int kLatestPoints = 64;
// Positions kept for the trace.
inline constexpr std::size_t kTracePositions = 300;

// A part of the simulated board's scene, in machine coordinates.
struct ScenePart {
    enum Kind { kSphere, kBox, kGauge };
    Kind kind = kSphere;
    Vec a{};  // sphere, gauge: centre; box: one corner
    Vec b{};  // box: the opposite corner; gauge: the unit axis
    double radius = 0;
    double length = 0, width = 0;  // gauge: between the end faces, across the square section
};

struct Scene {
    double tip = 0;
    std::vector<ScenePart> parts;
};

// Parses the board's reply to "scene" ("OK tip=R shapes=N sphere=X,Y,Z,R box=X0,Y0,Z0,X1,Y1,Z1
// gauge=X,Y,Z,I,J,K,LENGTH,WIDTH ..."); nullopt for anything else.
std::optional<Scene> ParseScene(const std::string &reply);

// The probe as the simulated board sees it (its "state" reply): input enabled, stylus deflected, trigger
// armed. nullopt without a board.
struct BoardProbe {
    bool input_enabled = false;
    bool deflected = false;
    bool armed = false;
};
std::optional<BoardProbe> ParseBoardState(const std::string &reply);

// What the compensation process holds of the thermal compensation: its full report (TCReport, form
// other than 0), the report's form (0 off, 1 on, -1 on with a temperature out of its limits) and its four
// groups: the temperatures (X, Y, Z scale, part); the lower limits and the workpiece's coefficient; the
// upper limits and the units; the clamp values and on/off.
struct ThermalReport {
    int form = 0;
    double groups[4][4] = {};
};

// The thermal side of a look: the compensation process's report when it answered (else why not), and the
// board's lab time (its thermal clock, seconds) when the board tells it.
struct ThermalLook {
    std::optional<ThermalReport> report;
    std::string missing;  // why there is no report ("compensation process not running")
    std::optional<double> lab_s;
};

// The lab time of the board's `room` reply ("OK lab=S wall=S ..."); nullopt for anything else.
std::optional<double> ParseLabTime(const std::string &reply);

// The temperatures' trend: a sample at most every kTrendStep seconds over the last kTrendSpan seconds of
// the clock it is kept by: the board's lab time, or the view's wall clock when the board does not tell
// it. A clock that goes back (a board started anew) or changes starts the trend anew.
inline constexpr double kTrendSpan = 3600;
inline constexpr std::size_t kTrendSamples = 120;
inline constexpr double kTrendStep = kTrendSpan / kTrendSamples;

class TempTrend {
  public:
    struct Sample {
        double t = 0;
        double temps[4] = {};
    };
    // The temperatures at `t` seconds of the lab clock (`lab`) or of the wall clock.
    void Add(double t, bool lab, const double temps[4]);
    void Clear() { samples_.clear(); }
    const std::deque<Sample> &samples() const { return samples_; }
    bool lab() const { return lab_; }
    double now() const { return now_; }

  private:
    std::deque<Sample> samples_;
    bool lab_ = false;
    double now_ = 0;
};

// What one look at the system gave. An empty byte vector: that segment could not be copied.
struct Snapshot {
    bool attached = false;    // the handshake with the system server succeeded and its objects answer
    std::string waiting_for;  // why not attached, for the page ("system server not running")
    std::vector<unsigned char> control;
    std::vector<unsigned char> ring;
    std::vector<unsigned char> points;
    std::optional<BoardProbe> probe;
    std::optional<Scene> scene;
    ThermalLook thermal;
};

// The corrected position (cur_xyz) of a control block copy, when the copy is whole and the position finite.
std::optional<Vec> CurrentPosition(std::span<const unsigned char> control);

// A short history of the position: a position equal to the last one is not kept again; the oldest goes
// once kTracePositions are kept.
class Trace {
  public:
    void Add(const Vec &p);
    void Clear() { positions_.clear(); }
    const std::deque<Vec> &positions() const { return positions_; }

  private:
    std::deque<Vec> positions_;
};

// The parts of the JSON, each usable alone.
nlohmann::json ControlJson(std::span<const unsigned char> control, const ErrorText &text);
nlohmann::json RingJson(std::span<const unsigned char> ring);
nlohmann::json PointsJson(std::span<const unsigned char> points);
// The temperatures, whether thermal compensation is on, and the trend (`trend` may be null: none).
nlohmann::json ThermalJson(const ThermalLook &look, const TempTrend *trend);

// The whole document of /api/state (format in docs/kvview.md). `seq` numbers the looks at the system.
nlohmann::json StateJson(const Snapshot &snap, const Trace &trace, std::uint64_t seq, const ErrorText &text,
                         const TempTrend *trend = nullptr);

// The document as one line of JSON. Texts that are not UTF-8 (an error database in another encoding) come
// out with replacement characters instead of failing.
std::string ToText(const nlohmann::json &doc);

}  // namespace kvview
