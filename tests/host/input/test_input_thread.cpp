// The input thread: its building blocks (text pieces, monitor snapshot,
// pointer mapping, wheel, keys, failure throttle), the thread against a
// recording facility (what is injected, what is released at the end) and
// against the XTest facility on a private X server.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/log.h"
#include "core/async.h"
#include "host/input/input_thread.h"
#include "host/session_base/input_queue.h"
#include "host/session_base/session_records.h"
#include "platform/input.h"
#include "platform/monitors.h"
#include "platform/x11/randr_monitors.h"
#include "proto/input_msg.h"
#include "tests/fakes/fake_input.h"
#include "tests/fakes/virtual_monitor_source.h"
#include "tests/support/xvfb.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#undef Status

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

// ---------------------------------------------------------------------------
// Text pieces and an abandoned queue

TEST(InputThread, TextPiecesKeepCharactersAndLineBreaksWhole) {
  // The limit counts characters, not bytes: "ñáéí" is one piece of 4 although it takes 8 bytes. In
  // "abc\r\nde" a cut after 4 would fall between CR and LF, so that piece grows to 5. In "abcd\re"
  // no LF follows the CR, so the cut stays at 4.
  struct Case {
    const char* what;
    std::string text;
    size_t max;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"empty", "", 4, {}},
      {"shorter than a piece", "abc", 4, {"abc"}},
      {"exact pieces", "abcdefgh", 4, {"abcd", "efgh"}},
      {"multi-byte characters", "ñáéíóú", 4, {"ñáéí", "óú"}},
      {"CR LF never split", "abc\r\nde", 4, {"abc\r\n", "de"}},
      {"lone CR at the end of a piece", "abcd\re", 4, {"abcd", "\re"}},
      {"NUL: one piece for the facility to refuse", std::string("abcdef\0gh", 9), 4,
       {std::string("abcdef\0gh", 9)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    for (auto p : text_pieces(c.text, c.max)) got.emplace_back(p);
    EXPECT_EQ(got, c.pieces);
  }
}

// A facility call that waits until the test lets it go, so the test knows
// exactly where the thread is.
struct CallGate {
  std::mutex mu;
  std::condition_variable cv;
  // A count that outlives the notification, so wait_entered() returns at once when the call came
  // in before the test began to wait.
  size_t entered = 0;
  bool open = false;
  // Runs on the input thread, inside the facility call. It announces itself first and then blocks;
  // the empty status it returns means that the call succeeded.
  InputStatus pass() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return std::nullopt;
  }
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered > 0; });
  }
  void release() {
    std::lock_guard lock(mu);
    // Stays open from here on, so any later call passes straight through and shows up in the log
    // instead of hanging the thread.
    open = true;
    cv.notify_all();
  }
};

// The first event is queued before the thread starts and held inside the facility call. The
// backlog is pushed and abandoned meanwhile, so whatever the log shows beyond that one call got
// past the abandonment.
TEST(InputThread, AnAbandonedQueueDropsItsBacklogAndStopsTyping) {
  struct Case {
    const char* what;
    InputMsg first;                  // the event the thread is busy with
    std::vector<InputCall> injected;  // all that reaches the desktop
  };
  // Worth ten pieces, of which only the first may be typed: abandonment has to be noticed between
  // the pieces of one text, not just between events.
  const std::string long_text(10 * kTextPieceCodePoints, 'z');
  const Case cases[] = {
      {"events behind the one being injected", InputMsg::Wheel{0, -1}, {InputCall::scroll(1, ScrollAxis::Vertical)}},
      {"the rest of a text being typed", InputMsg::Text{long_text},
       {InputCall::type(std::string(kTextPieceCodePoints, 'z'))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<FakeInputLog>();
    auto gate = std::make_shared<CallGate>();
    // The hook is consulted on each facility call. The lambda holds its own reference to the gate,
    // which the input thread uses while the test waits.
    log->set_failure([gate](const InputCall&) { return gate->pass(); });
    auto [tx, rx] = input_queue();
    ASSERT_TRUE(tx.push(c.first));
    InputThreadOptions opts;
    opts.injector = fake_input_injector_factory(log);
    opts.monitor_source = std::make_shared<VirtualMonitorSource>(std::vector<VirtualMonitor>{VirtualMonitor{
        .name = "M", .width = 800, .height = 600, .primary = true, .info_calls_ok = std::nullopt}});
    std::thread thread = spawn_input_thread(std::move(rx), std::make_shared<VideoSettings>(),
                                            std::make_shared<SendState>(), std::move(opts));
    // Without this wait, abandon() could run while the first event was still in the queue, and the
    // expected call might never be made.
    gate->wait_entered();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.push(InputMsg::Text{"backlog"}));
    tx.abandon();
    // A push after abandon() reports failure, so a sender can tell that its event was not taken.
    EXPECT_FALSE(tx.push(InputMsg::Text{"late"}));
    gate->release();
    // Another sender still holds the queue, yet the thread ends: once it has,
    // nothing more can be injected.
    BlockingSender<InputEvent> other = tx;
    thread.join();
    EXPECT_EQ(log->calls(), c.injected);
    // The facility's instance is gone by the time the thread has been joined.
    EXPECT_EQ(log->destroyed(), 1u);
  }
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
  // Placed last, at index 2, so that tests can select it by number without moving the other two.
  auto broken = vmon(3840, 0, 1920, 1080);
  broken.info_calls_ok = 2;  // the monitor list's two readings succeed, the snapshot's fails
  return {vmon(-1280, 0, 1280, 1024), vmon(0, 0, 1920, 1080, true), broken};
}

// The rectangles follow the order of the monitor list. One that cannot be read keeps its place as
// an all-zero rectangle, so an index still means the same monitor.
TEST(InputMapping, SnapshotTakesRectsAndPrimary) {
  VirtualMonitorSource monitor_source(three_monitors());
  const MonitorSnapshot snap = take_monitor_snapshot(monitor_source);
  EXPECT_EQ(snap.primary_index, 1u);
  ASSERT_EQ(snap.rects.size(), 3u);
  EXPECT_EQ(snap.rects[0], (MonitorRect{-1280, 0, 1280, 1024}));
  EXPECT_EQ(snap.rects[1], (MonitorRect{0, 0, 1920, 1080}));
  EXPECT_EQ(snap.rects[2], (MonitorRect{0, 0, 0, 0}));

  VirtualMonitorSource none;
  // A failed enumeration is no error for the caller: it gives an empty snapshot with primary index
  // 0, for which the mapper falls back to its default rectangle.
  none.fail_enumeration(true);
  const MonitorSnapshot empty = take_monitor_snapshot(none);
  EXPECT_TRUE(empty.rects.empty());
  EXPECT_EQ(empty.primary_index, 0u);
}

// The mapping is left + x * width, and likewise for y, with the fraction first held to 0..1 and
// NaN taken as 0. On monitor 0, x = 0.5 gives -1280 + 640 = -640.
TEST(InputMapping, StepsOverASession) {
  VirtualMonitorSource monitor_source(three_monitors());
  PointerMapper mapper(take_monitor_snapshot(monitor_source));
  // Before any call to map() the mapper already stands on the primary.
  EXPECT_EQ(mapper.current_rect(), (MonitorRect{0, 0, 1920, 1080}));
  struct Step {
    const char* what;
    // -1 asks for the primary. An index the snapshot lacks leaves the current rectangle alone, so
    // the result of such a step depends on the steps before it.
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
    // Width and height count as at least 1. That is why the unreadable monitor gives 1, 1 at its
    // far corner, while its middle, 0.5, is cut to 0.
    EXPECT_EQ(mapper.map(s.monitor, s.x, s.y), std::make_pair(s.X, s.Y));
  }
}

// Each case gets a mapper of its own, so only the starting rectangle and a single step matter. The
// default rectangle serves both an empty snapshot and a primary index beyond the list.
TEST(InputMapping, DefaultAndSaturatedRectangles) {
  struct Case {
    const char* what;
    MonitorSnapshot snap;
    int32_t monitor;
    float x, y;
    int32_t X, Y;
  };
  // Worked from the rows: the primary at 100, 100 of 800 x 600 has its middle at 100 + 400 = 500
  // and 100 + 300 = 400. A zero-size one at 10, 20 is taken as 1 x 1 and ends at 11, 21. Sums
  // beyond the 32-bit range stop at its limit instead of wrapping to the other side of the
  // desktop.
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
    PointerMapper mapper(c.snap);
    EXPECT_EQ(mapper.map(c.monitor, c.x, c.y), std::make_pair(c.X, c.Y));
  }
}

// ---------------------------------------------------------------------------
// The input thread against the recording facility

// Successive instants, one per reading; the last one repeats.
struct ScriptedClock {
  // Needs at least one instant: at() throws on an empty list.
  std::vector<Clock::time_point> times;
  size_t next = 0;
  Clock::time_point operator()() {
    // Capping the index makes the last instant repeat, so a list with a single entry is a clock
    // that stands still.
    const auto t = times.at(std::min(next, times.size() - 1));
    ++next;
    return t;
  }
};

// The objects are shared with the thread body, so a test can prepare them before run() and inspect
// them after it. Two Harness objects share nothing.
struct Harness {
  std::shared_ptr<FakeInputLog> log = std::make_shared<FakeInputLog>();
  std::shared_ptr<VideoSettings> settings = std::make_shared<VideoSettings>();
  std::shared_ptr<SendState> send = std::make_shared<SendState>();
  std::shared_ptr<VirtualMonitorSource> monitor_source = std::make_shared<VirtualMonitorSource>(three_monitors());
  // Empty unless a test sets it. run() hands over a copy, so the position of a ScriptedClock in
  // the test's own variable does not move.
  InputClock clock;

  // Runs the thread body here over `events`: it returns once it has handled
  // them all, since no sender is left.
  void run(const std::vector<InputEvent>& events) {
    auto [tx, rx] = blocking_queue<InputEvent>();
    // A failed ASSERT leaves only run(), not the calling test, whose expectations then still
    // execute.
    for (const auto& e : events) ASSERT_TRUE(tx.push(e));
    tx.reset();
    InputThreadOptions opts;
    opts.injector = fake_input_injector_factory(log);
    opts.monitor_source = monitor_source;
    opts.clock = clock;
    // Runs on the caller's own thread, so once run() returns, the log and the send state can be
    // read without any waiting.
    input_thread(std::move(rx), settings, send, std::move(opts));
  }
};

using Call = InputCall;

// Buttons are let go before keys, whatever the order they were pressed in. Alt is already up when
// the release arrives and gets no second one. Control, pressed after the release, is tracked
// afresh and let go when the thread ends.
TEST(InputThread, AReleaseLetsGoOfWhatTheEventsBeforeItHoldAndKeepsTheFacility) {
  Harness h;
  h.run({InputMsg::Key{InputKey::Shift, true}, InputMsg::Button{MouseButton::Left, true},
         InputMsg::Key{InputKey::Alt, true}, InputMsg::Key{InputKey::Alt, false}, ReleaseHeldInput{},
         // Nothing is held now: a second release has nothing to do.
         ReleaseHeldInput{}, InputMsg::Key{InputKey::Control, true}});
  EXPECT_EQ(h.log->calls(),
            (std::vector<Call>{Call::press(Key::Shift), Call::press(PointerButton::Left), Call::press(Key::Alt),
                               Call::release(Key::Alt), Call::release(PointerButton::Left), Call::release(Key::Shift),
                               Call::press(Key::Control), Call::release(Key::Control)}));
  // One instance throughout: letting go of held input does not make the facility anew.
  EXPECT_EQ(h.log->created(), 1u);
  EXPECT_TRUE(h.log->held_keys().empty());
}

// The same fraction lands on two different points: half of 2560 x 800 is 1280, 400, and half of
// 1280 x 720 is 640, 360. A snapshot taken once at the start would send the second move to 1280,
// 400 again, off the centre of the smaller screen.
TEST(InputThread, ThePointerFollowsTheMonitorsWhenTheLayoutChanges) {
  Harness h;
  h.monitor_source->set_monitors({vmon(0, 0, 2560, 800, true)});
  // The screen shrinks while the first move is injected, as a resize by the
  // user would between two moves of the viewer.
  auto monitor_source = h.monitor_source;
  bool resized = false;
  // The failure hook serves here as a way to act in the middle of a call; it reports success.
  // Holding `resized` by reference works because run() makes its calls on this thread, while the
  // variable is alive.
  h.log->set_failure([monitor_source, &resized](const InputCall& c) -> InputStatus {
    if (c.op == InputCall::Op::Move && !resized) {
      resized = true;
      monitor_source->set_monitors({vmon(0, 0, 1280, 720, true)});
    }
    return std::nullopt;
  });
  h.run({InputMsg::MouseMove{0.5f, 0.5f}, InputMsg::MouseMove{0.5f, 0.5f}});
  EXPECT_EQ(h.log->calls(), (std::vector<Call>{Call::move(1280, 400), Call::move(640, 360)}));
}

TEST(InputThread, ALostFacilityIsMadeAnewAtMostOncePerInterval) {
  Harness h;
  const auto t0 = Clock::time_point{} + 1h;
  // Shared by the clock and the failure hook, so the hook can move the time on while the thread
  // body is running.
  auto now = std::make_shared<Clock::time_point>(t0);
  h.clock = [now] { return *now; };
  // The X server is away during the first three events (each finds its
  // instance lost) and back for the fourth; each sets the time of the next.
  auto log = h.log;
  auto calls = std::make_shared<size_t>(0);
  h.log->set_failure([log, now, t0, calls](const InputCall&) -> InputStatus {
    static constexpr std::chrono::milliseconds kNext[] = {0ms, 400ms, 1500ms};
    // Counts facility calls. Each failed call sets the instant that the next event will see: t0,
    // then 400 ms after it, then 1500 ms. From the fourth call on, the facility works.
    const size_t n = (*calls)++;
    if (n >= 3) return std::nullopt;
    *now = t0 + kNext[n];
    // Both steps are needed: this one marks the existing instances as lost, and the error makes
    // the call itself fail.
    log->lose_injectors();
    return InputError{InputError::Kind::Simulate, "se perdió la conexión con el servidor X"};
  });
  h.run({InputMsg::Key{InputKey::Shift, true},  // the first instance is lost while pressing
         InputMsg::MouseMove{0, 0},             // a second one at once, lost too
         InputMsg::MouseMove{0, 0},             // 400 ms later: no third yet
         InputMsg::MouseMove{0, 0}});           // 1.5 s: the third one works
  // One instance for the first event, one made at once for the second, and one for the fourth. The
  // third event comes too soon after the last attempt and simply fails.
  EXPECT_EQ(h.log->created(), 3u);
  EXPECT_EQ(h.log->failure_count(), 3u);
  // Shift went with the first server: nothing is released at the end.
  EXPECT_EQ(h.log->calls().back(), Call::move(0, 0));
}

TEST(InputThread, MovesOntoTheSelectedMonitor) {
  Harness h;
  // Selects the monitor to the left of the primary, which is why the results are negative: x = 0
  // is -1280 and x = 1 is 0. The last move shows NaN going to the left edge and 2 to the bottom
  // one.
  h.settings->monitor = 0;
  h.run({InputMsg::MouseMove{0, 0}, InputMsg::MouseMove{1, 1}, InputMsg::MouseMove{kNaN, 2}});
  EXPECT_EQ(h.log->calls(), (std::vector<Call>{Call::move(-1280, 0), Call::move(0, 1024), Call::move(-1280, 1024)}));

  Harness primary;  // monitor -1
  primary.run({InputMsg::MouseMove{0.5f, 0.5f}});
  EXPECT_EQ(primary.log->calls(), (std::vector<Call>{Call::move(960, 540)}));

  Harness nothing;  // no monitor at all
  // With nothing to enumerate, a move is still injected, against the default 1920 x 1080.
  nothing.monitor_source->fail_enumeration(true);
  nothing.run({InputMsg::MouseMove{1, 1}});
  EXPECT_EQ(nothing.log->calls(), (std::vector<Call>{Call::move(1920, 1080)}));
}

// Amounts are cut towards zero, so 2.9 is two notches. The vertical sign is turned round for the
// facility (2.9 becomes scroll -2) while the horizontal one is kept. An axis is skipped only when
// its value equals 0: 0.4 is not 0, so it goes out as a scroll of 0.
TEST(InputThread, WheelTable) {
  struct Case {
    const char* what;
    float dx, dy;
    std::vector<Call> calls;
    // 120 per notch, positive for forward and for right. It takes 64 bits because a saturated
    // scroll times 120 no longer fits in 32.
    std::vector<int64_t> wheel_data;
  };
  const auto V = ScrollAxis::Vertical;
  const auto H = ScrollAxis::Horizontal;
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
    // An axis without movement has no value at all, which differs from a scroll of 0. Adding the
    // two flags gives the number of calls to expect.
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

// Both axes come from one event, and the first failure ends that event: the horizontal scroll is
// not tried and there is a single warning.
TEST(InputThread, FailedVerticalScrollSkipsTheHorizontalOne) {
  Harness h;
  h.clock = ScriptedClock{{Clock::time_point{}}};
  h.log->set_failure([](const InputCall& c) -> InputStatus {
    if (c.op == InputCall::Op::Scroll && c.axis == ScrollAxis::Vertical) {
      return InputError{InputError::Kind::Simulate, "rueda"};
    }
    return std::nullopt;
  });
  log::Capture cap;
  h.run({InputMsg::Wheel{3, 3}});
  // The log records a call even when the hook refuses it, so the failed scroll is the one listed.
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
  // The loop goes through the numeric values in order, so a key moved or inserted in InputKey
  // without its counterpart in the table fails here with its index.
  for (uint32_t i = 0; i < kInputKeys; ++i) EXPECT_EQ(facility_key(static_cast<InputKey>(i)), expected[i]) << i;

  Harness h;
  log::Capture cap;
  // Eleven events, nine calls: the empty text and the reserved message reach neither the facility
  // nor the log of warnings.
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

// Shift and the right button go up during the session, so the end has only the left button,
// Control and Meta to release. Buttons come first and then the keys, last pressed first, as with
// an explicit ReleaseHeldInput.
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
  // Seven calls for the seven events and three releases added at the end, which start at position
  // 7.
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(std::vector<Call>(calls.begin() + 7, calls.end()),
            (std::vector<Call>{Call::release(PointerButton::Left), Call::release(Key::Control),
                               Call::release(Key::Meta)}));
  EXPECT_TRUE(h.log->held_keys().empty());
  EXPECT_TRUE(h.log->held_buttons().empty());
  // All of it before the facility's instance was released, and only once.
  EXPECT_EQ(h.log->created(), 1u);
  EXPECT_EQ(h.log->destroyed(), 1u);
  // The number of calls seen when the instance was destroyed equals the total, so no release came
  // too late to reach the facility.
  EXPECT_EQ(h.log->calls_at_destruction(), calls.size());
}

TEST(InputThread, NothingHeldNothingReleased) {
  Harness h;
  // A press the facility refused holds nothing.
  h.log->set_failure([](const InputCall& c) -> InputStatus {
    // Only Alt is refused. Its press is still recorded as a call, yet it must not enter the list
    // of held keys, or an unmatched release would follow at the end.
    if (c.op == InputCall::Op::Key && c.key == Key::Alt) return InputError{InputError::Kind::Simulate, "no"};
    return std::nullopt;
  });
  h.clock = ScriptedClock{{Clock::time_point{}}};
  log::Capture cap;
  h.run({InputMsg::Key{InputKey::Alt, true}, InputMsg::Key{InputKey::Tab, true}, InputMsg::Key{InputKey::Tab, false}});
  EXPECT_EQ(h.log->calls(),
            (std::vector<Call>{Call::press(Key::Alt), Call::press(Key::Tab), Call::release(Key::Tab)}));
}

TEST(InputThread, EveryEventWakesTheVideoThread) {
  // Each row is a complete event list for one run, made of an event that injects nothing or whose
  // injection fails. The explicit length 3 keeps the NUL inside the text.
  const std::vector<InputEvent> noops[] = {
      {InputMsg::Reserved{0}},
      {ReleaseHeldInput{}},
      {InputMsg::Wheel{0, 0}},
      {InputMsg::Text{""}},
      {InputMsg::Text{std::string("a\0b", 3)}},  // refused by the facility, still a wake-up
  };
  for (const auto& events : noops) {
    Harness h;
    h.clock = ScriptedClock{{Clock::time_point{}}};
    log::Capture cap;
    h.run(events);
    EXPECT_TRUE(h.send->input_pending);
    // The deadline is already due, so true can only come from the pending mark. The wait also
    // consumes that mark, which the next line checks.
    EXPECT_TRUE(h.send->wait_input_until(Clock::now()));
    EXPECT_FALSE(h.send->input_pending);
  }

  // On its own thread, each event wakes a waiting video thread.
  Harness h;
  auto [tx, rx] = blocking_queue<InputEvent>();
  InputThreadOptions opts;
  opts.injector = fake_input_injector_factory(h.log);
  opts.monitor_source = h.monitor_source;
  std::thread t = spawn_input_thread(std::move(rx), h.settings, h.send, std::move(opts));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tx.push(InputMsg::Reserved{1}));
    // Waiting after every push gives each event a wake-up of its own; three pushes in a row could
    // merge into one mark. The 60 s are only an upper limit for a failing run.
    EXPECT_TRUE(h.send->wait_input_until(Clock::now() + 60s));
  }
  tx.reset();  // the last sender gone: the thread ends
  t.join();
  EXPECT_EQ(h.log->destroyed(), 1u);
}

// The interval runs from the last line written, not from the last failure, and exactly 3 s is
// enough. Failures at 0 to 900 ms give one line and nine suppressed. The one at 3 s reports those
// 9, the one at 3.5 s is suppressed, and the one at 6 s reports 1.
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
  // One event per scripted instant. The match relies on each failure reading the clock once, so an
  // extra reading per event would shift the expected lines.
  std::vector<InputEvent> events(13, InputMsg::MouseMove{0.5f, 0.5f});
  h.run(events);
  EXPECT_EQ(h.log->failure_count(), 13u);
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The error text is quoted with its inner quotes escaped, hence the doubled escapes. The line
  // break added to each number below makes it match as a whole, so that 1 cannot pass for 10.
  const std::string head =
      " WARN tarvo_host::input: fallo al inyectar input (¿el Soporte necesita ejecutarse como administrador?) "
      "error=Simulate(\"XTestFakeMotionEvent: \\\"BadValue\\\"\") suprimidos=";
  EXPECT_NE(lines[0].find(head + "0\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(head + "9\n"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(head + "1\n"), std::string::npos) << lines[2];
}

// The count must restart when a line falls due, even if the filter then drops it. Otherwise
// suppressed failures would pile up for as long as warnings are switched off.
TEST(InputThread, ThrottleResetsEvenWhenWarningsAreFilteredOut) {
  log::Capture cap(log::Filter({{"", log::Level::Error}}));
  // Four instants for four reports: the first falls due, 1 s is within the interval, 3 s is due
  // again, and 4 s is only 1 s after that.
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
  auto [tx, rx] = blocking_queue<InputEvent>();
  ASSERT_TRUE(tx.push(InputMsg::MouseMove{0, 0}));
  ASSERT_TRUE(tx.push(InputMsg::Reserved{0}));
  tx.reset();
  auto send = std::make_shared<SendState>();
  InputThreadOptions opts;
  // A factory returns either an instance or an error. This one always gives the error, so the
  // thread has no facility at any point.
  opts.injector = []() -> std::variant<std::unique_ptr<InputInjector>, InputError> {
    return InputError{InputError::Kind::Establish, "no hay display X11: DISPLAY no está definido"};
  };
  opts.monitor_source = std::make_shared<VirtualMonitorSource>();
  log::Capture cap;
  input_thread(std::move(rx), std::make_shared<VideoSettings>(), send, std::move(opts));
  // The reason for the failed creation is reported as if the injection itself had failed, through
  // the same warning and with the same count of suppressed ones.
  EXPECT_EQ(cap.count("fallo al inyectar input"), 1u);
  EXPECT_TRUE(cap.contains({"error=Establish(\"no hay display X11: DISPLAY no está definido\")", "suprimidos=0"}));
  // The video thread is woken even though nothing could be injected.
  EXPECT_TRUE(send->input_pending);
}

// ---------------------------------------------------------------------------
// The input thread on the real facility, against a private X server

class InputThreadOnX : public test::XvfbTest {
 protected:
  // The size sets the numbers of the test below: 1024 x 768 is the whole screen that the fractions
  // are applied to.
  test::XvfbOptions options() const override {
    test::XvfbOptions o;
    o.width = 1024;
    o.height = 768;
    return o;
  }
};

std::pair<int, int> pointer(Display* d) {
  Window root_ret = 0;
  Window child = 0;
  int rx = 0;
  int ry = 0;
  int wx = 0;
  int wy = 0;
  unsigned m = 0;
  // Only the position relative to the root window is of use; Xlib wants somewhere to store the
  // other results too.
  XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &m);
  return {rx, ry};
}

TEST_F(InputThreadOnX, MapsOntoTheRealMonitor) {
  auto settings = std::make_shared<VideoSettings>();
  auto send = std::make_shared<SendState>();
  auto [tx, rx] = blocking_queue<InputEvent>();
  ASSERT_TRUE(tx.push(InputMsg::MouseMove{0.5f, 0.25f}));
  // With the one event queued and no sender left, input_thread() handles it and returns on this
  // thread.
  tx.reset();
  InputThreadOptions opts;  // XTest on DISPLAY
  opts.monitor_source = std::make_shared<XrandrMonitorSource>();
  log::Capture cap;
  input_thread(std::move(rx), settings, send, std::move(opts));
  EXPECT_TRUE(cap.lines().empty());
  // A separate connection to the same server, so the position read is the server's own and not
  // something the facility remembers.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // Half of 1024 is 512 and a quarter of 768 is 192.
  EXPECT_EQ(pointer(d), std::make_pair(512, 192));
  XCloseDisplay(d);
}

}  // namespace
}  // namespace tarvo
