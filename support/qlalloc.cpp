#include "support/qlalloc.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "support/paths.h"

using korvo::arena::kArenaSize;
using korvo::arena::kHeaderSize;
using korvo::arena::kHeapFrom;
using korvo::arena::kMaxPtr;
using korvo::arena::kMinBlock;
using korvo::arena::kMinSplit;

namespace {

// Allocator state. Only this module writes it; korvo::arena::Snapshot lets tests read it.
unsigned char *mem = nullptr;                    // arena start; null while the arena is off
std::int32_t *memlong = nullptr;                 // the arena as 32-bit words (block header words)
PtrEntry *ptrlist = nullptr;                     // descriptor table, kMaxPtr entries
int ptrct = 0;                                   // valid descriptors
int firstfree = 0;                               // no descriptor below this index is free
void *pmalloc = nullptr;                         // the last pointer handed out
std::FILE *fdbg = nullptr;                       // trace stream
unsigned char f[korvo::arena::kTraceTableSize];  // open-file trace table

const char *marker_path = korvo::paths::kZmalloc;

void *HeapMalloc(std::size_t size) {
    // calloc zero-fills; a request of 0 bytes still yields a distinct pointer.
    return std::calloc(size == 0 ? 1 : size, 1);
}

bool ArenaOn() {
    return mem != nullptr;
}

void ReleaseArena() {
    std::free(mem);
    std::free(ptrlist);
    mem = nullptr;
    memlong = nullptr;
    ptrlist = nullptr;
    ptrct = 0;
    firstfree = 0;
}

bool CreateArena() {
    auto *m = static_cast<unsigned char *>(std::malloc(kArenaSize));
    auto *p = static_cast<PtrEntry *>(std::malloc(sizeof(PtrEntry) * kMaxPtr));
    if (m == nullptr || p == nullptr) {
        std::free(m);
        std::free(p);
        return false;
    }
    mem = m;
    memlong = reinterpret_cast<std::int32_t *>(m);
    ptrlist = p;
    ptrlist[0] = PtrEntry{0, kArenaSize, 0};
    ptrct = 1;
    return true;
}

// The header word of the block at byte offset `off` (a multiple of 8 inside the arena).
std::int32_t &HeaderWord(std::int32_t off) {
    return memlong[off / 4];
}

// First fit from the hint, merging runs of free descriptors lazily. Returns the descriptor index or -1.
int FindFit(std::int32_t need) {
    int i = firstfree;
    while (i < ptrct) {
        if (ptrlist[i].inuse) {
            ++i;
            continue;
        }
        int next = i + 1;
        if (ptrlist[i].size < need) {
            // Grow block i over the free run that follows it; each merged descriptor becomes a placeholder
            // at the new end of the grown block.
            while (next < ptrct && !ptrlist[next].inuse) {
                ptrlist[i].size += ptrlist[next].size;
                ptrlist[next].size = 0;
                ++next;
            }
            // Every placeholder sits at the final end, where the next block starts.
            for (int k = i + 1; k < next; ++k)
                ptrlist[k].offset = ptrlist[i].offset + ptrlist[i].size;
        }
        if (ptrlist[i].size >= need) return i;
        i = next;
    }
    return -1;
}

void *ArenaMalloc(std::size_t size) {
    // Callers have checked that the rounded size is below kHeapFrom, so it fits an int32.
    std::int32_t need = static_cast<std::int32_t>((size + 7) / 8 * 8) + kHeaderSize;
    if (need < kMinBlock) need = kMinBlock;

    int i = FindFit(need);
    if (i < 0) return nullptr;

    std::int32_t rem = ptrlist[i].size - need;
    ptrlist[i].inuse = 1;
    ptrlist[i].size = need;
    HeaderWord(ptrlist[i].offset) = i;
    unsigned char *result = mem + ptrlist[i].offset + kHeaderSize;
    MallocAdjust(i, rem, 1);

    while (firstfree < ptrct && ptrlist[firstfree].inuse)
        ++firstfree;
    std::memset(result, 0, size);
    return result;
}

// Index of the descriptor in use at byte offset `off`, searched upwards from `from`; -1 when none.
int FindInUse(int from, std::int32_t off) {
    for (int i = from; i < ptrct; ++i) {
        if (ptrlist[i].offset > off) break;  // descriptors are in arena order
        if (ptrlist[i].inuse && ptrlist[i].offset == off && ptrlist[i].size > 0) return i;
    }
    return -1;
}

// Bytes the caller may use in the block at p (handed out by the arena or the heap), found without reading
// the block; 0 for an arena address that is not the start of a block in use.
std::size_t BlockBytes(const void *p) {
    if (!korvo::arena::Contains(p)) return ::malloc_usable_size(const_cast<void *>(p));
    auto off = static_cast<std::int32_t>(static_cast<const unsigned char *>(p) - mem) - kHeaderSize;
    if (off < 0 || off % 8 != 0) return 0;
    int index = FindInUse(0, off);
    return index < 0 ? 0 : static_cast<std::size_t>(ptrlist[index].size - kHeaderSize);
}

// True when `text` lies inside the block at p.
bool Inside(const char *text, const char *p) {
    auto t = reinterpret_cast<std::uintptr_t>(text);
    auto b = reinterpret_cast<std::uintptr_t>(p);
    return t >= b && t - b < BlockBytes(p);
}

}  // namespace

namespace korvo::arena {

View Snapshot() {
    return View{mem, ptrlist, ptrct, firstfree};
}

const char *Verify() {
    if (mem == nullptr) return nullptr;
    if (ptrct < 1 || ptrct > kMaxPtr) return "ptrct out of range";
    if (firstfree < 0 || firstfree > ptrct) return "firstfree out of range";
    if (ptrlist[0].offset != 0) return "descriptor 0 does not start the arena";
    for (int i = 0; i < ptrct; ++i) {
        const PtrEntry &d = ptrlist[i];
        if (d.inuse != 0 && d.inuse != 1) return "inuse is neither 0 nor 1";
        if (d.size < 0 || d.size % 8 != 0) return "size is not a multiple of 8";
        if (d.inuse && d.size < kMinBlock) return "block in use below the minimum size";
        if (!d.inuse && i < firstfree) return "free descriptor below firstfree";
        std::int32_t end = (i + 1 < ptrct) ? ptrlist[i + 1].offset : kArenaSize;
        if (d.offset < 0 || d.offset > kArenaSize - d.size || d.offset + d.size != end) {
            return "descriptors do not tile the arena";
        }
        if (d.inuse && (HeaderWord(d.offset) < 0 || HeaderWord(d.offset) > i))
            return "header word above index";
    }
    return nullptr;
}

bool Contains(const void *p) {
    if (mem == nullptr || p == nullptr) return false;
    // Compare as integers: relational comparison of unrelated pointers is unspecified.
    auto a = reinterpret_cast<std::uintptr_t>(p);
    auto start = reinterpret_cast<std::uintptr_t>(mem);
    return a >= start && a - start < static_cast<std::uintptr_t>(kArenaSize);
}

void ResetForTesting(bool on) {
    ReleaseArena();
    if (on) CreateArena();
}

void SetMarkerPathForTesting(const char *path) {
    marker_path = path ? path : korvo::paths::kZmalloc;
}

}  // namespace korvo::arena

void MallocInit() {
    struct stat sb;
    if (ArenaOn()) {
        // Blocks already handed out stay valid: the arena is never given back or replaced.
        std::printf("VX9 using modified Q&L memory allocation\n");
    } else if (::stat(marker_path, &sb) != 0 || !CreateArena()) {
        std::printf("VX9 using standard memory allocation\n");
        ReleaseArena();
    } else {
        std::printf("VX9 using modified Q&L memory allocation\n");
    }
    std::fflush(stdout);
    firstfree = 0;
}

void *MallocIt(const char *, const char *, std::size_t size) {
    void *p = nullptr;
    // Rounded up to 8 the size stays below kHeapFrom exactly when it is at most kHeapFrom - 8 (no overflow).
    if (ArenaOn() && size <= kHeapFrom - 8) p = ArenaMalloc(size);
    if (p == nullptr) p = HeapMalloc(size);
    pmalloc = p;
    return p;
}

void MallocAdjust(int index, int count, int mode) {
    if (!ArenaOn() || index < 0 || index >= ptrct) return;
    PtrEntry &d = ptrlist[index];
    if (mode == 0) {
        d.inuse = 0;
        ResetFirstFree(index);
        return;
    }
    if (count <= 0) return;
    if (index + 1 < ptrct && !ptrlist[index + 1].inuse) {
        ptrlist[index + 1].offset -= count;
        ptrlist[index + 1].size += count;
    } else if (count < kMinSplit || ptrct >= kMaxPtr) {
        d.size += count;
    } else {
        std::memmove(&ptrlist[index + 2], &ptrlist[index + 1],
                     sizeof(PtrEntry) * static_cast<std::size_t>(ptrct - index - 1));
        ptrlist[index + 1] = PtrEntry{d.offset + d.size, count, 0};
        ++ptrct;
    }
}

void ResetFirstFree(int index) {
    if (index >= 0 && firstfree > index) firstfree = index;
}

void FreeItPtr(const char *, const char *, void **p) {
    if (p == nullptr || *p == nullptr) return;
    if (!korvo::arena::Contains(*p)) {
        std::free(*p);
        *p = nullptr;
        return;
    }
    auto off = static_cast<std::int32_t>(static_cast<unsigned char *>(*p) - mem) - kHeaderSize;
    // Only a block start can match a descriptor; anything else was never handed out by the arena, and its
    // header word must not even be read.
    if (off < 0 || off % 8 != 0) return;
    int hint = HeaderWord(off);
    int index = (hint >= 0 && hint < ptrct) ? FindInUse(hint, off) : -1;
    // The hint may be stale or overwritten; a full search settles it. The header word itself is left
    // alone: for a stale pointer it may lie inside another caller's block.
    if (index < 0 && hint != 0) index = FindInUse(0, off);
    if (index < 0) return;
    MallocAdjust(index, 0, 0);
    *p = nullptr;
}

void FreeIt(const char *tag1, const char *tag2, void *p) {
    FreeItPtr(tag1, tag2, &p);
}

char *StrdupIt(const char *tag1, const char *tag2, char **p, const char *text) {
    if (text != nullptr && *p != nullptr && Inside(text, *p)) {
        // Copying a variable's own text (or a tail of it): copy before the old text is released.
        char *copy = static_cast<char *>(MallocIt(tag1, tag2, std::strlen(text) + 1));
        if (copy != nullptr) std::strcpy(copy, text);
        QLfreeptr(tag1, tag2, p);
        *p = copy;
        return *p;
    }
    QLfreeptr(tag1, tag2, p);
    if (text == nullptr) return nullptr;
    std::size_t n = std::strlen(text) + 1;
    *p = static_cast<char *>(MallocIt(tag1, tag2, n));
    if (*p != nullptr) std::memcpy(*p, text, n);
    return *p;
}

void QLmallocinit() {
    MallocInit();
}

void *QLmalloc(const char *tag1, const char *tag2, std::size_t size) {
    return MallocIt(tag1, tag2, size);
}

void QLfree(const char *tag1, const char *tag2, void *p) {
    FreeIt(tag1, tag2, p);
}

void QLfreeptr(const char *tag1, const char *tag2, void **p) {
    FreeItPtr(tag1, tag2, p);
}

void QLstrfree(const char *tag1, const char *tag2, char **p) {
    QLfreeptr(tag1, tag2, p);
}

char *QLstrdup(const char *tag1, const char *tag2, char **p, const char *text) {
    return StrdupIt(tag1, tag2, p, text);
}

char *QLstrdupInit(const char *tag1, const char *tag2, char **p, const char *text) {
    *p = nullptr;
    return StrdupIt(tag1, tag2, p, text);
}

void QLmalloctracefree() {}

void QLmalloctraceerror() {}

std::FILE *QLfopen(const char *, const char *path, const char *mode) {
    return std::fopen(path, mode);
}

int QLfclose(const char *, std::FILE *stream) {
    return stream ? std::fclose(stream) : EOF;
}

void QLfopeninit(const char *path) {
    if (fdbg != nullptr && fdbg != stderr) std::fclose(fdbg);
    fdbg = path ? std::fopen(path, "w") : nullptr;
    if (fdbg == nullptr) fdbg = stderr;
    std::memset(f, 0, sizeof f);
}
