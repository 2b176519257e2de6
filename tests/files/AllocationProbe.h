// Sees how much memory the code under test asks for in one piece. A hostile
// archive must not make the reader ask for memory its file could never fill;
// the program's global allocator is replaced (AllocationProbe.cpp) to tell.
#pragma once

#include <cstddef>

namespace pelmora::files_test {

// Forgets the allocations so far.
void ResetLargestAllocation();
// The largest single allocation since the last reset, in bytes; 0 in
// sanitizer builds, which keep their own allocator.
std::size_t LargestAllocation();

}  // namespace pelmora::files_test
