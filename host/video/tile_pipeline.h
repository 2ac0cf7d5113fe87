#pragma once
// The tile path of the video: the captured frame, scaled, cut into a grid of
// 128 x 128 tiles; only tiles whose pixels really changed (64-bit FNV-1a
// fingerprint), tiles of a rolling refresh, or every tile of a forced frame
// are encoded as JPEG (TurboJPEG, 4:4:4, baseline) and returned as one
// TileFrame per tick.
//
// The pipeline knows nothing of capture: a tick is given a captured frame
// and what changed in it (platform/desktop_geometry.h), whoever captured it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "host/video/tile_workers.h"
#include "platform/desktop_geometry.h"
#include "proto/binary.h"

namespace tarvo {

// Side of a grid cell in scaled-frame pixels.
inline constexpr uint32_t kTileSize = 128;
// Largest frame side the tile path handles (sizes travel as 16-bit values).
inline constexpr uint32_t kMaxTileFrameSide = 65535;
// A tick with at least this many tiles spreads the encoding over workers.
inline constexpr size_t kMinTilesForWorkers = 8;
inline constexpr unsigned kMaxTileWorkers = 4;
// Pace of the rolling refresh: kRefreshTilesPerStep tiles every
// kRefreshStepInterval or more.
inline constexpr uint32_t kRefreshTilesPerStep = 4;
inline constexpr std::chrono::milliseconds kRefreshStepInterval{100};
// Fingerprint of a tile that has never been seen (a freshly built grid).
inline constexpr uint64_t kUnseenFingerprint = 0xFFFFFFFFFFFFFFFFull;
// Text of a JPEG worker that ended without a result.
inline constexpr const char* kJpegWorkerDiedText = "hilo de JPEG caído";

// Whether `frame` is one the tile path can work on: 1..65535 pixels on each
// side, a stride of at least width x 4 and enough bytes behind it.
bool frame_view_valid(const FrameView& frame);

// One encoded tile, in scaled-frame pixels.
struct EncodedTile {
  Bytes jpeg;
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t w = 0;  // 128, or less in the last column
  uint16_t h = 0;  // 128, or less in the last row
  bool operator==(const EncodedTile&) const = default;
};

// The result of one tick.
struct TileFrame {
  std::vector<EncodedTile> encoded_tiles;  // never empty; in tile order
  uint16_t w = 0;                          // scaled frame size
  uint16_t h = 0;
  // The frame was forced or at least one tile's content changed; false when
  // only rolling-refresh tiles are sent.
  bool changed = false;
};

// What the pipeline keeps from one tick to the next; everything else of a
// tick comes from the captured frame.
struct TileState {
  using Clock = std::chrono::steady_clock;

  // Rolling refresh: running, the next tile index it sends, and when it last
  // advanced. Started by the video thread (refresh_active = true,
  // refresh_cursor = 0).
  bool refresh_active = false;
  uint32_t refresh_cursor = 0;
  Clock::time_point last_refresh_step = Clock::now();
  // The running refresh only re-sends tiles last sent below the current
  // quality: started by the tick that sees the quality rise, so that a
  // picture sent at low quality during congestion comes back to full
  // quality once the link allows.
  bool refresh_upgrade = false;
  // RGBA image of the scaled frame (stride scaled_w x 4), kept between ticks.
  Bytes scaled;
  uint32_t scaled_w = 0;
  uint32_t scaled_h = 0;
  // The grid: one fingerprint per tile, row-major; grid_w x grid_h is the
  // scaled size it was built for, grid_w = 0 makes the next tick rebuild it.
  std::vector<uint64_t> fingerprints;
  // The JPEG quality each tile was last sent at, row-major beside the
  // fingerprints; 0 for a tile not sent since the grid was built.
  std::vector<uint8_t> sent_quality;
  uint32_t tiles_x = 0;
  uint32_t tiles_y = 0;
  uint32_t grid_w = 0;
  uint32_t grid_h = 0;
  // The next tick must send every tile; cleared by a tick that encoded.
  bool force_full = true;
  uint8_t jpeg_quality = 60;
  uint8_t scale_percent = 100;
  // The quality of the previous tick, to see it rise.
  uint8_t last_quality = 60;
};

// How a batch of tiles is encoded. Tests and benchmarks set these; the
// defaults are the production behaviour.
using TileEncodeFn =
    std::function<Result<std::vector<EncodedTile>>(const FrameView& frame, int quality,
                                                   std::span<const DirtyRect> rects)>;
struct TileEncodeOptions {
  // Logical processors; none = ask the system.
  std::optional<unsigned> processors;
  // The per-thread batch encoder; empty = encode_tiles_jpeg.
  TileEncodeFn encode;
  // The threads that share a batch; none = threads started for each batch.
  std::shared_ptr<TileWorkerPool> pool;
};

// Scaled-size rule: below 100 % each side is max(1, side x s / 100) rounded
// down; at 100 % and above the frame keeps its size.
struct ScaledSize {
  uint32_t w = 0;
  uint32_t h = 0;
  bool operator==(const ScaledSize&) const = default;
};
ScaledSize scaled_size(uint32_t w, uint32_t h, uint32_t scale_percent);

// Maps a rectangle of the w0 x h0 frame onto the sw x sh frame, widened by one
// pixel on each side and clipped to it.
DirtyRect scale_dirty_rect(const DirtyRect& rect, uint32_t w0, uint32_t h0, uint32_t sw, uint32_t sh);

// Recomputes the pixels of `dst` (sw x sh RGBA, stride sw x 4) inside `rect`
// (scaled pixels, clipped to dst) from `src` by a box filter; A is set to 255.
void downscale_rect(const FrameView& src, uint8_t* dst, uint32_t sw, uint32_t sh, const DirtyRect& rect);

// 64-bit FNV-1a over the pixel bytes of the tile `rect` of `frame`, row by
// row, 8 bytes per step.
uint64_t tile_fingerprint(const FrameView& frame, const DirtyRect& rect);

// Encodes each rectangle of `frame` as a JPEG at `quality` (clamped to
// 1..100, 4:4:4, baseline) on the calling thread, in order; the first
// encoder error is the result.
Result<std::vector<EncodedTile>> encode_tiles_jpeg(const FrameView& frame, int quality,
                                                   std::span<const DirtyRect> rects);

// Lengths of the consecutive chunks that the worker threads encode for n
// tiles on a machine with `processors` logical processors; empty when the
// batch stays on the calling thread (n < 8, or 0 or 1 processors).
std::vector<size_t> tile_worker_chunks(size_t n, unsigned processors);

// encode_tiles_jpeg spread over up to four worker threads as
// tile_worker_chunks says; the result is in the order of `rects` either way.
// A worker that ends without a result gives kJpegWorkerDiedText.
Result<std::vector<EncodedTile>> encode_tiles(const FrameView& frame, int quality,
                                              std::span<const DirtyRect> rects,
                                              const TileEncodeOptions& options = {});

// A new capture scale: when it differs from the current one it is stored
// and the next tick sends every tile at the new size (the grid is rebuilt).
// True when it changed.
bool tile_set_scale(TileState& state, uint8_t scale_percent);

// One tick of the tile path over a captured frame: grid, scaling, candidate
// tiles, rolling refresh, selection by fingerprint, encoding. A restarted
// frame sends every tile. Nothing when there is no tile to send.
Result<std::optional<TileFrame>> tile_tick(TileState& state, const CapturedFrame& source,
                                           TileState::Clock::time_point now,
                                           const TileEncodeOptions& options = {});

}  // namespace tarvo
