#include "platform/x11/display_connection.h"

#include "platform/x11/x_error_trap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <setjmp.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo {
namespace {

// libXext and the extension libraries keep per-display records in shared
// lists that are torn down when the last connection using an extension
// closes; threads opening and closing their own connections at the same time
// then corrupt them. One connection per display, opened once with every
// extension we use set up on it and never closed, keeps those records alive
// for the whole process. It is never read or written afterwards, so a server
// that goes away does not trip Xlib's I/O error path through it.
// Xlib's default handlers end the whole process when a server goes away or
// when a protocol error arrives. A lost connection is that connection's
// problem: it is marked here, later calls on it fail, and the thread that
// owns it ends or retries. Protocol errors go to the caller's XErrorTrap, or
// nowhere.
//
// A connection's own exit handler can only be set once XOpenDisplay has
// returned it, and a server that goes away while the connection is being set
// up still reaches the default one, which ends the process. While this
// thread is inside XOpenDisplay, the base handler leaves it instead: the open
// fails, and the half-made connection is abandoned (its socket closed; its
// few hundred bytes are not worth walking Xlib's teardown of a display it
// never finished).
thread_local sigjmp_buf* t_open_escape = nullptr;
thread_local int t_abandoned_fd = -1;

int ignore_io_error(Display* d) {
  if (sigjmp_buf* escape = t_open_escape) {
    t_open_escape = nullptr;
    t_abandoned_fd = ConnectionNumber(d);
    siglongjmp(*escape, 1);
  }
  return 0;
}

// XOpenDisplay, except that a server lost during the set-up fails the open.
// Only Xlib's own C frames lie between here and the handler's jump.
Display* open_guarded(const char* name) {
  sigjmp_buf escape;
  if (sigsetjmp(escape, 0) != 0) {
    if (t_abandoned_fd >= 0) ::close(t_abandoned_fd);
    t_abandoned_fd = -1;
    return nullptr;
  }
  t_open_escape = &escape;
  Display* d = XOpenDisplay(name);
  t_open_escape = nullptr;
  return d;
}

// Connections opened here, with whether their server went away. A lost flag
// lives as long as its connection (close_x_display). The table is never
// destroyed: a thread still winding down while the process exits may close
// its connection after static destructors have run.
struct LostTable {
  std::mutex mu;
  std::map<Display*, std::shared_ptr<std::atomic<bool>>> flags;
};
LostTable& lost_table() {
  static auto* table = new LostTable;
  return *table;
}

void mark_lost(Display*, void* user_data) { static_cast<std::atomic<bool>*>(user_data)->store(true); }
void keep_running_on_io_error(Display*, void*) {}

void anchor_display(const char* name) {
  static std::mutex mu;
  static auto* anchors = new std::map<std::string, Display*>;  // never destroyed, as the lost table
  const char* shown = name ? name : XDisplayName(nullptr);
  const std::string key = shown ? shown : "";
  std::lock_guard lock(mu);
  if (anchors->count(key) != 0) return;
  Display* d = open_guarded(name);
  if (d == nullptr) return;  // the caller's own open reports the failure
  XSetIOErrorExitHandler(d, keep_running_on_io_error, nullptr);
  int a = 0, b = 0, c = 0, e = 0;
  XShmQueryExtension(d);
  XDamageQueryExtension(d, &a, &b);
  XFixesQueryExtension(d, &a, &b);
  XRRQueryExtension(d, &a, &b);
  XTestQueryExtension(d, &a, &b, &c, &e);
  int xi_major = 2;
  int xi_minor = 0;
  XIQueryVersion(d, &xi_major, &xi_minor);
  anchors->emplace(key, d);
}

}  // namespace

void x11_init_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetIOErrorHandler(ignore_io_error);
    route_x_errors_to_traps();
  });
}

Display* open_x_display(const char* name) {
  x11_init_threads();
  anchor_display(name);
  Display* d = open_guarded(name);
  if (d == nullptr) return nullptr;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  XSetIOErrorExitHandler(d, mark_lost, flag.get());
  auto& lost = lost_table();
  std::lock_guard lock(lost.mu);
  lost.flags[d] = std::move(flag);
  return d;
}

bool x_display_lost(Display* d) {
  auto& lost = lost_table();
  std::lock_guard lock(lost.mu);
  auto it = lost.flags.find(d);
  return it != lost.flags.end() && it->second->load();
}

namespace {

// Xlib's teardown of a connection whose server went away runs every
// extension's close hook on a display that can no longer answer, and those
// hooks re-create and free their per-display records on the way; with other
// threads closing their own connections at the same time that has corrupted
// libXext's lists. A lost connection is therefore only abandoned: its socket
// is closed and its few kilobytes are kept, reachable, for the life of the
// process. Live connections are torn down one at a time.
void abandon_lost(Display* d) {
  static std::mutex mu;
  static auto* abandoned = new std::vector<Display*>;  // never destroyed, as the lost table
  ::close(ConnectionNumber(d));
  std::lock_guard lock(mu);
  abandoned->push_back(d);
}

std::mutex& teardown_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

void close_x_display(Display* d) {
  if (d == nullptr) return;
  // The flag outlives the close (the exit handler may still run in it) and
  // leaves the table first: a connection opened meanwhile may reuse the
  // address.
  std::shared_ptr<std::atomic<bool>> flag;
  {
    auto& lost = lost_table();
    std::lock_guard lock(lost.mu);
    if (auto it = lost.flags.find(d); it != lost.flags.end()) {
      flag = std::move(it->second);
      lost.flags.erase(it);
    }
  }
  if (flag && flag->load()) {
    abandon_lost(d);
    return;
  }
  std::lock_guard teardown(teardown_mutex());
  XCloseDisplay(d);
}

}  // namespace tarvo
