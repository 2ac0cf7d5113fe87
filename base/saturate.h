#pragma once
// Float-to-integer conversion that saturates at the target's limits and maps
// NaN to 0 (a plain cast of NaN or of an out-of-range value is undefined).
#include <cmath>
#include <concepts>
#include <limits>

namespace tarvo {

template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F v) {
  if (std::isnan(v)) return 0;
  using L = std::numeric_limits<I>;
  // The limits as F; for 64-bit targets max() rounds up to 2^63 or 2^64, so
  // compare with >= against that power of two.
  constexpr F max_f = static_cast<F>(L::max());
  constexpr F min_f = static_cast<F>(L::min());
  if (v >= max_f) return L::max();
  if (v <= min_f) return L::min();
  return static_cast<I>(v);
}

// Integer addition that stops at the type's limits instead of wrapping.
template <std::integral I>
constexpr I saturating_add(I a, I b) {
  I r;
  if (__builtin_add_overflow(a, b, &r)) {
    return (b > 0) ? std::numeric_limits<I>::max() : std::numeric_limits<I>::min();
  }
  return r;
}

}  // namespace tarvo
