#pragma once
// What the window tests need of the X server beyond xdotool: finding a
// top-level window by its title, its place, its pixels, a text property,
// and the window manager's close request (Xvfb runs without a manager).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::test {

struct XWindowInfo {
  unsigned long id = 0;
  int x = 0, y = 0;  // on the root window
  int width = 0, height = 0;
};

// The first mapped top-level window whose _NET_WM_NAME (or WM_NAME) is `title`.
std::optional<XWindowInfo> find_x_window(const std::string& title);

// The window's pixels as 8-bit RGB rows, read from the screen.
std::vector<uint8_t> capture_x_window(const XWindowInfo& w);

// A UTF-8 text property of the window; empty when absent.
std::string x_window_text_property(unsigned long id, const std::string& name);

// Sends WM_DELETE_WINDOW, as a window manager does for the close button.
void request_x_window_close(unsigned long id);

// The block averages of an RGB image: `cell` x `cell` pixels per value.
std::vector<uint8_t> downscale_rgb(const std::vector<uint8_t>& rgb, int width, int height, int cell);

}  // namespace tarvo::test
