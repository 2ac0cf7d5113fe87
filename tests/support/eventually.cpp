/*
 * Polls on the calling thread against the steady clock, so a slow predicate is not interrupted and
 * can overrun the limit.
 */
#include "tests/support/eventually.h"

#include <thread>

namespace tarvo::test {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tarvo::test
