// Heap in use and its peak, counted by replacing the C library's allocation calls
// in the executable that includes HeapCount.cpp (glibc: the replacements hand on to
// __libc_malloc and friends). Everything allocates through them: operator new,
// zlib, pugixml. Counts are of the usable sizes, so they include the rounding of
// the allocator but not its per-block headers.
#pragma once

#include <cstddef>

namespace heapcount {
std::size_t InUse();
std::size_t Peak();
// The peak starts again from what is in use now.
void ResetPeak();
}  // namespace heapcount
