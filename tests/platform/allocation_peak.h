#pragma once
// The largest single allocation made through operator new while a probe is
// active on the calling thread (this test binary replaces operator new).
#include <cstddef>

namespace tarvo::test {

class AllocationPeak {
 public:
  AllocationPeak();
  ~AllocationPeak();
  AllocationPeak(const AllocationPeak&) = delete;
  AllocationPeak& operator=(const AllocationPeak&) = delete;
  size_t largest() const;
};

}  // namespace tarvo::test
