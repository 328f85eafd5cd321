// The command parser, the tag table and the operator's hit and done.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "board/counter.h"
#include "board/probe.h"
#include "core/korvo.h"
#include "core/pipeline.h"
#include "core/tags.h"
#include "ipc/msg.h"
#include "ipc/shmdata.h"
#include "ipc/sysv.h"
#include "tests/core/core_fixture.h"

namespace korvo::core::test {
namespace {

// One parser case: the text handed to iplgettag and the three values it must leave in the globals
// tagnum, slot_addr and Mcode.
struct ParseCase {
    const char *text;  // the whole command text; its first character is not examined
    int tag;
    int slot;
    int mcode;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// iplgettag's results are read back from globals, so every case states all three, and a value left
// over from an earlier case would show up as a mismatch.
TEST_P(ParseTest, SplitsValueAndModifier) {
    const ParseCase &c = GetParam();
    iplgettag(c.text);
    EXPECT_EQ(tagnum, c.tag);
    EXPECT_EQ(slot_addr, c.slot);
    EXPECT_EQ(Mcode, c.mcode);
}

// The expected tag and slot follow truncating division of the 32-bit hex value by 256. For
// example, x80000007 reads as -2147483641, which is slot -8388607 with remainder -249, and
// xFFFFFFFF is -1, which is slot 0 and tag -1. Digits stop after eight. Only an upper-case M right
// after them starts the modifier, which is itself capped at eight digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTest,
    ::testing::Values(ParseCase{"x0107", 7, 1, 0},                     // slot address and tag
                      ParseCase{"x07M54", 7, 0, 0x54},                 // modifier T
                      ParseCase{"x5FM55", 95, 0, 0x55},                // modifier U
                      ParseCase{"x5f", 95, 0, 0},                      // lower-case digits
                      ParseCase{"x0c", 12, 0, 0},                      //
                      ParseCase{"x07m54", 7, 0, 0},                    // a lower-case m is no modifier
                      ParseCase{"x7M", 7, 0, 0},                       // modifier without digits
                      ParseCase{"x0007M123456789", 7, 0, 0x12345678},  // at most eight modifier digits
                      ParseCase{"x12345678M5A", 0x78, 0x123456, 0},    // after eight digits M is not seen
                      ParseCase{"x0123456789", 0x67, 0x12345, 0},      // a ninth digit is not read
                      ParseCase{"x80000007", -249, -8388607, 0},       // negative value, negative tag
                      ParseCase{"x80000000", 0, -8388608, 0},          // negative value, tag 0
                      ParseCase{"xFFFFFFFF", -1, 0, 0},                // -1
                      ParseCase{"x-", 0, 0, 0},                        // no digits: tag 0
                      ParseCase{"xM5A", 0, 0, 0x5A},                   // no digits, then a modifier
                      ParseCase{"x", 0, 0, 0}));                       // nothing after the first char

class TagTest : public CoreFixture {};

// One command: the hooks set and check globals around Command(), and reports lists the codes
// Reports() must return afterwards, in order.
struct TagCase {
    const char *name;
    const char *text;
    std::function<void()> before;
    std::vector<int> reports;
    std::function<void()> after;
};

// All cases run one after another in one fixture, so globals carry over from case to case; the
// before hooks set what a case needs, e.g. send_prints is set away from the value the after hook
// expects.
TEST_F(TagTest, TableOfTags) {
    const TagCase cases[] = {
        {"tag 4", "x04", [] {}, {kReportTag4}, [] {}},
        {"tag 5", "x05", [] {}, {kReportTag5}, [] {}},
        {"tag 8 seated", "x08", [] { seated = 1; }, {kReportSeated}, [] {}},
        {"tag 8 deflected", "x08", [] { seated = 0; }, {kReportNotSeated}, [] {}},
        {"tag 12", "x0c", [] { DoneOn = 0; }, {}, [] { EXPECT_EQ(DoneOn, 1); }},
        {"tag 0 Z", "x00M5A", [] { DoneOn = 1; }, {}, [] { EXPECT_EQ(DoneOn, 0); }},
        {"tag 0 other", "x00M5B", [] { DoneOn = 1; }, {}, [] { EXPECT_EQ(DoneOn, 1); }},
        {"tag 13", "x0d", [] { send_prints = 2; }, {}, [] { EXPECT_EQ(send_prints, 0); }},
        {"tag 14", "x0e", [] { send_prints = 0; }, {}, [] { EXPECT_EQ(send_prints, 1); }},
        {"tag 15", "x0f", [] { send_prints = 0; }, {}, [] { EXPECT_EQ(send_prints, 2); }},
        {"tag 7",
         "x0107",
         [] { ContactType = 0; },
         {},
         [] {
             // Without the T modifier, tag 7 only sets the contact type and the probe stays
             // disabled.
             EXPECT_EQ(ContactType, 7);
             EXPECT_EQ(prben, 0);
         }},
        {"tag 7 T",
         "x07M54",
         [] { ContactType = 0; },
         {},
         [] {
             EXPECT_EQ(ContactType, 7);
             EXPECT_EQ(prben, 1);
             EXPECT_EQ(seated, 0);  // enabling unseats: the probe must be debounced first
         }},
        {"tag 95 U",
         "x5FM55",
         [] {
             // Start from the state tag 7 with T leaves, so the U modifier can be seen to undo
             // both values.
             ContactType = 7;
             prben = 1;
         },
         {},
         [] {
             EXPECT_EQ(ContactType, 0);
             EXPECT_EQ(prben, 0);
         }},
        {"tag 95 alone",
         "x5F",
         [] {
             // Same start as above: tag 95 without U must leave both values alone.
             ContactType = 7;
             prben = 1;
         },
         {},
         [] {
             EXPECT_EQ(ContactType, 7);
             EXPECT_EQ(prben, 1);
         }},
        {"tag 24",
         "x18",
         [] {},
         {},
         [] {
             // Tags 24 and 23 switch the probe on and off, setting MinIJKUpdate to 0.2 and 2.0
             // respectively.
             EXPECT_EQ(prben, 1);
             EXPECT_DOUBLE_EQ(MinIJKUpdate, 0.2);
         }},
        {"tag 23",
         "x17",
         [] { prben = 1; },
         {},
         [] {
             EXPECT_EQ(prben, 0);
             EXPECT_DOUBLE_EQ(MinIJKUpdate, 2.0);
         }},
        {"negative tag is not run",
         "x80000007",
         [] { ContactType = 0; },
         {},
         [] { EXPECT_EQ(ContactType, 0); }},
        {"tag 120", "x78", [] {}, {}, [] {}},
    };
    for (const TagCase &c : cases) {
        // All cases share one test, so the trace names the case in any failure.
        SCOPED_TRACE(c.name);
        c.before();
        Command(c.text);
        // Compared as a whole vector, so an extra or missing report, or a different order, fails
        // the case.
        EXPECT_EQ(Reports(), c.reports);
        c.after();
        // Every set-up that took the control block's lock gave it back.
        EXPECT_EQ(korvo::sysv::Semctl(semid_, 0, GETVAL), 1);
    }
}

TEST_F(TagTest, ProbeSetupWritesTheBoardUnderTheLock) {
    using korvo::board::test::R;
    using korvo::board::test::W;
    // Clearing first leaves only this command's accesses in the log.
    board_.ClearLog();
    board_.Hold(768, 0x00);  // status: control bits 0
    Command("x18");
    // Enable: status read, then the probe-disable bits cleared.
    EXPECT_EQ(board_.log(), (korvo::board::test::Accesses{W(0, 4), R(0, 0x00), W(2, 0x00)}));
    board_.ClearLog();
    Command("x17");
    // Disabling makes the same first write and the same read; only the last write differs, 0x06
    // where the enable wrote 0x00.
    EXPECT_EQ(board_.log(), (korvo::board::test::Accesses{W(0, 4), R(0, 0x00), W(2, 0x06)}));
}

TEST_F(TagTest, Tag11PutsTheBoardIdIntoTheReportAndTheNextPollRewritesIt) {
    id = 'M';
    const double pos[3] = {1.5, 2.5, 3.5};
    std::memcpy(XferXYZ, pos, sizeof pos);
    Command("x0B");
    MsgRecord r{};
    r.qid = qid_;
    // IPC_NOWAIT makes a missing report fail at once instead of blocking, and ASSERT stops before
    // Body() is read from an empty record.
    ASSERT_GE(GetMsg(&r, kSysMsgReport, IPC_NOWAIT), 0);
    EXPECT_EQ(Body(&r)->code, kReportBoardId);
    EXPECT_EQ(Body(&r)->xyz[0], 'M');
    // Only byte 0 of the 24-byte position block is replaced by the id; bytes 1 to 23 must still be
    // those of pos.
    EXPECT_EQ(std::memcmp(Body(&r)->xyz + 1, reinterpret_cast<const unsigned char *>(pos) + 1, 23), 0);

    // The test expects these latch counts to make the poll recompute pos, so afterwards XferXYZ
    // must hold pos byte for byte.
    xlatch1 = 1500;
    ylatch1 = 2500;
    zlatch1 = 3500;
    RunPipeline();
    EXPECT_EQ(std::memcmp(XferXYZ, pos, sizeof pos), 0);
}

// Operator hit by send_prints, and done with DoneOn.
struct ButtonCase {
    const char *name;
    // The send_prints value in force when the button is handled.
    int send_prints;
    bool hit;  // else done
    int done_on;
    std::vector<int> reports;
    // Whether a point record is expected in pcomm.
    bool point;
};

// send_prints 0 makes a hit silent, 1 reports kReportHit, and 2 reports kReportPoint and fills
// pcomm. A done reports only while DoneOn is set.
TEST_F(TagTest, OperatorButtons) {
    const ButtonCase cases[] = {
        {"hit, nothing", 0, true, 0, {}, false},
        {"hit, report 6", 1, true, 0, {kReportHit}, false},
        {"hit, point", 2, true, 0, {kReportPoint}, true},
        {"done without DoneOn", 0, false, 0, {}, false},
        {"done with DoneOn", 1, false, 1, {kReportDone}, false},
    };
    for (const ButtonCase &c : cases) {
        SCOPED_TRACE(c.name);
        send_prints = c.send_prints;
        DoneOn = c.done_on;
        // With pcomm filled with 0xEE, a stamp still reading 0xEEEEEEEE shows no point record was
        // written.
        std::memset(&pcomm, 0xEE, sizeof pcomm);
        if (c.hit)
            print_tag();
        else
            done_tag();
        EXPECT_EQ(Reports(), c.reports);
        EXPECT_EQ(pcomm.stamp == 0xEEEEEEEEu, !c.point);
        if (!c.hit) {
            // done_tag leaves DoneOn at 0 whether or not it was set.
            EXPECT_EQ(DoneOn, 0);
        }
    }
}

// Tag 12 sets DoneOn, and the first done reports and clears it. The second done is therefore
// silent, giving one report in all.
TEST_F(TagTest, DoneOnServesOneDone) {
    Command("x0c");
    done_tag();
    done_tag();
    EXPECT_EQ(Reports(), (std::vector<int>{kReportDone}));
}

TEST_F(TagTest, PointRecordCarriesPositionDirectionAndStamp) {
    const double pos[3] = {10.0, -20.5, 30.25};
    std::memcpy(XferXYZ, pos, sizeof pos);
    // A unit direction, since 0.6 squared plus 0.8 squared is 1.
    LastIJK[0] = 0.0;
    LastIJK[1] = 0.6;
    LastIJK[2] = 0.8;
    control_.point_stamp = 0xA1B2C3D4u;
    std::memset(&pcomm, 0xEE, sizeof pcomm);
    // con_tag is called directly, without the parser, so tagnum is set by hand.
    tagnum = 7;
    con_tag();
    EXPECT_EQ(Reports(), (std::vector<int>{kReportPoint}));

    // Expected 64-byte layout: position at byte 0, direction at 24 and stamp at 56. Bytes 48 to 55
    // and 60 to 63 stay zero, so con_tag must overwrite the 0xEE fill there too.
    unsigned char expect[64] = {};
    std::memcpy(expect, pos, 24);
    std::memcpy(expect + 24, LastIJK, 24);
    const std::uint32_t stamp = 0xA1B2C3D4u;
    std::memcpy(expect + 56, &stamp, 4);
    EXPECT_EQ(std::memcmp(&pcomm, expect, 64), 0);
}

}  // namespace
}  // namespace korvo::core::test
