/*
 * Talks to the X server named by DISPLAY through Xlib and does arithmetic on RGB pictures. The X
 * functions take their connection from dpy(), which caches it for the whole process, so callers
 * neither open nor close anything. A window found by title carries its place on the root window,
 * and the capture reads that rectangle from the screen. The picture functions need no server: they
 * work on byte vectors with three bytes per pixel, row after row without padding.
 */
#include "tests/host/support/x_window_tools.h"

// Before the X headers, whose macros (Status) clash with our names.
#include "platform/png.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "platform/x11/display_connection.h"

namespace tarvo::test {
namespace {

// One connection per display the tests have pointed DISPLAY at.
Display* dpy() {
  static std::map<std::string, Display*> connections;
  const char* name = ::getenv("DISPLAY");
  const std::string key = name ? name : "";
  // A reference into the map, so the code below replaces a lost connection in place. A new key
  // starts out null and goes straight to the opening.
  Display*& d = connections[key];
  // A server of an earlier test suite may have had the same number.
  if (d != nullptr) {
    // The round trip makes Xlib touch the socket, so a server that is gone shows here and not in
    // the middle of a caller's request.
    XNoOp(d);
    XSync(d, False);
    if (x_display_lost(d)) d = nullptr;
  }
  // If this yields null, the entry stays null and the next call tries again.
  if (d == nullptr) d = open_x_display(name);
  return d;
}

std::string text_property(Display* d, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The length counts 32-bit units, so at most 65536 * 4 = 262144 bytes are read. Any property
  // type is accepted, but only format 8 counts as text, and there n is a number of bytes. The
  // result is tested first because format is set only on success.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 16, False, AnyPropertyType, &type, &format, &n,
                         &after, &data) == Success &&
      data != nullptr && format == 8) {
    out.assign(reinterpret_cast<char*>(data), n);
  }
  // Xlib may have allocated data even when the format was turned down above.
  if (data) XFree(data);
  return out;
}

}  // namespace

// XQueryTree lists children from the bottom of the stack to the top, so of two viewable windows
// with one title the lower one is returned.
std::optional<XWindowInfo> find_x_window(const std::string& title) {
  Display* d = dpy();
  if (!d) return std::nullopt;
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &count)) return std::nullopt;
  std::optional<XWindowInfo> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    std::string name = text_property(d, children[i], "_NET_WM_NAME");
    if (name.empty()) name = text_property(d, children[i], "WM_NAME");
    if (name != title) continue;
    int x = 0, y = 0;
    Window child;
    // The attributes give the outer corner, border included, while width and height leave the
    // border out. Translating the window's own 0, 0 gives the inner corner: at x = 10 with a
    // border of 2 that is 12.
    XTranslateCoordinates(d, children[i], DefaultRootWindow(d), 0, 0, &x, &y, &child);
    found = XWindowInfo{children[i], x, y, a.width, a.height};
  }
  if (children) XFree(children);
  return found;
}

std::vector<uint8_t> capture_x_window(const XWindowInfo& w) {
  Display* d = dpy();
  std::vector<uint8_t> rgb;
  // Reads the root window, so anything lying over the window is captured too. The rectangle must
  // lie within the screen.
  XImage* img = XGetImage(d, DefaultRootWindow(d), w.x, w.y, static_cast<unsigned>(w.width),
                          static_cast<unsigned>(w.height), AllPlanes, ZPixmap);
  if (!img) return rgb;
  rgb.reserve(static_cast<size_t>(w.width) * w.height * 3);
  for (int y = 0; y < w.height; ++y) {
    for (int x = 0; x < w.width; ++x) {
      // Takes the pixel as 0xRRGGBB, the usual TrueColor layout: 0x336699 gives 51, 102, 153.
      const unsigned long p = XGetPixel(img, x, y);
      rgb.push_back(static_cast<uint8_t>(p >> 16));
      rgb.push_back(static_cast<uint8_t>(p >> 8));
      rgb.push_back(static_cast<uint8_t>(p));
    }
  }
  XDestroyImage(img);
  return rgb;
}

std::string x_window_text_property(unsigned long id, const std::string& name) {
  // Without a connection the result is empty, just as for an absent property.
  return dpy() ? text_property(dpy(), id, name.c_str()) : std::string();
}

void request_x_window_close(unsigned long id) {
  Display* d = dpy();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = id;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, id, False, NoEventMask, &ev);
  // No reply is awaited, so without the flush the request could stay in Xlib's buffer.
  XFlush(d);
}

std::vector<uint8_t> downscale_rgb(const std::vector<uint8_t>& rgb, int width, int height, int cell) {
  // Columns and rows that do not fill a block are dropped: 10 x 7 with a cell of 3 gives 3 x 2
  // blocks, 18 bytes. The cell must be at least 1.
  const int cw = width / cell, ch = height / cell;
  std::vector<uint8_t> out;
  for (int cy = 0; cy < ch; ++cy)
    for (int cx = 0; cx < cw; ++cx)
      for (int c = 0; c < 3; ++c) {
        unsigned sum = 0;
        for (int y = 0; y < cell; ++y)
          for (int x = 0; x < cell; ++x) sum += rgb[((cy * cell + y) * width + (cx * cell + x)) * 3 + c];
        // The division rounds down: values 1, 2, 2, 2 sum to 7 and give 1.
        out.push_back(static_cast<uint8_t>(sum / (cell * cell)));
      }
  return out;
}

namespace {

// Whether the pixel and its eight neighbours have one colour.
bool flat_at(const std::vector<uint8_t>& rgb, int width, int height, int x, int y) {
  // Border pixels lack some neighbours. Calling them not flat also keeps the indices below inside
  // the picture.
  if (x == 0 || y == 0 || x == width - 1 || y == height - 1) return false;
  const uint8_t* centre = &rgb[(static_cast<size_t>(y) * width + x) * 3];
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (!std::equal(centre, centre + 3, &rgb[(static_cast<size_t>(y + dy) * width + (x + dx)) * 3])) return false;
  return true;
}

}  // namespace

PictureDifference compare_pictures(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width,
                                   int height) {
  PictureDifference d;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Requiring at least one pixel keeps the divisions at the end away from zero.
  d.same_size = pixels > 0 && a.size() == pixels * 3 && b.size() == a.size();
  if (!d.same_size) return d;
  double sum = 0;
  size_t flat = 0, flat_off = 0, off = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t i = (static_cast<size_t>(y) * width + x) * 3;
      int worst = 0;
      for (int c = 0; c < 3; ++c) {
        const int diff = std::abs(int(a[i + c]) - int(b[i + c]));
        sum += diff;
        worst = std::max(worst, diff);
      }
      if (worst > 48) ++off;
      // The mean and the count of large differences above cover every pixel; what follows covers
      // flat ones only. Flatness is judged in a alone, so swapping the pictures can change these
      // figures.
      if (!flat_at(a, width, height, x, y)) continue;
      ++flat;
      d.flat_max = std::max(d.flat_max, worst);
      if (worst > 8) ++flat_off;
    }
  }
  d.mean = sum / static_cast<double>(pixels * 3);
  d.flat_off = flat ? static_cast<double>(flat_off) / static_cast<double>(flat) : 0;
  d.off = static_cast<double>(off) / static_cast<double>(pixels);
  return d;
}

bool write_rgb_png(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height) {
  RgbaBitmap b{static_cast<uint32_t>(width), static_cast<uint32_t>(height), {}};
  b.pixels.reserve(rgb.size() / 3 * 4);
  // PNG input is RGBA, so each pixel gets an opaque alpha. Bytes left over after the last whole
  // triple are ignored.
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) b.pixels.insert(b.pixels.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  const auto png = encode_png(b);
  if (!png) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  // A failed opening leaves the stream in a failed state, so this one test covers opening as well
  // as writing.
  return static_cast<bool>(out);
}

}  // namespace tarvo::test
