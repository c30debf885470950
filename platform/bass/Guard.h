// No exception crosses a C boundary. Every exported call and every callback the
// library hands to libcurl or libpulse runs its body through Guarded, which turns
// whatever escapes it into the caller's failure value.
#pragma once

#include <new>
#include <utility>

namespace ksbass {

// What escaped a guarded body: out of memory, or anything else.
enum class Escaped { OutOfMemory, Other };

// Runs `body` and returns its result; if it throws, calls `onError(Escaped)` (which
// must not throw) and returns `failed`.
template <typename R, typename Body, typename OnError>
R Guarded(R failed, Body&& body, OnError&& onError) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        onError(Escaped::OutOfMemory);
    } catch (...) {
        onError(Escaped::Other);
    }
    return failed;
}

// The same for a callback that has nothing to report beyond its result.
template <typename R, typename Body>
R Guarded(R failed, Body&& body) noexcept {
    return Guarded(failed, std::forward<Body>(body), [](Escaped) noexcept {});
}

}  // namespace ksbass
