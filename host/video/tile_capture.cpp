#include "host/video/tile_capture.h"

#include <utility>

namespace tarvo {

TileCapture tile_capture_of(Capturer capturer) {
  TileCapture out{std::move(capturer), TileState{}, {}};
  // The caller's thread takes a share of every batch itself.
  out.encode.pool = std::make_shared<TileWorkerPool>(kMaxTileWorkers - 1);
  out.tiles.last_refresh_step = out.capturer.env.now();
  return out;
}

Result<std::optional<TileFrame>> capture_tiles(TileCapture& tc, uint32_t timeout_ms) {
  Capturer& c = tc.capturer;
  auto grabbed = grab_frame(c, tc.tiles.force_full ? 0 : timeout_ms);
  if (!grabbed) return fail(grabbed.error());
  const CapturedFrame frame = captured_frame(c, *grabbed);
  auto tick = tile_tick(tc.tiles, frame, c.env.now(), tc.encode);
  // The pipeline has taken a restart in (its own force_full holds it until
  // an encoding works).
  c.force_full = false;
  return tick;
}

bool capture_set_scale(TileCapture& tc, uint8_t scale_percent) {
  if (!tile_set_scale(tc.tiles, scale_percent)) return false;
  tc.capturer.prepared_w = 0;
  tc.capturer.prepared_h = 0;
  return true;
}

bool capture_select_monitor(TileCapture& tc, uint32_t index) {
  if (!capturer_select_monitor(tc.capturer, index)) return false;
  tc.tiles.grid_w = 0;
  return true;
}

}  // namespace tarvo
