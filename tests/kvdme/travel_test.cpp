// The travel the drive learns from the simulated machine: its answers to `travel` and `state`, read
// strictly (anything but three positive finite numbers is no travel), and the tip centre's travel and home
// that follow from them with a stylus.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "suite/kvdme/machine_travel.h"

namespace kvdme {
namespace {

struct TravelCase {
    const char *reply;
    bool ok;
    std::optional<Vec> axes;
};

TEST(DmeTravel, ReadsTheAnswerToTravel) {
    const TravelCase cases[] = {
        {"OK travel=1000.000000,800.000000,600.000000", true, Vec{1000, 800, 600}},
        {"OK travel=1e3,8e2,6e2", true, Vec{1000, 800, 600}},
        {"OK travel=none", true, std::nullopt},  // an ideal machine: no limits
        // an older board that knows no `travel`, or an error
        {"ERR unknown request 'travel'; see help", false, std::nullopt},
        {"ERR travel=1000,800,600", false, std::nullopt},
        {"OK", false, std::nullopt},
        {"OK travel=", false, std::nullopt},
        {"OK travel=1000,800", false, std::nullopt},
        {"OK travel=1000,800,600,5", false, std::nullopt},
        {"OK travel=1000,,600", false, std::nullopt},
        {"OK travel=1000,800,600x", false, std::nullopt},
        {"OK travel=1000, 800,600", false, std::nullopt},
        {"OK travel=1000,-800,600", false, std::nullopt},
        {"OK travel=1000,0,600", false, std::nullopt},
        {"OK travel=1000,800,nan", false, std::nullopt},
        {"OK travel=inf,800,600", false, std::nullopt},
        {"OK travel=1e999,800,600", false, std::nullopt},
    };
    for (const TravelCase &c : cases) {
        SCOPED_TRACE(c.reply);
        std::optional<Vec> axes = Vec{-1, -1, -1};
        std::string error;
        EXPECT_EQ(ParseMachineTravel(c.reply, &axes, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(axes, c.axes);
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.reply), std::string::npos) << error;  // the log shows what came
        }
    }
}

TEST(DmeTravel, ReadsTheStylusOfAState) {
    Vec stylus{7, 7, 7};
    EXPECT_TRUE(
        ParseStylus("OK pos=1.000000,2.000000,3.000000 moving=0 tip=1.5 "
                    "stylus=10.000000,0.000000,-120.500000 reads=4",
                    &stylus));
    EXPECT_EQ(stylus, (Vec{10, 0, -120.5}));
    for (const char *bad :
         {"OK pos=1,2,3 moving=0", "OK stylus=1,2", "OK stylus=1,2,three", "ERR stylus=1,2,3"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseStylus(bad, &stylus));
        EXPECT_EQ(stylus, (Vec{10, 0, -120.5}));  // untouched
    }
}

// The machine's limits hold the probe's mount (0..travel); the tip centre is the mount plus the stylus.
TEST(DmeTravel, TipTravelAndHomeFollowTheStylus) {
    const Travel none = TipTravel({1000, 800, 600}, {0, 0, 0});
    EXPECT_EQ(none.min, (Vec{0, 0, 0}));
    EXPECT_EQ(none.max, (Vec{1000, 800, 600}));
    EXPECT_EQ(HomeCorner(none), (Vec{0, 0, 600}));

    const Travel star = TipTravel({1000, 800, 600}, {10, 0, -20});
    EXPECT_EQ(star.min, (Vec{10, 0, -20}));
    EXPECT_EQ(star.max, (Vec{1010, 800, 580}));
    EXPECT_EQ(HomeCorner(star), (Vec{10, 0, 580}));
    EXPECT_TRUE(star.Contains({1010, 0, -20}));
    EXPECT_FALSE(star.Contains({1010.001, 0, 0}));
    EXPECT_FALSE(star.Contains({500, 400, 590}));  // the mount would be above its travel
    EXPECT_EQ(TravelText(star), "X 10..1010, Y 0..800, Z -20..580 mm");
}

}  // namespace
}  // namespace kvdme
