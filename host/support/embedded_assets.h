#pragma once
// Files built into the executable: the window's fonts, logo and icon. The
// support window must look the same on a machine without any of them.
#include <cstdint>
#include <span>

namespace tarvo {

std::span<const uint8_t> support_logo_png();  // 440 x 121, 8-bit RGBA
std::span<const uint8_t> support_icon_png();  // 256 x 256, 8-bit RGB
std::span<const uint8_t> sans_font_ttf();
std::span<const uint8_t> sans_bold_font_ttf();
std::span<const uint8_t> mono_bold_font_ttf();

}  // namespace tarvo
