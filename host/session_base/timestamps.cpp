/*
 * Turns steady-clock instants into 32-bit millisecond stamps that wrap, counted from one
 * function-local static which the first caller sets.
 */
#include "host/session_base/timestamps.h"

namespace tarvo {

std::chrono::steady_clock::time_point process_start() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

uint32_t ms_between(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  using namespace std::chrono;
  if (now <= start) return 0;
  const auto elapsed = duration_cast<nanoseconds>(now - start);
  const uint64_t secs = static_cast<uint64_t>(elapsed.count() / 1'000'000'000);
  const uint64_t sub_ms = static_cast<uint64_t>(elapsed.count() % 1'000'000'000) / 1'000'000;
  // 1.2345 s gives secs 1 and sub_ms 234, so 1234; the stamp starts again from 0 after about 49.7
  // days.
  return static_cast<uint32_t>(secs * 1000 + sub_ms);  // modulo 2^32
}

uint32_t ms_since_start() {
  const auto start = process_start();
  return ms_between(start, std::chrono::steady_clock::now());
}

}  // namespace tarvo
