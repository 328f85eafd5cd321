// The machine's travel as the drive learns it from the machine itself.
//
// The simulated machine's control socket answers `travel` with the range of the probe's mount on each
// axis (0..X, 0..Y, 0..Z mm: "OK travel=X,Y,Z"), or "OK travel=none" for a machine without limits, and
// `state` with the stylus among its fields ("stylus=SX,SY,SZ": the tip centre relative to the mount).
// kvdme checks the tip centre's targets, so the travel it holds is the mount's moved by the stylus; a tool
// change moves it with the stylus.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "suite/kvdme/drive.h"

namespace kvdme {

// The answer to `travel`: true with *axes set to the mount's travels, or to nothing for a machine without
// limits; false with *error set for any other answer (an error, a travel that is not three positive finite
// numbers).
bool ParseMachineTravel(std::string_view reply, std::optional<Vec> *axes, std::string *error);

// The stylus field of an answer to `state`: false when it is missing or not three finite numbers.
bool ParseStylus(std::string_view state, Vec *stylus);

// The tip centre's travel: the mount's 0..axes moved by the stylus.
Travel TipTravel(const Vec &axes, const Vec &stylus);

// The home position within a travel: its corner of lowest X and Y and highest Z (the ram drawn up).
Vec HomeCorner(const Travel &t);

// "X 0..1000, Y 0..800, Z 0..600 mm".
std::string TravelText(const Travel &t);

}  // namespace kvdme
