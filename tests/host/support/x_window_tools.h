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

// How far two RGB pictures of the same size lie apart, pixel by pixel.
// Anti-aliased edges (text above all) may be painted differently by each
// painter; a pixel whose 3 x 3 neighbourhood is one flat colour in the first
// picture (fills, the inside of shapes and images) must come out the same.
struct PictureDifference {
  bool same_size = false;
  double mean = 0;           // mean absolute difference per channel, whole picture
  int flat_max = 0;          // largest channel difference on a flat pixel
  double flat_off = 0;       // share of flat pixels off by more than 8 in a channel
  double off = 0;            // share of all pixels off by more than 48 in a channel
};
PictureDifference compare_pictures(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width,
                                   int height);

// Writes an RGB picture as a PNG file.
bool write_rgb_png(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height);

// The block averages of an RGB image: `cell` x `cell` pixels per value.
std::vector<uint8_t> downscale_rgb(const std::vector<uint8_t>& rgb, int width, int height, int cell);

}  // namespace tarvo::test
