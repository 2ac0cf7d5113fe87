#pragma once
// Shows a picture drawn by the CPU in a toolkit window's client area, for the
// support window's software painter (StretchDIBits into the window's device
// context on Windows). Here it is XPutImage into the window's X window
// (platform/x11/x11_window_blit.cpp).
#include <cstdint>
#include <span>

struct GLFWwindow;

namespace tarvo {

// Pixels R << 16 | G << 8 | B with the top byte 0, `width` to a row, rows top
// to bottom: `pixels` holds at least width x height of them.
struct WindowPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint32_t> pixels;
};

// Copies `picture` to the top-left of the window's client area; false when
// the window has no X window or the image cannot be made (the next paint
// tries again).
bool blit_to_window(GLFWwindow* window, const WindowPicture& picture);

}  // namespace tarvo
