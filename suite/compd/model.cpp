/*
 * Reads a small keyed model file (expansion, scale and squareness triples, or a map file in place
 * of scale and squareness) into a GeometryModel and loads any named map from the model file's
 * directory. Compensator keeps that model with the thermal settings its clients send. Terms turns
 * the settings into the temperatures in use. Correct applies the geometric correction and then the
 * thermal one. Handle dispatches each queue request by command: it validates the setting before
 * storing it, or it computes a correction and writes the result into a reply that begins as a copy
 * of the request.
 */
#include "suite/compd/model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvo::compd {

namespace {

// The largest strain of a part that compd corrects: 1 % (a plastic of 200 ppm/K at 30 C is at 0.2 %).
constexpr double kMaxPartStrain = 0.01;

// Longest line of a model file, without its newline.
constexpr std::size_t kMaxLine = 200;

// Newline is not listed because ParseModel has already split the text at '\n'.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Splits `line` (comment removed) into at most `max` words; returns the number found, max + 1 when more.
int Words(std::string_view line, std::string_view *words, int max) {
    int n = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsSpace(line[i]))
            ++i;
        if (i == line.size()) break;
        const std::size_t start = i;
        while (i < line.size() && !IsSpace(line[i]))
            ++i;
        // Reaching one more word than `max` stops the scan. Example: five words with max 4 return
        // 5 with words[0..3] filled, and the caller rejects the line through its word-count
        // checks.
        if (n == max) return max + 1;
        words[n++] = line.substr(start, i - start);
    }
    return n;
}

// A finite real spelled as the whole word.
bool ParseReal(std::string_view word, double *value) {
    // strtod needs a NUL-terminated string, so the word is copied into a local buffer; a word of
    // 64 characters or more is refused.
    char buf[64];
    if (word.empty() || word.size() >= sizeof buf) return false;
    std::memcpy(buf, word.data(), word.size());
    buf[word.size()] = '\0';
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(buf, &end);
    // The end check refuses trailing text such as "1.5x", ERANGE refuses an out-of-range value,
    // and isfinite refuses "inf" and "nan", which strtod accepts.
    if (end != buf + word.size() || errno == ERANGE || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

LoadResult Malformed(int line, std::string message) {
    return LoadResult{kLoadMalformed, line, std::move(message)};
}

// Example: 68 F gives (68 - 32) * 5 / 9 = 20 C; any other units code passes the value through as
// Celsius.
double ToCelsius(double t, std::int16_t units) {
    return units == kUnitsFahrenheit ? (t - 32.0) * 5.0 / 9.0 : t;
}
// A span has no offset, so only the factor applies: a 9 F span is 5 K.
double ToKelvinSpan(double d, std::int16_t units) {
    return units == kUnitsFahrenheit ? d * 5.0 / 9.0 : d;
}

bool AllFinite(const double *v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

constexpr char kMapExcludes[] =
    "'map' excludes 'scale' and 'squareness': the map holds the scale and squareness errors";

// A map's name names a file in the model file's directory and nothing else: no directory part.
bool PlainName(std::string_view name) {
    // Refusing "/", "." and ".." keeps the map inside the model file's directory.
    return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The directory part of `path` with its slash ("./" for a bare name).
std::string DirectoryOf(const char *path) {
    const std::string_view p(path);
    const std::size_t slash = p.rfind('/');
    // Example: "/etc/model" gives "/etc/" and "model" gives "./", so dir + name always forms a
    // path.
    return slash == std::string_view::npos ? std::string("./") : std::string(p.substr(0, slash + 1));
}

// Loads the map that `model` names from `dir` into it.
LoadResult LoadMapOf(const std::string &dir, GeometryModel *model) {
    // The map is built in a fresh object and stored only on kOk, so a failed load leaves
    // model->map as it was. A missing file and an unreadable file both report kLoadUnreadable with
    // the 'map' key's line.
    const std::string path = dir + model->map_name;
    auto map = std::make_shared<korvo::compmap::Map>();
    korvo::kinematics::TextFault fault;
    switch (korvo::compmap::LoadMap(path, map.get(), &fault)) {
        case korvo::compmap::LoadStatus::kOk:
            model->map = std::move(map);
            return LoadResult{kLoadOk, 0, "map " + model->map_name};
        case korvo::compmap::LoadStatus::kMissing:
        case korvo::compmap::LoadStatus::kUnreadable:
            return LoadResult{kLoadUnreadable, model->map_line, "map " + path + ": " + fault.message};
        case korvo::compmap::LoadStatus::kMalformed:
            break;
    }
    return LoadResult{kLoadMalformed, model->map_line, "map " + path + ": " + fault.Describe()};
}

}  // namespace

// Everything is parsed into a local model and copied out only after the whole text passes, so on
// any error *model is unchanged. Keys that are not given keep the GeometryModel defaults.
LoadResult ParseModel(std::string_view text, GeometryModel *model) {
    GeometryModel parsed;
    bool seen_scale = false, seen_square = false, seen_map = false, seen_expansion = false;
    int lineno = 0;
    while (!text.empty()) {
        ++lineno;
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline is still parsed, because substr with npos takes the rest
        // of the text.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

        // Length is checked before the comment is cut off, so a long comment also fails the line.
        if (line.size() > kMaxLine) return Malformed(lineno, "line longer than 200 characters");
        if (line.find('\0') != std::string_view::npos) return Malformed(lineno, "NUL byte in line");
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);

        std::string_view words[4];
        // Four slots hold a key and three numbers; a return of 5 means more words, and the n != 2
        // and n != 4 checks refuse that.
        const int n = Words(line, words, 4);
        if (n == 0) continue;

        if (words[0] == "map") {
            if (seen_map) return Malformed(lineno, "'map' given twice");
            // 'map' and the geometric keys exclude each other in either order: this check catches
            // 'map' after them, and the geometric check below catches them after 'map'.
            if (seen_scale || seen_square) return Malformed(lineno, kMapExcludes);
            if (n != 2) return Malformed(lineno, "'map' takes one file name");
            if (!PlainName(words[1]))
                return Malformed(lineno, "the map '" + std::string(words[1]) +
                                             "' must be a file name in the model file's directory");
            parsed.map_name = std::string(words[1]);
            parsed.map_line = lineno;
            seen_map = true;
            continue;
        }

        double *target;
        bool *seen;
        // Only expansion may stand beside a map, because the map already holds the scale and
        // squareness errors.
        const bool geometric = words[0] != "expansion";
        if (words[0] == "expansion") {
            target = parsed.expansion_ppm;
            seen = &seen_expansion;
        } else if (words[0] == "scale") {
            target = parsed.scale_ppm;
            seen = &seen_scale;
        } else if (words[0] == "squareness") {
            target = parsed.squareness_urad;
            seen = &seen_square;
        } else {
            return Malformed(lineno, "unknown key '" + std::string(words[0]) + "'");
        }
        const std::string key(words[0]);
        if (geometric && seen_map) return Malformed(lineno, kMapExcludes);
        if (*seen) return Malformed(lineno, "'" + key + "' given twice");
        if (n != 4) return Malformed(lineno, "'" + key + "' needs three numbers");
        // A failure part-way may already have written into `parsed`, but `parsed` is then
        // discarded.
        for (int i = 0; i < 3; ++i)
            if (!ParseReal(words[i + 1], &target[i]))
                return Malformed(lineno, "'" + std::string(words[i + 1]) + "' is not a finite number");
        *seen = true;
    }
    *model = parsed;
    return LoadResult{};
}

// Read failures map to load statuses; the map is loaded only once the text has parsed, and *model
// changes only when both succeed.
LoadResult LoadModelFile(const char *path, GeometryModel *model) {
    // A model file is a few lines; anything much larger is not one.
    constexpr std::size_t kMaxFile = 64 * 1024;
    std::string text;
    int err = 0;
    switch (kinematics::ReadTextFile(path, kMaxFile, &text, &err)) {
        case kinematics::ReadStatus::kMissing:
            return LoadResult{kLoadNoFile, 0, "no model file"};
        case kinematics::ReadStatus::kUnreadable:
            return LoadResult{kLoadUnreadable, 0, std::strerror(err)};
        case kinematics::ReadStatus::kTooLarge:
            return LoadResult{kLoadMalformed, 0, "file larger than 64 KiB"};
        case kinematics::ReadStatus::kRead:
            break;
    }
    GeometryModel parsed;
    LoadResult r = ParseModel(text, &parsed);
    // The map name is resolved against the model file's own directory, not the working directory.
    if (r.status == kLoadOk && !parsed.map_name.empty()) r = LoadMapOf(DirectoryOf(path), &parsed);
    if (r.status == kLoadOk) *model = std::move(parsed);
    return r;
}

// The outcome is kept in last_load_ either way, but the model is replaced only on success, so a
// failed reload keeps the previous model in force.
LoadResult Compensator::Load(const char *path) {
    GeometryModel fresh;
    last_load_ = LoadModelFile(path, &fresh);
    if (last_load_.status == kLoadOk) setModel(fresh);
    return last_load_;
}

// With thermal compensation off, the default terms are returned unchanged and nothing is refused.
ThermalTerms Compensator::Terms() const {
    ThermalTerms terms;
    const ThermalSettings &th = thermal_;
    if (!th.on) return terms;
    // The temperature in use of what `t` measures, judged against [lo, hi] and clamped to +-clamp about
    // 20 C (all in the current units); false when refused.
    auto use = [&th](double t, double lo, double hi, double clamp, double *used) {
        const double c = ToCelsius(t, th.units);
        if (c < ToCelsius(lo, th.units) || c > ToCelsius(hi, th.units)) return false;
        const double k = ToKelvinSpan(clamp, th.units);
        *used = kReferenceC + std::clamp(c - kReferenceC, -k, k);
        return true;
    };
    const int part = th.part_sensor;
    // The axes take the sensor slots in order and skip the part sensor's slot. Example: with part
    // sensor 1, X, Y and Z read slots 0, 2 and 3; with a part sensor outside 0..3 they read 0, 1
    // and 2.
    int slot = 0;
    for (int i = 0; i < 3; ++i, ++slot) {
        if (slot == part) ++slot;
        if (!use(th.temps[slot], th.lower[i], th.upper[i], th.clamp[i], &terms.scale_c[i]))
            terms.refused = true;
    }
    if (part >= 0 && part < 4) {
        // The part is judged against the widest span and the largest clamp of the three axes.
        const double lo = std::min({th.lower[0], th.lower[1], th.lower[2]});
        const double hi = std::max({th.upper[0], th.upper[1], th.upper[2]});
        const double clamp = std::max({th.clamp[0], th.clamp[1], th.clamp[2]});
        if (!use(th.temps[part], lo, hi, clamp, &terms.part_c)) terms.refused = true;
        // No part in a measuring room changes its size by a per cent: a coefficient and a temperature
        // that say so (a coefficient sent in the wrong unit, say) are refused, not divided by.
        if (!(std::fabs(thermal::Strain(th.coeff_ppm, terms.part_c)) <= kMaxPartStrain)) {
            terms.part_c = kReferenceC;
            terms.refused = true;
        }
    }
    return terms;
}

std::int32_t Compensator::Correct(const double in[3], double out[3]) const {
    const double none[3] = {0, 0, 0};
    return Correct(in, none, out);
}

std::int32_t Compensator::Correct(const double in[3], const double stylus[3], double out[3]) const {
    // The geometric correction at the reading.
    double g[3];
    // With a map, the stylus offset enters the correction. Otherwise a linear model applies: for
    // scale 5 ppm at x = 100, the X correction is -0.0005.
    if (model_.map) {
        const korvo::kinematics::Vec3 c =
            model_.map->Correction({in[0], in[1], in[2]}, {stylus[0], stylus[1], stylus[2]});
        for (int i = 0; i < 3; ++i)
            g[i] = c[i];
    } else {
        const double *s = model_.scale_ppm;
        const double *e = model_.squareness_urad;
        const double x = in[0], y = in[1], z = in[2];
        g[0] = -s[0] * 1e-6 * x - e[0] * 1e-6 * y - e[1] * 1e-6 * z;
        g[1] = -s[1] * 1e-6 * y - e[2] * 1e-6 * z;
        g[2] = -s[2] * 1e-6 * z;
    }
    // Each scale expanded about its zero, then the part brought to 20 C about the machine's origin.
    const ThermalTerms t = Terms();
    for (int i = 0; i < 3; ++i) {
        // Each scale's expansion is applied about its zero before the part is brought to the
        // reference, so the part correction acts on the machine-corrected position.
        const double p = in[i] + g[i] + in[i] * thermal::Strain(model_.expansion_ppm[i], t.scale_c[i]);
        out[i] = thermal::AtReference(p, thermal_.coeff_ppm, t.part_c);
    }
    // A refusal still returns the corrected values; only the code tells the client that a
    // temperature was out of limits.
    return t.refused ? kRetSensorOutOfLimits : kRetOk;
}

// 0 when thermal compensation is off, -1 when a term is refused, 1 otherwise.
std::int32_t Compensator::ReportForm() const {
    if (!thermal_.on) return 0;
    return Terms().refused ? -1 : 1;
}

bool Compensator::Handle(const VtcText &request, VtcText *reply) {
    *reply = request;
    std::int32_t ret = kRetOk;
    switch (request.command) {
        case kVtcCorrect: {
            double in[3], stylus[3], out[3];
            request.pos.getVec(0, in);
            request.comp.getVec(0, stylus);
            // The stylus is checked only with a map, because the linear model never reads it.
            if (model_.map && !AllFinite(stylus, 3)) {
                ret = kRetBadSetting;
                break;
            }
            ret = Correct(in, stylus, out);
            reply->pos.setVec(0, out);
            // The fourth position value is passed through uncorrected.
            reply->pos.set(3, request.pos.get(3));
            for (int i = 0; i < 3; ++i)
                last_offsets_[i] = out[i] - in[i];
            break;
        }
        case kVtcDifference: {
            // Both points measured with the probe in force, whose stylus offset the client's request
            // still carries from its last correction.
            double a[3], b[3], stylus[3], ca[3], cb[3], d[3];
            request.pos.getVec(0, a);
            request.offset.getVec(0, b);
            request.comp.getVec(0, stylus);
            if (model_.map && !AllFinite(stylus, 3)) {
                ret = kRetBadSetting;
                break;
            }
            ret = Correct(a, stylus, ca);
            // The second return code is not used; both calls read the same thermal settings, so
            // they share one refusal state.
            Correct(b, stylus, cb);
            for (int i = 0; i < 3; ++i)
                d[i] = ca[i] - cb[i];
            reply->comp.setVec(0, d);
            break;
        }
        case kVtcOffsets:
            reply->offset.setVec(0, last_offsets_);
            break;
        case kVtcLoad:
        case kVtcReload:
            // The load status goes back in `mode`; after a failed load the previous model is kept.
            reply->mode = static_cast<std::int16_t>(Load(kCompdModel).status);
            break;
        case kVtcLimits: {
            double lo[3], hi[3];
            request.limits.getVec(0, lo);
            request.limits.getVec(3, hi);
            // All six values must be finite and each lower limit must not exceed its upper limit;
            // nothing is stored unless every axis passes.
            bool ok = AllFinite(lo, 3) && AllFinite(hi, 3);
            for (int i = 0; ok && i < 3; ++i)
                ok = lo[i] <= hi[i];
            if (!ok) {
                ret = kRetBadSetting;
                break;
            }
            for (int i = 0; i < 3; ++i) {
                thermal_.lower[i] = lo[i];
                thermal_.upper[i] = hi[i];
            }
            break;
        }
        case kVtcOnOff:
            // Any nonzero flag turns compensation on.
            thermal_.on = request.flag != 0;
            break;
        case kVtcCoeff: {
            const double c = request.coeff.get(0);
            if (!std::isfinite(c)) {
                ret = kRetBadSetting;
                break;
            }
            thermal_.coeff_ppm = c;
            break;
        }
        case kVtcTemps: {
            double t[4];
            // All four readings are checked before any is stored, so one bad value leaves every
            // setting as it was.
            for (int i = 0; i < 4; ++i)
                t[i] = request.temps.get(i);
            if (!AllFinite(t, 4)) {
                ret = kRetBadSetting;
                break;
            }
            for (int i = 0; i < 4; ++i)
                thermal_.temps[i] = t[i];
            break;
        }
        case kVtcClamp: {
            double c[3];
            request.clamp.getVec(0, c);
            bool ok = AllFinite(c, 3);
            for (int i = 0; ok && i < 3; ++i)
                ok = c[i] >= 0.0;
            if (!ok) {
                ret = kRetBadSetting;
                break;
            }
            for (int i = 0; i < 3; ++i)
                thermal_.clamp[i] = c[i];
            break;
        }
        case kVtcUnits:
            // Only the two known unit codes are taken; anything else keeps the current units.
            if (request.tc_select != kUnitsCelsius && request.tc_select != kUnitsFahrenheit) {
                ret = kRetBadSetting;
                break;
            }
            thermal_.units = request.tc_select;
            break;
        case kVtcReportShort:
            reply->coeff.set(0, thermal_.coeff_ppm);
            break;
        case kVtcReportFull: {
            // Four groups: the temperatures as sent; the lower limits and the workpiece coefficient; the
            // upper limits and the units code; the clamp values and the on/off state.
            const ThermalSettings &th = thermal_;
            const double groups[16] = {
                th.temps[0], th.temps[1], th.temps[2], th.temps[3],
                th.lower[0], th.lower[1], th.lower[2], th.coeff_ppm,
                th.upper[0], th.upper[1], th.upper[2], static_cast<double>(th.units),
                th.clamp[0], th.clamp[1], th.clamp[2], th.on ? 1.0 : 0.0,
            };
            for (int i = 0; i < 16; ++i)
                reply->temps.set(i, groups[i]);
            // tc_select carries the ReportForm code alongside the sixteen values.
            reply->tc_select = static_cast<std::int16_t>(ReportForm());
            break;
        }
        case kVtcService:
            // The service selector and flag are stored as sent, without any check.
            thermal_.service_selector = request.tc_select;
            thermal_.service_flag = request.flag;
            break;
        case kVtcPartSensor:
            // Accepts sensors 0 to 3 or kNoPartSensor, and any value between them.
            if (request.tc_select < kNoPartSensor || request.tc_select > 3) {
                ret = kRetBadSetting;
                break;
            }
            thermal_.part_sensor = request.tc_select;
            break;
        case kVtcKill:
            // Stop returns false before RetVal is set, leaving the reply as the copy of the
            // request.
            return false;
        default:
            // An unknown command still gets a reply, marked with kRetUnknownCommand.
            ret = kRetUnknownCommand;
            break;
    }
    reply->RetVal = ret;
    return true;
}

// Names each command for printing; any other value gives "unknown".
const char *CommandName(std::int32_t command) {
    switch (command) {
        case kVtcCorrect:
            return "correct";
        case kVtcLimits:
            return "limits";
        case kVtcOnOff:
            return "on/off";
        case kVtcCoeff:
            return "coefficient";
        case kVtcTemps:
            return "temperatures";
        case kVtcClamp:
            return "clamp";
        case kVtcUnits:
            return "units";
        case kVtcReportShort:
            return "short report";
        case kVtcReportFull:
            return "full report";
        case kVtcOffsets:
            return "offsets";
        case kVtcLoad:
            return "load";
        case kVtcReload:
            return "reload";
        case kVtcService:
            return "service";
        case kVtcPartSensor:
            return "part sensor";
        case kVtcKill:
            return "stop";
        case kVtcDifference:
            return "difference";
        default:
            return "unknown";
    }
}

}  // namespace korvo::compd
