#pragma once
// ASCII letter case for protocol names, hash texts and file names that
// compare without regard to it. Only A-Z fold to a-z; every other byte,
// UTF-8 included, stays as it is, so the outcome never depends on a locale.
#include <algorithm>
#include <string_view>

namespace tarvo {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equality without regard to ASCII letter case.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace tarvo
