// Tagged memory and file wrappers over an optional arena allocator.
//
// Every allocation and file open of the database and configuration modules goes through the QL wrappers.
// Each call carries tag texts that name the calling operation and the variable it serves; the tags are for
// tracing only and never change a result.
//
// Behind the memory wrappers sits an arena: one 400000-byte region carved into blocks through a table of
// descriptors. It is off unless MallocInit finds the marker file ZMALLOC; while it is off every request
// goes to the heap. Once on, it stays on for the rest of the process. Blocks from the heap and from the
// arena may be mixed freely: a release decides by address.
//
// A block handed out by the arena starts with a 4-byte header word (the index of its descriptor when it
// was handed out), 4 unused bytes, then the caller's memory. Blocks are multiples of 8 bytes, at least 32.
//
// Single-threaded: the allocator state is process-wide and unguarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One descriptor of the arena. Descriptors 0 .. ptrct-1 are in arena order and tile the arena without
// gaps; a free descriptor of size 0 is a placeholder left by a merge and starts where the next one starts.
struct PtrEntry {
    std::int32_t offset;  // byte offset of the block in the arena
    std::int32_t size;    // bytes, header included; 0 for a placeholder
    std::int32_t inuse;   // 1 handed out, 0 free
};
static_assert(sizeof(PtrEntry) == 12);
static_assert(offsetof(PtrEntry, offset) == 0);
static_assert(offsetof(PtrEntry, size) == 4);
static_assert(offsetof(PtrEntry, inuse) == 8);

namespace korvo::arena {

inline constexpr std::int32_t kArenaSize = 400000;     // bytes of the arena
inline constexpr int kMaxPtr = 5000;                   // descriptors in the table
inline constexpr std::size_t kHeapFrom = 40000;        // rounded requests this large go to the heap
inline constexpr std::int32_t kHeaderSize = 8;         // header word + 4 unused bytes
inline constexpr std::int32_t kMinBlock = 32;          // smallest block handed out
inline constexpr std::int32_t kMinSplit = 100;         // smaller remainders stay in the block
inline constexpr std::size_t kTraceTableSize = 24100;  // the open-file trace table zeroed by QLfopeninit

// Read-only view of the arena for tests and checkers. `mem` and `ptrlist` are null while the arena is off.
// The view is valid until the next allocator call that changes the table.
struct View {
    const unsigned char *mem;  // arena start
    const PtrEntry *ptrlist;   // descriptors 0 .. ptrct-1
    int ptrct;                 // descriptors in use by the table
    int firstfree;             // no descriptor below this index is free
};
View Snapshot();

// Checks the descriptor table after any sequence of operations: null when it is sound, else a short text
// naming the first fault. Sound means: 1 <= ptrct <= kMaxPtr; descriptor 0 starts at 0, each one starts
// where the one before ends, the last ends at kArenaSize; sizes are multiples of 8, blocks in use at
// least kMinBlock; inuse is 0 or 1; no free descriptor lies below firstfree (<= ptrct); the header word of
// every block in use is at most its index. An arena that is off is sound.
const char *Verify();

// True when p points into the arena (start <= p < start + kArenaSize).
bool Contains(const void *p);

// Test seam: discards the current arena (every block in it becomes invalid) and starts a fresh one, on
// (one free descriptor {0, kArenaSize, 0}) or off. Prints nothing. Not for production code.
void ResetForTesting(bool on);

// The marker path that MallocInit tests; defaults to korvo::paths::kZmalloc. Null restores the default.
// A test seam, so that most tests need no file under ROOT.
void SetMarkerPathForTesting(const char *path);

}  // namespace korvo::arena

// --- Allocator ---------------------------------------------------------------------------------------

// Switches the arena on when the marker file exists ("VX9 using modified Q&L memory allocation"), else
// reports standard allocation. An arena already on stays as it is, so no block handed out is lost.
void MallocInit();

// Zero-filled memory of `size` bytes, from the arena when it is on and the request fits, else from the
// heap. Null when the heap is exhausted (nothing is zero-filled then).
void *MallocIt(const char *tag1, const char *tag2, std::size_t size);

// Mode 1: places the `count` bytes just cut off block `index` by an allocation (grows a free neighbour,
// keeps a remainder below kMinSplit in the block, or splits off a new free descriptor); any other count
// breaks the tiling. Mode 0: marks `index` free and lowers the first-free hint. An index outside the
// table is ignored.
void MallocAdjust(int index, int count, int mode);

// Lowers the first-free hint to `index` when it is higher.
void ResetFirstFree(int index);

// Releases *p and sets *p to null. An arena address that matches no block in use (never handed out, or
// already released) is ignored and *p keeps its value. A null *p does nothing. A second release of an
// address is harmless only until the arena hands that address out again: it then releases the new
// owner's block.
void FreeItPtr(const char *tag1, const char *tag2, void **p);

// Releases p; the caller's variable is not touched.
void FreeIt(const char *tag1, const char *tag2, void *p);

// Releases *p, then stores in *p a fresh copy of `text` (null when no memory). Returns the new *p.
// A null text leaves *p null. When `text` lies inside the old block (a variable's own text or a tail of
// it) the copy is taken before the old block is released.
char *StrdupIt(const char *tag1, const char *tag2, char **p, const char *text);

// --- Wrappers ----------------------------------------------------------------------------------------

void QLmallocinit();
void *QLmalloc(const char *tag1, const char *tag2, std::size_t size);
void QLfree(const char *tag1, const char *tag2, void *p);
void QLfreeptr(const char *tag1, const char *tag2, void **p);
void QLstrfree(const char *tag1, const char *tag2, char **p);
// Releases the variable's old text first.
char *QLstrdup(const char *tag1, const char *tag2, char **p, const char *text);
// For a variable that holds no valid pointer yet: sets it to null first, so nothing is released.
char *QLstrdupInit(const char *tag1, const char *tag2, char **p, const char *text);

// Typed form of QLfreeptr for any pointer variable: releases and sets it to null.
template <typename T>
void QLfreeptr(const char *tag1, const char *tag2, T **p) {
    void *v = static_cast<void *>(*p);
    QLfreeptr(tag1, tag2, &v);
    *p = static_cast<T *>(v);
}

void QLmalloctracefree();
void QLmalloctraceerror();

// fopen / fclose behind a tag. QLfclose of null returns EOF and touches nothing.
std::FILE *QLfopen(const char *tag, const char *path, const char *mode);
int QLfclose(const char *tag, std::FILE *stream);

// Opens the trace stream: the file at `path` (mode "w"), or standard error when path is null or the open
// fails; clears the open-file trace table.
void QLfopeninit(const char *path);
