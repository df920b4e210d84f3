// Counts the heap allocations of a benchmark binary: replaces the global
// operator new and delete. Include it in exactly one file of a binary.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qv::bench {
inline std::atomic<uint64_t> allocations{0};
}  // namespace qv::bench

// Kept out of line so that the compiler does not pair the malloc and free
// inside them with the new and delete of the callers.
__attribute__((noinline)) void* operator new(size_t size) {
  qv::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
