// The measuring application's side of the thermal compensation: it reads the machine's thermometers (one on
// each scale, one on the part being measured) through the simulated board's instrument request and hands
// them to the compensation process through the thermal operations of korvo's compensation client, as real
// measuring software does.
//
//   korvo::thermal::Feed feed([&](std::string_view rq, std::string *reply) { return board.request(rq, reply);
//   }); feed.Attach();              // units, limits, clamp, part sensor, thermal compensation on; first
//   update feed.SetWorkpiece(11.5);    // the coefficient of the artefact about to be measured (ppm/K)
//   feed.Update();              // before each feature: four temperatures sent, the full report read
//   feed.Keep();                // between: an update when a minute of lab time has passed since the last
//   if (feed.marked()) ...      // a temperature was outside the limits: results taken now are marked
//
// The board's answers (docs/kvboard.md): `instrument thermometer x|y|z|part` gives `OK value=T unit=C
// lab=S`, `room` gives `OK lab=S ...` without drawing any instrument's noise. Lab time is the board's
// thermal clock, which runs faster than the wall clock.
//
// The application sends the four temperatures in the order X, Y, Z scale, part, and tells the compensation
// process that the part's is the fourth (index 3). It does not act on a correction's status: it learns from
// the full report (form -1) that a temperature is outside the limits, and marks what it measures then.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvo::thermal {

// One request line to the simulated board: 0 and the reply when it answered OK, anything else a failure
// (with the reply, when there was one).
using BoardRequest = std::function<int(std::string_view request, std::string *reply)>;

// How many times a measuring program reads a thermometer for one temperature (the mean): one reading's
// noise, a few hundredths of a kelvin, would otherwise enter every correction made with it.
inline constexpr int kThermometerReadings = 9;

// The indices of the four temperatures.
inline constexpr int kScaleX = 0, kScaleY = 1, kScaleZ = 2, kPart = 3;

// What the application sets at attachment: degrees Celsius; each temperature accepted within
// [lower, upper]; at most `clamp` kelvin from 20 C used.
struct Settings {
    double lower[3] = {15, 15, 15};
    double upper[3] = {30, 30, 30};
    double clamp[3] = {10, 10, 10};
    std::int16_t units = 0;  // Celsius
    std::int16_t part_sensor = kPart;
    // The least lab time between two updates that Keep makes, and the most that it lets pass, seconds.
    double period_s = 60.0;
    // Each thermometer is read this many times and the mean is sent, as measuring software filters its
    // sensors: one reading's noise (a few hundredths of a kelvin) would otherwise enter the correction of
    // every result taken until the next update (11.5 ppm/K x 0.03 K is 0.3 um on 940 mm).
    int readings = kThermometerReadings;
};

// The compensation process's full report: its four groups, as it sent them, and the report's form.
struct Report {
    int form = 0;          // 0 thermal compensation off, 1 on, -1 on with a temperature out of limits
    double temps[4] = {};  // the temperatures in force: X, Y, Z scale, part
    double lower[3] = {};  // the limits in force
    double upper[3] = {};
    double coeff = 0;  // the workpiece coefficient in force, ppm/K
    double clamp[3] = {};
    double units = 0;
    bool on = false;

    bool out_of_limits() const { return form < 0; }
    // Which temperatures are outside their limits ("X scale 35.000 C"), joined by ", "; empty when none.
    std::string Outside() const;
};

class Feed {
  public:
    explicit Feed(BoardRequest board, Settings settings = {});

    // At attachment (korvo's compensation client attached): units, limits, clamp, the part sensor, thermal
    // compensation on, then a first update. False with error() set. Should the compensation process start
    // again and lose them, the next update finds thermal compensation off and sends them again (with the
    // workpiece coefficient).
    bool Attach();
    // The workpiece's coefficient, ppm/K (the artefact about to be measured).
    bool SetWorkpiece(double alpha_ppm);
    // Reads the four thermometers (each `readings` times: the mean), sends them, reads the full report. False
    // with error() set.
    bool Update();
    // An update when `period_s` of lab time has passed since the last one (or the board's clock went back:
    // the board started again); true when none was due.
    bool Keep();
    // Switches thermal compensation off (the application's pass without it); Update still sends.
    bool Off();

    // The last temperatures read and the lab time they were read at, seconds of the board's thermal clock.
    const double *temps() const { return temps_; }
    double lab_s() const { return lab_s_; }
    const Report &report() const { return report_; }
    // The last report said a temperature was outside the limits: what is measured now is marked.
    bool marked() const { return report_.out_of_limits(); }
    // How many updates were made.
    long updates() const { return updates_; }
    // How often the settings were sent again because the compensation process had lost them (it started
    // again: its report said thermal compensation off while this application had switched it on).
    long resends() const { return resends_; }
    // One line for an application's report: the temperatures, the lab time, the workpiece coefficient,
    // whether thermal compensation is on, and what is out of limits.
    std::string Line() const;

    const std::string &error() const { return error_; }

  private:
    bool Fail(std::string what);
    bool SendSettings();
    bool ReadLab(double *lab_s);

    BoardRequest board_;
    Settings settings_;
    double temps_[4] = {20, 20, 20, 20};
    double lab_s_ = -1;
    Report report_;
    long updates_ = 0;
    long resends_ = 0;
    bool want_on_ = false;
    bool coeff_sent_ = false;
    double coeff_ = 0;  // the workpiece coefficient this application sent last
    std::string error_;
};

}  // namespace korvo::thermal
