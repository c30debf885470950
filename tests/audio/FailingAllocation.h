// Allocations that fail on request, for the tests of what a throwing allocation
// leaves behind: this test executable replaces the global operator new.
#pragma once

#include <cstddef>

namespace failing {

// The `n`th allocation (0: the next one) made by the calling thread from now on
// throws std::bad_alloc; other threads allocate as usual.
void FailAllocation(std::size_t n);
// No allocation of the calling thread fails; whether the armed one came.
bool Disarm();

}  // namespace failing
