/*
 * Replaces the global allocation functions with malloc and free, noting request sizes in
 * thread-local variables while a probe exists. Probes on one thread share those variables, so
 * their lifetimes must not overlap.
 */
#include "tests/platform/allocation_peak.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_probing = false;
thread_local size_t t_largest = 0;

void* allocate(size_t n) {
  if (t_probing && n > t_largest) t_largest = n;
  // malloc(0) may return null, which would be thrown as exhaustion.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace tarvo::test {

AllocationPeak::AllocationPeak() {
  t_largest = 0;
  t_probing = true;
}
AllocationPeak::~AllocationPeak() { t_probing = false; }
size_t AllocationPeak::largest() const { return t_largest; }

}  // namespace tarvo::test
