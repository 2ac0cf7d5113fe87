/*
 * Drawing and reading each open their own connection to the X server, take the root window's size
 * from it and close it on return. The card is painted in layers, the caption last because it lies
 * over the bars. Drawing waits for the server before returning, so a later read on another
 * connection finds the card finished.
 */
#include "tools/session_demo/test_card.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool

#include <array>
#include <string>

namespace tarvo::demo {
namespace {

// The root window of DISPLAY on a short connection of its own: the host
// under test runs in another process, so nothing here shares libX11's state
// with it.
class Root {
 public:
  // On failure the window and sizes stay 0, so callers check display() before using anything else.
  Root() : d_(XOpenDisplay(nullptr)) {
    if (d_ == nullptr) return;
    window_ = DefaultRootWindow(d_);
    XWindowAttributes attrs;
    XGetWindowAttributes(d_, window_, &attrs);
    width_ = attrs.width;
    height_ = attrs.height;
  }
  ~Root() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  Display* display() const { return d_; }
  Window window() const { return window_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  Display* d_;
  Window window_ = 0;
  int width_ = 0;
  int height_ = 0;
};

constexpr std::array<unsigned long, 8> kBars = {0xf0f0f0, 0xf0f000, 0x00f0f0, 0x00f000,
                                                0xf000f0, 0xf00000, 0x0000f0, 0x101010};

void draw_bars(Display* d, Window root, GC gc, int w, int h) {
  // Rounded up so the bars reach the right edge: 1001 pixels give bars of 126, 1008 in all, and X
  // clips the excess.
  const int bar_w = (w + static_cast<int>(kBars.size()) - 1) / static_cast<int>(kBars.size());
  for (size_t i = 0; i < kBars.size(); ++i) {
    XSetForeground(d, gc, kBars[i]);
    XFillRectangle(d, root, gc, static_cast<int>(i) * bar_w, 0, static_cast<unsigned>(bar_w),
                   static_cast<unsigned>(h * 2 / 3));
  }
}

void draw_ramp(Display* d, Window root, GC gc, int w, int h) {
  // The same expression as the bars' height, so the two areas meet with no gap: for a height of
  // 640 the bars fill 426 rows and the ramp the other 214.
  const int top = h * 2 / 3;
  for (int x = 0; x < w; x += 4) {
    // Scales x to a grey level from 0 to 255; at a width of 1024 the last strip, x = 1020, gets
    // 254. A width of 1 divides by 1 instead of 0.
    const unsigned long v = static_cast<unsigned long>(x * 255 / (w > 1 ? w - 1 : 1));
    XSetForeground(d, gc, (v << 16) | (v << 8) | v);
    XFillRectangle(d, root, gc, x, top, 4, static_cast<unsigned>(h - top));
  }
}

void draw_caption(Display* d, Window root, GC gc, int h) {
  const std::string text = "tarvo - sesion local de demostracion";
  // With a height of 640 the box spans rows 386 to 413, inside the bars. Its width allows 8 pixels
  // per character plus 12 on either side: 312 for these 36 characters.
  const int box_y = h * 2 / 3 - 40;
  XSetForeground(d, gc, 0x000000);
  XFillRectangle(d, root, gc, 24, box_y, 8 * static_cast<unsigned>(text.size()) + 24, 28);
  XSetForeground(d, gc, 0xffffff);
  XDrawString(d, root, gc, 36, box_y + 19, text.data(), static_cast<int>(text.size()));
}

}  // namespace

Status draw_test_card() {
  Root r;
  Display* d = r.display();
  if (d == nullptr) return fail("no se pudo abrir el display X11 para dibujar la carta de ajuste");
  GC gc = XCreateGC(d, r.window(), 0, nullptr);
  draw_bars(d, r.window(), gc, r.width(), r.height());
  draw_ramp(d, r.window(), gc, r.width(), r.height());
  draw_caption(d, r.window(), gc, r.height());
  XFreeGC(d, gc);
  // Xlib buffers requests; this sends them and waits until the server has processed them.
  XSync(d, False);
  return ok();
}

Result<RgbaBitmap> read_screen() {
  Root r;
  if (r.display() == nullptr) return fail("no se pudo abrir el display X11 para leer la pantalla");
  XImage* img = XGetImage(r.display(), r.window(), 0, 0, static_cast<unsigned>(r.width()),
                          static_cast<unsigned>(r.height()), AllPlanes, ZPixmap);
  if (img == nullptr) return fail("XGetImage: no se pudo leer la pantalla");
  RgbaBitmap out;
  out.width = static_cast<uint32_t>(r.width());
  out.height = static_cast<uint32_t>(r.height());
  out.pixels.reserve(rgba_size(out.width, out.height));
  for (int y = 0; y < r.height(); ++y) {
    for (int x = 0; x < r.width(); ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      // The fixed shifts need a visual with 8 bits per channel and red, green and blue starting at
      // bits 16, 8 and 0, the layout the card's colours are written in.
      out.pixels.push_back(static_cast<uint8_t>((p & img->red_mask) >> 16));
      out.pixels.push_back(static_cast<uint8_t>((p & img->green_mask) >> 8));
      out.pixels.push_back(static_cast<uint8_t>(p & img->blue_mask));
      out.pixels.push_back(255);
    }
  }
  // Frees the pixel data along with the image.
  XDestroyImage(img);
  return out;
}

}  // namespace tarvo::demo
