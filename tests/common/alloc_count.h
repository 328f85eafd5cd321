// Allocation counting for the benchmark and for tests that show a path allocates nothing (alloc_count.cpp,
// or alloc_none.cpp in the sanitizer build, whose allocator cannot be replaced). Linking the library
// `korvo_alloc_count` replaces the program's malloc.
#pragma once

// True when allocations are counted.
bool korvo_alloc_counting();
// Allocations (malloc, calloc, realloc, the aligned ones, and so operator new) since the start.
unsigned long korvo_alloc_count();
