// A counting malloc for the benchmark and the allocation tests: every allocation of the process (operator new
// reaches malloc too) adds one to korvo_alloc_count and is then served by the C library's own allocator, so
// that memory from either side may be freed by the other.
//
// Built only without the sanitizers, which bring their own allocator.
#include <atomic>
#include <cstddef>

#include "tests/common/alloc_count.h"

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t n, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *p);
}

namespace {
std::atomic<unsigned long> allocations{0};
void Count() {
    allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

bool korvo_alloc_counting() {
    return true;
}

unsigned long korvo_alloc_count() {
    return allocations.load(std::memory_order_relaxed);
}

extern "C" {

void *malloc(std::size_t size) {
    Count();
    return __libc_malloc(size);
}

void *calloc(std::size_t n, std::size_t size) {
    Count();
    return __libc_calloc(n, size);
}

void *realloc(void *p, std::size_t size) {
    Count();
    return __libc_realloc(p, size);
}

void free(void *p) {
    __libc_free(p);
}

void *memalign(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size) {
    Count();
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}

}  // extern "C"
