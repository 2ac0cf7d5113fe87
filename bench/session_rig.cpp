/*
 * Draws test pictures on the X root window and reads a process's CPU time and the machine's
 * interface names from the system. A Screen holds one display connection for its whole life, and
 * ok() must be true before anything is drawn. Both drawing paths end in XSync, so the server has
 * handled the request by the time they return.
 */
#include "bench/session_rig.h"

#include <net/if.h>

#include <fstream>
#include <sstream>

// Last, and without its Status macro, which would hide ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace tarvo::bench {


std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// utime + stime of every thread, alive or ended, in clock ticks.
double process_cpu_ms(pid_t pid) {
  const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
  // The command name may itself hold spaces or parentheses, so parsing starts after the last ')',
  // at field 3.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Ticks become milliseconds: 250 ticks at 100 per second give 2500.
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}



void put(Picture& px, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
  // Assumes a picture kW wide: (2, 1) starts at byte (1920 + 2) * 4 = 7688.
  uint8_t* p = px.data() + (size_t{y} * kW + x) * 4;
  p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
}

Screen::Screen() : d_(XOpenDisplay(nullptr)) {}

Screen::~Screen() {
  if (d_ != nullptr) XCloseDisplay(d_);
}

void Screen::show(Picture& px) { show_at(px, 0, 0, kW, kH); }

void Screen::show_at(Picture& px, int x, int y, int w, int h) {
  const int s = DefaultScreen(d_);
  XImage* img = XCreateImage(d_, DefaultVisual(d_, s), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                             static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
  XPutImage(d_, DefaultRootWindow(d_), DefaultGC(d_, s), img, 0, 0, x, y, static_cast<unsigned>(w),
            static_cast<unsigned>(h));
  XSync(d_, False);
  // XDestroyImage frees whatever data points to, which here is the vector's own buffer.
  img->data = nullptr;  // the picture is ours
  XDestroyImage(img);
}

void Screen::fill(int x, int y, int w, int h, unsigned long rgb) {
  const int s = DefaultScreen(d_);
  XSetForeground(d_, DefaultGC(d_, s), rgb);
  XFillRectangle(d_, DefaultRootWindow(d_), DefaultGC(d_, s), x, y, static_cast<unsigned>(w),
                 static_cast<unsigned>(h));
  XSync(d_, False);
}

bool only_loopback() { return only_loopback_and("lo"); }

bool only_loopback_and(const std::string& interface) {
  struct if_nameindex* all = if_nameindex();
  // A failed listing counts as a refusal.
  if (all == nullptr) return false;
  bool only_these = true;
  // An entry with index 0 ends the array.
  for (auto* i = all; i->if_index != 0; ++i) {
    const std::string name = i->if_name;
    only_these = only_these && (name == "lo" || name == interface);
  }
  if_freenameindex(all);
  return only_these;
}

}  // namespace tarvo::bench
