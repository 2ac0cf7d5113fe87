#pragma once
// The support window's fonts, built into the toolkit's font atlas from the
// embedded TrueType files.
//
// The toolkit stores characters in 16 bits, so a character above U+FFFF
// (the clipboard sign of the copy button) cannot come from a font. Such
// characters are drawn from custom glyphs painted into the atlas under a
// private-use code point; displayable() rewrites a text to use them, so
// they are never shown as a missing-glyph box.
#include <string>
#include <string_view>

struct ImFont;
struct ImGuiIO;

namespace tarvo {

struct SupportFonts {
  ImFont* body = nullptr;      // the default text
  ImFont* strong = nullptr;    // body size, bold
  ImFont* title = nullptr;     // 18, bold
  ImFont* subtitle = nullptr;  // 13
  ImFont* caption = nullptr;   // 12, bold
  ImFont* button = nullptr;    // 15, for the copy button's label
  ImFont* id = nullptr;        // 34, bold monospace
  ImFont* code = nullptr;      // 30, bold monospace
};

// The toolkit default text size in points.
inline constexpr float kBodyTextSize = 14.0f;

// Adds the fonts to `io.Fonts`, builds the atlas and paints the custom
// glyphs into it. Call once per GUI context, before the first frame.
SupportFonts load_support_fonts(ImGuiIO& io);

// `text` with every character that has a custom glyph replaced by its
// private-use code point (UTF-8 in, UTF-8 out).
std::string displayable(std::string_view text);

}  // namespace tarvo
