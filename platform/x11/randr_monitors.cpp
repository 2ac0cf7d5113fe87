#include "platform/x11/randr_monitors.h"

#include "platform/x11/display_connection.h"
#include "platform/x11/x_error_trap.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// Xlib names its status type with a macro that would hide ours.
#undef Status

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/utf8.h"

namespace tarvo {

// ---------------------------------------------------------------- XRandR

namespace {

std::optional<std::string> display_name(const std::optional<std::string>& name) {
  if (name) return *name;
  if (const char* v = std::getenv("DISPLAY"); v != nullptr && *v != '\0') return std::string(v);
  return std::nullopt;
}

struct XMonitor {
  Atom name = None;  // None: the whole screen, without RandR 1.5
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
  std::vector<RROutput> outputs;
};

// Exactly one monitor is primary, as on Windows, even when the server names
// none (a fresh Xvfb) or several.
void settle_primary(std::vector<XMonitor>& monitors) {
  std::vector<PrimaryCandidate> candidates;
  candidates.reserve(monitors.size());
  for (const auto& m : monitors) {
    candidates.push_back({m.primary, MonitorMode{m.x, m.y, static_cast<uint32_t>(m.width),
                                                 static_cast<uint32_t>(m.height)}});
  }
  const auto chosen = choose_primary(candidates);
  for (size_t i = 0; i < monitors.size(); ++i) monitors[i].primary = chosen == i;
}

bool has_randr_monitors(Display* d) {
  int event_base = 0;
  int error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return false;
  int major = 0;
  int minor = 0;
  if (!XRRQueryVersion(d, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

// A monitor can vanish between two requests (the configuration changed):
// `source_call` has caught the errors of the monitor source operation so far.
Result<std::vector<XMonitor>> query_monitors(Display* d, XErrorTrap& source_call) {
  std::vector<XMonitor> out;
  const Window root = DefaultRootWindow(d);
  if (!has_randr_monitors(d)) {
    // Asked, not read from the connection's set-up data: the connection
    // lives on, and the screen may have been resized since.
    XMonitor whole;
    Window ignored_root = None;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    if (!XGetGeometry(d, root, &ignored_root, &x, &y, &width, &height, &border, &depth)) {
      return fail("XGetGeometry: el servidor X no devolvió el tamaño de la pantalla");
    }
    whole.width = static_cast<int>(width);
    whole.height = static_cast<int>(height);
    whole.primary = true;
    out.push_back(std::move(whole));
    return out;
  }
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(d, root, True, &n);
  if (list == nullptr) {
    if (n == 0 && !source_call.first_error_and_disable()) return out;  // no active monitor at all
    return fail("XRRGetMonitors: el servidor X no devolvió la lista de monitores");
  }
  for (int i = 0; i < n; ++i) {
    XMonitor m;
    m.name = list[i].name;
    m.x = list[i].x;
    m.y = list[i].y;
    m.width = std::max(0, list[i].width);
    m.height = std::max(0, list[i].height);
    m.primary = list[i].primary != 0;
    for (int o = 0; o < list[i].noutput; ++o) m.outputs.push_back(list[i].outputs[o]);
    out.push_back(std::move(m));
  }
  XRRFreeMonitors(list);
  settle_primary(out);
  return out;
}

Result<XMonitor> find_monitor(Display* d, XErrorTrap& source_call, MonitorHandle h) {
  auto all = query_monitors(d, source_call);
  if (!all) return fail(all.error());
  for (auto& m : *all) {
    if (static_cast<uint64_t>(m.name) == h.value) return std::move(m);
  }
  return fail("el monitor ya no existe");
}

MonitorRotation crtc_rotation(Display* d, const XMonitor& m) {
  if (m.outputs.empty()) return MonitorRotation::Identity;
  MonitorRotation result = MonitorRotation::Identity;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (res == nullptr) return result;
  if (XRROutputInfo* out = XRRGetOutputInfo(d, res, m.outputs.front())) {
    if (out->crtc != None) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, out->crtc)) {
        switch (crtc->rotation & 0xF) {
          case RR_Rotate_90: result = MonitorRotation::Rotate90; break;
          case RR_Rotate_180: result = MonitorRotation::Rotate180; break;
          case RR_Rotate_270: result = MonitorRotation::Rotate270; break;
          default: break;
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(out);
  }
  XRRFreeScreenResources(res);
  return result;
}

}  // namespace

XrandrMonitorSource::XrandrMonitorSource(std::optional<std::string> display) : display_(std::move(display)) {}

XrandrMonitorSource::~XrandrMonitorSource() {
  if (d_ != nullptr) close_x_display(d_);
}

Result<Display*> XrandrMonitorSource::connection() {
  const auto name = display_name(display_);
  if (d_ != nullptr && (x_display_lost(d_) || !name || *name != opened_)) {
    close_x_display(d_);
    d_ = nullptr;
  }
  if (!name) return fail("no hay display X11: DISPLAY no está definido");
  if (d_ == nullptr) {
    d_ = open_x_display(name->c_str());
    if (d_ == nullptr) return fail("no se pudo abrir el display X11 " + *name);
    opened_ = *name;
    // A new connection may see another layout than the last one did.
    ++serial_;
    probed_.reset();
    probed_at_.reset();
    randr_event_base_ = -1;
    int error_base = 0;
    if (XRRQueryExtension(d_, &randr_event_base_, &error_base)) {
      XRRSelectInput(d_, DefaultRootWindow(d_),
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    } else {
      randr_event_base_ = -1;
    }
  }
  return d_;
}

uint64_t XrandrMonitorSource::layout_serial() {
  std::lock_guard lock(mu_);
  auto d = connection();
  if (!d) return serial_;
  XErrorTrap source_call(*d);
  // The monitor source's own requests queue the events they read past; this takes them
  // and whatever else the socket holds, without waiting for the server.
  while (XEventsQueued(*d, QueuedAfterReading) > 0) {
    XEvent ev;
    XNextEvent(*d, &ev);
    if (randr_event_base_ < 0) continue;
    if (ev.type == randr_event_base_ + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&ev);
      ++serial_;
    } else if (ev.type == randr_event_base_ + RRNotify) {
      ++serial_;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (probed_at_ && now - *probed_at_ < kLayoutProbeInterval) return serial_;
  probed_at_ = now;
  auto monitors = query_monitors(*d, source_call);
  if (!monitors) return serial_;
  std::vector<std::array<int64_t, 6>> layout;
  layout.reserve(monitors->size());
  for (const auto& m : *monitors) {
    layout.push_back({static_cast<int64_t>(m.name), m.x, m.y, m.width, m.height, m.primary ? 1 : 0});
  }
  if (layout != probed_) {
    // The first probe of a connection only takes note: the new connection
    // has already changed the serial.
    if (probed_) ++serial_;
    probed_ = std::move(layout);
  }
  return serial_;
}

template <class Op>
auto XrandrMonitorSource::on_connection(Op op)
    -> decltype(op(static_cast<Display*>(nullptr), std::declval<XErrorTrap&>())) {
  std::lock_guard lock(mu_);
  auto d = connection();
  if (!d) return fail(d.error());
  XErrorTrap source_call(*d);
  return op(*d, source_call);
}

Result<std::vector<MonitorHandle>> XrandrMonitorSource::monitors_enumerate() {
  return on_connection([](Display* d, XErrorTrap& source_call) -> Result<std::vector<MonitorHandle>> {
    auto all = query_monitors(d, source_call);
    if (!all) return fail(all.error());
    std::vector<MonitorHandle> out;
    out.reserve(all->size());
    for (const auto& m : *all) out.push_back(MonitorHandle{static_cast<uint64_t>(m.name)});
    return out;
  });
}

Result<MonitorMode> XrandrMonitorSource::monitor_info(MonitorHandle monitor) {
  return on_connection([monitor](Display* d, XErrorTrap& source_call) -> Result<MonitorMode> {
    auto m = find_monitor(d, source_call, monitor);
    if (!m) return fail(m.error());
    MonitorMode mode;
    mode.x = m->x;
    mode.y = m->y;
    mode.width = static_cast<uint32_t>(m->width);
    mode.height = static_cast<uint32_t>(m->height);
    mode.rotation = crtc_rotation(d, *m);
    return mode;
  });
}

Result<std::string> XrandrMonitorSource::monitor_device_name(MonitorHandle monitor) {
  return on_connection([monitor](Display* d, XErrorTrap& source_call) -> Result<std::string> {
    auto m = find_monitor(d, source_call, monitor);
    if (!m) return fail(m.error());
    if (m->name == None) return std::string("screen");
    char* raw = XGetAtomName(d, m->name);
    if (raw == nullptr) return fail("XGetAtomName: nombre de monitor ilegible");
    std::string name(raw);
    XFree(raw);
    if (!is_valid_utf8(name)) return fail("el nombre del monitor no es UTF-8 válido");
    return name;
  });
}

Result<bool> XrandrMonitorSource::monitor_is_primary(MonitorHandle monitor) {
  return on_connection([monitor](Display* d, XErrorTrap& source_call) -> Result<bool> {
    auto m = find_monitor(d, source_call, monitor);
    if (!m) return fail(m.error());
    return m->primary;
  });
}

}  // namespace tarvo
