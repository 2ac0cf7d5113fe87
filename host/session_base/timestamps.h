#pragma once
// The process start instant, the epoch of every millisecond timestamp on the
// data channels, and those timestamps. The instant is taken on first use,
// exactly once even when several threads reach it together.
#include <chrono>
#include <cstdint>

namespace tarvo {

// Taken at first use.
std::chrono::steady_clock::time_point process_start();

// Milliseconds from `start` to `now` as the data channels carry them: whole
// seconds * 1000 + nanoseconds of the partial second / 1e6, modulo 2^32; 0
// when `now` is not later than `start`.
uint32_t ms_between(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

// ms_between(process_start(), now): the first timestamp of a process is 0.
uint32_t ms_since_start();

}  // namespace tarvo
