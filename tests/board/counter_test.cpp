// Register sequences of the counter board, each stated as the full access sequence the board sees.
// Offsets are written as numbers on purpose: the tables check the register map as well as the order.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "board/channel.h"
#include "board/counter.h"
#include "board/probe.h"
#include "tests/board/board_fixture.h"
#include "tests/board/fake_channel.h"

namespace korvo::board::test {
namespace {

// The four latch-1 (first 0) or latch-3 (first 16) byte reads of one axis.
Accesses LatchReads(int axis_select, int first, std::uint32_t count) {
    Accesses a = {W(0, axis_select)};
    for (int k = 0; k < 4; ++k)
        a.push_back(R(first + 2 * k, static_cast<std::uint8_t>(count >> (8 * k))));
    return a;
}

// ---- get_id ------------------------------------------------------------------------------------------

TEST(GetId, IdentifiesTheBoardFromTheInvertedByte) {
    struct Case {
        std::uint8_t raw;
        std::uint8_t id;
    };
    const Case cases[] = {{0xBA, 'E'}, {0xB2, 'M'}, {0x45, 0}, {0x00, 0}, {0xFF, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.raw));
        FakeChannel board;
        counter_port = 0;
        board.Script({R(0, c.raw)});
        EXPECT_EQ(get_id(), c.id);
        // One read of offset 0 as the board presents it: no select code first.
        EXPECT_EQ(board.log(), (Accesses{R(0, c.raw)}));
        EXPECT_EQ(counter_port, 768);
        EXPECT_TRUE(board.is_open());  // open whether or not a board answered
    }
}

TEST(GetId, DeviceThatDoesNotOpenReadsNoRegister) {
    FakeChannel board;
    board.Fail(FakeChannel::Op::kOpen, ENOENT);
    std::uint8_t id = 1;
    std::string out;
    StderrOf([&] { out = StdoutOf([&] { id = get_id(); }); });
    EXPECT_EQ(id, 0);
    EXPECT_EQ(out, "OpenImbed failed: -4\n");
    EXPECT_TRUE(board.log().empty());
}

TEST(GetId, FailedReadIsNoBoard) {
    FakeChannel board;
    board.Fail(FakeChannel::Op::kRead, EIO);
    std::uint8_t id = 1;
    EXPECT_EQ(StdoutOf([&] { id = get_id(); }), "ReadChan error -6\n");
    EXPECT_EQ(id, 0);
}

// ---- reset_id, axinit ----------------------------------------------------------------------------------

using CounterTest = BoardTest;

TEST_F(CounterTest, ResetIdStoresTheMemoryBitThenClearsControl) {
    struct Case {
        int flag;
        int select;
    };
    const Case cases[] = {{5, 8}, {1, 8}, {-1, 8}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        board.ClearLog();
        reset_id(c.flag);
        EXPECT_EQ(board.log(), (Accesses{W(0, c.select), W(2, 0)}));
    }
}

TEST_F(CounterTest, AxinitClearsFlagsAndDisablesTheProbe) {
    prben = mdone = mhit = prvalid = seated = 1;
    trailing_edge = 0x1C;
    maus = 0;
    xerror = yerror = zerror = 0x40;
    counter_port = 4000;
    const Accesses expected = {
        W(0, 1),     R(24, 0x70), W(0, 2),
        R(24, 0x70), W(0, 3),     R(24, 0x70),  // error registers read, discarded
        W(0, 0),     W(2, 0),                   // select and control cleared
        W(0, 4),     R(0, 0x00),  W(2, 0x06),   // probe_setup, probe disabled
    };
    board.Script(expected);
    axinit();
    EXPECT_EQ(board.log(), expected);
    EXPECT_EQ(counter_port, 768);
    EXPECT_EQ(prben, 0);
    EXPECT_EQ(mhit, 0);
    EXPECT_EQ(mdone, 0);
    EXPECT_EQ(prvalid, 0);
    EXPECT_EQ(seated, 0);
    EXPECT_EQ(trailing_edge, 0);
    EXPECT_EQ(maus, 0xFF);
    EXPECT_EQ(xerror | yerror | zerror, 0);
    ASSERT_FALSE(board.log().empty());
    EXPECT_EQ(board.log().back().port, 770);
    EXPECT_EQ(board.log().back().value & 0x06, 0x06);
}

// ---- check_errors ----------------------------------------------------------------------------------

TEST_F(CounterTest, ErrorFlagsTakeBits4To6AndStaySet) {
    struct Step {
        std::uint8_t x, y, z;           // error registers read
        std::uint8_t xerr, yerr, zerr;  // flags afterwards
    };
    const Step steps[] = {
        {0x8F, 0x7F, 0x10, 0x00, 0x70, 0x10},  // 0x8F has no error bit; 0x7F keeps 0x70
        {0x20, 0x00, 0x00, 0x20, 0x70, 0x10},  // a later reading of 0 does not clear a flag
        {0x8F, 0x40, 0x0F, 0x20, 0x40, 0x10},  // a new error replaces the old bits
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(static_cast<int>(s.x));
        board.ClearLog();
        const Accesses expected = {W(0, 1), R(24, s.x), W(0, 2), R(24, s.y), W(0, 3), R(24, s.z)};
        board.Script(expected);
        check_errors();
        EXPECT_EQ(board.log(), expected);
        EXPECT_EQ(xerror, s.xerr);
        EXPECT_EQ(yerror, s.yerr);
        EXPECT_EQ(zerror, s.zerr);
    }
}

// ---- latches -------------------------------------------------------------------------------------------

TEST_F(CounterTest, Readl1AssemblesCountsLeastSignificantByteFirst) {
    const Accesses expected = Concat({
        LatchReads(1, 0, 0x80000000u),  // most negative count
        LatchReads(2, 0, 0xFFFFFFFFu),  // -1
        LatchReads(3, 0, 0x00000001u),  // 1
        {W(0, 0)},
    });
    board.Script(expected);
    readl1();
    EXPECT_EQ(board.log(), expected);
    EXPECT_EQ(xlatch1, INT32_MIN);
    EXPECT_EQ(ylatch1, -1);
    EXPECT_EQ(zlatch1, 1);
    EXPECT_EQ(prvalid, 1);
}

// The latch-3 strobe: status for the control bits, the pulse of bit 0, the three axes, select idle.
Accesses StrobeSequence(std::uint8_t status, std::uint8_t restored, std::uint32_t x, std::uint32_t y,
                        std::uint32_t z) {
    return Concat({
        {W(0, 4), R(0, status), W(2, 1), W(2, restored)},
        LatchReads(1, 16, x),
        LatchReads(2, 16, y),
        LatchReads(3, 16, z),
        {W(0, 0)},
    });
}

TEST_F(CounterTest, Readl3Latch1StrobesLatch3IntoTheLiveCountsAndKeepsPrvalid) {
    struct Case {
        std::uint8_t status;    // bits 5..7 echo the control bits
        std::uint8_t restored;  // control written after the pulse: bit 0 cleared, probe bits kept
    };
    const Case cases[] = {{0xE0, 0x06}, {0xC0, 0x06}, {0x20, 0x00}, {0x1E, 0x00}};
    for (std::uint8_t valid : {0, 1}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(static_cast<int>(c.status));
            board.ClearLog();
            prvalid = valid;
            const Accesses expected =
                StrobeSequence(c.status, c.restored, 0x12345678u, 0x80000000u, 0xFFFFFF38u);
            board.Script(expected);
            readl3_latch1();
            EXPECT_EQ(board.log(), expected);
            EXPECT_EQ(xlatch1, 0x12345678);
            EXPECT_EQ(ylatch1, INT32_MIN);
            EXPECT_EQ(zlatch1, -200);
            EXPECT_EQ(prvalid, valid);
        }
    }
}

TEST_F(CounterTest, Readl3FillsTheLatch3CountsOnly) {
    xlatch1 = ylatch1 = zlatch1 = 5;
    const Accesses expected = StrobeSequence(0x00, 0x00, 1u, 2u, 0xFFFFFFFEu);
    board.Script(expected);
    readl3();
    EXPECT_EQ(board.log(), expected);
    EXPECT_EQ(xlatch3, 1);
    EXPECT_EQ(ylatch3, 2);
    EXPECT_EQ(zlatch3, -2);
    EXPECT_EQ(xlatch1 + ylatch1 + zlatch1, 15);
    EXPECT_EQ(prvalid, 0);
}

// ---- zero markers, beeper ------------------------------------------------------------------------------

TEST_F(CounterTest, ZeroMarkersSelectTheirAxis) {
    struct Case {
        std::uint8_t (*read)();
        int select;
    };
    const Case cases[] = {{xzero, 1}, {yzero, 2}, {zzero, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.select);
        board.ClearLog();
        const Accesses expected = {W(0, c.select), R(30, static_cast<std::uint8_t>(0xA0 + c.select))};
        board.Script(expected);
        EXPECT_EQ(c.read(), 0xA0 + c.select);
        EXPECT_EQ(board.log(), expected);
    }
}

TEST_F(CounterTest, BeeperWritesZeroToOffset8) {
    beeper();
    EXPECT_EQ(board.log(), (Accesses{W(8, 0)}));
}

}  // namespace
}  // namespace korvo::board::test
