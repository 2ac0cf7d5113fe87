#pragma once
#include <string>
#include <string_view>

namespace tarvo {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The code point that starts at s[i] of a valid UTF-8 text; moves i past it.
char32_t utf8_next(std::string_view valid, size_t& i);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void utf8_append(std::string& out, char32_t cp);

}  // namespace tarvo
