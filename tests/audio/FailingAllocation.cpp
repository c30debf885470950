/*
 * A thread-local countdown decides which allocation throws, so arming, the tested code and
 * disarming must share one thread.
 */
#include "FailingAllocation.h"

#include <cstdlib>
#include <new>

namespace {

// Per thread: the allocations left before the one that fails (-1: none fails).
thread_local long countdown = -1;
thread_local bool failed = false;

void* Allocate(std::size_t size) {
    // With 2 armed, two allocations pass and the third throws; the countdown then rests at -1, so
    // later ones succeed.
    if (countdown >= 0 && countdown-- == 0) {
        failed = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would pass for exhausted memory.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace failing {

void FailAllocation(std::size_t n) {
    failed = false;
    countdown = static_cast<long>(n);
}

bool Disarm() {
    countdown = -1;
    return failed;
}

}  // namespace failing

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
