// The poll period file korvo.asc: what each kind of content gives, read through the start-up's reader.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "core/korvo.h"

namespace korvo::core::test {
namespace {

struct RepRateCase {
    const char *name;
    const char *text;  // the file's content; null: there is no file
    // An empty optional means ReadRepRate gives no period, whether the file is missing or
    // rejected.
    std::optional<int> period;
};

// The cases show these rules. Leading white space and newlines are skipped, an optional sign is
// allowed, and digits after that are read. Anything following them, including a fraction, is
// ignored. Results from 0 to 999 are accepted, and "-0" counts as 0. A value of 1000 or more, a
// negative value, or one that would wrap in 32 or 64 bits gives none.
const RepRateCase kRepRateCases[] = {
    {"NoFile", nullptr, std::nullopt},
    {"Empty", "", std::nullopt},
    {"OnlyWhiteSpace", " \n\t\n", std::nullopt},
    {"Garbage", "fast\n", std::nullopt},
    {"WordBeforeTheNumber", "period 50\n", std::nullopt},
    {"Zero", "0\n", 0},
    {"LargestPeriod", "999\n", 999},
    {"OneSecond", "1000\n", std::nullopt},
    {"Negative", "-5\n", std::nullopt},
    {"NegativeZero", "-0\n", 0},
    {"PlusSign", "+20\n", 20},
    {"NoNewline", "45", 45},
    {"UnitAfterTheDigits", "50ms\n", 50},
    {"WordsAfterTheNumber", "50 extra\n", 50},
    {"SecondLineIgnored", "50\n70\n", 50},
    {"FractionGivesItsWholePart", "12.7\n", 12},
    {"LeadingWhiteSpaceAndNewlines", "\n\n  \t40\n", 40},
    // 2^32 + 50 and 2^64 + 50: a read that wrapped would give 50.
    {"WrapsIn32Bits", "4294967346\n", std::nullopt},
    {"WrapsIn64Bits", "18446744073709551666\n", std::nullopt},
    {"HugeNegative", "-18446744073709551666\n", std::nullopt},
};

// With PrintTo, a failing case is printed by its name rather than as raw struct bytes.
void PrintTo(const RepRateCase &c, std::ostream *os) {
    *os << c.name;
}

// Each test gets a fresh directory from mkdtemp. In the NoFile case the path therefore names a
// file that certainly does not exist.
class RepRateFile : public ::testing::TestWithParam<RepRateCase> {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/korvo-reprate-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/korvo.asc";
    }
    void TearDown() override {
        // The unlink fails harmlessly when no file was written, and the directory is then empty
        // for rmdir.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    std::string dir_, path_;
};

TEST_P(RepRateFile, GivesThePeriodOrNone) {
    const RepRateCase &c = GetParam();
    if (c.text != nullptr) {
        std::FILE *f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.text, f);
        ASSERT_EQ(std::fclose(f), 0);
    }
    EXPECT_EQ(ReadRepRate(path_.c_str()), c.period);
}

// Google Test names may hold only letters, digits and underscores, which is why every case name is
// written in CamelCase.
INSTANTIATE_TEST_SUITE_P(Contents, RepRateFile, ::testing::ValuesIn(kRepRateCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvo::core::test
