/*
 * Turns what the reader collected into one JSON document: raw copies of the control block, the
 * command ring and the point buffer, the board's parsed replies, the thermal look and the rolling
 * trace and trend. StateJson is the entry point and calls ControlJson, RingJson, PointsJson and
 * ThermalJson, each of which answers {"valid": false, "invalid": why} when its bytes are too short
 * or its header is inconsistent. Non-finite reals become JSON null throughout, so a bad value
 * never breaks the document. The parsers take board replies that begin with "OK" and return
 * nothing for anything malformed; TempTrend and Trace keep bounded histories between looks.
 */
#include "suite/kvview/view_state.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "geometry/align.h"
#include "ipc/point_layout.h"
#include "ipc/ring_layout.h"
#include "ipc/shared_control.h"

namespace kvview {

namespace {

using nlohmann::json;

// NaN and infinities have no JSON form, so they become null; the page must treat a null number as
// unknown.
json Real(double v) {
    return std::isfinite(v) ? json(v) : json(nullptr);
}

json Triple(const double v[3]) {
    return json::array({Real(v[0]), Real(v[1]), Real(v[2])});
}

// The position is reported only when all three coordinates are finite; one NaN discards the whole
// point.
bool Finite(const double v[3]) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

json Invalid(const std::string &why) {
    return json{{"valid", false}, {"invalid", why}};
}

std::string ShortSegment(std::size_t got, std::size_t want) {
    return "segment copy of " + std::to_string(got) + " bytes, the format has " + std::to_string(want);
}

const char *ScanName(std::int16_t state) {
    switch (state) {
        case 0:
            return "none or sampling";
        case 17:
            return "hit";
        case 18:
            return "hit after acknowledge";
        case 19:
            return "done";
        case 33:
            return "held by the application";
        case 34:
            return "resumed by the application";
        default:
            return "unknown";
    }
}

// Checks every header word that addresses a slot or counts slots. Empty when the header can be used, else
// the first word at fault. The read and write positions are not required to agree with the count: the
// point buffer's withdrawal of the newest point moves both positions back, so they need not.
std::string CheckHeader(const BufferHeader &h, int slots, int max_unread) {
    // Builds the fault text, for example "end_slot 12 outside 0..9" when end_slot is 12 and slots
    // is 10.
    auto range = [](const char *name, std::int32_t v, int lo, int hi) {
        return std::string(name) + " " + std::to_string(v) + " outside " + std::to_string(lo) + ".." +
               std::to_string(hi);
    };
    if (h.slot_count != slots)
        return "slot_count " + std::to_string(h.slot_count) + ", not " + std::to_string(slots);
    if (h.wrapped != 0 && h.wrapped != 1) return range("wrapped", h.wrapped, 0, 1);
    if (h.end_slot < 0 || h.end_slot >= slots) return range("end_slot", h.end_slot, 0, slots - 1);
    if (h.current_slot < -1 || h.current_slot >= slots)
        return range("current_slot", h.current_slot, -1, slots - 1);
    if (h.to_be_read < 0 || h.to_be_read > max_unread)
        return range("to_be_read", h.to_be_read, 0, max_unread);
    // A current_slot of -1 means no slot was ever put, so any unread count with it is a
    // contradiction.
    if (h.current_slot == -1 && h.to_be_read != 0)
        return "to_be_read " + std::to_string(h.to_be_read) + " while current_slot is -1 (nothing put)";
    return {};
}

json HeaderJson(const BufferHeader &h) {
    return json{{"slot_count", h.slot_count},     {"wrapped", h.wrapped}, {"end_slot", h.end_slot},
                {"current_slot", h.current_slot}, {"waiting", h.waiting}, {"to_be_read", h.to_be_read}};
}

// Splits on any whitespace, so repeated spaces and a trailing newline in a board reply make no
// empty words.
std::vector<std::string> Words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Comma-separated finite reals, exactly `n` of them.
bool Reals(const std::string &text, std::size_t n, std::vector<double> *out) {
    out->clear();
    std::size_t from = 0;
    // The loop runs once more after the last comma, with find clamped to the end, so the last item
    // is read too. "1,2,3" gives three items; "1,2," ends with an empty item and fails, and ""
    // fails at once.
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string item = text.substr(from, comma - from);
        char *end = nullptr;
        const double v = std::strtod(item.c_str(), &end);
        // strtod must consume the whole item, so "1.5mm" or " 1" with trailing text is rejected
        // rather than read as a prefix.
        if (item.empty() || *end != '\0' || !std::isfinite(v)) return false;
        out->push_back(v);
        from = comma + 1;
    }
    return out->size() == n;
}

}  // namespace

std::optional<Scene> ParseScene(const std::string &reply) {
    const std::vector<std::string> words = Words(reply);
    if (words.empty() || words[0] != "OK") return std::nullopt;
    Scene scene;
    std::vector<double> v;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string &w = words[i];
        const std::size_t eq = w.find('=');
        // A word without '=' rejects the whole reply, while a word whose key is none of the four
        // below is skipped.
        if (eq == std::string::npos) return std::nullopt;
        const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
        if (key == "tip") {
            if (!Reals(value, 1, &v)) return std::nullopt;
            scene.tip = v[0];
        } else if (key == "sphere") {
            if (!Reals(value, 4, &v)) return std::nullopt;
            // sphere=x,y,z,r: a centre and a radius; the b corner stays empty.
            scene.parts.push_back({ScenePart::kSphere, {v[0], v[1], v[2]}, {}, v[3]});
        } else if (key == "box") {
            if (!Reals(value, 6, &v)) return std::nullopt;
            // box=x0,y0,z0,x1,y1,z1: StateJson writes the two corners as min and max.
            scene.parts.push_back({ScenePart::kBox, {v[0], v[1], v[2]}, {v[3], v[4], v[5]}, 0});
        } else if (key == "gauge") {
            if (!Reals(value, 8, &v)) return std::nullopt;
            // gauge takes eight reals: centre, axis, then length and width, in the order StateJson
            // writes them.
            scene.parts.push_back({ScenePart::kGauge, {v[0], v[1], v[2]}, {v[3], v[4], v[5]}, 0, v[6], v[7]});
        }
    }
    return scene;
}

std::optional<BoardProbe> ParseBoardState(const std::string &reply) {
    const std::vector<std::string> words = Words(reply);
    if (words.empty() || words[0] != "OK") return std::nullopt;
    BoardProbe p;
    int seen = 0;
    // Each field sets one bit, and all three must appear, so "OK input=enabled probe=seated
    // armed=0" gives 1|2|4 = 7 and is accepted. When a field repeats, its last word wins.
    for (const std::string &w : words) {
        if (w == "input=enabled" || w == "input=disabled") {
            p.input_enabled = w == "input=enabled";
            seen |= 1;
        } else if (w == "probe=deflected" || w == "probe=seated") {
            p.deflected = w == "probe=deflected";
            seen |= 2;
        } else if (w == "armed=1" || w == "armed=0") {
            p.armed = w == "armed=1";
            seen |= 4;
        }
    }
    if (seen != 7) return std::nullopt;
    return p;
}

std::optional<Vec> CurrentPosition(std::span<const unsigned char> control) {
    if (control.size() < sizeof(SharedControl)) return std::nullopt;
    double xyz[3];
    // Only cur_xyz is copied, from its offset, so a position is read without copying the whole
    // control block.
    std::memcpy(xyz, control.data() + offsetof(SharedControl, cur_xyz), sizeof xyz);
    if (!Finite(xyz)) return std::nullopt;
    return Vec{xyz[0], xyz[1], xyz[2]};
}

std::optional<double> ParseLabTime(const std::string &reply) {
    const std::vector<std::string> words = Words(reply);
    if (words.empty() || words[0] != "OK") return std::nullopt;
    std::vector<double> v;
    for (const std::string &w : words)
        if (w.rfind("lab=", 0) == 0 && Reals(w.substr(4), 1, &v) && v[0] >= 0) return v[0];
    return std::nullopt;
}

void TempTrend::Add(double t, bool lab, const double temps[4]) {
    // A non-finite time is dropped entirely: it neither clears the history nor moves now_.
    if (!std::isfinite(t)) return;
    // A switch between the lab clock and the wall clock, or a time that goes backwards, makes the
    // old samples incomparable, so the history starts over.
    if (!samples_.empty() && (lab != lab_ || t < samples_.back().t)) samples_.clear();
    lab_ = lab;
    now_ = t;
    // now_ has already moved, so a report with a non-finite temperature still advances the clock
    // but adds no sample.
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(temps[i])) return;
    // A sample is stored only when kTrendStep has passed since the last stored one. For calls at
    // 0, 0.5·step and 1.2·step, the first and third are kept.
    if (samples_.empty() || t - samples_.back().t >= kTrendStep) {
        Sample s;
        s.t = t;
        std::memcpy(s.temps, temps, sizeof s.temps);
        samples_.push_back(s);
    }
    // Drops samples older than kTrendSpan and also bounds the count at kTrendSamples + 1 in case
    // the clock steps irregularly.
    while (!samples_.empty() && (samples_.front().t < t - kTrendSpan || samples_.size() > kTrendSamples + 1))
        samples_.pop_front();
}

void Trace::Add(const Vec &p) {
    // A machine standing still repeats its position; skipping equal neighbours keeps the bounded
    // trace for movement.
    if (!positions_.empty() && positions_.back() == p) return;
    positions_.push_back(p);
    while (positions_.size() > kTracePositions)
        positions_.pop_front();
}

json ControlJson(std::span<const unsigned char> control, const ErrorText &text) {
    if (control.size() < sizeof(SharedControl))
        return Invalid(ShortSegment(control.size(), sizeof(SharedControl)));
    SharedControl c;
    // Copying into a local struct gives properly aligned fields instead of reading through a cast
    // of the byte span.
    std::memcpy(&c, control.data(), sizeof c);

    // The published position is in part coordinates (while an alignment is in force) plus the offset
    // (while it is on). Machine coordinates take the offset off and undo the alignment; they stay
    // compensated, as korvo corrected them.
    json machine = nullptr;
    if (Finite(c.cur_xyz)) {
        double m[3];
        for (int i = 0; i < 3; ++i)
            m[i] = c.cur_xyz[i] - (c.offset_on == 1 ? c.offset_vec[i] : 0.0);
        // Input and output are the same array m, and the count is one point.
        a_part2mach(m, 1, &c.align, m);
        machine = Triple(m);
    }
    const std::int32_t code = c.jump_error;
    return json{
        {"valid", true},
        {"position", {{"part", Triple(c.cur_xyz)}, {"machine", machine}}},
        {"ijk", Triple(c.cur_ijk)},
        {"offset", {{"on", c.offset_on == 1}, {"vec", Triple(c.offset_vec)}}},
        {"alignment",
         {{"state", c.align.state},
          {"in_force", c.align.state == kAlignActive},
          {"origin", Triple(c.align.origin)},
          {"rot", json::array({Real(c.align.rot[0]), Real(c.align.rot[1]), Real(c.align.rot[2]),
                               Real(c.align.rot[3]), Real(c.align.rot[4]), Real(c.align.rot[5]),
                               Real(c.align.rot[6]), Real(c.align.rot[7]), Real(c.align.rot[8])})}}},
        {"compensation",
         {{"on", c.vcomp_state == 1},
          {"state", c.vcomp_state},
          {"mode", c.comp_mode},
          {"vec", Triple(c.comp_vec)}}},
        {"scan", {{"state", c.scan_state}, {"name", ScanName(c.scan_state)}}},
        {"error", {{"code", code}, {"text", code < 0 && text ? text(code) : std::string()}}},
        {"button_event", c.button_event},
        {"point_stamp", c.point_stamp},
        {"pb_reset", {{"flag", c.pb_reset_flag}, {"mode", c.pb_reset_mode}}},
    };
}

json RingJson(std::span<const unsigned char> ring) {
    if (ring.size() < sizeof(RingBuffer)) return Invalid(ShortSegment(ring.size(), sizeof(RingBuffer)));
    BufferHeader h;
    std::memcpy(&h, ring.data(), sizeof h);
    // SetGetIndex may bring back up to every slot but one for reading again.
    if (const std::string why = CheckHeader(h, kRingSlots, kRingSlots - 1); !why.empty()) {
        json j = Invalid(why);
        j["header"] = HeaderJson(h);
        return j;
    }
    json j = {{"valid", true}, {"header", HeaderJson(h)}, {"unread", h.to_be_read}, {"capacity", CUTOFF}};
    // to_be_read may reach kRingSlots - 1 but is measured against CUTOFF, so the fill is capped at
    // 1.
    j["fill"] = std::min(1.0, static_cast<double>(h.to_be_read) / CUTOFF);
    return j;
}

json PointsJson(std::span<const unsigned char> points) {
    if (points.size() < sizeof(PointBuffer)) return Invalid(ShortSegment(points.size(), sizeof(PointBuffer)));
    BufferHeader h;
    std::memcpy(&h, points.data(), sizeof h);
    constexpr int kMaxUnread = kPointSlots - 1;  // one slot always separates the newest from the oldest
    if (const std::string why = CheckHeader(h, kPointSlots, kMaxUnread); !why.empty()) {
        json j = Invalid(why);
        j["header"] = HeaderJson(h);
        return j;
    }
    // The newest records end just before end_slot; before the first wrap only slots 0 .. end_slot - 1 were
    // ever written.
    const int written = h.wrapped == 1 ? kPointSlots : h.end_slot;
    const int shown = std::min(written, kLatestPoints);
    json latest = json::array();
    // k runs downwards so the array goes from oldest to newest. With end_slot 2 and k = 3, slot is
    // (2 - 3 + kPointSlots) % kPointSlots, which is the last slot, reached by wrapping back.
    for (int k = shown; k >= 1; --k) {
        const int slot = (h.end_slot - k + kPointSlots) % kPointSlots;
        PointRecord p;
        std::memcpy(&p,
                    points.data() + offsetof(PointBuffer, slots) + static_cast<std::size_t>(slot) * PointSize,
                    sizeof p);
        // A slot is unread when its forward distance from current_slot is below to_be_read. With
        // current_slot 5 and to_be_read 2, slots 5 and 6 are unread and slot 7 is not.
        const bool unread =
            h.current_slot >= 0 && (slot - h.current_slot + kPointSlots) % kPointSlots < h.to_be_read;
        latest.push_back({{"slot", slot},
                          {"xyz", Triple(p.xyz)},
                          {"ijk", Triple(p.ijk)},
                          {"stamp", p.stamp},
                          {"unread", unread}});
    }
    json j = {{"valid", true}, {"header", HeaderJson(h)}, {"unread", h.to_be_read}, {"capacity", kMaxUnread}};
    j["fill"] = static_cast<double>(h.to_be_read) / kMaxUnread;
    j["latest"] = std::move(latest);
    return j;
}

json ThermalJson(const ThermalLook &look, const TempTrend *trend) {
    json j;
    j["lab"] = look.lab_s ? Real(*look.lab_s) : json(nullptr);
    if (!look.report) {
        j["compd"] = false;
        j["why"] = look.missing;
        return j;
    }
    const auto &g = look.report->groups;
    static const char *const kKeys[4] = {"x", "y", "z", "part"};
    static const char *const kNames[4] = {"X scale", "Y scale", "Z scale", "part"};
    json sensors = json::array();
    for (int i = 0; i < 4; ++i) {
        // The part is judged against the widest of the scales' limits, as the compensation process does.
        double lo = g[1][i < 3 ? i : 0], hi = g[2][i < 3 ? i : 0];
        for (int a = 0; i == 3 && a < 3; ++a) {
            lo = std::fmin(lo, g[1][a]);
            hi = std::fmax(hi, g[2][a]);
        }
        const double v = g[0][i];
        sensors.push_back({{"key", kKeys[i]},
                           {"name", kNames[i]},
                           {"value", Real(v)},
                           {"lower", Real(lo)},
                           {"upper", Real(hi)},
                           {"out", !(v >= lo && v <= hi)}});
    }
    const double units = g[2][3];
    j["compd"] = true;
    j["on"] = g[3][3] != 0.0;
    j["form"] = look.report->form;
    j["out_of_limits"] = look.report->form < 0;
    j["sensors"] = std::move(sensors);
    j["coeff"] = Real(g[1][3]);
    // 0 and 1 name the unit; any other value is passed through as a number so that it stays
    // visible.
    j["units"] = units == 0.0 ? json("C") : units == 1.0 ? json("F") : Real(units);
    // Triple reads only g[3][0..2]; g[3][3] is the on flag above.
    j["clamp"] = Triple(g[3]);
    json samples = json::array();
    if (trend != nullptr) {
        for (const TempTrend::Sample &s : trend->samples())
            samples.push_back(
                {Real(s.t), Real(s.temps[0]), Real(s.temps[1]), Real(s.temps[2]), Real(s.temps[3])});
    }
    j["trend"] = {{"clock", trend != nullptr && trend->lab() ? "lab" : "wall"},
                  {"now", trend != nullptr ? Real(trend->now()) : json(nullptr)},
                  {"span", kTrendSpan},
                  {"step", kTrendStep},
                  {"samples", std::move(samples)}};
    return j;
}

json StateJson(const Snapshot &snap, const Trace &trace, std::uint64_t seq, const ErrorText &text,
               const TempTrend *trend) {
    json j;
    // Main builds one document with seq 0 to compare states by text, and then builds the published
    // one with the real sequence number.
    j["seq"] = seq;
    j["system"] = {{"attached", snap.attached}};
    if (!snap.attached) j["system"]["waiting_for"] = snap.waiting_for;
    // Control, ring and points exist only while attached, whereas probe, scene and thermal come
    // from the board and the compensation process, so they are reported either way.
    if (snap.attached) {
        j["control"] = ControlJson(snap.control, text);
        j["ring"] = RingJson(snap.ring);
        j["points"] = PointsJson(snap.points);
    } else {
        j["control"] = nullptr;
        j["ring"] = nullptr;
        j["points"] = nullptr;
    }
    if (snap.probe) {
        j["probe"] = {{"input_enabled", snap.probe->input_enabled},
                      {"deflected", snap.probe->deflected},
                      {"armed", snap.probe->armed}};
    } else {
        j["probe"] = nullptr;
    }
    if (snap.scene) {
        json parts = json::array();
        for (const ScenePart &p : snap.scene->parts) {
            if (p.kind == ScenePart::kSphere) {
                parts.push_back(
                    {{"kind", "sphere"}, {"centre", Triple(p.a.data())}, {"radius", Real(p.radius)}});
            } else if (p.kind == ScenePart::kGauge) {
                parts.push_back({{"kind", "gauge"},
                                 {"centre", Triple(p.a.data())},
                                 {"axis", Triple(p.b.data())},
                                 {"length", Real(p.length)},
                                 {"width", Real(p.width)}});
            } else {
                // Any kind other than sphere or gauge is written as a box.
                parts.push_back({{"kind", "box"}, {"min", Triple(p.a.data())}, {"max", Triple(p.b.data())}});
            }
        }
        j["scene"] = {{"tip", Real(snap.scene->tip)}, {"parts", std::move(parts)}};
    } else {
        j["scene"] = nullptr;
    }
    json positions = json::array();
    for (const Vec &p : trace.positions())
        positions.push_back(Triple(p.data()));
    j["trace"] = std::move(positions);
    j["thermal"] = ThermalJson(snap.thermal, trend);
    return j;
}

std::string ToText(const json &doc) {
    // Compact output without ASCII escaping. The replace handler turns invalid UTF-8, for example
    // in an error text, into replacement characters instead of letting dump throw.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kvview
