// Sequences of arena operations as the database and configuration modules make them: allocations of every
// size (arena and heap), releases through FreeIt and FreeItPtr, releases of addresses inside a block (which
// must be ignored), and string copies, also of a block's own tail. After every step the descriptor table
// must tile the arena, no two blocks handed out may overlap, and each block still holds what its owner
// wrote into it.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/qlalloc.h"

namespace {

constexpr int kMaxSteps = 200;
constexpr std::size_t kMaxLive = 600;

struct Block {
    unsigned char *p;
    std::size_t size;
    unsigned char fill;
};

[[noreturn]] void Broken(const char *what) {
    __builtin_printf("fuzz: invariant broken: %s\n", what);
    __builtin_trap();
}

void Fill(const Block &b) {
    std::memset(b.p, b.fill, b.size);
}

// Contents are compared for the arena's blocks after every step (the heap's are guarded by the sanitizer)
// and for all blocks at the end.
void Check(const std::vector<Block> &live, bool heap_too) {
    if (const char *fault = korvo::arena::Verify()) Broken(fault);
    std::vector<const Block *> sorted;
    for (const Block &b : live) {
        // Every byte equals the first (an overlapping compare), and the first is the owner's.
        if ((heap_too || korvo::arena::Contains(b.p)) && b.size > 0 &&
            (b.p[0] != b.fill || std::memcmp(b.p, b.p + 1, b.size - 1) != 0)) {
            Broken("a block lost what its owner wrote");
        }
        sorted.push_back(&b);
    }
    std::sort(sorted.begin(), sorted.end(), [](const Block *a, const Block *b) {
        return reinterpret_cast<std::uintptr_t>(a->p) < reinterpret_cast<std::uintptr_t>(b->p);
    });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto end = reinterpret_cast<std::uintptr_t>(sorted[i - 1]->p) + sorted[i - 1]->size;
        if (end > reinterpret_cast<std::uintptr_t>(sorted[i]->p)) Broken("two blocks overlap");
    }
    // Every arena block handed out is described as in use, and starts a descriptor (the table is in arena
    // order, so a binary search finds it).
    const korvo::arena::View v = korvo::arena::Snapshot();
    for (const Block &b : live) {
        if (!korvo::arena::Contains(b.p)) continue;
        const auto off = static_cast<std::int32_t>(b.p - v.mem) - korvo::arena::kHeaderSize;
        const PtrEntry *end = v.ptrlist + v.ptrct;
        const PtrEntry *d = std::lower_bound(v.ptrlist, end, off,
                                             [](const PtrEntry &e, std::int32_t o) { return e.offset < o; });
        bool found = false;
        for (; d != end && d->offset == off && !found; ++d)
            found = d->inuse == 1 && d->size > 0;
        if (!found) Broken("a live block is not in use in the table");
    }
}

std::size_t Size(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return in.ConsumeIntegralInRange<std::size_t>(0, 40);
        case 1:
            return in.ConsumeIntegralInRange<std::size_t>(0, 400);
        case 2:
            return in.ConsumeIntegralInRange<std::size_t>(0, 4000);
        default:  // around the limit where requests go to the heap
            if (in.ConsumeBool()) return in.ConsumeIntegralInRange<std::size_t>(0, 64);
            return korvo::arena::kHeapFrom - 16 + in.ConsumeIntegralInRange<std::size_t>(0, 24);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    korvo::arena::ResetForTesting(true);
    FuzzedDataProvider in(data, size);
    std::vector<Block> live;
    unsigned char next_fill = 1;

    for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
        const int op = in.ConsumeIntegralInRange<int>(0, 5);
        const std::size_t pick =
            live.empty() ? 0 : in.ConsumeIntegralInRange<std::size_t>(0, live.size() - 1);
        if (op == 0 || live.empty()) {
            if (live.size() >= kMaxLive) continue;
            const std::size_t n = Size(in);
            auto *p = static_cast<unsigned char *>(MallocIt("fuzz", "block", n));
            if (p == nullptr) Broken("no memory");
            for (std::size_t i = 0; i < n; ++i)
                if (p[i] != 0) Broken("memory not zero-filled");
            live.push_back(Block{p, n, next_fill++});
            if (next_fill == 0) next_fill = 1;
            Fill(live.back());
        } else if (op == 1) {
            FreeIt("fuzz", "block", live[pick].p);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
        } else if (op == 2) {
            void *p = live[pick].p;
            FreeItPtr("fuzz", "block", &p);
            if (p != nullptr) Broken("FreeItPtr left the pointer set");
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
        } else if (op == 3) {
            // An address inside a block, or just past its header, was never handed out: nothing happens.
            Block &b = live[pick];
            if (b.size < 2) continue;
            void *inside = b.p + in.ConsumeIntegralInRange<std::size_t>(1, b.size - 1);
            void *keep = inside;
            if (korvo::arena::Contains(b.p)) {
                FreeItPtr("fuzz", "inside", &inside);
                if (inside != keep) Broken("an address inside a block was released");
            }
        } else if (op == 4) {
            // A fresh text into a variable that holds no block yet, or that holds one.
            const std::string text = in.ConsumeRandomLengthString(300);
            char *var = nullptr;
            if (StrdupIt("fuzz", "text", &var, text.c_str()) == nullptr) Broken("no memory for a text");
            if (std::strcmp(var, text.c_str()) != 0) Broken("text not copied");
            const std::string other = in.ConsumeRandomLengthString(300);
            StrdupIt("fuzz", "text", &var, other.c_str());
            if (var == nullptr || std::strcmp(var, other.c_str()) != 0) Broken("text not replaced");
            const std::size_t n = std::strlen(var) + 1;
            live.push_back(Block{reinterpret_cast<unsigned char *>(var), n, next_fill++});
            if (next_fill == 0) next_fill = 1;
            Fill(live.back());
            live.back().p[n - 1] = 0;
            live.back().size = n - 1;
        } else {
            // A variable given a tail of its own text: the copy is made before the old text is released.
            Block b = live[pick];
            if (b.size == 0) continue;
            const std::size_t from = in.ConsumeIntegralInRange<std::size_t>(0, b.size - 1);
            b.p[b.size - 1] = 0;
            const std::string expect(reinterpret_cast<char *>(b.p) + from);
            char *var = reinterpret_cast<char *>(b.p);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
            if (StrdupIt("fuzz", "tail", &var, var + from) == nullptr) Broken("no memory for a tail");
            if (expect != var) Broken("tail not copied");
            live.push_back(Block{reinterpret_cast<unsigned char *>(var), expect.size(), next_fill++});
            if (next_fill == 0) next_fill = 1;
            Fill(live.back());
        }
        Check(live, false);
    }
    Check(live, true);
    for (const Block &b : live)
        FreeIt("fuzz", "block", b.p);
    if (const char *fault = korvo::arena::Verify()) Broken(fault);
    korvo::arena::ResetForTesting(false);
    return 0;
}
