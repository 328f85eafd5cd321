// What the kvboard tests with a machine file share: a machine file and a scene from their text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "suite/kvboard/scene.h"
#include "suite/machine_errors/machine_errors.h"

namespace kvboard::test {

inline constexpr const char kTravel[] = "travel 1000 800 600\n";

// The machine file of `text`; a text that does not parse fails the test.
inline errors::MachineErrors MachineFile(const std::string &text) {
    errors::MachineErrors e;
    korvo::kinematics::TextFault fault;
    EXPECT_TRUE(errors::ParseMachineErrors(text, &e, &fault)) << fault.Describe();
    return e;
}

// The scene of `text`; a text that does not parse fails the test.
inline Scene SceneOf(const std::string &text) {
    Scene s;
    std::string error;
    EXPECT_EQ(parse_scene(text, &s, &error), 0) << error;
    return s;
}

}  // namespace kvboard::test
