// The session's millisecond timestamps: how they wrap and that they never
// go back.
#include "host/session_base/timestamps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace tarvo {
namespace {

TEST(Timestamps, MillisecondsWrapAndNeverGoNegative) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  struct Case {
    steady_clock::duration offset;
    uint32_t want;
  };
  // Part milliseconds are cut off, so 999,999 ns gives 0. The count wraps at 2^32 = 4294967296 ms,
  // so 7 ms beyond that gives 7. An end before the start gives 0 instead of a huge wrapped value.
  const Case cases[] = {
      {nanoseconds(0), 0},
      {nanoseconds(999'999), 0},
      {milliseconds(1500) + nanoseconds(999'999), 1500},
      {milliseconds(4294967295LL), 4294967295u},
      {milliseconds(4294967296LL), 0},
      {milliseconds(4294967296LL + 7), 7},
      {-milliseconds(5), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ms_between(start, start + c.offset), c.want);
  // The order holds unless the counter wraps between the two calls, about 49.7 days after the
  // start.
  const uint32_t a = ms_since_start();
  const uint32_t b = ms_since_start();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace tarvo
