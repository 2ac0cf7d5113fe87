/*
 * Feeds synthetic RGBA frames through the tile pipeline and checks which tiles come out, in what
 * order, at what quality and on which threads. An Image becomes a CapturedFrame marked all, region
 * or none; tick() passes it with a TileState and a chosen time to tile_tick, and the encoded tiles
 * are turned back into rectangles for comparison. The TileState carries fingerprints, scaled
 * image, refresh progress and the full-frame flag from one tick to the next, so nearly each tick
 * test first sends a full frame and then changes one thing. Where only selection matters, a
 * recording encoder replaces JPEG; the later tests use the real encoder, worker threads and
 * finally a fake screen capturer.
 */
#include "host/video/tile_pipeline.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <stdexcept>

#include "base/log.h"
#include "base/thread.h"
#include "host/video/tile_capture.h"
#include "platform/monitors.h"
#include "tests/fakes/fake_capture.h"
#include "tests/fakes/virtual_monitor_source.h"

namespace tarvo {

// Readable rectangles in failure messages.
void PrintTo(const DirtyRect& r, std::ostream* os) {
  *os << "{" << r.x << "," << r.y << " " << r.w << "x" << r.h << "}";
}

namespace {

using namespace std::chrono_literals;
using Clock = TileState::Clock;

// An RGBA image with an optional row padding.
struct Image {
  // The stride is in bytes, so a row without padding takes w * 4.
  uint32_t w = 0, h = 0, stride = 0;
  Bytes px;

  // Members are initialised in declaration order, so stride is ready before px is sized from it.
  // The buffer starts as zeros, alpha and padding included.
  Image(uint32_t w_, uint32_t h_, uint32_t pad = 0) : w(w_), h(h_), stride(w_ * 4 + pad), px(size_t{stride} * h_) {}
  FrameView view() const { return FrameView{px, w, h, stride}; }
  // Steps by stride and not by w * 4, so the same coordinates work with padded rows. There is no
  // range check.
  uint8_t* at(uint32_t x, uint32_t y) { return px.data() + size_t{y} * stride + size_t{x} * 4; }
  void set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    uint8_t* p = at(x, y);
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  }
};

// Fills alpha and padding with noise too, so code that mistakes padding for pixels gets a
// different result. The same rng_start gives the same picture in each run.
Image noisy(uint32_t w, uint32_t h, uint32_t rng_start = 1, uint32_t pad = 0) {
  Image img(w, h, pad);
  std::mt19937 rng(rng_start);
  for (auto& b : img.px) b = static_cast<uint8_t>(rng());
  return img;
}

// Red grows with x and green with y over the full 0 to 255 range. A smooth picture like this loses
// little in JPEG, which lets a test set tight error limits. The max() keeps a one-pixel side from
// dividing by zero.
Image gradient(uint32_t w, uint32_t h) {
  Image img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      img.set(x, y, static_cast<uint8_t>(x * 255 / std::max(w - 1, 1u)), static_cast<uint8_t>(y * 255 / std::max(h - 1, 1u)),
              static_cast<uint8_t>((x + y) / 2));
  return img;
}

// Marks the whole frame as updated. The tile fingerprints still decide what is sent, so repeating
// it with the same pixels yields no frame.
CapturedFrame full(const Image& img) { return CapturedFrame{img.view(), FrameUpdate::All, {}}; }
// Reports only the given rectangles, whatever really changed in the pixels; tests use the
// difference to show which tiles are looked at.
CapturedFrame dirty(const Image& img, const std::vector<DirtyRect>& rects) {
  return CapturedFrame{img.view(), FrameUpdate::Region, rects};
}
// Claims that nothing changed, so tiles sent on such a tick come from a forced frame or a refresh.
CapturedFrame unchanged(const Image& img) { return CapturedFrame{img.view(), FrameUpdate::None, {}}; }

// Stands in for the JPEG encoder on one thread: records each batch and
// returns tiles without image data.
struct RecordingEncoder {
  // One entry per encoder call, with no lock around it; this is why options() must keep the work
  // on one thread.
  std::vector<std::vector<DirtyRect>> batches;
  // Stays at -1 until the encoder is called, which no quality used here can be mistaken for.
  int quality = -1;
  // The returned options hold a pointer to this recorder, so it must outlive them and stay where
  // it is.
  TileEncodeOptions options() {
    TileEncodeOptions o;
    // With one processor the batch is not split (tile_worker_chunks gives no chunks), so the
    // unlocked members below are touched by one thread.
    o.processors = 1;
    // Copies the rectangles out of the span, then echoes them as tile positions so that rects_of()
    // can read the selection back from the frame.
    o.encode = [this](const FrameView&, int q, std::span<const DirtyRect> rects) {
      quality = q;
      batches.emplace_back(rects.begin(), rects.end());
      std::vector<EncodedTile> out;
      for (const auto& r : rects)
        out.push_back(EncodedTile{{}, static_cast<uint16_t>(r.x), static_cast<uint16_t>(r.y),
                                  static_cast<uint16_t>(r.w), static_cast<uint16_t>(r.h)});
      return Result<std::vector<EncodedTile>>(std::move(out));
    };
    return o;
  }
};

// Runs one tick that must succeed. An error is recorded as a test failure and then looks like
// "nothing to send" to the caller, so tests that expect an error call tile_tick directly. The time
// is passed in, which makes refresh timing independent of how fast the test runs.
std::optional<TileFrame> tick(TileState& st, const CapturedFrame& src, Clock::time_point now,
                              const TileEncodeOptions& opts) {
  auto r = tile_tick(st, src, now, opts);
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().display());
  return r.has_value() ? std::move(*r) : std::nullopt;
}

// Keeps the order of the tiles, because the tests also check that they come in tile order.
std::vector<DirtyRect> rects_of(const TileFrame& f) {
  std::vector<DirtyRect> out;
  for (const auto& t : f.encoded_tiles) out.push_back(DirtyRect{t.x, t.y, t.w, t.h});
  return out;
}

// The fingerprint written out from its definition, byte by byte.
uint64_t reference_fingerprint(const Image& img, DirtyRect r) {
  // This start value is also the fingerprint of an empty rectangle, since neither loop below runs
  // for one.
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint32_t y = r.y; y < r.y + r.h; ++y) {
    // Rows are addressed through the stride and n covers only the rectangle's pixels, so padding
    // stays out of the hash.
    const uint8_t* p = img.px.data() + size_t{y} * img.stride + size_t{r.x} * 4;
    // i is declared outside both loops because the byte loop carries on where the word loop
    // stopped.
    size_t n = size_t{r.w} * 4, i = 0;
    // Takes eight bytes, or two pixels, per multiplication. A row 3 pixels wide has 12 bytes: one
    // word here, then four single bytes in the loop below.
    for (; i + 8 <= n; i += 8) {
      uint64_t v = 0;
      // Going from byte 7 down to byte 0 leaves p[i] in the lowest bits, a little-endian word on
      // any host.
      for (int k = 7; k >= 0; --k) v = (v << 8) | p[i + k];
      h = (h ^ v) * 0x100000001b3ull;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  }
  return h;
}

// --------------------------------------------------------------------------
// Sizes, rectangles, scaling

TEST(TileSizes, ScaledSizeRule) {
  // Sizes round down: 1920 * 66 / 100 = 1267.2 gives 1267, and 1080 * 66 / 100 = 712.8 gives 712.
  // A scale above 100 does not enlarge, and a side that would reach zero becomes one pixel, as 50
  // * 1 / 100 does.
  struct Case {
    uint32_t w, h, s;
    ScaledSize want;
  } cases[] = {
      {1920, 1080, 100, {1920, 1080}}, {1920, 1080, 66, {1267, 712}}, {1920, 1080, 150, {1920, 1080}},
      {1920, 1080, 0, {1, 1}},         {50, 3000, 1, {1, 30}},        {1, 1, 25, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.s);
    EXPECT_EQ(scaled_size(c.w, c.h, c.s), c.want);
  }
}

TEST(TileSizes, ScaleDirtyRectWidensAndClips) {
  // w0 and h0 are the source size, sw and sh the scaled one. The 66 % case: the left edge 128 *
  // 1267 / 1920 = 84.5 rounds down to 84 and widens to 83; the right edge 256 * 1267 / 1920 =
  // 168.9 rounds up to 169 and widens to 170, so the width is 87. Widening makes sure that no
  // scaled pixel touched by the change is missed.
  struct Case {
    DirtyRect in;
    uint32_t w0, h0, sw, sh;
    DirtyRect want;
  } cases[] = {
      // 100 %: one pixel more on each side.
      {{10, 20, 30, 40}, 100, 100, 100, 100, {9, 19, 32, 42}},
      // ... clipped at the frame's edges.
      {{0, 0, 100, 100}, 100, 100, 100, 100, {0, 0, 100, 100}},
      {{99, 99, 1, 1}, 100, 100, 100, 100, {98, 98, 2, 2}},
      // 66 % of 1920 x 1080: the second tile column of the source.
      {{128, 0, 128, 128}, 1920, 1080, 1267, 712, {83, 0, 87, 86}},
      {{0, 0, 1920, 1080}, 1920, 1080, 1267, 712, {0, 0, 1267, 712}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.x << "," << c.in.y << " " << c.in.w << "x" << c.in.h);
    EXPECT_EQ(scale_dirty_rect(c.in, c.w0, c.h0, c.sw, c.sh), c.want);
  }
  // A rectangle beyond the frame maps to an empty one.
  const DirtyRect out = scale_dirty_rect({5000, 5000, 10, 10}, 1920, 1080, 1267, 712);
  EXPECT_EQ(out.w, 0u);
  EXPECT_EQ(out.h, 0u);
}

TEST(TileSizes, DownscaleIsABoxFilterRoundingDown) {
  Image src(4, 2);
  // Left 2x2 block: red 1, 2, 2, 2 (sum 7, average 1.75 -> 1); right block flat.
  src.set(0, 0, 1, 10, 100, 7);
  // The rest of the left block: green sums to 41 and blue to 401, so dividing by 4 and dropping
  // the rest gives 10 and 100.
  src.set(1, 0, 2, 10, 100, 7);
  src.set(0, 1, 2, 10, 100, 7);
  src.set(1, 1, 2, 11, 101, 7);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 2; x < 4; ++x) src.set(x, y, 200, 201, 202, 0);
  // The filler value 9 shows which bytes were written.
  Bytes dst(2 * 1 * 4, 9);
  downscale_rect(src.view(), dst.data(), 2, 1, DirtyRect{0, 0, 2, 1});
  // Alpha comes out as 255 although the source has 7 on the left and 0 on the right: it is set,
  // not averaged.
  EXPECT_EQ(dst, (Bytes{1, 10, 100, 255, 200, 201, 202, 255}));

  // Only the rectangle is recomputed.
  Bytes part(2 * 1 * 4, 9);
  // The rectangle runs past the 2 x 1 target and must be clipped, or the write would leave the
  // buffer. Pixel 0 keeps its filler.
  downscale_rect(src.view(), part.data(), 2, 1, DirtyRect{1, 0, 5, 5});
  EXPECT_EQ(part, (Bytes{9, 9, 9, 9, 200, 201, 202, 255}));

  // A 1-pixel-wide scaled frame averages every source column.
  Image wide(3, 1);
  wide.set(0, 0, 0, 0, 0);
  wide.set(1, 0, 3, 30, 255);
  wide.set(2, 0, 6, 60, 255);
  // The three columns average to 9 / 3 = 3, 90 / 3 = 30 and 510 / 3 = 170.
  Bytes one(4, 0);
  downscale_rect(wide.view(), one.data(), 1, 1, DirtyRect{0, 0, 1, 1});
  EXPECT_EQ(one, (Bytes{3, 30, 170, 255}));
}

// The box filter written out from its definition, with plain divisions.
Bytes reference_downscale(const Image& src, uint32_t sw, uint32_t sh) {
  Bytes out(size_t{sw} * sh * 4);
  for (uint64_t dy = 0; dy < sh; ++dy)
    for (uint64_t dx = 0; dx < sw; ++dx) {
      // A block ends where the next one starts, so downscaling leaves no gaps or overlaps. With
      // 311 columns scaled to 205, target column 1 covers source columns 311 / 205 = 1 up to 622 /
      // 205 = 3, that is 1 and 2. The +1 keeps at least one source row in the block.
      uint64_t sy0 = dy * src.h / sh, sy1 = std::min<uint64_t>(std::max((dy + 1) * src.h / sh, sy0 + 1), src.h);
      uint64_t sx0 = dx * src.w / sw, sx1 = std::min<uint64_t>(std::max((dx + 1) * src.w / sw, sx0 + 1), src.w);
      uint64_t sum[3] = {0, 0, 0};
      for (uint64_t sy = sy0; sy < sy1; ++sy)
        for (uint64_t sx = sx0; sx < sx1; ++sx)
          for (int c = 0; c < 3; ++c) sum[c] += src.px[sy * src.stride + sx * 4 + c];
      // Whole-number division rounds down, and the result must match to the last bit.
      for (int c = 0; c < 3; ++c) out[(dy * sw + dx) * 4 + c] = static_cast<uint8_t>(sum[c] / ((sy1 - sy0) * (sx1 - sx0)));
      out[(dy * sw + dx) * 4 + 3] = 255;
    }
  return out;
}

TEST(TileSizes, DownscaleMatchesTheBoxFilterAtEveryScale) {
  const Image src = noisy(311, 203, 9, /*pad=*/20);
  // White gives the largest possible sums, and each average must be exactly 255. At 1 % this image
  // shrinks to one pixel averaged over all 97 * 61 = 5917, so overflow or a slightly low division
  // would show.
  Image white(97, 61);
  std::fill(white.px.begin(), white.px.end(), 255);
  for (const Image* img : std::vector<const Image*>{&src, &white}) {
    // The scales lie on both sides of 50 %, so blocks range from single pixels to over a hundred
    // columns, with mixed block sizes within one image.
    for (uint32_t scale : {1u, 10u, 25u, 33u, 49u, 50u, 66u, 75u, 99u}) {
      SCOPED_TRACE(testing::Message() << img->w << "x" << img->h << " @" << scale);
      const ScaledSize s = scaled_size(img->w, img->h, scale);
      Bytes dst(size_t{s.w} * s.h * 4);
      downscale_rect(img->view(), dst.data(), s.w, s.h, DirtyRect{0, 0, s.w, s.h});
      EXPECT_EQ(dst, reference_downscale(*img, s.w, s.h));
    }
  }
}

TEST(TileSizes, FingerprintFollowsItsDefinition) {
  const Image img = noisy(300, 140, 7, /*pad=*/12);
  // Covers a full tile, rows of one word plus four bytes, the last pixel of the image (four single
  // bytes), a partial tile in the bottom right corner and an empty rectangle.
  const DirtyRect rects[] = {{0, 0, 128, 128}, {128, 0, 3, 5}, {299, 139, 1, 1}, {256, 128, 44, 12}, {7, 7, 0, 0}};
  for (const auto& r : rects) {
    SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
    EXPECT_EQ(tile_fingerprint(img.view(), r), reference_fingerprint(img, r));
  }
  EXPECT_EQ(tile_fingerprint(img.view(), DirtyRect{0, 0, 0, 0}), 0xcbf29ce484222325ull);
  // The A byte counts: a tile whose alpha changed gets another fingerprint.
  Image a = img;
  a.at(5, 5)[3] ^= 1;
  EXPECT_NE(tile_fingerprint(a.view(), {0, 0, 128, 128}), tile_fingerprint(img.view(), {0, 0, 128, 128}));
}

// --------------------------------------------------------------------------
// Grid and selection

TEST(TileTick, ForcedFirstTickCoversTheGridInTileOrder) {
  // The tile counts round up and the last column and row take the rest: 1080 = 8 * 128 + 56 gives
  // 9 rows with the last 56 high, and 1267 = 9 * 128 + 115 gives 10 columns with the last 115
  // wide.
  struct Case {
    uint32_t w, h, scale, tiles_x, tiles_y, last_w, last_h;
  } cases[] = {
      {1920, 1080, 100, 15, 9, 128, 56}, {1920, 1080, 66, 10, 6, 115, 72}, {129, 1, 100, 2, 1, 1, 1},
      {1, 1, 100, 1, 1, 1, 1},           {640, 480, 1, 1, 1, 6, 4},        {256, 256, 100, 2, 2, 128, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.scale);
    Image img = noisy(c.w, c.h);
    TileState st;
    st.scale_percent = static_cast<uint8_t>(c.scale);
    RecordingEncoder enc;
    // The frame claims that nothing changed, so the full set of tiles is owed to force_full, which
    // is set in a new TileState.
    auto f = tick(st, unchanged(img), Clock::now(), enc.options());
    ASSERT_TRUE(f);
    const ScaledSize s = scaled_size(c.w, c.h, c.scale);
    EXPECT_EQ(f->w, s.w);
    EXPECT_EQ(f->h, s.h);
    EXPECT_TRUE(f->changed);
    // The flag is cleared only by a tick that succeeds; a failing worker leaves it set, as a later
    // test checks.
    EXPECT_FALSE(st.force_full);
    EXPECT_EQ(st.tiles_x, c.tiles_x);
    EXPECT_EQ(st.tiles_y, c.tiles_y);
    EXPECT_EQ(st.grid_w, s.w);
    EXPECT_EQ(st.grid_h, s.h);
    ASSERT_EQ(f->encoded_tiles.size(), size_t{c.tiles_x} * c.tiles_y);
    std::vector<DirtyRect> want;
    for (uint32_t ty = 0; ty < c.tiles_y; ++ty)
      for (uint32_t tx = 0; tx < c.tiles_x; ++tx)
        want.push_back({tx * 128, ty * 128, tx + 1 == c.tiles_x ? c.last_w : 128, ty + 1 == c.tiles_y ? c.last_h : 128});
    EXPECT_EQ(rects_of(*f), want);
    // The quality a new TileState starts with.
    EXPECT_EQ(enc.quality, 60);
  }
}

TEST(TileTick, NothingChangedReturnsNothingWithoutLookingAtTheFrame) {
  TileState st;
  // Without this the first tick would be forced and would have to read the frame.
  st.force_full = false;
  RecordingEncoder enc;
  // An empty view: any hashing or scaling would have to touch it.
  CapturedFrame src{FrameView{}, FrameUpdate::None, {}};
  // Called directly to tell the two outcomes apart: the call succeeds, and the frame inside is
  // absent.
  auto r = tile_tick(st, src, Clock::now(), enc.options());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(enc.batches.empty());
}

TEST(TileTick, RepaintWithTheSamePixelsSendsNothing) {
  for (uint8_t scale : {100, 66}) {
    SCOPED_TRACE(int{scale});
    Image img = noisy(1920, 1080);
    TileState st;
    st.scale_percent = scale;
    RecordingEncoder enc;
    // One time serves all the ticks, so no time-based refresh can add tiles.
    auto now = Clock::now();
    ASSERT_TRUE(tick(st, full(img), now, enc.options()));
    auto fps = st.fingerprints;
    EXPECT_FALSE(tick(st, dirty(img, {{0, 0, 1920, 1080}}), now, enc.options()));
    EXPECT_FALSE(tick(st, full(img), now, enc.options()));
    // The stored fingerprints must stay as they were too, or a later tick would compare against
    // wrong values.
    EXPECT_EQ(st.fingerprints, fps);
    EXPECT_FALSE(st.force_full);
  }
}

TEST(TileTick, OneChangedPixelSendsExactlyItsTile) {
  // Pixel (300, 200) is in column 300 / 128 = 2 and row 200 / 128 = 1, so its tile starts at (256,
  // 128). The last pixel of the screen falls in the short bottom row, 1080 - 1024 = 56 high.
  struct Case {
    uint8_t scale;
    uint32_t px, py;
    DirtyRect want;
  } cases[] = {
      {100, 300, 200, {256, 128, 128, 128}},
      {100, 1919, 1079, {1792, 1024, 128, 56}},
      // 66 %: source (300, 200) lands at scaled (198, 132): tile (1, 1).
      {66, 300, 200, {128, 128, 128, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.scale} << " " << c.px << "," << c.py);
    Image img(1920, 1080);  // flat black
    TileState st;
    st.scale_percent = c.scale;
    RecordingEncoder enc;
    auto now = Clock::now();
    ASSERT_TRUE(tick(st, full(img), now, enc.options()));
    img.set(c.px, c.py, 255, 255, 255);
    // The whole screen reported dirty: only the fingerprints decide.
    auto f = tick(st, dirty(img, {{0, 0, 1920, 1080}}), now, enc.options());
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->changed);
    EXPECT_EQ(rects_of(*f), std::vector<DirtyRect>{c.want});
  }
}

TEST(TileTick, DirtyRectanglesSelectTheTilesToLookAt) {
  // At 100 % the rectangle is used without widening, so one that starts on a border selects a
  // single column. Near the 32-bit limit x + w would wrap round to 8, so the end must be computed
  // in a wider type or clipped first. In the last case the widened corner starts at (1252, 697),
  // which is column 9, row 5.
  struct Case {
    uint8_t scale;
    DirtyRect rect;
    std::vector<DirtyRect> want;
  } cases[] = {
      // Exactly on a tile border: one column, not two.
      {100, {128, 0, 128, 128}, {{128, 0, 128, 128}}},
      {100, {127, 0, 2, 1}, {{0, 0, 128, 128}, {128, 0, 128, 128}}},
      {100, {0, 0, 0, 50}, {}},
      // Beyond the frame (also near the 32-bit limit): nothing, no failure.
      {100, {5000, 0, 10, 10}, {}},
      {100, {std::numeric_limits<uint32_t>::max() - 1, 0, 10, 10}, {}},
      // 66 %: source column 128..255 maps to scaled 83..169, over the border.
      {66, {128, 0, 128, 128}, {{0, 0, 128, 128}, {128, 0, 128, 128}}},
      {66, {1900, 1060, 20, 20}, {{1152, 640, 115, 72}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.scale} << " " << c.rect.x << "," << c.rect.y << " " << c.rect.w
                                    << "x" << c.rect.h);
    Image img(1920, 1080);
    TileState st;
    st.scale_percent = c.scale;
    RecordingEncoder enc;
    auto now = Clock::now();
    ASSERT_TRUE(tick(st, full(img), now, enc.options()));
    // Every pixel changes, but only the reported rectangle is looked at.
    for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = 200;
    auto f = tick(st, dirty(img, {c.rect}), now, enc.options());
    // When no tile is selected there is no frame at all, not a frame with an empty tile list.
    if (c.want.empty()) {
      EXPECT_FALSE(f);
    } else {
      ASSERT_TRUE(f);
      EXPECT_EQ(rects_of(*f), c.want);
    }
  }
}

TEST(TileTick, ScaledImageKeepsItsContentAndIsRebuiltWhenLost) {
  Image img = noisy(800, 600);
  TileState st;
  st.scale_percent = 50;
  auto now = Clock::now();
  RecordingEncoder enc;
  ASSERT_TRUE(tick(st, full(img), now, enc.options()));
  Bytes expect(400 * 300 * 4);
  downscale_rect(img.view(), expect.data(), 400, 300, {0, 0, 400, 300});
  // The scaled image keeps whole rows of 400 * 4 bytes without padding and stays in the state
  // between ticks.
  EXPECT_EQ(st.scaled, expect);

  // Another user of the scaled image dropped it: the next tick recomputes it
  // whole instead of comparing blank pixels.
  st.scaled.clear();
  // Only 2 x 2 pixels are reported, so updating just that part would leave the rest of the buffer
  // unfilled. The rebuilt pixels equal the old ones, their fingerprints match and nothing is sent.
  EXPECT_FALSE(tick(st, dirty(img, {{0, 0, 2, 2}}), now, enc.options()));
  EXPECT_EQ(st.scaled, expect);
}

TEST(TileTick, ScaleChangeRebuildsTheGridAndForcesAFullFrame) {
  Image img = noisy(1920, 1080);
  TileState st;
  RecordingEncoder enc;
  auto now = Clock::now();
  ASSERT_TRUE(tick(st, full(img), now, enc.options()));
  // 15 columns by 9 rows, one fingerprint per tile.
  EXPECT_EQ(st.fingerprints.size(), 135u);
  // As the video thread does it.
  st.scale_percent = 66;
  st.force_full = true;
  // A scaled side is at least one pixel, so zero cannot match the new size and the grid is built
  // again.
  st.grid_w = 0;
  auto f = tick(st, unchanged(img), now, enc.options());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->encoded_tiles.size(), 60u);
  EXPECT_EQ(st.fingerprints.size(), 60u);
  EXPECT_EQ(f->w, 1267);
  EXPECT_EQ(f->h, 712);
  // A new source size rebuilds the grid on its own.
  Image small = noisy(300, 200);
  // One pixel is reported, yet all tiles go out: fingerprints of the old grid say nothing about
  // the new one.
  f = tick(st, dirty(small, {{0, 0, 1, 1}}), now, enc.options());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->changed);
  EXPECT_EQ(f->encoded_tiles.size(), 4u);  // 198 x 132 at 66 %
}

// --------------------------------------------------------------------------
// Rolling refresh

TEST(TileTick, RollingRefreshSendsFourTilesPerHundredMilliseconds) {
  Image img = noisy(384, 384);  // 3 x 3 = 9 tiles
  TileState st;
  RecordingEncoder enc;
  const auto t0 = Clock::now();
  ASSERT_TRUE(tick(st, full(img), t0, enc.options()));
  // Starts a refresh by hand at tile 0, with the last step taken at t0, so the first step is due
  // at 100 ms.
  st.refresh_active = true;
  st.refresh_cursor = 0;
  st.last_refresh_step = t0;

  // The wait counts from the last step taken: after the one at 200 ms, 250 ms is too early and 320
  // ms is late enough. Only tile 8 is left by then, and sending it ends the refresh in the same
  // tick.
  struct Step {
    std::chrono::milliseconds at;
    std::vector<uint32_t> tiles;  // tile indexes sent
    bool active_after;
  } steps[] = {
      {99ms, {}, true},     {100ms, {0, 1, 2, 3}, true}, {150ms, {}, true},
      {200ms, {4, 5, 6, 7}, true}, {250ms, {}, true},   {320ms, {8}, false}, {900ms, {}, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    auto f = tick(st, unchanged(img), t0 + s.at, enc.options());
    if (s.tiles.empty()) {
      EXPECT_FALSE(f);
    } else {
      ASSERT_TRUE(f);
      // A refresh re-sends tiles whose pixels are the same, so the frame is not marked as changed.
      EXPECT_FALSE(f->changed);
      std::vector<DirtyRect> want;
      // Tile indexes run row by row over three columns: tile 5 is at column 2, row 1, so at (256,
      // 128).
      for (uint32_t i : s.tiles) want.push_back({i % 3 * 128, i / 3 * 128, 128, 128});
      EXPECT_EQ(rects_of(*f), want);
    }
    EXPECT_EQ(st.refresh_active, s.active_after);
  }
  EXPECT_EQ(st.refresh_cursor, 9u);
}

TEST(TileTick, RefreshTilesJoinChangedTilesInTileOrder) {
  Image img = noisy(384, 384);
  TileState st;
  RecordingEncoder enc;
  const auto t0 = Clock::now();
  ASSERT_TRUE(tick(st, full(img), t0, enc.options()));
  st.refresh_active = true;
  // The step takes tiles 4 to 7. Changed tile 0 comes on top of these four and does not use up a
  // place, so five tiles go out.
  st.refresh_cursor = 4;
  st.last_refresh_step = t0;
  img.set(10, 10, 1, 2, 3);     // tile 0 really changes
  img.set(300, 300, 1, 2, 3);   // tile 8 changes but is not reported
  auto f = tick(st, dirty(img, {{0, 0, 20, 20}}), t0 + 100ms, enc.options());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->changed);
  EXPECT_EQ(rects_of(*f), (std::vector<DirtyRect>{{0, 0, 128, 128},
                                                  {128, 128, 128, 128},
                                                  {256, 128, 128, 128},
                                                  {0, 256, 128, 128},
                                                  {128, 256, 128, 128}}));
  EXPECT_EQ(st.refresh_cursor, 8u);
}

// A forced frame already carries all the tiles, so the refresh has nothing left to do and is
// switched off, even though a step was due after 500 ms.
TEST(TileTick, ForcedTickStopsTheRefresh) {
  Image img = noisy(384, 384);
  TileState st;
  RecordingEncoder enc;
  const auto t0 = Clock::now();
  ASSERT_TRUE(tick(st, full(img), t0, enc.options()));
  st.refresh_active = true;
  st.refresh_cursor = 0;
  st.last_refresh_step = t0;
  st.force_full = true;
  auto f = tick(st, unchanged(img), t0 + 500ms, enc.options());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->changed);
  EXPECT_EQ(f->encoded_tiles.size(), 9u);
  EXPECT_FALSE(st.refresh_active);
  EXPECT_EQ(st.last_refresh_step, t0);  // no refresh step was taken
  EXPECT_FALSE(tick(st, unchanged(img), t0 + 600ms, enc.options()));
}

TEST(TileTick, QualityRiseResendsTheTilesSentBelowIt) {
  Image img = noisy(384, 384);  // 3 x 3 = 9 tiles
  TileState st;
  // Setting both values keeps the first tick from seeing a quality change of its own.
  st.jpeg_quality = st.last_quality = 22;
  RecordingEncoder enc;
  const auto t0 = Clock::now();
  st.last_refresh_step = t0;
  ASSERT_TRUE(tick(st, full(img), t0, enc.options()));  // every tile at 22
  st.jpeg_quality = 60;
  img.set(200, 200, 1, 2, 3);  // tile 4 changes: it goes out at 60 at once
  auto f = tick(st, dirty(img, {{200, 200, 1, 1}}), t0 + 10ms, enc.options());
  ASSERT_TRUE(f);
  EXPECT_EQ(rects_of(*f), (std::vector<DirtyRect>{{128, 128, 128, 128}}));
  // The rise has started the upgrade, but 10 ms is too soon for its first step, so only the
  // changed tile went out.
  EXPECT_TRUE(st.refresh_active);

  // Tile 4 is missing from the second step because it already went out at 60. Skipping it costs no
  // place: that step still sends four tiles, reaches the end and stops the upgrade.
  struct Step {
    std::chrono::milliseconds at;
    std::vector<uint32_t> tiles;  // tile indexes re-sent
    bool active_after;
  } steps[] = {
      {110ms, {0, 1, 2, 3}, true}, {150ms, {}, true}, {210ms, {5, 6, 7, 8}, false}, {900ms, {}, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    f = tick(st, unchanged(img), t0 + s.at, enc.options());
    if (s.tiles.empty()) {
      EXPECT_FALSE(f);
    } else {
      ASSERT_TRUE(f);
      EXPECT_FALSE(f->changed);
      EXPECT_EQ(enc.quality, 60);
      std::vector<DirtyRect> want;
      for (uint32_t i : s.tiles) want.push_back({i % 3 * 128, i / 3 * 128, 128, 128});
      EXPECT_EQ(rects_of(*f), want);
    }
    EXPECT_EQ(st.refresh_active, s.active_after);
  }
}

TEST(TileTick, OnlyARiseAboveSomeSentTileStartsTheUpgrade) {
  struct Case {
    const char* name;
    uint8_t sent_at, then;
    bool refresh;
  } cases[] = {
      {"rise", 30, 34, true},
      {"same", 30, 30, false},
      {"fall", 30, 22, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two tiles, fewer than the four of one step, so a single tick completes the upgrade.
    Image img = noisy(256, 128);
    TileState st;
    st.jpeg_quality = st.last_quality = c.sent_at;
    RecordingEncoder enc;
    const auto t0 = Clock::now();
    ASSERT_TRUE(tick(st, full(img), t0, enc.options()));
    st.jpeg_quality = c.then;
    // The pixels are unchanged and 100 ms have passed, so a frame here can only come from the
    // upgrade.
    EXPECT_EQ(tick(st, unchanged(img), t0 + 100ms, enc.options()).has_value(), c.refresh);
    // Once the upgrade is done, nothing is below the quality any more.
    EXPECT_FALSE(tick(st, unchanged(img), t0 + 200ms, enc.options()));
    EXPECT_FALSE(st.refresh_active);
  }
}

// --------------------------------------------------------------------------
// Workers and encoding

TEST(TileWorkers, ChunksFollowTheProcessorCount) {
  // An empty result means no split: the batch runs as one piece. That holds for fewer than 8 tiles
  // and for zero or one processor. Otherwise at most four workers share the tiles, with the chunk
  // size rounded up: 9 tiles over 4 workers gives size 3 and so only three chunks, and 135 gives
  // 34, 34, 34 and the remaining 33.
  struct Case {
    size_t n;
    unsigned processors;
    std::vector<size_t> want;
  } cases[] = {
      {7, 8, {}},          {9, 2, {5, 4}},          {9, 8, {3, 3, 3}},       {9, 1, {}},
      {100, 0, {}},        {8, 4, {2, 2, 2, 2}},    {10, 3, {4, 4, 2}},      {135, 16, {34, 34, 34, 33}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " tiles, " << c.processors << " processors");
    EXPECT_EQ(tile_worker_chunks(c.n, c.processors), c.want);
  }
}

TEST(TileWorkers, WorkersGiveTheSameTilesAsOneThread) {
  Image img = noisy(1920, 1080, 3);
  // Each call starts from a new TileState, so each run is a forced full frame. No encode function
  // is set, so the pipeline's own encoder does the work.
  auto tiles_with = [&](unsigned processors) {
    TileState st;
    st.jpeg_quality = 75;
    TileEncodeOptions o;
    o.processors = processors;
    auto f = tick(st, full(img), Clock::now(), o);
    return f ? f->encoded_tiles : std::vector<EncodedTile>{};
  };
  const auto one = tiles_with(1);
  ASSERT_EQ(one.size(), 135u);
  EXPECT_EQ(tiles_with(2), one);
  EXPECT_EQ(tiles_with(8), one);

  // The batches really run on other threads, one per chunk.
  std::mutex m;
  std::set<std::string> names;
  std::atomic<int> calls = 0;
  TileEncodeOptions spy;
  spy.processors = 8;
  spy.encode = [&](const FrameView& f, int q, std::span<const DirtyRect> rects) {
    ++calls;
    std::lock_guard lock(m);
    names.insert(current_thread_name());
    return encode_tiles_jpeg(f, q, rects);
  };
  // Nine tiles make three chunks of three, hence the three calls expected below. Their position
  // does not matter, so they can all be the same.
  std::vector<DirtyRect> nine(9, DirtyRect{0, 0, 128, 128});
  auto r = encode_tiles(img.view(), 75, nine, spy);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 9u);
  EXPECT_EQ(calls.load(), 3);
  // The set holds this one name only if no chunk ran on the calling thread, which is what happens
  // without a pool.
  EXPECT_EQ(names, std::set<std::string>{"tarvo-jpeg"});
}

TEST(TileWorkers, APoolServesBatchAfterBatchOnTheSameThreads) {
  Image img = noisy(1920, 1080, 3);
  std::vector<DirtyRect> rects;
  // Takes only whole tiles: 8 rows of 15, 120 in all, split into chunks of 30.
  for (uint32_t y = 0; y + 128 <= 1080; y += 128) {
    for (uint32_t x = 0; x + 128 <= 1920; x += 128) rects.push_back({x, y, 128, 128});
  }
  TileEncodeOptions alone;
  alone.processors = 1;
  const auto want = encode_tiles(img.view(), 75, rects, alone);
  ASSERT_TRUE(want.has_value());

  std::mutex m;
  std::set<std::thread::id> threads;
  TileEncodeOptions pooled;
  pooled.processors = 8;
  // One helper fewer than the maximum, because the calling thread encodes a chunk too.
  pooled.pool = std::make_shared<TileWorkerPool>(kMaxTileWorkers - 1);
  pooled.encode = [&](const FrameView& f, int q, std::span<const DirtyRect> part) {
    {
      // The inner block releases the lock before encoding, so the chunks can still run side by
      // side.
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
    }
    return encode_tiles_jpeg(f, q, part);
  };
  // Several batches are needed to see reuse: with new threads for each batch the set of ids could
  // grow past the limit.
  for (int batch = 0; batch < 5; ++batch) {
    auto got = encode_tiles(img.view(), 75, rects, pooled);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *want) << "batch " << batch;
  }
  // Three helpers and the caller, whatever the number of batches.
  EXPECT_LE(threads.size(), size_t{kMaxTileWorkers});

  // A job that throws fails its batch; the pool serves the next one.
  std::atomic<int> panics = 0;
  // The hook is called from worker threads, so the counter is atomic. It refers to a local
  // variable and must be removed before that variable goes away.
  set_panic_hook([&](const PanicInfo&) { ++panics; });
  // The copy shares the pool through its shared pointer; only the encode function is replaced.
  TileEncodeOptions dying = pooled;
  dying.encode = [](const FrameView& f, int q, std::span<const DirtyRect> part) {
    // The chunks of 30 tiles cover two rows each and start at y = 0, 256, 512 and 768, so the last
    // two throw while the first two succeed.
    if (part[0].y >= 512) throw std::runtime_error("fallo inesperado");
    return encode_tiles_jpeg(f, q, part);
  };
  auto failed = encode_tiles(img.view(), 75, rects, dying);
  set_panic_hook(nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "hilo de JPEG caído");
  EXPECT_GE(panics.load(), 1);
  // Uses the same pool again: its threads must have survived the exception and kept nothing of the
  // failed batch.
  auto again = encode_tiles(img.view(), 75, rects, pooled);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *want);
}

TEST(TileWorkers, FirstErrorInChunkOrderWins) {
  Image img = noisy(256, 256);
  TileEncodeOptions o;
  o.processors = 4;
  o.encode = [](const FrameView&, int, std::span<const DirtyRect> rects) -> Result<std::vector<EncodedTile>> {
    // The chunks start at x = 0, 2, 4 and 6, so the second and third both fail. The result must
    // follow chunk order, whichever thread finishes first.
    if (rects[0].x == 2) return fail("segundo");
    if (rects[0].x == 4) return fail("tercero");
    return std::vector<EncodedTile>(rects.size());
  };
  std::vector<DirtyRect> rects;
  for (uint32_t i = 0; i < 8; ++i) rects.push_back({i, 0, 1, 1});  // chunks of 2
  auto r = encode_tiles(img.view(), 60, rects, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "segundo");
}

TEST(TileWorkers, WorkerThatDiesFailsTheTickAndTheNextTickIsFull) {
  std::atomic<int> panics = 0;
  set_panic_hook([&](const PanicInfo&) { ++panics; });
  Image img = noisy(512, 512);  // 16 tiles
  TileState st;
  RecordingEncoder enc;
  const auto t0 = Clock::now();
  ASSERT_TRUE(tick(st, full(img), t0, enc.options()));

  TileEncodeOptions dying;
  dying.processors = 4;
  dying.encode = [](const FrameView& f, int q, std::span<const DirtyRect> rects) {
    // 16 tiles in chunks of 4 make one chunk per row, so just the third one throws and exactly one
    // panic is counted.
    if (rects[0].y == 256) throw std::runtime_error("fallo inesperado");
    return encode_tiles_jpeg(f, q, rects);
  };
  st.force_full = true;
  // Called directly because tick() would count the expected error as a test failure.
  auto r = tile_tick(st, full(img), t0, dying);
  set_panic_hook(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "hilo de JPEG caído");
  EXPECT_EQ(panics.load(), 1);
  // The tiles of a failed tick were not delivered, although their fingerprints may match the
  // picture. Keeping the flag set makes the next tick send them regardless.
  EXPECT_TRUE(st.force_full);

  // Nothing changed, yet the next successful tick sends the whole frame.
  auto f = tick(st, unchanged(img), t0, enc.options());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->encoded_tiles.size(), 16u);
  EXPECT_TRUE(f->changed);
  EXPECT_FALSE(st.force_full);
}

// rgb holds three bytes per pixel in rows without padding. The sampling stays -1 if the header
// cannot be read.
struct Decoded {
  int w = 0, h = 0, subsamp = -1;
  Bytes rgb;
};
// Reads the header first, because the buffer is sized from the width and height found there. It
// uses EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
// value.
Decoded decode(const Bytes& jpeg) {
  Decoded d;
  tjhandle tj = tjInitDecompress();
  int colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.w, &d.h, &d.subsamp, &colorspace), 0);
  d.rgb.resize(size_t(d.w) * d.h * 3);
  // A pitch of 0 tells the library that output rows are packed without gaps.
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), d.w, 0, d.h, TJPF_RGB, 0), 0)
      << tjGetErrorStr2(tj);
  tjDestroy(tj);
  return d;
}

// Scans plain byte pairs without parsing segments. Inside compressed data a 0xFF byte is followed
// by a zero byte or a restart marker, so the frame markers looked for cannot turn up there by
// chance. Empty input gives false.
bool has_marker(const Bytes& jpeg, uint8_t marker) {
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return true;
  return false;
}

TEST(TileJpeg, TilesDecodeBackCloseToTheFrame) {
  Image img = gradient(300, 200);
  // The alpha byte is not part of the picture.
  for (size_t i = 3; i < img.px.size(); i += 4) img.px[i] = static_cast<uint8_t>(i);
  TileState st;
  st.jpeg_quality = 90;
  auto f = tick(st, full(img), Clock::now(), TileEncodeOptions{});
  ASSERT_TRUE(f);
  ASSERT_EQ(f->encoded_tiles.size(), 6u);
  for (const auto& t : f->encoded_tiles) {
    SCOPED_TRACE(testing::Message() << t.x << "," << t.y);
    EXPECT_TRUE(has_marker(t.jpeg, 0xC0));   // baseline
    EXPECT_FALSE(has_marker(t.jpeg, 0xC2));  // not progressive
    Decoded d = decode(t.jpeg);
    ASSERT_EQ(d.w, t.w);
    ASSERT_EQ(d.h, t.h);
    // Colour is stored at full resolution, so sharp coloured edges such as text are not blurred by
    // subsampling.
    EXPECT_EQ(d.subsamp, TJSAMP_444);
    long total = 0;
    int worst = 0;
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x)
        for (int c = 0; c < 3; ++c) {
          // Tile pixels are compared at the tile's own offset in the frame, which also checks its
          // x and y. Both sides become int first so that the difference can be negative.
          int diff = std::abs(int(d.rgb[(size_t(y) * d.w + x) * 3 + c]) - int(img.at(t.x + x, t.y + y)[c]));
          total += diff;
          worst = std::max(worst, diff);
        }
    EXPECT_LT(double(total) / (double(d.w) * d.h * 3), 2.0);
    EXPECT_LE(worst, 16);
  }
}

TEST(TileJpeg, QualityIsClampedAndStrideIsHonoured) {
  Image packed = noisy(130, 70, 5);
  Image padded(130, 70, /*pad=*/36);
  // Copies only the pixels of each row; the 36 padding bytes stay zero. Both images show the same
  // picture with strides of 520 and 556 bytes.
  for (uint32_t y = 0; y < 70; ++y) std::copy_n(packed.at(0, y), 130 * 4, padded.at(0, y));
  const std::vector<DirtyRect> rects{{0, 0, 128, 70}, {128, 0, 2, 70}};
  auto at = [&](const Image& img, int q) {
    auto r = encode_tiles_jpeg(img.view(), q, rects);
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : std::vector<EncodedTile>{};
  };
  EXPECT_EQ(at(padded, 60), at(packed, 60));
  // Quality is limited to 1 to 100, so values outside give the same bytes as the nearest limit.
  EXPECT_EQ(at(packed, 0), at(packed, 1));
  EXPECT_EQ(at(packed, -5), at(packed, 1));
  EXPECT_EQ(at(packed, 250), at(packed, 100));
  // Noise compresses badly, so the size difference between the two qualities is clear.
  EXPECT_GT(at(packed, 95)[0].jpeg.size(), at(packed, 10)[0].jpeg.size());
}

TEST(TileJpeg, BadFramesAndRectanglesAreRefused) {
  Image img = noisy(64, 64);
  // A tile outside the frame.
  auto r = encode_tiles_jpeg(img.view(), 60, std::vector<DirtyRect>{{60, 0, 8, 8}});
  EXPECT_FALSE(r.has_value());

  // A valid 64 x 64 view needs a stride of at least 256 bytes and 256 * 64 bytes of data; the
  // first case is one byte short.
  struct Case {
    const char* what;
    FrameView view;
  } cases[] = {
      {"too few bytes", FrameView{ByteView(img.px).first(img.px.size() - 1), 64, 64, 256}},
      {"stride below the width", FrameView{img.px, 64, 64, 200}},
      {"zero width", FrameView{img.px, 0, 64, 256}},
      {"wider than 65535", FrameView{img.px, 70000, 1, 280000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(frame_view_valid(c.view));
    TileState st;
    auto t = tile_tick(st, CapturedFrame{c.view, FrameUpdate::All, {}}, Clock::now(), {});
    EXPECT_FALSE(t.has_value());
    // A refused frame does not use up the forced frame: the first good one is still sent whole.
    EXPECT_TRUE(st.force_full);
  }
}

// --------------------------------------------------------------------------
// Through the capturer

TEST(CaptureTiles, GdiCapturesGoThroughThePipeline) {
  VirtualMonitor monitor;
  monitor.name = "DISPLAY1";
  monitor.width = 300;
  monitor.height = 200;
  monitor.primary = true;
  auto monitor_source = std::make_shared<VirtualMonitorSource>(std::vector<VirtualMonitor>{monitor});
  // The clock is shared with the capturer through a pointer and stands still during the test, so
  // nothing here depends on elapsed time.
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  CaptureEnv env;
  env.monitor_source = monitor_source;
  env.grabber = std::make_shared<FakeScreenGrabber>(monitor_source);
  env.graphics = std::make_shared<FakeGraphicsSystem>();  // no output: GDI
  env.d3d11 = std::make_shared<D3d11Library>();
  env.now = [now] { return *now; };
  log::Capture cap;
  auto made = capturer_new(env);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  // Makes sure that the fake system really led to the GDI path; the expectations below do not hold
  // for a capturer that reports changes itself.
  ASSERT_FALSE(uses_desktop_duplication(*made));
  TileCapture c = tile_capture_of(std::move(*made));
  c.encode.processors = 1;

  // Every GDI capture is a new picture: all 3 x 2 tiles, then all again.
  for (int i = 0; i < 2; ++i) {
    auto f = capture_tiles(c, 0);
    ASSERT_TRUE(f.has_value()) << f.error().display();
    ASSERT_TRUE(f->has_value());
    EXPECT_EQ((*f)->encoded_tiles.size(), 6u);
    EXPECT_EQ((*f)->w, 300);
    EXPECT_EQ((*f)->h, 200);
    EXPECT_TRUE((*f)->changed);
    // Tile 5 is the last one, column 2 and row 1, so it has the cut-off size in both directions:
    // 44 x 72.
    Decoded d = decode((*f)->encoded_tiles[5].jpeg);
    EXPECT_EQ(d.w, 300 - 256);
    EXPECT_EQ(d.h, 200 - 128);
  }
  // A new scale: a whole frame at 198 x 132.
  ASSERT_TRUE(capture_set_scale(c, 66));
  auto f = capture_tiles(c, 0);
  ASSERT_TRUE(f.has_value()) << f.error().display();
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->encoded_tiles.size(), 4u);
  EXPECT_EQ((*f)->w, 198);
  EXPECT_EQ((*f)->h, 132);
  // The capturer and the tile state each keep a flag of their own, and a frame that went through
  // must clear both.
  EXPECT_FALSE(c.tiles.force_full);
  EXPECT_FALSE(c.capturer.force_full);
}

}  // namespace
}  // namespace tarvo
