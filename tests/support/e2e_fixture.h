#pragma once
// A host under test for end-to-end tests, in two layers.
//
// E2EBase is everything of a host under test but the host itself: a private
// Xvfb per test suite, temporary PROGRAMDATA / APPDATA / TEMP / HOME,
// host.json with the verifier of a known password and the test server's
// public key, the signalling test server, a capability-token signer and the
// viewers' WebRTC stack. A test that runs the host elsewhere (the real
// executable as a child process) derives from it and fills in `link` once
// that host has registered.
//
// HostE2ETest adds the host loop in this process, on a multi-threaded run
// time, registered with the server. Viewers (tests/support/test_viewer.h)
// are made from it and play the technician's side through the HostLink.
//
//   class MyE2E : public test::HostE2ETest {};
//   TEST_F(MyE2E, Something) {
//     auto v = make_viewer("s-1");
//     ASSERT_NO_FATAL_FAILURE(open_and_bind(*v, token("s-1")));
//     ...
//   }
//
// A suite that needs another screen hides SetUpTestSuite:
//   static void SetUpTestSuite() { start_suite_xvfb(800, 600); }
//
// HostE2ETest's TearDown ends the host loop and then waits until every
// thread the sessions started has ended, so nothing still talks to the
// suite's X server when it goes away at the end of the suite.
//
// Also here: a small X client for checks of what reached the desktop (the
// pointer's place, the events a window of the test receives). It keeps
// Xlib's headers to itself, whose macros (None, Bool, Status, ...) clash
// with names of the rest of the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/async.h"
#include "host/session/session.h"
#include "proto/config_msg.h"
#include "proto/messages.h"
#include "proto/token.h"
#include "rtc/rtc.h"
#include "tests/support/scratch.h"
#include "tests/support/test_viewer.h"
#include "tests/support/ws_test_server.h"
#include "tests/support/xvfb.h"

namespace tarvo::test {

using namespace std::chrono_literals;

inline constexpr const char* kE2EPassword = "K7PQ3MXW9RTA";
inline constexpr const char* kE2EDevice = "555000111";
inline constexpr const char* kE2EOperator = "Ana Técnica";

// A viewer that opens `labels` and authenticates only when told to.
ViewerOptions manual_auth_options(std::vector<std::string> labels = viewer_channel_labels());

// Everything of a host under test but the host (see the top of this file).
class E2EBase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_suite_xvfb(1280, 800); }
  static void TearDownTestSuite() { stop_suite_xvfb(); }
  // False when the server could not be started (SetUp then fails, saying
  // why).
  static bool start_suite_xvfb(uint32_t width, uint32_t height);
  static void stop_suite_xvfb();
  static XvfbServer& xvfb() { return *xvfb_; }

  void SetUp() override;

  // A capability token for `session` on the test device.
  std::string token(const std::string& session, CapFlags caps = CapTokenSigner::all_caps(),
                    std::string operator_name = kE2EOperator) const;
  // A viewer for `session` (with kE2EPassword unless `options` names another),
  // talking to the host through `link`.
  std::unique_ptr<TestViewer> make_viewer(const std::string& session, ViewerOptions options = {});
  // The offer accepted and every channel of the viewer open.
  void open(TestViewer& viewer, const std::string& caps_token);
  // open(), then the authentication and binding completed.
  void open_and_bind(TestViewer& viewer, const std::string& caps_token);

  // The index of monitor `name` in the first monitor list the host sent the
  // viewer, once one has come; none when the list lacks it or none came.
  static std::optional<uint32_t> monitor_index(const TestViewer& viewer, const std::string& name);

  // Sends ConfigMsg::Ping with a fresh value on `config` and waits for the
  // host's Pong of that value: the host has taken in what the viewer sent
  // before it.
  bool config_round_trip(TestViewer& viewer);

  // For a test that runs a host in this process: makes the host's WebRTC
  // stack and records the thread count once it has settled; then
  // wait_for_host_threads, after the host has ended, waits until its sessions
  // and every thread they started are gone, so that none outlives the test
  // (or talks to the suite's X server after it went away).
  void settle_host_threads();
  void wait_for_host_threads();
  // No session is registered as active and no authentication task runs.
  static bool no_sessions_left();

  ScratchDir dir;
  ScopedEnv env;
  WsTestServer server;
  CapTokenSigner signer;
  Bytes stored_salt;
  std::shared_ptr<rtc::Factory> factory;  // the viewers' stack
  std::unique_ptr<HostLink> link;         // the server's side of the host's connection

 private:
  static inline std::unique_ptr<XvfbServer> xvfb_;
  static inline std::string xvfb_error_;

  uint32_t next_ping_ = 0x5e000000;
  int thread_baseline_ = -1;
};

// E2EBase with the host loop running in this process and registered.
class HostE2ETest : public E2EBase {
 protected:
  void SetUp() override;
  void TearDown() override;

  // What the host loop builds its sessions with (the defaults: metrics every
  // 400 ms, keep-alive every 250 ms, the real input facility and monitors).
  virtual SessionOptions session_options() const;

  std::unique_ptr<Runtime> rt;
  std::future<Status> loop;
};

// ---------------------------------------------------------------------------
// X checks (on the display that DISPLAY names)

// The pointer's place on the root window; none when the display cannot be
// read.
std::optional<std::pair<int, int>> x_pointer_position();
// Puts the pointer at (x, y) of the root window, bypassing the host.
void x_warp_pointer(int x, int y);
// "x,y", or "unknown".
std::string x_pointer_text();
// The modifier and button mask the X server reports for the pointer (as in
// XWindowEvent::state); none when the display cannot be read.
std::optional<unsigned> x_pointer_mask();
// Whether any keycode of the current keyboard mapping types `keysym`; none
// when the display cannot be read.
std::optional<bool> x_keysym_mapped(unsigned long keysym);

// One input event as a window of the test received it.
struct XWindowEvent {
  enum class Kind { Enter, Motion, ButtonDown, ButtonUp, KeyDown, KeyUp };
  Kind kind = Kind::Motion;
  int x = 0;  // the pointer in window coordinates
  int y = 0;
  unsigned state = 0;   // the modifier and button mask before the event
  unsigned button = 0;  // button events: the X button (1 left, 2 middle, 3 right, 4-7 wheel)
  // Key events: the keysym and the bytes XLookupString gave for the key
  // with the event's modifiers, in the client's mapping at that point of the
  // event stream.
  unsigned long keysym = 0;
  std::string lookup;
};
const char* x_event_kind_name(XWindowEvent::Kind kind);
std::string describe(const std::vector<XWindowEvent>& events);

// Modifier masks of XWindowEvent::state.
inline constexpr unsigned kXShiftMask = 1u << 0;
inline constexpr unsigned kXControlMask = 1u << 2;
inline constexpr unsigned kXButton1Mask = 1u << 8;

// A top-level window on its own X connection, mapped without a window
// manager (override-redirect) at a given place of the root window, holding
// the keyboard focus, that records its pointer and key events. It follows
// the server's keyboard mapping changes in stream order, as a well-behaved
// client does, so each key event is looked up in the mapping that was in
// force when it was sent.
class XProbeWindow {
 public:
  static Result<std::unique_ptr<XProbeWindow>> open(int x, int y, int width, int height);
  ~XProbeWindow();
  XProbeWindow(const XProbeWindow&) = delete;
  XProbeWindow& operator=(const XProbeWindow&) = delete;

  // Every event received so far, in order (reads what the server has sent).
  std::vector<XWindowEvent> events();
  std::vector<XWindowEvent> events_of(XWindowEvent::Kind kind);
  // The text of the key presses so far, in UTF-8: each key press's
  // keysym as a character (keysyms without one are left out).
  std::string typed_text();

  struct Impl;

 private:
  explicit XProbeWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The character a keysym types, in UTF-8; empty for keysyms without one.
std::string keysym_utf8(unsigned long keysym);

// Keysyms the tests name.
inline constexpr unsigned long kXKReturn = 0xff0d;
inline constexpr unsigned long kXKEscape = 0xff1b;
inline constexpr unsigned long kXKTab = 0xff09;
inline constexpr unsigned long kXKF5 = 0xffc2;
inline constexpr unsigned long kXKShiftL = 0xffe1;

}  // namespace tarvo::test
