#include "support/qlalloc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Found by argument-dependent lookup, so they live beside PtrEntry.
bool operator==(const PtrEntry &a, const PtrEntry &b) {
    return a.offset == b.offset && a.size == b.size && a.inuse == b.inuse;
}

void PrintTo(const PtrEntry &d, std::ostream *os) {
    *os << "{" << d.offset << ", " << d.size << ", " << d.inuse << "}";
}

namespace {

using korvo::arena::kArenaSize;

std::vector<PtrEntry> Descriptors() {
    korvo::arena::View v = korvo::arena::Snapshot();
    return std::vector<PtrEntry>(v.ptrlist, v.ptrlist + v.ptrct);
}

const unsigned char *ArenaStart() {
    return korvo::arena::Snapshot().mem;
}

std::int32_t HeaderWordAt(std::int32_t offset) {
    std::int32_t w;
    std::memcpy(&w, ArenaStart() + offset, sizeof w);
    return w;
}

bool AllBytesAre(const void *p, std::size_t n, unsigned char value) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < n; ++i) {
        if (b[i] != value) return false;
    }
    return true;
}

// A fresh arena, switched on without the marker file; switched off again afterwards.
class ArenaOn : public testing::Test {
  protected:
    void SetUp() override { korvo::arena::ResetForTesting(true); }
    void TearDown() override {
        EXPECT_EQ(korvo::arena::Verify(), nullptr);
        korvo::arena::ResetForTesting(false);
    }
    void *Take(std::size_t size) { return QLmalloc("ArenaTest", "block", size); }
};

TEST(ArenaOff, HeapServesZeroFilledMemoryAndReleaseClearsTheVariable) {
    korvo::arena::ResetForTesting(false);
    void *p = QLmalloc("Test", "p", 10);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(korvo::arena::Contains(p));
    EXPECT_TRUE(AllBytesAre(p, 10, 0));
    QLfreeptr("Test", "p", &p);
    EXPECT_EQ(p, nullptr);
    QLfreeptr("Test", "p", &p);  // a null variable: nothing happens
    EXPECT_EQ(p, nullptr);
}

// Request size -> block size taken from the arena, or 0 when the heap serves it.
struct SizeCase {
    std::size_t request;
    std::int32_t block;
};

class ArenaSizes : public ArenaOn, public testing::WithParamInterface<SizeCase> {};

TEST_P(ArenaSizes, RoundsToEightPlusHeaderWithAMinimumOf32) {
    const SizeCase c = GetParam();
    void *p = Take(c.request);
    ASSERT_NE(p, nullptr);
    if (c.block == 0) {
        EXPECT_FALSE(korvo::arena::Contains(p));
        EXPECT_EQ(Descriptors(), (std::vector<PtrEntry>{{0, kArenaSize, 0}}));
    } else {
        EXPECT_EQ(p, ArenaStart() + 8);
        EXPECT_EQ(Descriptors(),
                  (std::vector<PtrEntry>{{0, c.block, 1}, {c.block, kArenaSize - c.block, 0}}));
    }
    EXPECT_TRUE(AllBytesAre(p, c.request, 0));
    QLfree("Test", "p", p);
}

INSTANTIATE_TEST_SUITE_P(Requests, ArenaSizes,
                         testing::Values(SizeCase{0, 32}, SizeCase{1, 32}, SizeCase{24, 32}, SizeCase{25, 40},
                                         SizeCase{39992, 40000}, SizeCase{39993, 0}, SizeCase{1000000, 0}),
                         [](const testing::TestParamInfo<SizeCase> &info) {
                             return "Bytes" + std::to_string(info.param.request);
                         });

TEST_F(ArenaOn, FirstRequestTakesTheArenaStartWithHeaderWordZero) {
    void *p = Take(24);
    EXPECT_EQ(p, ArenaStart() + 8);
    EXPECT_EQ(HeaderWordAt(0), 0);
    EXPECT_EQ(Descriptors(), (std::vector<PtrEntry>{{0, 32, 1}, {32, 399968, 0}}));
    EXPECT_EQ(korvo::arena::Snapshot().firstfree, 1);
}

TEST_F(ArenaOn, MergesFreeNeighboursAndHandsTheRemainderToThePlaceholder) {
    void *a = Take(24);
    void *b = Take(24);
    void *c = Take(24);
    QLfree("Test", "a", a);
    QLfree("Test", "b", b);
    EXPECT_EQ(korvo::arena::Snapshot().firstfree, 0);

    void *d = Take(40);
    EXPECT_EQ(d, ArenaStart() + 8);
    EXPECT_EQ(Descriptors(), (std::vector<PtrEntry>{{0, 48, 1}, {48, 16, 0}, {64, 32, 1}, {96, 399904, 0}}));
    EXPECT_EQ(HeaderWordAt(64), 2);  // c keeps its block
    EXPECT_NE(c, nullptr);
}

TEST_F(ArenaOn, MergeOfSeveralFreeBlocksLeavesEveryPlaceholderAtTheEnd) {
    void *a = Take(24);
    void *b = Take(24);
    void *c = Take(24);
    void *d = Take(24);
    QLfree("Test", "a", a);
    QLfree("Test", "b", b);
    QLfree("Test", "c", c);

    void *e = Take(72);  // need 80: merges 0, 1 and 2 into 96 bytes, 16 left over
    EXPECT_EQ(e, ArenaStart() + 8);
    EXPECT_EQ(Descriptors(),
              (std::vector<PtrEntry>{{0, 80, 1}, {80, 16, 0}, {96, 0, 0}, {96, 32, 1}, {128, 399872, 0}}));
    EXPECT_NE(d, nullptr);
}

// A free block of 200 bytes followed by a block in use; a fit leaving `rem` bytes.
struct SplitCase {
    std::size_t request;
    std::vector<PtrEntry> after;
};

class ArenaSplit : public ArenaOn, public testing::WithParamInterface<SplitCase> {};

TEST_P(ArenaSplit, SmallRemaindersStayInTheBlockLargerOnesAreSplitOff) {
    void *first = Take(192);  // block of 200
    void *guard = Take(24);   // in use right after it
    QLfree("Test", "first", first);
    void *p = Take(GetParam().request);
    EXPECT_EQ(p, ArenaStart() + 8);
    EXPECT_EQ(Descriptors(), GetParam().after);
    EXPECT_NE(guard, nullptr);
}

// Remainders are multiples of 8: 96 is the largest kept below the limit of 100, 104 the smallest split.
INSTANTIATE_TEST_SUITE_P(
    Remainders, ArenaSplit,
    testing::Values(SplitCase{96, {{0, 200, 1}, {200, 32, 1}, {232, 399768, 0}}},  // need 104, rem 96
                    SplitCase{88, {{0, 96, 1}, {96, 104, 0}, {200, 32, 1}, {232, 399768, 0}}}
                    // need 96, rem 104
                    ));

TEST_F(ArenaOn, ReleaseFindsABlockWhoseDescriptorMovedUp) {
    void *first = Take(192);
    void *second = Take(24);  // descriptor 1, header word 1
    QLfree("Test", "first", first);
    Take(88);  // splits: a descriptor is inserted at 1, second moves to 2
    ASSERT_EQ(Descriptors()[2], (PtrEntry{200, 32, 1}));
    EXPECT_EQ(HeaderWordAt(200), 1);

    QLfreeptr("Test", "second", &second);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(Descriptors()[2], (PtrEntry{200, 32, 0}));
}

TEST_F(ArenaOn, ReleasedBlockIsReusedZeroFilled) {
    auto *p = static_cast<unsigned char *>(Take(24));
    std::memset(p, 0xff, 24);
    QLfree("Test", "p", p);
    auto *q = static_cast<unsigned char *>(Take(20));
    EXPECT_EQ(q, p);
    EXPECT_TRUE(AllBytesAre(q, 20, 0));
}

TEST_F(ArenaOn, FreeKeepsTheVariableFreePtrClearsIt) {
    void *p = Take(24);
    void *keep = p;
    QLfree("Test", "p", p);
    EXPECT_EQ(p, keep);
    EXPECT_EQ(Descriptors()[0].inuse, 0);

    void *q = Take(24);
    QLfreeptr("Test", "q", &q);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(Descriptors()[0].inuse, 0);
}

TEST_F(ArenaOn, HeapPointersAreReturnedToTheHeap) {
    void *big = Take(50000);
    ASSERT_FALSE(korvo::arena::Contains(big));
    void *small = Take(24);
    QLfreeptr("Test", "big", &big);  // LeakSanitizer would report it if it stayed allocated
    EXPECT_EQ(big, nullptr);
    EXPECT_EQ(Descriptors()[0], (PtrEntry{0, 32, 1}));
    QLfree("Test", "small", small);
}

// Releases of arena addresses that no block in use starts at: each is ignored, keeps the variable and
// leaves every byte of the arena and the table as it was.
TEST_F(ArenaOn, ReleaseOfAnAddressNotHandedOutChangesNothing) {
    auto *a = static_cast<unsigned char *>(Take(56));  // block {0, 64}
    auto *b = static_cast<unsigned char *>(Take(24));  // block {64, 32}
    std::memset(a, 0xab, 56);
    std::memset(b, 0xcd, 24);
    const unsigned char *start = ArenaStart();
    const std::vector<PtrEntry> table = Descriptors();

    struct Case {
        const char *what;
        void *p;
    };
    const Case cases[] = {
        {"arena start (before any header)", const_cast<unsigned char *>(start)},
        {"inside a header", const_cast<unsigned char *>(start) + 4},
        {"misaligned", a + 3},
        {"aligned, inside a block's data", a + 24},
        {"start of the free remainder", const_cast<unsigned char *>(start) + 96 + 8},
        {"last byte of the arena", const_cast<unsigned char *>(start) + kArenaSize - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        void *p = c.p;
        QLfreeptr("Test", "p", &p);
        EXPECT_EQ(p, c.p);
        EXPECT_EQ(Descriptors(), table);
        EXPECT_TRUE(AllBytesAre(a, 56, 0xab));
        EXPECT_TRUE(AllBytesAre(b, 24, 0xcd));
    }
}

TEST_F(ArenaOn, SecondReleaseOfAMergedAndReusedBlockLeavesItsNewOwnerAlone) {
    void *a = Take(24);
    void *b = Take(24);  // block at 32; its header word will lie in the merged block's data
    void *c = Take(24);
    QLfree("Test", "a", a);
    QLfree("Test", "b", b);
    auto *d = static_cast<unsigned char *>(Take(40));  // merges a and b: {0, 48} in use
    std::memset(d, 0x5a, 40);
    const std::vector<PtrEntry> table = Descriptors();

    void *stale = b;
    QLfreeptr("Test", "b", &stale);  // released twice
    EXPECT_EQ(stale, b);
    EXPECT_EQ(Descriptors(), table);
    EXPECT_TRUE(AllBytesAre(d, 40, 0x5a));

    QLfree("Test", "c", c);
    QLfree("Test", "c", c);  // released twice: ignored
    EXPECT_EQ(Descriptors()[2], (PtrEntry{64, 32, 0}));
}

TEST_F(ArenaOn, FullDescriptorTableKeepsRemaindersInTheBlockThenTheHeapServes) {
    std::vector<void *> blocks;
    for (int i = 0; i < korvo::arena::kMaxPtr - 1; ++i)
        blocks.push_back(Take(24));
    ASSERT_EQ(korvo::arena::Snapshot().ptrct, korvo::arena::kMaxPtr);

    // The last descriptor holds the rest of the arena; with no room to split, the block takes it all.
    void *last = Take(24);
    const std::int32_t rest_offset = (korvo::arena::kMaxPtr - 1) * 32;
    EXPECT_EQ(last, ArenaStart() + rest_offset + 8);
    EXPECT_EQ(Descriptors().back(), (PtrEntry{rest_offset, kArenaSize - rest_offset, 1}));

    void *heap = Take(24);
    EXPECT_FALSE(korvo::arena::Contains(heap));
    QLfree("Test", "heap", heap);
    QLfree("Test", "last", last);
    for (void *p : blocks)
        QLfree("Test", "p", p);
}

TEST_F(ArenaOn, FullArenaFallsBackToTheHeap) {
    std::vector<void *> blocks;
    for (int i = 0; i < 10; ++i)
        blocks.push_back(Take(39992));  // 10 x 40000 bytes: the whole arena
    EXPECT_EQ(korvo::arena::Snapshot().firstfree, korvo::arena::Snapshot().ptrct);
    void *p = Take(8);
    EXPECT_FALSE(korvo::arena::Contains(p));
    QLfree("Test", "p", p);
    for (void *b : blocks) {
        EXPECT_TRUE(korvo::arena::Contains(b));
        QLfree("Test", "b", b);
    }
}

TEST_F(ArenaOn, StrdupReleasesTheOldCopyStrdupInitNever) {
    char *s = nullptr;
    ASSERT_STREQ(QLstrdup("Test", "s", &s, "first"), "first");
    char *old = s;
    QLstrdup("Test", "s", &s, "second one");
    EXPECT_STREQ(s, "second one");
    EXPECT_EQ(s, old);  // the old copy was released first, so its block serves the new one
    EXPECT_EQ(Descriptors(), (std::vector<PtrEntry>{{0, 32, 1}, {32, kArenaSize - 32, 0}}));

    // Copying the variable's own text (here a tail of it) must not read released memory.
    QLstrdup("Test", "s", &s, s + 7);
    EXPECT_STREQ(s, "one");

    char *fresh = reinterpret_cast<char *>(static_cast<std::uintptr_t>(0x1));  // no valid pointer yet
    QLstrdupInit("Test", "fresh", &fresh, "x");
    EXPECT_STREQ(fresh, "x");

    EXPECT_EQ(QLstrdup("Test", "s", &s, nullptr), nullptr);
    EXPECT_EQ(s, nullptr);
    QLstrfree("Test", "fresh", &fresh);
    EXPECT_EQ(fresh, nullptr);
}

TEST(ArenaStrdup, WorksOnTheHeapToo) {
    korvo::arena::ResetForTesting(false);
    char *s = nullptr;
    QLstrdupInit("Test", "s", &s, "text");
    QLstrdup("Test", "s", &s, s);
    EXPECT_STREQ(s, "text");
    QLstrfree("Test", "s", &s);
    EXPECT_EQ(s, nullptr);
}

// Random sequences of the four operations: after every step the table tiles the arena, and every live
// block still holds the bytes written into it (no two live blocks overlap).
TEST_F(ArenaOn, RandomSequencesKeepTheTableSoundAndBlocksApart) {
    struct Live {
        unsigned char *p;
        std::size_t n;
        unsigned char fill;
    };
    std::mt19937 rng(12345);
    std::vector<Live> live;
    for (int step = 0; step < 20000; ++step) {
        const unsigned op = rng() % 8;
        if (op < 4 || live.empty()) {
            static const std::size_t kSizes[] = {0, 1, 8, 24, 25, 100, 500, 4000, 39992, 45000};
            std::size_t n = kSizes[rng() % std::size(kSizes)];
            auto *p = static_cast<unsigned char *>(Take(n));
            ASSERT_NE(p, nullptr);
            ASSERT_TRUE(AllBytesAre(p, n, 0));
            auto fill = static_cast<unsigned char>(step);
            std::memset(p, fill, n);
            live.push_back({p, n, fill});
        } else if (op < 7) {
            std::size_t k = rng() % live.size();
            ASSERT_TRUE(AllBytesAre(live[k].p, live[k].n, live[k].fill)) << "step " << step;
            void *v = live[k].p;
            if (op == 4) {
                QLfree("Test", "v", v);
            } else {
                QLfreeptr("Test", "v", &v);
                ASSERT_EQ(v, nullptr);
            }
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
        } else {
            std::size_t k = rng() % live.size();
            char *s = reinterpret_cast<char *>(live[k].p);
            std::string text(rng() % 60, 'q');
            QLstrdup("Test", "s", &s, text.c_str());
            ASSERT_STREQ(s, text.c_str());
            std::size_t n = text.size() + 1;
            std::memset(s, static_cast<unsigned char>(step), n);
            live[k] = {reinterpret_cast<unsigned char *>(s), n, static_cast<unsigned char>(step)};
        }
        const char *fault = korvo::arena::Verify();
        ASSERT_EQ(fault, nullptr) << fault << " after step " << step;
    }
    for (const Live &l : live) {
        EXPECT_TRUE(AllBytesAre(l.p, l.n, l.fill));
        QLfree("Test", "l", l.p);
    }
}

class MallocInitMarker : public testing::Test {
  protected:
    void SetUp() override {
        korvo::arena::ResetForTesting(false);
        marker_ = testing::TempDir() + "ZMALLOC." + std::to_string(::getpid());
        std::remove(marker_.c_str());
        korvo::arena::SetMarkerPathForTesting(marker_.c_str());
    }
    void TearDown() override {
        std::remove(marker_.c_str());
        korvo::arena::SetMarkerPathForTesting(nullptr);
        korvo::arena::ResetForTesting(false);
    }
    std::string marker_;
};

TEST_F(MallocInitMarker, WithoutTheMarkerTheHeapServes) {
    testing::internal::CaptureStdout();
    QLmallocinit();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "VX9 using standard memory allocation\n");
    EXPECT_EQ(korvo::arena::Snapshot().mem, nullptr);
    EXPECT_EQ(korvo::arena::Snapshot().ptrct, 0);
}

TEST_F(MallocInitMarker, TheMarkerSwitchesTheArenaOnForGood) {
    std::FILE *m = std::fopen(marker_.c_str(), "w");
    ASSERT_NE(m, nullptr);
    std::fclose(m);  // an empty marker counts: only its existence matters

    testing::internal::CaptureStdout();
    QLmallocinit();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "VX9 using modified Q&L memory allocation\n");
    EXPECT_EQ(Descriptors(), (std::vector<PtrEntry>{{0, kArenaSize, 0}}));

    // A second initialisation, even without the marker, keeps the arena and the blocks in it.
    auto *p = static_cast<char *>(QLmalloc("Test", "p", 24));
    std::strcpy(p, "kept");
    std::remove(marker_.c_str());
    testing::internal::CaptureStdout();
    MallocInit();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(korvo::arena::Contains(p));
    EXPECT_STREQ(p, "kept");
    EXPECT_EQ(Descriptors()[0], (PtrEntry{0, 32, 1}));
    QLfreeptr("Test", "p", &p);
    EXPECT_EQ(p, nullptr);
}

TEST(QLFiles, OpenCloseAndTraceStream) {
    const std::string path = testing::TempDir() + "qlfiles." + std::to_string(::getpid());
    EXPECT_EQ(QLfopen("Test", (path + ".missing").c_str(), "r"), nullptr);
    EXPECT_EQ(QLfclose("Test", nullptr), EOF);

    std::FILE *w = QLfopen("Test", path.c_str(), "w");
    ASSERT_NE(w, nullptr);
    std::fputs("old", w);
    EXPECT_EQ(QLfclose("Test", w), 0);

    QLfopeninit(path.c_str());  // opened for writing: truncated
    std::FILE *r = QLfopen("Test", path.c_str(), "r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::fgetc(r), EOF);
    QLfclose("Test", r);

    QLfopeninit(nullptr);  // back to standard error; the file stream is closed
    QLmalloctracefree();
    QLmalloctraceerror();
    std::remove(path.c_str());
}

}  // namespace
