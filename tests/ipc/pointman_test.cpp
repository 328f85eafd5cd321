/*
 * Tests the point buffer's put, get, withdraw, reset and index helpers, each test against a fresh
 * PrivateSystem. The fixture views the buffer's header through a second attachment of the same
 * segment, so each call's effect is checked on the shared header words and not only through return
 * values. Point stamps every record with its running put number, so Take can show which record
 * GetPoint delivered. The Header snapshot compares read slot, end slot, unread count and wrap flag
 * in one assertion.
 */
#include "ipc/pointman.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "ipc/codes.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "ipc/sysv.h"
#include "tests/ipc/private_system.h"

namespace sysv = korvo::sysv;

namespace {

// The stamp equals n, the running put count, so a stamp read back names the put that wrote it.
PointRecord Point(int n) {
    PointRecord p{};
    p.xyz[0] = n;
    p.xyz[1] = n + 0.5;
    p.xyz[2] = -n;
    p.ijk[2] = 1.0;
    p.stamp = static_cast<std::uint32_t>(n);
    return p;
}

struct Header {
    int current, end, unread, wrapped;
    bool operator==(const Header &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Header &h) {
    return os << "{current " << h.current << ", end " << h.end << ", unread " << h.unread << ", wrapped "
              << h.wrapped << "}";
}

class PointTest : public ::testing::Test {
  protected:
    PrivateSystem sys;
    // Keeps counting across Put calls, so stamps stay distinct within a test.
    int puts = 0;

    PointBuffer *Buffer() {
        return reinterpret_cast<PointBuffer *>(const_cast<unsigned char *>(sys.Raw(kKeyPointShm)));
    }
    Header State() {
        const BufferHeader &h = Buffer()->header;
        return {h.current_slot, h.end_slot, h.to_be_read, h.wrapped};
    }
    void Put(int n) {
        for (int i = 0; i < n; ++i) {
            const PointRecord p = Point(puts++);
            ASSERT_EQ(PutPoint(&p), 0);
        }
    }
    // The stamp of the point that GetPoint hands out next, and its result.
    std::pair<int, int> Take() {
        PointRecord p{};
        // The result is the number of points still unread after this one, e.g. 2 after taking the
        // first of three.
        const int r = GetPoint(&p);
        return {r, static_cast<int>(p.stamp)};
    }
};

}  // namespace

TEST_F(PointTest, AResetBufferIsEmptyAndSetsTheResetFlagByMode) {
    struct Case {
        std::int32_t mode;
        std::int32_t flag;
    };
    // puts is never reset here, so each case resets a buffer holding three more points. Only mode
    // 1 leaves the flag at 0.
    for (const Case c : {Case{0, 1}, Case{1, 0}, Case{2, 1}}) {
        Put(3);
        cv->pb_reset_mode = c.mode;
        // No case expects -5, so the check below proves ResetPB wrote the flag.
        cv->pb_reset_flag = -5;
        ASSERT_EQ(ResetPB(), 0);
        EXPECT_EQ(cv->pb_reset_flag, c.flag) << c.mode;
        PointRecord p;
        EXPECT_EQ(GetPoint(&p), kNothingToRead);
        EXPECT_EQ(GetCurrentSlotIndexPB(), kNothingToRead);
        EXPECT_EQ(NumberToBeReadPB(), 0);
        // After a reset no slot is current (-1), writing starts at slot 0 and nothing is unread.
        EXPECT_EQ(State(), (Header{-1, 0, 0, 0}));
        EXPECT_EQ(Buffer()->header.waiting, -1);
    }
    EXPECT_EQ(SemValue(SHMSYSsemid), 1) << "the control block's lock is not taken";
}

TEST_F(PointTest, PointRecordsLieInTheirSlotsByteForByte) {
    const unsigned char *raw = sys.Raw(kKeyPointShm);
    std::int32_t w[8];
    // The header takes the first 32 bytes; word 0 holds the buffer's semaphore id and word 1 the
    // slot count, 360.
    std::memcpy(w, raw, sizeof w);
    EXPECT_EQ(w[0], sys.semid(kKeyPointSem));
    EXPECT_EQ(w[1], 360);

    Put(2);
    // Slots are 64 bytes and follow the header, so slot 1 starts at 32 + 64. Point(1) stored xyz
    // {1, 1.5, -1} at 0, 8 and 16 and ijk from 24, with ijk[2] = 1.0 at 40.
    const unsigned char *slot1 = raw + 32 + 64;
    EXPECT_EQ(korvo::ipc::LoadF64(slot1 + 0), 1.0);
    EXPECT_EQ(korvo::ipc::LoadF64(slot1 + 8), 1.5);
    EXPECT_EQ(korvo::ipc::LoadF64(slot1 + 16), -1.0);
    EXPECT_EQ(korvo::ipc::LoadF64(slot1 + 40), 1.0);
    std::uint32_t stamp;
    std::memcpy(&stamp, slot1 + 56, 4);
    EXPECT_EQ(stamp, 1u);
    // These bytes carry no field and must be zero, matching the zero-initialised record.
    for (int off : {48, 49, 50, 51, 52, 53, 54, 55, 60, 61, 62, 63})
        EXPECT_EQ(slot1[off], 0) << off;
    std::memcpy(w, raw, sizeof w);
    EXPECT_EQ(w[3], 2);  // end_slot
    EXPECT_EQ(w[4], 0);  // current_slot
    EXPECT_EQ(w[6], 2);  // to_be_read
}

TEST_F(PointTest, PointsComeOutInOrder) {
    Put(3);
    // Each pair is {unread left, stamp}: three puts come out as stamps 0, 1 and 2, with 2, 1 and 0
    // left.
    EXPECT_EQ(Take(), std::make_pair(2, 0));
    // current_slot names the next slot to read, so it moves from 0 to 1 after the first take.
    EXPECT_EQ(GetCurrentSlotIndexPB(), 1);
    EXPECT_EQ(Take(), std::make_pair(1, 1));
    EXPECT_EQ(Take(), std::make_pair(0, 2));
    EXPECT_EQ(Take().first, kNothingToRead);
}

TEST_F(PointTest, AFullBufferDropsTheOldestUnreadPoint) {
    // The 360 slots hold at most 359 unread points, so after 359 puts end_slot is 359 and the
    // buffer is full.
    Put(359);
    EXPECT_EQ(State(), (Header{0, 359, 359, 0}));
    Put(1);  // drops point 0, writes slot 359
    // Reading moves past the dropped point to slot 1, end_slot wraps to 0 and wrapped is set,
    // while the unread count stays at 359.
    EXPECT_EQ(State(), (Header{1, 0, 359, 1}));
    EXPECT_EQ(Buffer()->slots[359].stamp, 359u);
    Put(1);  // drops point 1, writes slot 0
    EXPECT_EQ(State(), (Header{2, 1, 359, 1}));
    EXPECT_EQ(Buffer()->slots[0].stamp, 360u);
    // Points 0 and 1 were dropped, so the oldest left is stamp 2, with 358 behind it.
    EXPECT_EQ(Take(), std::make_pair(358, 2));
}

TEST_F(PointTest, FirstPointAfterAnOverflowIsTheSecondOnePut) {
    Put(360);
    // The 360th put dropped point 0, so stamp 1 comes first and 358 remain.
    EXPECT_EQ(Take(), std::make_pair(358, 1));
}

TEST_F(PointTest, ReadPointChecksTheIndexOnly) {
    Put(1);
    struct Case {
        int index;
        int result;
    };
    // Slot 359 was never written, yet reading it returns 0, because only the index range is
    // checked. A refused read leaves the output untouched.
    for (const Case c : {Case{-1, kPointNegIndex}, Case{360, kPointHighIndex}, Case{0, 0}, Case{359, 0}}) {
        PointRecord p{};
        p.stamp = 4242;
        EXPECT_EQ(ReadPoint(c.index, &p), c.result) << c.index;
        if (c.result != 0) {
            EXPECT_EQ(p.stamp, 4242u) << "nothing copied";
        }
    }
    ASSERT_NE(GetPointAddr(), nullptr);
    // GetPointAddr exposes the slots directly; slot 0 holds the single put's stamp 0.
    EXPECT_EQ(GetPointAddr()[0].stamp, 0u);
}

// Withdrawing the newest unread point leaves the read position where it is.
struct ClearCase {
    const char *name;
    int puts;
    int gets;
    Header after;
    int next_stamp;  // stamp GetPoint then yields, or -1 for nothing
};

class ClearLastHitTest : public PointTest, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ClearLastHitTest, WithdrawsOnlyTheNewestUnreadPoint) {
    const ClearCase &c = GetParam();
    Put(c.puts);
    for (int i = 0; i < c.gets; ++i)
        Take();
    // ClearLastHit returns 0 even when nothing is unread.
    EXPECT_EQ(ClearLastHit(), 0);
    EXPECT_EQ(State(), c.after);
    const auto [r, stamp] = Take();
    if (c.next_stamp < 0) {
        EXPECT_EQ(r, kNothingToRead);
    } else {
        EXPECT_EQ(stamp, c.next_stamp);
    }
}

// When points are unread, end_slot and to_be_read each drop by one, as in three_unread from {0, 3,
// 3, 0} to {0, 2, 2, 0}. With nothing unread the header stays as it was. In end_at_wrap, {1, 0,
// 359, 1} becomes {1, 359, 358, 1}.
INSTANTIATE_TEST_SUITE_P(Points, ClearLastHitTest,
                         ::testing::Values(
                             // Some points already taken: they are not delivered again.
                             ClearCase{"after_a_read", 3, 1, {1, 2, 1, 0}, 1},
                             ClearCase{"three_unread", 3, 0, {0, 2, 2, 0}, 0},
                             ClearCase{"everything_read", 3, 3, {3, 3, 0, 0}, -1},
                             ClearCase{"empty", 0, 0, {-1, 0, 0, 0}, -1},
                             // end_slot 0 after a wrap steps back to the last slot.
                             ClearCase{"end_at_wrap", 360, 0, {1, 359, 358, 1}, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PointTest, WithdrawnSlotIsWrittenByTheNextPut) {
    Put(3);
    Take();
    ASSERT_EQ(ClearLastHit(), 0);
    Put(1);  // stamp 3 goes where stamp 2 was
    // Stamp 2 is gone for good: the reader sees 1 and then its replacement, 3.
    EXPECT_EQ(Take(), std::make_pair(1, 1));
    EXPECT_EQ(Take(), std::make_pair(0, 3));
}

TEST_F(PointTest, ACorruptHeaderNeverAddressesOutsideTheSlots) {
    struct Case {
        const char *name;
        std::int32_t BufferHeader::*field;
        std::int32_t value;
    };
    // to_be_read 360 exceeds the 359 unread the buffer can hold, and current_slot -1 with two
    // points unread contradicts itself.
    const Case cases[] = {
        {"end_slot past the slots", &BufferHeader::end_slot, 360},
        {"current_slot past the slots", &BufferHeader::current_slot, 5000},
        {"current_slot below -1", &BufferHeader::current_slot, -9},
        {"to_be_read over 359", &BufferHeader::to_be_read, 360},
        {"to_be_read negative", &BufferHeader::to_be_read, -4},
        {"unread before any put", &BufferHeader::current_slot, -1},
        {"slot_count changed", &BufferHeader::slot_count, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The last case zeroes slot_count, so it is restored before the next reset. puts restarts
        // so that every case corrupts the same two-point state.
        Buffer()->header.slot_count = kPointSlots;
        ASSERT_EQ(ResetPB(), 0);
        puts = 0;
        Put(2);
        // The member pointer overwrites one field and leaves the rest of the valid header.
        Buffer()->header.*c.field = c.value;
        const BufferHeader before = Buffer()->header;
        const PointRecord in = Point(9);
        PointRecord out{};
        EXPECT_EQ(PutPoint(&in), kPointFailed);
        EXPECT_EQ(GetPoint(&out), kPointFailed);
        EXPECT_EQ(ClearLastHit(), kPointFailed);
        // Each operation refused with kPointFailed and left the header byte-identical and the
        // buffer's lock free.
        EXPECT_EQ(std::memcmp(&before, &Buffer()->header, sizeof before), 0);
        EXPECT_EQ(SemValue(sys.semid(kKeyPointSem)), 1);
    }
}

TEST_F(PointTest, LockFailureChangesNothing) {
    Put(1);
    const Header before = State();
    // The first semop call from here fails with EINTR, so PutPoint cannot take the lock and must
    // leave the header as it was.
    sysv::FailCall(sysv::Call::kSemop, 1, EINTR);
    const PointRecord p = Point(5);
    EXPECT_EQ(PutPoint(&p), kPointFailed);
    EXPECT_EQ(State(), before);
}

TEST(PointUnattachedTest, OperationsFailWithoutTouchingMemory) {
    // No fixture attaches a point segment here; faults are cleared so any failure comes only from
    // that state.
    sysv::ClearFaults();
    PointRecord p{};
    EXPECT_EQ(PutPoint(&p), kPointFailed);
    EXPECT_EQ(GetPoint(&p), kPointFailed);
    EXPECT_EQ(ResetPB(), kPointFailed);
    EXPECT_EQ(ClearLastHit(), kPointFailed);
    EXPECT_EQ(GetCurrentSlotIndexPB(), kPointFailed);
    EXPECT_EQ(NumberToBeReadPB(), 0);
    // A negative index is refused before attachment is checked, while index 5 reaches that check
    // and gives kPointFailed.
    EXPECT_EQ(ReadPoint(-1, &p), kPointNegIndex);
    EXPECT_EQ(ReadPoint(5, &p), kPointFailed);
    EXPECT_EQ(GetPointAddr(), nullptr);
    // No semop call was made, so every operation gave up before the lock.
    EXPECT_EQ(sysv::CallCount(sysv::Call::kSemop), 0u);
}
