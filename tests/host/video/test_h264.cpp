// The H.264 encoder and the H.264 path: the bitrate formula, NV12
// conversion, the key-frame test, discovery under each machine switch, the
// encoder's credit and output waits over the real x264 layer, and the path's
// repeats, retuning, refreshes and fall-back against scripted capture.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/log.h"
#include "host/video/h264_encoder.h"
#include "host/video/h264_path.h"
#include "host/video/h264_selftest.h"
#include "tests/host/video/capture_rig.h"
#include "tests/support/h264_decoder.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A w x h RGBA frame of one colour.
Bytes solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  Bytes px(size_t{w} * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
  }
  return px;
}

// The 50 ms input limit is the figure quoted in the timeout error text further down. The 5 ms
// output wait keeps cases whose output is late or missing short in real time.
H264EncoderOptions quick_waits() { return H264EncoderOptions{.input_wait_limit = 50ms, .output_wait = 5ms}; }

// ---------------------------------------------------------------- pure rules

TEST(H264Bitrate, FormulaTable) {
  struct Case {
    uint32_t w, h, q, fps, scale, kbps;
  };
  // The rows fit (0.02 + 0.0012 x q) bits per pixel, with the fraction of a kbit dropped. Row one:
  // 1920 x 1080 x 24.495 x 0.092 is about 4672.9 kbit/s, giving 4672. At q 50 the rate is 0.08, so
  // 1000 x 1000 x 20 x 0.08 gives 1600, and the 10 fps rows start from 800 before their scale
  // factor. The last row would come to about 40000 without the ceiling.
  const Case cases[] = {
      {1920, 1080, 60, 30, 100, 4672},    // f_eff = 20 x sqrt(1.5)
      {960, 540, 10, 5, 50, 150},         // about 83, raised to the floor
      {1000, 1000, 50, 10, 85, 680},      // factor 0.85
      {1000, 1000, 50, 10, 55, 880},      // factor 1.1 (55 / 50)
      {1000, 1000, 50, 20, 100, 1600},    // f_eff = fps up to 20
      {3840, 2160, 100, 60, 100, 12000},  // the ceiling
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h264_target_kbps(c.w, c.h, c.q, c.fps, c.scale), c.kbps) << c.w << "x" << c.h << " q" << c.q;
  }
}

TEST(H264Bitrate, EncoderSizesAreEvenAndAtLeastTwo) {
  // Odd sides are rounded down, so one column or row is lost rather than invented: 683 becomes
  // 682. A side of 1 would round to 0, so it is raised to 2.
  EXPECT_EQ(encoder_size(683, 384), (EvenSize{682, 384}));
  EXPECT_EQ(encoder_size(1, 1), (EvenSize{2, 2}));
  EXPECT_EQ(encoder_size(1920, 1081), (EvenSize{1920, 1080}));
}

TEST(H264Nv12, PixelValuesAndTopLeftChroma) {
  struct Case {
    uint8_t r, g, b, y, u, v;
  };
  // Limited-range BT.601 values: luma runs from 16 for black to 235 for white, and greys have both
  // chroma bytes at 128.
  const Case cases[] = {{255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128}, {255, 0, 0, 82, 90, 240}};
  for (const Case& c : cases) {
    const Bytes px = solid(2, 2, c.r, c.g, c.b);
    // A 2 x 2 NV12 picture takes 6 bytes: four luma samples, then one interleaved U, V pair shared
    // by the block.
    Bytes nv12(6, 0);
    rgba_to_nv12(packed_frame(px, 2, 2), 2, 2, nv12.data(), 0, 0, 2, 2);
    EXPECT_EQ(nv12, (Bytes{c.y, c.y, c.y, c.y, c.u, c.v})) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
  // Four different pixels: the block's chroma is its top-left pixel's.
  Bytes px = solid(2, 2, 0, 0, 0);
  px[0] = 255;  // top-left red
  px[4 + 2] = 255;  // top-right blue
  Bytes nv12(6, 0);
  rgba_to_nv12(packed_frame(px, 2, 2), 2, 2, nv12.data(), 0, 0, 2, 2);
  // 90 and 240 are red's chroma from the table above. Averaging the block (red, blue and two
  // blacks) would give a U of about 146 instead.
  EXPECT_EQ(nv12[4], 90);
  EXPECT_EQ(nv12[5], 240);
}

TEST(H264Nv12, AWiderFrameIsReadByItsStride) {
  // A 3 x 2 frame converted as a 2 x 2 picture: the third column is not read.
  Bytes px = solid(3, 2, 0, 0, 0);
  // Offsets 8 and 20 are the red bytes of the third pixel in rows 0 and 1.
  px[2 * 4] = 255, px[3 * 4 + 2 * 4] = 255;
  Bytes nv12(6, 0);
  // The stride is 12 bytes, 3 pixels of 4. Stepping by the picture width, 8 bytes, would start row
  // 1 on the red pixel at offset 8 and give it a luma of 82 instead of 16.
  rgba_to_nv12(FrameView{px, 3, 2, 12}, 2, 2, nv12.data(), 0, 0, 2, 2);
  EXPECT_EQ(nv12, (Bytes{16, 16, 16, 16, 128, 128}));
}

TEST(H264Idr, ContainsIdrTable) {
  struct Case {
    Bytes bytes;
    bool idr;
  };
  // The low five bits of the byte after a start code give the NAL type: 0x65 is 5, an IDR slice,
  // 0x41 is 1, an ordinary slice, and 0x67 and 0x68 are 7 and 8, the parameter sets. The search
  // must therefore go on past the parameter sets, accept start codes of three or four bytes, and
  // cope with a start code that ends the data.
  const Case cases[] = {
      {{0, 0, 0, 1, 0x65, 0x88}, true},
      {{0, 0, 0, 1, 0x41, 0x9A}, false},
      {{0, 0, 1}, false},
      {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}, true},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_idr(c.bytes), c.idr) << c.bytes.size();
}

// ---------------------------------------------------------------- discovery

TEST(H264Discovery, EachMachineSwitch) {
  // A row without a name expects failure, and error is then the exact text shown; with a name,
  // error is not looked at.
  struct Case {
    EncoderSwitches switches;
    std::optional<std::string> name;
    std::string error;
  };
  const Case cases[] = {
      {{}, "x264 H.264 (baseline)", ""},
      {{.no_library = true}, std::nullopt,
       "mfplat.dll no disponible (¿Windows Server sin Media Foundation / Windows N?): No se puede encontrar el "
       "módulo especificado. (0x8007007E)"},
      {{.missing_export = "MFCreateMemoryBuffer"}, std::nullopt, "mfplat.dll sin MFCreateMemoryBuffer"},
      {{.no_encoder = true}, std::nullopt, kNoHardwareEncoderText},
      {{.null_activators = true}, std::nullopt, kNullActivatorsText},
  };
  for (const Case& c : cases) {
    MfLoader loader(c.switches);
    // Two probes and a creation share one loader, so the load count below also covers a failed
    // load: the later calls must give the same error without loading again.
    auto first = probe_h264_encoder(loader);
    auto second = probe_h264_encoder(loader);
    auto made = create_h264_encoder(loader, 64, 64, 30, 500);
    EXPECT_EQ(loader.loads(), 1u) << "the library is loaded once";
    if (c.name) {
      ASSERT_TRUE(first) << first.error().display();
      EXPECT_EQ(*first, *c.name);
      ASSERT_TRUE(made) << made.error().display();
      EXPECT_EQ(made->name, *c.name);
    } else {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().display(), c.error);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().display(), c.error);
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().display(), c.error);
    }
  }
}

TEST(H264Discovery, EnvironmentWordsNameTheSwitches) {
  // Words are split at commas and a number follows an equals sign, so demora=60 becomes 60 ms. The
  // closing x must not turn on no_encoder, which the word none does.
  const EncoderSwitches s = parse_encoder_switches("nulos,sin-codecapi,retraso=3,demora=60,falla=7,bitrate-fijo,x");
  EXPECT_TRUE(s.null_activators);
  EXPECT_TRUE(s.no_codec_api);
  EXPECT_TRUE(s.fixed_bitrate);
  EXPECT_EQ(s.output_lag_frames, 3u);
  EXPECT_EQ(s.output_delay, 60ms);
  EXPECT_EQ(s.fail_input_at, 7u);
  EXPECT_FALSE(s.no_encoder);
  EXPECT_TRUE(parse_encoder_switches("none").no_encoder);
}

// ---------------------------------------------------------------- the encoder

TEST(H264EncoderTest, CreationSetsUpTheEncoderAndOddSizesAreRefused) {
  MfLoader loader({});
  auto e = create_h264_encoder(loader, 64, 32, 30, 800);
  ASSERT_TRUE(e) << e.error().display();
  // NV12 needs one and a half bytes per pixel: 64 x 32 x 3 / 2 = 3072.
  EXPECT_EQ(e->nv12.size(), 64u * 32 * 3 / 2);
  // Media Foundation counts time in units of 100 ns, so one frame at 30 fps is 10000000 / 30 =
  // 333333, rounded down.
  EXPECT_EQ(e->frame_duration, 333333u);
  EXPECT_TRUE(e->dynamic_bitrate);
  EXPECT_TRUE(e->codec_api);
  EXPECT_TRUE(e->wait_for_output);

  MfLoader fixed({.fixed_bitrate = true});
  EXPECT_FALSE(create_h264_encoder(fixed, 64, 32, 30, 800)->dynamic_bitrate);
  // Losing the codec interface must clear both flags, while a fixed bitrate is reported through
  // dynamic_bitrate.
  MfLoader bare({.no_codec_api = true});
  auto no_api = create_h264_encoder(bare, 64, 32, 30, 800);
  EXPECT_FALSE(no_api->codec_api);
  EXPECT_FALSE(no_api->dynamic_bitrate);

  // Creation does not round an odd width by itself. The caller has to pass a size already made
  // even, or the output type is refused; the prefix of the error names the step that failed.
  auto odd = create_h264_encoder(loader, 683, 384, 30, 800);
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().display().starts_with("SetOutputType: ")) << odd.error().display();
}

TEST(H264EncoderTest, FramesKeyFramesAndAShortFrame) {
  MfLoader loader({});
  auto e = create_h264_encoder(loader, 64, 64, 30, 800, quick_waits());
  ASSERT_TRUE(e);
  const Bytes gray = solid(64, 64, 90, 90, 90);
  // No list (nullopt) means the changes are unknown and the frame is converted whole. An empty
  // list, used below, means that nothing changed.
  auto first = h264_encode(*e, packed_frame(gray, 64, 64), std::nullopt, false);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(contains_idr(*first)) << "a stream starts with a key frame";
  auto second = h264_encode(*e, packed_frame(gray, 64, 64), std::vector<DirtyRect>{}, false);
  ASSERT_TRUE(second);
  // An unchanged picture still yields a unit, just not a key frame; the encoder is fed from the
  // NV12 data it already holds.
  EXPECT_FALSE(second->empty());
  EXPECT_FALSE(contains_idr(*second));
  auto forced = h264_encode(*e, packed_frame(gray, 64, 64), std::vector<DirtyRect>{}, true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(contains_idr(*forced));
  // Sample time moves on by one frame duration per encoded frame, whether or not a key frame was
  // forced: 3 x 333333 = 999999.
  EXPECT_EQ(e->next_sample_time, 3 * 333333);

  // Without the codec interface a key frame is not asked for.
  MfLoader bare({.no_codec_api = true});
  auto b = create_h264_encoder(bare, 64, 64, 30, 800, quick_waits());
  ASSERT_TRUE(h264_encode(*b, packed_frame(gray, 64, 64), std::nullopt, false));
  // The request is dropped without an error, so a caller that must have a key frame has to make a
  // new encoder, as the path does on a refresh.
  auto unforced = h264_encode(*b, packed_frame(gray, 64, 64), std::nullopt, true);
  ASSERT_TRUE(unforced);
  EXPECT_FALSE(contains_idr(*unforced));

  // One byte short of the 16384 that 64 x 64 RGBA needs. The size has to be checked before
  // conversion, which would otherwise read past the end.
  Bytes shorter(64 * 64 * 4 - 1);
  auto refused = h264_encode(*e, FrameView{shorter, 64, 64, 256}, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "frame RGBA más chico que 64x64");
}

TEST(H264EncoderTest, OnlyTheChangedRectanglesWidenedToEvenBoundsAreConverted) {
  MfLoader loader({});
  auto e = create_h264_encoder(loader, 16, 16, 30, 500, quick_waits());
  ASSERT_TRUE(e);
  // The first frame is converted whole even with a list.
  ASSERT_TRUE(h264_encode(*e, packed_frame(solid(16, 16, 0, 0, 0), 16, 16), std::vector<DirtyRect>{{0, 0, 1, 1}},
                          false));
  // The list names only the top-left pixel, yet the last luma sample must be 16, video black,
  // because nothing earlier exists for the rest of the picture to be kept from.
  EXPECT_EQ(e->nv12[15 * 16 + 15], 16);
  // The NV12 buffer lives on between calls. Sending an all-white frame over a black one therefore
  // shows exactly which samples were converted again.
  const Bytes white = solid(16, 16, 255, 255, 255);
  // x = 3, w = 2 covers columns 2 to 5; a rectangle past the edge is cut.
  ASSERT_TRUE(h264_encode(*e, packed_frame(white, 16, 16),
                          std::vector<DirtyRect>{{3, 0, 2, 1}, {14, 14, 100, 100}}, false));
  // The first rectangle spans columns 3 and 4 of row 0. Chroma is shared by 2 x 2 blocks, so it
  // grows to columns 2 to 5 and rows 0 and 1, while row 2 stays black.
  for (uint32_t x = 0; x < 16; ++x) {
    const bool in = x >= 2 && x < 6;
    EXPECT_EQ(e->nv12[x], in ? 235 : 16) << x;
    EXPECT_EQ(e->nv12[16 + x], in ? 235 : 16) << x;
    EXPECT_EQ(e->nv12[2 * 16 + x], 16) << x;
  }
  EXPECT_EQ(e->nv12[15 * 16 + 15], 235);
  // An empty list converts nothing.
  ASSERT_TRUE(h264_encode(*e, packed_frame(white, 16, 16), std::vector<DirtyRect>{}, false));
  // The frame is white here but the buffer still says black. Pixels left out of the list stay
  // stale, so a caller must list all its changes.
  EXPECT_EQ(e->nv12[0], 16);
}

TEST(H264EncoderTest, EightMissedWaitsSwitchTheWaitOff) {
  struct Case {
    uint32_t lag;
    bool still_waits;
    size_t logged;
  };
  // Output that needs 7 more inputs arrives on the 8th frame; 8 more: never
  // in time for eight frames in a row (nor for the ninth).
  const Case cases[] = {{7, true, 0}, {9, false, 1}};
  const Bytes gray = solid(32, 32, 90, 90, 90);
  for (const Case& c : cases) {
    MfLoader loader({.output_lag_frames = c.lag});
    auto e = create_h264_encoder(loader, 32, 32, 30, 300, quick_waits());
    ASSERT_TRUE(e);
    log::Capture cap;
    size_t empty = 0;
    for (int i = 0; i < 8; ++i) {
      auto out = h264_encode(*e, packed_frame(gray, 32, 32), std::nullopt, false);
      // An empty unit counts as success: the input was accepted and its output is merely not there
      // yet.
      ASSERT_TRUE(out) << out.error().display();
      if (out->empty()) ++empty;
    }
    EXPECT_EQ(e->wait_for_output, c.still_waits) << c.lag;
    EXPECT_EQ(empty, c.still_waits ? 7u : 8u);
    EXPECT_EQ(e->missed_waits, c.still_waits ? 0u : 8u);
    EXPECT_EQ(cap.count("el encoder no entrega cada frame al instante: se deja de esperar la salida"), c.logged);
    if (!c.still_waits) {
      // Once off, a frame without output costs no wait and no count.
      ASSERT_TRUE(h264_encode(*e, packed_frame(gray, 32, 32), std::nullopt, false));
      EXPECT_EQ(e->missed_waits, 8u);
      // Giving up the wait does not give up the output: the flag stays set so that a later call
      // can still collect it.
      EXPECT_TRUE(e->output_pending);
    }
  }
}

TEST(H264EncoderTest, LateOutputIsPickedUpWithoutWaiting) {
  // The 30 ms delay is longer than the 5 ms wait, so the encode call must return empty and leave
  // the output to the pump.
  MfLoader loader({.output_delay = 30ms});
  auto e = create_h264_encoder(loader, 32, 32, 30, 300, quick_waits());
  ASSERT_TRUE(e);
  auto out = h264_encode(*e, packed_frame(solid(32, 32, 1, 2, 3), 32, 32), std::nullopt, false);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(e->output_pending);
  Bytes late;
  uint32_t samples = 0;
  // The delay runs in real time, so the loop polls against the real clock; the 5 s bound turns an
  // output that never comes into a failed test instead of a hang.
  const auto until = Clock::now() + 5s;
  while (samples == 0 && Clock::now() < until) {
    auto n = pump_encoder_events(*e, late);
    ASSERT_TRUE(n);
    samples = *n;
  }
  EXPECT_EQ(samples, 1u);
  EXPECT_TRUE(contains_idr(late));
}

TEST(H264EncoderTest, ATransformThatNeverAsksForInputFailsInsteadOfHanging) {
  // The encoder may take input only after the transform has asked for it. Here it never asks, so
  // the wait must end at the input limit of quick_waits().
  MfLoader loader({.never_needs_input = true});
  auto e = create_h264_encoder(loader, 32, 32, 30, 300, quick_waits());
  ASSERT_TRUE(e);
  auto out = h264_encode(*e, packed_frame(solid(32, 32, 1, 2, 3), 32, 32), std::nullopt, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "el encoder no pidió entrada en 50 ms");
}

TEST(H264EncoderTest, LiveBitrateChangeOrNot) {
  MfLoader loader({});
  auto live = create_h264_encoder(loader, 32, 32, 30, 300);
  EXPECT_TRUE(set_encoder_bitrate(*live, 900));
  EXPECT_EQ(live->kbps, 900u);
  MfLoader fixed({.fixed_bitrate = true});
  auto stuck = create_h264_encoder(fixed, 32, 32, 30, 300);
  // The flag is forced on so that the change is really tried and refused. A refusal must leave
  // kbps at the rate in use and clear the flag, so that callers stop counting on live changes.
  stuck->dynamic_bitrate = true;
  EXPECT_FALSE(set_encoder_bitrate(*stuck, 900));
  EXPECT_EQ(stuck->kbps, 300u);
  EXPECT_FALSE(stuck->dynamic_bitrate);
}

// ---------------------------------------------------------------- the path

// One monitor "M1" of w x h captured by Desktop Duplication, a manual clock
// shared by the capturer and the path, and a record of every unit sent and
// every encoder made.
class PathRig : public test::CaptureRig {
 public:
  // The capture script has to be in place before capturer_new runs, since the choice between
  // duplication and GDI is seen on the finished capturer. One queued frame gives the first tick
  // something to encode.
  PathRig(uint32_t w, uint32_t h, EncoderSwitches switches = {}, bool duplication = true)
      : CaptureRig({{.name = "M1", .width = w, .height = h, .primary = true}}, {{.name = "M1", .width = w, .height = h}}),
        loader(std::move(switches)) {
    if (duplication) {
      gfx->push_frames("M1", 1);
    } else {
      gfx->set_library(126);  // ERROR_MOD_NOT_FOUND: every capture is GDI
    }
    auto made = capturer_new(env());
    EXPECT_TRUE(made);
    capturer.emplace(std::move(*made));
    stream = h264_stream_at(now);
  }

  // The callbacks keep a pointer to the rig and use its real encoder with default waits. A
  // creation is recorded before it is tried, so made also counts attempts that fail.
  H264TickDeps deps() {
    return H264TickDeps{[this] { return now; },
                        [this](uint32_t w, uint32_t h, uint32_t f, uint32_t k) {
                          made.push_back({w, h, f, k});
                          return create_h264_encoder(loader, w, h, f, k);
                        },
                        [this](uint32_t w, uint32_t h, Bytes data) {
                          const bool key = contains_idr(data);
                          units.push_back({w, h, key, data.size(), data});
                          return key;
                        }};
  }

  // The scale goes in twice, once for the capturer and once in the inputs. A test of a scaled
  // picture has to set both, as in tick({.scale = 50}, 50).
  H264TickOutcome tick(H264TickInputs in = {}, uint8_t scale_percent = 100) {
    return h264_tick(stream, *capturer, scale_percent, in, deps());
  }
  // Queues a new frame with a 10 x 10 change. The shade goes up on each call, so that the painted
  // pixels really differ from those before.
  void change() {
    gfx->push("M1", FakeAcquire::deliver({.dirty = {RectL{0, 0, 10, 10}},
                                          .paints = {FakePaint{RectL{0, 0, 10, 10}, {++shade, 40, 40, 0}}}}));
  }

  struct Made {
    uint32_t w, h, fps, kbps;
  };
  struct Unit {
    uint32_t w, h;
    bool key;
    size_t bytes;
    Bytes data;
  };
  // Declared before stream, so it is destroyed after the encoder that the stream holds.
  MfLoader loader;
  std::optional<Capturer> capturer;
  H264Stream stream;
  std::vector<Made> made;
  std::vector<Unit> units;
  uint8_t shade = 0;
};

TEST(H264PathTest, RepeatsAfterANewFrameThenOncePerSecond) {
  PathRig rig(64, 64);
  auto first = rig.tick();
  EXPECT_TRUE(first.new_frame);
  EXPECT_TRUE(first.encoded);
  ASSERT_EQ(rig.units.size(), 1u);
  EXPECT_TRUE(rig.units[0].key);
  // (advance, encoded): two repeats 40 ms apart, then one a second.
  const std::pair<std::chrono::milliseconds, bool> steps[] = {
      {10ms, false}, {30ms, true}, {20ms, false}, {20ms, true}, {40ms, false}, {800ms, false}, {160ms, true},
      {500ms, false}, {500ms, true},
  };
  int i = 0;
  for (const auto& [advance, encoded] : steps) {
    rig.now += advance;
    auto out = rig.tick();
    EXPECT_FALSE(out.new_frame) << i;
    EXPECT_EQ(out.encoded, encoded) << i;
    ++i;
  }
  // A new frame gives the budget back.
  rig.change();
  EXPECT_TRUE(rig.tick().new_frame);
  // Without the refilled budget, a repeat only 40 ms after the new frame would have to wait for
  // the one-second pace.
  rig.now += 40ms;
  EXPECT_TRUE(rig.tick().encoded);
  EXPECT_EQ(rig.made.size(), 1u);
}

TEST(H264PathTest, BitrateStepsRetuneLiveOrRecreate) {
  // 1280 x 720 at 30 fps: q 60 gives 2076 kbit/s, q 80 2618 (+26 %), q 100
  // 3160 (+52 %).
  struct Case {
    EncoderSwitches switches;
    uint8_t q;
    std::chrono::milliseconds age;
    size_t encoders;
    uint32_t kbps;
  };
  // A live change applies whatever the encoder's age. Otherwise a new encoder needs both a large
  // step and an old enough encoder: 26 % is too little and 52 % enough, 1 s is too young and 3 s
  // old enough. An encoder that is kept also keeps its old rate of 2076.
  const Case cases[] = {
      {{}, 100, 100ms, 1, 3160},                       // live
      {{.fixed_bitrate = true}, 80, 3s, 1, 2076},      // small step: kept
      {{.fixed_bitrate = true}, 100, 3s, 2, 3160},     // big step, old encoder: new one
      {{.fixed_bitrate = true}, 100, 1s, 1, 2076},     // big step, young encoder: kept
      {{.no_codec_api = true}, 100, 3s, 2, 3160},
  };
  for (const Case& c : cases) {
    PathRig rig(1280, 720, c.switches);
    ASSERT_TRUE(rig.tick({.q = 60}).encoded);
    ASSERT_EQ(rig.stream.current_encoder->kbps, 2076u);
    rig.now += c.age;
    // A changed screen makes the next tick encode even at 100 ms or once the repeats are spent.
    rig.change();
    ASSERT_TRUE(rig.tick({.q = c.q}).encoded);
    EXPECT_EQ(rig.made.size(), c.encoders) << int(c.q) << " " << c.age.count();
    EXPECT_EQ(rig.stream.current_encoder->kbps, c.kbps) << int(c.q) << " " << c.age.count();
  }
}

TEST(H264PathTest, ARefreshGivesAKeyFrameAtOnce) {
  // With the codec interface the key frame is asked for; without it a new
  // encoder starts with one.
  for (bool codec_api : {true, false}) {
    PathRig rig(64, 64, {.no_codec_api = !codec_api});
    ASSERT_TRUE(rig.tick().encoded);
    rig.change();
    ASSERT_TRUE(rig.tick().encoded);
    ASSERT_EQ(rig.units.size(), 2u);
    // An ordinary change gives no key frame, so the key in the third unit can only come from the
    // refresh.
    EXPECT_FALSE(rig.units[1].key);
    // On a still screen the last frame is taken whole.
    rig.now += 5ms;
    // Only 5 ms have passed, less than the 40 ms before a repeat, so it is the refresh alone that
    // makes this tick encode.
    auto out = rig.tick({.force_keyframe = true});
    EXPECT_TRUE(out.new_frame) << codec_api;
    EXPECT_TRUE(out.encoded) << codec_api;
    ASSERT_EQ(rig.units.size(), 3u);
    EXPECT_TRUE(rig.units[2].key) << codec_api;
    EXPECT_EQ(rig.made.size(), codec_api ? 1u : 2u);
  }
}

TEST(H264PathTest, AnEncodeErrorFallsBack) {
  // Inputs are counted from 1: the first tick succeeds and the second fails inside the encoder.
  PathRig rig(64, 64, {.fail_input_at = 2});
  log::Capture cap;
  ASSERT_EQ(rig.tick().kind, H264TickOutcome::Kind::Done);
  rig.change();
  EXPECT_EQ(rig.tick().kind, H264TickOutcome::Kind::FallBack);
  // The failed encoder must be let go along with the fall-back, not kept for the next tick.
  EXPECT_FALSE(rig.stream.current_encoder);
  EXPECT_TRUE(cap.contains({"WARN", "fallo de encode H.264 (hardware) — cayendo a tiles", "(0x80004005)"}));

  // Here the failure comes at creation, on the very first tick. It has the same outcome but its
  // own log text, which carries the reason from discovery.
  PathRig none(64, 64, {.no_encoder = true});
  EXPECT_EQ(none.tick().kind, H264TickOutcome::Kind::FallBack);
  EXPECT_TRUE(cap.contains({"WARN", "sin encoder H.264 por hardware — cayendo a tiles", kNoHardwareEncoderText}));
}

TEST(H264PathTest, AScaledOddFrameIsEncodedAtAnEvenSize) {
  PathRig rig(1366, 768);
  rig.gfx->fill("M1", {40, 160, 200, 0});
  ASSERT_TRUE(rig.tick().encoded);
  // The video thread's new scale forgets the prepared frame; the still
  // screen is then taken whole at once at the new size.
  rig.capturer->prepared_w = rig.capturer->prepared_h = 0;
  // Only units is emptied, so the scaled unit is at index 0 while the second encoder is at index 1
  // of made.
  rig.units.clear();
  const auto scaled = rig.tick({.scale = 50}, 50);
  EXPECT_TRUE(scaled.new_frame);
  ASSERT_TRUE(scaled.encoded);
  ASSERT_EQ(rig.made.size(), 2u);
  EXPECT_EQ(rig.made[1].w, 682u);
  EXPECT_EQ(rig.made[1].h, 384u);
  ASSERT_EQ(rig.units.size(), 1u);
  EXPECT_EQ(rig.units[0].w, 682u);
  EXPECT_EQ(rig.units[0].h, 384u);
  // Half of 1366 is 683, and the prepared frame keeps that width. The encoder takes 682 columns of
  // it, which works only if rows are stepped by the frame's own stride.
  EXPECT_EQ(rig.capturer->prepared_w, 683u);
  // What a viewer decodes: the even size, and the picture (a flat fill of
  // the fake desktop) intact up to the last row and column.
  test::H264Decoder decoder;
  // This unit can be decoded alone because it is the first from a new encoder and so holds a key
  // frame.
  auto pictures = decoder.decode(rig.units[0].data);
  ASSERT_TRUE(pictures) << pictures.error().display();
  ASSERT_EQ(pictures->size(), 1u);
  const test::DecodedPicture& p = (*pictures)[0];
  EXPECT_EQ(p.w, 682);
  EXPECT_EQ(p.h, 384);
  // The fake desktop was filled in BGRA order, so the channels are reversed here.
  const uint8_t fill_rgb[3] = {200, 160, 40};
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {681, 383}, {340, 200}}) {
    // The tolerance of 8 covers lossy coding and the trip through limited-range YUV. A row or
    // column out of step would miss by far more at the last pixel, (681, 383).
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(p.at(x, y)[ch], fill_rgb[ch], 8) << x << "," << y;
  }
}

TEST(H264PathTest, GdiImagesAreEncodedWholeAtEitherScale) {
  for (uint8_t scale : {100, 50}) {
    PathRig rig(640, 360, {}, false);
    // Makes sure the rig really fell to GDI; otherwise the test would pass or fail for the wrong
    // capture method.
    ASSERT_FALSE(rig.capturer->duplication);
    for (int i = 0; i < 2; ++i) {
      rig.now += 50ms;
      const auto out = rig.tick({.scale = scale}, scale);
      EXPECT_TRUE(out.new_frame) << "every GDI capture is a new frame";
      EXPECT_TRUE(out.encoded);
    }
    ASSERT_EQ(rig.units.size(), 2u);
    EXPECT_EQ(rig.units[0].w, scale == 100 ? 640u : 320u);
    EXPECT_EQ(rig.units[0].h, scale == 100 ? 360u : 180u);
    EXPECT_TRUE(rig.units[0].key);
    // The second whole image goes to the same encoder: a full capture is no reason to start a new
    // one.
    EXPECT_EQ(rig.made.size(), 1u);
  }
}

TEST(H264PathTest, LateOutputIsSentOnAQuietTick) {
  // Output that comes after the encoder's 40 ms wait is picked up by a tick
  // that encodes nothing (the manual clock stands, so no repeat is due).
  PathRig rig(64, 64, {.output_delay = 80ms});
  ASSERT_TRUE(rig.tick().encoded);
  EXPECT_TRUE(rig.units.empty());
  EXPECT_TRUE(rig.stream.current_encoder->output_pending);
  // The encoder's delay passes in real time while rig.now stands still, so the deadline needs the
  // real clock.
  const auto until = Clock::now() + 5s;
  while (rig.units.empty() && Clock::now() < until) EXPECT_FALSE(rig.tick().encoded);
  ASSERT_EQ(rig.units.size(), 1u);
  EXPECT_TRUE(rig.units[0].key);
  EXPECT_FALSE(rig.stream.current_encoder->output_pending);
  // One picture went in and one unit came out, however many quiet ticks ran between. The empty
  // first answer stays counted in vacios.
  EXPECT_EQ(rig.stream.frames, 1u);
  EXPECT_EQ(rig.stream.vacios, 1u);
}

TEST(H264PathTest, StatisticsLineOncePerSecond) {
  PathRig rig(64, 64);
  log::Capture cap;
  ASSERT_TRUE(rig.tick().encoded);
  // The second is counted from the stream's start. A call halfway must print nothing and leave the
  // counters alone, or the line below could not say fps=1.
  h264_statistics(rig.stream, rig.now + 500ms);
  EXPECT_EQ(cap.count("captura h264"), 0u);
  h264_statistics(rig.stream, rig.now + 1s);
  EXPECT_TRUE(cap.contains({"DEBUG", "captura h264", "fps=1", "vacios=0", "keyframes=1"}));
  // Printing the line starts a new period, so the counters go back to zero.
  EXPECT_EQ(rig.stream.frames, 0u);
}

// ---------------------------------------------------------------- self-test

TEST(H264Selftest, ReportsWithEachEncoder) {
  struct Case {
    EncoderSwitches switches;
    bool passed;
    std::vector<std::string> lines;
  };
  // Positions count only the records that hold data, which is why one empty frame leaves 99 of the
  // 100 and the keys at 0 and 50. In the second row the failure at frame 0 leaves no records, and
  // the minimum, averages and rate must come out as 0 rather than divide by zero.
  const Case cases[] = {
      // Each output one call late: frame 0 gives nothing, the output of
      // frame 50 (asked for as a key frame) is the 51st record kept.
      {{.output_lag_frames = 1}, true,
       {"encoder detectado: x264 H.264 (baseline)\n", "1280x720 @20fps 2000 kbps, bitrate dinámico: true\n",
        "frames: 99 con datos, 1 vacíos (latencia de pipeline), keyframes: 2 (esperados 2)\n",
        "keyframes en posiciones: 0, 50\n"}},
      {{.fail_input_at = 1}, false,
       {"frame 0: error de encode: Error no especificado. (0x80004005)\n",
        "frames: 0 con datos, 0 vacíos (latencia de pipeline), keyframes: 0 (esperados 2)\n",
        "bytes/frame: min 0, prom 0, max 0 → 0 kbps a 20 fps; encode 0 ms/frame\n",
        "bytes por bloque de 20 frames: \n", "keyframes en posiciones: \n"}},
      {{.no_encoder = true}, false, {std::string("SIN encoder por hardware: ") + kNoHardwareEncoderText + "\n"}},
  };
  for (const Case& c : cases) {
    MfLoader loader(c.switches);
    H264SelftestOptions o;
    o.probe = [&] { return probe_h264_encoder(loader); };
    o.create = [&](uint32_t w, uint32_t h, uint32_t f, uint32_t k) {
      // Under a lag of 1 only frame 0 misses this wait, since later calls receive the output of
      // the frame before.
      return create_h264_encoder(loader, w, h, f, k, H264EncoderOptions{.output_wait = 2ms});
    };
    const H264SelftestResult r = run_h264_selftest(o);
    EXPECT_EQ(r.report.passed, c.passed);
    EXPECT_TRUE(r.report.text.starts_with("tarvo-host 1.0.7 — autotest H.264 por hardware\n"));
    // Lines are looked up one at a time because others in the report, such as the encode time,
    // vary from run to run.
    for (const auto& line : c.lines) EXPECT_NE(r.report.text.find(line), std::string::npos) << line << r.report.text;
  }
}

}  // namespace
}  // namespace tarvo
