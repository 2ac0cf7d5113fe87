// The tile path at 1920 x 1080: one capture tick (tile_tick) for nothing
// changed, a repaint with the same pixels, one tile, 10 % and 100 % of the
// screen changed, over flat, text-like and noisy content, at scale 100 and
// 66; and TurboJPEG compressing the very same tiles directly, so that the
// summary at the end shows what the pipeline costs next to the bare encoder.
//
//   tick/...   the pipeline as the video thread runs it (workers allowed)
//   tick1/...  the pipeline on the calling thread only
//   bare/...   tjCompress2 of the same tiles, one thread, nothing else
//
// Each tick alternates between two frames that differ in the changed region,
// so every tick really re-sends the region's tiles.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/video/tile_pipeline.h"

namespace {

using namespace tarvo;

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;
constexpr double kMinTime = 0.05;  // seconds per benchmark

enum class Content { Flat, Text, Noisy };
enum class Change { None, Repaint, OneTile, TenPercent, All };

const char* content_name(Content c) {
  switch (c) {
    case Content::Flat: return "flat";
    case Content::Text: return "text";
    case Content::Noisy: return "noisy";
  }
  return "?";
}
const char* change_name(Change c) {
  switch (c) {
    case Change::None: return "none";
    case Change::Repaint: return "repaint";
    case Change::OneTile: return "one_tile";
    case Change::TenPercent: return "10pct";
    case Change::All: return "100pct";
  }
  return "?";
}

DirtyRect change_rect(Change c) {
  switch (c) {
    case Change::None: return {};
    case Change::OneTile: return {256, 128, 128, 128};
    case Change::TenPercent: return {0, 0, 640, 324};  // 10 % of the area
    case Change::Repaint:
    case Change::All: return {0, 0, kW, kH};
  }
  return {};
}

void put(Bytes& px, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = px.data() + (size_t{y} * kW + x) * 4;
  p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
}

// Dark strokes in 8 x 16 character cells on a light background, lines of
// text with gaps, like a document or a terminal.
void paint_text(Bytes& px, const DirtyRect& area, uint32_t rng_start) {
  std::mt19937 rng(rng_start);
  for (uint32_t y = area.y; y < area.y + area.h; ++y)
    for (uint32_t x = area.x; x < area.x + area.w; ++x) put(px, x, y, 250, 250, 245);
  for (uint32_t cy = area.y; cy + 16 <= area.y + area.h; cy += 18) {
    for (uint32_t cx = area.x; cx + 8 <= area.x + area.w; cx += 8) {
      if (rng() % 7 == 0) continue;  // a blank
      const uint32_t bits = rng();
      for (uint32_t gy = 3; gy < 14; ++gy)
        for (uint32_t gx = 1; gx < 7; ++gx)
          if ((bits >> ((gy * 3 + gx) % 32)) & 1) put(px, cx + gx, cy + gy, 20, 20, 30);
    }
  }
}

struct Frames {
  Bytes a, b;  // b differs from a inside the change rectangle
};

Bytes make_base(Content content) {
  Bytes px(size_t{kW} * kH * 4);
  switch (content) {
    case Content::Flat:
      for (size_t i = 0; i < px.size(); i += 4) px[i] = 48, px[i + 1] = 96, px[i + 2] = 144, px[i + 3] = 255;
      break;
    case Content::Text:
      paint_text(px, {0, 0, kW, kH}, 1);
      break;
    case Content::Noisy: {
      std::mt19937 rng(1);
      for (auto& v : px) v = static_cast<uint8_t>(rng());
      break;
    }
  }
  return px;
}

const Frames& frames(Content content, Change change) {
  static std::map<std::pair<int, int>, std::unique_ptr<Frames>> cache;
  auto& slot = cache[{int(content), int(change)}];
  if (slot) return *slot;
  slot = std::make_unique<Frames>();
  slot->a = make_base(content);
  slot->b = slot->a;
  const DirtyRect r = change_rect(change);
  if (change != Change::None && change != Change::Repaint) {
    switch (content) {
      case Content::Flat:
        for (uint32_t y = r.y; y < r.y + r.h; ++y)
          for (uint32_t x = r.x; x < r.x + r.w; ++x) put(slot->b, x, y, 200, 60, 60);
        break;
      case Content::Text:
        paint_text(slot->b, r, 2);
        break;
      case Content::Noisy:
        for (uint32_t y = r.y; y < r.y + r.h; ++y)
          for (uint32_t x = r.x; x < r.x + r.w; ++x)
            for (int c = 0; c < 3; ++c) slot->b[(size_t{y} * kW + x) * 4 + c] ^= 0x55;
        break;
    }
  }
  return *slot;
}

CapturedFrame source_for(Change change, const Bytes& px, const DirtyRect& rect) {
  const FrameView view = packed_frame(px, kW, kH);
  if (change == Change::None) return CapturedFrame{view, FrameUpdate::None, {}};
  return CapturedFrame{view, FrameUpdate::Region, std::span<const DirtyRect>(&rect, 1)};
}

// A state that has already sent frame a.
TileState primed_state(uint8_t scale, const Frames& f) {
  TileState st;
  st.scale_percent = scale;
  auto r = tile_tick(st, CapturedFrame{packed_frame(f.a, kW, kH), FrameUpdate::All, {}}, TileState::Clock::now());
  if (!r.has_value()) std::fprintf(stderr, "primer tick: %s\n", r.error().display().c_str());
  return st;
}

void bm_tick(benchmark::State& state, Content content, Change change, uint8_t scale, bool workers) {
  const Frames& f = frames(content, change);
  const DirtyRect rect = change_rect(change);
  TileState st = primed_state(scale, f);
  TileEncodeOptions opts;
  if (!workers) opts.processors = 1;
  size_t tiles = 0, bytes = 0, ticks = 0;
  bool flip = true;
  for (auto _ : state) {
    const Bytes& px = (change == Change::Repaint || !flip) ? f.a : f.b;
    flip = !flip;
    auto r = tile_tick(st, source_for(change, px, rect), TileState::Clock::now(), opts);
    if (!r.has_value()) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    ++ticks;
    if (*r) {
      tiles += (*r)->encoded_tiles.size();
      for (const auto& t : (*r)->encoded_tiles) bytes += t.jpeg.size();
    }
    benchmark::DoNotOptimize(r);
  }
  if (ticks) {
    state.counters["tiles"] = double(tiles) / double(ticks);
    state.counters["jpeg_kB"] = double(bytes) / double(ticks) / 1024.0;
  }
}

// The tiles that a tick of this case sends, and the frame they are cut
// from, found by running the pipeline once.
struct BareCase {
  Bytes frame;
  uint32_t w = 0, h = 0;
  std::vector<DirtyRect> rects;
};

BareCase bare_case(Content content, Change change, uint8_t scale) {
  const Frames& f = frames(content, change);
  const DirtyRect rect = change_rect(change);
  TileState st = primed_state(scale, f);
  BareCase c;
  auto r = tile_tick(st, source_for(change, change == Change::Repaint ? f.a : f.b, rect), TileState::Clock::now());
  if (r.has_value() && *r) {
    for (const auto& t : (*r)->encoded_tiles) c.rects.push_back({t.x, t.y, t.w, t.h});
  }
  if (scale < 100) {
    c.frame = st.scaled;
    c.w = st.scaled_w;
    c.h = st.scaled_h;
  } else {
    c.frame = change == Change::Repaint ? f.a : f.b;
    c.w = kW;
    c.h = kH;
  }
  return c;
}

void bm_bare(benchmark::State& state, Content content, Change change, uint8_t scale) {
  const BareCase c = bare_case(content, change, scale);
  tjhandle tj = tjInitCompress();
  unsigned long cap = tjBufSize(kTileSize, kTileSize, TJSAMP_444);
  unsigned char* buf = tjAlloc(static_cast<int>(cap));
  const int stride = static_cast<int>(c.w * 4);
  size_t bytes = 0, rounds = 0;
  for (auto _ : state) {
    for (const DirtyRect& r : c.rects) {
      unsigned long size = cap;
      const uint8_t* top = c.frame.data() + size_t{r.y} * stride + size_t{r.x} * 4;
      if (tjCompress2(tj, top, int(r.w), stride, int(r.h), TJPF_RGBX, &buf, &size, TJSAMP_444, 60,
                      TJFLAG_NOREALLOC) != 0) {
        state.SkipWithError(tjGetErrorStr2(tj));
        break;
      }
      bytes += size;
    }
    ++rounds;
    benchmark::ClobberMemory();
  }
  tjFree(buf);
  tjDestroy(tj);
  if (rounds) {
    state.counters["tiles"] = double(c.rects.size());
    state.counters["jpeg_kB"] = double(bytes) / double(rounds) / 1024.0;
  }
}

std::string case_name(Content content, Change change, uint8_t scale) {
  return std::string(content_name(content)) + "/" + change_name(change) + "/s" + std::to_string(scale);
}

// Prints as usual and keeps each run's time per iteration for the summary.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;  // name -> microseconds per iteration
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (!run.error_occurred) times[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Content contents[] = {Content::Flat, Content::Text, Content::Noisy};
  const Change changes[] = {Change::None, Change::Repaint, Change::OneTile, Change::TenPercent, Change::All};
  const uint8_t scales[] = {100, 66};
  std::vector<std::string> cases;
  for (Content content : contents)
    for (Change change : changes)
      for (uint8_t scale : scales) {
        const std::string name = case_name(content, change, scale);
        cases.push_back(name);
        benchmark::RegisterBenchmark(("tick/" + name).c_str(), bm_tick, content, change, scale, true)
            ->MinTime(kMinTime)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("tick1/" + name).c_str(), bm_tick, content, change, scale, false)
            ->MinTime(kMinTime)
            ->Unit(benchmark::kMicrosecond);
        if (change != Change::None && change != Change::Repaint) {
          benchmark::RegisterBenchmark(("bare/" + name).c_str(), bm_bare, content, change, scale)
              ->MinTime(kMinTime)
              ->Unit(benchmark::kMicrosecond);
        }
      }

  benchmark::Initialize(&argc, argv);
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // The pipeline next to the bare encoder: above 1 the pipeline's own work
  // (hashing, scaling, copying) shows; below 1 the workers win it back.
  std::printf("\n%-28s %12s %12s %12s %10s %10s\n", "case", "tick us", "tick1 us", "bare us", "tick/bare",
              "tick1/bare");
  for (const auto& name : cases) {
    auto get = [&](const std::string& kind) {
      auto it = reporter.times.find(kind + "/" + name);
      return it == reporter.times.end() ? -1.0 : it->second;
    };
    const double tick = get("tick"), tick1 = get("tick1"), bare = get("bare");
    if (tick < 0 && tick1 < 0 && bare < 0) continue;
    auto ratio = [&](double v) {
      char buf[32];
      if (v < 0 || bare <= 0) return std::string("-");
      std::snprintf(buf, sizeof buf, "%.2f", v / bare);
      return std::string(buf);
    };
    auto num = [](double v) {
      char buf[32];
      if (v < 0) return std::string("-");
      std::snprintf(buf, sizeof buf, "%.1f", v);
      return std::string(buf);
    };
    std::printf("%-28s %12s %12s %12s %10s %10s\n", name.c_str(), num(tick).c_str(), num(tick1).c_str(),
                num(bare).c_str(), ratio(tick).c_str(), ratio(tick1).c_str());
  }
  benchmark::Shutdown();
  return 0;
}
