// kvdme's side of the thermal compensation, as every measuring application of the cell has it: the
// simulated machine's thermometers (one on each scale, one on the part) read through the board's control
// socket and handed to the compensation process through the thermal operations of korvo's compensation
// client (korvo::thermal::Feed, suite/thermal/feed.h).
//
// At each attachment (the compensation process attached and compensation on) it sets the units, limits,
// clamp values and the part sensor, switches thermal compensation on and gives the workpiece's coefficient
// (kvdme's --workpiece-alpha: the interface has no public property for it). Then it sends the four
// temperatures before each probed point and between measurements, at most once per minute of lab time
// (the board's thermal clock) and at least about once per lab minute, and reads the full report back:
// while it says a temperature is outside its limits, the points kvdme takes are marked (Marked()). Every
// update is logged with the feed's line; a failure is logged once until the feed works again.
#pragma once

#include <functional>
#include <string>

#include "suite/kvboard/kvboard_client.h"
#include "suite/kvdme/engine.h"
#include "suite/thermal/feed.h"

namespace kvdme {

class Temperatures : public Thermal {
  public:
    using Log = std::function<void(const std::string &)>;

    // `alpha_ppm`: the workpiece's coefficient of expansion, ppm/K.
    Temperatures(double alpha_ppm, Log log);

    // korvo's compensation client has just attached (after a start or a new system server): the
    // settings, thermal compensation on, the workpiece's coefficient and a first update.
    void Attach();
    // The system server went away: nothing is sent until the next Attach.
    void Detach();
    // Between measurements: an update when a lab minute has passed since the last; an attachment that
    // failed is tried again every few seconds.
    void Keep();

    void BeforeMeasure() override;
    bool Marked() override;

  private:
    bool TryAttach();
    // An update if one is due (Feed::Keep), `when` for the log.
    void Send(const char *when);
    void Updated(const char *when);
    void Failed(const std::string &what);

    double alpha_ppm_;
    Log log_;
    kvboard::Client board_;
    korvo::thermal::Feed feed_;
    bool wanted_ = false;    // compensation attached: the feed should run
    bool attached_ = false;  // the feed's settings went through
    double retry_at_ = 0;    // monotonic seconds: the next attempt to attach
    long updates_ = 0;       // the feed's updates already logged
    bool marked_ = false;    // as last logged
    std::string failure_;    // the failure last logged; empty while the feed works
};

}  // namespace kvdme
