#include "host/video/capturer.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/log.h"

namespace tarvo {
namespace {

// Codes after which the duplication is rebuilt at once rather than left for
// GDI: the desktop switched or changed mode, or the device went away.
constexpr std::string_view kRebuildCodes[] = {"0x887A0026", "0x887A0001", "0x887A0005"};

bool calls_for_rebuild(const Error& e) {
  for (auto code : kRebuildCodes) {
    if (e.message().find(code) != std::string::npos) return true;
  }
  return false;
}

Result<GrabResult> gdi_grab(Capturer& c) {
  if (c.monitor_index >= c.monitors.size()) return fail("el monitor elegido no está en la lista");
  auto img = c.env.grabber->gdi_capture_monitor(c.monitors[c.monitor_index], std::nullopt);
  if (!img) return fail(img.error());
  // The tile and H.264 paths read width x height x 4 bytes from it.
  if (img->pixels.size() != static_cast<size_t>(img->width) * img->height * 4) {
    return fail(fmt::format("la captura GDI no tiene el tamaño anunciado ({}x{}, {} bytes)", img->width, img->height,
                            img->pixels.size()));
  }
  return GrabResult{GrabResult::Full{std::move(img->pixels), img->width, img->height}};
}

}  // namespace

Result<Capturer> capturer_new() { return capturer_new(default_capture_env()); }

Result<Capturer> capturer_new(CaptureEnv env) {
  auto monitors = env.kit->monitors_enumerate();
  if (!monitors) return fail(monitors.error());
  if (monitors->empty()) return fail("no se encontró ningún monitor");
  Capturer c;
  c.monitor_index = 0;
  for (size_t i = 0; i < monitors->size(); ++i) {
    auto primary = env.kit->monitor_is_primary((*monitors)[i]);
    if (primary && *primary) {
      c.monitor_index = static_cast<uint32_t>(i);
      break;
    }
  }
  c.monitors = std::move(*monitors);
  c.env = std::move(env);
  c.last_refresh_step = c.env.now();
  c.force_full = true;
  c.jpeg_quality = 60;
  c.scale_percent = 100;
  init_desktop_duplication(c);
  return c;
}

Result<GrabResult> grab_frame(Capturer& c, uint32_t timeout_ms) {
  // 1. GDI, unless the retry is due and Desktop Duplication comes back.
  if (!c.duplication) {
    if (c.gdi_retry_at && c.env.now() >= *c.gdi_retry_at) init_desktop_duplication(c);
    if (!c.duplication) return gdi_grab(c);
  }

  // 2. Desktop Duplication.
  DuplicationState& d = *c.duplication;
  const uint32_t wait = !d.has_frame ? kFirstFrameWaitMs : (c.force_full ? 0 : timeout_ms);
  auto r = ddup_acquire(d, wait);
  if (r) {
    if (*r) return GrabResult{GrabResult::Dirty{std::move(**r)}};
    if (d.has_frame) return GrabResult{GrabResult::Unchanged{}};
    // The first frame has not arrived yet: this tick from GDI, the back end
    // stays.
    return gdi_grab(c);
  }
  const Error e = r.error();
  if (calls_for_rebuild(e)) {
    log::info(kCaptureLogTarget, "Desktop Duplication perdió el acceso: recreando", {{"error", e.display()}});
    c.duplication.reset();
    init_desktop_duplication(c);
    if (c.duplication) {
      auto again = ddup_acquire(*c.duplication, kFirstFrameWaitMs);
      if (again && *again) return GrabResult{GrabResult::Dirty{std::move(**again)}};
    }
  } else {
    log::warn(kCaptureLogTarget, "fallo de Desktop Duplication: paso a GDI", {{"error", e.display()}});
    c.duplication.reset();
    c.gdi_retry_at = c.env.now() + kGdiRetryInterval;
  }
  c.force_full = true;
  return gdi_grab(c);
}

bool capturer_select_monitor(Capturer& c, uint32_t index) {
  if (index >= c.monitors.size() || index == c.monitor_index) return false;
  c.monitor_index = index;
  c.grid_w = 0;
  c.duplication.reset();
  init_desktop_duplication(c);
  return true;
}

bool capturer_set_scale(Capturer& c, uint8_t scale_percent) {
  if (scale_percent == c.scale_percent) return false;
  c.scale_percent = scale_percent;
  c.force_full = true;
  c.grid_w = 0;
  c.prepared_w = 0;
  c.prepared_h = 0;
  return true;
}

std::chrono::milliseconds capture_failure_backoff(uint32_t failures) {
  return std::chrono::milliseconds(250u << std::min<uint32_t>(failures, 4));
}

bool capture_failure_logged(uint32_t failures) { return failures == 1 || (failures != 0 && failures % 4 == 0); }

Result<std::optional<TileFrame>> capture_tiles(Capturer& c, uint32_t timeout_ms) {
  auto grabbed = grab_frame(c, timeout_ms);
  if (!grabbed) return fail(grabbed.error());
  TileSource source;
  // Keeps a GDI image alive for the tick.
  Bytes gdi;
  if (auto* dirty = std::get_if<GrabResult::Dirty>(&grabbed->value)) {
    source.kind = TileGrabKind::Dirty;
    source.frame = packed_frame(c.duplication->frame, c.duplication->width, c.duplication->height);
    source.rects = dirty->rects;
  } else if (auto* full = std::get_if<GrabResult::Full>(&grabbed->value)) {
    gdi = std::move(full->rgba);
    source.kind = TileGrabKind::Full;
    source.frame = packed_frame(gdi, full->width, full->height);
  } else {
    source.kind = TileGrabKind::Unchanged;
    source.frame = packed_frame(c.duplication->frame, c.duplication->width, c.duplication->height);
  }
  return tile_tick(c, source, c.env.now(), c.tile_encode);
}

}  // namespace tarvo
