// The compensation process's error model and request handling, apart from its queue.
//
// Geometric errors of a three-axis machine (a scale error per axis and three squareness errors, read from a
// model file) plus the linear thermal expansion of the scales (from the thermal settings that clients send).
// Corrections are first order in the errors, which are a few parts per million:
//
//   x' = x + x (tx - sx) - exy y - exz z
//   y' = y + y (ty - sy) - eyz z
//   z' = z + z (tz - sz)
//
// with s the scale errors (a positive value: the scale reads long; the machine file and the map write the
// same error as a positioning slope of -s um per metre), e the squareness errors (a positive value: the
// angle between the two axes is larger than 90 degrees, as in the machine file and the map) and t the thermal
// strain of each scale, coeff (T - 20 C), with T limited and clamped as ThermalSettings explains.
//
// Instead of the scale and squareness errors, the model file may name a compensation map (suite/compmap:
// the six error motions of every axis and the squareness, as a calibration measured them). The geometric
// part of the correction is then the map's, evaluated at the position with the stylus offset that the
// request carries in its `comp` field (the control block's compensation vector, copied by the client):
//
//   p' = p + map correction(p, stylus) + p t     (t the thermal strain of each scale, as above)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "comp/vtc_message.h"
#include "suite/compmap/compmap.h"
#include "support/paths.h"

namespace korvo::compd {

// The model file, a readable text (see docs/compd.md and the sample compd.model).
using korvo::paths::kCompdModel;

// Load statuses, handed to the client in the reply's `mode` (commands 11 and 12).
inline constexpr int kLoadOk = 0;
inline constexpr int kLoadNoFile = 1;       // no model file: compensation stays off
inline constexpr int kLoadMalformed = -1;   // a line of the file is wrong; the message names it
inline constexpr int kLoadUnreadable = -2;  // the file exists but cannot be read

// RetVal of the replies.
inline constexpr std::int32_t kRetOk = 0;
inline constexpr std::int32_t kRetSensorOutOfLimits = 1;  // corrected, but a scale temperature was refused
inline constexpr std::int32_t kRetUnknownCommand = -1;
// A setting out of range (the previous one is kept), or a correction with a map whose stylus offset is
// not finite (the position is not corrected).
inline constexpr std::int32_t kRetBadSetting = -2;

// Units codes of command 7.
inline constexpr std::int16_t kUnitsCelsius = 0;
inline constexpr std::int16_t kUnitsFahrenheit = 1;

// Reference temperature of the scales, degrees Celsius.
inline constexpr double kReferenceC = 20.0;

// A model: scale and squareness errors, or a map (never both).
struct GeometryModel {
    double scale_ppm[3] = {0, 0, 0};        // X, Y, Z
    double squareness_urad[3] = {0, 0, 0};  // XY, XZ, YZ

    // The `map` key: the map file's name (a file in the model file's directory; empty: no map) and the
    // key's line. `map` is the map in force, read by LoadModelFile (shared: a model is copied whole).
    std::string map_name;
    int map_line = 0;
    std::shared_ptr<const korvo::compmap::Map> map;
};

struct LoadResult {
    int status = kLoadOk;
    int line = 0;         // line at fault (malformed; for a map's fault, the `map` key's line), else 0
    std::string message;  // what went wrong; when loaded, the map in force ("map NAME") or empty
};

// Parses the text of a model file into *model (the map's name, not the map); *model is written only when
// the text is valid.
LoadResult ParseModel(std::string_view text, GeometryModel *model);

// Reads and parses the file at `path`, and the map it names from the same directory; *model is written
// only when both loaded. A map that is missing or unreadable gives kLoadUnreadable, a map that is not one
// kLoadMalformed, each with the `map` key's line and the map's own fault in the message.
LoadResult LoadModelFile(const char *path, GeometryModel *model);

// The thermal settings, as commands 2 to 7, 14 and 15 leave them. Temperatures, limits and clamp are in the
// current units; the coefficient is in ppm per kelvin.
//
// Per axis: a scale temperature outside [lower, upper] is refused (that scale gets no thermal correction
// and the reply carries kRetSensorOutOfLimits); otherwise its difference to 20 C is clamped to
// +-clamp and multiplied by the coefficient.
struct ThermalSettings {
    bool on = false;
    std::int16_t units = kUnitsCelsius;
    double coeff_ppm = 0.0;
    double temps[4] = {20, 20, 20, 20};  // X, Y, Z scale, part
    double lower[3] = {10, 10, 10};
    double upper[3] = {30, 30, 30};
    double clamp[3] = {5, 5, 5};
    std::int16_t part_sensor = 0;
    std::int16_t service_selector = 0;
    std::int16_t service_flag = 0;
};

class Compensator {
  public:
    // Loads (or reloads) the model file. On any failure the model in force stays as it was.
    LoadResult Load(const char *path);

    // Corrects a machine position measured with the stylus offset `stylus` (mm; only a map uses it).
    // kRetOk, or kRetSensorOutOfLimits.
    std::int32_t Correct(const double in[3], const double stylus[3], double out[3]) const;
    // The same with no stylus offset.
    std::int32_t Correct(const double in[3], double out[3]) const;

    // Thermal strain of each scale (0 while thermal compensation is off); false when a scale temperature
    // was refused.
    bool Strain(double strain[3]) const;

    // Answers one request: fills *reply (a copy of the request with the answer's fields) and returns true,
    // or returns false for a request that gets no reply (command 16).
    bool Handle(const VtcText &request, VtcText *reply);

    bool loaded() const { return loaded_; }
    const LoadResult &lastLoad() const { return last_load_; }
    const GeometryModel &model() const { return model_; }
    const ThermalSettings &thermal() const { return thermal_; }
    void setModel(const GeometryModel &model) {
        model_ = model;
        loaded_ = true;
    }

  private:
    std::int32_t ReportForm() const;

    GeometryModel model_;
    bool loaded_ = false;
    LoadResult last_load_;
    ThermalSettings thermal_;
    double last_offsets_[3] = {0, 0, 0};  // correction of the last command 1
};

// Name of a command code, for the request log.
const char *CommandName(std::int32_t command);

}  // namespace korvo::compd
