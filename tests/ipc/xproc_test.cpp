/*
 * Tests the cross-process flag words: a semaphore id at byte 0, 256 flag words from byte 4 and 128
 * value words from byte 1028 (4 + 4 × 256), all guarded by one semaphore. XprocAction validates
 * its arguments in a fixed order before taking the lock, then gets, sets, tests or waits on one
 * word. Parameterized suites cover the rejections and each operator's result and stored word.
 * Fixture tests cover ResetXPROC, a wait ended by another process, the trace lines printed when
 * debuglevel enables them, and lock or release failures. Without an attached area, calls fail once
 * their arguments pass.
 */
#include "ipc/xproc/xproc.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ipc/codes.h"
#include "ipc/sys_message.h"
#include "ipc/sysv.h"
#include "support/globals.h"
#include "tests/ipc/private_system.h"

namespace sysv = korvo::sysv;

namespace {

class XprocTestBase : public ::testing::Test {
  protected:
    // Each fixture instance gets fresh segments, so words start at zero and tests cannot see each
    // other's writes.
    PrivateSystem sys;
    XprocArea *Area() {
        // Raw returns const bytes; the cast lets tests plant and inspect words directly.
        return reinterpret_cast<XprocArea *>(const_cast<unsigned char *>(sys.Raw(kKeyXprocShm)));
    }
    // debuglevel is a global, so the trace test's setting is undone here.
    void TearDown() override { debuglevel = 0; }
};

struct ArgCase {
    const char *name;
    int dtype, ftype, index, oper, value;
    // result is the expected return code of XprocAction, not the result word.
    int result;
};

class XprocArgumentTest : public XprocTestBase, public ::testing::WithParamInterface<ArgCase> {};

}  // namespace

// Checks run in the order dtype, ftype, oper, value, index; the first failure answers, with no lock taken.
TEST_P(XprocArgumentTest, RejectsInTheFixedOrder) {
    const ArgCase &c = GetParam();
    // Resetting the counts makes the zero-semop check cover only this call.
    sysv::ClearFaults();
    // The sentinel -77 shows that a rejected call never writes the result word.
    int result = -77;
    EXPECT_EQ(XprocAction(c.dtype, c.ftype, c.index, c.oper, c.value, 0, &result), c.result);
    if (c.result != 0) {
        EXPECT_EQ(result, -77);
        EXPECT_EQ(sysv::CallCount(sysv::Call::kSemop), 0u);
    }
}

// "dtype_first" has every argument bad yet answers kXprocBadDtype. "set_value_before_index"
// rejects value 2 on a flag before the index 999. The range for value words is 0–255 (256 is
// refused, 255 is accepted). The ranges for index are 0–255 for flags and 0–127 for values.
INSTANTIATE_TEST_SUITE_P(Xproc, XprocArgumentTest,
                         ::testing::Values(ArgCase{"dtype_first", 2, 9, 999, 99, 999, kXprocBadDtype},
                                           ArgCase{"dtype_negative", -1, 0, 0, 0, 0, kXprocBadDtype},
                                           ArgCase{"ftype_before_oper", 0, 4, 999, 99, 999, kXprocBadFtype},
                                           ArgCase{"set_oper_before_value", 1, 0, 999, 4, 999, kXprocBadOper},
                                           ArgCase{"set_value_before_index", 0, 0, 999, 0, 2, kXprocBadValue},
                                           ArgCase{"test_oper_on_a_flag", 0, 2, 0, 2, 0, kXprocBadOper},
                                           ArgCase{"wait_oper_on_a_value", 1, 3, 0, 9, 0, kXprocBadOper},
                                           ArgCase{"test_value_range", 1, 2, 0, 8, 256, kXprocBadValue},
                                           ArgCase{"flag_index", 0, 0, 256, 0, 1, kXprocBadIndex},
                                           ArgCase{"value_index", 1, 1, 128, 0, 0, kXprocBadIndex},
                                           ArgCase{"negative_index", 1, 1, -1, 0, 0, kXprocBadIndex},
                                           ArgCase{"get_ignores_oper_and_value", 0, 1, 3, 99, -5, 0},
                                           ArgCase{"last_value", 1, 0, 127, 0, 255, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

struct OperCase {
    const char *name;
    int dtype, ftype, oper;
    int word, value;
    int result;      // result word
    // The result word is what XprocAction writes through its last argument.
    int word_after;  // the shared word afterwards
};

class XprocOperatorTest : public XprocTestBase, public ::testing::WithParamInterface<OperCase> {};

TEST_P(XprocOperatorTest, AppliesTheOperator) {
    const OperCase &c = GetParam();
    // This binds a reference to word 5 of the array that dtype selects, so the set-up and the
    // after-check use the same word.
    std::int32_t &word = c.dtype == 0 ? Area()->bit_flags[5] : Area()->byte_values[5];
    word = c.word;
    int result = -77;
    ASSERT_EQ(XprocAction(c.dtype, c.ftype, 5, c.oper, c.value, 0, &result), 0);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(word, c.word_after);
}

// Sets store and return the new word; for example, and gives 0xF0 & 0x3C = 0x30. Tests return 1 or
// 0 and leave the word alone. For all_bits, 200 is 0b11001000, so 192 (0b11000000) passes and 193
// fails on bit 0. no_bit gives 1 because 200 & 1 = 0. signed_compare shows that -1 < 0 is true.
INSTANTIATE_TEST_SUITE_P(
    Xproc, XprocOperatorTest,
    ::testing::Values(
        OperCase{"assign", 1, 0, 0, 17, 200, 200, 200}, OperCase{"and", 1, 0, 1, 0xF0, 0x3C, 0x30, 0x30},
        OperCase{"or", 1, 0, 2, 0xF0, 0x0F, 0xFF, 0xFF}, OperCase{"xor_sets_flag", 0, 0, 3, 0, 1, 1, 1},
        OperCase{"xor_clears_flag", 0, 0, 3, 1, 1, 0, 0}, OperCase{"get", 1, 1, 0, 99, 0, 99, 99},
        OperCase{"equal", 0, 2, 0, 1, 1, 1, 1}, OperCase{"differs", 0, 2, 1, 1, 1, 0, 1},
        OperCase{"greater", 1, 2, 2, 10, 9, 1, 10}, OperCase{"less", 1, 2, 3, 10, 9, 0, 10},
        OperCase{"at_least", 1, 2, 4, 10, 10, 1, 10}, OperCase{"at_most", 1, 2, 5, 10, 11, 1, 10},
        OperCase{"all_bits", 1, 2, 6, 200, 192, 1, 200}, OperCase{"not_all_bits", 1, 2, 6, 200, 193, 0, 200},
        OperCase{"some_bit", 1, 2, 7, 200, 12, 1, 200}, OperCase{"no_bit", 1, 2, 8, 200, 1, 1, 200},
        OperCase{"signed_compare", 1, 2, 3, -1, 0, 1, -1},
        OperCase{"wait_already_true", 0, 3, 0, 1, 1, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(XprocTestBase, ResetClearsEverythingButTheSemid) {
    const unsigned char *raw = sys.Raw(kKeyXprocShm);
    Area()->bit_flags[255] = 1;
    Area()->byte_values[127] = 255;
    ASSERT_EQ(ResetXPROC(), 0);
    std::int32_t semid;
    // Reset must keep the semaphore id at byte 0, or later calls could not lock.
    std::memcpy(&semid, raw, 4);
    EXPECT_EQ(semid, sys.semid(kKeyXprocSem));
    for (std::size_t off = 4; off < kXprocAreaSize; ++off)
        ASSERT_EQ(raw[off], 0) << off;

    int r;
    // After a reset, the words are usable again; the two stores land at 4 + 4 × 255 and 1028 + 4 ×
    // 127.
    ASSERT_EQ(XprocAction(0, 0, 255, 0, 1, 0, &r), 0);
    ASSERT_EQ(XprocAction(1, 0, 127, 0, 201, 0, &r), 0);
    std::int32_t flag255, value127;
    std::memcpy(&flag255, raw + 4 + 4 * 255, 4);
    std::memcpy(&value127, raw + 1028 + 4 * 127, 4);
    EXPECT_EQ(flag255, 1);
    EXPECT_EQ(value127, 201);
    // Flag 255 is also read through the pointer GetXprocAddr returns.
    EXPECT_EQ(GetXprocAddr()[255], 1);
}

TEST_F(XprocTestBase, AWaitEndsWhenAnotherProcessSetsTheFlag) {
    // The setter sets the flag only once the waiter has looked at it (taken the flag words' lock) after
    // the setter's own look: the wait has seen the flag clear.
    const int semid = sys.semid(kKeyXprocSem);
    // The child first does a get, becoming the semaphore's last pid. It then polls GETPID until
    // the parent's wait has taken the lock after it. Only then does it set flag 9. Exit codes 2
    // and 3 tell which step failed.
    const pid_t setter = ForkChild([semid] {
        int r;
        if (XprocAction(0, kXprocGet, 9, 0, 0, 0, &r) != 0) return 2;
        const pid_t waiter = getppid();
        for (int i = 0; i < 1000 && sysv::Semctl(semid, 0, GETPID) != waiter; ++i)
            usleep(10000);
        if (sysv::Semctl(semid, 0, GETPID) != waiter) return 3;
        return XprocAction(0, kXprocSet, 9, 0, 1, 0, &r);
    });
    int result = 0;
    // Waits on flag 9 for value 1 with a delay of 10.
    EXPECT_EQ(XprocAction(0, kXprocWait, 9, 0, 1, 10, &result), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(WaitChild(setter), 0);
    // After the wait, the lock is given back.
    EXPECT_EQ(SemValue(sys.semid(kKeyXprocSem)), 1);
}

TEST_F(XprocTestBase, TracesGoToStandardOutput) {
    // The 0x2000 bit enables the XPROC trace lines.
    debuglevel = 0x2000;
    int r = 0;
    testing::internal::CaptureStdout();
    // A rejected call prints only its ENTER line, with no SET or EXIT line.
    EXPECT_EQ(XprocAction(2, 0, 0, 0, 0, 3, &r), kXprocBadDtype);
    // An xor of 1 into the clear flag 4 gives 1, as the SET line shows.
    EXPECT_EQ(XprocAction(0, 0, 4, 3, 1, 0, &r), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "ENTER XPROC - dtype = 2; ftype = 0; index = 0; oper = 0; value = 0; delay = 3\n"
              "ENTER XPROC - dtype = 0; ftype = 0; index = 4; oper = 3; value = 1; delay = 0\n"
              " SET - oper = 3; result = 0; value = 1; RESULT = 1\n"
              "EXIT XPROC - result = 1\n");
}

TEST_F(XprocTestBase, LockFailuresGiveMinus226) {
    int r = 0;
    // Semop 1 is the lock; its failure leaves flag 1 untouched.
    sysv::FailCall(sysv::Call::kSemop, 1, EINTR);
    EXPECT_EQ(XprocAction(0, kXprocSet, 1, 0, 1, 0, &r), kXprocFailed);
    EXPECT_EQ(Area()->bit_flags[1], 0);
    // Semop 2 of the next call is the release, which fails after the store.
    sysv::FailCall(sysv::Call::kSemop, 2, EINVAL);
    EXPECT_EQ(XprocAction(0, kXprocSet, 1, 0, 1, 0, &r), kXprocFailed);
    EXPECT_EQ(Area()->bit_flags[1], 1) << "the set is stored before the release fails";
}

TEST(XprocUnattachedTest, FailsOnceTheArgumentsPass) {
    int r = 0;
    // No area is attached here: ftype 5 is still refused by validation, and a valid call then
    // fails with kXprocFailed.
    EXPECT_EQ(XprocAction(0, 5, 0, 0, 0, 0, &r), kXprocBadFtype);
    EXPECT_EQ(XprocAction(0, 1, 0, 0, 0, 0, &r), kXprocFailed);
    EXPECT_EQ(ResetXPROC(), kXprocFailed);
    EXPECT_EQ(GetXprocAddr(), nullptr);
}
