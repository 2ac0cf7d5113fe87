// The two codecs side by side, per frame at 1280 x 720 and 1920 x 1080, over
// text-like, photo-like and moving content:
//
//   nv12/whole/...     RGBA to NV12 of the whole frame
//   nv12/rect128/...   RGBA to NV12 of one 128 x 128 rectangle
//   h264/...           one H.264 frame as the path runs it: the changed part
//                      converted, then encoded (counter: bytes per frame)
//   h264_full/...      the whole frame converted and encoded (a key-frame
//                      refresh or a new encoder costs this)
//   h264_repeat/...    a repeat of an unchanged picture (empty change list)
//   tiles/...          the tile path's tick on the very same frames
//                      (counter: JPEG bytes per frame)
//
// Each frame alternates between two pictures that differ in the changed
// region (text: a paragraph retyped, photo: a picture replaced, moving: a
// square moved along), so every frame really carries the change. A still
// screen costs two repeats and then one every second, so after the repeats
// it costs nothing per tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "host/video/h264_encoder.h"
#include "host/video/h264_path.h"
#include "host/video/tile_pipeline.h"

namespace {

using namespace tarvo;

constexpr double kMinTime = 0.1;  // seconds per benchmark
constexpr uint32_t kFps = 30;

enum class Content { Text, Photo, Moving };

const char* content_name(Content c) {
  switch (c) {
    case Content::Text: return "text";
    case Content::Photo: return "photo";
    case Content::Moving: return "moving";
  }
  return "?";
}

struct Size {
  uint32_t w, h;
};

void put(Bytes& px, uint32_t w, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = px.data() + (size_t{y} * w + x) * 4;
  p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
}

// Dark strokes in 8 x 16 character cells on a light background.
void paint_text(Bytes& px, uint32_t w, const DirtyRect& a, uint32_t variant) {
  std::mt19937 rng(variant);
  for (uint32_t y = a.y; y < a.y + a.h; ++y)
    for (uint32_t x = a.x; x < a.x + a.w; ++x) put(px, w, x, y, 250, 250, 245);
  for (uint32_t cy = a.y; cy + 16 <= a.y + a.h; cy += 18) {
    for (uint32_t cx = a.x; cx + 8 <= a.x + a.w; cx += 8) {
      if (rng() % 7 == 0) continue;
      const uint32_t bits = rng();
      for (uint32_t gy = 3; gy < 14; ++gy)
        for (uint32_t gx = 1; gx < 7; ++gx)
          if ((bits >> ((gy * 3 + gx) % 32)) & 1) put(px, w, cx + gx, cy + gy, 20, 20, 30);
    }
  }
}

// Smooth colour fields with fine grain, like a photograph.
void paint_photo(Bytes& px, uint32_t w, const DirtyRect& a, uint32_t variant) {
  std::mt19937 rng(variant);
  const double fx = 0.004 + (variant % 5) * 0.001;
  for (uint32_t y = a.y; y < a.y + a.h; ++y) {
    for (uint32_t x = a.x; x < a.x + a.w; ++x) {
      const double v = std::sin(x * fx) * std::cos(y * 0.006) * 0.5 + 0.5;
      const int grain = static_cast<int>(rng() % 17) - 8;
      put(px, w, x, y, static_cast<uint8_t>(std::clamp(40 + v * 180 + grain, 0.0, 255.0)),
          static_cast<uint8_t>(std::clamp(80 + v * 120 + grain, 0.0, 255.0)),
          static_cast<uint8_t>(std::clamp(150 - v * 100 + grain, 0.0, 255.0)));
    }
  }
}

// Two pictures and the region in which they differ.
struct Frames {
  Bytes a, b;
  DirtyRect changed;
};

const Frames& frames(Size s, Content c) {
  static std::map<std::tuple<uint32_t, int>, std::unique_ptr<Frames>> cache;
  auto& slot = cache[{s.w, int(c)}];
  if (slot) return *slot;
  slot = std::make_unique<Frames>();
  Frames& f = *slot;
  f.a.resize(size_t{s.w} * s.h * 4);
  const DirtyRect all{0, 0, s.w, s.h};
  switch (c) {
    case Content::Text:
      paint_text(f.a, s.w, all, 1);
      f.b = f.a;
      f.changed = {64, 128, s.w / 3, s.h / 4};  // a paragraph retyped
      paint_text(f.b, s.w, f.changed, 2);
      break;
    case Content::Photo:
      paint_photo(f.a, s.w, all, 1);
      f.b = f.a;
      f.changed = {s.w / 4, s.h / 4, s.w / 2, s.h / 2};  // a quarter of the screen
      paint_photo(f.b, s.w, f.changed, 2);
      break;
    case Content::Moving: {
      paint_photo(f.a, s.w, all, 3);
      f.b = f.a;
      // A 200 x 200 square, 16 pixels further right in b.
      const uint32_t x0 = s.w / 3, y0 = s.h / 3;
      for (uint32_t y = y0; y < y0 + 200; ++y) {
        for (uint32_t x = x0; x < x0 + 200; ++x) put(f.a, s.w, x, y, 230, 60, 40);
        for (uint32_t x = x0 + 16; x < x0 + 216; ++x) put(f.b, s.w, x, y, 230, 60, 40);
      }
      // b's left strip shows the background again.
      Bytes bg(f.a.size());
      paint_photo(bg, s.w, {x0, y0, 16, 200}, 3);
      for (uint32_t y = y0; y < y0 + 200; ++y)
        for (uint32_t x = x0; x < x0 + 16; ++x)
          std::copy_n(bg.data() + (size_t{y} * s.w + x) * 4, 4, f.b.data() + (size_t{y} * s.w + x) * 4);
      f.changed = {x0, y0, 216, 200};
      break;
    }
  }
  return f;
}

H264Encoder new_encoder(Size s) {
  auto e = create_h264_encoder(s.w, s.h, kFps, h264_target_kbps(s.w, s.h, 60, kFps, 100));
  if (!e) {
    std::fprintf(stderr, "encoder: %s\n", e.error().display().c_str());
    std::abort();
  }
  return std::move(*e);
}

void bm_nv12_whole(benchmark::State& state, Size s, Content c) {
  const Frames& f = frames(s, c);
  Bytes nv12(size_t{s.w} * s.h * 3 / 2);
  for (auto _ : state) {
    rgba_to_nv12(packed_frame(f.a, s.w, s.h), s.w, s.h, nv12.data(), 0, 0, s.w, s.h);
    benchmark::DoNotOptimize(nv12.data());
  }
}

void bm_nv12_rect(benchmark::State& state, Size s) {
  const Frames& f = frames(s, Content::Photo);
  Bytes nv12(size_t{s.w} * s.h * 3 / 2);
  for (auto _ : state) {
    rgba_to_nv12(packed_frame(f.a, s.w, s.h), s.w, s.h, nv12.data(), 256, 128, 384, 256);
    benchmark::DoNotOptimize(nv12.data());
  }
}

enum class H264Mode { Changed, Full, Repeat };

void bm_h264(benchmark::State& state, Size s, Content c, H264Mode mode) {
  const Frames& f = frames(s, c);
  H264Encoder e = new_encoder(s);
  (void)h264_encode(e, packed_frame(f.a, s.w, s.h), std::nullopt, false);
  uint64_t bytes = 0, n = 0;
  bool flip = true;
  for (auto _ : state) {
    const Bytes& px = flip ? f.b : f.a;
    if (mode != H264Mode::Repeat) flip = !flip;
    std::optional<std::vector<DirtyRect>> rects;
    if (mode == H264Mode::Changed) rects = std::vector<DirtyRect>{f.changed};
    if (mode == H264Mode::Repeat) rects = std::vector<DirtyRect>{};
    auto out = h264_encode(e, packed_frame(px, s.w, s.h), rects, false);
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      break;
    }
    bytes += out->size();
    ++n;
  }
  if (n) state.counters["bytes"] = double(bytes) / double(n);
}

void bm_tiles(benchmark::State& state, Size s, Content c) {
  const Frames& f = frames(s, c);
  TileState st;
  (void)tile_tick(st, CapturedFrame{packed_frame(f.a, s.w, s.h), FrameUpdate::All, {}}, TileState::Clock::now());
  uint64_t bytes = 0, n = 0;
  bool flip = true;
  for (auto _ : state) {
    const Bytes& px = flip ? f.b : f.a;
    flip = !flip;
    const CapturedFrame src{packed_frame(px, s.w, s.h), FrameUpdate::Region, std::span<const DirtyRect>(&f.changed, 1)};
    auto r = tile_tick(st, src, TileState::Clock::now());
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    if (*r) {
      for (const auto& t : (*r)->encoded_tiles) bytes += t.jpeg.size();
    }
    ++n;
  }
  if (n) state.counters["bytes"] = double(bytes) / double(n);
}

void register_all() {
  const Size sizes[] = {{1280, 720}, {1920, 1080}};
  const Content contents[] = {Content::Text, Content::Photo, Content::Moving};
  for (Size s : sizes) {
    const std::string sz = std::to_string(s.w) + "x" + std::to_string(s.h);
    benchmark::RegisterBenchmark(("nv12/rect128/" + sz).c_str(), bm_nv12_rect, s)->MinTime(kMinTime);
    for (Content c : contents) {
      const std::string tail = sz + "/" + content_name(c);
      benchmark::RegisterBenchmark(("nv12/whole/" + tail).c_str(), bm_nv12_whole, s, c)->MinTime(kMinTime);
      benchmark::RegisterBenchmark(("h264/" + tail).c_str(), bm_h264, s, c, H264Mode::Changed)
          ->MinTime(kMinTime)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("tiles/" + tail).c_str(), bm_tiles, s, c)
          ->MinTime(kMinTime)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("h264_full/" + tail).c_str(), bm_h264, s, c, H264Mode::Full)
          ->MinTime(kMinTime)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("h264_repeat/" + sz).c_str(), bm_h264, s, Content::Photo, H264Mode::Repeat)
        ->MinTime(kMinTime)->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
