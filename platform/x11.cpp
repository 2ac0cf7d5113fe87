#include "platform/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <map>
#include <mutex>
#include <string>

namespace tarvo {
namespace {

// libXext and the extension libraries keep per-display records in shared
// lists that are torn down when the last connection using an extension
// closes; threads opening and closing their own connections at the same time
// then corrupt them. One connection per display, opened once with every
// extension we use set up on it and never closed, keeps those records alive
// for the whole process. It is never read or written afterwards, so a server
// that goes away does not trip Xlib's I/O error path through it.
// Xlib's default ends the whole process when a server goes away. A lost
// connection is that connection's problem: later calls on it fail and the
// thread that owns it ends or retries.
void keep_running_on_io_error(Display*, void*) {}

void anchor_display(const char* name) {
  static std::mutex mu;
  static std::map<std::string, Display*> anchors;
  const char* shown = name ? name : XDisplayName(nullptr);
  const std::string key = shown ? shown : "";
  std::lock_guard lock(mu);
  if (anchors.count(key) != 0) return;
  Display* d = XOpenDisplay(name);
  if (d == nullptr) return;  // the caller's own open reports the failure
  XSetIOErrorExitHandler(d, keep_running_on_io_error, nullptr);
  int a = 0, b = 0, c = 0, e = 0;
  XShmQueryExtension(d);
  XDamageQueryExtension(d, &a, &b);
  XFixesQueryExtension(d, &a, &b);
  XRRQueryExtension(d, &a, &b);
  XTestQueryExtension(d, &a, &b, &c, &e);
  anchors.emplace(key, d);
}

}  // namespace

void x11_init_threads() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

Display* open_x_display(const char* name) {
  x11_init_threads();
  anchor_display(name);
  Display* d = XOpenDisplay(name);
  if (d != nullptr) XSetIOErrorExitHandler(d, keep_running_on_io_error, nullptr);
  return d;
}

}  // namespace tarvo
