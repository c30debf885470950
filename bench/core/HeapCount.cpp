/*
 * Wraps the C allocation calls so that a block obtained from glibc has its usable size added to a
 * shared atomic total, which in turn raises a high-water mark. Releasing a block subtracts the
 * same measure, so the two sides balance.
 */
#include "HeapCount.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> peak{0};

void Added(void* p) {
    if (!p) return;
    // fetch_add returns the total before the addition, so the size is added again: 100 in use plus
    // a 24-byte block gives 124.
    const std::size_t now = inUse.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once another thread has stored a peak at
    // least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

void Removed(void* p) {
    if (p) inUse.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

namespace heapcount {
std::size_t InUse() { return inUse.load(); }
std::size_t Peak() { return peak.load(); }
void ResetPeak() { peak.store(inUse.load()); }
}  // namespace heapcount

extern "C" {

void* malloc(std::size_t n) {
    void* p = __libc_malloc(n);
    Added(p);
    return p;
}

void* calloc(std::size_t n, std::size_t size) {
    void* p = __libc_calloc(n, size);
    Added(p);
    return p;
}

void* realloc(void* old, std::size_t n) {
    // Measured first, since `old` may no longer be valid after the call.
    const std::size_t was = old ? malloc_usable_size(old) : 0;
    void* p = __libc_realloc(old, n);
    // A null result for a nonzero size leaves the old block allocated, so the total stays as it
    // is.
    if (p || n == 0) {
        inUse.fetch_sub(was, std::memory_order_relaxed);
        Added(p);
    }
    return p;
}

void free(void* p) {
    // The size can only be read while the block is still allocated.
    Removed(p);
    __libc_free(p);
}

void* memalign(std::size_t alignment, std::size_t n) {
    void* p = __libc_memalign(alignment, n);
    Added(p);
    return p;
}

void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }

int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    // Counted inside memalign; on failure `*out` is left untouched.
    void* p = memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
