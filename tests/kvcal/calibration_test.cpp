// The calibration's plan (nodes over each travel, one request per reading) and the map it makes from
// the readings, with a reader that answers from a table instead of kvboard.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "suite/kvcal/calibration.h"

namespace kvcal {
namespace {

TEST(KvcalPlan, NodesEveryTenMillimetresOrALittleLess) {
    struct Case {
        double travel;
        std::size_t nodes;
    } cases[] = {
        {1000, 101},
        {600, 61},
        {10, 2},
        {5, 2},
        {995, 101},              // 100 intervals of 9.95 mm
        {1000.5, 102},           // never more than 10 mm apart
        {1000.0000000001, 101},  // a rounding step over does not add a node
    };
    for (const Case &c : cases)
        EXPECT_EQ(NodeCount(c.travel), c.nodes) << c.travel;
}

TEST(KvcalPlan, EachMotionIsReadWithItsInstrumentIntoItsPlaceInTheMap) {
    EXPECT_EQ(MotionRequest(0, 0, 500), "instrument laser X positioning 500");
    EXPECT_EQ(MotionRequest(1, 1, 10), "instrument straightness Y straightness-x 10");
    EXPECT_EQ(MotionRequest(2, 5, 600), "instrument angle Z yaw 600");
    EXPECT_EQ(SquarenessRequest(2), "instrument square yz");

    // The reader answers every reading with a value made of where it was asked: the axis, the motion and
    // the node's position, so that each lands in its own place and unit.
    int asked = 0;
    std::string last;
    Reader read = [&](const std::string &request, double *value, std::string *) {
        ++asked;
        last = request;
        const std::map<std::string, double> square = {
            {"instrument square xy", 30}, {"instrument square xz", -20}, {"instrument square yz", 40}};
        if (const auto it = square.find(request); it != square.end()) {
            *value = it->second;
            return true;
        }
        char instrument[32], axis, motion[32];
        double p;
        EXPECT_EQ(std::sscanf(request.c_str(), "instrument %31s %c %31s %lf", instrument, &axis, motion, &p),
                  4);
        *value = 1000 * (axis - 'X') + p / 10 + (std::string(motion) == "yaw" ? 0.5 : 0);
        return true;
    };
    const double travel[3] = {1000, 800, 95};
    korvo::compmap::Map map;
    int readings = 0;
    std::string error;
    ASSERT_TRUE(Calibrate(travel, read, 1, &map, &readings, &error)) << error;
    EXPECT_EQ(readings, 6 * (101 + 81 + 11) + 3);
    EXPECT_EQ(asked, readings);
    EXPECT_EQ(last, "instrument square yz");
    ASSERT_EQ(map.axis[2].nodes.size(), 11u);
    EXPECT_NEAR(map.axis[2].spacing, 9.5, 1e-12);
    EXPECT_EQ(map.axis[2].last(), 95);
    // Translations from um to mm, rotations from urad to radians.
    EXPECT_NEAR(map.axis[0].nodes[50][0], 50 * 1e-3, 1e-15);                 // X positioning at 500 mm
    EXPECT_NEAR(map.axis[1].nodes[80][5], (1000 + 80 + 0.5) * 1e-6, 1e-15);  // Y yaw at 800 mm
    EXPECT_NEAR(map.axis[2].nodes[10][1], (2000 + 9.5) * 1e-3, 1e-12);       // Z straightness-x at 95 mm
    EXPECT_NEAR(map.squareness.xy, 30e-6, 1e-15);
    EXPECT_NEAR(map.squareness.xz, -20e-6, 1e-15);
    EXPECT_NEAR(map.squareness.yz, 40e-6, 1e-15);

    // A refused reading ends the calibration and names the request.
    Reader refusing = [](const std::string &request, double *value, std::string *why) {
        *value = 0;
        if (request.find(" Y roll 400") == std::string::npos) return true;
        *why = "kvboard answered ERR no";
        return false;
    };
    EXPECT_FALSE(Calibrate(travel, refusing, 1, &map, &readings, &error));
    EXPECT_EQ(error, "instrument angle Y roll 400: kvboard answered ERR no");
}

// With repeats, each value is the mean of that many readings, each a request of its own: a reader whose
// k-th answer to a request is 10 + k (k from 0) gives 10 + (N - 1) / 2 for N repeats.
TEST(KvcalPlan, RepeatedReadingsAreAveraged) {
    const double travel[3] = {20, 10, 10};
    for (const int repeats : {1, 2, 5}) {
        std::map<std::string, int> times;
        Reader read = [&](const std::string &request, double *value, std::string *) {
            *value = 10 + times[request]++;
            return true;
        };
        korvo::compmap::Map map;
        int readings = 0;
        std::string error;
        ASSERT_TRUE(Calibrate(travel, read, repeats, &map, &readings, &error)) << error;
        EXPECT_EQ(readings, repeats * (6 * (3 + 2 + 2) + 3));
        for (const auto &[request, n] : times)
            EXPECT_EQ(n, repeats) << request;
        const double mean = 10 + (repeats - 1) / 2.0;
        EXPECT_NEAR(map.axis[0].nodes[1][0], mean * 1e-3, 1e-15);  // X positioning at 10 mm, um to mm
        EXPECT_NEAR(map.squareness.yz, mean * 1e-6, 1e-18);
    }
    korvo::compmap::Map map;
    int readings = 0;
    std::string error;
    Reader never = [](const std::string &, double *, std::string *) { return false; };
    EXPECT_FALSE(Calibrate(travel, never, 0, &map, &readings, &error));
    EXPECT_EQ(error, "at least one reading per value");
}

}  // namespace
}  // namespace kvcal
