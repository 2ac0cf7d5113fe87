// The capturer: back-end choice and its state machine, Desktop Duplication
// frame acquisition and pointer shapes (against the scripted graphics
// system), the input desktop follower (against the simulated desktops), and
// the X server back ends on Xvfb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "host/video/capturer.h"
#include "host/video/screen_services.h"
#include "host/video/tile_capture.h"
#include "host/video/input_desktop_follower.h"
#include "platform/linux/simulated_input_desktop.h"
#include "platform/x11/randr_monitors.h"
#include "platform/x11/screen_capture.h"
#include "tests/fakes/fake_capture.h"
#include "tests/fakes/virtual_monitor_source.h"
#include "tests/host/video/capture_rig.h"
#include "tests/support/xvfb.h"

// Last, and without the macros that clash with other names.
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None

// Layouts are written with designated initializers that leave the optional
// members out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using Clock = CaptureEnv::Clock;

// ---------------------------------------------------------------- rig

class Rig : public test::CaptureRig {
 public:
  using CaptureRig::CaptureRig;

  // One 256 x 128 monitor "M1" at the origin.
  static std::unique_ptr<Rig> one(uint32_t w = 256, uint32_t h = 128) {
    // Monitor and output repeat the same name and size because they are scripted separately:
    // frames are queued by output name, while set-up finds the output through the monitor's
    // position. Both leave the position at its default, so the two match.
    return std::make_unique<Rig>(std::vector<VirtualMonitor>{{.name = "M1", .width = w, .height = h, .primary = true}},
                                 std::vector<FakeOutput>{{.name = "M1", .width = w, .height = h}});
  }

  // The environment's clock is a lambda that reads this rig's now, so the rig must outlive the
  // Capturer made here. In return a test moves the capturer's time by adding to rig.now, without
  // sleeping.
  Capturer make() {
    auto c = capturer_new(env());
    EXPECT_TRUE(c.has_value()) << c.error().display();
    return std::move(*c);
  }
};

bool is_unchanged(const GrabResult& r) { return std::holds_alternative<GrabResult::Unchanged>(r.value); }
// The pointer leads into the result passed in, so a test that reads pixels through it keeps the
// GrabResult in a variable. Calls on a temporary just compare the pointer with null.
const GrabResult::Full* as_full(const GrabResult& r) { return std::get_if<GrabResult::Full>(&r.value); }
// A result of another kind gives an empty list, the same as a Dirty result without rectangles.
// Tests that must tell the two apart use is_unchanged or as_full instead.
std::vector<DirtyRect> dirty_of(const GrabResult& r) {
  auto* d = std::get_if<GrabResult::Dirty>(&r.value);
  return d != nullptr ? d->rects : std::vector<DirtyRect>{};
}

// An error fails the test here and yields a default GrabResult, so the caller can go on to its own
// checks. Tests that expect an error call grab_frame directly.
GrabResult grab(Capturer& c, uint32_t timeout = 20) {
  auto r = grab_frame(c, timeout);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r.has_value() ? std::move(*r) : GrabResult{};
}

// Rows are taken as tightly packed, with no pitch. For a 256 x 128 picture, pixel (255, 127)
// starts at (127 * 256 + 255) * 4 = 131068, the last four bytes of the 131072.
std::array<uint8_t, 4> pixel(ByteView rgba, uint32_t width, uint32_t x, uint32_t y) {
  const size_t at = (static_cast<size_t>(y) * width + x) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

// ---------------------------------------------------------------- capturer_new and monitor choice

TEST(CapturerNew, NoMonitorOrNoEnumeration) {
  // An enumeration that succeeds with no monitors and one that fails are told apart: the first has
  // its own message, the second carries the name of the call that failed.
  Rig empty({}, {});
  auto c = capturer_new(empty.env());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().display(), "no se encontró ningún monitor");

  auto rig = Rig::one();
  rig->monitor_source->fail_enumeration(true);
  auto d = capturer_new(rig->env());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().display(), "EnumDisplayMonitors: la enumeración de monitores falló");
}

TEST(CapturerNew, CapturesTheScreenItIsGivenAndNoneWithoutOne) {
  // An environment without any services is refused with a message of its own, rather than being
  // reported as a screen without monitors.
  auto missing = capturer_new(CaptureEnv{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "no hay pantalla para capturar");

  auto rig = Rig::one();
  // The services are the rig's own objects, so the single DuplicateOutput call counted below shows
  // that capture_env passed this graphics system on and that capturer_new used it.
  ScreenServices screen{rig->monitor_source, rig->grabber, rig->gfx, rig->lib, nullptr};
  auto c = capturer_new(capture_env(screen));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_TRUE(uses_desktop_duplication(*c));
  EXPECT_EQ(rig->gfx->calls(fake_call::kDuplicateOutput), 1u);
}

TEST(CapturerNew, PicksTheFirstPrimaryMonitorElseTheFirst) {
  struct Case {
    bool first_primary, second_primary, first_test_fails;
    uint32_t expected;
  };
  // Worked through: only B primary gives 1; none primary falls back to 0; both primary gives the
  // first, 0; both primary with A's primary query failing gives 1. A failed query therefore counts
  // as not primary and does not stop the search.
  for (const Case& k : {Case{false, true, false, 1}, Case{false, false, false, 0}, Case{true, true, false, 0},
                        Case{true, true, true, 1}}) {
    Rig rig({{.name = "A", .width = 256, .height = 128, .primary = k.first_primary,
              .primary_fails = k.first_test_fails},
             {.name = "B", .x = 256, .width = 128, .height = 64, .primary = k.second_primary}},
            {{.name = "A", .width = 256, .height = 128}, {.name = "B", .left = 256, .width = 128, .height = 64}});
    // A and B differ in size, 256 x 128 against 128 x 64, so the width checked below also tells
    // which output was duplicated.
    Capturer c = rig.make();
    EXPECT_EQ(c.monitor_index, k.expected);
    ASSERT_TRUE(c.duplication.has_value());
    // The duplication is the chosen monitor's output.
    EXPECT_EQ(c.duplication->width, k.expected == 0 ? 256u : 128u);
    // The frame buffer has its full size from set-up, before any frame is acquired: 256 * 128 * 4
    // = 131072 bytes for A, 128 * 64 * 4 = 32768 for B.
    EXPECT_EQ(c.duplication->frame.size(), c.duplication->width * c.duplication->height * 4u);
    EXPECT_TRUE(c.force_full);
    // The tile path it feeds starts at full scale and quality 60.
    const TileCapture tc = tile_capture_of(std::move(c));
    EXPECT_EQ(tc.tiles.scale_percent, 100);
    EXPECT_EQ(tc.tiles.jpeg_quality, 60);
    EXPECT_TRUE(tc.tiles.force_full);
    // The tile path takes its starting time from the environment's clock, so it equals the rig's
    // manual time exactly. A reading of the real clock would not match.
    EXPECT_EQ(tc.tiles.last_refresh_step, rig.now);
  }
}

TEST(CapturerNew, DevicesAreCreatedAsTheSetUpAsks) {
  auto rig = Rig::one();
  log::Capture cap;
  Capturer c = rig->make();
  ASSERT_TRUE(c.duplication.has_value());
  EXPECT_TRUE(cap.contains({"INFO", "tarvo_host::capture", "captura por Desktop Duplication (dirty rects)", "w=256",
                            "h=128"}));
  // Two devices are created in turn: one on the default hardware, then one on an explicit adapter.
  // Direct3D 11 accepts an explicit adapter only with the unknown driver type, which is why the
  // types differ. The live object count at the end shows that the first device is released again.
  auto calls = rig->gfx->device_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].with_adapter);
  EXPECT_EQ(calls[0].driver_type, gfx::kDriverTypeHardware);
  EXPECT_TRUE(calls[1].with_adapter);
  EXPECT_EQ(calls[1].driver_type, gfx::kDriverTypeUnknown);
  for (const auto& call : calls) {
    EXPECT_EQ(call.flags, 0x20u);
    EXPECT_EQ(call.sdk_version, 7u);
  }
  // A retry time is set when the capturer has fallen back to GDI. While Desktop Duplication works
  // it stays empty.
  EXPECT_FALSE(c.gdi_retry_at.has_value());
  // Only what the back end keeps is alive: device, context, duplication.
  EXPECT_EQ(rig->gfx->live_objects(), 3u);
}

// ---------------------------------------------------------------- set-up failures

struct SetUpFailure {
  // This also becomes part of the generated test's name, so it must be unique in the list and made
  // of letters, digits or underscores, as GoogleTest requires.
  const char* name;
  // Runs after the rig is built and before the Capturer is made, so the arranged fault is met
  // during set-up itself.
  std::function<void(Rig&)> arrange;
  std::string expected;  // the logged error
  bool gdi_works = true;  // whether the whole-monitor capture can still read the monitor
};
// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const SetUpFailure& f, std::ostream* os) { *os << f.name; }

class SetUpFailures : public ::testing::TestWithParam<SetUpFailure> {};

// Each case breaks one step of set-up and expects the same outcome: no duplication, one warning
// with the precise error, a retry time 15 s ahead and a Capturer that still delivers pictures.
TEST_P(SetUpFailures, FallBackToGdiWithTheErrorAndNothingLeft) {
  // The monitor sits away from the origin so that the position has to be read and matched. With
  // (0, 0) a lookup that lost the coordinates would still find the output, and the message naming
  // (100,50) could not be checked.
  Rig rig({{.name = "M1", .x = 100, .y = 50, .width = 256, .height = 128, .primary = true}},
          {{.name = "M1", .left = 100, .top = 50, .width = 256, .height = 128}});
  GetParam().arrange(rig);
  log::Capture cap;
  Capturer c = rig.make();
  EXPECT_FALSE(c.duplication.has_value());
  ASSERT_TRUE(c.gdi_retry_at.has_value());
  EXPECT_EQ(*c.gdi_retry_at, rig.now + 15s);
  EXPECT_TRUE(c.force_full);
  EXPECT_TRUE(cap.contains({"WARN", "tarvo_host::capture", "Desktop Duplication no disponible: captura por GDI",
                            "error=" + GetParam().expected}))
      << (cap.lines().empty() ? "" : cap.lines().back());
  // Set-up can stop after a device, an adapter or an output has been obtained. Whatever was
  // created up to the failing step must be released, or retries every 15 s would pile up objects.
  EXPECT_EQ(rig.gfx->live_objects(), 0u);
  // When the monitor's position cannot be read, the whole-monitor capture has no place to copy
  // from either, so that case ends before grabbing.
  if (!GetParam().gdi_works) return;
  // Captures go on with GDI.
  auto r = grab(c);
  ASSERT_NE(as_full(r), nullptr);
  EXPECT_EQ(as_full(r)->width, 256u);
}

// Passing hr::kOk to fail_call makes a call report success and deliver nothing. Such results must
// become errors too, and the text depends on the step: a null message for D3D11CreateDevice, the
// invalid pointer code for the DXGI device query, and a message with code 0x00000000 for
// GetAdapter and DuplicateOutput. An unspecified rotation is refused just like a rotated output.
INSTANTIATE_TEST_SUITE_P(
    Capture, SetUpFailures,
    ::testing::Values(
        SetUpFailure{"Rotated", [](Rig& r) { r.gfx->set_output({.name = "M1", .left = 100, .top = 50, .width = 256,
                                                                .height = 128, .rotation = gfx::kRotation90}); },
                     "salida rotada: no soportada por Desktop Duplication acá"},
        SetUpFailure{"RotationUnspecified",
                     [](Rig& r) { r.gfx->set_output({.name = "M1", .left = 100, .top = 50, .width = 256,
                                                     .height = 128, .rotation = gfx::kRotationUnspecified}); },
                     "salida rotada: no soportada por Desktop Duplication acá"},
        SetUpFailure{"NoOutputThere",
                     [](Rig& r) { r.gfx->set_output({.name = "M1", .left = 0, .top = 50, .width = 256, .height = 128}); },
                     "no se encontró la salida DXGI del monitor en (100,50)"},
        SetUpFailure{"OutputNotAttached",
                     [](Rig& r) { r.gfx->set_output({.name = "M1", .left = 100, .top = 50, .width = 256,
                                                     .height = 128, .attached = false}); },
                     "no se encontró la salida DXGI del monitor en (100,50)"},
        SetUpFailure{"NoLibrary", [](Rig& r) { r.gfx->set_library(win32::kErrorModNotFound); },
                     "d3d11.dll: No se puede encontrar el módulo especificado. (0x8007007E)"},
        SetUpFailure{"NoEntryPoint", [](Rig& r) { r.gfx->set_library(0, false); }, "sin D3D11CreateDevice"},
        SetUpFailure{"CreateDeviceFails",
                     [](Rig& r) { r.gfx->fail_call(fake_call::kCreateDevice, hr::kDxgiUnsupported); },
                     "D3D11CreateDevice: La interfaz de dispositivo o el nivel de característica no se admiten en "
                     "este sistema. (0x887A0004)"},
        SetUpFailure{"CreateDeviceNull", [](Rig& r) { r.gfx->fail_call(fake_call::kCreateDevice, hr::kOk); },
                     "D3D11CreateDevice devolvió nulo"},
        SetUpFailure{"CreateDeviceNullContext",
                     [](Rig& r) { r.gfx->fail_call(fake_call::kCreateDeviceContext, hr::kOk); },
                     "D3D11CreateDevice devolvió nulo"},
        SetUpFailure{"QueryDxgiDeviceEmpty", [](Rig& r) { r.gfx->fail_call(fake_call::kQueryDxgiDevice, hr::kOk); },
                     "Puntero no válido. (0x80004003)"},
        SetUpFailure{"GetAdapterEmpty", [](Rig& r) { r.gfx->fail_call(fake_call::kGetAdapter, hr::kOk); },
                     "la llamada no devolvió ningún objeto ni un código de error (0x00000000)"},
        SetUpFailure{"GetParentFails", [](Rig& r) { r.gfx->fail_call(fake_call::kGetParent, hr::kEFail); },
                     "Error no especificado. (0x80004005)"},
        SetUpFailure{"OutputDescFails",
                     [](Rig& r) { r.gfx->fail_call(fake_call::kOutputGetDesc, hr::kEAccessDenied); },
                     "Acceso denegado. (0x80070005)"},
        SetUpFailure{"NoOutput1", [](Rig& r) { r.gfx->fail_call(fake_call::kQueryOutput1, hr::kENoInterface); },
                     "No se admite esta interfaz. (0x80004002)"},
        SetUpFailure{"DuplicateOutputFails",
                     [](Rig& r) { r.gfx->fail_call(fake_call::kDuplicateOutput, hr::kEAccessDenied); },
                     "DuplicateOutput: Acceso denegado. (0x80070005)"},
        SetUpFailure{"DuplicateOutputEmpty", [](Rig& r) { r.gfx->fail_call(fake_call::kDuplicateOutput, hr::kOk); },
                     "DuplicateOutput: la llamada no devolvió ningún objeto ni un código de error (0x00000000)"},
        SetUpFailure{"NoVideoMode",
                     [](Rig& r) { r.gfx->set_output({.name = "M1", .left = 100, .top = 50, .width = 256,
                                                     .height = 128, .mode_height = 0}); },
                     "Desktop Duplication sin modo de video"},
        SetUpFailure{"PositionUnreadable",
                     [](Rig& r) { r.monitor_source->set_monitors({{.name = "M1", .x = 100, .y = 50, .width = 256,
                                                                   .height = 128, .primary = true, .info_calls_ok = 0}}); },
                     "no se pudo leer la posición del monitor: EnumDisplaySettingsW: sin modo actual", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetUp, UnreadablePositionIsNotTakenForTheMonitorAtTheOrigin) {
  // The primary monitor is the second one; its position cannot be read on
  // the second reading. Its coordinates must not default to (0, 0), which
  // would duplicate the other monitor's output.
  for (uint32_t readings_ok : {0u, 1u}) {
    // With 0 readings allowed the first one fails, with 1 the first succeeds and the second fails.
    // B is still chosen in both runs, since being primary is learnt separately from the position.
    Rig rig({{.name = "A", .width = 256, .height = 128},
             {.name = "B", .x = 256, .width = 128, .height = 64, .primary = true, .info_calls_ok = readings_ok}},
            {{.name = "A", .width = 256, .height = 128}, {.name = "B", .left = 256, .width = 128, .height = 64}});
    log::Capture cap;
    Capturer c = rig.make();
    EXPECT_EQ(c.monitor_index, 1u);
    EXPECT_FALSE(c.duplication.has_value());
    // Falling back is not enough: a DuplicateOutput call would mean that a made-up position had
    // already been matched to an output. The count shows that set-up stops before that point.
    EXPECT_EQ(rig.gfx->calls(fake_call::kDuplicateOutput), 0u);
    EXPECT_TRUE(cap.contains({"Desktop Duplication no disponible: captura por GDI",
                              "error=no se pudo leer la posición del monitor"}));
  }
}

TEST(SetUp, TheLibraryIsLoadedOnceAndItsFailureRepeated) {
  auto rig = Rig::one();
  rig->gfx->set_library(win32::kErrorModNotFound);
  log::Capture cap;
  Capturer a = rig->make();
  Capturer b = rig->make();
  // Moving the clock by the full retry interval makes the next grab on a attempt set-up again.
  rig->now += 15s;
  (void)grab(a);  // the retry fails the same way
  // Both capturers share the rig's D3d11Library, which remembers the failed load. The three logged
  // errors come from a's set-up, b's set-up and a's retry, yet the system was asked for the
  // library once.
  EXPECT_EQ(rig->gfx->load_attempts(), 1u);
  EXPECT_EQ(cap.count("error=d3d11.dll: No se puede encontrar el módulo especificado. (0x8007007E)"), 3u);
  EXPECT_TRUE(rig->gfx->device_calls().empty());
}

// ---------------------------------------------------------------- grab_frame state machine

TEST(GrabFrame, FirstFrameIsWholeThenTheCallersTimeoutThenZeroWhenForced) {
  auto rig = Rig::one();
  // The source pixels are in B, G, R, A order with alpha 0. The stored frame is R, G, B, A with
  // alpha forced to 255, so {1, 2, 3, 0} is expected back as {3, 2, 1, 255}.
  rig->gfx->fill("M1", {1, 2, 3, 0});  // B, G, R, A
  rig->gfx->push_frames("M1", 1);
  Capturer c = rig->make();

  auto first = grab(c, 20);
  EXPECT_EQ(dirty_of(first), (std::vector<DirtyRect>{{0, 0, 256, 128}}));
  ASSERT_TRUE(c.duplication->has_frame);
  EXPECT_EQ(pixel(c.duplication->frame, 256, 255, 127), (std::array<uint8_t, 4>{3, 2, 1, 255}));

  // The test clears the flag by hand because it calls grab_frame directly. In normal use
  // capture_tiles clears it after a finished pass.
  c.force_full = false;
  EXPECT_TRUE(is_unchanged(grab(c, 20)));
  c.force_full = true;
  // With a frame already held and force_full set, the grab asks with timeout 0, so a caller that
  // wants the whole picture is not kept waiting for a change. Nothing new has come, so the result
  // is still Unchanged.
  EXPECT_TRUE(is_unchanged(grab(c, 20)));
  // The first value is 100 although the caller passed 20, because no frame had been received yet.
  // The second is the caller's 20 and the third the forced 0.
  EXPECT_EQ(rig->gfx->acquire_timeouts(), (std::vector<uint32_t>{100, 20, 0}));
  // Only the frame that was acquired was released.
  EXPECT_EQ(rig->gfx->calls(fake_call::kReleaseFrame), 1u);
}

TEST(GrabFrame, NoFirstFrameWithin100MsCapturesWithGdiAndKeepsWaiting) {
  auto rig = Rig::one();
  Capturer c = rig->make();
  // No frame has been queued, so the first acquisition times out. The back end is kept and this
  // one call is answered with a GDI picture.
  auto r = grab(c, 20);
  ASSERT_NE(as_full(r), nullptr);
  EXPECT_EQ(as_full(r)->width, 256u);
  EXPECT_EQ(as_full(r)->height, 128u);
  // The fake grabber's colour depends on the number of the capture. Expecting 1 here and 2 further
  // down shows that the second picture was really taken again.
  EXPECT_EQ(pixel(as_full(r)->rgba, 256, 0, 0), FakeScreenGrabber::pixel_of(1, MonitorHandle{0}));
  EXPECT_TRUE(c.duplication.has_value());
  // The next GDI capture of the same size lands in the same buffer.
  const uint8_t* first_pixels = as_full(r)->rgba.data();
  // This grab overwrites the pixels that r still refers to. A Full result is therefore good until
  // the next GDI capture; its pixels have to be used or copied before that.
  auto second = grab(c, 20);
  ASSERT_NE(as_full(second), nullptr);
  EXPECT_EQ(as_full(second)->rgba.data(), first_pixels);
  EXPECT_EQ(pixel(as_full(second)->rgba, 256, 0, 0), FakeScreenGrabber::pixel_of(2, MonitorHandle{0}));

  rig->gfx->push_frames("M1", 1);
  EXPECT_EQ(dirty_of(grab(c, 20)), (std::vector<DirtyRect>{{0, 0, 256, 128}}));
  c.force_full = false;
  EXPECT_TRUE(is_unchanged(grab(c, 20)));
  // As long as no first frame has arrived, each grab waits 100 ms in place of the caller's 20: two
  // that end in GDI and the one that gets the frame. The caller's timeout applies from the fourth
  // on.
  EXPECT_EQ(rig->gfx->acquire_timeouts(), (std::vector<uint32_t>{100, 100, 100, 20}));
  EXPECT_EQ(rig->grabber->captures(), 2u);
}

class AccessLostFamily : public ::testing::TestWithParam<HResult> {};

// Losing access is recovered inside one grab_frame call: the old duplication is dropped, a new one
// is opened for the same monitor and its first frame is returned. The caller sees a full-size
// dirty rectangle and no error.
TEST_P(AccessLostFamily, RebuildInTheSameCallAndDeliverTheWholeDesktop) {
  auto rig = Rig::one();
  rig->gfx->push_frames("M1", 1);
  Capturer c = rig->make();
  (void)grab(c);
  rig->gfx->push("M1", FakeAcquire::deliver({.pointer = FakePointer{5, 6, true}}));
  (void)grab(c);
  // The pointer move raises the counter to 1, which lets the check for 0 after the loss tell a new
  // back end from the old one.
  ASSERT_EQ(c.duplication->pos_counter, 1u);
  // Cleared so that finding it set after the grab proves that the rebuild sets it again.
  c.force_full = false;

  rig->gfx->push("M1", FakeAcquire::fail(GetParam()));
  rig->gfx->push_frames("M1", 1);  // the new back end's first frame
  log::Capture cap;
  auto r = grab(c, 20);
  EXPECT_EQ(dirty_of(r), (std::vector<DirtyRect>{{0, 0, 256, 128}}));
  EXPECT_TRUE(cap.contains({"INFO", "tarvo_host::capture", "Desktop Duplication perdió el acceso: recreando",
                            "error=AcquireNextFrame: ", hresult_hex(GetParam())}));
  ASSERT_TRUE(c.duplication.has_value());
  EXPECT_TRUE(c.duplication->has_frame);
  EXPECT_EQ(c.duplication->pos_counter, 0u);  // a new back end starts its counters again
  EXPECT_TRUE(c.force_full);
  EXPECT_FALSE(c.gdi_retry_at.has_value());
  // The lost duplication must be gone, not merely replaced in the capturer. DXGI limits how many
  // duplications may be open, so leftovers would make later rebuilds fail.
  EXPECT_EQ(rig->gfx->live_duplications(), 1u);
  // The rebuilt back end has no frame yet, so it gets the 100 ms wait of a first frame, not the
  // caller's 20.
  EXPECT_EQ(rig->gfx->acquire_timeouts().back(), 100u);
  EXPECT_EQ(rig->grabber->captures(), 0u);
}

// These three codes are answered by a rebuild in the same call. Other acquisition errors, such as
// a device reset, send the capturer to GDI for 15 s.
INSTANTIATE_TEST_SUITE_P(Capture, AccessLostFamily,
                         ::testing::Values(hr::kDxgiAccessLost, hr::kDxgiInvalidCall, hr::kDxgiDeviceRemoved));

TEST(GrabFrame, AccessLostWithoutAFrameFromTheNewBackEndGivesGdi) {
  auto rig = Rig::one();
  rig->gfx->push_frames("M1", 1);
  Capturer c = rig->make();
  (void)grab(c);
  c.force_full = false;
  // Just the failure is queued. The rebuild succeeds, its 100 ms wait for a first frame runs out,
  // and this call is answered by GDI.
  rig->gfx->push("M1", FakeAcquire::fail(hr::kDxgiAccessLost));
  auto r = grab(c);
  ASSERT_NE(as_full(r), nullptr);
  EXPECT_TRUE(c.force_full);
  ASSERT_TRUE(c.duplication.has_value());  // the new back end stays
  EXPECT_FALSE(c.duplication->has_frame);
  // No retry time is needed, since a working back end is in place and the next grab asks it again.
  EXPECT_FALSE(c.gdi_retry_at.has_value());
}

TEST(GrabFrame, AccessLostAndTheRebuildFailsGoesToGdiFor15s) {
  auto rig = Rig::one();
  rig->gfx->push_frames("M1", 1);
  Capturer c = rig->make();
  (void)grab(c);
  rig->gfx->push("M1", FakeAcquire::fail(hr::kDxgiAccessLost));
  // Set after the Capturer was made, so it hits the DuplicateOutput call of the rebuild and not
  // the one of the first set-up.
  rig->gfx->fail_call(fake_call::kDuplicateOutput, hr::kEAccessDenied);
  log::Capture cap;
  auto r = grab(c);
  ASSERT_NE(as_full(r), nullptr);
  EXPECT_FALSE(c.duplication.has_value());
  ASSERT_TRUE(c.gdi_retry_at.has_value());
  EXPECT_EQ(*c.gdi_retry_at, rig->now + 15s);
  EXPECT_TRUE(c.force_full);
  // Two log lines are expected, in line with the two steps: the loss itself, then the failed
  // rebuild with its own error. The second one is what starts the 15 s on GDI.
  EXPECT_TRUE(cap.contains({"Desktop Duplication perdió el acceso: recreando"}));
  EXPECT_TRUE(cap.contains({"WARN", "Desktop Duplication no disponible: captura por GDI",
                            "error=DuplicateOutput: Acceso denegado. (0x80070005)"}));
  EXPECT_EQ(rig->gfx->live_objects(), 0u);
}

TEST(GrabFrame, OtherErrorsGoToGdiAndDesktopDuplicationComesBackAfter15s) {
  auto rig = Rig::one();
  rig->gfx->push_frames("M1", 1);
  Capturer c = rig->make();
  (void)grab(c);
  c.force_full = false;
  // A device reset is not among the codes that trigger a rebuild, so the back end is dropped at
  // once and a retry time is set.
  rig->gfx->push("M1", FakeAcquire::fail(hr::kDxgiDeviceReset));
  log::Capture cap;
  auto r = grab(c);
  ASSERT_NE(as_full(r), nullptr);
  EXPECT_TRUE(cap.contains({"WARN", "tarvo_host::capture", "fallo de Desktop Duplication: paso a GDI",
                            "error=AcquireNextFrame: ", "(0x887A0007)"}));
  EXPECT_FALSE(c.duplication.has_value());
  EXPECT_TRUE(c.force_full);
  ASSERT_TRUE(c.gdi_retry_at.has_value());
  EXPECT_EQ(*c.gdi_retry_at, rig->now + 15s);
  EXPECT_EQ(rig->gfx->live_objects(), 0u);

  const size_t duplicates = rig->gfx->calls(fake_call::kDuplicateOutput);
  // One millisecond short of the retry time, the grab must use GDI without touching Desktop
  // Duplication. The DuplicateOutput count taken just before shows that no attempt was made.
  rig->now += 15s - 1ms;
  ASSERT_NE(as_full(grab(c)), nullptr);
  EXPECT_EQ(rig->gfx->calls(fake_call::kDuplicateOutput), duplicates);

  // Now exactly 15 s have passed since the failure. The limit is inclusive, so this grab reopens
  // the duplication and returns its first frame in the same call.
  rig->now += 1ms;
  rig->gfx->push_frames("M1", 1);
  EXPECT_EQ(dirty_of(grab(c)), (std::vector<DirtyRect>{{0, 0, 256, 128}}));
  EXPECT_TRUE(c.duplication.has_value());
  EXPECT_FALSE(c.gdi_retry_at.has_value());
}

TEST(GrabFrame, WhileSetUpKeepsFailingItIsRetriedEvery15sOnlyWhenFramesAreAsked) {
  // The rotated output makes each set-up attempt fail, so the number of "salida rotada" log lines
  // equals the number of attempts.
  Rig rig({{.name = "M1", .width = 256, .height = 128, .primary = true}},
          {{.name = "M1", .width = 256, .height = 128, .rotation = gfx::kRotation270}});
  log::Capture cap;
  Capturer c = rig.make();
  for (int i = 0; i < 3; ++i) ASSERT_NE(as_full(grab(c)), nullptr);
  // The one line comes from making the Capturer. The three grabs happen at the same instant,
  // before the retry time, and add none.
  EXPECT_EQ(cap.count("salida rotada"), 1u);
  rig.now += 40s;  // no captures meanwhile: one attempt at the next one
  ASSERT_NE(as_full(grab(c)), nullptr);
  EXPECT_EQ(cap.count("salida rotada"), 2u);
  // The next time counts from the attempt, not from the missed deadlines: failing at 0 s and
  // asking again at 40 s gives a retry at 55 s, not a series of overdue ones.
  EXPECT_EQ(*c.gdi_retry_at, rig.now + 15s);
  ASSERT_NE(as_full(grab(c)), nullptr);
  EXPECT_EQ(cap.count("salida rotada"), 2u);
}

// Whether a rebuild or a move to GDI follows depends on the error code alone, whichever call after
// AcquireNextFrame returned it. The log text names the failing call where the error carries its
// name.
TEST(GrabFrame, ErrorsOfLaterCallsAreJudgedByTheirCode) {
  struct Case {
    const char* call;
    HResult code;
    bool rebuild;
    const char* text;
  };
  for (const Case& k : {Case{fake_call::kGetDirtyRects, hr::kDxgiAccessLost, true, "GetFrameDirtyRects: "},
                        Case{fake_call::kGetMoveRects, hr::kEInvalidArg, false, "GetFrameMoveRects: "},
                        Case{fake_call::kMap, hr::kDxgiDeviceRemoved, true, "Map(staging): "},
                        Case{fake_call::kQueryTexture, hr::kENoInterface, false, "No se admite esta interfaz."}}) {
    auto rig = Rig::one();
    rig->gfx->push_frames("M1", 1);
    Capturer c = rig->make();
    (void)grab(c);
    // The frame carries a dirty rectangle so that there is something to read and copy. Without
    // one, the later calls that the cases break might not be reached.
    rig->gfx->push("M1", FakeAcquire::deliver({.dirty = {{0, 0, 8, 8}}}));
    // Meant for the rebuilt back end. In the cases that move to GDI it stays queued and unused.
    rig->gfx->push_frames("M1", 1);
    // Arranged after the first grab, which would otherwise run into the failure itself.
    rig->gfx->fail_call(k.call, k.code);
    log::Capture cap;
    auto r = grab(c);
    EXPECT_TRUE(cap.contains({k.rebuild ? "perdió el acceso: recreando" : "paso a GDI", k.text, hresult_hex(k.code)}))
        << k.call;
    EXPECT_EQ(c.duplication.has_value(), k.rebuild) << k.call;
    // Every acquired frame was released, the failed one included: the
    // first frame, the failing one and, after a rebuild, the new back end's.
    EXPECT_EQ(rig->gfx->calls(fake_call::kReleaseFrame), k.rebuild ? 3u : 2u)
        << k.call;
  }
}

TEST(GrabFrame, AGdiFailureIsTheOnlyError) {
  auto rig = Rig::one();
  // Without the library the capturer is on GDI from the start, so the grabber's error has no other
  // back end to fall back to.
  rig->gfx->set_library(win32::kErrorModNotFound);
  Capturer c = rig->make();
  rig->grabber->fail("BitBlt: la pantalla no se pudo copiar");
  // Failures of Desktop Duplication are absorbed by a rebuild or by GDI. When the grabber fails
  // too, its message is handed to the caller unchanged.
  auto r = grab_frame(c, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "BitBlt: la pantalla no se pudo copiar");
}

TEST(GrabFrame, ADesktopOfAnotherSizeIsTreatedAsLostAccess) {
  // The texture is 200 pixels wide while the video mode and the monitor say 256, as can happen
  // when the desktop changes size under an open duplication.
  Rig rig({{.name = "M1", .width = 256, .height = 128, .primary = true}},
          {{.name = "M1", .width = 256, .height = 128, .texture_width = 200}});
  // One frame is for the first back end and one for the rebuilt one, and both have the wrong
  // width. The rebuild is tried once within the call and the second mismatch ends in GDI, so a
  // lasting mismatch cannot loop.
  rig.gfx->push_frames("M1", 2);
  Capturer c = rig.make();
  log::Capture cap;
  auto r = grab(c);
  ASSERT_NE(as_full(r), nullptr);
  EXPECT_TRUE(cap.contains({"perdió el acceso: recreando", "el escritorio mide 200x128 y no 256x128", "0x887A0026"}));
  // The mismatched picture was not taken as a first frame, so the next grab waits for a whole one
  // again.
  EXPECT_FALSE(c.duplication->has_frame);
}

TEST(CaptureFailures, BackOffAndLogging) {
  // The pause doubles from 500 ms and stops at 4000: the fourth failure gives 500 * 8 = 4000, and
  // the fifth, which would give 8000, stays at 4000.
  const std::vector<int64_t> pauses = {500, 1000, 2000, 4000, 4000, 4000};
  for (uint32_t k = 1; k <= pauses.size(); ++k) EXPECT_EQ(capture_failure_backoff(k).count(), pauses[k - 1]) << k;
  std::vector<uint32_t> logged;
  // The first failure in a row is logged and then the multiples of four. With pauses held at 4 s
  // that is about one line in 16 s during a long outage.
  for (uint32_t k = 1; k <= 13; ++k) {
    if (capture_failure_logged(k)) logged.push_back(k);
  }
  EXPECT_EQ(logged, (std::vector<uint32_t>{1, 4, 8, 12}));
}

// ---------------------------------------------------------------- monitor switch and scale

TEST(Capturer, SelectingAnotherMonitorRebuildsTheBackEndThere) {
  Rig rig({{.name = "A", .width = 256, .height = 128, .primary = true},
           {.name = "B", .x = 256, .width = 128, .height = 64}},
          {{.name = "A", .width = 256, .height = 128}, {.name = "B", .left = 256, .width = 128, .height = 64}});
  rig.gfx->push_frames("A", 1);
  TileCapture tc = tile_capture_of(rig.make());
  Capturer& c = tc.capturer;
  (void)grab(c);
  c.force_full = false;
  // Just a marker: it must survive the refused selections and be reset to 0 by the real switch.
  tc.tiles.grid_w = 640;
  // Selecting the monitor already in use, or index 2 when there are two monitors, returns false
  // and leaves both the capturer and the tile state alone.
  EXPECT_FALSE(capture_select_monitor(tc, 0));
  EXPECT_FALSE(capture_select_monitor(tc, 2));
  EXPECT_EQ(tc.tiles.grid_w, 640u);

  EXPECT_TRUE(capture_select_monitor(tc, 1));
  EXPECT_EQ(c.monitor_index, 1u);
  // The tile grid belongs to the old monitor's picture. Left in place, tiles of B would be
  // compared with tiles of A.
  EXPECT_EQ(tc.tiles.grid_w, 0u);
  EXPECT_TRUE(c.force_full);
  ASSERT_TRUE(c.duplication.has_value());
  EXPECT_EQ(c.duplication->width, 128u);
  EXPECT_EQ(rig.gfx->live_duplications(), 1u);
  // Queued after the switch and under B's name. The whole-picture rectangle is now 128 x 64, which
  // shows that the new back end reads B's output.
  rig.gfx->push_frames("B", 1);
  EXPECT_EQ(dirty_of(grab(c)), (std::vector<DirtyRect>{{0, 0, 128, 64}}));

  // On GDI the other monitor is captured.
  rig.gfx->fail_call(fake_call::kDuplicateOutput, hr::kEAccessDenied, -1);
  // The selection succeeds although Desktop Duplication cannot be set up: the result tells whether
  // the monitor changed, not which back end serves it. The failure is set to last, so the
  // following grab has to use GDI.
  EXPECT_TRUE(capturer_select_monitor(c, 0));
  EXPECT_TRUE(c.force_full);
  auto r = grab(c);
  ASSERT_NE(as_full(r), nullptr);
  EXPECT_EQ(as_full(r)->width, 256u);
  EXPECT_EQ(rig.grabber->captured().back(), MonitorHandle{0});
}

TEST(Capturer, ANewScaleForcesAWholeFrameAtTheNewSize) {
  auto rig = Rig::one();
  TileCapture tc = tile_capture_of(rig->make());
  // The flags and sizes are set by hand to the state after a finished pass, so that the effect of
  // each scale call can be seen.
  tc.tiles.force_full = false;
  tc.tiles.grid_w = 256;
  tc.capturer.prepared_w = 256;
  tc.capturer.prepared_h = 128;
  // Asking for the scale already in use changes nothing, so a repeated request from a client costs
  // no whole frame.
  EXPECT_FALSE(capture_set_scale(tc, 100));
  EXPECT_FALSE(tc.tiles.force_full);
  EXPECT_EQ(tc.capturer.prepared_w, 256u);
  // A real change sets force_full and zeroes the grid and the prepared sizes, so nothing measured
  // at 100 % is carried over to the picture at 50 %.
  EXPECT_TRUE(capture_set_scale(tc, 50));
  EXPECT_EQ(tc.tiles.scale_percent, 50);
  EXPECT_TRUE(tc.tiles.force_full);
  EXPECT_EQ(tc.tiles.grid_w, 0u);
  EXPECT_EQ(tc.capturer.prepared_w, 0u);
  EXPECT_EQ(tc.capturer.prepared_h, 0u);
}

TEST(Capturer, CaptureTilesRunsTheTilePipelineOnTheGrab) {
  auto rig = Rig::one();
  rig->gfx->push_frames("M1", 1);
  TileCapture c = tile_capture_of(rig->make());
  size_t encoded = 0;
  c.encode.encode = [&](const FrameView& f, int, std::span<const DirtyRect> rects) {
    encoded += rects.size();
    std::vector<EncodedTile> out;
    for (const auto& r : rects) {
      out.push_back(EncodedTile{Bytes{1}, static_cast<uint16_t>(r.x), static_cast<uint16_t>(r.y),
                                static_cast<uint16_t>(r.w), static_cast<uint16_t>(r.h)});
    }
    return Result<std::vector<EncodedTile>>(std::move(out));
  };
  auto t = capture_tiles(c, 20);
  ASSERT_TRUE(t.has_value()) << t.error().display();
  ASSERT_TRUE(t->has_value());
  EXPECT_EQ((*t)->w, 256);
  EXPECT_EQ((*t)->h, 128);
  // The 256 x 128 picture is cut into two tiles, and both are sent for the first frame.
  EXPECT_EQ((*t)->encoded_tiles.size(), 2u);
  EXPECT_TRUE((*t)->changed);
  // Both flags are cleared by the finished pass: the capturer's, which governs the grab, and the
  // tile path's, which governs what is sent.
  EXPECT_FALSE(c.capturer.force_full);
  EXPECT_FALSE(c.tiles.force_full);
  // Nothing has changed, so the call succeeds with an empty optional. That is different from an
  // error, and the encoder is not called.
  auto idle = capture_tiles(c, 20);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->has_value());
  EXPECT_EQ(encoded, 2u);

  // A rebuilt back end restarts the picture: its first frame has the same
  // pixels, and still every tile is sent again.
  rig->gfx->push("M1", FakeAcquire::fail(hr::kDxgiAccessLost));
  rig->gfx->push_frames("M1", 1);
  auto again = capture_tiles(c, 20);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->encoded_tiles.size(), 2u);
  EXPECT_EQ(encoded, 4u);
  EXPECT_FALSE(c.capturer.force_full);
  // In order: the first frame's wait, the idle pass, the acquisition that lost access, and the
  // rebuilt back end's first frame. The last two belong to the same capture_tiles call.
  EXPECT_EQ(rig->gfx->acquire_timeouts(), (std::vector<uint32_t>{100, 20, 20, 100}));
}

// ---------------------------------------------------------------- frame acquisition

class Acquire : public ::testing::Test {
 protected:
  // Brings the duplication to the state after its first frame. That one is reported as the whole
  // picture whatever it contains, so the tests could not see single rectangles or pointer changes
  // without consuming it first.
  void SetUp() override {
    // The rows are 276 bytes apart and hold 256 bytes of pixels. A copy that ignored the pitch
    // would shift the picture 20 bytes further with each row, which the pixel checks would show.
    rig = std::make_unique<Rig>(std::vector<VirtualMonitor>{{.name = "M1", .width = 64, .height = 32, .primary = true}},
                                std::vector<FakeOutput>{{.name = "M1", .width = 64, .height = 32, .row_pitch = 64 * 4 + 20}});
    rig->gfx->fill("M1", {9, 9, 9, 0});
    rig->gfx->push_frames("M1", 1);
    c = rig->make();
    auto first = ddup_acquire(dup(), 100);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
  }
  // Refers into the Capturer, so it must not be kept across anything that replaces its
  // duplication.
  DuplicationState& dup() { return *c.duplication; }
  // Queues one frame and acquires it at once, so a test sees the effect of just that frame. An
  // empty result means a frame without rectangles, since an error has already failed the test
  // here.
  std::optional<std::vector<DirtyRect>> acquire(FakeFrame f) {
    rig->gfx->push("M1", FakeAcquire::deliver(std::move(f)));
    auto r = ddup_acquire(dup(), 20);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.has_value() ? *r : std::nullopt;
  }

  std::unique_ptr<Rig> rig;
  Capturer c;
};

TEST_F(Acquire, NothingHappeningIsATimeoutWithoutRelease) {
  // The count is taken first because SetUp has already acquired and released a frame. After a
  // timeout there is no frame to give back, and DXGI treats releasing one then as an invalid call.
  const size_t released = rig->gfx->calls(fake_call::kReleaseFrame);
  auto r = ddup_acquire(dup(), 20);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(rig->gfx->calls(fake_call::kReleaseFrame), released);
}

TEST_F(Acquire, OnlyTheMouseMoved) {
  const Bytes before = dup().frame;
  // A pointer move is not reported as a changed rectangle. Callers notice it by comparing
  // pos_counter with the value they saw last.
  EXPECT_FALSE(acquire({.present = false, .pointer = FakePointer{10, 20, true}}).has_value());
  EXPECT_EQ(dup().pos_counter, 1u);
  EXPECT_EQ(dup().cursor_x, 10);
  EXPECT_EQ(dup().cursor_y, 20);
  EXPECT_TRUE(dup().cursor_visible);
  EXPECT_EQ(dup().frame, before);
  // The same place again: no change.
  EXPECT_FALSE(acquire({.present = false, .pointer = FakePointer{10, 20, true}}).has_value());
  EXPECT_EQ(dup().pos_counter, 1u);
}

TEST_F(Acquire, AHiddenPointerIsNotFollowed) {
  EXPECT_FALSE(acquire({.present = false, .pointer = FakePointer{10, 20, true}}).has_value());
  EXPECT_FALSE(acquire({.present = false, .pointer = FakePointer{11, 21, false}}).has_value());
  // The counter follows what a viewer would see: shown at (10,20) gives 1, hiding gives 2, moving
  // while hidden adds nothing, and being shown at (40,6) gives 3.
  EXPECT_EQ(dup().pos_counter, 2u);  // hidden
  EXPECT_EQ(dup().cursor_x, 10);     // the hidden position is not recorded
  EXPECT_FALSE(acquire({.present = false, .pointer = FakePointer{30, 5, false}}).has_value());
  EXPECT_EQ(dup().pos_counter, 2u);
  EXPECT_FALSE(acquire({.present = false, .pointer = FakePointer{40, 6, true}}).has_value());
  EXPECT_EQ(dup().pos_counter, 3u);
  EXPECT_EQ(dup().cursor_x, 40);
  EXPECT_EQ(dup().cursor_y, 6);
}

TEST_F(Acquire, MovesComeFirstAndEveryRectangleIsReadFromTheNewImage) {
  // The moved area is painted with its new content and nothing at the source point (0,0) matches
  // it. The pixel check at (29,19) thus shows that the area was read from the new image and not
  // shifted within the old one.
  auto r = acquire({.moves = {MoveRect{0, 0, {10, 10, 30, 20}}},
                    .dirty = {{-5, -3, 8, 4}, {50, 0, 40, 10}, {60, 30, 80, 40}},
                    .paints = {{{10, 10, 30, 20}, {1, 2, 3, 0}}, {{0, 0, 8, 4}, {4, 5, 6, 7}},
                               {{60, 30, 64, 32}, {7, 8, 9, 0}}}});
  ASSERT_TRUE(r.has_value());
  // In order: the move's destination, the rectangle clipped at zero, the inverted one with width
  // 0, and the last with its full 20 x 10 size. That one is not cut to the 64 x 32 picture here,
  // so just its 4 x 2 pixels inside are copied.
  EXPECT_EQ(*r, (std::vector<DirtyRect>{{10, 10, 20, 10}, {0, 0, 8, 4}, {50, 0, 0, 10}, {60, 30, 20, 10}}));
  EXPECT_EQ(pixel(dup().frame, 64, 29, 19), (std::array<uint8_t, 4>{3, 2, 1, 255}));
  EXPECT_EQ(pixel(dup().frame, 64, 0, 0), (std::array<uint8_t, 4>{6, 5, 4, 255}));
  // A rectangle beyond the image is clamped when copied.
  EXPECT_EQ(pixel(dup().frame, 64, 63, 31), (std::array<uint8_t, 4>{9, 8, 7, 255}));
  // Outside the rectangles the image keeps its content.
  EXPECT_EQ(pixel(dup().frame, 64, 40, 20), (std::array<uint8_t, 4>{9, 9, 9, 255}));
}

TEST_F(Acquire, FramesWithoutRectanglesGiveNone) {
  // These frames are valid but bring no usable change. They must not be answered with an empty
  // list, as callers take a missing value to mean unchanged.
  EXPECT_FALSE(acquire({}).has_value());                             // no metadata
  EXPECT_FALSE(acquire({.metadata_size = 40}).has_value());          // metadata without records
  EXPECT_FALSE(acquire({.present = false, .dirty = {{0, 0, 4, 4}}}).has_value());  // nothing presented
  EXPECT_FALSE(acquire({.resource = false, .dirty = {{0, 0, 4, 4}}}).has_value());
}

TEST_F(Acquire, TheFirstFrameIsWholeWhateverTheSystemSays) {
  rig->gfx->push("M1", FakeAcquire::fail(hr::kDxgiAccessLost));
  auto lost = ddup_acquire(dup(), 20);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message(), "AcquireNextFrame: " + windows_error_text(hr::kDxgiAccessLost));
  // ddup_acquire reports the loss and leaves it at that; the rebuild belongs to grab_frame. The
  // test opens the second duplication itself for that reason.
  auto fresh = open_desktop_duplication(c.env, c.monitors[0]);
  ASSERT_TRUE(fresh.has_value());
  // This frame says that nothing was presented and mentions one small move. A new duplication has
  // an empty buffer, so trusting that would leave most of the picture unfilled.
  rig->gfx->push("M1", FakeAcquire::deliver({.present = false, .moves = {MoveRect{0, 0, {1, 1, 2, 2}}}}));
  auto r = ddup_acquire(*fresh, 100);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<DirtyRect>{{0, 0, 64, 32}}));
  EXPECT_EQ(pixel(fresh->frame, 64, 63, 31), (std::array<uint8_t, 4>{9, 9, 9, 255}));
}

TEST(RectConversion, NegativeEdgesClipAndInvertedRectanglesAreEmpty) {
  // The edges are clipped before the size is taken: left -5 becomes 0 and the width is 10 - 0 =
  // 10, not 15.
  EXPECT_EQ(dirty_rect_of({-5, -3, 10, 7}), (DirtyRect{0, 0, 10, 7}));
  // The right edge 10 lies left of 20, so the width becomes 0 instead of a huge unsigned number.
  // The height, 8 - 5 = 3, is kept.
  EXPECT_EQ(dirty_rect_of({20, 5, 10, 8}), (DirtyRect{20, 5, 0, 3}));
  EXPECT_EQ(dirty_rect_of({-10, -10, -5, -5}), (DirtyRect{0, 0, 0, 0}));
  // The plain difference of these edges does not fit in 32 signed bits. Clipping the left edge to
  // 0 first leaves INT32_MAX, which does.
  EXPECT_EQ(dirty_rect_of({INT32_MIN, 0, INT32_MAX, 1}), (DirtyRect{0, 0, INT32_MAX, 1}));
}

// ---------------------------------------------------------------- pointer shapes

Bytes bgra(std::initializer_list<std::array<uint8_t, 4>> px, size_t pad_after_each = 0) {
  Bytes out;
  // The padding comes after each pixel, so it stands for a row's end just when rows are one pixel
  // wide. Its 0xEE bytes would turn up in the result if the pitch were ignored.
  for (const auto& p : px) {
    out.insert(out.end(), p.begin(), p.end());
    out.insert(out.end(), pad_after_each, 0xEE);
  }
  return out;
}

TEST(PointerShape, ColourKeepsItsAlpha) {
  // The description gives type, width, height, pitch and hot spot. Red and blue change places,
  // while alpha is copied as it is, including the 0 of a fully transparent pixel.
  auto r = convert_pointer_shape({gfx::kPointerColor, 2, 1, 8, 0, 0}, bgra({{10, 20, 30, 40}, {50, 60, 70, 0}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (PointerShapeRgba{{30, 20, 10, 40, 70, 60, 50, 0}, 2, 1}));
  // Rows at a pitch wider than the pixels.
  auto padded = convert_pointer_shape({gfx::kPointerColor, 1, 2, 8, 0, 0}, bgra({{1, 2, 3, 4}, {5, 6, 7, 8}}, 4));
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->rgba, (Bytes{3, 2, 1, 4, 7, 6, 5, 8}));
}

TEST(PointerShape, MaskedColourInvertsWhereTheMaskIsSet) {
  auto r = convert_pointer_shape({gfx::kPointerMaskedColor, 2, 1, 8, 0, 0},
                                 bgra({{10, 20, 30, 0}, {10, 20, 30, 0xFF}}));
  ASSERT_TRUE(r.has_value());
  // Inverting what lies beneath cannot be expressed in an RGBA picture, so the pointer's own
  // colour is inverted instead: 30, 20, 10 becomes 225, 235, 245. Both pixels end up opaque,
  // whatever the mask byte was.
  EXPECT_EQ(r->rgba, (Bytes{30, 20, 10, 255, 225, 235, 245, 255}));
}

TEST(PointerShape, MonochromeFromAndAndXorMasks) {
  // 4 x 1 pixels (height 2: one AND row, one XOR row), pitch 1.
  // Pixel:  0      1      2            3
  // AND:    0      0      1            1
  // XOR:    0      1      0            1
  auto r = convert_pointer_shape({gfx::kPointerMonochrome, 4, 2, 1, 0, 0}, Bytes{0b0011'0000, 0b0101'0000});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->width, 4u);
  EXPECT_EQ(r->height, 1u);
  // By pixel: AND 0 with XOR 0 is opaque black, 0 with 1 opaque white, 1 with 0 transparent. 1
  // with 1 would invert the screen beneath and is drawn as opaque black.
  EXPECT_EQ(r->rgba, (Bytes{0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 255}));

  // 32 x 64 reported: stored as 32 x 32.
  Bytes big(4 * 64, 0xFF);  // AND and XOR all set: drawn black
  // The reported height covers both masks: 64 rows of 4 bytes are 32 AND rows followed by 32 XOR
  // rows, so the height must be halved.
  auto b = convert_pointer_shape({gfx::kPointerMonochrome, 32, 64, 4, 0, 0}, big);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->width, 32u);
  EXPECT_EQ(b->height, 32u);
  EXPECT_EQ(pixel(b->rgba, 32, 31, 31), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

TEST(PointerShape, NothingIsReadOutsideTheBuffer) {
  struct Case {
    const char* what;
    PointerShapeInfo info;
    size_t bytes;
  };
  // The sizes behind the cases: 3 masked pixels need 12 bytes and the pitch is 8; 16 monochrome
  // pixels need 2 and the pitch is 1; 3 colour rows of 8 need 24 and there are 16; 4 monochrome
  // rows of 1 need 4 and there are 3. The shape is refused whole, not cut to what fits.
  for (const Case& k : {
           // Each row of 2 pixels needs 8 bytes, but the pitch claims 4: the
           // last row would run past the 8 bytes returned.
           Case{"colour pitch shorter than a row", {gfx::kPointerColor, 2, 2, 4, 0, 0}, 8},
           Case{"masked pitch shorter than a row", {gfx::kPointerMaskedColor, 3, 1, 8, 0, 0}, 8},
           Case{"monochrome pitch shorter than a row", {gfx::kPointerMonochrome, 16, 4, 1, 0, 0}, 4},
           Case{"colour rows beyond the bytes", {gfx::kPointerColor, 2, 3, 8, 0, 0}, 16},
           Case{"monochrome rows beyond the bytes", {gfx::kPointerMonochrome, 8, 4, 1, 0, 0}, 3},
           Case{"zero width", {gfx::kPointerColor, 0, 2, 8, 0, 0}, 64},
           Case{"zero pitch", {gfx::kPointerColor, 2, 2, 0, 0, 0}, 64},
           Case{"unknown type", {3, 2, 2, 8, 0, 0}, 64},
       }) {
    Bytes buf(k.bytes, 0x11);
    EXPECT_FALSE(convert_pointer_shape(k.info, buf).has_value()) << k.what;
  }
}

TEST_F(Acquire, ANewShapeIsStoredAndCounted) {
  EXPECT_FALSE(acquire({.present = false,
                        .shape = FakePointerShape{{gfx::kPointerColor, 2, 1, 8, 3, 4},
                                                  bgra({{10, 20, 30, 40}, {50, 60, 70, 80}})}})
                   .has_value());
  // Like pointer moves, a new shape is announced through a counter and not through the returned
  // rectangles, so a frame can bring one without any change to the picture.
  EXPECT_EQ(dup().shape_counter, 1u);
  ASSERT_TRUE(dup().shape.has_value());
  EXPECT_EQ(*dup().shape, (Bytes{30, 20, 10, 40, 70, 60, 50, 80}));
  EXPECT_EQ(dup().shape_w, 2u);
  EXPECT_EQ(dup().shape_h, 1u);
  EXPECT_EQ(dup().hot_x, 3);
  EXPECT_EQ(dup().hot_y, 4);
  // The shape buffer only grows.
  EXPECT_GE(dup().shape_buffer.size(), 8u);
}

TEST_F(Acquire, UnusableShapesLeaveThePreviousOne) {
  ASSERT_FALSE(acquire({.present = false,
                        .shape = FakePointerShape{{gfx::kPointerColor, 1, 1, 4, 0, 0}, bgra({{1, 2, 3, 4}})}})
                   .has_value());
  // Copied now, so that the stored shape can be compared after the unusable ones.
  const Bytes kept = *dup().shape;
  // A shape call that fails.
  rig->gfx->fail_call(fake_call::kGetPointerShape, hr::kDxgiAccessLost);
  // Even with the lost access code the acquisition itself succeeds. A pointer that cannot be read
  // costs just that update, and does not cause a rebuild.
  EXPECT_FALSE(acquire({.present = false, .shape = FakePointerShape{{gfx::kPointerColor, 1, 1, 4, 0, 0},
                                                                    bgra({{9, 9, 9, 9}})}})
                   .has_value());
  // A driver that reports more bytes than the buffer it was given: only the
  // announced buffer counts, which is too short for the rows claimed.
  EXPECT_FALSE(acquire({.present = false,
                        .shape = FakePointerShape{{gfx::kPointerColor, 2, 2, 8, 0, 0},
                                                  bgra({{9, 9, 9, 9}, {9, 9, 9, 9}}), std::nullopt, 4096}})
                   .has_value());
  // A pitch too short for the width.
  EXPECT_FALSE(acquire({.present = false,
                        .shape = FakePointerShape{{gfx::kPointerColor, 2, 2, 4, 0, 0},
                                                  bgra({{9, 9, 9, 9}, {9, 9, 9, 9}})}})
                   .has_value());
  // The counter stays where it was as well, otherwise a viewer would be sent the old shape again
  // as if it were new.
  EXPECT_EQ(dup().shape_counter, 1u);
  EXPECT_EQ(*dup().shape, kept);
  // No shape call at all when the frame announces none.
  const size_t shape_calls = rig->gfx->calls(fake_call::kGetPointerShape);
  EXPECT_FALSE(acquire({.present = false, .pointer = FakePointer{1, 1, true}}).has_value());
  EXPECT_EQ(rig->gfx->calls(fake_call::kGetPointerShape), shape_calls);
}

// ---------------------------------------------------------------- input desktop follower

class Follower : public ::testing::Test {
 protected:
  std::shared_ptr<SimulatedDesktopService> svc = std::make_shared<SimulatedDesktopService>();
  Clock::time_point now = Clock::time_point{} + 1h;
  // Must come after svc and now: members are initialized in declaration order, and the follower
  // takes the service and reads the time through this fixture.
  DesktopFollower f{svc, [this] { return now; }};
};

TEST_F(Follower, TheFirstCheckMovesTheThreadAndFurtherChecksWait250Ms) {
  log::Capture cap;
  // The first check is not held back by the interval. A name is returned when the thread has moved
  // to another desktop, so this result stands for a switch.
  EXPECT_EQ(follow_input_desktop(f), std::optional<std::string>("Default"));
  EXPECT_TRUE(cap.contains({"INFO", "tarvo_host::desktop", "seguí el escritorio de entrada", "desktop=Default"}));
  EXPECT_EQ(svc->thread_desktop(std::this_thread::get_id()), std::optional<std::u16string>(u"Default"));
  EXPECT_EQ(svc->last_open_access(), 0x181u);
  // Within 250 ms of the last check the follower returns without opening anything, which keeps
  // frequent calls cheap.
  now += 100ms;
  EXPECT_EQ(follow_input_desktop(f), std::nullopt);
  EXPECT_EQ(svc->opens(), 1u);

  // The same desktop: one handle opened and closed, nothing logged.
  cap.clear();
  // The two steps add up to exactly 250 ms, so a check is due. The input desktop has to be opened
  // to learn its name, and the extra handle is closed again since the thread is already there.
  now += 150ms;
  EXPECT_EQ(follow_input_desktop(f), std::nullopt);
  EXPECT_EQ(svc->opens(), 2u);
  EXPECT_EQ(svc->closes(), 1u);
  EXPECT_EQ(svc->open_handles(), 1u);
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(Follower, ASwitchMovesTheThreadAndClosesTheOldHandle) {
  ASSERT_TRUE(follow_input_desktop(f).has_value());
  // Noted before the switch, because the follower replaces its held handle during it.
  const DesktopHandle old = f.held_desktop->first;
  svc->set_input_desktop(u"Winlogon");
  now += 250ms;
  log::Capture cap;
  EXPECT_EQ(follow_input_desktop(f), std::optional<std::string>("Winlogon"));
  EXPECT_EQ(cap.count("seguí el escritorio de entrada"), 1u);
  // Windows refuses to close a desktop that a thread of the process is using, so the old handle
  // can go just after the thread has moved to the new one.
  EXPECT_FALSE(svc->is_open(old));
  EXPECT_EQ(svc->open_handles(), 1u);
  EXPECT_EQ(svc->thread_desktop(std::this_thread::get_id()), std::optional<std::u16string>(u"Winlogon"));
}

TEST_F(Follower, FailuresAreLoggedOnceUntilASwitchSucceeds) {
  svc->fail_open(win32::kErrorAccessDenied);
  log::Capture cap;
  // The clock moves 250 ms each time, so each of the three calls makes a real attempt. One log
  // line in total shows that the flag, and not the interval, keeps the log quiet.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(follow_input_desktop(f), std::nullopt);
    now += 250ms;
  }
  EXPECT_EQ(cap.count("OpenInputDesktop falló (¿no corre como SYSTEM?)"), 1u);
  EXPECT_TRUE(cap.contains({"WARN", "tarvo_host::desktop", "error=Acceso denegado. (0x80070005)"}));
  // SetThreadDesktop refused: same flag, not logged again.
  svc->fail_open(std::nullopt);
  svc->set_thread_owns_windows(std::this_thread::get_id(), true);
  EXPECT_EQ(follow_input_desktop(f), std::nullopt);
  EXPECT_EQ(cap.count("SetThreadDesktop falló"), 0u);
  EXPECT_EQ(svc->open_handles(), 0u);  // the handle not kept is closed
  // A switch succeeds, then a failure is logged again.
  svc->set_thread_owns_windows(std::this_thread::get_id(), false);
  now += 250ms;
  // The successful switch rearms the logging, so the refusal that follows is reported although the
  // earlier one was not.
  EXPECT_EQ(follow_input_desktop(f), std::optional<std::string>("Default"));
  svc->set_input_desktop(u"Winlogon");
  svc->set_thread_owns_windows(std::this_thread::get_id(), true);
  now += 250ms;
  // The thread could not be moved, so it stays on Default and the follower must keep that handle.
  // Just the newly opened Winlogon handle is closed.
  EXPECT_EQ(follow_input_desktop(f), std::nullopt);
  EXPECT_TRUE(cap.contains({"WARN", "SetThreadDesktop falló (¿el hilo tiene ventanas/hooks?)",
                            "error=El recurso solicitado está en uso. (0x800700AA)", "desktop=Winlogon"}));
  EXPECT_EQ(svc->open_handles(), 1u);  // still the held one
  svc->set_thread_owns_windows(std::this_thread::get_id(), false);
}

TEST_F(Follower, AFailureWithoutAnErrorCodeIsNotReadAsSuccess) {
  // The call fails while the last error is 0. Turned straight into a result code this would read
  // as success, so it has to become an error that says no code was given.
  svc->fail_open(0);
  log::Capture cap;
  EXPECT_EQ(follow_input_desktop(f), std::nullopt);
  EXPECT_TRUE(cap.contains({"OpenInputDesktop falló",
                            "error=la llamada no devolvió ningún objeto ni un código de error (0x00000000)"}));
}

TEST_F(Follower, NamesAreDecodedLossilyAndAnUnreadableNameIsEmpty) {
  // The lone surrogate cannot be converted and becomes U+FFFD, the bytes EF BF BD, while the rest
  // of the name survives. The two trailing nulls are dropped.
  svc->set_input_desktop(std::u16string(u"Esc\xD800ritorio") + u'\0' + u'\0');
  EXPECT_EQ(follow_input_desktop(f), std::optional<std::string>("Esc\xEF\xBF\xBDritorio"));
  svc->fail_name_query(true);
  now += 250ms;
  // The unreadable name differs from the one held, so it counts as a switch and comes back as an
  // empty string. That is not the same as nullopt, which means that nothing changed.
  EXPECT_EQ(follow_input_desktop(f), std::optional<std::string>(""));
  // A valid surrogate pair gives the four bytes of U+1F600, and the lone low surrogate after it is
  // replaced.
  EXPECT_EQ(utf16_to_utf8_lossy(u"a\U0001F600\xDC00"), "a\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

// ---------------------------------------------------------------- the X server back ends

class X11Capture : public test::XvfbTest {
 protected:
  test::XvfbOptions options() const override {
    test::XvfbOptions o;
    o.width = 320;
    o.height = 200;
    return o;
  }
  void SetUp() override {
    test::XvfbTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it must be checked
    // here before going on to use a server that may not be running.
    if (HasFatalFailure()) return;
    // The test draws through its own connection, separate from the back ends, as another program
    // on the desktop would. A null name means the server given by DISPLAY, so the server has to be
    // up first.
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    // Kept under its concrete type besides being put into env, because inject_acquire_failure is
    // called on it.
    graphics = std::make_shared<X11GraphicsSystem>();
    env.monitor_source = std::make_shared<XrandrMonitorSource>();
    env.grabber = std::make_shared<X11ScreenGrabber>();
    env.graphics = graphics;
    env.d3d11 = std::make_shared<D3d11Library>();
    // The real clock is used here, since the frames come from a live server and not from a script.
    env.now = [] { return Clock::now(); };
  }
  void TearDown() override {
    // The connection is closed before the server is stopped. The null check covers a SetUp that
    // ended before opening it, as TearDown still runs then.
    if (dpy != nullptr) XCloseDisplay(dpy);
    test::XvfbTest::TearDown();
  }
  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x, y, w, h);
    XFreeGC(dpy, gc);
    // Xlib buffers requests. Waiting for the server here makes sure the drawing is done before a
    // back end reads the screen over another connection.
    XSync(dpy, False);
  }
  // Grabs until a Dirty result comes (bounded attempts).
  std::vector<DirtyRect> grab_dirty(Capturer& c) {
    // Results that are not Dirty give an empty list and the loop goes on. With 50 ms per grab that
    // is about 5 s at most, so a missing change ends in a failed check and not in a hang.
    for (int i = 0; i < 100; ++i) {
      auto r = grab_frame(c, 50);
      EXPECT_TRUE(r.has_value());
      if (!r) return {};
      auto d = dirty_of(*r);
      if (!d.empty()) return d;
    }
    return {};
  }

  Display* dpy = nullptr;
  std::shared_ptr<X11GraphicsSystem> graphics;
  CaptureEnv env;
};

TEST_F(X11Capture, DuplicationFrameEqualsXGetImageAndFollowsDrawing) {
  // Drawn before the capturer exists, so the first frame has to come from reading the whole screen
  // and cannot rely on change reports.
  fill(0, 0, 320, 200, 0x102030);
  fill(10, 20, 30, 40, 0xC0FFEE);
  auto made = capturer_new(env);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  Capturer c = std::move(*made);
  ASSERT_TRUE(c.duplication.has_value());
  EXPECT_EQ(dirty_of(grab(c)), (std::vector<DirtyRect>{{0, 0, 320, 200}}));
  c.force_full = false;  // later grabs wait for changes

  RgbaImage gdi;
  auto grabbed = env.grabber->gdi_capture_monitor(c.monitors[0], gdi);
  ASSERT_TRUE(grabbed.has_value()) << grabbed.error().display();
  ASSERT_EQ(gdi.width, 320u);
  ASSERT_EQ(gdi.height, 200u);
  // Two separate ways of reading the screen must agree byte by byte, which covers channel order,
  // alpha and row layout over the whole picture.
  EXPECT_TRUE(gdi.pixels == c.duplication->frame);
  EXPECT_EQ(pixel(c.duplication->frame, 320, 15, 25), (std::array<uint8_t, 4>{0xC0, 0xFF, 0xEE, 255}));

  // A rectangle drawn by another client arrives as a dirty rectangle
  // covering it, and its pixels are copied.
  fill(100, 50, 20, 10, 0x0000FF);
  // The server may report one drawing in several pieces and over several grabs. Rectangles are
  // therefore gathered until they cover the drawn area together, for up to 20 rounds.
  std::vector<DirtyRect> covered;
  for (int i = 0; i < 20; ++i) {
    auto rects = grab_dirty(c);
    covered.insert(covered.end(), rects.begin(), rects.end());
    bool all = true;
    for (uint32_t y = 50; y < 60 && all; ++y) {
      for (uint32_t x = 100; x < 120 && all; ++x) {
        bool in = false;
        for (const auto& r : covered) in = in || (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h);
        all = in;
      }
    }
    if (all) break;
  }
  ASSERT_FALSE(covered.empty());
  // The loop above may also have ended by running out of rounds. This pass checks again with an
  // assertion that names the first pixel left uncovered.
  for (uint32_t y = 50; y < 60; ++y) {
    for (uint32_t x = 100; x < 120; ++x) {
      bool in = false;
      for (const auto& r : covered) in = in || (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h);
      ASSERT_TRUE(in) << x << "," << y;
    }
  }
  EXPECT_EQ(pixel(c.duplication->frame, 320, 110, 55), (std::array<uint8_t, 4>{0, 0, 0xFF, 255}));
}

TEST_F(X11Capture, WholeMonitorCapturesReuseTheirBufferAndSharedMemory) {
  auto grabber = std::make_shared<X11ScreenGrabber>();
  auto monitors = env.monitor_source->monitors_enumerate();
  ASSERT_TRUE(monitors.has_value() && !monitors->empty());
  RgbaImage img;
  fill(0, 0, 320, 200, 0x112233);
  // The first capture comes before the shared memory check, so the answer reflects a capture that
  // has really been made.
  ASSERT_TRUE(grabber->gdi_capture_monitor((*monitors)[0], img, std::nullopt).has_value());
  EXPECT_TRUE(grabber->uses_shared_memory());
  ASSERT_EQ(img.width, 320u);
  ASSERT_EQ(img.height, 200u);
  EXPECT_EQ(pixel(img.pixels, 320, 5, 5), (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 255}));
  // Noted to show that the next capture of this size does not allocate again.
  const uint8_t* buffer = img.pixels.data();

  // The next capture of the same size fills the same buffer with the new
  // picture.
  fill(0, 0, 320, 200, 0x445566);
  ASSERT_TRUE(grabber->gdi_capture_monitor((*monitors)[0], img, std::nullopt).has_value());
  EXPECT_EQ(img.pixels.data(), buffer);
  EXPECT_EQ(pixel(img.pixels, 320, 319, 199), (std::array<uint8_t, 4>{0x44, 0x55, 0x66, 255}));

  // A region of another size, then the whole monitor again: each as the
  // screen shows it.
  ASSERT_TRUE(grabber->gdi_capture_monitor((*monitors)[0], img, CaptureRegion{10, 20, 30, 40}).has_value());
  // The region is given as x, y, width and height, so the image shrinks to 30 x 40 and its bytes
  // to 4800. Pixels of the larger picture must not remain at the end.
  EXPECT_EQ(img.width, 30u);
  EXPECT_EQ(img.height, 40u);
  EXPECT_EQ(img.pixels.size(), 30u * 40u * 4u);
  fill(0, 0, 320, 200, 0x778899);
  // Going back to the full size after the small region checks that the buffers grow again and that
  // no old picture is shown.
  ASSERT_TRUE(grabber->gdi_capture_monitor((*monitors)[0], img, std::nullopt).has_value());
  EXPECT_EQ(pixel(img.pixels, 320, 100, 100), (std::array<uint8_t, 4>{0x77, 0x88, 0x99, 255}));
}

TEST_F(X11Capture, PointerPositionAndShape) {
  auto made = capturer_new(env);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  Capturer c = std::move(*made);
  ASSERT_TRUE(c.duplication.has_value());
  (void)grab(c);
  c.force_full = false;
  const DuplicationState& d = *c.duplication;
  EXPECT_GE(d.shape_counter, 1u);  // the first frame carries the shape
  ASSERT_TRUE(d.shape.has_value());
  EXPECT_EQ(d.shape->size(), static_cast<size_t>(d.shape_w) * d.shape_h * 4);

  XWarpPointer(dpy, 0, DefaultRootWindow(dpy), 0, 0, 0, 0, 123, 77);
  XSync(dpy, False);
  // pos_counter changes while frames are acquired, not when the pointer is warped, so reading it
  // after the warp still gives the old value.
  const uint32_t before = d.pos_counter;
  // Grabs until the move has been noticed, since it may take more than one. The limit of 100 keeps
  // a lost move from hanging the test.
  for (int i = 0; i < 100 && c.duplication->pos_counter == before; ++i) (void)grab_frame(c, 50);
  ASSERT_GT(c.duplication->pos_counter, before);
  EXPECT_TRUE(c.duplication->cursor_visible);
  // The position is the shape's top-left corner: the pointer minus the hot spot.
  EXPECT_EQ(c.duplication->cursor_x + c.duplication->hot_x, 123);
  EXPECT_EQ(c.duplication->cursor_y + c.duplication->hot_y, 77);
  Window root = 0;
  Window child = 0;
  int rx = 0;
  int ry = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  // Asks the server itself where the pointer is, so that a warp that did not take place is not
  // mistaken for a wrong position from the back end.
  ASSERT_TRUE(XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask));
  EXPECT_EQ(rx, 123);
  EXPECT_EQ(ry, 77);
}

TEST_F(X11Capture, InjectedAccessLossRebuildsTheRealBackEnd) {
  auto made = capturer_new(env);
  ASSERT_TRUE(made.has_value());
  Capturer c = std::move(*made);
  (void)grab(c);
  c.force_full = false;
  // The real back end is made to fail its next acquisition. The rebuild then runs against the live
  // server and must return the whole 320 x 200 desktop in the same call.
  graphics->inject_acquire_failure(hr::kDxgiAccessLost);
  log::Capture cap;
  EXPECT_EQ(dirty_of(grab(c)), (std::vector<DirtyRect>{{0, 0, 320, 200}}));
  EXPECT_TRUE(cap.contains({"Desktop Duplication perdió el acceso: recreando", "0x887A0026"}));
  // This code is not treated as lost access, so the same real back end is dropped and the grab is
  // answered by the whole-monitor capture.
  graphics->inject_acquire_failure(hr::kDxgiDeviceHung);
  auto r = grab(c);
  ASSERT_NE(as_full(r), nullptr);
  EXPECT_EQ(as_full(r)->width, 320u);
  EXPECT_FALSE(c.duplication.has_value());
}

}  // namespace
}  // namespace tarvo
