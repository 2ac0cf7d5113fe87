// The viewer's mouse and keyboard input through a whole session: the test
// viewer sends InputMsg values on `control` over a real WebRTC connection
// to the host loop in this process, whose input thread injects them with
// XTest into a private Xvfb. What reached the desktop is read back from the
// X server: the pointer's place, and the events a window of the test
// receives. Run inside a private network namespace with only lo up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "host/channels/control_channel.h"
#include "host/input/input_thread.h"
#include "host/session/session_state.h"
#include "platform/monitors.h"
#include "platform/x11/randr_monitors.h"
#include "proto/input_msg.h"
#include "tests/support/e2e_fixture.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::AuthStage;
using test::CapTokenSigner;
using test::eventually;
using test::TestViewer;
using test::x_pointer_position;
using test::x_pointer_text;
using test::x_warp_pointer;
using test::XProbeWindow;
using test::XWindowEvent;
using Kind = XWindowEvent::Kind;

constexpr int kScreenW = 1280;
constexpr int kScreenH = 800;
constexpr const char* kViewOnlyLog = "sesión de solo-observación: el input del viewer será ignorado";
constexpr const char* kInjectFailureLog = "fallo al inyectar input";

std::pair<int, int> px(int x, int y) { return {x, y}; }

// The single Xvfb monitor of the suite, 1280 x 800 at (0, 0).
class InputE2E : public test::HostE2ETest {
 protected:
  static void SetUpTestSuite() { start_suite_xvfb(kScreenW, kScreenH); }

  std::unique_ptr<TestViewer> bound_viewer(const std::string& session, CapFlags caps = CapTokenSigner::all_caps()) {
    auto v = make_viewer(session);
    open_and_bind(*v, token(session, caps));
    return v;
  }

  // A window of the test at (x, y), the pointer parked outside it first so
  // that only the host's input can bring it in.
  std::unique_ptr<XProbeWindow> probe(int x, int y, int w, int h) {
    x_warp_pointer(5, 5);
    auto win = XProbeWindow::open(x, y, w, h);
    EXPECT_TRUE(win) << win.error().display();
    return win ? std::move(*win) : nullptr;
  }

  // Sends a MouseMove and waits for the X pointer to get to `expected`.
  ::testing::AssertionResult move_to(TestViewer& v, float x, float y, std::pair<int, int> expected) {
    if (!v.send_input(InputMsg::MouseMove{x, y})) return ::testing::AssertionFailure() << "send failed";
    if (eventually([&] { return x_pointer_position() == expected; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "move (" << x << ", " << y << "): pointer at " << x_pointer_text()
                                         << ", expected " << expected.first << "," << expected.second;
  }

  static bool send_all(TestViewer& v, const std::vector<InputMsg>& msgs) {
    for (const auto& m : msgs) {
      if (!v.send_input(m)) return false;
    }
    return true;
  }
};

// One input of each kind (a move to (x, y), a left click, two wheel
// notches up, Enter, the text "no"), for the cases in which none of it may
// arrive.
std::vector<InputMsg> every_kind_of_input(float x, float y) {
  return {InputMsg::MouseMove{x, y},
          InputMsg::Button{MouseButton::Left, true},
          InputMsg::Button{MouseButton::Left, false},
          InputMsg::Wheel{0, 2},
          InputMsg::Key{InputKey::Enter, true},
          InputMsg::Key{InputKey::Enter, false},
          InputMsg::Text{"no"}};
}

TEST_F(InputE2E, PointerMovesLandOnTheMonitorPixelsTheViewerPointsAt) {
  log::Capture cap;
  auto v = bound_viewer("s-move");
  ASSERT_FALSE(HasFatalFailure());
  x_warp_pointer(5, 5);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, y;
    std::pair<int, int> expected;
  };
  // In order; each place differs from the one before it.
  const std::vector<Case> cases = {
      {0.25f, 0.75f, px(320, 600)},
      {0.0f, 0.0f, px(0, 0)},
      {0.5f, 0.5f, px(640, 400)},
      // 1 is one pixel beyond the monitor; the X server keeps the pointer on
      // the screen's last pixel.
      {1.0f, 1.0f, px(kScreenW - 1, kScreenH - 1)},
      {-0.5f, 2.0f, px(0, kScreenH - 1)},  // clamped to 0..1
      {nan, 0.1f, px(0, 80)},               // NaN counts as 0
      {0.999f, nan, px(1278, 0)},           // 1278.72 truncated
      {0.25f, 0.75f, px(320, 600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
    EXPECT_TRUE(move_to(*v, c.x, c.y, c.expected));
  }
  EXPECT_FALSE(cap.contains({kViewOnlyLog}));
  EXPECT_FALSE(cap.contains({kInjectFailureLog}));
}

TEST_F(InputE2E, ButtonsAndTheWheelReachTheWindowUnderThePointer) {
  log::Capture cap;
  auto win = probe(100, 100, 400, 300);
  ASSERT_NE(win, nullptr);
  auto v = bound_viewer("s-click");
  ASSERT_FALSE(HasFatalFailure());
  // (0.25, 0.25) is (320, 200) of the screen, (220, 100) of the window.
  ASSERT_TRUE(move_to(*v, 0.25f, 0.25f, px(320, 200)));

  struct Case {
    const char* name;
    std::vector<InputMsg> input;
    std::vector<unsigned> x_buttons;  // the press-release pairs the window sees
  };
  const std::vector<Case> cases = {
      {"left", {InputMsg::Button{MouseButton::Left, true}, InputMsg::Button{MouseButton::Left, false}}, {1}},
      {"right", {InputMsg::Button{MouseButton::Right, true}, InputMsg::Button{MouseButton::Right, false}}, {3}},
      {"middle", {InputMsg::Button{MouseButton::Middle, true}, InputMsg::Button{MouseButton::Middle, false}}, {2}},
      // A positive dy turns the wheel away from the user: up, two notches.
      {"wheel up 2.9", {InputMsg::Wheel{0, 2.9f}}, {4, 4}},
      {"wheel down 1", {InputMsg::Wheel{0, -1}}, {5}},
      {"tilt left 1.5", {InputMsg::Wheel{-1.5f, 0}}, {6}},
      {"tilt right 1, down 1", {InputMsg::Wheel{1, -1}}, {5, 7}},
  };
  size_t presses = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(send_all(*v, c.input));
    presses += c.x_buttons.size();
    ASSERT_TRUE(eventually([&] { return win->events_of(Kind::ButtonUp).size() >= presses; }))
        << describe(win->events());
    const auto all = win->events();
    std::vector<XWindowEvent> buttons;
    for (const auto& e : all) {
      if (e.kind == Kind::ButtonDown || e.kind == Kind::ButtonUp) buttons.push_back(e);
    }
    ASSERT_EQ(buttons.size(), 2 * presses) << describe(all);
    for (size_t i = 0; i < c.x_buttons.size(); ++i) {
      const auto& press = buttons[2 * (presses - c.x_buttons.size() + i)];
      const auto& release = buttons[2 * (presses - c.x_buttons.size() + i) + 1];
      EXPECT_EQ(press.kind, Kind::ButtonDown);
      EXPECT_EQ(release.kind, Kind::ButtonUp);
      EXPECT_EQ(press.button, c.x_buttons[i]);
      EXPECT_EQ(release.button, c.x_buttons[i]);
      EXPECT_EQ(std::make_pair(press.x, press.y), px(220, 100));
    }
  }

  // A held button is held across a move: a drag.
  ASSERT_TRUE(v->send_input(InputMsg::Button{MouseButton::Left, true}));
  ASSERT_TRUE(move_to(*v, 0.3125f, 0.375f, px(400, 300)));
  ASSERT_TRUE(v->send_input(InputMsg::Button{MouseButton::Left, false}));
  ASSERT_TRUE(eventually([&] { return win->events_of(Kind::ButtonUp).size() == presses + 1; }))
      << describe(win->events());
  const auto release = win->events_of(Kind::ButtonUp).back();
  EXPECT_EQ(release.button, 1u);
  EXPECT_EQ(std::make_pair(release.x, release.y), px(300, 200));
  EXPECT_NE(release.state & (1u << 8), 0u) << "Button1Mask while dragging";
  EXPECT_FALSE(cap.contains({kInjectFailureLog}));
}

TEST_F(InputE2E, TypedTextAndKeysReachTheFocusedWindow) {
  log::Capture cap;
  auto win = probe(100, 100, 400, 300);
  ASSERT_NE(win, nullptr);
  auto v = bound_viewer("s-keys");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(move_to(*v, 0.25f, 0.25f, px(320, 200)));

  // Plain ASCII, shifted characters and characters the US layout of Xvfb
  // has no key for: each is typed as itself.
  const std::string text = "Hola, Núñez! (1+1=2) ¿€?";
  ASSERT_TRUE(v->send_input(InputMsg::Text{text}));
  ASSERT_TRUE(eventually([&] { return win->typed_text() == text; }))
      << "typed \"" << win->typed_text() << "\"; " << describe(win->events());
  // XLookupString gives the ASCII characters themselves.
  std::string ascii;
  for (const auto& e : win->events_of(Kind::KeyDown)) {
    if (e.keysym >= 0x20 && e.keysym < 0x7f) {
      EXPECT_EQ(e.lookup, std::string(1, static_cast<char>(e.keysym)));
      ascii += e.lookup;
    }
  }
  EXPECT_EQ(ascii, "Hola, Nez! (1+1=2) ?");
  // Every key typed was released again.
  EXPECT_EQ(win->events_of(Kind::KeyDown).size(), win->events_of(Kind::KeyUp).size());

  // Named keys, and a shortcut composed from separate press and release
  // events: Control held while "c" is typed.
  const size_t before = win->events_of(Kind::KeyDown).size();
  ASSERT_TRUE(send_all(*v, {InputMsg::Key{InputKey::Enter, true}, InputMsg::Key{InputKey::Enter, false},
                            InputMsg::Key{InputKey::Escape, true}, InputMsg::Key{InputKey::Escape, false},
                            InputMsg::Key{InputKey::F5, true}, InputMsg::Key{InputKey::F5, false},
                            InputMsg::Key{InputKey::Control, true}, InputMsg::Text{"c"},
                            InputMsg::Key{InputKey::Control, false}}));
  ASSERT_TRUE(eventually([&] { return win->events_of(Kind::KeyUp).size() >= before + 5; }))
      << describe(win->events());
  const auto presses = win->events_of(Kind::KeyDown);
  ASSERT_EQ(presses.size(), before + 5) << describe(win->events());
  EXPECT_EQ(presses[before].keysym, test::kXKReturn);
  EXPECT_EQ(presses[before].lookup, "\r");
  EXPECT_EQ(presses[before + 1].keysym, test::kXKEscape);
  EXPECT_EQ(presses[before + 2].keysym, test::kXKF5);
  const auto& c = presses[before + 4];
  EXPECT_EQ(c.keysym, static_cast<unsigned long>('c'));
  EXPECT_NE(c.state & test::kXControlMask, 0u) << "Control was not held for the c";
  EXPECT_EQ(presses[before + 1].state & test::kXControlMask, 0u);
  EXPECT_FALSE(cap.contains({kInjectFailureLog}));
}

TEST_F(InputE2E, ViewOnlySessionDropsEveryInput) {
  log::Capture cap;
  auto win = probe(100, 100, 400, 300);
  ASSERT_NE(win, nullptr);
  x_warp_pointer(10, 10);
  CapFlags caps = CapTokenSigner::all_caps();
  caps.control = false;
  auto v = bound_viewer("s-view", caps);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return !v->config_of<ConfigMsg::Monitors>().empty(); }))
      << "the config channel does not serve the authenticated session";

  // Into the window, a click, the wheel, a key and a text.
  ASSERT_TRUE(send_all(*v, every_kind_of_input(0.25f, 0.25f)));
  // Once the host answers a later ping, it has handled the input before it.
  ASSERT_TRUE(config_round_trip(*v));
  ASSERT_TRUE(config_round_trip(*v));
  EXPECT_EQ(x_pointer_position(), px(10, 10));
  EXPECT_TRUE(win->events().empty()) << describe(win->events());
  EXPECT_EQ(cap.count(kViewOnlyLog), 1u);
  EXPECT_TRUE(v->all_open()) << "dropping input does not end the session";
}

TEST_F(InputE2E, InputBeforeAuthenticationIsDroppedNotDeferred) {
  struct Case {
    const char* name;
    const char* password;  // the viewer's; the host's is kE2EPassword
  };
  const std::vector<Case> cases = {{"authenticated later", test::kE2EPassword},
                                   {"wrong password", "ZZZZZZZZZZZZ"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    auto win = probe(100, 100, 400, 300);
    ASSERT_NE(win, nullptr);
    x_warp_pointer(10, 10);
    const std::string session = "s-early-" + std::to_string(n++);
    auto o = test::manual_auth_options();
    o.password = c.password;
    auto v = make_viewer(session, std::move(o));
    ASSERT_NO_FATAL_FAILURE(open(*v, token(session)));

    // The channels are open, the SRP exchange has not begun.
    ASSERT_TRUE(send_all(*v, every_kind_of_input(0.25f, 0.25f)));
    ASSERT_TRUE(config_round_trip(*v));
    EXPECT_EQ(x_pointer_position(), px(10, 10));
    EXPECT_TRUE(win->events().empty()) << describe(win->events());

    v->authenticate();
    if (std::string(c.password) != test::kE2EPassword) {
      ASSERT_EQ(v->wait_auth_settled(), AuthStage::Refused);
      // Refused: the session goes on, unauthenticated, and its input is
      // still dropped.
      ASSERT_TRUE(send_all(*v, every_kind_of_input(0.25f, 0.25f)));
      ASSERT_TRUE(config_round_trip(*v));
      ASSERT_TRUE(config_round_trip(*v));
      EXPECT_EQ(x_pointer_position(), px(10, 10));
      EXPECT_TRUE(win->events().empty()) << describe(win->events());
      EXPECT_TRUE(v->all_open());
      continue;
    }
    ASSERT_TRUE(v->wait_auth(AuthStage::Bound)) << test::auth_stage_name(v->auth_stage());
    // The control channel keeps its order: once a move sent now has landed
    // (outside the window), everything sent before it was handled, and
    // none of it was held back for after the authentication.
    ASSERT_TRUE(move_to(*v, 0.9f, 0.9f, px(1152, 720)));
    EXPECT_TRUE(win->events().empty()) << describe(win->events());

    // The same input now takes effect.
    ASSERT_TRUE(send_all(*v, every_kind_of_input(0.25f, 0.25f)));
    EXPECT_TRUE(eventually([&] { return win->typed_text() == "no"; })) << describe(win->events());
    EXPECT_EQ(x_pointer_position(), px(320, 200));
    const auto buttons = win->events_of(Kind::ButtonDown);
    ASSERT_EQ(buttons.size(), 3u) << describe(win->events());  // left, two wheel notches
    EXPECT_EQ(buttons[0].button, 1u);
    EXPECT_EQ(buttons[1].button, 4u);
    EXPECT_EQ(buttons[2].button, 4u);
    EXPECT_FALSE(cap.contains({kInjectFailureLog}));
  }
}

// What the viewer left pressed is let go when it goes, whichever way it
// goes, and the spare keycode its typing mapped is put back to empty.
TEST_F(InputE2E, WhatTheViewerHoldsIsLetGoWhenItLeaves) {
  // "ł" is on no key of the server's layout: typing it maps a spare keycode.
  constexpr unsigned long kLstrokeKeysym = 0x1000142;
  const unsigned held = test::kXShiftMask | test::kXButton1Mask;
  auto mask = [] { return test::x_pointer_mask().value_or(~0u); };
  enum class Leave { ControlChannel, Connection, NewerSession };
  struct Case {
    const char* name;
    const char* session;
    Leave leave;
  };
  const Case cases[] = {
      {"its control channel closes", "s-held-control", Leave::ControlChannel},
      {"it closes its connection", "s-held-pc", Leave::Connection},
      {"a newer session replaces it", "s-held-old", Leave::NewerSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = bound_viewer(c.session);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(move_to(*v, 0.5f, 0.5f, px(640, 400)));
    ASSERT_TRUE(send_all(*v, {InputMsg::Key{InputKey::Shift, true}, InputMsg::Button{MouseButton::Left, true},
                              InputMsg::Text{"ł"}}));
    ASSERT_TRUE(eventually([&] { return (mask() & held) == held && test::x_keysym_mapped(kLstrokeKeysym) == true; }))
        << "mask " << mask();
    std::unique_ptr<TestViewer> newer;
    switch (c.leave) {
      case Leave::ControlChannel: v->close_channel("control"); break;
      case Leave::Connection: v->close(); break;
      case Leave::NewerSession: newer = bound_viewer("s-held-new"); break;
    }
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(eventually([&] { return (mask() & held) == 0; })) << "mask " << mask();
    EXPECT_TRUE(eventually([&] { return test::x_keysym_mapped(kLstrokeKeysym) == false; }));
    if (c.leave == Leave::ControlChannel) {
      // Without its control channel the session goes on.
      EXPECT_TRUE(config_round_trip(*v));
      EXPECT_TRUE(session_registered(c.session));
    } else {
      EXPECT_TRUE(eventually([&] { return !session_registered(c.session); }));
    }
  }
}

// Splits the screen into two monitors for its session, and back afterwards.
TEST_F(InputE2E, PointerMovesFollowTheMonitorTheViewerSelects) {
  // Left half not primary, right half primary; the input thread takes its
  // snapshot when the session starts, so the layout comes first.
  ASSERT_TRUE(xvfb().add_monitor("E2E-IN-IZQ", 0, 0, 640, 800, false, true));
  ASSERT_TRUE(xvfb().add_monitor("E2E-IN-DER", 640, 0, 640, 800, true));
  struct Cleanup {
    ~Cleanup() {
      (void)xvfb().remove_monitor("E2E-IN-IZQ");
      (void)xvfb().remove_monitor("E2E-IN-DER");
    }
  } cleanup;

  auto v = bound_viewer("s-monitor");
  ASSERT_FALSE(HasFatalFailure());
  const std::optional<uint32_t> left = monitor_index(*v, "E2E-IN-IZQ");
  ASSERT_TRUE(left) << "the host's monitor list lacks the left monitor";
  x_warp_pointer(5, 5);

  struct Step {
    const char* name;
    std::optional<uint32_t> select;  // ConfigMsg::SelectMonitor first
    float x, y;
    std::pair<int, int> expected;
  };
  const std::vector<Step> steps = {
      {"none selected: the primary", std::nullopt, 0.5f, 0.5f, px(960, 400)},
      {"the left one", *left, 0.5f, 0.5f, px(320, 400)},
      {"an index beyond the list keeps the last", 7u, 0.25f, 0.25f, px(160, 200)},
      {"-1: the primary again", 0xffffffffu, 0.25f, 0.25f, px(800, 200)},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.select) {
      ASSERT_TRUE(v->send_config(ConfigMsg::SelectMonitor{*s.select}));
      // The config channel keeps its order: the selection is in place once
      // a later ping is answered.
      ASSERT_TRUE(config_round_trip(*v));
    }
    EXPECT_TRUE(move_to(*v, s.x, s.y, s.expected));
  }
}

// A wide screen whose monitor changes size during the session.
class InputLayoutE2E : public InputE2E {
 protected:
  static void SetUpTestSuite() { start_suite_xvfb(2560, 800); }

  // Sends the same move until the X pointer gets to `expected`: the host
  // takes in a new layout within a moment, not at a given event.
  ::testing::AssertionResult move_until(TestViewer& v, float x, float y, std::pair<int, int> expected) {
    if (eventually([&] { return v.send_input(InputMsg::MouseMove{x, y}) && x_pointer_position() == expected; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "pointer at " << x_pointer_text() << ", expected " << expected.first
                                         << "," << expected.second;
  }
};

TEST_F(InputLayoutE2E, ThePointerFollowsTheMonitorWhenItChangesSize) {
  struct Cleanup {
    ~Cleanup() { (void)xvfb().remove_monitor("E2E-IN-ESTRECHO"); }
  } cleanup;
  auto v = bound_viewer("s-resize");
  ASSERT_FALSE(HasFatalFailure());
  x_warp_pointer(5, 5);
  ASSERT_TRUE(move_to(*v, 0.5f, 0.5f, px(1280, 400)));
  // The screen's one output now shows a 1280 x 720 monitor.
  ASSERT_TRUE(xvfb().add_monitor("E2E-IN-ESTRECHO", 0, 0, 1280, 720, true, true));
  EXPECT_TRUE(move_until(*v, 0.5f, 0.5f, px(640, 360)));
  EXPECT_TRUE(move_to(*v, 0.25f, 0.25f, px(320, 180)));
}

// At every session start the input thread takes its monitor snapshot while
// the video thread sets up its capturer and the config channel lists the
// monitors, each through XrandrMonitorSource on a thread of its own; sessions
// must start without harm to the process. Run in a child process (a death
// test), where a corrupted heap ends only the child.
TEST(InputE2EMonitorSnapshot, SnapshotsOnSeveralThreadsAtOnceLeaveTheProcessWhole) {
  // Forked at the statement, so the child uses the server started here.
  struct Style {
    std::string saved = GTEST_FLAG_GET(death_test_style);
    Style() { GTEST_FLAG_SET(death_test_style, "fast"); }
    ~Style() { GTEST_FLAG_SET(death_test_style, saved); }
  } style;
  auto x = test::XvfbServer::start(640, 480);
  ASSERT_TRUE(x) << x.error().display();
  EXPECT_EXIT(
      {
        ::alarm(120);  // a child that hangs fails too
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([] {
            XrandrMonitorSource monitor_source;
            for (int i = 0; i < 200; ++i) (void)take_monitor_snapshot(monitor_source);
          });
        }
        for (auto& t : threads) t.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvo
