// The device channel against a regular file (the file position is the port), a missing path, and the
// recording fake for the failures a file cannot produce.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "board/channel.h"
#include "tests/board/board_fixture.h"
#include "tests/board/fake_channel.h"

namespace korvo::board::test {
namespace {

// A temporary directory with a regular file standing in for the device.
class ChannelFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CloseImbed();
        char tmpl[] = "/tmp/korvo-channel-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        device_ = dir_ + "/imbed";
        int f = ::open(device_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(f, 0);
        ::close(f);
    }
    void TearDown() override {
        CloseImbed();
        ::unlink(device_.c_str());
        ::rmdir(dir_.c_str());
    }

    // Byte of the file at `offset`, read beside the channel.
    int FileByte(off_t offset) {
        int f = ::open(device_.c_str(), O_RDONLY);
        unsigned char b = 0;
        ssize_t n = ::pread(f, &b, 1, offset);
        ::close(f);
        return n == 1 ? b : -1;
    }

    std::string dir_, device_;
};

TEST_F(ChannelFileTest, BytesGoToTheirPortAndOnlyTheLowEightBitsAreWritten) {
    ASSERT_EQ(OpenImbedAt(device_.c_str(), 768), 0);
    std::string out = StdoutOf([] {
        WriteChan(770, 0x1FF);
        outp(776, 0x5A);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(FileByte(770), 0xFF);
    EXPECT_EQ(FileByte(776), 0x5A);
    EXPECT_EQ(FileByte(771), 0x00);
    EXPECT_EQ(ReadChan(770), 0xFF);
    EXPECT_EQ(inp(776), 0x5A);
    EXPECT_EQ(LastReadCount(), 1);
}

// No failure, but no byte either: the caller can tell this 0 from a register that reads 0.
TEST_F(ChannelFileTest, ReadingPastTheEndYieldsZeroWithoutError) {
    ASSERT_EQ(OpenImbedAt(device_.c_str(), 768), 0);
    std::uint8_t v = 1;
    EXPECT_EQ(StdoutOf([&] { v = ReadChan(4000); }), "");
    EXPECT_EQ(v, 0);
    EXPECT_EQ(LastReadCount(), 0);
}

TEST_F(ChannelFileTest, MissingDeviceGivesMinus4WithTheSystemText) {
    const std::string missing = dir_ + "/none";
    int rc = 0;
    std::string err = StderrOf([&] { rc = OpenImbedAt(missing.c_str(), 768); });
    EXPECT_EQ(rc, -4);
    EXPECT_EQ(err, "/dev/imbed open error: No such file or directory\n");
    // The channel stayed closed.
    EXPECT_EQ(StdoutOf([] { ReadChan(768); }), "ReadChan error -8\n");
}

TEST_F(ChannelFileTest, FailedPositioningAtOpenGivesMinus5AndLeavesTheChannelClosed) {
    int rc = 0;
    std::string err = StderrOf([&] { rc = OpenImbedAt(device_.c_str(), -1); });
    EXPECT_EQ(rc, -5);
    EXPECT_EQ(err, "/dev/imbed lseek error: Invalid argument\n");
    EXPECT_EQ(StdoutOf([] { WriteChan(768, 1); }), "WriteChan error -8\n");
    // Not half open: a later open for the board's base succeeds.
    EXPECT_EQ(OpenImbedAt(device_.c_str(), 768), 0);
}

TEST_F(ChannelFileTest, ClosedChannelIsHarmless) {
    std::uint8_t v = 1;
    EXPECT_EQ(StdoutOf([&] { v = ReadChan(768); }), "ReadChan error -8\n");
    EXPECT_EQ(v, 0);
    EXPECT_EQ(LastReadCount(), -1);
    EXPECT_EQ(StdoutOf([] { WriteChan(768, 3); }), "WriteChan error -8\n");
    EXPECT_EQ(CloseImbed(), 0);
    EXPECT_EQ(CloseImbed(), 0);
    EXPECT_EQ(StdoutOf([] { ReadChan(768); }), "ReadChan error -8\n");
}

TEST_F(ChannelFileTest, AfterCloseTheChannelOpensAgain) {
    ASSERT_EQ(OpenImbedAt(device_.c_str(), 768), 0);
    WriteChan(900, 7);
    EXPECT_EQ(CloseImbed(), 0);
    EXPECT_EQ(OpenImbedAt(device_.c_str(), 769), 0);  // a new base is fine once closed
    EXPECT_EQ(ReadChan(900), 7);
}

// A second open is 0 for the same base and -3 for another; neither opens the device again.
TEST(ChannelOpen, SecondOpenOpensNothing) {
    FakeChannel board;
    ASSERT_EQ(OpenImbed(768), 0);
    EXPECT_EQ(OpenImbed(768), 0);
    EXPECT_EQ(OpenImbed(769), -3);
    EXPECT_EQ(board.opens(), 1);
    // Still open for 768.
    EXPECT_EQ(StdoutOf([] { outp(768 + 8, 0); }), "");
    EXPECT_EQ(board.log(), (Accesses{W(8, 0)}));
    EXPECT_EQ(OpenImbed(769), -3);
}

// A failed access prints its code and yields 0; the channel stays open and the next access tries again.
TEST(ChannelFailure, FailedAccessesPrintTheirCode) {
    struct Case {
        FakeChannel::Op op;
        bool read;
        const char *line;
    };
    const Case cases[] = {
        {FakeChannel::Op::kSeek, true, "ReadChan error -5\n"},
        {FakeChannel::Op::kSeek, false, "WriteChan error -5\n"},
        {FakeChannel::Op::kRead, true, "ReadChan error -6\n"},
        {FakeChannel::Op::kWrite, false, "WriteChan error -7\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        FakeChannel board;
        ASSERT_EQ(OpenImbed(768), 0);
        board.Hold(768, 0x42);
        board.Fail(c.op, EIO);
        std::uint8_t v = 1;
        std::string out = StdoutOf([&] {
            if (c.read)
                v = inp(768);
            else
                outp(768, 0x42);
        });
        EXPECT_EQ(out, c.line);
        if (c.read) {
            EXPECT_EQ(v, 0);
        }
        EXPECT_TRUE(board.log().empty());
        board.Fail(c.op, 0);
        EXPECT_EQ(StdoutOf([&] { c.read ? (void)inp(768) : outp(768, 0x42); }), "");
        EXPECT_EQ(board.log(), (Accesses{c.read ? R(0, 0x42) : W(0, 0x42)}));
    }
}

TEST(ChannelText, CodesAndTheirTexts) {
    struct Case {
        int code;
        const char *text;
    };
    const Case cases[] = {
        {-1, "request timed out"},
        {-2, "address did not respond"},
        {-3, "can't open 2 imbed boards"},
        {-4, "unable to open device"},
        {-5, "unable to seek to address"},
        {-6, "read error"},
        {-7, "write error"},
        {-8, "device not opened"},
        {0, nullptr},
        {3, nullptr},
        {-9, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        if (c.text == nullptr)
            EXPECT_EQ(terror(c.code), nullptr);
        else
            EXPECT_STREQ(terror(c.code), c.text);
    }
}

}  // namespace
}  // namespace korvo::board::test
