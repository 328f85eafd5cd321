// The probe machine and the button scan, driven through the recording fake board.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "board/counter.h"
#include "board/probe.h"
#include "tests/board/board_fixture.h"
#include "tests/board/fake_channel.h"

namespace korvo::board::test {
namespace {

// The scan that opens every probe() call in these tests, three selections each followed by a
// scripted 0; each expected sequence below starts with it, and the log must match entry for entry,
// so probe() may make no other access before its own work.
const Accesses kNoErrors = {W(0, 1), R(24, 0), W(0, 2), R(24, 0), W(0, 3), R(24, 0)};
// Scripts the status byte as s. The cases below show which bits matter: 0x02 is the seated bit the
// debounce needs, and 0x04, 0x08 and 0x10 are the buttons that mouse_check and mouse_debounce act
// on.
Accesses Status(std::uint8_t s) {
    return {W(0, 4), R(0, s)};
}
// Only bit 0 of t counts as a trigger: 0x01 latches or keeps a re-arm pending, while 0x00 and 0xFE
// (every other bit set) both leave the probe armed.
Accesses Trigger(std::uint8_t t) {
    return {W(0, 1), R(26, t)};
}

// readl1 with every latch byte 0.
const Accesses kReadl1Zero = {W(0, 1), R(0, 0), R(2, 0), R(4, 0), R(6, 0), W(0, 2), R(0, 0), R(2, 0),
                              R(4, 0), R(6, 0), W(0, 3), R(0, 0), R(2, 0), R(4, 0), R(6, 0), W(0, 0)};

using ProbeTest = BoardTest;

TEST_F(ProbeTest, DisabledProbeOnlyScansErrors) {
    prben = 0;
    seated = 1;
    board.Script(kNoErrors);
    probe();
    // Because the fake is scripted with the very sequence it is compared against, one comparison
    // proves both the order and the count of accesses: a skipped, repeated or extra access fails
    // it.
    EXPECT_EQ(board.log(), kNoErrors);
    EXPECT_EQ(seated, 1);
    EXPECT_EQ(prvalid, 0);
}

// Armed and seated, with the trigger byte 0x00, probe() reads the trigger once after the error
// scan and stops without latching or unseating.
TEST_F(ProbeTest, ArmedProbeWithoutTriggerChangesNothing) {
    prben = 1;
    seated = 1;
    const Accesses expected = Concat({kNoErrors, Trigger(0x00)});
    board.Script(expected);
    probe();
    EXPECT_EQ(board.log(), expected);
    EXPECT_EQ(seated, 1);
    EXPECT_EQ(prvalid, 0);
}

TEST_F(ProbeTest, TriggerLatchesTheCountsBeepsAndUnseats) {
    prben = 1;
    seated = 1;
    const Accesses expected = Concat({
        kNoErrors,
        Trigger(0x01),
        {W(0, 1), R(0, 0x10), R(2, 0x27), R(4, 0), R(6, 0)},        // X = 10000
        {W(0, 2), R(0, 0xF0), R(2, 0xD8), R(4, 0xFF), R(6, 0xFF)},  // Y = -10000
        {W(0, 3), R(0, 0x01), R(2, 0), R(4, 0), R(6, 0), W(0, 0)},  // Z = 1
        {W(8, 0)},                                                  // beep
        Status(0x00),                                               // still deflected: the call ends
    });
    board.Script(expected);
    probe();
    EXPECT_EQ(board.log(), expected);
    // The four latch bytes are taken low byte first as a signed 32-bit count: 0x10 + 0x27 * 256 =
    // 10000, and F0 D8 FF FF is 0xFFFFD8F0, which is -10000.
    EXPECT_EQ(xlatch1, 10000);
    EXPECT_EQ(ylatch1, -10000);
    EXPECT_EQ(zlatch1, 1);
    EXPECT_EQ(prvalid, 1);
    EXPECT_EQ(seated, 0);
}

// After the latch and the beep, three status bytes with bit 0x02 set, the re-arm and a clear
// trigger byte complete the debounce inside the same probe() call, so seated is 1 again while
// prvalid still holds the point.
TEST_F(ProbeTest, TriggerAndImmediateReseatArmsAgainInTheSameCall) {
    prben = 1;
    seated = 1;
    const Accesses expected = Concat({kNoErrors,
                                      Trigger(0x01),
                                      kReadl1Zero,
                                      {W(8, 0)},
                                      Status(0x02),
                                      Status(0x02),
                                      Status(0x02),
                                      {W(6, 0)},
                                      Trigger(0x00)});
    board.Script(expected);
    probe();
    EXPECT_EQ(board.log(), expected);
    EXPECT_EQ(prvalid, 1);
    EXPECT_EQ(seated, 1);
}

// seated becomes 1 only after three status reads, each with bit 0x02 set, followed by the re-arm
// and a trigger byte with bit 0 clear. Any earlier byte without 0x02 ends the call at once: 0xE0
// and 0x1D both lack it, while 0xE2 counts as seated because other bits are ignored.
TEST_F(ProbeTest, DebounceNeedsThreeSeatedReadsAndNoPendingTrigger) {
    struct Case {
        const char *name;
        Accesses sequence;
        std::uint8_t seated;
    };
    const Case cases[] = {
        {"deflected at once", Status(0x00), 0},
        {"deflected at the second read", Concat({Status(0x02), Status(0xE0)}), 0},
        {"deflected at the third read", Concat({Status(0x02), Status(0x02), Status(0x1D)}), 0},
        {"trigger still pending after re-arm",
         Concat({Status(0x02), Status(0x02), Status(0x02), {W(6, 0)}, Trigger(0x01)}), 0},
        {"armed", Concat({Status(0x02), Status(0x02), Status(0xE2), {W(6, 0)}, Trigger(0xFE)}), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log and resetting seated for each case keeps one case's accesses and result
        // out of the next comparison.
        board.ClearLog();
        seated = 0;
        board.Script(c.sequence);
        probe_debounce();
        EXPECT_EQ(board.log(), c.sequence);
        EXPECT_EQ(seated, c.seated);
    }
}

// With seated 0, probe() goes from the error scan straight into the debounce without reading the
// trigger first. A trigger still set after the re-arm leaves seated 0, so the next poll runs the
// whole debounce again, and there a clear trigger arms it.
TEST_F(ProbeTest, PendingTriggerIsRetriedByTheNextPoll) {
    prben = 1;
    seated = 0;
    const Accesses pending =
        Concat({kNoErrors, Status(0x02), Status(0x02), Status(0x02), {W(6, 0)}, Trigger(0x01)});
    board.Script(pending);
    probe();
    EXPECT_EQ(board.log(), pending);
    EXPECT_EQ(seated, 0);

    board.ClearLog();
    const Accesses cleared =
        Concat({kNoErrors, Status(0x02), Status(0x02), Status(0x02), {W(6, 0)}, Trigger(0x00)});
    board.Script(cleared);
    probe();
    EXPECT_EQ(board.log(), cleared);
    EXPECT_EQ(seated, 1);
}

TEST_F(ProbeTest, SetupWritesTheProbeBitsAndKeepsTheStrobeBit) {
    struct Case {
        std::uint8_t prben;
        std::uint8_t status;
        std::uint8_t control;
        std::uint8_t seated_after;  // seated was 1 before
    };
    // Bit 0 of the control byte copies status bit 0x20 (0xE0 gives 1, 0x1E gives 0), and bits 1
    // and 2 are set only while prben is 0 (0x20 gives 0x07, while 0x00 and 0xC0 give 0x06). Other
    // status bits never reach the control byte.
    const Case cases[] = {
        {1, 0xE0, 0x01, 0},  // enabling unseats
        {1, 0x1E, 0x00, 0},  // button bits are not control bits
        {0, 0x20, 0x07, 1},  // disabling leaves seated alone
        {0, 0x00, 0x06, 1}, {0, 0xC0, 0x06, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        board.ClearLog();
        prben = c.prben;
        seated = 1;
        const Accesses expected = Concat({Status(c.status), {W(2, c.control)}});
        board.Script(expected);
        probe_setup();
        EXPECT_EQ(board.log(), expected);
        EXPECT_EQ(seated, c.seated_after);
    }
}

// ---- buttons ---------------------------------------------------------------------------------------------

// readl3_latch1 with control bits 0 and every count 0, then the beep: what a taken hit costs.
const Accesses kHitTaken = {W(0, 4),  R(0, 0),  W(2, 1),  W(2, 0),  W(0, 1),  R(16, 0), R(18, 0),
                            R(20, 0), R(22, 0), W(0, 2),  R(16, 0), R(18, 0), R(20, 0), R(22, 0),
                            W(0, 3),  R(16, 0), R(18, 0), R(20, 0), R(22, 0), W(0, 0),  W(8, 0)};

TEST_F(ProbeTest, MouseCheckActsOnNewlySetBitsOnly) {
    struct Case {
        const char *name;
        std::uint8_t maus, status, mhit, prvalid;  // before
        std::uint8_t edge, mhit_after, mdone_after, prben_after;
        bool hit_taken;
    };
    // The edge is status & ~maus, and maus then takes the status: 0x14 over 0x00 gives 0x14, while
    // 0x1E over 0xFF and 0x00 over 0x1C give 0. Bit 0x10 takes a hit only while mhit and prvalid
    // are both 0, 0x08 sets mdone and 0x04 sets prben.
    const Case cases[] = {
        {"hit and probe-enable pressed", 0x00, 0x14, 0, 0, 0x14, 1, 0, 1, true},
        {"same buttons still held", 0x14, 0x14, 0, 0, 0x00, 0, 0, 0, false},
        {"done pressed", 0x00, 0x08, 0, 0, 0x08, 0, 1, 0, false},
        {"hit while a probe point is pending", 0x00, 0x10, 0, 1, 0x10, 0, 0, 0, false},
        {"hit while a hit is pending", 0x00, 0x10, 1, 0, 0x10, 1, 0, 0, false},
        {"held since axinit (maus 0xFF)", 0xFF, 0x1E, 0, 0, 0x00, 0, 0, 0, false},
        {"release is no edge", 0x1C, 0x00, 0, 0, 0x00, 0, 0, 0, false},
        {"seated bit is recorded but no button", 0x00, 0x02, 0, 0, 0x02, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        board.ClearLog();
        // 77 differs from the zero counts that kHitTaken scripts, so xlatch1 shows whether a hit
        // actually read the counts.
        xlatch1 = ylatch1 = zlatch1 = 77;
        maus = c.maus;
        mhit = c.mhit;
        prvalid = c.prvalid;
        mdone = prben = 0;
        const Accesses expected = c.hit_taken ? Concat({Status(c.status), kHitTaken}) : Status(c.status);
        board.Script(expected);
        mouse_check();
        EXPECT_EQ(board.log(), expected);
        EXPECT_EQ(trailing_edge, c.edge);
        EXPECT_EQ(maus, c.status);
        EXPECT_EQ(mhit, c.mhit_after);
        EXPECT_EQ(mdone, c.mdone_after);
        EXPECT_EQ(prben, c.prben_after);
        EXPECT_EQ(xlatch1, c.hit_taken ? 0 : 77);  // the live counts only for a taken hit
    }
}

TEST_F(ProbeTest, MouseDebounceCountsReadsLeft) {
    struct Case {
        Accesses reads;
        int result;
    };
    // The result is 4 minus the number of the read that first shows a button bit (0x04, 0x08 or
    // 0x10), so the first read gives 3. Three reads without one give 0: 0xE3, 0x02 and 0x01 hold
    // none of those bits.
    const Case cases[] = {
        {{W(0, 4), R(0, 0x10)}, 3},
        {{W(0, 4), R(0, 0x00), R(0, 0x04)}, 2},
        {{W(0, 4), R(0, 0x00), R(0, 0x00), R(0, 0x08)}, 1},
        {{W(0, 4), R(0, 0x00), R(0, 0x00), R(0, 0x00)}, 0},
        {{W(0, 4), R(0, 0xE3), R(0, 0x02), R(0, 0x01)}, 0},  // no button bit among them
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        board.ClearLog();
        board.Script(c.reads);
        EXPECT_EQ(mouse_debounce(), c.result);
        EXPECT_EQ(board.log(), c.reads);  // the status is selected once
    }
}

TEST_F(ProbeTest, HeldButtonIsNotScannedAgainUntilThreeReleasedReads) {
    maus = 0x00;
    // The press: a done edge.
    board.Script(Status(0x08));
    // maus is 0, so this first call goes straight to mouse_check; the later calls show that
    // mouse() carries the held state from one call to the next.
    mouse();
    ASSERT_EQ(trailing_edge, 0x08);
    ASSERT_EQ(mdone, 1);
    // Clearing it here lets the mdone checks below prove that no second done edge was taken,
    // rather than finding the one left from this press.
    mdone = 0;  // the core clears it after the poll

    // Still held, or bouncing: only the debounce reads.
    const Accesses bounce[] = {{W(0, 4), R(0, 0x08)}, {W(0, 4), R(0, 0x00), R(0, 0x00), R(0, 0x08)}};
    for (const Accesses &b : bounce) {
        board.ClearLog();
        board.Script(b);
        mouse();
        EXPECT_EQ(board.log(), b);
        EXPECT_EQ(mdone, 0);
    }

    // Released for three reads: mouse_check runs again and finds no new edge.
    board.ClearLog();
    // The debounce returns 0 after three clear reads, and then mouse_check selects the status once
    // more; its 0 over maus 0x08 gives no edge.
    const Accesses released = {W(0, 4), R(0, 0), R(0, 0), R(0, 0), W(0, 4), R(0, 0)};
    board.Script(released);
    mouse();
    EXPECT_EQ(board.log(), released);
    EXPECT_EQ(trailing_edge, 0);
    EXPECT_EQ(mdone, 0);

    // Idle: the next scan goes straight to mouse_check, and a new press counts.
    board.ClearLog();
    board.Script(Status(0x08));
    mouse();
    EXPECT_EQ(board.log(), Status(0x08));
    EXPECT_EQ(mdone, 1);
}

}  // namespace
}  // namespace korvo::board::test
