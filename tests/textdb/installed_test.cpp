// The installation's data as the build laid it out under ROOT, read through the fixed paths.
#include <gtest/gtest.h>

#include <string>

#include "textdb/dberror.h"
#include "textdb/dbservo.h"
#include "textdb/errhist.h"

namespace {

TEST(InstalledData, ServoDatabaseLoadsAtStartUp) {
    ASSERT_EQ(InitServoErrorDb(), 0);
    testing::internal::CaptureStdout();
    DumpServoError();
    std::string dump = testing::internal::GetCapturedStdout();
    // Axis prefixes, numbered suffixes and the TF/B fallback all occur.
    for (const char *text : {"     X ", "     Y ", "     Z ", "     W ", " 2\n", "     TF12 B5\n"}) {
        EXPECT_NE(dump.find(text), std::string::npos) << text;
    }
    FreeServoErrorDb();
}

TEST(InstalledData, EveryErrorOfTheSystemHasAText) {
    ASSERT_EQ(InitErrorDb(), 0);
    for (int n : {-3,  -4,  -5,   -6,   -7,   -8,   -9,   -18,  -19,  -20,  -21,  -22,  -26,  -40, -83,
                  -84, -90, -103, -111, -220, -221, -222, -223, -224, -226, -227, -228, -229, -240}) {
        std::string text = GetError(static_cast<std::int16_t>(n));
        EXPECT_FALSE(text.empty()) << n;
        EXPECT_LE(text.size(), 50u) << n << ": leave room for a detail in the history";
    }
    FreeErrorDb();
}

}  // namespace
