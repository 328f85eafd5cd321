/*
 * Drives the thermal feed for kvdme: attaching it, sending updates through it and telling whether
 * points are marked, while logging each change of state once. Attach and Detach set whether the
 * feed is wanted. Keep and BeforeMeasure both go through Send, which retries a failed attachment
 * no sooner than kRetrySeconds after the last try and otherwise asks the feed for an update.
 * Updated and Failed compare against the last logged update count, marking and failure text, so
 * repeated calls add no duplicate log lines.
 */
#include "suite/kvdme/temperatures.h"

#include <time.h>

#include <cstdio>

namespace kvdme {

namespace {

// A feed that could not attach (a board without thermometers, a compensation process that did not
// answer) is tried again after this many seconds.
constexpr double kRetrySeconds = 5;

// Monotonic seconds, untouched by wall-clock changes, for the retry deadline.
double Monotonic() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

// The feed's requests go to board_ through the lambda; board_ is declared before feed_, so it is
// constructed before the feed that calls it.
Temperatures::Temperatures(double alpha_ppm, Log log)
    : alpha_ppm_(alpha_ppm),
      log_(std::move(log)),
      feed_([this](std::string_view request, std::string *reply) { return board_.request(request, reply); }) {
}

void Temperatures::Attach() {
    wanted_ = true;
    attached_ = false;
    // TryAttach runs at once and sets the next deadline itself.
    retry_at_ = 0;
    TryAttach();
}

void Temperatures::Detach() {
    wanted_ = false;
    attached_ = false;
}

bool Temperatures::TryAttach() {
    // The deadline is set before the attempt, so a failure waits kRetrySeconds (5) before Send
    // tries again.
    retry_at_ = Monotonic() + kRetrySeconds;
    if (!feed_.Attach() || !feed_.SetWorkpiece(alpha_ppm_)) {
        Failed("thermal compensation not fed: " + feed_.error());
        return false;
    }
    attached_ = true;
    failure_.clear();
    char alpha[64];
    std::snprintf(alpha, sizeof alpha, "%g ppm/K", alpha_ppm_);
    log_(std::string("thermal compensation on; the workpiece's coefficient ") + alpha);
    // One below the feed's count, so that Updated sees a new update and logs the one the
    // attachment made.
    updates_ = feed_.updates() - 1;  // Attach made the first update
    Updated(" at attachment");
    return true;
}

void Temperatures::Keep() {
    Send("");
}

void Temperatures::BeforeMeasure() {
    Send(" before a point");
}

void Temperatures::Send(const char *when) {
    if (!wanted_) return;
    if (!attached_) {
        if (Monotonic() >= retry_at_) TryAttach();
        return;
    }
    if (!feed_.Keep()) {
        Failed("the temperatures were not sent: " + feed_.error());
        return;
    }
    Updated(when);
}

bool Temperatures::Marked() {
    return attached_ && feed_.marked();
}

// Logs each update once with the feed's line, and when the marking begins or ends.
void Temperatures::Updated(const char *when) {
    // A recovered feed is logged once and failure_ is cleared, so the next failure is logged again
    // even if its text is the same.
    if (!failure_.empty()) {
        failure_.clear();
        log_("the temperatures can be sent again");
    }
    // No update since the last one logged: the feed sent nothing new, and there is nothing to log.
    if (feed_.updates() == updates_) return;
    updates_ = feed_.updates();
    log_(std::string("temperatures sent") + when + ": " + feed_.Line());
    if (feed_.marked() != marked_) {
        marked_ = feed_.marked();
        log_(marked_ ? "points are marked (warning 8000): a temperature is out of limits: " +
                           feed_.report().Outside()
                     : std::string("the temperatures are within their limits again; points are not marked"));
    }
}

void Temperatures::Failed(const std::string &what) {
    // The same failure is logged once however often it repeats; a different text is logged and
    // becomes the one compared.
    if (what == failure_) return;
    failure_ = what;
    log_(what);
}

}  // namespace kvdme
