// The video path: the video thread's loop pass by pass against the scripted
// capture back ends and a manual clock, the real thread's end, the `video`
// channel's sender and the adaptation against a fake channel, and the
// capture self-test (with fakes, and as the executable's mode under Xvfb).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include "base/log.h"
#include "core/async.h"
#include "host/video/capture_selftest.h"
#include "host/video/h264_selftest.h"
#include "host/video/video.h"
#include "platform/input_desktop.h"
#include "platform/linux/simulated_input_desktop.h"
#include "tests/fakes/fake_capture.h"
#include "tests/fakes/virtual_monitor_source.h"
#include "tests/host/video/capture_rig.h"
#include "tests/support/scratch.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb.h"

// Frames and layouts are written with designated initializers that leave the
// optional members out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;
using test::ScopedEnv;
using test::ScratchDir;

// ---------------------------------------------------------------- rig

// One session's side of the video thread over scripted monitors and outputs,
// with a manual clock that the loop's sleeps and waits move on.
class VideoRig : public test::CaptureRig {
 public:
  VideoRig(std::vector<VirtualMonitor> monitors, std::vector<FakeOutput> outputs)
      : CaptureRig(std::move(monitors), std::move(outputs)), desktops(std::make_shared<SimulatedDesktopService>()) {
    auto [tx, rx] = async_queue<VideoOut>(kFramesQueueCapacity);
    frames_tx = std::move(tx);
    frames = std::move(rx);
  }

  // One 256 x 128 monitor "M1": a grid of 2 x 1 tiles. With Desktop
  // Duplication its first frame is ready; without it every capture is GDI.
  static std::unique_ptr<VideoRig> one(bool duplication = true) {
    auto rig = std::make_unique<VideoRig>(
        std::vector<VirtualMonitor>{{.name = "M1", .width = 256, .height = 128, .primary = true}},
        std::vector<FakeOutput>{{.name = "M1", .width = 256, .height = 128}});
    if (duplication) {
      rig->gfx->push_frames("M1", 1);
    } else {
      rig->gfx->set_library(126);  // ERROR_MOD_NOT_FOUND: no Desktop Duplication
    }
    return rig;
  }

  VideoThreadContext context() {
    return VideoThreadContext{frames_tx, authenticated, video_open, send, settings, refresh};
  }

  VideoThreadOptions options() {
    VideoThreadOptions o;
    o.new_capturer = [this]() -> Result<Capturer> {
      ++capturers_made;
      if (no_capturer) return fail("no se encontró ningún monitor");
      return capturer_new(env());
    };
    o.desktops = desktops;
    o.now = [this] { return now; };
    o.sleep = [this](Clock::duration d) {
      sleeps.push_back(d);
      now += d;
    };
    o.wait_input = [this](SendState& s, Clock::time_point deadline) {
      waits.push_back(deadline - now);
      std::lock_guard lock(s.wake_lock);
      if (std::exchange(s.input_pending, false)) return true;
      if (deadline > now) now = deadline;
      return false;
    };
    if (probe) o.probe_h264 = probe;
    // Unless a test gives one, the machine has no encoder to make.
    o.create_h264 = create_h264 ? create_h264 : [this](uint32_t w, uint32_t h, uint32_t f, uint32_t k) {
      return create_h264_encoder(no_encoder, w, h, f, k);
    };
    return o;
  }

  // A loop that has started, its frames queue fed into `frames`.
  VideoLoop& loop() {
    if (!loop_) {
      loop_ = std::make_unique<VideoLoop>(context(), options());
      EXPECT_TRUE(loop_->start());
    }
    return *loop_;
  }
  void activate() {
    authenticated->store(true);
    video_open->store(true);
  }
  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(loop().pass());
  }
  std::vector<VideoOut> drain() {
    std::vector<VideoOut> out;
    while (auto item = frames.try_recv()) out.push_back(std::move(*item));
    return out;
  }
  size_t acquires() const { return gfx->calls(fake_call::kAcquireNextFrame); }
  // Scripts a frame on "M1" that changes one 10 x 10 square of tile 0.
  void change_tile0(uint8_t value) {
    gfx->push("M1", FakeAcquire::deliver({.dirty = {RectL{0, 0, 10, 10}},
                                          .paints = {FakePaint{RectL{0, 0, 10, 10}, {value, value, value, 0}}}}));
  }

  std::shared_ptr<SimulatedDesktopService> desktops;
  std::vector<Clock::duration> sleeps;
  std::vector<Clock::duration> waits;
  size_t capturers_made = 0;
  bool no_capturer = false;
  std::function<Result<std::string>()> probe;
  H264EncoderFactory create_h264;
  MfLoader no_encoder{EncoderSwitches{.no_encoder = true}};

  AsyncSender<VideoOut> frames_tx;
  AsyncReceiver<VideoOut> frames;
  SharedFlag authenticated = make_flag();
  SharedFlag video_open = make_flag();
  SharedFlag refresh = make_flag();
  std::shared_ptr<SendState> send = std::make_shared<SendState>();
  std::shared_ptr<VideoSettings> settings = std::make_shared<VideoSettings>();
  std::shared_ptr<NetStats> net = std::make_shared<NetStats>();

 private:
  std::unique_ptr<VideoLoop> loop_;
};

const TileFrame* tiles_of(const VideoOut& item) {
  auto* t = std::get_if<VideoOut::Tiles>(&item.value);
  return t != nullptr ? &t->frame : nullptr;
}
const VideoMsg::Cursor* cursor_of(const VideoOut& item) {
  auto* m = std::get_if<VideoOut::Msg>(&item.value);
  return m != nullptr ? m->msg.get_if<VideoMsg::Cursor>() : nullptr;
}
std::vector<TileFrame> tile_frames(const std::vector<VideoOut>& items) {
  std::vector<TileFrame> out;
  for (const auto& i : items) {
    if (auto* t = tiles_of(i)) out.push_back(*t);
  }
  return out;
}
std::vector<VideoMsg::Cursor> cursors(const std::vector<VideoOut>& items) {
  std::vector<VideoMsg::Cursor> out;
  for (const auto& i : items) {
    if (auto* c = cursor_of(i)) out.push_back(*c);
  }
  return out;
}

// ---------------------------------------------------------------- video thread: pure rules

TEST(VideoThread, CodecForcedByTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<VideoCodec> forced;
  };
  const Case cases[] = {
      {"h264hw", VideoCodec::H264}, {"H264HW", VideoCodec::H264}, {"tiles", VideoCodec::Tiles},
      {"TILES", VideoCodec::Tiles}, {"H264hw", std::nullopt},     {"Tiles", std::nullopt},
      {"", std::nullopt},           {std::nullopt, std::nullopt}, {"h264hw ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(forced_codec(c.value), c.forced) << c.value.value_or("<unset>");
}

TEST(VideoThread, BackPressureLimitIsTwoFramesWithin32KiBAnd256KiB) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 32768}, {10000, 32768}, {16384, 32768}, {100000, 200000}, {131072, 262144},
      {200000, 262144}, {std::numeric_limits<uint64_t>::max(), 262144}};
  for (auto [avg, limit] : cases) EXPECT_EQ(back_pressure_limit(avg), limit) << avg;
}

// ---------------------------------------------------------------- video thread: the loop

TEST(VideoLoopTest, IdlesUntilAuthenticatedAndVideoOpenThenStartsWithAWholeFrame) {
  auto rig = VideoRig::one();
  log::Capture cap;
  rig->loop();
  EXPECT_TRUE(cap.contains({"INFO", "tarvo_host::session_host", "codec de video inicial", "codec=tiles", "forzado=false"}));
  EXPECT_TRUE(cap.contains({"INFO", "fuente de captura", "desktop_duplication=true"}));

  rig->pass(2);
  rig->authenticated->store(true);
  rig->pass();
  EXPECT_EQ(rig->sleeps, (std::vector<Clock::duration>{150ms, 150ms, 150ms}));
  EXPECT_EQ(rig->acquires(), 0u);
  EXPECT_TRUE(rig->drain().empty());

  rig->video_open->store(true);
  rig->pass();
  auto items = rig->drain();
  auto frames = tile_frames(items);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].changed);
  EXPECT_EQ(frames[0].encoded_tiles.size(), 2u);
  EXPECT_EQ(frames[0].w, 256);
  EXPECT_EQ(frames[0].h, 128);
  EXPECT_TRUE(rig->loop().stream_started());
  EXPECT_EQ(with_lock(*rig->settings, [](auto& s) { return s.codec; }), "tiles");

  // Nothing new: nothing sent.
  rig->pass();
  EXPECT_TRUE(tile_frames(rig->drain()).empty());

  // Any idle pass restarts the stream: the next active tick is whole again.
  rig->authenticated->store(false);
  rig->pass();
  EXPECT_FALSE(rig->loop().stream_started());
  rig->authenticated->store(true);
  rig->pass();
  frames = tile_frames(rig->drain());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].encoded_tiles.size(), 2u);
}

TEST(VideoLoopTest, TwoRefreshRequestsGiveOneFullFrame) {
  auto rig = VideoRig::one();
  rig->activate();
  rig->pass();
  rig->drain();
  rig->change_tile0(7);
  rig->pass();
  auto frames = tile_frames(rig->drain());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].encoded_tiles.size(), 1u);  // only the changed tile

  rig->refresh->store(true);
  rig->refresh->store(true);
  rig->pass();
  EXPECT_FALSE(rig->refresh->load());
  frames = tile_frames(rig->drain());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].encoded_tiles.size(), 2u);
  EXPECT_TRUE(frames[0].changed);
  EXPECT_FALSE(rig->loop().refresh_pending());
  rig->pass();
  EXPECT_TRUE(tile_frames(rig->drain()).empty());
}

TEST(VideoLoopTest, BackPressureHoldsTheCaptureAndCountsTheTimeBlocked) {
  auto rig = VideoRig::one();
  rig->activate();
  rig->send->avg_frame = 100000;
  rig->send->buffered = 200001;
  rig->pass(3);
  EXPECT_EQ(rig->acquires(), 0u);
  EXPECT_EQ(rig->sleeps, (std::vector<Clock::duration>{2ms, 2ms, 2ms}));
  EXPECT_EQ(rig->send->blocked_ms.load(), 6u);
  EXPECT_TRUE(rig->drain().empty());

  rig->send->buffered = 200000;  // at the limit: captures again
  rig->pass();
  EXPECT_EQ(rig->acquires(), 1u);
  EXPECT_EQ(tile_frames(rig->drain()).size(), 1u);
}

TEST(VideoLoopTest, AFrameThatDoesNotFitIsDroppedAndTheNextOneIsWhole) {
  auto rig = VideoRig::one();
  rig->activate();
  rig->pass();  // the whole frame (and the first pointer report) wait in the queue
  for (uint8_t v = 1; rig->frames_tx.is_open() && v < 10; ++v) {
    rig->change_tile0(v);
    rig->pass();
    if (rig->loop().refresh_pending()) break;
  }
  ASSERT_TRUE(rig->loop().refresh_pending()) << "the queue never filled";
  const size_t queued = rig->drain().size();
  EXPECT_EQ(queued, kFramesQueueCapacity);

  // Nothing changed on the screen, yet the next tick sends every tile.
  rig->pass();
  auto frames = tile_frames(rig->drain());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].encoded_tiles.size(), 2u);
  EXPECT_FALSE(rig->loop().refresh_pending());
}

TEST(VideoLoopTest, PointerUpdatesAtMostEvery8MsAndANewShapeAtOnce) {
  auto rig = VideoRig::one();
  rig->activate();
  rig->pass();
  rig->drain();
  // The pointer moves on every tick; a tick without a new frame takes 2 ms.
  std::vector<Clock::time_point> sent_at;
  std::vector<VideoMsg::Cursor> sent;
  for (int i = 0; i < 40; ++i) {
    rig->gfx->push("M1", FakeAcquire::deliver({.present = false, .pointer = FakePointer{10 + i, 20, true}}));
    rig->pass();
    for (const auto& c : cursors(rig->drain())) {
      sent_at.push_back(rig->now);
      sent.push_back(c);
    }
  }
  ASSERT_GE(sent.size(), 9u);
  EXPECT_LE(sent.size(), 11u);
  for (size_t i = 1; i < sent_at.size(); ++i) EXPECT_GE(sent_at[i] - sent_at[i - 1], 8ms) << i;
  for (const auto& c : sent) {
    EXPECT_FALSE(c.shape.has_value());
    EXPECT_TRUE(c.visible);
    EXPECT_EQ(c.y, 20);
    EXPECT_EQ(c.scale, 100);
  }

  // A new shape goes out in the tick that sees it, however recent the last
  // report, and only once.
  rig->gfx->push("M1", FakeAcquire::deliver(
                           {.present = false,
                            .shape = FakePointerShape{{gfx::kPointerColor, 2, 1, 8, 3, 4},
                                                      {10, 20, 30, 40, 50, 60, 70, 80}}}));
  rig->pass();
  auto now_sent = cursors(rig->drain());
  ASSERT_EQ(now_sent.size(), 1u);
  ASSERT_TRUE(now_sent[0].shape.has_value());
  EXPECT_EQ(*now_sent[0].shape, (CursorShape{2, 1, 3, 4, {30, 20, 10, 40, 70, 60, 50, 80}}));
  rig->now += 20ms;
  rig->gfx->push("M1", FakeAcquire::deliver({.present = false, .pointer = FakePointer{100, 50, true}}));
  rig->pass();
  auto later = cursors(rig->drain());
  ASSERT_EQ(later.size(), 1u);
  EXPECT_FALSE(later[0].shape.has_value());

  // At half scale the position is in the sent frame's pixels.
  with_lock(*rig->settings, [](auto& s) { s.scale = 50; });
  rig->now += 20ms;
  rig->gfx->push("M1", FakeAcquire::deliver({.present = false, .pointer = FakePointer{101, 51, true}}));
  rig->pass();
  auto scaled = cursors(rig->drain());
  ASSERT_EQ(scaled.size(), 1u);
  EXPECT_EQ(scaled[0].x, 50);
  EXPECT_EQ(scaled[0].y, 25);
  EXPECT_EQ(scaled[0].scale, 50);
}

TEST(VideoLoopTest, APointerReportThatDoesNotFitIsTriedAgain) {
  auto rig = VideoRig::one();
  rig->activate();
  rig->pass();
  // Fill the queue with whatever the next ticks make.
  for (uint8_t v = 1; v < 10 && !rig->loop().refresh_pending(); ++v) {
    rig->change_tile0(v);
    rig->pass();
  }
  rig->gfx->push("M1", FakeAcquire::deliver({.present = false, .pointer = FakePointer{5, 6, true}}));
  rig->now += 20ms;
  rig->pass();  // the queue is full: the report waits
  rig->drain();
  rig->pass();
  auto c = cursors(rig->drain());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].x, 5);
  EXPECT_EQ(c[0].y, 6);
}

TEST(VideoLoopTest, SettingsAreAppliedEveryTick) {
  struct Case {
    uint8_t q;
    uint8_t scale;
    uint8_t jpeg_quality;
    uint8_t scale_percent;
  };
  const Case cases[] = {{5, 10, 10, 25}, {99, 200, 95, 100}, {60, 66, 60, 66}, {10, 25, 10, 25}, {95, 100, 95, 100}};
  auto rig = VideoRig::one();
  rig->activate();
  for (const auto& c : cases) {
    with_lock(*rig->settings, [&](auto& s) {
      s.q = c.q;
      s.scale = c.scale;
      s.codec = "otro";
    });
    rig->pass();
    EXPECT_EQ(rig->loop().tiles().jpeg_quality, c.jpeg_quality) << int(c.q);
    EXPECT_EQ(rig->loop().tiles().scale_percent, c.scale_percent) << int(c.scale);
    EXPECT_EQ(with_lock(*rig->settings, [](auto& s) { return s.codec; }), "tiles");
  }
}

TEST(VideoLoopTest, TheViewersMonitorChoiceMovesTheCapture) {
  auto rig = std::make_unique<VideoRig>(
      std::vector<VirtualMonitor>{{.name = "A", .width = 256, .height = 128, .primary = true},
                                  {.name = "B", .x = 256, .width = 128, .height = 128}},
      std::vector<FakeOutput>{{.name = "A", .width = 256, .height = 128},
                              {.name = "B", .left = 256, .width = 128, .height = 128}});
  rig->gfx->push_frames("A", 1);
  rig->gfx->push_frames("B", 1);
  rig->activate();
  rig->pass();
  EXPECT_EQ(rig->loop().capturer().monitor_index, 0u);
  // -1 is no choice: back to the primary monitor, where the input thread
  // maps the pointer then; other negative values and indices beyond the list
  // keep the monitor in use.
  const std::pair<int32_t, uint32_t> choices[] = {{1, 1}, {7, 1}, {-5, 1}, {-1, 0}, {1, 1}, {0, 0}};
  for (auto [monitor, index] : choices) {
    with_lock(*rig->settings, [&](auto& s) { s.monitor = monitor; });
    rig->pass();
    EXPECT_EQ(rig->loop().capturer().monitor_index, index) << monitor;
  }
}

TEST(VideoLoopTest, CaptureFailuresBackOffAndRecreateTheCapturer) {
  auto rig = VideoRig::one(/*duplication=*/false);
  rig->grabber->fail("sin pantalla", 9);
  log::Capture cap;
  rig->activate();
  rig->pass(9);
  EXPECT_EQ(rig->loop().capture_failures(), 9u);
  EXPECT_EQ(rig->sleeps, (std::vector<Clock::duration>{500ms, 1000ms, 2000ms, 4000ms, 4000ms, 4000ms, 4000ms,
                                                         4000ms, 4000ms}));
  EXPECT_EQ(rig->capturers_made, 10u);
  EXPECT_EQ(cap.count("fallo de captura — recreando capturer"), 3u);
  for (const char* n : {"intentos=1", "intentos=4", "intentos=8"}) {
    EXPECT_TRUE(cap.contains({"WARN", "fallo de captura — recreando capturer", "sin pantalla", n})) << n;
  }
  EXPECT_TRUE(rig->drain().empty());

  // The capture works again: the count starts over and the frame is whole.
  rig->pass();
  EXPECT_EQ(rig->loop().capture_failures(), 0u);
  auto frames = tile_frames(rig->drain());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].encoded_tiles.size(), 2u);
}

TEST(VideoLoopTest, NoCapturerAtStartEndsTheThread) {
  auto rig = VideoRig::one();
  rig->no_capturer = true;
  log::Capture cap;
  VideoLoop loop(rig->context(), rig->options());
  EXPECT_FALSE(loop.start());
  EXPECT_TRUE(cap.contains({"WARN", "no se pudo iniciar la captura", "no se encontró ningún monitor"}));
}

TEST(VideoLoopTest, GdiPacingWaitsOutThePeriodOrFollowsInputSoon) {
  struct Case {
    uint8_t fps;
    bool input;
    Clock::duration wait;
    std::vector<Clock::duration> sleeps;
  };
  const Case cases[] = {
      {30, false, 33333us, {}},
      {30, true, 33333us, {10ms, 6666500ns}},  // 10 ms after the input, then to half the period
      {0, false, 1000ms, {}},               // fps 0 is paced as 1 per second
      {0, true, 1000ms, {10ms, 490ms}},
      {100, true, 10ms, {10ms}},            // half the period is already behind
  };
  for (const auto& c : cases) {
    auto rig = VideoRig::one(/*duplication=*/false);
    rig->activate();
    with_lock(*rig->settings, [&](auto& s) { s.fps = c.fps; });
    if (c.input) rig->send->signal_input();
    rig->pass();
    EXPECT_EQ(rig->waits, std::vector<Clock::duration>{c.wait}) << int(c.fps) << c.input;
    EXPECT_EQ(rig->sleeps, c.sleeps) << int(c.fps) << c.input;
    EXPECT_FALSE(rig->send->input_pending);
  }
}

TEST(VideoLoopTest, DuplicationPacingByFrameRate) {
  auto rig = VideoRig::one();
  rig->activate();
  rig->pass();  // a new frame: the rest of the period
  EXPECT_EQ(rig->sleeps, std::vector<Clock::duration>{33333us});
  rig->sleeps.clear();
  rig->pass();  // nothing new: a short pause
  EXPECT_EQ(rig->sleeps, std::vector<Clock::duration>{2ms});
  EXPECT_TRUE(rig->waits.empty());
}

TEST(VideoLoopTest, RollingRefreshAfterAStillPicture) {
  auto rig = VideoRig::one();
  rig->activate();
  const auto changed_at = rig->now;
  rig->pass();
  rig->drain();
  rig->now = changed_at + 1499ms;
  rig->pass();
  EXPECT_FALSE(rig->loop().tiles().refresh_active);
  rig->now = changed_at + 1500ms;
  rig->pass();
  EXPECT_TRUE(rig->loop().tiles().refresh_active);
  rig->now += 100ms;
  rig->pass();
  auto frames = tile_frames(rig->drain());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].changed);
  EXPECT_EQ(frames[0].encoded_tiles.size(), 2u);
  // Only one refresh per still period.
  rig->now += 5s;
  rig->pass(3);
  EXPECT_FALSE(rig->loop().tiles().refresh_active);
}

TEST(VideoLoopTest, ForcedH264FallsBackToTilesWithoutAHardwareEncoder) {
  ScopedEnv env;
  env.set("TARVO_CODEC", "h264hw");
  auto rig = VideoRig::one();
  log::Capture cap;
  rig->loop();
  EXPECT_TRUE(cap.contains({"codec de video inicial", "codec=h264 (hardware)", "forzado=true"}));
  EXPECT_EQ(rig->loop().active_codec(), VideoCodec::H264);
  rig->activate();
  rig->pass();
  EXPECT_TRUE(cap.contains({"WARN", "sin encoder H.264 por hardware — cayendo a tiles"}));
  EXPECT_EQ(rig->loop().active_codec(), VideoCodec::Tiles);
  EXPECT_TRUE(rig->loop().h264_refused());
  rig->pass();
  EXPECT_EQ(with_lock(*rig->settings, [](auto& s) { return s.codec; }), "tiles");
  auto frames = tile_frames(rig->drain());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].encoded_tiles.size(), 2u);
}

const H264Unit* h264_of(const VideoOut& item) {
  auto* u = std::get_if<VideoOut::H264>(&item.value);
  return u != nullptr ? &u->unit : nullptr;
}
std::vector<H264Unit> h264_units(const std::vector<VideoOut>& items) {
  std::vector<H264Unit> out;
  for (const auto& i : items) {
    if (auto* u = h264_of(i)) out.push_back(*u);
  }
  return out;
}

TEST(VideoLoopTest, H264UnitsRefreshesAndAnEncodeErrorFallsBackForTheSession) {
  ScopedEnv env;
  env.set("TARVO_CODEC", "h264hw");
  auto rig = VideoRig::one();
  // The fourth input fails.
  MfLoader loader(EncoderSwitches{.fail_input_at = 4});
  size_t made = 0;
  rig->create_h264 = [&](uint32_t w, uint32_t h, uint32_t f, uint32_t k) {
    ++made;
    return create_h264_encoder(loader, w, h, f, k);
  };
  log::Capture cap;
  rig->activate();
  rig->pass();
  auto first = h264_units(rig->drain());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].keyframe);
  EXPECT_EQ(first[0].w, 256);
  EXPECT_EQ(first[0].h, 128);
  EXPECT_EQ(with_lock(*rig->settings, [](auto& s) { return s.codec; }), "H.264 hw");

  rig->change_tile0(7);
  rig->pass();
  auto second = h264_units(rig->drain());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].keyframe);

  // A refresh on a still screen: the last frame again, as a key frame.
  rig->refresh->store(true);
  rig->pass();
  auto refreshed = h264_units(rig->drain());
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_TRUE(refreshed[0].keyframe);
  EXPECT_FALSE(rig->loop().refresh_pending());

  rig->change_tile0(9);
  rig->pass();
  EXPECT_TRUE(cap.contains({"WARN", "fallo de encode H.264 (hardware) — cayendo a tiles"}));
  EXPECT_EQ(rig->loop().active_codec(), VideoCodec::Tiles);
  EXPECT_TRUE(rig->loop().h264_refused());
  rig->change_tile0(11);
  rig->pass(3);
  auto after = rig->drain();
  ASSERT_FALSE(tile_frames(after).empty());
  EXPECT_EQ(tile_frames(after)[0].encoded_tiles.size(), 2u) << "the tiles start with a whole frame";
  for (const auto& item : after) EXPECT_EQ(h264_of(item), nullptr);
  EXPECT_EQ(made, 1u);
}

TEST(VideoLoopTest, AnH264UnitThatDoesNotFitIsDroppedAndAsksForARefresh) {
  auto [tx, rx] = async_queue<VideoOut>(1);
  SharedFlag refresh = make_flag();
  const Bytes idr{0, 0, 0, 1, 0x65, 0x88};
  EXPECT_TRUE(send_h264_unit(tx, refresh, 64, 32, idr));
  EXPECT_FALSE(refresh->load());
  EXPECT_TRUE(send_h264_unit(tx, refresh, 64, 32, idr)) << "the key-frame bit is told even when dropped";
  EXPECT_TRUE(refresh->load());
  auto item = rx.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(h264_of(*item)->w, 64);
  EXPECT_FALSE(rx.try_recv());
}

TEST(VideoLoopTest, TheEncoderProbeRunsOnceAndOnlyWhenTheCodecIsFree) {
  struct Case {
    std::optional<std::string> codec;
    bool probe_ok;
    size_t probes;
    const char* logged;
  };
  const Case cases[] = {
      {std::nullopt, false, 1, "sin encoder H.264 por hardware: se sigue con tiles"},
      {"H264hw", false, 1, "sin encoder H.264 por hardware: se sigue con tiles"},
      {"TILES", false, 0, nullptr},
      {std::nullopt, true, 1, "el visor decodifica H.264 y hay encoder por hardware: cambiando a H.264"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.codec) {
      env.set("TARVO_CODEC", *c.codec);
    } else {
      env.unset("TARVO_CODEC");
    }
    auto rig = VideoRig::one();
    size_t probes = 0;
    rig->probe = [&]() -> Result<std::string> {
      ++probes;
      if (c.probe_ok) return std::string("Encoder X");
      return fail("no hay encoder H.264 por hardware (¿sesión RDP, VM o GPU sin encoder?)");
    };
    log::Capture cap;
    rig->activate();
    with_lock(*rig->settings, [](auto& s) { s.viewer_h264 = true; });
    rig->pass(3);
    EXPECT_EQ(probes, c.probes) << c.codec.value_or("<unset>");
    if (c.logged) {
      EXPECT_EQ(cap.count(c.logged), 1u) << c.logged;
    }
    EXPECT_EQ(rig->loop().active_codec(), VideoCodec::Tiles);
  }
}

TEST(VideoLoopTest, FollowingTheInputDesktopRecreatesTheCapturer) {
  {
    ScopedEnv env;
    env.unset("TARVO_FOLLOW_DESKTOP");
    auto rig = VideoRig::one();
    rig->activate();
    rig->pass();
    EXPECT_FALSE(rig->loop().following_desktop());
    EXPECT_EQ(rig->desktops->opens(), 0u);
  }
  ScopedEnv env;
  env.set("TARVO_FOLLOW_DESKTOP", "");  // an empty value counts as set
  auto rig = VideoRig::one();
  rig->gfx->push_frames("M1", 2);
  log::Capture cap;
  rig->activate();
  rig->pass();
  EXPECT_TRUE(rig->loop().following_desktop());
  EXPECT_TRUE(cap.contains({"seguí el escritorio de entrada", "desktop=Default"}));
  EXPECT_TRUE(cap.contains({"INFO", "tarvo_host::session_host", "escritorio de entrada activo", "desktop=Default"}));
  EXPECT_EQ(rig->capturers_made, 2u);
  EXPECT_EQ(tile_frames(rig->drain()).size(), 1u);

  rig->desktops->set_input_desktop_utf8("Winlogon");
  rig->now += 250ms;
  rig->pass();
  EXPECT_TRUE(cap.contains({"escritorio de entrada activo", "desktop=Winlogon"}));
  EXPECT_EQ(rig->capturers_made, 3u);
  auto frames = tile_frames(rig->drain());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].encoded_tiles.size(), 2u);  // a new desktop starts the stream over
}

// ---------------------------------------------------------------- fake channel

// A `video` channel: records what is sent, reports a scripted buffered
// amount, can refuse a send, refuse large messages, or close.
struct FakeVideoChannel {
  mutable std::mutex mu;
  std::vector<Bytes> sent;
  std::deque<uint64_t> buffered_script;  // one value per call, then `buffered`
  std::atomic<uint64_t> buffered{0};
  std::atomic<bool> open{true};
  std::optional<size_t> fail_send;  // the index of the send that fails
  size_t max_size = std::numeric_limits<size_t>::max();
  std::atomic<size_t> batches{0};  // frames handed over with send_each
  std::atomic<size_t> buffered_calls{0};
  std::atomic<size_t> open_checks{0};  // calls of is_open
  std::shared_ptr<Notify> closed = make_notify();

  VideoChannel port(bool notify = true) {
    VideoChannel p;
    p.send = [this](ByteView data) {
      std::lock_guard lock(mu);
      if (!open || data.size() > max_size) return false;
      if (fail_send && *fail_send == sent.size()) {
        open = false;
        return false;
      }
      sent.emplace_back(data.begin(), data.end());
      return true;
    };
    p.buffered_amount = [this] {
      ++buffered_calls;
      std::lock_guard lock(mu);
      if (!buffered_script.empty()) {
        const uint64_t v = buffered_script.front();
        buffered_script.pop_front();
        return v;
      }
      return buffered.load();
    };
    p.is_open = [this] {
      ++open_checks;
      return open.load();
    };
    p.max_message_size = [this] { return max_size; };
    // As a real channel: one too large is skipped, a refused one ends the batch.
    p.send_each = [this, one = p.send](std::vector<Bytes> messages) {
      std::vector<bool> out(messages.size(), false);
      ++batches;
      for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].size() > max_size) continue;
        if (!one(messages[i])) break;
        out[i] = true;
      }
      return out;
    };
    if (notify) p.closed = closed;
    return p;
  }
  void close() {
    open = false;
    closed->notify_one();
  }
  std::vector<VideoMsg> messages() const {
    std::lock_guard lock(mu);
    std::vector<VideoMsg> out;
    for (const auto& b : sent) {
      auto m = decode_video_msg(b);
      EXPECT_TRUE(m.has_value());
      if (m) out.push_back(*m);
    }
    return out;
  }
  size_t bytes() const {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& b : sent) n += b.size();
    return n;
  }
};

VideoOut tile_item(size_t tiles, uint16_t w = 256, uint16_t h = 128, size_t jpeg_size = 100) {
  TileFrame f;
  f.w = w;
  f.h = h;
  f.changed = true;
  for (size_t i = 0; i < tiles; ++i) {
    f.encoded_tiles.push_back(EncodedTile{Bytes(jpeg_size, static_cast<uint8_t>(i + 1)),
                                          static_cast<uint16_t>(128 * i), 0, 128, 128});
  }
  return VideoOut{VideoOut::Tiles{std::move(f)}};
}
VideoOut h264_item(size_t len, bool keyframe = false) {
  Bytes data(len);
  for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 7);
  return VideoOut{VideoOut::H264{H264Unit{std::move(data), 1280, 720, keyframe}}};
}
VideoOut cursor_item(int32_t x) { return VideoOut{VideoOut::Msg{VideoMsg(VideoMsg::Cursor{x, 2, true, 100, {}})}}; }

// The session's records around one sender.
struct SenderRig {
  std::shared_ptr<FakeVideoChannel> channel = std::make_shared<FakeVideoChannel>();
  SharedFlag video_open = make_flag();
  SharedFlag refresh = make_flag();
  std::shared_ptr<VideoSettings> settings = std::make_shared<VideoSettings>();
  std::shared_ptr<NetStats> net = std::make_shared<NetStats>();
  std::shared_ptr<SendState> send = std::make_shared<SendState>();
  AsyncSender<VideoOut> tx;
  std::optional<AsyncReceiver<VideoOut>> rx;
  uint32_t ms = 500;

  SenderRig() {
    auto [t, r] = async_queue<VideoOut>(64);  // room for a whole script
    tx = std::move(t);
    rx = std::move(r);
  }
  VideoSenderOptions options() {
    VideoSenderOptions o;
    o.start_adaptation = false;
    o.open_check = 20ms;
    o.ms_clock = [this] { return ms++; };
    return o;
  }
  asio::awaitable<void> sender(bool notify = true) {
    return video_channel_sender(std::move(rx), channel->port(notify),
                                VideoRecords{video_open, refresh, settings, net, send}, options());
  }
  // Queues the items, lets the queue end, and runs the sender to its end.
  void run(std::vector<VideoOut> items) {
    for (auto& i : items) ASSERT_TRUE(tx.push(std::move(i)));
    tx.reset();
    auto rt = Runtime::single_thread();
    rt->block_on(sender());
  }
};

// ---------------------------------------------------------------- sender

TEST(VideoSender, NumbersFramesFromOneAndSendsOneMessagePerTile) {
  SenderRig rig;
  log::Capture cap;
  rig.run([] {
    std::vector<VideoOut> v;
    v.push_back(tile_item(2));
    v.push_back(cursor_item(5));
    v.push_back(tile_item(1, 640, 384));
    return v;
  }());
  EXPECT_TRUE(rig.video_open->load());
  EXPECT_TRUE(cap.contains({"INFO", "tarvo_host::session_host", "canal de video abierto — enviando pantalla"}));
  auto msgs = rig.channel->messages();
  ASSERT_EQ(msgs.size(), 4u);
  auto* t0 = msgs[0].get_if<VideoMsg::Tile>();
  auto* t1 = msgs[1].get_if<VideoMsg::Tile>();
  auto* c = msgs[2].get_if<VideoMsg::Cursor>();
  auto* t2 = msgs[3].get_if<VideoMsg::Tile>();
  ASSERT_TRUE(t0 && t1 && c && t2);
  EXPECT_EQ(*t0, (VideoMsg::Tile{1, 256, 128, 0, 0, 128, 128, Bytes(100, 1)}));
  EXPECT_EQ(*t1, (VideoMsg::Tile{1, 256, 128, 128, 0, 128, 128, Bytes(100, 2)}));
  EXPECT_EQ(c->x, 5);
  EXPECT_EQ(*t2, (VideoMsg::Tile{2, 640, 384, 0, 0, 128, 128, Bytes(100, 1)}));

  const uint64_t frame1 = 2 * (28 + 100);
  const uint64_t frame2 = 28 + 100;
  EXPECT_EQ(rig.send->last_seq.load(), 2u);
  EXPECT_EQ(rig.send->bytes_sent.load(), frame1 + frame2);
  EXPECT_EQ(rig.send->buffered.load(), frame2);  // the channel's 0, plus the frame just queued
  EXPECT_EQ(rig.send->avg_frame.load(), next_avg_frame(frame1, frame2));
  EXPECT_EQ(rig.channel->buffered_calls.load(), 2u);  // once per frame, never for the pointer
}

TEST(VideoSender, CongestionDropsWholeFramesAndAsksForAFullOne) {
  struct Case {
    uint64_t buffered;
    bool h264;
    bool sent;
  };
  const Case cases[] = {
      {1048576, false, true}, {1048577, false, false}, {1048577, true, true},
      {4194304, true, true},  {4194305, true, false},  {4194305, false, false},
  };
  for (const auto& c : cases) {
    SenderRig rig;
    rig.channel->buffered = c.buffered;
    std::vector<VideoOut> items;
    items.push_back(c.h264 ? h264_item(40000) : tile_item(3));
    rig.run(std::move(items));
    EXPECT_EQ(rig.channel->messages().empty(), !c.sent) << c.buffered << " h264=" << c.h264;
    EXPECT_EQ(rig.refresh->load(), !c.sent) << c.buffered;
    EXPECT_EQ(rig.send->last_seq.load(), c.sent ? 1u : 0u);
    EXPECT_EQ(rig.send->buffered.load() >= c.buffered, true);
  }
}

TEST(VideoSender, DroppedFramesLeaveTheNumberingAndPointerUpdatesGoThrough) {
  SenderRig rig;
  rig.channel->buffered_script = {2 << 20, 2 << 20, 0};
  rig.run([] {
    std::vector<VideoOut> v;
    v.push_back(tile_item(1));
    v.push_back(cursor_item(1));
    v.push_back(tile_item(1));
    v.push_back(tile_item(1));
    return v;
  }());
  auto msgs = rig.channel->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].get_if<VideoMsg::Cursor>()->x, 1);  // sent although congested
  ASSERT_NE(msgs[1].get_if<VideoMsg::Tile>(), nullptr);
  EXPECT_EQ(msgs[1].get_if<VideoMsg::Tile>()->seq, 1u);
  EXPECT_TRUE(rig.refresh->load());
  EXPECT_EQ(rig.send->last_seq.load(), 1u);
  EXPECT_EQ(rig.send->bytes_sent.load(), 128u);  // the pointer update counts nowhere
}

TEST(VideoSender, H264UnitsGoInPiecesOf16KiB) {
  struct Case {
    size_t len;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {40000, {16384, 16384, 7232}}, {16384, {16384}}, {16385, {16384, 1}}, {1, {1}}, {0, {}}};
  for (const auto& c : cases) {
    SenderRig rig;
    std::vector<VideoOut> items;
    items.push_back(h264_item(c.len, /*keyframe=*/true));
    rig.run(std::move(items));
    auto msgs = rig.channel->messages();
    ASSERT_EQ(msgs.size(), c.pieces.size()) << c.len;
    Bytes joined;
    for (size_t i = 0; i < msgs.size(); ++i) {
      auto* h = msgs[i].get_if<VideoMsg::H264Chunk>();
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->seq, 1u);
      EXPECT_EQ(h->index, i);
      EXPECT_EQ(h->count, c.pieces.size());
      EXPECT_EQ(h->data.size(), c.pieces[i]);
      EXPECT_TRUE(h->keyframe);
      EXPECT_EQ(h->frame_w, 1280);
      EXPECT_EQ(h->frame_h, 720);
      joined.insert(joined.end(), h->data.begin(), h->data.end());
    }
    EXPECT_EQ(joined, std::get<VideoOut::H264>(h264_item(c.len).value).unit.data);
    EXPECT_EQ(rig.send->last_seq.load(), 1u);
    EXPECT_EQ(rig.send->big_frame_ms.load(), 500u) << "a key frame is a big frame";
  }
}

TEST(VideoSender, AverageFrameAndBigFrames) {
  EXPECT_EQ(next_avg_frame(0, 50000), 50000u);
  EXPECT_EQ(next_avg_frame(50000, 10000), 45000u);
  EXPECT_EQ(next_avg_frame(45000, 500000), 61875u);  // counted at most four times the average

  // Tile frames are big only above six times the average.
  SenderRig rig;
  rig.run([] {
    std::vector<VideoOut> v;
    v.push_back(tile_item(1, 256, 128, 997));   // 1025 bytes: the first average
    v.push_back(tile_item(6, 256, 128, 997));   // 6150: not above 6 x 1025; the average becomes 1409
    v.push_back(tile_item(9, 256, 128, 997));   // 9225: above 6 x the average (1409)
    return v;
  }());
  EXPECT_EQ(rig.send->last_seq.load(), 3u);
  EXPECT_EQ(rig.send->big_frame_ms.load(), 500u);
  EXPECT_EQ(rig.ms, 501u);  // the clock was read once, for the third frame
}

// A screen that turns busy sends big frame after big frame: the run is marked
// once, where it began, so that its blocked time counts once the grace after
// that first frame is over. A big frame after an ordinary one begins a new
// run.
TEST(VideoSender, ARunOfBigFramesIsMarkedWhereItBegins) {
  SenderRig rig;
  rig.run([] {
    std::vector<VideoOut> v;
    v.push_back(tile_item(1, 256, 128, 997));   // 1025: the first average
    v.push_back(tile_item(9, 256, 128, 997));   // 9225 > 6 x 1025: a run begins; the average becomes 1409
    v.push_back(tile_item(9, 256, 128, 997));   // 9225 > 6 x 1409: the same run; the average becomes 1937
    v.push_back(tile_item(1, 256, 128, 997));   // 1025: ordinary; the average becomes 1823
    v.push_back(tile_item(11, 256, 128, 997));  // 11275 > 6 x 1823: a new run
    return v;
  }());
  EXPECT_EQ(rig.send->last_seq.load(), 5u);
  EXPECT_EQ(rig.send->big_frame_ms.load(), 501u);
  EXPECT_EQ(rig.ms, 502u);  // the clock was read for the second and the fifth frame only
}

TEST(VideoSender, WithoutTheReceiverItEndsAtOnceAndTouchesNothing) {
  SenderRig rig;
  log::Capture cap;
  auto rt = Runtime::single_thread();
  rig.rx.reset();
  VideoSenderOptions o = rig.options();
  o.start_adaptation = true;
  rt->block_on(video_channel_sender(std::nullopt, rig.channel->port(),
                                    VideoRecords{rig.video_open, rig.refresh, rig.settings, rig.net, rig.send}, o));
  EXPECT_FALSE(rig.video_open->load());
  EXPECT_FALSE(cap.contains({"canal de video abierto"}));
  EXPECT_EQ(rig.channel->buffered_calls.load(), 0u);  // no adaptation task either
}

TEST(VideoSender, AFailedSendEndsTheSenderAndClosesTheQueue) {
  SenderRig rig;
  rig.channel->fail_send = 1;
  AsyncSender<VideoOut> tx = rig.tx;
  ASSERT_TRUE(tx.push(tile_item(3)));
  ASSERT_TRUE(tx.push(tile_item(1)));
  auto rt = Runtime::single_thread();
  rt->block_on(rig.sender());
  EXPECT_EQ(rig.channel->messages().size(), 1u);  // the rest of the frame is dropped
  EXPECT_EQ(rig.send->last_seq.load(), 0u);
  EXPECT_FALSE(tx.is_open());
}

TEST(VideoSender, AMessageTooLargeForTheChannelIsSkipped) {
  SenderRig rig;
  rig.channel->max_size = 200;
  VideoMsg::Cursor big{1, 1, true, 100, CursorShape{16, 16, 0, 0, Bytes(16 * 16 * 4, 9)}};
  rig.run([&] {
    std::vector<VideoOut> v;
    v.push_back(VideoOut{VideoOut::Msg{VideoMsg(big)}});
    v.push_back(tile_item(1));
    return v;
  }());
  auto msgs = rig.channel->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].get_if<VideoMsg::Tile>(), nullptr);
}

// A frame's messages go to the channel together: a tile too large is
// skipped, a refused one ends the sender with the rest of its frame.
TEST(VideoSender, AFrameSkipsATileTooLargeAndEndsAtARefusedOne) {
  {
    SenderRig rig;
    rig.channel->max_size = 300;
    VideoOut frame = tile_item(3);
    std::get<VideoOut::Tiles>(frame.value).frame.encoded_tiles[1].jpeg = Bytes(500, 2);
    std::vector<VideoOut> items;
    items.push_back(std::move(frame));
    rig.run(std::move(items));
    const auto msgs = rig.channel->messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].get_if<VideoMsg::Tile>()->x, 0);
    EXPECT_EQ(msgs[1].get_if<VideoMsg::Tile>()->x, 256);
    EXPECT_EQ(rig.send->last_seq.load(), 1u);
    EXPECT_EQ(rig.channel->batches.load(), 1u);
  }
  {
    SenderRig rig;
    rig.channel->fail_send = 1;
    std::vector<VideoOut> items;
    items.push_back(tile_item(3));
    items.push_back(tile_item(1));
    rig.run(std::move(items));
    EXPECT_EQ(rig.channel->messages().size(), 1u);
    EXPECT_EQ(rig.send->last_seq.load(), 0u);
  }
}

TEST(VideoSender, EndsWhenTheChannelClosesWhileWaiting) {
  for (bool notify : {true, false}) {
    SenderRig rig;
    AsyncSender<VideoOut> tx = rig.tx;  // the queue stays alive: only the close can end the sender
    rig.tx.reset();
    auto rt = Runtime::multi_thread(1);
    std::atomic<bool> done{false};
    spawn_detached(rt->executor(),
                   [](asio::awaitable<void> s, std::atomic<bool>& d) -> asio::awaitable<void> {
                     co_await std::move(s);
                     d = true;
                   }(rig.sender(notify), done));
    ASSERT_TRUE(eventually([&] { return rig.video_open->load(); }));
    // Two more looks at the channel: the sender has come back from a wait
    // and waits on.
    const size_t checks = rig.channel->open_checks.load();
    ASSERT_TRUE(eventually([&] { return rig.channel->open_checks.load() >= checks + 2; }));
    EXPECT_FALSE(done.load());
    if (notify) {
      rig.channel->close();
    } else {
      rig.channel->open = false;  // found by the sender's own look at the channel
    }
    EXPECT_TRUE(eventually([&] { return done.load(); })) << "notify=" << notify;
    EXPECT_FALSE(tx.is_open());
  }
}

// ---------------------------------------------------------------- adaptation: step rules

AdaptationInputs good() { return AdaptationInputs{0, 0, 100000, 0, 0, std::numeric_limits<double>::infinity(), 0}; }

struct Triple {
  int q, fps, scale;
  bool operator==(const Triple&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Triple& t) {
  return os << "(" << t.q << "," << t.fps << "," << t.scale << ")";
}

void set_settings(VideoSettings& s, Triple now, Triple max) {
  s.q = static_cast<uint8_t>(now.q);
  s.fps = static_cast<uint8_t>(now.fps);
  s.scale = static_cast<uint8_t>(now.scale);
  s.q_max = static_cast<uint8_t>(max.q);
  s.fps_max = static_cast<uint8_t>(max.fps);
  s.scale_max = static_cast<uint8_t>(max.scale);
}

TEST(Adaptation, StepSequences) {
  AdaptationInputs mild = good();
  mild.slow_viewer = 2;
  AdaptationInputs severe = good();
  severe.buffered = 1048577;
  struct Case {
    const char* name;
    Triple start;
    Triple max;
    AdaptationInputs in;
    std::vector<Triple> steps;  // the settings after each change, until nothing changes
  };
  const Case cases[] = {
      {"severe", {60, 30, 100}, {60, 30, 100}, severe, {{48, 24, 80}, {36, 18, 60}, {24, 12, 50}, {22, 10, 50}}},
      {"mild", {60, 30, 100}, {60, 30, 100}, mild,
       {{54, 30, 100}, {48, 30, 100}, {42, 30, 100}, {36, 30, 100}, {30, 30, 100}, {24, 30, 100}, {22, 30, 100},
        {22, 27, 100}, {22, 24, 100}, {22, 21, 100}, {22, 18, 100}, {22, 15, 100}, {22, 12, 100}, {22, 10, 100},
        {22, 10, 90}, {22, 10, 80}, {22, 10, 70}, {22, 10, 60}, {22, 10, 50}}},
      {"recovery", {22, 10, 50}, {60, 30, 100}, good(),
       {{22, 13, 50}, {22, 16, 50}, {22, 19, 50}, {22, 22, 50}, {22, 25, 50}, {22, 28, 50}, {22, 30, 50},
        {22, 30, 60}, {22, 30, 70}, {22, 30, 80}, {22, 30, 90}, {22, 30, 100},
        {26, 30, 100}, {30, 30, 100}, {34, 30, 100}, {38, 30, 100}, {42, 30, 100}, {46, 30, 100}, {50, 30, 100},
        {54, 30, 100}, {58, 30, 100}, {60, 30, 100}}},
  };
  for (const auto& c : cases) {
    VideoSettings s;
    set_settings(s, c.start, c.max);
    std::vector<Triple> got;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      adapt_video_settings(s, c.in);
      got.push_back(Triple{s.q, s.fps, s.scale});
    }
    EXPECT_EQ(got, c.steps) << c.name;
    // Then nothing moves any more.
    adapt_video_settings(s, c.in);
    EXPECT_EQ((Triple{s.q, s.fps, s.scale}), c.steps.back()) << c.name;
  }
}

void queued(AdaptationInputs& in, uint64_t buffered, double send_bps, uint32_t blocked_ms) {
  in.buffered = buffered;
  in.send_bps = send_bps;
  in.blocked_ms = blocked_ms;
}

TEST(Adaptation, SignalsMildSevereOrNeither) {
  // From q 60 (max 70), fps 30, scale 100: a good sample raises q, a mild
  // one lowers it, a severe one lowers everything.
  auto with = [](auto edit) {
    AdaptationInputs in = good();
    edit(in);
    return in;
  };
  struct Case {
    const char* name;
    AdaptationInputs in;
    uint8_t fps;
    AdaptChange change;
  };
  const Case cases[] = {
      {"nothing", good(), 30, AdaptChange::RaiseQuality},
      {"blocked 50 holds", with([](auto& i) { i.blocked_ms = 50; }), 30, AdaptChange::None},
      {"blocked 100 holds", with([](auto& i) { i.blocked_ms = 100; }), 30, AdaptChange::None},
      {"blocked 151", with([](auto& i) { i.blocked_ms = 151; }), 30, AdaptChange::LowerQuality},
      {"blocked 401", with([](auto& i) { i.blocked_ms = 401; }), 30, AdaptChange::Severe},
      {"blocked 500 after a key frame", with([](auto& i) { i.blocked_ms = 500; i.since_big_ms = 1000; }), 30,
       AdaptChange::None},
      {"blocked 500 2 s after it", with([](auto& i) { i.blocked_ms = 500; i.since_big_ms = 2000; }), 30,
       AdaptChange::Severe},
      {"rtt 200 over 50", with([](auto& i) { i.rtt_ms = 200; i.base_rtt_ms = 50; }), 30, AdaptChange::LowerQuality},
      {"rtt 451 over 50", with([](auto& i) { i.rtt_ms = 451; i.base_rtt_ms = 50; }), 30, AdaptChange::Severe},
      {"no pong yet", with([](auto& i) { i.rtt_ms = 0; i.base_rtt_ms = 0; }), 30, AdaptChange::RaiseQuality},
      {"rtt NaN", with([](auto& i) { i.rtt_ms = std::nan(""); i.base_rtt_ms = 1; }), 30, AdaptChange::RaiseQuality},
      {"empty window", with([](auto& i) { i.rtt_ms = 9999; }), 30, AdaptChange::RaiseQuality},
      {"lag 65", with([](auto& i) { i.lag = 65; }), 30, AdaptChange::RaiseQuality},
      {"lag 66", with([](auto& i) { i.lag = 66; }), 30, AdaptChange::LowerQuality},
      {"lag 130", with([](auto& i) { i.lag = 130; }), 30, AdaptChange::LowerQuality},
      {"lag 131", with([](auto& i) { i.lag = 131; }), 30, AdaptChange::Severe},
      {"fps 0 lag 8", with([](auto& i) { i.lag = 8; }), 0, AdaptChange::LowerQuality},
      {"fps 0 lag 15", with([](auto& i) { i.lag = 15; }), 0, AdaptChange::Severe},
      {"buffered 1 MiB", with([](auto& i) { i.buffered = 1048576; }), 30, AdaptChange::RaiseQuality},
      {"buffered 1 MiB + 1", with([](auto& i) { i.buffered = 1048577; }), 30, AdaptChange::Severe},
      {"slow viewer once", with([](auto& i) { i.slow_viewer = 1; }), 30, AdaptChange::RaiseQuality},
      {"slow viewer twice", with([](auto& i) { i.slow_viewer = 2; }), 30, AdaptChange::LowerQuality},
      // Buffered against the send rate: 50000 bytes at 1 Mbit/s are 0.4 s.
      {"0.4 s queued, thread held", with([](auto& i) { queued(i, 50000, 1e6, 50); }), 30, AdaptChange::Severe},
      {"0.4 s queued, thread held no longer than a good sample", with([](auto& i) { queued(i, 50000, 1e6, 49); }),
       30, AdaptChange::RaiseQuality},
      {"0.35 s queued, thread held", with([](auto& i) { queued(i, 43750, 1e6, 50); }), 30, AdaptChange::None},
      {"0.4 s queued after a key frame",
       with([](auto& i) { queued(i, 50000, 1e6, 50); i.since_big_ms = 1000; }), 30, AdaptChange::Severe},
      {"long queue once", with([](auto& i) { i.long_queue = 1; }), 30, AdaptChange::RaiseQuality},
      {"long queue twice", with([](auto& i) { i.long_queue = 2; }), 30, AdaptChange::LowerQuality},
      {"long queue 5 times", with([](auto& i) { i.long_queue = 5; }), 30, AdaptChange::LowerQuality},
      {"queued, no send rate yet", with([](auto& i) { queued(i, 50000, 0, 50); }), 30, AdaptChange::None},
  };
  for (const auto& c : cases) {
    VideoSettings s;
    set_settings(s, {60, c.fps, 100}, {70, 30, 100});
    const AdaptChange got = adapt_video_settings(s, c.in);
    // At fps 0 the good direction is the frame rate.
    const AdaptChange want = (c.fps == 0 && c.change == AdaptChange::RaiseQuality) ? AdaptChange::RaiseFps : c.change;
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(want)) << c.name;
  }
}

// ---------------------------------------------------------------- adaptation: samples

struct SampleRig {
  VideoSettings settings;
  NetStats net;
  SendState send;
  AdaptationState state;
  Clock::time_point now = Clock::time_point{} + 1h;
  SampleRig() {
    set_settings(settings, {60, 30, 100}, {70, 30, 100});
    state.last_sample = now;
  }
  std::optional<AdaptChange> sample(uint64_t sent_bytes, uint64_t buffered = 0, uint32_t now_ms = 100000) {
    send.bytes_sent += sent_bytes;
    now += 500ms;
    return adaptation_sample(state, buffered, now, now_ms, settings, net, send);
  }
};

TEST(Adaptation, ASampleMeasuresAndPublishes) {
  SampleRig r;
  r.send.blocked_ms = 120;
  r.send.last_seq = 50;
  r.send.big_frame_ms = 99000;
  {
    std::lock_guard lock(r.net.mu);
    r.net.acked_seq = 45;
    r.net.last_rtt_ms = 80;
    r.net.rtt_window = {std::nan(""), 40, 70};
  }
  log::Capture cap;
  auto change = r.sample(62500, 4096);  // 1 Mbit/s
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(*change, AdaptChange::None);  // blocked 120 holds: above 49, not yet mild
  EXPECT_DOUBLE_EQ(r.state.send_bps, 1000000.0);
  EXPECT_EQ(r.send.blocked_ms.load(), 0u);
  {
    std::lock_guard lock(r.net.mu);
    EXPECT_EQ(r.net.buffered, 4096u);
    EXPECT_DOUBLE_EQ(r.net.send_bps, 1000000.0);
  }
  EXPECT_TRUE(cap.contains({"DEBUG", "adaptación", "buffered=4096", "blocked_ms=120", "lag=5", "rtt=80",
                            "base_rtt=40", "recv_kbps=0", "send_kbps=1000", "q=60", "fps=30", "scale=100"}));
  // The rate is smoothed: half the old, half the new.
  r.sample(0);
  EXPECT_DOUBLE_EQ(r.state.send_bps, 500000.0);
  // An empty window logs the widest base.
  {
    std::lock_guard lock(r.net.mu);
    r.net.rtt_window.clear();
  }
  r.sample(0);
  EXPECT_TRUE(cap.contains({"adaptación", "base_rtt=4294967295"}));
}

TEST(Adaptation, ASampleJudgesTheBufferAgainstItsOwnSendRate) {
  // 125000 bytes a sample are 2 Mbit/s: 50000 buffered bytes take 0.2 s to
  // leave, 50001 longer.
  SampleRig r;
  EXPECT_EQ(r.sample(125000, 50000), AdaptChange::RaiseQuality);
  EXPECT_EQ(r.state.long_queue, 0u);
  EXPECT_EQ(r.sample(125000, 50001), AdaptChange::RaiseQuality);  // once
  EXPECT_EQ(r.state.long_queue, 1u);
  EXPECT_EQ(r.sample(125000, 87500), AdaptChange::LowerQuality);  // twice in a row: mild
  EXPECT_EQ(r.state.long_queue, 2u);
  r.sample(125000, 0);  // it drained
  EXPECT_EQ(r.state.long_queue, 0u);
  EXPECT_GE(r.settings.q, 62);  // 60, raised twice to 68, lowered once, not again

  // An idle screen: a few bytes in flight against a rate near zero are
  // seconds, but less than the video thread ever waits for.
  SampleRig idle_screen;
  idle_screen.sample(100);
  for (int i = 0; i < 4; ++i) idle_screen.sample(0, 32768);
  EXPECT_EQ(idle_screen.state.long_queue, 0u);
  EXPECT_EQ(idle_screen.settings.q, 70);  // raised, never lowered

  // 0.4 s that held the video thread back are severe at once.
  SampleRig held;
  held.send.blocked_ms = 60;
  EXPECT_EQ(held.sample(62500, 50000), AdaptChange::Severe);
  EXPECT_EQ((Triple{held.settings.q, held.settings.fps, held.settings.scale}), (Triple{48, 24, 80}));

  // The first sample knows no rate yet (it is the rate of this sample):
  // with none at all, nothing is judged long.
  SampleRig no_rate;
  no_rate.send.blocked_ms = 60;
  EXPECT_EQ(no_rate.sample(0, 50000), AdaptChange::None);
  EXPECT_EQ(no_rate.state.long_queue, 0u);
}

TEST(Adaptation, ASlowViewerCountsOverConsecutiveSamples) {
  SampleRig r;
  {
    std::lock_guard lock(r.net.mu);
    r.net.recv_bps = 300000;
  }
  r.send.last_seq = 1;  // one frame not yet acknowledged
  EXPECT_EQ(r.sample(62500), AdaptChange::RaiseQuality);  // 1 Mbit/s sent, 0.3 received: once
  EXPECT_EQ(r.state.slow_viewer, 1u);
  EXPECT_EQ(r.sample(62500), AdaptChange::LowerQuality);  // twice in a row: mild
  EXPECT_EQ(r.state.slow_viewer, 2u);

  // A send rate of 400 kbit/s never counts.
  SampleRig slow;
  {
    std::lock_guard lock(slow.net.mu);
    slow.net.recv_bps = 1;
  }
  for (int i = 0; i < 3; ++i) slow.sample(25000);
  EXPECT_EQ(slow.state.slow_viewer, 0u);
}

TEST(Adaptation, AViewerWithNothingInFlightIsNotSlowAfterABurst) {
  SampleRig r;
  // A burst: 4 MB a sample, every frame acknowledged, nothing buffered.
  for (int i = 0; i < 6; ++i) r.sample(4000000);
  {
    std::lock_guard lock(r.net.mu);
    r.net.recv_bps = 300000;  // the viewer's rate already shows the quiet
  }
  for (int i = 0; i < 4; ++i) {
    r.sample(0);
    EXPECT_EQ(r.state.slow_viewer, 0u);
  }
  EXPECT_EQ(r.settings.q, 70);  // raised to its maximum, never lowered

  // The same rates with bytes still buffered on the channel do count.
  r.sample(4000000, 65536);
  EXPECT_EQ(r.state.slow_viewer, 1u);
}

// A raise followed by a lowering within kOvershootSamples overshot the link:
// the next raise waits for twice the good samples; a raise after one that
// held halves the wait again.
TEST(Adaptation, ARaiseThatOvershootsWaitsLongerNextTime) {
  SampleRig r;
  constexpr uint64_t kCongested = 1048577;  // severe
  constexpr uint32_t kBlocked = 100;        // neither good nor a problem
  struct Step {
    uint64_t buffered;
    uint32_t blocked;
    AdaptChange change;
    uint32_t raise_after;
  } steps[] = {
      {0, 0, AdaptChange::RaiseQuality, 1},
      {kCongested, 0, AdaptChange::Severe, 2},
      {0, 0, AdaptChange::RaiseHeld, 2},
      {0, 0, AdaptChange::RaiseFps, 2},
      {kCongested, 0, AdaptChange::Severe, 4},
      {0, 0, AdaptChange::RaiseHeld, 4},
      {0, 0, AdaptChange::RaiseHeld, 4},
      {0, 0, AdaptChange::RaiseHeld, 4},
      {0, 0, AdaptChange::RaiseFps, 4},
      {0, 0, AdaptChange::RaiseHeld, 4},
      {0, 0, AdaptChange::RaiseHeld, 4},
      {0, 0, AdaptChange::RaiseHeld, 4},
      {0, 0, AdaptChange::RaiseFps, 2},  // the raise before held: halved
      {0, 0, AdaptChange::RaiseHeld, 2},
      {0, 0, AdaptChange::RaiseFps, 1},
      {kCongested, 0, AdaptChange::Severe, 2},
      {0, 0, AdaptChange::RaiseHeld, 2},
      {0, 0, AdaptChange::RaiseFps, 2},
      // A lowering long after a raise is the link changing, not an overshoot.
      {0, kBlocked, AdaptChange::None, 2},
      {0, kBlocked, AdaptChange::None, 2},
      {0, kBlocked, AdaptChange::None, 2},
      {0, kBlocked, AdaptChange::None, 2},
      {0, kBlocked, AdaptChange::None, 2},
      {0, kBlocked, AdaptChange::None, 2},
      {kCongested, 0, AdaptChange::Severe, 2},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    r.send.blocked_ms = s.blocked;
    EXPECT_EQ(r.sample(0, s.buffered), s.change);
    EXPECT_EQ(r.state.raise_after, s.raise_after);
  }
}

// A mild problem that holds the video thread back right after a raise takes
// that raise back, where the usual order would cut quality, then frame rate.
// A round trip alone (the raise's own big frame passing) or a raise that has
// stood for kOvershootSamples follows the usual order.
TEST(Adaptation, AMildProblemRightAfterARaiseTakesItBack) {
  struct Case {
    const char* what;
    Triple start, max;
    uint32_t samples_between;  // neither good nor a problem
    bool held_back;            // blocked 200 ms; else a round trip of 200 ms against 50
    AdaptChange change;
    Triple after;
  } cases[] = {
      {"scale raise", {22, 30, 60}, {22, 30, 100}, 0, true, AdaptChange::LowerScale, {22, 30, 60}},
      {"frame-rate raise", {40, 27, 100}, {40, 30, 100}, 0, true, AdaptChange::LowerFps, {40, 27, 100}},
      {"a round trip only", {22, 30, 60}, {22, 30, 100}, 0, false, AdaptChange::LowerFps, {22, 27, 70}},
      {"the raise on trial", {22, 30, 60}, {22, 30, 100}, kOvershootSamples - 1, true, AdaptChange::LowerScale,
       {22, 30, 60}},
      {"the raise has stood", {22, 30, 60}, {22, 30, 100}, kOvershootSamples, true, AdaptChange::LowerFps,
       {22, 27, 70}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SampleRig r;
    set_settings(r.settings, c.start, c.max);
    ASSERT_NE(r.sample(0), AdaptChange::Severe);
    for (uint32_t i = 0; i < c.samples_between; ++i) {
      r.send.blocked_ms = 100;
      ASSERT_EQ(r.sample(0), AdaptChange::None);
    }
    if (c.held_back) {
      r.send.blocked_ms = 200;
    } else {
      std::lock_guard lock(r.net.mu);
      r.net.last_rtt_ms = 200;
      r.net.rtt_window = {50};
    }
    EXPECT_EQ(r.sample(0), c.change);
    EXPECT_EQ((Triple{r.settings.q, r.settings.fps, r.settings.scale}), c.after);
  }
  // Only once: the next problem is the link's, and takes the usual order.
  SampleRig r;
  set_settings(r.settings, {22, 30, 60}, {22, 30, 100});
  ASSERT_EQ(r.sample(0), AdaptChange::RaiseScale);
  r.send.blocked_ms = 200;
  ASSERT_EQ(r.sample(0), AdaptChange::LowerScale);
  r.send.blocked_ms = 200;
  EXPECT_EQ(r.sample(0), AdaptChange::LowerFps);
}

TEST(Adaptation, TheWaitAfterOvershootsHasACeiling) {
  SampleRig r;
  for (int round = 0; round < 10; ++round) {
    while (r.sample(0) == AdaptChange::RaiseHeld) {
    }
    r.sample(0, 1048577);  // the raise overshot
  }
  EXPECT_EQ(r.state.raise_after, kMaxRaiseAfter);
}

TEST(Adaptation, ABusySettingsLockSkipsTheChangeButNotTheMeasurement) {
  SampleRig r;
  r.send.blocked_ms = 900;
  // The video thread holds the lock during the sample.
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    std::lock_guard held(r.settings.mu);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  const std::optional<AdaptChange> change = r.sample(1000, 2 << 20);
  release.set_value();
  holder.join();
  EXPECT_FALSE(change.has_value());
  EXPECT_EQ(r.settings.q, 60);
  EXPECT_EQ(r.send.blocked_ms.load(), 0u);  // not given back
  std::lock_guard lock(r.net.mu);
  EXPECT_EQ(r.net.buffered, 2u << 20);
}

// The adaptation task alone over a fake channel, on a one-thread run time;
// `done` turns true when the task has ended.
struct AdaptationTaskRig {
  std::shared_ptr<FakeVideoChannel> channel = std::make_shared<FakeVideoChannel>();
  std::shared_ptr<VideoSettings> settings = std::make_shared<VideoSettings>();
  std::shared_ptr<NetStats> net = std::make_shared<NetStats>();
  std::shared_ptr<SendState> send = std::make_shared<SendState>();
  std::unique_ptr<Runtime> rt = Runtime::multi_thread(1);
  std::atomic<bool> done{false};

  void start(std::chrono::milliseconds decision_interval) {
    AdaptationOptions o;
    o.sample_period = 1ms;
    o.decision_interval = decision_interval;
    spawn_detached(rt->executor(),
                   [](asio::awaitable<void> t, std::atomic<bool>& d) -> asio::awaitable<void> {
                     co_await std::move(t);
                     d = true;
                   }(adaptation_task(channel->port(), settings, net, send, o), done));
  }
};

TEST(Adaptation, TheTaskSamplesTheChannelAndEndsWithIt) {
  AdaptationTaskRig r;
  r.channel->buffered = 12345;
  r.start(0ms);
  EXPECT_TRUE(eventually([&] { return r.send->buffered.load() == 12345; }));
  EXPECT_TRUE(eventually([&] { return with_lock(*r.net, [](auto& n) { return n.buffered; }) == 12345u; }));
  EXPECT_FALSE(r.done.load());
  r.channel->open = false;
  EXPECT_TRUE(eventually([&] { return r.done.load(); }));
}

// Nothing buffered: the task rests until the sender says it sent something
// (or the next decision, an hour away here), then samples again; the
// sender's last word lets it see the closed channel.
TEST(Adaptation, AnIdleChannelIsSampledAgainAfterEachSend) {
  AdaptationTaskRig r;
  r.start(3600000ms);
  // A send and its sample, then the channel drained and the task at rest.
  for (const uint64_t sent : {uint64_t{12345}, uint64_t{777}}) {
    r.channel->buffered = sent;
    r.send->sent->notify_one();
    EXPECT_TRUE(eventually([&] { return r.send->buffered.load() == sent; }));
    r.channel->buffered = 0;
    EXPECT_TRUE(eventually([&] { return r.send->buffered.load() == 0; }));
  }
  EXPECT_FALSE(r.done.load());
  r.channel->open = false;
  r.send->sent->notify_one();
  EXPECT_TRUE(eventually([&] { return r.done.load(); }));
}

// ---------------------------------------------------------------- the thread's end

// The video thread on its own OS thread over a scripted screen, with the
// real clock; `alive` tells whether it still runs (only it and the test
// hold `authenticated`), `pauses` counts its real sleeps (idle or held back).
struct ThreadRig {
  std::unique_ptr<VideoRig> rig = VideoRig::one();
  std::weak_ptr<std::atomic<bool>> alive;
  std::shared_ptr<std::atomic<size_t>> pauses = std::make_shared<std::atomic<size_t>>(0);

  void start(bool authenticated) {
    rig->authenticated->store(authenticated);
    VideoThreadOptions o;
    auto env = rig->env();
    env.now = [] { return Clock::now(); };
    o.new_capturer = [env] { return capturer_new(env); };
    o.desktops = rig->desktops;
    o.sleep = [pauses = pauses](Clock::duration d) {
      ++*pauses;
      std::this_thread::sleep_for(d);
    };
    VideoThreadContext ctx = rig->context();
    alive = ctx.authenticated;
    rig->frames_tx.reset();
    rig->authenticated.reset();
    ASSERT_TRUE(spawn_video_thread(std::move(ctx), std::move(o)));
  }
  bool ended() const { return alive.expired(); }
  // The thread has begun two more pauses: it went on past the one under way.
  bool two_more_pauses() const {
    const size_t from = pauses->load();
    return eventually([&] { return pauses->load() >= from + 2; });
  }
};

TEST(VideoThreadEnd, EndsWhenTheQueueClosesWhileIdle) {
  ThreadRig t;
  t.start(/*authenticated=*/false);
  ASSERT_TRUE(t.two_more_pauses());
  EXPECT_FALSE(t.ended());
  t.rig->frames.close();  // the receiver is let go (no `video` channel ever took it)
  EXPECT_TRUE(eventually([&] { return t.ended(); }, 5s));
}

// However the channel ends, the sender lets the frames queue go and the
// thread ends, also while a full buffer holds the thread back (nothing is
// then offered to the queue, so only the sender's end can reach it).
TEST(VideoThreadEnd, EndsWithTheChannelEvenWhenHeldBackByAFullBuffer) {
  enum class End { CloseNotification, ClosedState, FailedSend };
  for (End how : {End::CloseNotification, End::ClosedState, End::FailedSend}) {
    ThreadRig t;
    auto channel = std::make_shared<FakeVideoChannel>();
    if (how == End::FailedSend) {
      channel->fail_send = 0;
    } else {
      channel->buffered = 8u << 20;  // congested: every frame is dropped
    }
    auto rt = Runtime::multi_thread(2);
    std::atomic<bool> sender_done{false};
    VideoSenderOptions o;
    o.open_check = 20ms;
    o.adaptation.sample_period = 1ms;
    auto& r = *t.rig;
    spawn_detached(asio::make_strand(rt->executor()),
                   [](asio::awaitable<void> s, std::atomic<bool>& d) -> asio::awaitable<void> {
                     co_await std::move(s);
                     d = true;
                   }(video_channel_sender(std::move(r.frames), channel->port(how != End::ClosedState),
                                          VideoRecords{r.video_open, r.refresh, r.settings, r.net, r.send}, o),
                     sender_done));
    t.start(/*authenticated=*/true);
    if (how != End::FailedSend) {
      // Held back: the sender dropped the first frame and the buffer stays full.
      ASSERT_TRUE(eventually([&] { return r.send->blocked_ms.load() > 0 || r.refresh->load(); }));
      ASSERT_TRUE(eventually([&] { return r.send->buffered.load() > back_pressure_limit(0); }));
      ASSERT_TRUE(t.two_more_pauses());
      EXPECT_FALSE(t.ended());
      if (how == End::CloseNotification) {
        channel->close();
      } else {
        channel->open = false;
      }
    }
    EXPECT_TRUE(eventually([&] { return sender_done.load(); }, 5s)) << static_cast<int>(how);
    EXPECT_TRUE(eventually([&] { return t.ended(); }, 5s)) << static_cast<int>(how);
  }
}

// ---------------------------------------------------------------- capture self-test

struct SelftestRig {
  std::unique_ptr<VideoRig> rig;
  Clock::time_point now = Clock::time_point{} + 5h;
  explicit SelftestRig(bool duplication) : rig(VideoRig::one(duplication)) {}
  CaptureSelftestOptions options() {
    CaptureSelftestOptions o;
    o.new_capturer = [this] {
      auto env = rig->env();
      env.now = [this] { return now; };
      return capturer_new(env);
    };
    o.now = [this] { return now; };
    o.sleep = [this](Clock::duration d) { now += d; };
    return o;
  }
};

TEST(CaptureSelftest, ReportOfTwoPasses) {
  SelftestRig s(/*duplication=*/true);
  const SelftestReport r = run_capture_selftest(s.options());
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(r.text,
            "tarvo-host 1.0.7 — autotest de captura\n"
            "fuente: Desktop Duplication (dirty rects)\n"
            "escala 100%: 600 ticks en 3 s, 1 frames con cambios, 2 tiles, 0.0 ms/tick (máx 0), errores 0\n"
            "escala 66%: 600 ticks en 3 s, 1 frames con cambios, 2 tiles, 0.0 ms/tick (máx 0), errores 0\n"
            "(mové el mouse / una ventana durante la prueba para ver tiles)\n");
}

TEST(CaptureSelftest, ACaptureFailingEveryTickStillPasses) {
  SelftestRig s(/*duplication=*/false);
  s.rig->grabber->fail("XGetImage falló", -1);
  const SelftestReport r = run_capture_selftest(s.options());
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(r.text,
            "tarvo-host 1.0.7 — autotest de captura\n"
            "fuente: GDI (BitBlt)\n"
            "  error de captura: XGetImage falló\n"
            "escala 100%: 600 ticks en 3 s, 0 frames con cambios, 0 tiles, 0.0 ms/tick (máx 0), errores 600\n"
            "  error de captura: XGetImage falló\n"
            "escala 66%: 600 ticks en 3 s, 0 frames con cambios, 0 tiles, 0.0 ms/tick (máx 0), errores 600\n"
            "(mové el mouse / una ventana durante la prueba para ver tiles)\n");
}

TEST(CaptureSelftest, NoCapturerFails) {
  SelftestRig s(/*duplication=*/true);
  s.rig->monitor_source->set_monitors({});
  const SelftestReport r = run_capture_selftest(s.options());
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.text,
            "tarvo-host 1.0.7 — autotest de captura\n"
            "no se pudo iniciar la captura: no se encontró ningún monitor\n");
}

TEST(CaptureSelftest, TheReportIsSavedAndPrintedButNeverWrittenThroughALink) {
  ScratchDir dir;
  ScopedEnv env;
  env.set("TEMP", dir.path().string());
  const std::string report = "línea 1\nlínea 2\n";
  auto print = [&] {
    std::FILE* out = std::tmpfile();
    const auto path = save_and_print_selftest_report(report, kCaptureSelftestFile, out);
    std::rewind(out);
    std::string printed;
    for (int ch; (ch = std::fgetc(out)) != EOF;) printed.push_back(static_cast<char>(ch));
    std::fclose(out);
    EXPECT_EQ(path, dir.path() / kCaptureSelftestFile);
    EXPECT_EQ(printed, report + "\n(reporte en " + path.string() + ")\n");
  };
  test::write_file(dir / kCaptureSelftestFile, "viejo y más largo que el reporte nuevo, mucho más largo\n");
  print();
  EXPECT_EQ(test::read_file(dir / kCaptureSelftestFile), report);

  std::filesystem::remove(dir / kCaptureSelftestFile);
  test::write_file(dir / "otro.txt", "no tocar\n");
  std::filesystem::create_symlink(dir / "otro.txt", dir / kCaptureSelftestFile);
  print();
  EXPECT_EQ(test::read_file(dir / "otro.txt"), "no tocar\n");
}

// The mode as the executable runs it.
struct ExeRun {
  int exit_code = -1;
  std::string out;
};
ExeRun run_selftest_exe(const std::string& env_prefix, const std::string& mode = "--capture-selftest") {
  ExeRun r;
  const std::string cmd = env_prefix + " " + TARVO_EXE + " " + mode + " 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class CaptureSelftestExe : public test::XvfbTest {
 protected:
  test::XvfbOptions options() const override {
    test::XvfbOptions o;
    o.width = 320;
    o.height = 200;
    return o;
  }
};

TEST_F(CaptureSelftestExe, ReportsTheRealScreenAndExitsWithZero) {
  ScratchDir dir;
  const std::string prefix = "env TEMP=" + dir.path().string() + " PROGRAMDATA=" + (dir / "pd").string() +
                             " DISPLAY=" + xvfb().display();
  const ExeRun r = run_selftest_exe(prefix);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::string saved = test::read_file(dir / kCaptureSelftestFile);
  const auto lines = test::split_lines(saved);
  ASSERT_EQ(lines.size(), 5u) << saved;
  EXPECT_EQ(lines[0], "tarvo-host 1.0.7 — autotest de captura");
  EXPECT_EQ(lines[1], "fuente: Desktop Duplication (dirty rects)");
  EXPECT_THAT(lines[2], ::testing::MatchesRegex("escala 100%: [0-9]+ ticks en 3 s, [1-9][0-9]* frames con cambios, "
                                                "[0-9]+ tiles, [0-9]+\\.[0-9] ms/tick \\(máx [0-9]+\\), errores 0"));
  EXPECT_THAT(lines[3], ::testing::StartsWith("escala 66%: "));
  EXPECT_EQ(lines[4], "(mové el mouse / una ventana durante la prueba para ver tiles)");
  EXPECT_EQ(r.out, saved + "\n(reporte en " + (dir / kCaptureSelftestFile).string() + ")\n");
}

TEST_F(CaptureSelftestExe, WithoutAScreenItExitsWithOne) {
  ScratchDir dir;
  const std::string prefix = "env TEMP=" + dir.path().string() + " PROGRAMDATA=" + (dir / "pd").string() +
                             " DISPLAY=:1999";
  const ExeRun r = run_selftest_exe(prefix);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_THAT(r.out, ::testing::StartsWith("tarvo-host 1.0.7 — autotest de captura\nno se pudo iniciar la captura: "));
  EXPECT_EQ(test::read_file(dir / kCaptureSelftestFile) + "\n(reporte en " + (dir / kCaptureSelftestFile).string() +
                ")\n",
            r.out);
}

TEST(H264SelftestExe, WritesItsReportAndStreamOrExitsWithOne) {
  struct Case {
    const char* switches;
    int exit_code;
    const char* second_line;
  };
  const Case cases[] = {
      {"", 0, "encoder detectado: x264 H.264 (baseline)"},
      {"none", 1, "SIN encoder por hardware: no hay encoder H.264 por hardware (¿sesión RDP, VM o GPU sin encoder?)"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string prefix = "env TEMP=" + dir.path().string() + " PROGRAMDATA=" + (dir / "pd").string() +
                               " TARVO_ENCODER_SWITCHES=" + c.switches;
    const ExeRun r = run_selftest_exe(prefix, "--h264-selftest");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    const std::string saved = test::read_file(dir / kH264SelftestFile);
    const auto lines = test::split_lines(saved);
    ASSERT_GE(lines.size(), 2u) << saved;
    EXPECT_EQ(lines[0], "tarvo-host 1.0.7 — autotest H.264 por hardware");
    EXPECT_EQ(lines[1], c.second_line);
    EXPECT_EQ(r.out, saved + "\n(reporte en " + (dir / kH264SelftestFile).string() + ")\n");
    const auto stream_path = dir / kH264SelftestStreamFile;
    if (c.exit_code != 0) {
      EXPECT_FALSE(std::filesystem::exists(stream_path));
      continue;
    }
    EXPECT_NE(saved.find("frames: 100 con datos, 0 vacíos (latencia de pipeline), keyframes: 2 (esperados 2)\n"),
              std::string::npos);
    EXPECT_NE(saved.find("keyframes en posiciones: 0, 50\n"), std::string::npos);
    EXPECT_NE(saved.find("stream: " + stream_path.string() + "\n"), std::string::npos);
    // The stream: 100 units, each behind its length, the first a key frame.
    const std::string bytes = test::read_file(stream_path);
    size_t at = 0, units = 0;
    while (at + 4 <= bytes.size()) {
      uint32_t n = 0;
      for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
      ASSERT_LE(at + 4 + n, bytes.size());
      const Bytes unit(bytes.begin() + static_cast<long>(at + 4), bytes.begin() + static_cast<long>(at + 4 + n));
      if (units == 0) {
        EXPECT_TRUE(contains_idr(unit));
      }
      at += 4 + n;
      ++units;
    }
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(units, 100u);
  }
}

}  // namespace
}  // namespace tarvo
