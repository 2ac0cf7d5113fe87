#include "platform/x11/x_error_trap.h"

#include <X11/Xlib.h>

#include <mutex>

namespace tarvo {
namespace {

// The innermost trap alive on this thread; each links to the next one out.
thread_local XErrorTrap* t_innermost = nullptr;

}  // namespace

struct XErrorTrapRouter {
  static int handle(Display* d, XErrorEvent* e) {
    for (XErrorTrap* t = t_innermost; t != nullptr; t = t->outer_) {
      if (t->display_ != d || !t->enabled_) continue;
      if (!t->first_) t->first_ = XRequestError{e->error_code, e->request_code, e->minor_code};
      break;
    }
    return 0;
  }
};

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(t_innermost) { t_innermost = this; }

XErrorTrap::~XErrorTrap() {
  // Traps are scoped, so this one is the innermost; walking the chain keeps
  // it whole even if not.
  for (XErrorTrap** link = &t_innermost; *link != nullptr; link = &(*link)->outer_) {
    if (*link == this) {
      *link = outer_;
      return;
    }
  }
}

XRequestError XErrorTrap::first_error_and_disable() {
  if (enabled_) XSync(display_, False);
  enabled_ = false;
  return first_;
}

void route_x_errors_to_traps() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(XErrorTrapRouter::handle); });
}

}  // namespace tarvo
