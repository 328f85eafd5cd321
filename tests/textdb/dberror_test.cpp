/*
 * Tests the error-text resolver GetError against a generated 400-line table, and the error history
 * behind BuildErrorStr, LastError, PopAllErrors and ResetError. The fixture writes eerrmsg.data
 * and then loads it with InitErrorDb, so every test starts from a loaded table with empty
 * overrides and an empty history. Several resolver ranges read process globals (servo text,
 * ContourNo, LabelError, SubExit, _Error, ErrNo), so those are set before the call they affect,
 * and the base fixture resets them afterwards.
 */
#include <cerrno>
#include <cstring>

#include "tests/textdb/dbfixture.h"

namespace textdb_test {
namespace {

// An error table with a text on the lines the cases use: line k reads "E<k>", a few read otherwise.
class ErrorDbTest : public DbDirTest {
  protected:
    void SetUp() override {
        DbDirTest::SetUp();
        std::vector<std::string> lines(400);
        for (std::size_t k = 1; k < lines.size(); ++k)
            lines[k] = "E" + std::to_string(k);
        lines[6] = "read error";
        lines[90] = "Database file not readable";
        lines[325] = "contour t";
        // Longer than kErrMsgSize, for the truncation test.
        lines[326] = std::string(300, 'c');
        Write("eerrmsg.data", LineDb(lines));
        ASSERT_EQ(InitErrorDb(), 0);
    }
};

TEST_F(ErrorDbTest, ResolverRules) {
    // Setup for the ranges that read globals: the servo text answers -128 to -139, ContourNo is
    // appended as " (7)" for -322 to -329, SubExit answers -349 and _Error answers -357. Recording
    // -5 makes "E5" the newest history text, which -200 returns.
    SetServoError(4, "X Following error");
    ContourNo = 7;
    std::strcpy(SubExit, "sub exit");
    std::strcpy(_Error, "free error");
    BuildErrorStr(-5, nullptr);
    struct Case {
        std::int16_t n;
        const char *text;
    };
    const Case cases[] = {
        {-90, "Database file not readable"},
        {-1090, "Database file not readable"},  // n <= -1000 counts as n + 1000
        {-128, "X Following error"},
        {-139, "X Following error"},
        {-1128, "X Following error"},
        {-200, "E5"},  // the latest history text
        {-325, "contour t (7)"},
        {-322, "E322 (7)"},
        {-329, "E329 (7)"},
        {-330, "E330"},
        {-6, "read error"},  // no label letter
        {-349, "sub exit"},
        {-357, "free error"},
        {-399, "E399"},
        {-400, ""},  // beyond the table
        {-5000, ""},
        {0, ""},    // the empty override entry 0
        {5, "E5"},  // the table takes the absolute value
    };
    // Streaming c.n names the failing case in the message.
    for (const Case &c : cases)
        EXPECT_STREQ(GetError(c.n), c.text) << c.n;
}

TEST_F(ErrorDbTest, LabelLetter) {
    // A nonzero LabelError is appended as " (A)". The -1006 call shows that the n + 1000 folding
    // happens before the letter is added.
    LabelError = 'A';
    EXPECT_STREQ(GetError(-6), "read error (A)");
    EXPECT_STREQ(GetError(-1006), "read error (A)");
}

TEST_F(ErrorDbTest, SystemErrorText) {
    for (std::int32_t e : {0, -1, 100000}) {
        ErrNo = e;
        EXPECT_STREQ(GetError(-113), " ??? ") << e;
    }
    ErrNo = EACCES;
    std::string first = GetError(-113);
    EXPECT_EQ(first, std::strerror(EACCES));
    EXPECT_EQ(GetError(-113), first);  // nothing accumulates
}

TEST_F(ErrorDbTest, ComposedTextIsCutToItsBuffer) {
    ContourNo = 12345;
    // -326 lies in the contour range, so " (12345)" would follow 300 'c's. The cut to kErrMsgSize
    // - 1 drops the whole suffix.
    std::string t = GetError(-326);
    EXPECT_EQ(t.size(), static_cast<std::size_t>(kErrMsgSize - 1));
    EXPECT_EQ(t, std::string(300, 'c').substr(0, kErrMsgSize - 1));
}

TEST_F(ErrorDbTest, OverridesShareEntryNine) {
    // The third argument places the override: 98 puts it before the table text and 0 puts it
    // after, joined by one space.
    SetErrorDb("before", -50, 98);
    EXPECT_STREQ(GetError(-50), "before E50");
    SetErrorDb("after", -51, 0);
    EXPECT_STREQ(GetError(-51), "E51 after");
    EXPECT_STREQ(GetError(-50), "E50");  // the first override was in entry 9 too

    // Entry 0 holds 0 while empty, so an override of 0 lands there and stays beside entry 9.
    SetErrorDb("zero", 0, 0);
    EXPECT_STREQ(GetError(0), " zero");
    EXPECT_STREQ(GetError(-51), "E51 after");

    // An override of its own text, as GetError hands it out, is no overlap fault.
    SetErrorDb(GetError(-51), -51, 98);
    // "E51 after" goes before "E51", which gives "E51 after E51".
    EXPECT_STREQ(GetError(-51), "E51 after E51");

    std::string long_text(200, 'x');
    SetErrorDb(long_text.c_str(), -52, 98);
    // The stored override is cut to kSaveTextSize - 1 characters, and no table text shows after
    // it.
    EXPECT_EQ(std::string(GetError(-52)), long_text.substr(0, kSaveTextSize - 1));

    ASSERT_EQ(InitErrorDb(), 0);  // clears the overrides, also while loaded
    EXPECT_STREQ(GetError(-52), "E52");
    // Entry 0 is empty again after the reload.
    EXPECT_STREQ(GetError(0), "");
}

TEST_F(ErrorDbTest, DumpListsTheTable) {
    testing::internal::CaptureStdout();
    DumpError();
    std::string out = testing::internal::GetCapturedStdout();
    // The dump prints each number in a padded column and then ": text" on the same line.
    EXPECT_NE(out.find("   90     "), std::string::npos);
    EXPECT_NE(out.find(": Database file not readable\n"), std::string::npos);
}

TEST_F(DbDirTest, MissingErrorTable) {
    // Without the file, InitErrorDb returns -90 and records -90 with the path in the history.
    // GetError then serves empty text.
    EXPECT_EQ(InitErrorDb(), -90);
    int code = 0;
    std::string last = LastError(&code);
    EXPECT_EQ(code, -90);
    EXPECT_NE(last.find(Path("eerrmsg.data")), std::string::npos);
    EXPECT_STREQ(GetError(-90), "");

    // Once the file is there, a second try loads it.
    Write("eerrmsg.data", LineDb({"", "one"}));
    // A failed load leaves nothing behind that would stop a later load.
    EXPECT_EQ(InitErrorDb(), 0);
    EXPECT_STREQ(GetError(-1), "one");
}

// --- The history ---------------------------------------------------------------------------------------

TEST_F(ErrorDbTest, FiveRecordingsKeepTheLastFour) {
    // A fresh history reports position 3. After five recordings it reports 0.
    EXPECT_EQ(ReturnErrorPos(), 3);
    for (int n = -1; n >= -5; --n)
        BuildErrorStr(n, nullptr);
    int code = 0;
    EXPECT_STREQ(LastError(&code), "E5");
    EXPECT_EQ(code, -5);
    EXPECT_EQ(ReturnErrorPos(), 0);

    char buf[kPopAllErrorsSize];
    PopAllErrors(buf);
    // Four slots, newest first, each ended by LF. E1 was pushed out by E5.
    EXPECT_STREQ(buf, "E5\nE4\nE3\nE2\n");
    // Popping empties the history, so LastError returns empty text with code 0.
    EXPECT_STREQ(LastError(&code), "");
    EXPECT_EQ(code, 0);
    PopAllErrors(buf);
    EXPECT_STREQ(buf, "");

    // The history goes on from the oldest popped entry.
    BuildErrorStr(-7, "detail");
    EXPECT_STREQ(LastError(&code), "E7: detail");
    PopAllErrors(buf);
    EXPECT_STREQ(buf, "E7: detail\n");
}

TEST_F(ErrorDbTest, WhatIsNotRecorded) {
    // -200 and 0 are not recorded, so -3 stays the newest entry.
    BuildErrorStr(-3, nullptr);
    BuildErrorStr(-200, "x");
    BuildErrorStr(0, "x");
    int code = 0;
    EXPECT_STREQ(LastError(&code), "E3");
    EXPECT_EQ(code, -3);
    ResetError();
    EXPECT_STREQ(LastError(&code), "");
    // ResetError also returns the position to 3.
    EXPECT_EQ(ReturnErrorPos(), 3);
}

TEST_F(ErrorDbTest, FullHistoryFitsThePopBuffer) {
    std::string detail(200, 'd');
    for (int n = -1; n >= -4; --n)
        BuildErrorStr(n, detail.c_str());
    int code = 0;
    EXPECT_EQ(std::strlen(LastError(&code)), static_cast<std::size_t>(kErrHistTextSize - 1));
    // The '#' bytes past kPopAllErrorsSize show any write beyond the buffer.
    std::vector<char> buf(kPopAllErrorsSize + 16, '#');
    PopAllErrors(buf.data());
    EXPECT_EQ(std::strlen(buf.data()), static_cast<std::size_t>(kPopAllErrorsSize - 1));
    EXPECT_EQ(buf[kPopAllErrorsSize], '#');
}

TEST_F(ErrorDbTest, HistoryTrace) {
    // Debug level 0x100 traces each recording. For -200 the trace shows the text it resolved (the
    // newest history entry, "read error: dev") but the counter stays at 1 because -200 is not
    // recorded. A null detail prints as empty.
    debuglevel = 0x100;
    testing::internal::CaptureStdout();
    BuildErrorStr(-6, "dev");
    BuildErrorStr(-200, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ErrHistCt = 0; err = read error; str = dev\n"
              "  ErrHistCt now at 1\n"
              "ErrHistCt = 1; err = read error: dev; str = \n"
              "  ErrHistCt now at 1\n");
}

}  // namespace
}  // namespace textdb_test
