// Input injection: the InputMsg wire form, the control channel's gate, the
// input thread against a recording facility (mapping, wheel, keys, failure
// throttle, what is released at the end), and the XTest facility against a
// private X server with a client window of the test's own.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/base/log.h"
#include "host/input.h"
#include "host/session_records.h"
#include "platform/input.h"
#include "platform/input_fake.h"
#include "platform/monitors.h"
#include "proto/binary.h"
#include "proto/input_msg.h"
#include "tests/support/xvfb.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

// ---------------------------------------------------------------------------
// InputMsg wire form

Bytes raw(std::function<void(BinaryWriter&)> fill) {
  // Writes the fields one by one, without encode_input_msg, so the decoder is tested independently
  // of the encoder and can be given malformed messages.
  BinaryWriter w;
  fill(w);
  return std::move(w).finish();
}

TEST(InputMsgWire, DecodeTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<InputMsg> expected;  // none: dropped
  };
  // The variant number takes 4 bytes, so a full move is 4 + 4 + 4 = 12 and the short one 4 + 4 + 2
  // + 1 = 11, a single byte too few. Surplus bytes are accepted and ignored. The rows also stand
  // on both sides of each range: buttons end at 2, keys at 29, reserved values at 4, and a down
  // byte is 0 or 1. In the text that is not UTF-8, 0xc3 announces a second byte that 0x28 cannot
  // be.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"three bytes", {0, 0, 0}, std::nullopt},
      {"move", raw([](auto& w) { w.write_variant(0).write_f32(0.25f).write_f32(0.75f); }),
       InputMsg::MouseMove{0.25f, 0.75f}},
      {"move of 11 bytes", raw([](auto& w) { w.write_variant(0).write_f32(0.25f).write_u16(0).write_u8(0); }),
       std::nullopt},
      {"move of 16 bytes, tail ignored",
       raw([](auto& w) { w.write_variant(0).write_f32(1).write_f32(0).write_u32(0xdeadbeef); }),
       InputMsg::MouseMove{1, 0}},
      {"button right down", raw([](auto& w) { w.write_variant(1).write_u32(1).write_u8(1); }),
       InputMsg::Button{MouseButton::Right, true}},
      {"button middle up", raw([](auto& w) { w.write_variant(1).write_u32(2).write_u8(0); }),
       InputMsg::Button{MouseButton::Middle, false}},
      {"button 3", raw([](auto& w) { w.write_variant(1).write_u32(3).write_u8(1); }), std::nullopt},
      {"button down byte 2", raw([](auto& w) { w.write_variant(1).write_u32(0).write_u8(2); }), std::nullopt},
      {"button of 8 bytes", raw([](auto& w) { w.write_variant(1).write_u32(0); }), std::nullopt},
      {"wheel", raw([](auto& w) { w.write_variant(2).write_f32(-1.5f).write_f32(2.9f); }),
       InputMsg::Wheel{-1.5f, 2.9f}},
      {"key 29 down is F12", raw([](auto& w) { w.write_variant(3).write_u32(29).write_u8(1); }),
       InputMsg::Key{InputKey::F12, true}},
      {"key 0 up", raw([](auto& w) { w.write_variant(3).write_u32(0).write_u8(0); }),
       InputMsg::Key{InputKey::Backspace, false}},
      {"key 30", raw([](auto& w) { w.write_variant(3).write_u32(30).write_u8(1); }), std::nullopt},
      {"key down byte 7", raw([](auto& w) { w.write_variant(3).write_u32(1).write_u8(7); }), std::nullopt},
      {"text", raw([](auto& w) { w.write_variant(4).write_text("hola ñandú €"); }), InputMsg::Text{"hola ñandú €"}},
      {"empty text", raw([](auto& w) { w.write_variant(4).write_u64(0); }), InputMsg::Text{""}},
      {"text count beyond the bytes", raw([](auto& w) { w.write_variant(4).write_u64(5).write_raw(as_bytes_view("abc")); }),
       std::nullopt},
      {"text not UTF-8", raw([](auto& w) { w.write_variant(4).write_u64(2).write_u8(0xc3).write_u8(0x28); }),
       std::nullopt},
      {"text of 11 bytes", raw([](auto& w) { w.write_variant(4).write_u32(0).write_u16(0).write_u8(0); }),
       std::nullopt},
      {"variant 5 value 0", raw([](auto& w) { w.write_variant(5).write_u32(0); }), InputMsg::Reserved{0}},
      {"variant 5 value 4", raw([](auto& w) { w.write_variant(5).write_u32(4); }), InputMsg::Reserved{4}},
      {"variant 5 value 5", raw([](auto& w) { w.write_variant(5).write_u32(5); }), std::nullopt},
      {"variant 5 of 7 bytes", raw([](auto& w) { w.write_variant(5).write_u16(0).write_u8(0); }), std::nullopt},
      {"variant 6", raw([](auto& w) { w.write_variant(6).write_u32(0).write_u32(0); }), std::nullopt},
      {"variant 0xffffffff", raw([](auto& w) { w.write_variant(0xffffffff).write_u64(0); }), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode_input_msg(c.bytes);
    if (!c.expected) {
      EXPECT_FALSE(got.has_value());
      // A dropped message has no value to compare, and the remaining rows should still run.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, *c.expected);
  }
}

TEST(InputMsgWire, EncodeRoundTripAndSizes) {
  // The sizes follow from a 4-byte variant number plus the fields: two floats make 12, a 32-bit
  // code and a down byte make 9, and a text has an 8-byte count, so "ñ" with its two UTF-8 bytes
  // gives 4 + 8 + 2 = 14.
  const std::pair<InputMsg, size_t> cases[] = {
      {InputMsg::MouseMove{0.5f, 1}, 12},
      {InputMsg::Button{MouseButton::Left, true}, 9},
      {InputMsg::Wheel{0, -3e9f}, 12},
      {InputMsg::Key{InputKey::Meta, false}, 9},
      {InputMsg::Text{"ñ"}, 14},
      {InputMsg::Reserved{3}, 8},
  };
  for (const auto& [msg, size] : cases) {
    const Bytes b = encode_input_msg(msg);
    EXPECT_EQ(b.size(), size);
    // The number is written with its low byte first, and it equals the position of the alternative
    // in InputMsg. Reordering the alternatives would change the wire form.
    EXPECT_EQ(b[0], msg.index());
    auto back = decode_input_msg(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, msg);
  }
  // A NaN survives bit for bit.
  auto back = decode_input_msg(encode_input_msg(InputMsg::MouseMove{kNaN, 0}));
  ASSERT_TRUE(back.has_value());
  // NaN is unequal even to itself, so comparing whole messages as above would fail on a correct
  // result.
  EXPECT_TRUE(std::isnan(back->get_if<InputMsg::MouseMove>()->x));
}

// ---------------------------------------------------------------------------
// Control channel gate

TEST(ControlChannel, OnlyAuthenticatedSessionsWithControlReachTheQueue) {
  // A valid message for the gate cases, so that only the flag or the capability can stop it. The
  // garbage below has variant 9, which the decoder does not know, and meets an open gate.
  const Bytes move = encode_input_msg(InputMsg::MouseMove{0.5f, 0.5f});
  const Bytes garbage = {9, 0, 0, 0};
  struct Case {
    const char* what;
    bool authenticated;
    uint8_t cap;
    const Bytes* bytes;
    bool queued;
  };
  const Case cases[] = {
      {"authenticated with control", true, 1, &move, true},
      {"not authenticated", false, 1, &move, false},
      {"watch-only session", true, 0, &move, false},
      {"neither", false, 0, &move, false},
      {"capability byte other than 1", true, 2, &move, false},
      {"undecodable", true, 1, &garbage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh queue for each case, so nothing left from an earlier one can be taken for this one's
    // message.
    auto [tx, rx] = blocking_queue<InputMsg>();
    std::atomic<bool> authenticated{c.authenticated};
    on_control_message(*c.bytes, tx, authenticated, c.cap);
    auto got = rx.try_recv();
    EXPECT_EQ(got.has_value(), c.queued);
    if (got) {
      EXPECT_EQ(*got, (InputMsg::MouseMove{0.5f, 0.5f}));
    }
    // A second read shows that one message is queued once at most.
    EXPECT_FALSE(rx.try_recv().has_value());
  }
}

TEST(ControlChannel, KeepsOrderAndDropsSilentlyOnceTheThreadIsGone) {
  auto [tx, rx] = blocking_queue<InputMsg>();
  std::atomic<bool> authenticated{true};
  const InputMsg seq[] = {InputMsg::Key{InputKey::Shift, true}, InputMsg::Text{"a"},
                          InputMsg::Key{InputKey::Shift, false}};
  // All three are queued before the first is read, so the order is really tested. It matters here:
  // a Shift release that overtook the text would change what is typed.
  for (const auto& m : seq) on_control_message(encode_input_msg(m), tx, authenticated, 1);
  for (const auto& m : seq) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, m);
  }
  // The sender outlives the receiver from here on. The message must then vanish without a log
  // line, since a session that is ending would otherwise fill the log.
  rx.close();
  log::Capture cap;
  on_control_message(encode_input_msg(seq[0]), tx, authenticated, 1);  // no receiver: dropped
  EXPECT_TRUE(cap.lines().empty());
}

// ---------------------------------------------------------------------------
// Monitor snapshot and pointer mapping

VirtualMonitor vmon(int32_t x, int32_t y, uint32_t w, uint32_t h, bool primary = false) {
  VirtualMonitor m;
  m.name = "m";
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = h;
  m.primary = primary;
  return m;
}

// Left of the primary; the primary (second); one whose mode cannot be read.
std::vector<VirtualMonitor> three_monitors() {
  auto broken = vmon(3840, 0, 1920, 1080);
  broken.info_calls_ok = 2;  // the monitor list's two readings succeed, the snapshot's fails
  // The primary stands second and its neighbour has a negative x, so code that takes index 0 for
  // the primary, or loses the sign, fails the tests built on this list.
  return {vmon(-1280, 0, 1280, 1024), vmon(0, 0, 1920, 1080, true), broken};
}

TEST(InputMapping, SnapshotTakesRectsAndPrimary) {
  VirtualScreenKit kit(three_monitors());
  const MonitorSnapshot snap = take_monitor_snapshot(kit);
  EXPECT_EQ(snap.primary_index, 1u);
  ASSERT_EQ(snap.rects.size(), 3u);
  EXPECT_EQ(snap.rects[0], (MonitorRect{-1280, 0, 1280, 1024}));
  EXPECT_EQ(snap.rects[1], (MonitorRect{0, 0, 1920, 1080}));
  // The unreadable monitor keeps its slot with an empty rectangle. Leaving it out would shift the
  // index of any monitor after it, and viewers select monitors by index.
  EXPECT_EQ(snap.rects[2], (MonitorRect{0, 0, 0, 0}));

  // A failed enumeration is not an error for the caller: it gives no rectangles and primary index
  // 0, which the mapper has to treat as outside the list.
  VirtualScreenKit none;
  none.fail_enumeration(true);
  const MonitorSnapshot empty = take_monitor_snapshot(none);
  EXPECT_TRUE(empty.rects.empty());
  EXPECT_EQ(empty.primary_index, 0u);
}

// A point is left + x * width and top + y * height, with x and y first bounded to 0..1. The middle
// of monitor 0 is thus -1280 + 0.5 * 1280 = -640 and 0.5 * 1024 = 512. NaN counts as 0. Index -1
// means the primary, while any other index without a monitor leaves the current rectangle alone.
// Sides of length 0 count as 1, which is why the unreadable monitor maps 1, 1 to 1, 1.
TEST(InputMapping, StepsOverASession) {
  VirtualScreenKit kit(three_monitors());
  PointerMapper mapper(take_monitor_snapshot(kit));
  // The primary is already selected before the first event is mapped.
  EXPECT_EQ(mapper.current_rect(), (MonitorRect{0, 0, 1920, 1080}));
  struct Step {
    const char* what;
    int32_t monitor;
    float x, y;
    int32_t X, Y;
  };
  // In order: the mapper keeps the rectangle across steps.
  const Step steps[] = {
      {"primary, top-left", -1, 0, 0, 0, 0},
      {"primary, x = y = 1 is one beyond the edge", -1, 1, 1, 1920, 1080},
      {"-0.5 and NaN give the edge", -1, -0.5f, kNaN, 0, 0},
      {"2 gives left + width", -1, 2, 0.5f, 1920, 540},
      {"-inf and +inf", -1, -INFINITY, INFINITY, 0, 1080},
      {"monitor 0, middle", 0, 0.5f, 0.5f, -640, 512},
      {"index beyond the snapshot keeps monitor 0", 7, 0, 1, -1280, 1024},
      {"negative index other than -1 keeps it too", -2, 1, 0, 0, 0},
      {"unreadable mode is 0, 0, 1, 1", 2, 1, 1, 1, 1},
      {"and stays after an invalid index", 9, 0.5f, 0.5f, 0, 0},
      {"back to the primary", -1, 0.25f, 0.5f, 480, 540},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(mapper.map(s.monitor, s.x, s.y), std::make_pair(s.X, s.Y));
  }
}

TEST(InputMapping, DefaultAndSaturatedRectangles) {
  struct Case {
    const char* what;
    MonitorSnapshot snap;
    int32_t monitor;
    float x, y;
    int32_t X, Y;
  };
  // With the primary at 100, 100 and 800 x 600, the middle is 100 + 400 = 500 and 100 + 300 = 400.
  // If the primary index lies outside the list, the default rectangle applies instead, hence 960,
  // 540. In the far right case kI32Max - 10 + 1920 does not fit in 32 bits, so the result has to
  // stop at kI32Max and not wrap to a negative place.
  const Case cases[] = {
      {"no monitor: the default 1920 x 1080", {}, -1, 1, 1, 1920, 1080},
      {"no monitor, an index: still the default", {}, 3, 0.5f, 0.5f, 960, 540},
      {"primary index outside the snapshot", {{{100, 100, 800, 600}}, 4}, -1, 0.5f, 0.5f, 960, 540},
      {"before a valid index, the primary", {{{100, 100, 800, 600}}, 0}, 5, 0.5f, 0.5f, 500, 400},
      {"zero-size primary", {{{10, 20, 0, 0}}, 0}, -1, 1, 1, 11, 21},
      {"far right edge saturates", {{{kI32Max - 10, 0, 1920, 1080}}, 0}, -1, 1, 0, kI32Max, 0},
      {"huge width saturates", {{{0, 0, kI32Max, kI32Max}}, 0}, -1, 1, 1, kI32Max, kI32Max},
      {"far left", {{{std::numeric_limits<int32_t>::min(), 0, 100, 100}}, 0}, -1, 0, 0,
       std::numeric_limits<int32_t>::min(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new mapper for each row: unlike in the session test, no rectangle may carry over.
    PointerMapper mapper(c.snap);
    EXPECT_EQ(mapper.map(c.monitor, c.x, c.y), std::make_pair(c.X, c.Y));
  }
}

// ---------------------------------------------------------------------------
// The input thread against the recording facility

// Successive instants, one per reading; the last one repeats.
struct ScriptedClock {
  // Needs at least one instant, since at() throws on an empty list. A list of one instant stops
  // time altogether.
  std::vector<Clock::time_point> times;
  // The position is part of the object, so a copy handed to the thread advances on its own and
  // leaves the original where it was.
  size_t next = 0;
  Clock::time_point operator()() {
    const auto t = times.at(std::min(next, times.size() - 1));
    ++next;
    return t;
  }
};

struct Harness {
  // Shared with the thread body, so the record can still be read after the injector that wrote it
  // has been destroyed.
  std::shared_ptr<FakeInputLog> log = std::make_shared<FakeInputLog>();
  std::shared_ptr<VideoSettings> settings = std::make_shared<VideoSettings>();
  std::shared_ptr<SendState> send = std::make_shared<SendState>();
  std::shared_ptr<VirtualScreenKit> kit = std::make_shared<VirtualScreenKit>(three_monitors());
  InputClock clock;

  // Runs the thread body here over `events`: it returns once it has handled
  // them all, since no sender is left.
  void run(const std::vector<InputMsg>& events) {
    auto [tx, rx] = blocking_queue<InputMsg>();
    // A failed ASSERT leaves only run(), not the test that called it; that test goes on to its own
    // checks.
    for (const auto& e : events) ASSERT_TRUE(tx.push(e));
    // Must come before the call below. The body runs on this same thread, so nobody could drop the
    // sender later and it would wait for events for ever.
    tx.reset();
    InputThreadOptions opts;
    opts.injector = fake_input_injector_factory(log);
    opts.screen_kit = kit;
    opts.clock = clock;
    input_thread(std::move(rx), settings, send, std::move(opts));
  }
};

using Call = InputCall;

// Monitor 0 starts at -1280 and is 1280 x 1024, so 1, 1 gives -1280 + 1280 = 0 and 1024. In the
// third move NaN falls to the left edge and 2 is bounded to the bottom one.
TEST(InputThread, MovesOntoTheSelectedMonitor) {
  Harness h;
  h.settings->monitor = 0;
  h.run({InputMsg::MouseMove{0, 0}, InputMsg::MouseMove{1, 1}, InputMsg::MouseMove{kNaN, 2}});
  EXPECT_EQ(h.log->calls(), (std::vector<Call>{Call::move(-1280, 0), Call::move(0, 1024), Call::move(-1280, 1024)}));

  Harness primary;  // monitor -1
  primary.run({InputMsg::MouseMove{0.5f, 0.5f}});
  EXPECT_EQ(primary.log->calls(), (std::vector<Call>{Call::move(960, 540)}));

  Harness nothing;  // no monitor at all
  nothing.kit->fail_enumeration(true);
  nothing.run({InputMsg::MouseMove{1, 1}});
  EXPECT_EQ(nothing.log->calls(), (std::vector<Call>{Call::move(1920, 1080)}));
}

TEST(InputThread, WheelTable) {
  struct Case {
    const char* what;
    float dx, dy;
    std::vector<Call> calls;
    std::vector<int64_t> wheel_data;
  };
  const auto V = ScrollAxis::Vertical;
  const auto H = ScrollAxis::Horizontal;
  // Fractions are cut towards zero. The vertical sign is turned round and the horizontal one kept:
  // 2.9 forward becomes scroll(-2) and -1.5 becomes scroll(-1). An axis is skipped only if it
  // equals 0 before the cut, so 0.4 still sends a scroll of 0. The wheel data is 120 per notch and
  // needs 64 bits, as kI32Max * 120 is far beyond 32.
  const Case cases[] = {
      {"nothing", 0, 0, {}, {}},
      {"negative zero is zero", -0.0f, -0.0f, {}, {}},
      {"2.9 forward: two notches", 0, 2.9f, {Call::scroll(-2, V)}, {240}},
      {"-1.5 tilts one notch left", -1.5f, 0, {Call::scroll(-1, H)}, {-120}},
      {"0.4 still sends a wheel event of 0", 0, 0.4f, {Call::scroll(0, V)}, {0}},
      {"-3e9 saturates without overflow", 0, -3e9f, {Call::scroll(kI32Max, V)}, {-int64_t{kI32Max} * 120}},
      {"3e9 forward", 0, 3e9f, {Call::scroll(-kI32Max, V)}, {int64_t{kI32Max} * 120}},
      {"NaN counts as not 0 and scrolls by 0", kNaN, kNaN, {Call::scroll(0, V), Call::scroll(0, H)}, {0, 0}},
      {"both axes, vertical first", 2.5f, -1.2f, {Call::scroll(1, V), Call::scroll(2, H)}, {-120, 240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WheelScroll s = wheel_scroll(c.dx, c.dy);
    // Each axis that has a value must lead to exactly one call, so the count from the pure
    // function is checked against the calls expected of the thread.
    EXPECT_EQ(s.vertical.has_value() + s.horizontal.has_value(), static_cast<int>(c.calls.size()));
    Harness h;
    h.run({InputMsg::Wheel{c.dx, c.dy}});
    const auto calls = h.log->calls();
    EXPECT_EQ(calls, c.calls);
    std::vector<int64_t> data;
    for (const auto& call : calls) data.push_back(call.wheel_data());
    EXPECT_EQ(data, c.wheel_data);
  }
}

TEST(InputThread, FailedVerticalScrollSkipsTheHorizontalOne) {
  Harness h;
  h.clock = ScriptedClock{{Clock::time_point{}}};
  // Fails the vertical scroll only. The record keeps refused calls too, so the vertical one still
  // appears below, and the missing horizontal call shows that the first failure ends the event. A
  // single warning is logged for it.
  h.log->set_failure([](const InputCall& c) -> InputStatus {
    if (c.op == InputCall::Op::Scroll && c.axis == ScrollAxis::Vertical) {
      return InputError{InputError::Kind::Simulate, "rueda"};
    }
    return std::nullopt;
  });
  log::Capture cap;
  h.run({InputMsg::Wheel{3, 3}});
  EXPECT_EQ(h.log->calls(), (std::vector<Call>{Call::scroll(-3, ScrollAxis::Vertical)}));
  EXPECT_EQ(cap.count("fallo al inyectar input"), 1u);
}

TEST(InputThread, KeyTableButtonsAndText) {
  // The key table, value by value.
  const Key expected[kInputKeys] = {
      Key::Backspace, Key::Return,    Key::Tab,       Key::Escape,     Key::Space, Key::Delete,
      Key::UpArrow,   Key::DownArrow, Key::LeftArrow, Key::RightArrow, Key::Home,  Key::End,
      Key::PageUp,    Key::PageDown,  Key::Shift,     Key::Control,    Key::Alt,   Key::Meta,
      Key::F1,        Key::F2,        Key::F3,        Key::F4,         Key::F5,    Key::F6,
      Key::F7,        Key::F8,        Key::F9,        Key::F10,        Key::F11,   Key::F12,
  };
  // The position in the table is the key's number on the wire, from 0 for Backspace to 29 for F12.
  // A reordered enum would make viewers press other keys.
  for (uint32_t i = 0; i < kInputKeys; ++i) EXPECT_EQ(facility_key(static_cast<InputKey>(i)), expected[i]) << i;

  Harness h;
  log::Capture cap;
  h.run({
      InputMsg::Button{MouseButton::Left, true},
      InputMsg::Button{MouseButton::Left, false},
      InputMsg::Button{MouseButton::Right, true},
      InputMsg::Button{MouseButton::Right, false},
      InputMsg::Button{MouseButton::Middle, true},
      InputMsg::Button{MouseButton::Middle, false},
      InputMsg::Key{InputKey::Enter, true},
      InputMsg::Key{InputKey::Enter, false},
      InputMsg::Text{"hola ñ"},
      InputMsg::Text{""},
      InputMsg::Reserved{2},
  });
  // Eleven events lead to nine calls: the empty text and the reserved message reach no facility
  // function, and neither counts as a failure.
  EXPECT_EQ(h.log->calls(), (std::vector<Call>{
                                Call::press(PointerButton::Left),
                                Call::release(PointerButton::Left),
                                Call::press(PointerButton::Right),
                                Call::release(PointerButton::Right),
                                Call::press(PointerButton::Middle),
                                Call::release(PointerButton::Middle),
                                Call::press(Key::Return),
                                Call::release(Key::Return),
                                Call::type("hola ñ"),
                            }));
  EXPECT_TRUE(cap.lines().empty());
}

TEST(InputThread, ReleasesHeldKeysAndButtonsAtTheEnd) {
  Harness h;
  h.run({
      InputMsg::Key{InputKey::Meta, true},  // left pressed by the viewer
      InputMsg::Key{InputKey::Shift, true},
      InputMsg::Key{InputKey::Shift, false},
      InputMsg::Button{MouseButton::Left, true},  // a drag cut off by the session's end
      InputMsg::Button{MouseButton::Right, true},
      InputMsg::Button{MouseButton::Right, false},
      InputMsg::Key{InputKey::Control, true},
  });
  const auto calls = h.log->calls();
  // An ASSERT, because the range below starts at the eighth call and would be invalid on a shorter
  // record.
  ASSERT_EQ(calls.size(), 10u);
  // Seven calls come from the events, the other three from the clean-up: buttons first, then keys
  // with the newest first, so Control goes before Meta. Shift and the right button were released
  // by the viewer and must not be released again.
  EXPECT_EQ(std::vector<Call>(calls.begin() + 7, calls.end()),
            (std::vector<Call>{Call::release(PointerButton::Left), Call::release(Key::Control),
                               Call::release(Key::Meta)}));
  EXPECT_TRUE(h.log->held_keys().empty());
  EXPECT_TRUE(h.log->held_buttons().empty());
  // All of it before the facility's instance was released, and only once.
  EXPECT_EQ(h.log->created(), 1u);
  EXPECT_EQ(h.log->destroyed(), 1u);
  EXPECT_EQ(h.log->calls_at_destruction(), calls.size());
}

TEST(InputThread, NothingHeldNothingReleased) {
  Harness h;
  // A press the facility refused holds nothing.
  h.log->set_failure([](const InputCall& c) -> InputStatus {
    if (c.op == InputCall::Op::Key && c.key == Key::Alt) return InputError{InputError::Kind::Simulate, "no"};
    return std::nullopt;
  });
  h.clock = ScriptedClock{{Clock::time_point{}}};
  log::Capture cap;
  h.run({InputMsg::Key{InputKey::Alt, true}, InputMsg::Key{InputKey::Tab, true}, InputMsg::Key{InputKey::Tab, false}});
  // The refused press of Alt is recorded, but no release of Alt follows at the end. Only a press
  // that succeeded is remembered as held.
  EXPECT_EQ(h.log->calls(),
            (std::vector<Call>{Call::press(Key::Alt), Call::press(Key::Tab), Call::release(Key::Tab)}));
}

TEST(InputThread, EveryEventWakesTheVideoThread) {
  const std::vector<InputMsg> noops[] = {
      {InputMsg::Reserved{0}},
      {InputMsg::Wheel{0, 0}},
      {InputMsg::Text{""}},
      {InputMsg::Text{std::string("a\0b", 3)}},  // refused by the facility, still a wake-up
  };
  // Each event runs alone, so one that failed to wake the video thread could not hide behind
  // another.
  for (const auto& events : noops) {
    Harness h;
    h.clock = ScriptedClock{{Clock::time_point{}}};
    log::Capture cap;
    h.run(events);
    EXPECT_TRUE(h.send->input_pending);
    // The deadline has already come, so true can only mean that the wake-up was pending. The call
    // also consumes it, which the next line checks.
    EXPECT_TRUE(h.send->wait_input_until(Clock::now()));
    EXPECT_FALSE(h.send->input_pending);
  }

  // On its own thread, each event wakes a waiting video thread.
  Harness h;
  auto [tx, rx] = blocking_queue<InputMsg>();
  InputThreadOptions opts;
  opts.injector = fake_input_injector_factory(h.log);
  opts.screen_kit = h.kit;
  std::thread t = spawn_input_thread(std::move(rx), h.settings, h.send, std::move(opts));
  // Pushes and waits take turns because the wake-up is a flag and not a counter: three events
  // pushed at once could merge into one. The long deadline matters only on failure, when it ends
  // the wait.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tx.push(InputMsg::Reserved{1}));
    EXPECT_TRUE(h.send->wait_input_until(Clock::now() + 60s));
  }
  tx.reset();  // the last sender gone: the thread ends
  t.join();
  // Checked after the join, when the thread can no longer be using the injector.
  EXPECT_EQ(h.log->destroyed(), 1u);
}

TEST(InputThread, FailureThrottle) {
  Harness h;
  const auto t0 = Clock::time_point{} + 1h;
  ScriptedClock clock;
  // Ten failures within 3 s, the next one 3 s after the first line, one
  // more soon after it, and one 3 s after that.
  for (int i = 0; i < 10; ++i) clock.times.push_back(t0 + i * 100ms);
  clock.times.push_back(t0 + 3s);
  clock.times.push_back(t0 + 3500ms);
  clock.times.push_back(t0 + 6s);
  h.clock = clock;
  h.log->fail_all(InputError{InputError::Kind::Simulate, "XTestFakeMotionEvent: \"BadValue\""});
  log::Capture cap;
  std::vector<InputMsg> events(13, InputMsg::MouseMove{0.5f, 0.5f});
  h.run(events);
  EXPECT_EQ(h.log->failure_count(), 13u);
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The message is logged in its debug form, so the quotes inside it appear escaped and need a
  // second level of escaping here.
  const std::string head =
      " WARN tarvo_host::input: fallo al inyectar input (¿el Soporte necesita ejecutarse como administrador?) "
      "error=Simulate(\"XTestFakeMotionEvent: \\\"BadValue\\\"\") suprimidos=";
  // The line break closes the number, so a count that merely begins with the expected digit does
  // not match.
  EXPECT_NE(lines[0].find(head + "0\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(head + "9\n"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(head + "1\n"), std::string::npos) << lines[2];
}

TEST(InputThread, ThrottleResetsEvenWhenWarningsAreFilteredOut) {
  log::Capture cap(log::Filter({{"", log::Level::Error}}));
  // One instant per report. The third comes 3 s after the first and starts a new interval, so the
  // fourth, 1 s later, is counted as suppressed again.
  ScriptedClock clock{{Clock::time_point{} + 0s, Clock::time_point{} + 1s, Clock::time_point{} + 3s,
                       Clock::time_point{} + 4s}};
  InputFailureThrottle throttle(clock);
  const InputError e{InputError::Kind::Simulate, "x"};
  throttle.report(e);
  EXPECT_EQ(throttle.suppressed(), 0u);
  throttle.report(e);
  EXPECT_EQ(throttle.suppressed(), 1u);
  throttle.report(e);  // 3 s after the first: would log, so it resets
  EXPECT_EQ(throttle.suppressed(), 0u);
  throttle.report(e);
  EXPECT_EQ(throttle.suppressed(), 1u);
  EXPECT_TRUE(cap.lines().empty());
}

TEST(InputThread, FacilityThatCannotBeCreatedFailsEachEvent) {
  auto [tx, rx] = blocking_queue<InputMsg>();
  ASSERT_TRUE(tx.push(InputMsg::MouseMove{0, 0}));
  ASSERT_TRUE(tx.push(InputMsg::Reserved{0}));
  tx.reset();
  auto send = std::make_shared<SendState>();
  InputThreadOptions opts;
  // The factory itself fails, so no injector ever exists. The thread body must still take the
  // events, report the failure and return once the queue is empty, and the video thread is woken
  // as usual.
  opts.injector = []() -> std::variant<std::unique_ptr<InputInjector>, InputError> {
    return InputError{InputError::Kind::Establish, "no hay display X11: DISPLAY no está definido"};
  };
  opts.screen_kit = std::make_shared<VirtualScreenKit>();
  log::Capture cap;
  input_thread(std::move(rx), std::make_shared<VideoSettings>(), send, std::move(opts));
  EXPECT_EQ(cap.count("fallo al inyectar input"), 1u);
  EXPECT_TRUE(cap.contains({"error=Establish(\"no hay display X11: DISPLAY no está definido\")", "suprimidos=0"}));
  EXPECT_TRUE(send->input_pending);
}

TEST(SessionRecords, InitialValues) {
  VideoSettings v;
  EXPECT_EQ(v.codec, "tiles");
  EXPECT_EQ(v.monitor, -1);
  EXPECT_EQ(v.q_max, 60);
  EXPECT_EQ(v.q, 60);
  EXPECT_EQ(v.fps_max, 30);
  EXPECT_EQ(v.fps, 30);
  EXPECT_EQ(v.scale_max, 100);
  EXPECT_EQ(v.scale, 100);
  EXPECT_FALSE(v.viewer_h264);
  SendState s;
  // The counters are summed so that one comparison covers three of them.
  EXPECT_EQ(s.buffered.load() + s.avg_frame.load() + s.bytes_sent.load(), 0u);
  EXPECT_EQ(s.blocked_ms.load() + s.last_seq.load() + s.big_frame_ms.load(), 0u);
  EXPECT_FALSE(s.input_pending);
  EXPECT_FALSE(s.wait_input_until(Clock::now()));
  NetStats n;
  EXPECT_TRUE(n.rtt_window.empty());
  EXPECT_EQ(n.recv_bps + n.last_rtt_ms + n.send_bps, 0.0);
  EXPECT_EQ(n.buffered, 0u);
  EXPECT_EQ(n.acked_seq, 0u);
  // One sample more than the window holds: the 61st pushes out the first, which leaves 2 to 61.
  for (int i = 1; i <= 61; ++i) with_lock(n, [&](NetStats& r) { r.append_rtt_sample(i); });
  ASSERT_EQ(n.rtt_window.size(), 60u);
  EXPECT_EQ(n.rtt_window.front(), 2.0);
  EXPECT_EQ(n.rtt_window.back(), 61.0);
}

// ---------------------------------------------------------------------------
// XTest against a private X server

// A client of the test's own: a window at a fixed place that has the
// keyboard focus and records what reaches it, reading keys the way any
// client does (XLookupString, with the key mapping refreshed when it changes).
class TestClient {
 public:
  struct KeyHit {
    KeySym sym;
    std::string chars;
  };

  TestClient() {
    // Connects to the server named by DISPLAY. A constructor cannot return an error, so a test has
    // to ask ok() before it uses anything else.
    d_ = XOpenDisplay(nullptr);
    if (d_ == nullptr) return;
    XSetWindowAttributes attrs{};
    // Keeps any window manager from moving or framing the window, so that it lies exactly at kX,
    // kY and the tests can derive root coordinates from these.
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), kX, kY, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(d_, w_);
    XEvent ev;
    // The focus can only be given to a viewable window; asking for it before the map has taken
    // effect is a BadMatch error. StructureNotifyMask above is what brings the MapNotify.
    do XNextEvent(d_, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(d_, w_, RevertToPointerRoot, CurrentTime);
    // The injector uses another connection, and the server keeps no order between the two. The
    // focus must be in place before the first injected key.
    XSync(d_, False);
  }
  ~TestClient() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  Display* display() const { return d_; }

  static constexpr int kX = 40;
  static constexpr int kY = 30;
  static constexpr int kW = 300;
  static constexpr int kH = 200;

  // Reads events until `enough` holds or a generous bound runs out.
  void pump_until(const std::function<bool()>& enough) {
    // An event that never comes ends the wait here, and the test's own expectations then fail
    // instead of hanging.
    const auto give_up = Clock::now() + 10s;
    while (!enough() && Clock::now() < give_up) {
      // Events that Xlib has already read from the socket would not wake poll, so its queue is
      // emptied first.
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev);
      }
      // Checked again before sleeping, as the events just handled may have been the last ones
      // needed.
      if (enough()) break;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  // The typed characters, modifier keys left out.
  std::vector<KeyHit> keys;
  // Wheel notches arrive here as well, since X reports them as clicks of buttons 4 to 7.
  std::vector<XButtonEvent> presses;
  std::vector<XButtonEvent> releases;

  size_t text_keys() const { return keys.size(); }

  std::vector<KeySym> syms() const {
    std::vector<KeySym> out;
    for (const auto& k : keys) out.push_back(k.sym);
    return out;
  }
  // A key without Latin-1 text adds nothing, so this can be shorter than the number of keys.
  std::string chars() const {
    std::string out;
    for (const auto& k : keys) out += k.chars;
    return out;
  }

 private:
  void handle(XEvent& ev) {
    if (ev.type == MappingNotify) {
      // Xlib translates keys with a cached mapping. Without the refresh, a keycode that was
      // remapped for a character would still be read with its old meaning.
      XRefreshKeyboardMapping(&ev.xmapping);
    } else if (ev.type == KeyPress) {
      char buf[16] = {};
      KeySym sym = NoSymbol;
      // Applies the modifier state of the event, so Shift and h arrive as XK_H. The buffer is not
      // terminated; the returned length says how much of it counts.
      const int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      // Shift presses that belong to a capital would otherwise appear between the typed
      // characters.
      if (IsModifierKey(sym)) return;
      keys.push_back({sym, std::string(buf, static_cast<size_t>(std::max(n, 0)))});
    } else if (ev.type == ButtonPress) {
      presses.push_back(ev.xbutton);
    } else if (ev.type == ButtonRelease) {
      releases.push_back(ev.xbutton);
    }
  }

  Display* d_ = nullptr;
  Window w_ = 0;
};

std::unique_ptr<XTestInjector> open_injector() {
  auto opened = XTestInjector::open();
  // A failed opening is recorded as a test failure with its reason. The null result then lets the
  // caller's ASSERT_NE end the test.
  if (auto* e = std::get_if<InputError>(&opened)) {
    ADD_FAILURE() << e->debug_form();
    return nullptr;
  }
  return std::move(std::get<0>(opened));
}

std::pair<int, int> pointer(Display* d, unsigned* mask = nullptr) {
  Window root_ret = 0;
  Window child = 0;
  int rx = 0;
  int ry = 0;
  int wx = 0;
  int wy = 0;
  unsigned m = 0;
  // Asks the server for the position on the root window, so no window has to receive an event. The
  // mask holds the pressed buttons and active modifiers.
  XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &m);
  if (mask != nullptr) *mask = m;
  return {rx, ry};
}

bool key_down(Display* d, KeySym sym) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  // The key map has one bit for each of 256 keycodes: keycode 37 is bit 5 of byte 4. Keycode 0
  // means that no key carries the symbol, which counts as not pressed.
  const KeyCode kc = XKeysymToKeycode(d, sym);
  return kc != 0 && (keys[kc / 8] & (1 << (kc % 8))) != 0;
}

class XTestInput : public test::XvfbTest {
 protected:
  test::XvfbOptions options() const override {
    test::XvfbOptions o;
    // The tests below depend on this size: the last pixel is 1023, 767, and fractions of the
    // monitor are worked out from it.
    o.width = 1024;
    o.height = 768;
    return o;
  }
};

TEST_F(XTestInput, MovePutsThePointerThere) {
  auto inj = open_injector();
  ASSERT_NE(inj, nullptr);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  for (const auto& [x, y] : {std::pair{100, 200}, std::pair{0, 0}, std::pair{1023, 767}}) {
    EXPECT_FALSE(inj->move_mouse(x, y).has_value());
    EXPECT_EQ(pointer(d), std::make_pair(x, y));
  }
  // Beyond the screen (and beyond the protocol's 16 bits) the server keeps
  // the pointer on its edge instead of wrapping it around.
  EXPECT_FALSE(inj->move_mouse(kI32Max, -70000).has_value());
  // Cut to 16 bits, kI32Max would be -1 and the pointer would end at the left edge. Reaching 1023
  // shows that the value was bounded first.
  EXPECT_EQ(pointer(d), std::make_pair(1023, 0));
  XCloseDisplay(d);
}

TEST_F(XTestInput, InputThreadMapsOntoTheRealMonitor) {
  auto settings = std::make_shared<VideoSettings>();
  auto send = std::make_shared<SendState>();
  auto [tx, rx] = blocking_queue<InputMsg>();
  // On a monitor of 1024 x 768 this is 0.5 * 1024 = 512 and 0.25 * 768 = 192.
  ASSERT_TRUE(tx.push(InputMsg::MouseMove{0.5f, 0.25f}));
  tx.reset();
  InputThreadOptions opts;  // XTest on DISPLAY
  opts.screen_kit = std::make_shared<XrandrScreenKit>();
  log::Capture cap;
  input_thread(std::move(rx), settings, send, std::move(opts));
  EXPECT_TRUE(cap.lines().empty());
  // Opened after the injector is gone: the pointer stays where it was put.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(pointer(d), std::make_pair(512, 192));
  XCloseDisplay(d);
}

TEST_F(XTestInput, ClickAndTextReachAWindow) {
  TestClient client;
  ASSERT_TRUE(client.ok());
  auto inj = open_injector();
  ASSERT_NE(inj, nullptr);
  const int x = TestClient::kX + 10;
  const int y = TestClient::kY + 20;
  // Clicks go to the window under the pointer, so it has to be moved there first. Keys follow the
  // focus, which the client took for itself.
  ASSERT_FALSE(inj->move_mouse(x, y).has_value());
  ASSERT_FALSE(inj->button(PointerButton::Left, KeyDirection::Press).has_value());
  ASSERT_FALSE(inj->button(PointerButton::Left, KeyDirection::Release).has_value());
  ASSERT_FALSE(inj->button(PointerButton::Right, KeyDirection::Press).has_value());
  ASSERT_FALSE(inj->button(PointerButton::Right, KeyDirection::Release).has_value());
  // ASCII with capitals and punctuation, Latin-1, a character beyond it,
  // and a CR LF line break that is one Return.
  ASSERT_FALSE(inj->text("Hola, Ñandú! €\r\n").has_value());
  ASSERT_FALSE(inj->key(Key::Backspace, KeyDirection::Press).has_value());
  ASSERT_FALSE(inj->key(Key::Backspace, KeyDirection::Release).has_value());

  // Symbols beyond Latin-1 are 0x1000000 plus the code point, so the euro sign U+20AC is
  // 0x10020ac. The fifteen symbols of the text, with CR LF as a single Return, are followed by the
  // Backspace.
  const std::vector<KeySym> expected = {XK_H,      XK_o, XK_l,      XK_a,      XK_comma,  XK_space,
                                        XK_Ntilde, XK_a, XK_n,      XK_d,      XK_uacute, XK_exclam,
                                        XK_space,  0x10020ac, XK_Return, XK_BackSpace};
  // Waits for keys and clicks alike, since either could be the last to be read.
  client.pump_until([&] { return client.text_keys() >= expected.size() && client.releases.size() >= 2; });
  ASSERT_EQ(client.presses.size(), 2u);
  // X numbers the buttons left 1, middle 2, right 3.
  EXPECT_EQ(client.presses[0].button, 1u);
  EXPECT_EQ(client.presses[1].button, 3u);
  EXPECT_EQ(client.presses[0].x_root, x);
  EXPECT_EQ(client.presses[0].y_root, y);
  // Relative to the window: the offsets added to kX and kY above.
  EXPECT_EQ(client.presses[0].x, 10);
  EXPECT_EQ(client.presses[0].y, 20);
  EXPECT_EQ(client.syms(), expected);
  // XLookupString gives Latin-1 text; the euro sign has none.
  EXPECT_EQ(client.chars(), "Hola, \xd1"
                            "and\xfa! \r\b");
}

TEST_F(XTestInput, TextDoesNotDependOnTheLayoutOrHeldShift) {
  TestClient client;
  ASSERT_TRUE(client.ok());
  Display* d = client.display();
  // Another layout: the keys of 'a' and 'q' swapped (as on AZERTY).
  const KeyCode ka = XKeysymToKeycode(d, XK_a);
  // Both keycodes are looked up before either key is changed; afterwards the same lookup could
  // find the other key.
  const KeyCode kq = XKeysymToKeycode(d, XK_q);
  ASSERT_NE(ka, 0);
  ASSERT_NE(kq, 0);
  // Two symbols per key, the plain one and the one with Shift.
  KeySym as_q[2] = {XK_q, XK_Q};
  KeySym as_a[2] = {XK_a, XK_A};
  XChangeKeyboardMapping(d, ka, 2, as_q, 1);
  XChangeKeyboardMapping(d, kq, 2, as_a, 1);
  // The new layout must be in force before the injector opens its own connection and looks at the
  // keyboard.
  XSync(d, False);

  auto inj = open_injector();
  ASSERT_NE(inj, nullptr);
  ASSERT_FALSE(inj->text("aq").has_value());
  // With the viewer holding Shift, text is still typed as given.
  ASSERT_FALSE(inj->key(Key::Shift, KeyDirection::Press).has_value());
  // Typed plainly under a held Shift, this would arrive as a capital A and a shifted 1.
  ASSERT_FALSE(inj->text("a1").has_value());
  ASSERT_FALSE(inj->key(Key::Shift, KeyDirection::Release).has_value());
  // After the viewer's release the state must be clean again, so that q comes out in lower case.
  ASSERT_FALSE(inj->text("q").has_value());
  client.pump_until([&] { return client.text_keys() >= 5; });
  EXPECT_EQ(client.syms(), (std::vector<KeySym>{XK_a, XK_q, XK_a, XK_1, XK_q}));
  EXPECT_EQ(client.chars(), "aqa1q");
}

TEST_F(XTestInput, WheelClicksAreBounded) {
  TestClient client;
  ASSERT_TRUE(client.ok());
  auto inj = open_injector();
  ASSERT_NE(inj, nullptr);
  ASSERT_FALSE(inj->move_mouse(TestClient::kX + 5, TestClient::kY + 5).has_value());
  const size_t bound = XTestInjector::kMaxScrollNotches;
  ASSERT_FALSE(inj->scroll(2, ScrollAxis::Vertical).has_value());    // down
  ASSERT_FALSE(inj->scroll(-1, ScrollAxis::Vertical).has_value());   // up
  ASSERT_FALSE(inj->scroll(3, ScrollAxis::Horizontal).has_value());  // right
  ASSERT_FALSE(inj->scroll(-2, ScrollAxis::Horizontal).has_value()); // left
  ASSERT_FALSE(inj->scroll(0, ScrollAxis::Vertical).has_value());
  // The absolute value of this number does not fit in 32 bits, and clicking that often would block
  // the thread for ages. It has to end as kMaxScrollNotches clicks upwards.
  ASSERT_FALSE(inj->scroll(std::numeric_limits<int32_t>::min(), ScrollAxis::Vertical).has_value());
  const size_t total = 2 + 1 + 3 + 2 + bound;
  // Each notch is a press and a release. Once the last release is in, all the presses are too.
  client.pump_until([&] { return client.releases.size() >= total; });
  std::vector<unsigned> buttons;
  for (const auto& p : client.presses) buttons.push_back(p.button);
  // Button 5 is down, 4 up, 7 right and 6 left, in the order of the calls. The scroll of 0 adds no
  // click.
  std::vector<unsigned> expected = {5, 5, 4, 7, 7, 7, 6, 6};
  expected.insert(expected.end(), bound, 4u);
  EXPECT_EQ(buttons, expected);
}

TEST_F(XTestInput, HeldKeysButtonsAndSpareKeycodesAreReleasedAtTheEnd) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  {
    // The inner scope destroys the injector while d stays open, so the state after it can be read
    // over an independent connection.
    auto inj = open_injector();
    ASSERT_NE(inj, nullptr);
    ASSERT_FALSE(inj->key(Key::Control, KeyDirection::Press).has_value());
    ASSERT_FALSE(inj->key(Key::Meta, KeyDirection::Press).has_value());
    ASSERT_FALSE(inj->button(PointerButton::Left, KeyDirection::Press).has_value());
    // No key of the usual layout has this character, so a spare keycode is given to it for the
    // time being.
    ASSERT_FALSE(inj->text("€").has_value());
    unsigned mask = 0;
    pointer(d, &mask);
    // Without these checks the test would pass even if nothing had ever been pressed.
    EXPECT_NE(mask & Button1Mask, 0u);
    EXPECT_NE(mask & ControlMask, 0u);
    EXPECT_TRUE(key_down(d, XK_Super_L));
  }
  unsigned mask = 0;
  pointer(d, &mask);
  EXPECT_EQ(mask & (Button1Mask | ControlMask), 0u);
  EXPECT_FALSE(key_down(d, XK_Control_L));
  EXPECT_FALSE(key_down(d, XK_Super_L));
  // The spare keycode is empty again.
  int min_kc = 0;
  int max_kc = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  ASSERT_NE(syms, nullptr);
  // The mapping is a flat array with per symbols for each keycode. Keycodes 8 to 255 with 7
  // symbols each, for example, make 248 * 7 = 1736 entries.
  const size_t n = static_cast<size_t>(max_kc - min_kc + 1) * static_cast<size_t>(per);
  EXPECT_EQ(std::count(syms, syms + n, KeySym{0x10020ac}), 0);
  XFree(syms);
  XCloseDisplay(d);
}

TEST_F(XTestInput, RefusedTexts) {
  auto inj = open_injector();
  ASSERT_NE(inj, nullptr);
  // A NUL inside the text, a control character and invalid UTF-8. The first needs an explicit
  // length, as a C string would end at the NUL.
  const std::string refused[] = {std::string("a\0b", 3), "bell\a", std::string("\xc3\x28")};
  for (const auto& t : refused) {
    auto st = inj->text(t);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->kind, InputError::Kind::InvalidInput);
  }
  // An empty text has nothing to refuse and counts as a success.
  EXPECT_FALSE(inj->text("").has_value());
}

TEST(XTestInputServerGone, OperationsFailWithoutEndingTheProcess) {
  // Started by hand and not through the fixture, because the test has to stop the server halfway.
  auto server = test::XvfbServer::start(640, 480);
  ASSERT_TRUE(server.has_value()) << server.error().display();
  auto inj = open_injector();
  ASSERT_NE(inj, nullptr);
  ASSERT_FALSE(inj->move_mouse(1, 1).has_value());
  // Leaves a key held when the server disappears, so the destructor finds something to release and
  // no connection to do it with.
  ASSERT_FALSE(inj->key(Key::Shift, KeyDirection::Press).has_value());
  server->reset();  // the X server goes away
  // By default Xlib ends the process when its connection breaks. Getting an error back here shows
  // that this was prevented.
  auto st = inj->move_mouse(2, 2);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->kind, InputError::Kind::Simulate);
  auto again = inj->text("x");
  ASSERT_TRUE(again.has_value());
  // Later calls keep failing with a plain message about the lost connection.
  EXPECT_EQ(again->message, "se perdió la conexión con el servidor X");
  inj.reset();  // and it is released without touching the dead connection
}

TEST(XTestInputNoDisplay, OpenFailsWithEstablish) {
  // A display number at which no server is expected. The failure belongs to opening, so its kind
  // is Establish and not Simulate, and the message names the display that was asked for.
  auto opened = XTestInjector::open(std::string(":65000"));
  ASSERT_TRUE(std::holds_alternative<InputError>(opened));
  EXPECT_EQ(std::get<InputError>(opened).kind, InputError::Kind::Establish);
  EXPECT_EQ(std::get<InputError>(opened).message, "no se pudo abrir el display X11 :65000");
}

}  // namespace
}  // namespace tarvo
