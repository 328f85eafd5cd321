/*
 * Checks that the stub services return 0 at once and write nothing to standard output or standard
 * error.
 */
#include "support/dummy1.h"

#include <gtest/gtest.h>

TEST(StubServices, AnswerAtOnceWithTheirFixedResultsAndPrintNothing) {
    // Both streams are captured before any call, so output from any stub shows up in the
    // comparisons at the end.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    dbgprintf(512, 0, "m_normvect had E_MATH: denom = %25.20lf\n", 1.0);
    EXPECT_EQ(lprintf(0x3fffffff, "trace %d\n", 7), 0);
    EXPECT_EQ(CheckIplError(0), 0);
    EXPECT_EQ(SystemSleep("MEMORY/WAIT", 100000, 0), 0);
    EXPECT_EQ(CheckMessage(), 0);
    EXPECT_EQ(CheckForAction(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
