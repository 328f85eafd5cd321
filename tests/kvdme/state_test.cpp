// The state file kvdme keeps across its restart: what it writes reads back the same, and a damaged file is
// refused whole.
#include <gtest/gtest.h>

#include <string>

#include "suite/kvdme/state.h"

namespace kvdme {
namespace {

// The odd values check that the round trip is bit-exact. -20.000000000000004 and 1e-9 only compare
// equal under EXPECT_EQ if FormatState writes every significant digit.
TEST(StateFile, WrittenStateReadsBackExactly) {
    SavedState s;
    s.tool = "Probe2";
    s.active = Csy::kPart;
    // transforms is indexed by a system's Csy value minus one.
    s.transforms[static_cast<std::size_t>(Csy::kPart) - 1] = {
        {0.1, -20.000000000000004, 1e-9}, 33.3, 270, 5.5};
    s.transforms[static_cast<std::size_t>(Csy::kSensor) - 1] = {{1, 2, 3}, 180, 0, 0};
    SavedState back;
    std::string error;
    ASSERT_TRUE(ParseState(FormatState(s), &back, &error)) << error << "\n" << FormatState(s);
    EXPECT_EQ(back.tool, s.tool);
    EXPECT_EQ(back.active, s.active);
    for (std::size_t i = 0; i < s.transforms.size(); ++i) {
        EXPECT_EQ(back.transforms[i].origin, s.transforms[i].origin) << i;
        EXPECT_EQ(back.transforms[i].theta, s.transforms[i].theta) << i;
        EXPECT_EQ(back.transforms[i].psi, s.transforms[i].psi) << i;
        EXPECT_EQ(back.transforms[i].phi, s.transforms[i].phi) << i;
    }
    // UnDefTool: no tool line.
    ASSERT_TRUE(ParseState(FormatState(SavedState{}), &back, &error)) << error;
    EXPECT_EQ(back.tool, "");
    EXPECT_EQ(back.active, Csy::kMachine);
}

TEST(StateFile, DamagedFilesAreRefused) {
    // Every case but the first two starts from this valid header, so the refusal comes from what
    // follows it. A transformation line needs six numbers, so the five-number case is cut off.
    const std::string head = "kvdme-state 1\n";
    const struct {
        std::string what, text;
    } cases[] = {
        {"empty", ""},
        {"another header", "kvdme-state 2\ncsy PartCsy\n"},
        {"cut off in a line", head + "transformation PartCsy 1 2 3 0 0\n"},
        {"a word that is no number", head + "transformation PartCsy 1 2 x 0 0 0\n"},
        {"not finite", head + "transformation PartCsy 1 2 nan 0 0 0\n"},
        {"Theta beyond 180", head + "transformation PartCsy 1 2 3 181 0 0\n"},
        {"a system the client cannot select", head + "csy SensorCsy\n"},
        {"MachineCsy has no transformation", head + "transformation MachineCsy 0 0 0 0 0 0\n"},
        {"twice", head + "tool A\ntool B\n"},
        {"garbage", head + "\x01\x02\n"},
        {"an empty line", head + "csy PartCsy\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SavedState s;
        std::string error;
        // A refusal must also leave a message in error, whatever the damage.
        EXPECT_FALSE(ParseState(c.text, &s, &error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace kvdme
