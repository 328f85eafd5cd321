#include "suite/kvdme/kvboard_drive.h"

#include <cstdio>
#include <cstdlib>

#include "suite/kvdme/machine_travel.h"

namespace kvdme {

// kvboard's `move` returns at once and says whether the straight path meets a part (contact=1: the move
// stops there); `state` tells whether the machine still moves and where it is; `stop` stops it. A
// positioning move and a probing move are the same request: the simulated probe always stops the machine
// at a contact, as a real controller does on a probe trigger.

bool KvboardDrive::Stop() {
    std::string reply;
    return Request("stop", &reply);
}

bool KvboardDrive::Request(const std::string &line, std::string *reply) {
    std::string why;
    return Ask(line, reply, &why) || Fail(why);
}

bool KvboardDrive::ChangeTool(double tip_radius, const Vec &stylus) {
    char line[512];  // four numbers of any size
    std::snprintf(line, sizeof line, "tool %.6f %.6f %.6f %.6f", tip_radius, stylus[0], stylus[1], stylus[2]);
    std::string reply;
    return Request(line, &reply);
}

bool KvboardDrive::Poll(Status *out) {
    std::string reply;
    if (!Request("state", &reply)) return false;
    Vec p{};
    if (std::sscanf(kvboard::reply_field(reply, "pos").c_str(), "%lf,%lf,%lf", &p[0], &p[1], &p[2]) != 3)
        return Fail("simulated machine: unreadable state: " + reply);
    out->position = p;
    out->moving = kvboard::reply_field(reply, "moving") == "1";
    out->contact = kvboard::reply_field(reply, "contact") == "1";
    out->deflected = kvboard::reply_field(reply, "probe") == "deflected";
    // The machine stands at its target when its scales read the target: within one count.
    const double counts_per_mm = std::atof(kvboard::reply_field(reply, "resolution").c_str());
    out->tolerance = counts_per_mm > 0 ? 1 / counts_per_mm : 0;
    return true;
}

// The stylus is asked for each time (one request before a motion), so the travel follows whoever changed
// the tool; a machine that does not answer keeps the stylus it told last (its motion fails anyway).
Travel KvboardDrive::Limits() const {
    if (!Learn() || !axes_) return fallback_;
    std::string state, why;
    Vec stylus{};
    if (Ask("state", &state, &why) && ParseStylus(state, &stylus)) stylus_ = stylus;
    return TipTravel(*axes_, stylus_);
}

Vec KvboardDrive::Home() const {
    return HomeCorner(Limits());
}

bool KvboardDrive::Learn() const {
    if (learned_ && client_.connected()) return true;
    learned_ = false;
    std::string travel;
    std::optional<Vec> axes;
    if (!Ask("travel", &travel, &learn_error_) || !ParseMachineTravel(travel, &axes, &learn_error_))
        return false;
    axes_ = axes;
    learned_ = true;
    learn_error_.clear();
    return true;
}

std::string KvboardDrive::Source() const {
    if (!learned_) return "from --travel: the machine does not tell its own (" + learn_error_ + ")";
    if (!axes_) return "from --travel: the machine has no travel limits";
    return "the machine's";
}

bool KvboardDrive::Move(const Vec &target, double speed) {
    char line[160];
    std::snprintf(line, sizeof line, "move %.6f %.6f %.6f %.6f", target[0], target[1], target[2], speed);
    std::string reply;
    return Request(line, &reply);
}

bool KvboardDrive::Ask(const std::string &line, std::string *reply, std::string *why) const {
    // A new connection may reach another machine (kvboard started again): what it told is asked anew.
    if (!client_.connected()) learned_ = false;
    const int rc = client_.request(line, reply);
    if (rc == 0) return true;
    *why = "simulated machine: " + (rc < 0 ? client_.error() : line + ": " + *reply);
    return false;
}

}  // namespace kvdme
