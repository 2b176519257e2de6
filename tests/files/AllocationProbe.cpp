#include "AllocationProbe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> gLargest{0};
}  // namespace

// Sanitizers bring their own allocator, which must not be replaced; there
// the probe reports nothing (and the sanitizer watches the allocations).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Kept in a file of their own so that no call site sees new and free
// together and mistakes the pair for a mismatch.
void* operator new(std::size_t n) {
  std::size_t seen = gLargest.load();
  while (n > seen && !gLargest.compare_exchange_weak(seen, n)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace pelmora::files_test {

void ResetLargestAllocation() { gLargest = 0; }
std::size_t LargestAllocation() { return gLargest.load(); }

}  // namespace pelmora::files_test
