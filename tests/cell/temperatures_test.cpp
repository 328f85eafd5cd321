// The rated operating conditions against a pass's temperatures, and the count of the values the
// acceptance marks (taken while a temperature was outside the thermal compensation's limits).
#include "suite/cell/temperatures.h"

#include <gtest/gtest.h>

#include "suite/cell/acceptance.h"

namespace korvo::cell {
namespace {

TEST(RatedConditions, SayWhatOfAPassLayOutside) {
    // A pass of half a lab hour in a steady room at 23 C with the default gradient.
    const Temperatures start{23.02, 22.98, 23.11, 23.0, 23.0, 0.3, 600, 10};
    Temperatures end = start;
    end.lab_s = 2400;
    struct Case {
        const char *what;
        Temperatures start, end;
        std::string outside;
    } cases[] = {
        {"steady at 23 C", start, end, ""},
        {"at the range's ends",
         {26, 16, 26, 16, 26, 1.0, 0, 0},
         {16, 26, 16, 26, 16.1, -1.0, 36000, 600},
         ""},
        {"a sensor reading 45 C",
         start,
         {45, 22.98, 23.11, 23, 23, 0.3, 2400, 40},
         "X scale 45.000 C above 26 C"},
        {"a cold part at the start and the end, said once",
         {23, 23, 23, 15.5, 23, 0.3, 0, 0},
         {23, 23, 23, 15.5, 23, 0.3, 600, 10},
         "part 15.500 C below 16 C"},
        // 1 K in half a lab hour: 2 K/h.
        {"the air changing too fast",
         start,
         {23.5, 23.5, 23.6, 23.5, 24.0, 0.3, 2400, 40},
         "air changing 2.00 K/h, above 1.5 K/h"},
        {"the air falling too fast",
         start,
         {22.5, 22.5, 22.6, 22.5, 22.0, 0.3, 2400, 40},
         "air changing -2.00 K/h, above 1.5 K/h"},
        {"a steep gradient", start, {23, 23, 23, 23, 23, -1.2, 2400, 40}, "gradient -1.20 K/m above 1 K/m"},
        {"two things at once",
         {23, 23, 27, 23, 23, 1.5, 0, 0},
         {23, 23, 23, 23, 23, 0.3, 600, 10},
         "Z scale 27.000 C above 26 C; gradient 1.50 K/m above 1 K/m"},
        // No lab time between the two: no rate to judge.
        {"no time between", start, start, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OutsideRated(kRated, c.start, c.end), c.outside) << c.what;
}

TEST(Acceptance, CountsTheMarkedValuesFirstAndMeasuredAgain) {
    namespace acc = acceptance;
    acc::LengthMeasurement a{0, "G25", 25, {25.0001, 25.0002, 25.0001}, 0.06};
    a.marked = {false, true, true};
    acc::LengthMeasurement b{
        0, "G660", 660, {660.0005, 660.0004, 660.0006}, 0.38, {660.0001, 660.0002, 660.0001}};
    b.remarked = {true, false, false};
    const acc::LengthMeasurement none{0, "G343", 343, {343.0001, 343.0002, 343.0001}, 0.22};
    EXPECT_EQ(acc::EvaluateLengths({a, b, none}, acc::kDeclared).marked, 3);
    EXPECT_EQ(acc::EvaluateLengths({none}, acc::kDeclared).marked, 0);
}

}  // namespace
}  // namespace korvo::cell
