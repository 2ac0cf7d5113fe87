#include "host/video/capturer.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/log.h"

namespace tarvo {
namespace {

// Codes after which the duplication is rebuilt at once rather than left for
// GDI: the desktop switched or changed mode, or the device went away.
bool calls_for_rebuild(HResult code) {
  return code == hr::kDxgiAccessLost || code == hr::kDxgiInvalidCall || code == hr::kDxgiDeviceRemoved;
}

Result<GrabResult> gdi_grab(Capturer& c) {
  if (c.monitor_index >= c.monitors.size()) return fail("el monitor elegido no está en la lista");
  RgbaImage& img = c.gdi_image;
  if (auto s = c.env.grabber->gdi_capture_monitor(c.monitors[c.monitor_index], img, std::nullopt); !s) {
    return fail(s.error());
  }
  // The tile and H.264 paths read width x height x 4 bytes from it.
  if (img.pixels.size() != static_cast<size_t>(img.width) * img.height * 4) {
    return fail(fmt::format("la captura GDI no tiene el tamaño anunciado ({}x{}, {} bytes)", img.width, img.height,
                            img.pixels.size()));
  }
  return GrabResult{GrabResult::Full{img.pixels, img.width, img.height}};
}

}  // namespace

Result<Capturer> capturer_new(CaptureEnv env) {
  if (!env.monitor_source || !env.grabber || !env.graphics || !env.d3d11 || !env.now) {
    return fail("no hay pantalla para capturar");
  }
  auto monitors = env.monitor_source->monitors_enumerate();
  if (!monitors) return fail(monitors.error());
  if (monitors->empty()) return fail("no se encontró ningún monitor");
  Capturer c;
  c.monitor_index = 0;
  for (size_t i = 0; i < monitors->size(); ++i) {
    auto primary = env.monitor_source->monitor_is_primary((*monitors)[i]);
    if (primary && *primary) {
      c.monitor_index = static_cast<uint32_t>(i);
      break;
    }
  }
  c.primary_index = c.monitor_index;
  c.monitors = std::move(*monitors);
  c.env = std::move(env);
  c.force_full = true;
  init_desktop_duplication(c);
  return c;
}

void init_desktop_duplication(Capturer& c) {
  // The old back end goes first: it may hold the output's duplication.
  c.duplication.reset();
  Result<DuplicationState> r = c.monitor_index < c.monitors.size()
                                   ? open_desktop_duplication(c.env, c.monitors[c.monitor_index])
                                   : Result<DuplicationState>(fail("el monitor elegido no está en la lista"));
  if (r) {
    log::info(kCaptureLogTarget, "captura por Desktop Duplication (dirty rects)", {{"w", r->width}, {"h", r->height}});
    c.duplication.emplace(std::move(*r));
    c.gdi_retry_at.reset();
  } else {
    log::warn(kCaptureLogTarget, "Desktop Duplication no disponible: captura por GDI", {{"error", r.error().display()}});
    c.gdi_retry_at = c.env.now() + kGdiRetryInterval;
  }
  c.force_full = true;
  c.gdi_frame.reset();
  c.prepared_w = 0;
  c.prepared_h = 0;
}

namespace {

// GDI unless its retry is due and Desktop Duplication comes back.
bool on_gdi_after_retry(Capturer& c) {
  if (c.duplication) return false;
  if (c.gdi_retry_at && c.env.now() >= *c.gdi_retry_at) init_desktop_duplication(c);
  return !c.duplication;
}

// A failed acquisition: rebuilt at once when the code says the desktop or
// the device changed (with one try for the new back end's first frame),
// else GDI for the next 15 s. This tick's image comes from GDI unless the
// rebuilt back end delivered.
Result<GrabResult> recover_from(Capturer& c, const WinError& e) {
  if (calls_for_rebuild(e.hr)) {
    log::info(kCaptureLogTarget, "Desktop Duplication perdió el acceso: recreando", {{"error", e.error.display()}});
    c.duplication.reset();
    init_desktop_duplication(c);
    if (c.duplication) {
      auto again = ddup_acquire(*c.duplication, kFirstFrameWaitMs);
      if (again && *again) return GrabResult{GrabResult::Dirty{std::move(**again)}};
    }
  } else {
    log::warn(kCaptureLogTarget, "fallo de Desktop Duplication: paso a GDI", {{"error", e.error.display()}});
    c.duplication.reset();
    c.gdi_retry_at = c.env.now() + kGdiRetryInterval;
  }
  c.force_full = true;
  return gdi_grab(c);
}

}  // namespace

Result<GrabResult> grab_frame(Capturer& c, uint32_t timeout_ms) {
  if (on_gdi_after_retry(c)) return gdi_grab(c);
  DuplicationState& d = *c.duplication;
  const uint32_t wait = !d.has_frame ? kFirstFrameWaitMs : (c.force_full ? 0 : timeout_ms);
  auto r = ddup_acquire(d, wait);
  if (!r) return recover_from(c, r.failure());
  if (*r) return GrabResult{GrabResult::Dirty{std::move(**r)}};
  if (d.has_frame) return GrabResult{GrabResult::Unchanged{}};
  // The first frame has not arrived yet: this tick from GDI, the back end
  // stays.
  return gdi_grab(c);
}

CapturedFrame captured_frame(const Capturer& c, const GrabResult& grabbed) {
  CapturedFrame out;
  out.restarted = c.force_full;
  if (const auto* full = std::get_if<GrabResult::Full>(&grabbed.value)) {
    out.frame = packed_frame(full->rgba, full->width, full->height);
    out.update = FrameUpdate::All;
    return out;
  }
  // Unchanged and Dirty exist only while Desktop Duplication is in use.
  const DuplicationState& d = *c.duplication;
  out.frame = packed_frame(d.frame, d.width, d.height);
  if (const auto* dirty = std::get_if<GrabResult::Dirty>(&grabbed.value)) {
    out.update = FrameUpdate::Region;
    out.region = dirty->rects;
  }
  return out;
}

bool capturer_select_monitor(Capturer& c, uint32_t index) {
  if (index >= c.monitors.size() || index == c.monitor_index) return false;
  c.monitor_index = index;
  c.duplication.reset();
  init_desktop_duplication(c);
  return true;
}

std::chrono::milliseconds capture_failure_backoff(uint32_t failures) {
  return std::chrono::milliseconds(250u << std::min<uint32_t>(failures, 4));
}

bool capture_failure_logged(uint32_t failures) { return failures == 1 || (failures != 0 && failures % 4 == 0); }

}  // namespace tarvo
