// The X pointer of the display that DISPLAY names, for the input checks of
// the session tests. Kept apart: Xlib's macros (None, Bool, Status, ...)
// clash with names of the rest of the tests.
#include <X11/Xlib.h>

#include <optional>
#include <utility>

namespace tarvo::e2e {

std::optional<std::pair<int, int>> pointer_position() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  Window root_ret = 0;
  Window child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  const Bool ok = XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(d);
  if (!ok) return std::nullopt;
  return std::make_pair(rx, ry);
}

void warp_pointer(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace tarvo::e2e
