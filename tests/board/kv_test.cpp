// Board detection and homing against the recording fake board.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "board/channel.h"
#include "board/counter.h"
#include "board/kv.h"
#include "board/probe.h"
#include "tests/board/board_fixture.h"
#include "tests/board/fake_channel.h"

namespace korvo::board::test {
namespace {

// axinit with no errors and the control bits 0.
const Accesses kAxinit = {W(0, 1), R(24, 0), W(0, 2), R(24, 0), W(0, 3), R(24, 0),
                          W(0, 0), W(2, 0),  W(0, 4), R(0, 0),  W(2, 6)};

// Every case builds a new fake, so the channel starts closed. The expected sequence is the id read
// at offset 0, then axinit, then the memory-bit write: select 8 for 'M', 0 for 'E'.
TEST(IsKV, IdentifiesInitialisesRestoresTheMemoryBitAndCloses) {
    struct Case {
        std::uint8_t raw;
        int present;
        int memory_bit;
        std::uint8_t id;
        Accesses sequence;
    };
    const Case cases[] = {
        {0xB2, 1, 1, 'M', Concat({{R(0, 0xB2)}, kAxinit, {W(0, 8), W(2, 0)}})},
        {0xBA, 1, 0, 'E', Concat({{R(0, 0xBA)}, kAxinit, {W(0, 0), W(2, 0)}})},
        {0xFF, 0, 0, 0, {R(0, 0xFF)}},  // no board: no initialisation
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.raw));
        ResetBoardState();
        // Starting from the opposite value proves that IsKV stored the bit itself.
        memory_bit = 1 - c.memory_bit;
        FakeChannel board;
        board.Script(c.sequence);
        EXPECT_EQ(IsKV(), c.present);
        EXPECT_EQ(board.log(), c.sequence);
        EXPECT_EQ(KVid, c.id);
        // Without a board, memory_bit is not checked.
        if (c.present) {
            EXPECT_EQ(memory_bit, c.memory_bit);
        }
        EXPECT_FALSE(board.is_open());
        // IsKV closes the channel it opened, present or not.
        EXPECT_EQ(board.closes(), 1);
    }
}

TEST(IsKV, NoDeviceIsNoBoardAndLeavesTheChannelClosed) {
    ResetBoardState();
    FakeChannel board;
    board.Fail(FakeChannel::Op::kOpen, ENOENT);
    int present = 1;
    std::string out;
    // The open error text on stderr is swallowed; only stdout is compared.
    StderrOf([&] { out = StdoutOf([&] { present = IsKV(); }); });
    EXPECT_EQ(present, 0);
    EXPECT_EQ(out, "OpenImbed failed: -4\n");
    EXPECT_TRUE(board.log().empty());
    // The channel never opened, so a later read reports -8.
    EXPECT_EQ(StdoutOf([] { inp(768); }), "ReadChan error -8\n");
}

// OpenKV on a channel already open at the board's base returns 1 and runs axinit again without
// opening the device a second time.
TEST(OpenKV, InitialisesAgainWhenAlreadyOpenForTheBoard) {
    ResetBoardState();
    FakeChannel board;
    ASSERT_EQ(KVOpen(), 0);
    // Set beforehand so that axinit's clearing shows.
    mdone = mhit = prvalid = 1;
    board.Script(kAxinit);
    EXPECT_EQ(OpenKV(), 1);
    EXPECT_EQ(board.log(), kAxinit);
    EXPECT_EQ(board.opens(), 1);
    EXPECT_EQ(mdone | mhit | prvalid, 0);
}

// The channel is open at 769, so KVOpen gives -3 and OpenKV gives 0 without touching any register.
TEST(OpenKV, ChannelOpenForAnotherBaseIsNotTheBoard) {
    ResetBoardState();
    FakeChannel board;
    ASSERT_EQ(OpenImbed(769), 0);
    EXPECT_EQ(KVOpen(), -3);
    EXPECT_EQ(OpenKV(), 0);
    EXPECT_TRUE(board.log().empty());
}

TEST(OpenKV, DeviceThatDoesNotOpen) {
    ResetBoardState();
    FakeChannel board;
    board.Fail(FakeChannel::Op::kOpen, EACCES);
    int rc = 1;
    // The text after the colon is the system text for EACCES.
    EXPECT_EQ(StderrOf([&] { rc = OpenKV(); }), "/dev/imbed open error: Permission denied\n");
    EXPECT_EQ(rc, 0);
}

using KVDownTest = BoardTest;

TEST_F(KVDownTest, NoNewPressLeavesTheZeroMarkersAlone) {
    maus = 0xFF;  // as after axinit: a held button is no press
    board.Script({R(0, 0x08)});
    EXPECT_EQ(KVDown(), 0);
    EXPECT_EQ(board.log(), (Accesses{W(0, 4), R(0, 0x08)}));
    EXPECT_EQ(KVid, 0);
}

// The same 0x08 reading is a press when maus is 0x00, so maus decides what counts as new.
TEST_F(KVDownTest, DonePressReadsTheZeroMarkersAndMarksTheMachineHomed) {
    maus = 0x00;
    KVid = 'E';
    const Accesses expected = {W(0, 4), R(0, 0x08),                                        // the button scan
                               W(0, 1), R(30, 0),   W(0, 2), R(30, 0), W(0, 3), R(30, 0),  // zero markers
                               W(0, 8), W(2, 0)};                                          // memory bit set
    board.Script(expected);
    EXPECT_EQ(KVDown(), 1);
    EXPECT_EQ(board.log(), expected);
    EXPECT_EQ(mdone, 1);
    // KVid goes from 'E' to 'M' once homed.
    EXPECT_EQ(KVid, 'M');
    EXPECT_EQ(IsKVHomed(), 1);
    EXPECT_EQ(memory_bit, 1);
}

}  // namespace
}  // namespace korvo::board::test
