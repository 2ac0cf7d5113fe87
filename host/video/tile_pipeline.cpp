#include "host/video/tile_pipeline.h"

#include <turbojpeg.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>
#include <thread>

#include <fmt/format.h>

#include "base/thread.h"

namespace tarvo {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Bytes a view needs: every row but the last at full stride, the last one
// only up to its last pixel.
inline uint64_t frame_bytes_needed(const FrameView& f) {
  return uint64_t{f.stride} * (f.height - 1) + uint64_t{f.width} * 4;
}

inline bool rect_inside(const FrameView& f, const DirtyRect& r) {
  return r.w > 0 && r.h > 0 && uint64_t{r.x} + r.w <= f.width && uint64_t{r.y} + r.h <= f.height;
}

// One TurboJPEG compressor and its output buffer per thread: a handle must
// not be shared between threads, and reusing both saves an allocation per
// tile on the video thread.
struct ThreadCompressor {
  tjhandle handle = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;

  ~ThreadCompressor() {
    if (buffer) tjFree(buffer);
    if (handle) tjDestroy(handle);
  }

  Status ready(int w, int h) {
    if (!handle) {
      handle = tjInitCompress();
      if (!handle) return fail(call_error("tjInitCompress", tjGetErrorStr2(nullptr)));
    }
    unsigned long need = tjBufSize(w, h, TJSAMP_444);
    if (need == static_cast<unsigned long>(-1)) {
      return fail(call_error("tjBufSize", tjGetErrorStr2(nullptr)));
    }
    if (need > capacity) {
      if (buffer) tjFree(buffer);
      capacity = 0;
      buffer = tjAlloc(static_cast<int>(need));
      if (!buffer) return fail(call_error("tjAlloc", "sin memoria"));
      capacity = need;
    }
    return ok();
  }
};

ThreadCompressor& thread_compressor() {
  thread_local ThreadCompressor compressor;
  return compressor;
}

Result<EncodedTile> encode_one(ThreadCompressor& tj, const FrameView& frame, int quality,
                               const DirtyRect& r) {
  const int w = static_cast<int>(r.w);
  const int h = static_cast<int>(r.h);
  if (Status s = tj.ready(w, h); !s) return s.error();
  const uint8_t* top = frame.pixels.data() + size_t{r.y} * frame.stride + size_t{r.x} * 4;
  unsigned long size = tj.capacity;
  // TJPF_RGBX reads R, G, B and skips the fourth byte, straight from the
  // frame with its stride: no intermediate RGB copy.
  int rc = tjCompress2(tj.handle, top, w, static_cast<int>(frame.stride), h, TJPF_RGBX, &tj.buffer,
                       &size, TJSAMP_444, quality, TJFLAG_NOREALLOC);
  if (rc != 0) return fail(call_error("tjCompress2", tjGetErrorStr2(tj.handle)));
  EncodedTile tile;
  tile.jpeg.assign(tj.buffer, tj.buffer + size);
  tile.x = static_cast<uint16_t>(r.x);
  tile.y = static_cast<uint16_t>(r.y);
  tile.w = static_cast<uint16_t>(r.w);
  tile.h = static_cast<uint16_t>(r.h);
  return tile;
}

}  // namespace

bool frame_view_valid(const FrameView& f) {
  if (f.width == 0 || f.height == 0 || f.width > kMaxTileFrameSide || f.height > kMaxTileFrameSide) {
    return false;
  }
  if (uint64_t{f.stride} < uint64_t{f.width} * 4) return false;
  return frame_bytes_needed(f) <= f.pixels.size();
}

ScaledSize scaled_size(uint32_t w, uint32_t h, uint32_t scale_percent) {
  if (scale_percent >= 100) return {w, h};
  auto side = [&](uint32_t v) {
    return std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{v} * scale_percent / 100));
  };
  return {side(w), side(h)};
}

DirtyRect scale_dirty_rect(const DirtyRect& rect, uint32_t w0, uint32_t h0, uint32_t sw, uint32_t sh) {
  if (w0 == 0 || h0 == 0) return {};
  const int64_t x0 = std::max<int64_t>(static_cast<int64_t>(uint64_t{rect.x} * sw / w0) - 1, 0);
  const int64_t y0 = std::max<int64_t>(static_cast<int64_t>(uint64_t{rect.y} * sh / h0) - 1, 0);
  const int64_t x1 =
      std::min<int64_t>(static_cast<int64_t>(ceil_div((uint64_t{rect.x} + rect.w) * sw, w0)) + 1, sw);
  const int64_t y1 =
      std::min<int64_t>(static_cast<int64_t>(ceil_div((uint64_t{rect.y} + rect.h) * sh, h0)) + 1, sh);
  return DirtyRect{static_cast<uint32_t>(x0), static_cast<uint32_t>(y0),
                   static_cast<uint32_t>(std::max<int64_t>(x1 - x0, 0)),
                   static_cast<uint32_t>(std::max<int64_t>(y1 - y0, 0))};
}

namespace {

// The source pixels [s0, s0 + len) behind one scaled row or column.
struct SourceSpan {
  uint32_t s0 = 0;
  uint32_t len = 0;
};

SourceSpan source_span(uint64_t d, uint64_t src_len, uint64_t dst_len) {
  const uint64_t s0 = d * src_len / dst_len;
  const uint64_t s1 = std::min(std::max((d + 1) * src_len / dst_len, s0 + 1), src_len);
  // s0 < src_len for every d < dst_len, so the span is never empty.
  return SourceSpan{static_cast<uint32_t>(s0), static_cast<uint32_t>(s1 - s0)};
}

// Box averages divide by pixel counts from a small set; up to this count a
// multiplication by a rounded-up reciprocal gives the exact quotient
// (sum < 2^26 for 8-bit samples), which costs far less than a division per
// channel and pixel.
constexpr uint32_t kMaxReciprocalCount = 64;

struct Reciprocals {
  uint64_t m[kMaxReciprocalCount + 1] = {};
  constexpr Reciprocals() {
    for (uint32_t d = 1; d <= kMaxReciprocalCount; ++d) m[d] = ((uint64_t{1} << 32) + d - 1) / d;
  }
};
constexpr Reciprocals kReciprocals;

template <bool Small>
void downscale_rows(const FrameView& src, uint8_t* dst, uint32_t sw, const DirtyRect& rect, uint32_t x_end,
                    uint32_t y_end, const std::vector<SourceSpan>& cols, const std::vector<SourceSpan>& row_spans) {
  for (uint32_t dy = rect.y; dy < y_end; ++dy) {
    const SourceSpan rows = row_spans[dy - rect.y];
    const uint8_t* row0 = src.pixels.data() + size_t{rows.s0} * src.stride;
    uint8_t* out = dst + (size_t{dy} * sw + rect.x) * 4;
    for (uint32_t dx = rect.x; dx < x_end; ++dx, out += 4) {
      const SourceSpan c = cols[dx - rect.x];
      using Sum = std::conditional_t<Small, uint32_t, uint64_t>;
      Sum r = 0, g = 0, b = 0;
      const uint8_t* line = row0 + size_t{c.s0} * 4;
      for (uint32_t sy = 0; sy < rows.len; ++sy, line += src.stride) {
        const uint8_t* p = line;
        for (uint32_t k = 0; k < c.len; ++k, p += 4) {
          r += p[0];
          g += p[1];
          b += p[2];
        }
      }
      if constexpr (Small) {
        const uint64_t m = kReciprocals.m[rows.len * c.len];
        out[0] = static_cast<uint8_t>((r * m) >> 32);
        out[1] = static_cast<uint8_t>((g * m) >> 32);
        out[2] = static_cast<uint8_t>((b * m) >> 32);
      } else {
        const uint64_t count = uint64_t{rows.len} * c.len;
        out[0] = static_cast<uint8_t>(r / count);
        out[1] = static_cast<uint8_t>(g / count);
        out[2] = static_cast<uint8_t>(b / count);
      }
      out[3] = 255;
    }
  }
}

// Scales of 50 % and more: every scaled pixel averages 1 x 1, 1 x 2, 2 x 1
// or 2 x 2 source pixels. Taking a one-pixel span's pixel twice turns each
// case into a sum of four pixels with the same quotient (for 1 x 2,
// (2a + 2b) / 4 rounds down exactly like (a + b) / 2), so every pixel is
// four loads, three additions and one shift, without branches.
#if defined(__SSE2__)
inline __m128i widen(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}
#else
// R, G and B side by side in 16-bit lanes of one word (at most 4 x 255 each).
inline uint64_t lanes(const uint8_t* p) {
  return uint64_t{p[0]} | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 32);
}
#endif

void downscale_rows_2x2(const FrameView& src, uint8_t* dst, uint32_t sw, const DirtyRect& rect, uint32_t x_end,
                        uint32_t y_end, const std::vector<SourceSpan>& cols, const std::vector<SourceSpan>& rows) {
  for (uint32_t dy = rect.y; dy < y_end; ++dy) {
    const SourceSpan rs = rows[dy - rect.y];
    const uint8_t* r0 = src.pixels.data() + size_t{rs.s0} * src.stride;
    const uint8_t* r1 = r0 + size_t{rs.len - 1} * src.stride;
    uint8_t* out = dst + (size_t{dy} * sw + rect.x) * 4;
    for (uint32_t dx = rect.x; dx < x_end; ++dx, out += 4) {
      const SourceSpan c = cols[dx - rect.x];
      const size_t o0 = size_t{c.s0} * 4;
      const size_t o1 = o0 + size_t{c.len - 1} * 4;
#if defined(__SSE2__)
      __m128i sum = _mm_add_epi16(_mm_add_epi16(widen(r0 + o0), widen(r0 + o1)),
                                  _mm_add_epi16(widen(r1 + o0), widen(r1 + o1)));
      sum = _mm_srli_epi16(sum, 2);
      int32_t px = _mm_cvtsi128_si32(_mm_packus_epi16(sum, sum)) | static_cast<int32_t>(0xFF000000u);
      std::memcpy(out, &px, 4);
#else
      const uint64_t sum = lanes(r0 + o0) + lanes(r0 + o1) + lanes(r1 + o0) + lanes(r1 + o1);
      // The shift moves bits of the next lane only into bits 14-15 of a
      // lane, above the 8 bits kept.
      const uint64_t avg = sum >> 2;
      out[0] = static_cast<uint8_t>(avg);
      out[1] = static_cast<uint8_t>(avg >> 16);
      out[2] = static_cast<uint8_t>(avg >> 32);
      out[3] = 255;
#endif
    }
  }
}

}  // namespace

void downscale_rect(const FrameView& src, uint8_t* dst, uint32_t sw, uint32_t sh, const DirtyRect& rect) {
  const uint32_t w0 = src.width;
  const uint32_t h0 = src.height;
  if (w0 == 0 || h0 == 0 || sw == 0 || sh == 0) return;
  const uint32_t x_end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{rect.x} + rect.w, sw));
  const uint32_t y_end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{rect.y} + rect.h, sh));
  if (rect.x >= x_end || rect.y >= y_end) return;

  // The source columns and rows of each scaled column and row, worked out
  // once per call.
  std::vector<SourceSpan> cols(x_end - rect.x);
  std::vector<SourceSpan> rows(y_end - rect.y);
  uint32_t max_cols = 0, max_rows = 0;
  for (uint32_t dx = rect.x; dx < x_end; ++dx) {
    cols[dx - rect.x] = source_span(dx, w0, sw);
    max_cols = std::max(max_cols, cols[dx - rect.x].len);
  }
  for (uint32_t dy = rect.y; dy < y_end; ++dy) {
    rows[dy - rect.y] = source_span(dy, h0, sh);
    max_rows = std::max(max_rows, rows[dy - rect.y].len);
  }
  if (max_cols <= 2 && max_rows <= 2) {
    downscale_rows_2x2(src, dst, sw, rect, x_end, y_end, cols, rows);
  } else if (uint64_t{max_cols} * max_rows <= kMaxReciprocalCount) {
    downscale_rows<true>(src, dst, sw, rect, x_end, y_end, cols, rows);
  } else {
    downscale_rows<false>(src, dst, sw, rect, x_end, y_end, cols, rows);
  }
}

uint64_t tile_fingerprint(const FrameView& frame, const DirtyRect& rect) {
  uint64_t h = kFnvOffsetBasis;
  const size_t row_bytes = size_t{rect.w} * 4;
  const size_t groups = row_bytes / 8;
  for (uint32_t row = 0; row < rect.h; ++row) {
    const uint8_t* p = frame.pixels.data() + size_t{rect.y + row} * frame.stride + size_t{rect.x} * 4;
    for (size_t g = 0; g < groups; ++g) h = (h ^ load_le64(p + g * 8)) * kFnvPrime;
    for (size_t k = groups * 8; k < row_bytes; ++k) h = (h ^ p[k]) * kFnvPrime;
  }
  return h;
}

Result<std::vector<EncodedTile>> encode_tiles_jpeg(const FrameView& frame, int quality,
                                                   std::span<const DirtyRect> rects) {
  if (!frame_view_valid(frame)) {
    return fail(fmt::format("cuadro inválido para JPEG: {}x{}", frame.width, frame.height));
  }
  const int q = std::clamp(quality, 1, 100);
  ThreadCompressor& tj = thread_compressor();
  std::vector<EncodedTile> out;
  out.reserve(rects.size());
  for (const DirtyRect& r : rects) {
    if (!rect_inside(frame, r)) {
      return fail(fmt::format("rectángulo de tile fuera del cuadro: {},{} {}x{}", r.x, r.y, r.w, r.h));
    }
    auto tile = encode_one(tj, frame, q, r);
    if (!tile) return tile.error();
    out.push_back(std::move(*tile));
  }
  return out;
}

std::vector<size_t> tile_worker_chunks(size_t n, unsigned processors) {
  std::vector<size_t> chunks;
  if (n < kMinTilesForWorkers || processors <= 1) return chunks;
  const size_t workers = std::min(processors, kMaxTileWorkers);
  const size_t chunk = ceil_div(n, workers);
  for (size_t start = 0; start < n; start += chunk) chunks.push_back(std::min(chunk, n - start));
  return chunks;
}

namespace {

// Without a pool every job gets a thread of its own for this batch.
void run_on_fresh_threads(std::span<const std::function<void()>> jobs) {
  std::vector<std::thread> workers(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    try {
      workers[i] = spawn_thread("tarvo-jpeg", jobs[i]);
    } catch (const std::system_error&) {
      // No thread to be had: this job runs here instead.
      jobs[i]();
    }
  }
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

Result<std::vector<EncodedTile>> encode_tiles(const FrameView& frame, int quality,
                                              std::span<const DirtyRect> rects,
                                              const TileEncodeOptions& options) {
  const TileEncodeFn encode = options.encode ? options.encode : TileEncodeFn(encode_tiles_jpeg);
  // Asked once: the count is read from a file on every call, and this runs
  // on every frame.
  static const unsigned online = std::thread::hardware_concurrency();
  const unsigned processors = options.processors ? *options.processors : online;
  const std::vector<size_t> chunks = tile_worker_chunks(rects.size(), processors);
  if (chunks.empty()) return encode(frame, quality, rects);

  // Each job writes only its own slot; a slot still empty afterwards
  // belongs to a worker that ended without a result.
  std::vector<std::optional<Result<std::vector<EncodedTile>>>> results(chunks.size());
  std::vector<std::function<void()>> jobs;
  jobs.reserve(chunks.size());
  size_t start = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::span<const DirtyRect> part = rects.subspan(start, chunks[i]);
    start += chunks[i];
    jobs.push_back([&encode, &frame, &slot = results[i], part, quality] { slot.emplace(encode(frame, quality, part)); });
  }
  if (options.pool) {
    options.pool->run_all(jobs);
  } else {
    run_on_fresh_threads(jobs);
  }

  std::vector<EncodedTile> out;
  out.reserve(rects.size());
  for (auto& slot : results) {
    if (!slot) return fail(kJpegWorkerDiedText);
    if (!slot->has_value()) return slot->error();
    for (auto& tile : slot->value()) out.push_back(std::move(tile));
  }
  return out;
}

bool tile_set_scale(TileState& st, uint8_t scale_percent) {
  if (scale_percent == st.scale_percent) return false;
  st.scale_percent = scale_percent;
  st.force_full = true;
  st.grid_w = 0;
  return true;
}

namespace {

using TickClock = TileState::Clock;

bool refresh_step_due(const TileState& st, TickClock::time_point now) {
  return st.refresh_active && now - st.last_refresh_step >= kRefreshStepInterval;
}

// The rectangles of the source that may hold changes (in source pixels);
// none when an unchanged frame has nothing to force and no refresh step is
// due, so the tick has nothing to do.
std::optional<std::span<const DirtyRect>> source_rects(const TileState& st, const CapturedFrame& source,
                                                       const DirtyRect& whole, TickClock::time_point now) {
  switch (source.update) {
    case FrameUpdate::Region:
      return source.region;
    case FrameUpdate::All:
      return std::span<const DirtyRect>(&whole, 1);
    case FrameUpdate::None:
      if (st.force_full) return std::span<const DirtyRect>(&whole, 1);
      if (refresh_step_due(st, now)) return std::span<const DirtyRect>();
      return std::nullopt;
  }
  return std::nullopt;
}

// A grid of another size holds fingerprints of tiles that no longer exist:
// it is built afresh, with every tile unseen, and sent whole.
void fit_grid(TileState& st, ScaledSize size) {
  if (size.w == st.grid_w && size.h == st.grid_h) return;
  st.grid_w = size.w;
  st.grid_h = size.h;
  st.tiles_x = static_cast<uint32_t>(ceil_div(size.w, kTileSize));
  st.tiles_y = static_cast<uint32_t>(ceil_div(size.h, kTileSize));
  st.fingerprints.assign(size_t{st.tiles_x} * st.tiles_y, kUnseenFingerprint);
  st.sent_quality.assign(st.fingerprints.size(), 0);
  st.force_full = true;
}

bool sent_below_quality(const TileState& st, size_t tile) {
  return st.sent_quality[tile] != 0 && st.sent_quality[tile] < st.jpeg_quality;
}

// A quality higher than the last tick's starts a refresh of the tiles last
// sent below it, from the first tile; one already running starts over, as
// the tiles it has passed were sent below the new quality too.
void note_quality_rise(TileState& st) {
  const bool rose = st.jpeg_quality > st.last_quality;
  st.last_quality = st.jpeg_quality;
  if (!rose) return;
  for (size_t i = 0; i < st.sent_quality.size(); ++i) {
    if (!sent_below_quality(st, i)) continue;
    st.refresh_active = true;
    st.refresh_upgrade = true;
    st.refresh_cursor = 0;
    return;
  }
}

// The image the tiles are cut from, and the rectangles of it that changed.
struct Examined {
  FrameView frame;
  std::span<const DirtyRect> rects;
};

// Below 100 % the changed rectangles are scaled into the kept scaled image,
// which is then what the tiles are cut from; `scaled_rects` holds the
// rectangles the result refers to.
Examined scale_into_kept_image(TileState& st, const FrameView& src, std::span<const DirtyRect> rects, bool forced,
                               ScaledSize size, std::vector<DirtyRect>& scaled_rects) {
  if (st.scale_percent >= 100) return Examined{src, rects};
  const uint32_t sw = size.w;
  const uint32_t sh = size.h;
  const size_t scaled_bytes = size_t{sw} * sh * 4;
  // A scaled image of another size (or one resized elsewhere) holds nothing
  // usable: it is recomputed whole, and every tile is looked at, so that
  // no stale or blank pixels can hide behind an unchanged fingerprint.
  bool rebuilt = false;
  if (sw != st.scaled_w || sh != st.scaled_h || st.scaled.size() != scaled_bytes) {
    st.scaled.assign(scaled_bytes, 0);
    st.scaled_w = sw;
    st.scaled_h = sh;
    rebuilt = true;
  }
  if (forced || rebuilt) {
    scaled_rects.push_back(DirtyRect{0, 0, sw, sh});
  } else {
    scaled_rects.reserve(rects.size());
    for (const DirtyRect& r : rects) scaled_rects.push_back(scale_dirty_rect(r, src.width, src.height, sw, sh));
  }
  for (const DirtyRect& r : scaled_rects) downscale_rect(src, st.scaled.data(), sw, sh, r);
  return Examined{packed_frame(st.scaled, sw, sh), scaled_rects};
}

// Per tile, in tile order: whether it may have changed, and whether the
// rolling refresh sends it.
struct Candidates {
  std::vector<uint8_t> touched;
  std::vector<uint8_t> refresh;
};

void mark_touched_tiles(const TileState& st, std::span<const DirtyRect> rects, Candidates& c) {
  for (const DirtyRect& r : rects) {
    if (r.w == 0 || r.h == 0) continue;
    const uint64_t tx0 = r.x / kTileSize;
    const uint64_t ty0 = r.y / kTileSize;
    const uint64_t tx1 = std::min<uint64_t>(st.tiles_x - 1, (uint64_t{r.x} + r.w - 1) / kTileSize);
    const uint64_t ty1 = std::min<uint64_t>(st.tiles_y - 1, (uint64_t{r.y} + r.h - 1) / kTileSize);
    if (tx0 > tx1 || ty0 > ty1) continue;
    for (uint64_t ty = ty0; ty <= ty1; ++ty) {
      for (uint64_t tx = tx0; tx <= tx1; ++tx) c.touched[ty * st.tiles_x + tx] = 1;
    }
  }
}

void advance_rolling_refresh(TileState& st, TickClock::time_point now, Candidates& c) {
  if (!refresh_step_due(st, now)) return;
  const size_t n = c.touched.size();
  size_t i = std::min<size_t>(st.refresh_cursor, n);
  for (uint32_t taken = 0; i < n && taken < kRefreshTilesPerStep; ++i) {
    if (st.refresh_upgrade && !sent_below_quality(st, i)) continue;
    c.touched[i] = c.refresh[i] = 1;
    ++taken;
  }
  // An upgrade pass skips what is already at the quality, so it may find
  // nothing more to do before the last tile.
  bool more = i < n;
  if (st.refresh_upgrade) {
    more = false;
    for (size_t j = i; j < n && !more; ++j) more = sent_below_quality(st, j);
  }
  st.refresh_active = more;
  if (!more) st.refresh_upgrade = false;
  st.refresh_cursor = static_cast<uint32_t>(i);
  st.last_refresh_step = now;
}

// A forced tick sends every tile and ends any rolling refresh, which would
// only repeat it.
Candidates candidate_tiles(TileState& st, std::span<const DirtyRect> rects, bool forced, TickClock::time_point now) {
  const size_t n = size_t{st.tiles_x} * st.tiles_y;
  Candidates c{std::vector<uint8_t>(n, forced ? 1 : 0), std::vector<uint8_t>(n, 0)};
  if (forced) {
    st.refresh_active = false;
    st.refresh_upgrade = false;
    return c;
  }
  mark_touched_tiles(st, rects, c);
  advance_rolling_refresh(st, now, c);
  return c;
}

// The candidate tiles to encode: those whose fingerprint changed, and every
// candidate of a forced tick or of the rolling refresh. `changed` tells
// whether any content changed (a forced tick counts as changed).
std::vector<DirtyRect> select_by_fingerprint(TileState& st, const FrameView& examined, const Candidates& c,
                                             bool forced, ScaledSize size, bool& changed) {
  std::vector<DirtyRect> to_encode;
  changed = forced;
  for (size_t i = 0; i < c.touched.size(); ++i) {
    if (!c.touched[i]) continue;
    const uint32_t tx = static_cast<uint32_t>(i % st.tiles_x);
    const uint32_t ty = static_cast<uint32_t>(i / st.tiles_x);
    const DirtyRect tile{tx * kTileSize, ty * kTileSize, std::min(kTileSize, size.w - tx * kTileSize),
                         std::min(kTileSize, size.h - ty * kTileSize)};
    const uint64_t fp = tile_fingerprint(examined, tile);
    const bool differs = fp != st.fingerprints[i];
    if (differs) changed = true;
    if (differs || forced || c.refresh[i]) {
      st.fingerprints[i] = fp;
      st.sent_quality[i] = st.jpeg_quality;
      to_encode.push_back(tile);
    }
  }
  return to_encode;
}

}  // namespace

Result<std::optional<TileFrame>> tile_tick(TileState& st, const CapturedFrame& source, TileState::Clock::time_point now,
                                           const TileEncodeOptions& options) {
  const FrameView& src = source.frame;
  if (source.restarted) st.force_full = true;
  // Before anything else: a still screen is when a quality rise shows.
  note_quality_rise(st);
  const DirtyRect whole_source{0, 0, src.width, src.height};
  const auto rects = source_rects(st, source, whole_source, now);
  if (!rects) return std::optional<TileFrame>{};
  if (!frame_view_valid(src)) {
    return fail(fmt::format("cuadro de captura inválido para tiles: {}x{} (stride {}, {} bytes)", src.width,
                            src.height, src.stride, src.pixels.size()));
  }

  const ScaledSize size = scaled_size(src.width, src.height, st.scale_percent);
  fit_grid(st, size);
  const bool forced = st.force_full;
  std::vector<DirtyRect> scaled_rects;
  const Examined examined = scale_into_kept_image(st, src, *rects, forced, size, scaled_rects);
  const Candidates candidates = candidate_tiles(st, examined.rects, forced, now);
  bool changed = false;
  const std::vector<DirtyRect> to_encode =
      select_by_fingerprint(st, examined.frame, candidates, forced, size, changed);

  // Only an encoding that worked has sent what force_full asked for.
  auto encoded = encode_tiles(examined.frame, st.jpeg_quality, to_encode, options);
  if (!encoded) return encoded.error();
  st.force_full = false;
  if (encoded->empty()) return std::optional<TileFrame>{};
  TileFrame frame;
  frame.encoded_tiles = std::move(*encoded);
  frame.w = static_cast<uint16_t>(size.w);
  frame.h = static_cast<uint16_t>(size.h);
  frame.changed = changed;
  return std::optional<TileFrame>(std::move(frame));
}

}  // namespace tarvo
