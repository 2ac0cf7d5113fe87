#pragma once
// Keeps a warning that a peer can trigger at will from flooding the log: at
// most one line per interval, the next one telling how many were left out
// (the `suprimidos` field by convention).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace tarvo {

class LogThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` none: steady_clock.
  explicit LogThrottle(std::chrono::steady_clock::duration interval, Clock clock = {})
      : interval_(interval), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  }

  // The number of occurrences left out since the last line when one may be
  // written now (the caller writes it); none when this one is left out too.
  // Safe from any thread.
  std::optional<uint64_t> admit() {
    const auto now = clock_();
    std::lock_guard lock(mu_);
    if (last_ && now - *last_ < interval_) {
      ++suppressed_;
      return std::nullopt;
    }
    last_ = now;
    const uint64_t left_out = suppressed_;
    suppressed_ = 0;
    return left_out;
  }

  uint64_t suppressed() const {
    std::lock_guard lock(mu_);
    return suppressed_;
  }

 private:
  const std::chrono::steady_clock::duration interval_;
  Clock clock_;
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  uint64_t suppressed_ = 0;
};

}  // namespace tarvo
