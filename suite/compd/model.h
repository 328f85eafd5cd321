// The compensation process's error model and request handling, apart from its queue.
//
// Geometric errors of a three-axis machine (a scale error per axis and three squareness errors, read from a
// model file, or a compensation map) and the thermal correction: the expansion of the scales, with the
// machine's nominal coefficients from the model file, and the part brought to 20 C, with the workpiece's
// coefficient from the client. A reading r is corrected per axis i as
//
//   p_i  = r_i + g_i(r) + r_i es_i       es_i = alpha_i (Ts_i - 20), the scale's strain
//   p'_i = p_i / (1 + ep)                ep = alpha_part (Tp - 20), the part's strain
//
// g(r) the geometric correction, first order in the errors, which are a few parts per million:
//
//   g_x = -sx x - exy y - exz z
//   g_y = -sy y - eyz z
//   g_z = -sz z
//
// with s the scale errors (a positive value: the scale reads long; the machine file and the map write the
// same error as a positioning slope of -s um per metre) and e the squareness errors (a positive value: the
// angle between the two axes is larger than 90 degrees, as in the machine file and the map). A warm scale's
// graduations stand wider apart, so it reads short and r es is added; a warm part is larger than at 20 C,
// so the position, taken about the machine's origin, is shrunk by its expansion. Temperatures are limited
// and clamped as ThermalSettings explains; both steps are written with korvo::thermal's functions.
//
// Instead of the scale and squareness errors, the model file may name a compensation map (suite/compmap:
// the six error motions of every axis and the squareness, as a calibration measured them). g is then the
// map's, evaluated at the reading with the stylus offset that the request carries in its `comp` field (the
// control block's compensation vector, copied by the client).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "comp/vtc_message.h"
#include "suite/compmap/compmap.h"
#include "suite/thermal/expansion.h"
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
// Corrected, but a temperature in use (a scale's or the part's) was outside its limits and refused.
inline constexpr std::int32_t kRetSensorOutOfLimits = 1;
inline constexpr std::int32_t kRetUnknownCommand = -1;
// A setting out of range (the previous one is kept), or a correction with a map whose stylus offset is
// not finite (the position is not corrected).
inline constexpr std::int32_t kRetBadSetting = -2;

// Units codes of command 7.
inline constexpr std::int16_t kUnitsCelsius = 0;
inline constexpr std::int16_t kUnitsFahrenheit = 1;

// The temperature at which every dimension is defined, degrees Celsius.
using korvo::thermal::kReferenceC;

// Part sensor values of command 15: the index of the part's temperature among the four (0..3), or none.
inline constexpr std::int16_t kNoPartSensor = -1;

// A model: scale and squareness errors, or a map (never both), and the scales' nominal coefficients.
struct GeometryModel {
    double scale_ppm[3] = {0, 0, 0};        // X, Y, Z
    double squareness_urad[3] = {0, 0, 0};  // XY, XZ, YZ
    // The `expansion` key: the scales' nominal coefficients X, Y, Z, ppm/K (the maker's data sheet); 0
    // when left out: no scale expansion corrected.
    double expansion_ppm[3] = {0, 0, 0};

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
// current units; the coefficient is the workpiece's, in ppm per kelvin in either unit.
//
// The four temperatures: the part's is the one `part_sensor` names (0..3), the other three are the X, Y
// and Z scales' in order; with kNoPartSensor the first three are the scales' and the part is not
// corrected. The limits and clamp values are per scale axis; the part is judged against the widest limits
// (the lowest lower, the highest upper) and clamped with the largest clamp. A temperature outside its
// limits is refused (that scale, or the part, gets no thermal correction and the reply carries
// kRetSensorOutOfLimits); otherwise its difference to 20 C is clamped to +-clamp. The part is refused
// too when its strain would reach 1 %.
struct ThermalSettings {
    bool on = false;
    std::int16_t units = kUnitsCelsius;
    double coeff_ppm = 0.0;
    double temps[4] = {20, 20, 20, 20};  // as sent; which is the part's: part_sensor
    double lower[3] = {10, 10, 10};
    double upper[3] = {30, 30, 30};
    double clamp[3] = {5, 5, 5};
    std::int16_t part_sensor = 3;
    std::int16_t service_selector = 0;
    std::int16_t service_flag = 0;
};

// The thermal correction in force: per scale its temperature in use (degrees C, clamped; 20 while thermal
// compensation is off or the scale's temperature is refused), the part's likewise (20 with no part
// sensor), and whether a temperature in use was refused.
struct ThermalTerms {
    double scale_c[3] = {kReferenceC, kReferenceC, kReferenceC};
    double part_c = kReferenceC;
    bool refused = false;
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

    // The temperatures that the correction uses now, from the thermal settings.
    ThermalTerms Terms() const;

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
