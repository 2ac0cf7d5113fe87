#pragma once
// The tile path's capture: a capturer and the tile pipeline side by side.
// The capturer yields a frame and what changed in it; the pipeline turns
// that into tiles; neither knows the other. The video thread and the
// capture self-test each own one TileCapture.
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "host/video/capturer.h"
#include "host/video/tile_pipeline.h"

namespace tarvo {

struct TileCapture {
  Capturer capturer;
  TileState tiles;
  // How the tiles are encoded (tests set it; the default is production).
  TileEncodeOptions encode;
};

// A capturer with a fresh tile state whose rolling refresh starts at the
// capturer's clock.
TileCapture tile_capture_of(Capturer capturer);

// One tick: grab_frame with `timeout_ms` (0 while the pipeline must send
// every tile; its error returned unchanged), then tile_tick on the captured
// frame at the capturer's clock.
Result<std::optional<TileFrame>> capture_tiles(TileCapture& capture, uint32_t timeout_ms);

// A new capture scale for the tile pipeline (see tile_set_scale); the H.264
// path's prepared frame is forgotten with it. True when it changed.
bool capture_set_scale(TileCapture& capture, uint8_t scale_percent);

// capturer_select_monitor, and a grid rebuilt for the new monitor. True
// when it moved.
bool capture_select_monitor(TileCapture& capture, uint32_t index);

}  // namespace tarvo
