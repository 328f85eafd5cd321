/*
 * Tests the command ring: putting and getting commands, moving the read position back, resetting,
 * the waiting flag and reading slots by absolute index, each against a fresh PrivateSystem. The
 * fixture views the ring's header through a second attachment. Put, Get and Pass move writer and
 * reader so that each case starts from a known header. Command numbers every slot with its put
 * count, so a slot_word read back shows which put wrote it. The last tests check that a corrupt
 * header, a failing lock or a missing attachment makes each operation refuse without changing
 * state.
 */
#include "ipc/ringman.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "ipc/codes.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "ipc/sysv.h"
#include "tests/ipc/private_system.h"

namespace sysv = korvo::sysv;

namespace {

CommandSlot Command(int n) {
    CommandSlot s{};
    s.slot_word = n;
    // The text is the number in four hex digits, so command 1 reads "X0001".
    std::snprintf(s.text, sizeof s.text, "X%04X", n);
    return s;
}

struct Header {
    int current, end, unread, wrapped;
    bool operator==(const Header &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Header &h) {
    return os << "{current " << h.current << ", end " << h.end << ", unread " << h.unread << ", wrapped "
              << h.wrapped << "}";
}

class RingTest : public ::testing::Test {
  protected:
    PrivateSystem sys;
    int puts = 0;

    // Cast writable so tests can plant values in slots and header words.
    RingBuffer *Ring() { return reinterpret_cast<RingBuffer *>(const_cast<unsigned char *>(sys.Raw(4))); }
    Header State() {
        const BufferHeader &h = Ring()->header;
        return {h.current_slot, h.end_slot, h.to_be_read, h.wrapped};
    }
    void Put(int n) {
        for (int i = 0; i < n; ++i) {
            const CommandSlot s = Command(puts++);
            ASSERT_EQ(PutNext(&s), 0) << "put " << i;
        }
    }
    void Get(int n) {
        CommandSlot s;
        for (int i = 0; i < n; ++i)
            ASSERT_GE(GetNext(&s), 0) << "get " << i;
    }
    // Writer and reader in step: n commands go in and are read.
    void Pass(int n) {
        for (int i = 0; i < n; ++i) {
            Put(1);
            Get(1);
        }
    }
};

}  // namespace

TEST_F(RingTest, AResetRingIsEmptyAndClearsTheJumpError) {
    // Both are dirtied first so the checks below prove ResetAll wrote them.
    cv->jump_error = -128;
    Ring()->slots[7].slot_word = 1234;
    ASSERT_EQ(ResetAll(), 0);
    CommandSlot s;
    EXPECT_EQ(GetNext(&s), kNothingToRead);
    EXPECT_EQ(GetCurrentSlotIndex(), kNothingToRead);
    EXPECT_EQ(GetEndSlotIndex(), 0);
    EXPECT_EQ(NumberToBeRead(), 0);
    EXPECT_EQ(GetWaiting(), 0);
    EXPECT_EQ(cv->jump_error, 0);
    // A reset slot's word is -1.
    EXPECT_EQ(Ring()->slots[7].slot_word, -1);
    // The header's waiting word is -1 after a reset, while GetWaiting reports 0.
    EXPECT_EQ(Ring()->header.waiting, -1);
    EXPECT_EQ(SemValue(sys.semid(kKeyRingSem)), 1);
    EXPECT_EQ(SemValue(SHMSYSsemid), 1);
}

TEST_F(RingTest, InitWritesTheHeaderWordsAtTheirOffsets) {
    const unsigned char *raw = sys.Raw(kKeyRingShm);
    std::int32_t w[8];
    std::memcpy(w, raw, sizeof w);
    EXPECT_EQ(w[0], sys.semid(kKeyRingSem));  // semid
    EXPECT_EQ(w[1], 150);                     // slot_count
    EXPECT_EQ(w[2], 0);                       // wrapped
    EXPECT_EQ(w[3], 0);                       // end_slot
    EXPECT_EQ(w[4], -1);                      // current_slot
    EXPECT_EQ(w[5], -1);                      // waiting
    EXPECT_EQ(w[6], 0);                       // to_be_read

    Put(2);
    std::int32_t word;
    // Slots are 184 bytes after the 32-byte header, with slot_word first and the text from byte 4,
    // so slot 1's text starts at 32 + 184 + 4.
    std::memcpy(&word, raw + 32 + 184 * 1, 4);
    EXPECT_EQ(word, 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(raw + 32 + 184 + 4), "X0001");
    std::memcpy(w, raw, sizeof w);
    // After two puts end_slot is 2, current_slot is 0 (the next slot to read) and two commands are
    // unread.
    EXPECT_EQ(w[3], 2);
    EXPECT_EQ(w[4], 0);
    EXPECT_EQ(w[6], 2);
}

TEST_F(RingTest, CommandsComeOutInOrder) {
    Put(1);
    // The first put moves current_slot from -1 to slot 0.
    EXPECT_EQ(State(), (Header{0, 1, 1, 0}));
    Put(2);
    for (int expect_left : {2, 1, 0}) {
        CommandSlot s{};
        // GetNext returns how many remain unread after this read, and the commands come back as 0,
        // 1 and 2.
        EXPECT_EQ(GetNext(&s), expect_left);
        EXPECT_EQ(s.slot_word, 2 - expect_left);
    }
    CommandSlot s;
    EXPECT_EQ(GetNext(&s), kNothingToRead);
}

TEST_F(RingTest, RefusesNewCommandsAtTheCutoff) {
    Put(CUTOFF);
    const Header full = State();
    const CommandSlot extra = Command(999);
    // At CUTOFF unread commands a put is refused and the header stays as it was. One read lowers
    // the count to CUTOFF - 1 and the put is accepted again.
    EXPECT_EQ(PutNext(&extra), kRingFull);
    EXPECT_EQ(State(), full);
    CommandSlot s;
    EXPECT_EQ(GetNext(&s), CUTOFF - 1);
    EXPECT_EQ(PutNext(&extra), 0);
}

TEST_F(RingTest, EndSlotWrapsAfterTheLastSlot) {
    // 149 commands passed in step leave reader and writer both at slot 149 with nothing unread.
    Pass(149);
    EXPECT_EQ(State(), (Header{149, 149, 0, 0}));
    Put(1);
    EXPECT_EQ(Ring()->slots[149].slot_word, 149);
    // Writing slot 149, the last, wraps end_slot to 0 and sets wrapped.
    EXPECT_EQ(State(), (Header{149, 0, 1, 1}));
    Put(1);
    EXPECT_EQ(Ring()->slots[0].slot_word, 150);
    Get(2);
    // The reader follows across the wrap to slot 1.
    EXPECT_EQ(State(), (Header{1, 1, 0, 1}));
}

struct SetIndexCase {
    const char *name;
    int passed;  // commands written and read before
    int unread;  // commands written after them and left unread
    int index;
    int result;
    Header after;  // unchanged on -9
};

class SetGetIndexTest : public RingTest, public ::testing::WithParamInterface<SetIndexCase> {};

TEST_P(SetGetIndexTest, MovesTheReadPositionBackOrRefuses) {
    const SetIndexCase &c = GetParam();
    Pass(c.passed);
    Put(c.unread);
    const Header before = State();
    EXPECT_EQ(SetGetIndex(c.index), c.result);
    EXPECT_EQ(State(), c.result == 0 ? c.after : before);
}

// Before a wrap, to_be_read becomes end_slot minus the index, so 10 - 4 = 6, and the current slot
// itself is refused. After a wrap the distance runs round the 150 slots: from end 5, index 100
// gives 5 - 100 + 150 = 55 and index 6 gives the largest, 149. With one unread, end is 6 and index
// 6 is refused.
INSTANTIATE_TEST_SUITE_P(Ring, SetGetIndexTest,
                         ::testing::Values(
                             // Before the first wrap only slots already read can be chosen.
                             SetIndexCase{"back_before_wrap", 10, 0, 4, 0, {4, 10, 6, 0}},
                             SetIndexCase{"current_before_wrap", 10, 0, 10, kRingBadIndex, {}},
                             SetIndexCase{"ahead_before_wrap", 10, 0, 12, kRingBadIndex, {}},
                             SetIndexCase{"first_slot", 10, 0, 0, 0, {0, 10, 10, 0}},
                             SetIndexCase{"negative", 10, 0, -1, kRingBadIndex, {}},
                             SetIndexCase{"past_the_slots", 10, 0, 150, kRingBadIndex, {}},
                             SetIndexCase{"nothing_put", 0, 0, 0, kRingBadIndex, {}},
                             // After a wrap the distance back runs round the ring.
                             SetIndexCase{"across_the_wrap", 155, 0, 100, 0, {100, 5, 55, 1}},
                             SetIndexCase{"almost_all_the_way", 155, 0, 6, 0, {6, 5, 149, 1}},
                             SetIndexCase{"one_too_many", 155, 1, 6, kRingBadIndex, {}},
                             SetIndexCase{"back_with_unread", 155, 3, 2, 0, {2, 8, 6, 1}}),
                         [](const auto &info) { return std::string(info.param.name); });

struct DecrementCase {
    const char *name;
    int passed;
    int unread;
    int gets_after;  // read some of the unread again
    int result;
    Header after;
};

class DecrementGetIndexTest : public RingTest, public ::testing::WithParamInterface<DecrementCase> {};

TEST_P(DecrementGetIndexTest, StepsBackOneSlotOrRefuses) {
    const DecrementCase &c = GetParam();
    Pass(c.passed);
    Put(c.unread);
    Get(c.gets_after);
    const Header before = State();
    EXPECT_EQ(DecrementGetIndex(), c.result);
    EXPECT_EQ(State(), c.result == 0 ? c.after : before);
}

// In one_back, five puts and three reads leave {3, 5, 2, 0}, and one step back gives {2, 5, 3, 0}.
// In over_the_wrap the read slot steps from 0 back to 149, raising unread from 2 to 3. The step is
// refused with nothing put, with everything read, or at slot 0 before any wrap.
INSTANTIATE_TEST_SUITE_P(Ring, DecrementGetIndexTest,
                         ::testing::Values(DecrementCase{"nothing_put", 0, 0, 0, kRingBadIndex, {}},
                                           DecrementCase{"everything_read", 7, 0, 0, kRingBadIndex, {}},
                                           DecrementCase{
                                               "first_slot_before_wrap", 0, 3, 0, kRingBadIndex, {}},
                                           DecrementCase{"one_back", 0, 5, 3, 0, {2, 5, 3, 0}},
                                           DecrementCase{"over_the_wrap", 150, 2, 0, 0, {149, 2, 3, 1}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RingTest, WaitingStaysSetUntilTheNextReset) {
    EXPECT_EQ(GetWaiting(), 0);
    // PutWaiting sets the flag; passing commands leaves it set, and only ResetAll clears it.
    EXPECT_EQ(PutWaiting(), 0);
    EXPECT_EQ(GetWaiting(), 1);
    Pass(3);
    EXPECT_EQ(GetWaiting(), 1);
    ASSERT_EQ(ResetAll(), 0);
    EXPECT_EQ(GetWaiting(), 0);
}

TEST_F(RingTest, GetAbsoluteCopiesAnySlotAndNothingOutsideThem) {
    Pass(3);
    CommandSlot s{};
    // Slot 1 holds command 1 from the passes; slot 149 was never written and still holds the -1
    // from initialisation.
    EXPECT_EQ(GetAbsolute(&s, 1), 0);
    EXPECT_EQ(s.slot_word, 1);
    EXPECT_EQ(GetAbsolute(&s, 149), 0);
    EXPECT_EQ(s.slot_word, -1);
    // Out-of-range indices, large ones included, are refused and the output keeps its 77.
    for (int bad : {-1, 150, 100000}) {
        CommandSlot untouched{};
        untouched.slot_word = 77;
        EXPECT_EQ(GetAbsolute(&untouched, bad), kRingBadIndex) << bad;
        EXPECT_EQ(untouched.slot_word, 77);
    }
}

// Another process may have written anything into the header; the ring then refuses to address a slot.
TEST_F(RingTest, ACorruptHeaderNeverAddressesOutsideTheSlots) {
    struct Case {
        const char *name;
        std::int32_t BufferHeader::*field;
        std::int32_t value;
    };
    // Each value breaks a rule the header must keep: indices from 0 to 149, current_slot no lower
    // than -1, to_be_read neither negative nor beyond the ring, and slot_count equal to
    // kRingSlots.
    const Case cases[] = {
        {"end_slot past the slots", &BufferHeader::end_slot, 150},
        {"end_slot negative", &BufferHeader::end_slot, -7},
        {"current_slot past the slots", &BufferHeader::current_slot, 100000},
        {"current_slot below -1", &BufferHeader::current_slot, -2},
        {"to_be_read negative", &BufferHeader::to_be_read, -1},
        {"to_be_read beyond the ring", &BufferHeader::to_be_read, 0x7fffffff},
        {"slot_count changed", &BufferHeader::slot_count, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Restored first because the last case changes slot_count, which would otherwise spoil the
        // next case's reset.
        Ring()->header.slot_count = kRingSlots;
        ASSERT_EQ(ResetAll(), 0);
        puts = 0;
        Put(2);
        Ring()->header.*c.field = c.value;
        const BufferHeader before = Ring()->header;
        const CommandSlot in = Command(5);
        CommandSlot out{};
        EXPECT_EQ(PutNext(&in), kRingFailed);
        EXPECT_EQ(GetNext(&out), kRingFailed);
        EXPECT_EQ(SetGetIndex(0), kRingFailed);
        EXPECT_EQ(DecrementGetIndex(), kRingFailed);
        // Each operation refused with kRingFailed, and the header is byte-identical to the
        // snapshot.
        EXPECT_EQ(std::memcmp(&before, &Ring()->header, sizeof before), 0);
        EXPECT_EQ(SemValue(sys.semid(kKeyRingSem)), 1) << "the lock is given back";
    }
}

TEST_F(RingTest, LockFailuresGiveMinus21) {
    Put(1);
    const Header before = State();
    CommandSlot s{};
    // The first semop call from here fails, so GetNext cannot take the lock and reads nothing.
    sysv::FailCall(sysv::Call::kSemop, 1, EINTR);
    EXPECT_EQ(GetNext(&s), kRingFailed);
    EXPECT_EQ(State(), before) << "nothing read when the lock cannot be taken";

    // Now the second semop, the release, fails after the read has happened: the header has moved
    // and s holds command 0, yet the result is still kRingFailed.
    sysv::FailCall(sysv::Call::kSemop, 2, EINVAL);
    EXPECT_EQ(GetNext(&s), kRingFailed);
    EXPECT_EQ(State(), (Header{1, 1, 0, 0})) << "a failed release comes after the change";
    EXPECT_EQ(s.slot_word, 0);
}

TEST(RingUnattachedTest, EveryOperationAnswersMinus21) {
    sysv::ClearFaults();
    CommandSlot s{};
    EXPECT_EQ(PutNext(&s), kRingFailed);
    EXPECT_EQ(GetNext(&s), kRingFailed);
    EXPECT_EQ(ResetAll(), kRingFailed);
    EXPECT_EQ(GetCurrentSlotIndex(), kRingFailed);
    EXPECT_EQ(GetEndSlotIndex(), kRingFailed);
    EXPECT_EQ(NumberToBeRead(), kRingFailed);
    EXPECT_EQ(SetGetIndex(0), kRingFailed);
    EXPECT_EQ(DecrementGetIndex(), kRingFailed);
    EXPECT_EQ(GetWaiting(), kRingFailed);
    EXPECT_EQ(PutWaiting(), kRingFailed);
    EXPECT_EQ(GetAbsolute(&s, 0), kRingFailed);
    // No semop call was made, so each operation gave up before the lock.
    EXPECT_EQ(sysv::CallCount(sysv::Call::kSemop), 0u);
    RemoveRing();  // harmless when not attached
}
