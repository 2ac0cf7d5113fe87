// Drawing on and reading the X display that DISPLAY names, for the video
// end-to-end tests. Kept apart: Xlib's macros (None, Bool, Status, ...)
// clash with names of the rest of the tests.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <vector>

namespace tarvo::video_e2e {

// libX11 and its extension libraries keep per-extension lists of open
// connections that are built on first use and torn down when the process's
// last connection closes, without locking against other threads. The host's
// threads each open and close short connections of their own, at the same
// moments (a session's start), which corrupts those lists; one connection
// kept open for the whole run, with every extension the host uses set up on
// it, keeps them from being torn down and rebuilt underneath.
void hold_display() {
  static Display* held = nullptr;
  if (held != nullptr) return;
  held = XOpenDisplay(nullptr);
  if (held == nullptr) return;
  int a = 0, b = 0, c = 0, e = 0;
  XShmQueryExtension(held);
  XDamageQueryExtension(held, &a, &b);
  XFixesQueryExtension(held, &a, &b);
  XRRQueryExtension(held, &a, &b);
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(held, DefaultRootWindow(held), True, &n);
  if (m) XRRFreeMonitors(m);
  XTestQueryExtension(held, &a, &b, &c, &e);
}

bool fill_rect(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, root, gc, x, y, w, h);
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

// The root window as R, G, B bytes, rows of width x 3.
std::vector<uint8_t> root_rgb(int& width, int& height) {
  std::vector<uint8_t> out;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return out;
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, root, &attrs);
  width = attrs.width;
  height = attrs.height;
  XImage* img = XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (img != nullptr) {
    out.reserve(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        out.push_back(static_cast<uint8_t>((p & img->red_mask) >> 16));
        out.push_back(static_cast<uint8_t>((p & img->green_mask) >> 8));
        out.push_back(static_cast<uint8_t>(p & img->blue_mask));
      }
    }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace tarvo::video_e2e
