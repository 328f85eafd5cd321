/*
 * Keeps the compensation process's thermal compensation fed from the simulated board. Update reads
 * each of the four thermometers through the board callback, averages the readings, hands the
 * temperatures to the compensation process and copies its report back into report_. Attach must
 * come first: it sends the settings and switches compensation on. Keep then polls the board's lab
 * clock and updates once a period has passed. SetWorkpiece's coefficient is remembered, so a
 * resend after the compensation process restarts includes it.
 */
#include "suite/thermal/feed.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "comp/compman.h"
#include "suite/kvboard/kvboard_client.h"

namespace korvo::thermal {
namespace {

constexpr const char *kSensorWord[4] = {"x", "y", "z", "part"};
constexpr const char *kSensorName[4] = {"X scale", "Y scale", "Z scale", "part"};

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Lab time as h:mm:ss.
std::string Clock(double lab_s) {
    // A negative lab time, which Keep takes as no update yet, prints as unknown; 3725.4 s rounds
    // to 3725 and prints 1:02:05.
    if (lab_s < 0) return "unknown";
    const long s = std::lround(lab_s);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

}  // namespace

// Example: lower 15, 16, 14 and upper 25, 24, 26 for X, Y, Z give the part the limits 14 to 26; a
// sensor inside its limits is skipped, so an empty result means none is outside.
std::string Report::Outside() const {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        // The part is judged against the widest of the scales' limits, as the compensation process does.
        double lo = lower[i < 3 ? i : 0], hi = upper[i < 3 ? i : 0];
        if (i == kPart)
            for (int a = 1; a < 3; ++a) {
                lo = std::fmin(lo, lower[a]);
                hi = std::fmax(hi, upper[a]);
            }
        if (temps[i] >= lo && temps[i] <= hi) continue;
        if (!out.empty()) out += ", ";
        out += std::string(kSensorName[i]) + " " + Fixed(temps[i], 3) + " C (limits " + Fixed(lo, 1) +
               " to " + Fixed(hi, 1) + ")";
    }
    return out;
}

Feed::Feed(BoardRequest board, Settings settings) : board_(std::move(board)), settings_(settings) {}

bool Feed::Fail(std::string what) {
    error_ = std::move(what);
    return false;
}

bool Feed::Attach() {
    want_on_ = true;
    return SendSettings() && Update();
}

bool Feed::SendSettings() {
    if (TCUnits(settings_.units) != 0) return Fail("the compensation process did not take the units");
    if (TCLimits(settings_.lower, settings_.upper) != 0)
        return Fail("the compensation process did not take the temperature limits");
    if (TCClamp(settings_.clamp) != 0) return Fail("the compensation process did not take the clamp values");
    if (TCPartSensor(settings_.part_sensor) != 0)
        return Fail("the compensation process did not take the part sensor");
    if (TCOnOff(1) != 0) return Fail("the compensation process did not switch thermal compensation on");
    // Sent only after SetWorkpiece, so a resend after the compensation process restarted restores
    // the coefficient too.
    if (coeff_sent_ && TCCoeff(coeff_) != 0)
        return Fail("the compensation process did not take the workpiece coefficient");
    return true;
}

bool Feed::SetWorkpiece(double alpha_ppm) {
    if (TCCoeff(alpha_ppm) != 0)
        return Fail("the compensation process did not take the workpiece coefficient");
    report_.coeff = coeff_ = alpha_ppm;
    coeff_sent_ = true;
    return true;
}

bool Feed::Off() {
    // Cleared before switching off, so that Update does not take the report's off flag for a
    // restarted compensation process and switch it back on.
    want_on_ = false;
    if (TCOnOff(0) != 0) return Fail("the compensation process did not switch thermal compensation off");
    return Update();
}

bool Feed::Update() {
    double temps[4];
    // Starts from the last known lab time, so replies without a lab field keep it; the last reply
    // that has one wins.
    double lab = lab_s_;
    // At least one reading, so the average below never divides by zero.
    const int readings = settings_.readings < 1 ? 1 : settings_.readings;
    for (int i = 0; i < 4; ++i) {
        const std::string request = std::string("instrument thermometer ") + kSensorWord[i];
        const std::string name = kSensorName[i];
        double sum = 0;
        for (int k = 0; k < readings; ++k) {
            std::string reply;
            double value = 0;
            if (board_(request, &reply) != 0)
                return Fail("the board did not read the " + name + " thermometer: " + reply);
            if (!kvboard::reply_number(reply, "value", &value))
                return Fail("the board's " + name + " thermometer answered '" + reply + "'");
            kvboard::reply_number(reply, "lab", &lab);
            sum += value;
        }
        temps[i] = sum / readings;
    }
    // Every failure above returns before temps_ and report_ are touched, so they keep the last
    // complete update.
    if (TCTemps(temps) != 0) return Fail("the compensation process did not take the temperatures");
    int form = 1, status2 = 0;
    double g[4][4];
    if (TCReport(&form, &status2, g[0], g[1], g[2], g[3]) != 0)
        return Fail("the compensation process did not report");
    if (want_on_ && g[3][3] == 0.0) {
        // Thermal compensation is off although this application switched it on: the compensation process
        // started again and lost its settings. Send them again, and the temperatures with them.
        ++resends_;
        if (!SendSettings()) return false;
        if (TCTemps(temps) != 0) return Fail("the compensation process did not take the temperatures");
        // TCReport takes form in and reads it back, so form is set to 1 again before the second
        // report.
        form = 1;
        if (TCReport(&form, &status2, g[0], g[1], g[2], g[3]) != 0)
            return Fail("the compensation process did not report");
    }
    // Rows 0 to 3 of g hold the temperatures, lower limits, upper limits and clamps per axis; the
    // fourth column of rows 1 to 3 carries the coefficient, the units and the on flag instead.
    for (int i = 0; i < 4; ++i) {
        temps_[i] = temps[i];
        report_.temps[i] = g[0][i];
    }
    for (int a = 0; a < 3; ++a) {
        report_.lower[a] = g[1][a];
        report_.upper[a] = g[2][a];
        report_.clamp[a] = g[3][a];
    }
    report_.coeff = g[1][3];
    report_.units = g[2][3];
    report_.on = g[3][3] != 0.0;
    report_.form = form;
    lab_s_ = lab;
    ++updates_;
    return true;
}

bool Feed::ReadLab(double *lab_s) {
    std::string reply;
    if (board_("room", &reply) != 0 || !kvboard::reply_number(reply, "lab", lab_s))
        return Fail("the board did not tell the lab time: " + reply);
    return true;
}

bool Feed::Keep() {
    double lab = 0;
    if (!ReadLab(&lab)) return false;
    // A clock that went back is a board that started again: update at once.
    if (lab_s_ >= 0 && lab >= lab_s_ && lab - lab_s_ < settings_.period_s) return true;
    return Update();
}

std::string Feed::Line() const {
    std::string s = "thermal " + std::string(report_.on ? "on" : "off") + ", lab " + Clock(lab_s_) + ":";
    for (int i = 0; i < 4; ++i)
        s += std::string(" ") + kSensorWord[i] + " " + Fixed(temps_[i], 3);
    s += " C, workpiece " + Fixed(report_.coeff, 2) + " ppm/K";
    // When marked, names the sensors Outside finds beyond their limits, or a generic wording when
    // it finds none.
    if (marked()) {
        const std::string outside = report_.Outside();
        s += "; OUT OF LIMITS: " + (outside.empty() ? std::string("a temperature") : outside) +
             " - results marked";
    }
    return s;
}

}  // namespace korvo::thermal
