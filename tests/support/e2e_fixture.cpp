/*
 * Runs the host loop inside the test process against a test signalling server and a virtual X
 * display, and connects viewers to it. The suite's X server must be up before E2EBase::SetUp,
 * which prepares the sandbox and the viewers' factory; HostE2ETest::SetUp then records a thread
 * baseline, starts the loop and answers its registration. Teardown goes the other way, from
 * closing the link to waiting for the threads to end. The X helpers each use a short connection of
 * their own, while XProbeWindow keeps one open and accumulates the input events it receives.
 */
#include "host/app/screen_setup.h"
#include "tests/support/e2e_fixture.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/viewer_auth.h"
#include "host/channels/auth_channel.h"
#include "host/config/access_codes.h"
#include "host/config/host_config.h"
#include "host/session/channel_dispatch.h"
#include "host/session/host_loop.h"
#include "host/session/rtc_factory.h"
#include "host/session/session_state.h"
#include "host/session_base/timestamps.h"
#include "tests/support/host_sandbox.h"

// Xlib last: its macros would rename what follows it otherwise.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status
#undef Bool

namespace tarvo::test {

ViewerOptions manual_auth_options(std::vector<std::string> labels) {
  ViewerOptions o;
  o.authenticate_on_open = false;
  o.labels = std::move(labels);
  return o;
}

// ---------------------------------------------------------------------------
// E2EBase

bool E2EBase::start_suite_xvfb(uint32_t width, uint32_t height) {
  // Any earlier server goes first. After a failed start xvfb_ stays null and xvfb_error_ keeps the
  // reason, which SetUp reports in each test.
  stop_suite_xvfb();
  xvfb_error_.clear();
  auto x = XvfbServer::start(width, height);
  if (!x) {
    xvfb_error_ = x.error().display();
    return false;
  }
  xvfb_ = std::move(*x);
  return true;
}

void E2EBase::stop_suite_xvfb() { xvfb_.reset(); }

void E2EBase::SetUp() {
  ASSERT_NE(xvfb_, nullptr) << "Xvfb: " << xvfb_error_;
  const HostSandbox sandbox{server.url(), signer.public_key(), "PC-E2E"};
  auto st = enter_host_sandbox(dir.path(), env, sandbox);
  ASSERT_TRUE(st) << st.error().display();
  auto salt = write_host_json(sandbox, kE2EDevice, kE2EPassword);
  ASSERT_TRUE(salt) << salt.error().display();
  stored_salt = *salt;

  auto f = rtc::Factory::create();
  ASSERT_TRUE(f) << f.error().display();
  factory = *f;
}

// Signed by the same signer whose public key SetUp put in the sandbox, and for the device written
// to the host's configuration.
std::string E2EBase::token(const std::string& session, CapFlags caps, std::string operator_name) const {
  return signer.mint(CapTokenSigner::claims_for(session, kE2EDevice, caps, std::move(operator_name)));
}

// Needs link, which HostE2ETest::SetUp makes once the host has connected. An empty password is
// replaced by the host's own, so a test of a wrong password must give a non-empty one.
std::unique_ptr<TestViewer> E2EBase::make_viewer(const std::string& session, ViewerOptions options) {
  if (options.password.empty()) options.password = kE2EPassword;
  return std::make_unique<TestViewer>(factory, *link, session, std::move(options));
}

void E2EBase::open(TestViewer& viewer, const std::string& caps_token) {
  ASSERT_TRUE(viewer.peer_created());
  auto st = viewer.connect(caps_token);
  ASSERT_TRUE(st) << st.error().display();
  ASSERT_TRUE(eventually([&] { return viewer.all_open(); }))
      << "channels not open; peer " << rtc::peer_state_name(viewer.peer_state());
}

void E2EBase::open_and_bind(TestViewer& viewer, const std::string& caps_token) {
  // A fatal assertion only returns from the function it is in, so open's failure has to be checked
  // here before waiting for authentication.
  ASSERT_NO_FATAL_FAILURE(open(viewer, caps_token));
  ASSERT_TRUE(viewer.wait_auth(AuthStage::Bound)) << auth_stage_name(viewer.auth_stage());
}

// Waits for a monitor list to arrive, then searches only the front one. Nothing comes back both
// when no list arrives in time and when no monitor has that name.
std::optional<uint32_t> E2EBase::monitor_index(const TestViewer& viewer, const std::string& name) {
  if (!eventually([&] { return !viewer.config_of<ConfigMsg::Monitors>().empty(); })) return std::nullopt;
  const auto lists = viewer.config_of<ConfigMsg::Monitors>();
  for (const auto& m : lists.front().monitors) {
    if (m.name == name) return m.index;
  }
  return std::nullopt;
}

bool E2EBase::config_round_trip(TestViewer& viewer) {
  // A new value for each call, so that a Pong still held from an earlier round trip cannot satisfy
  // this one.
  const uint32_t value = next_ping_++;
  if (!viewer.send_config(ConfigMsg::Ping{value})) return false;
  return eventually([&] {
    for (const auto& p : viewer.config_of<ConfigMsg::Pong>()) {
      if (p.ms == value) return true;
    }
    return false;
  });
}

// ---------------------------------------------------------------------------
// HostE2ETest

SessionOptions HostE2ETest::session_options() const {
  SessionOptions o;
  o.screen = x11_screen_services();
  o.timings.metrics_period = 400ms;
  o.timings.keepalive_period = 250ms;
  return o;
}

void E2EBase::settle_host_threads() {
  // The host's stack lives as long as the process once made; made here, its
  // threads belong to the baseline that wait_for_host_threads waits for.
  auto host_factory = session_rtc_factory();
  ASSERT_TRUE(host_factory) << host_factory.error().display();
  int previous = process_thread_count();
  ASSERT_TRUE(eventually(
      [&] {
        // The pause keeps two samples at least 100 ms apart; the count is settled when they agree.
        // Counts of 12, 15, 15 settle on the third sample, with 15 as the baseline.
        std::this_thread::sleep_for(100ms);
        const int now = process_thread_count();
        const bool stable = now == previous;
        previous = now;
        return stable;
      },
      30s))
      << "the thread count never settled";
  thread_baseline_ = previous;
}

bool E2EBase::no_sessions_left() { return active_sessions().load() == 0 && host_auth_tasks_running() == 0; }

void E2EBase::wait_for_host_threads() {
  // A negative baseline means no count was recorded, as when SetUp failed early, so there is
  // nothing to compare with.
  if (thread_baseline_ < 0) return;
  // The sessions' input and video threads end with their channels; until
  // they have, they hold connections to the suite's X server.
  EXPECT_TRUE(eventually([&] { return no_sessions_left(); }, 30s))
      << "active sessions " << active_sessions().load() << ", auth tasks " << host_auth_tasks_running();
  // At most, not exactly, the baseline: a thread that was counted in it may have ended since.
  EXPECT_TRUE(eventually([&] { return process_thread_count() <= thread_baseline_; }, 60s))
      << "threads now " << process_thread_count() << ", before the host started " << thread_baseline_;
}

void HostE2ETest::SetUp() {
  E2EBase::SetUp();
  // The base's assertions return only from the base's SetUp; without this check the host would be
  // started on a half-made fixture.
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(settle_host_threads());

  // These records are reached through a global function, so they are emptied before the host
  // starts, lest an earlier test's attempts count in this one.
  auth_attempts().clear();
  (void)ms_since_start();  // the data channels' epoch: before any session
  // Made after the baseline was taken, so the runtime's threads count as extra ones until TearDown
  // resets it.
  rt = Runtime::multi_thread(4);
  HostLoopOptions options;
  options.session = session_options();
  // block_on holds its thread until the loop ends, so it gets one of its own; this thread must go
  // on to accept the host's connection.
  loop = std::async(std::launch::async, [this, options = std::move(options)]() mutable {
    return rt->block_on(run_host_loop(std::move(options)));
  });
  auto conn = server.accept(20s);
  ASSERT_NE(conn, nullptr) << "the host never connected";
  link = std::make_unique<HostLink>(conn);
  // The host's Register is awaited before the Registered reply is sent, so the answer follows the
  // request.
  ASSERT_TRUE(link->wait_for<ClientMsg::Register>());
  link->send(ServerMsg::Registered{kE2EDevice, "c-1", std::nullopt});
}

void HostE2ETest::TearDown() {
  // Closing the connection is what makes the host loop end, so it comes before the wait.
  if (link) link->connection().close();
  if (loop.valid()) {
    EXPECT_EQ(loop.wait_for(20s), std::future_status::ready) << "the host loop did not end with its link";
  }
  link.reset();
  // The loop's thread runs on rt, hence the wait above. The reset comes before the thread check
  // because the runtime's threads are not in the baseline.
  rt.reset();
  wait_for_host_threads();
  E2EBase::TearDown();
}

// ---------------------------------------------------------------------------
// X checks

namespace {

// The pointer's place on the root window and its modifier and button mask.
struct PointerState {
  int x = 0;
  int y = 0;
  unsigned mask = 0;
};

// Opens the display named by DISPLAY for this one query. Nothing comes back when it cannot be
// opened, or when the pointer is not on the default root window's screen.
std::optional<PointerState> query_pointer() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  Window root_ret = 0;
  Window child = 0;
  PointerState p;
  int wx = 0, wy = 0;
  const int ok = XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &p.x, &p.y, &wx, &wy, &p.mask);
  XCloseDisplay(d);
  if (!ok) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::pair<int, int>> x_pointer_position() {
  const auto p = query_pointer();
  if (!p) return std::nullopt;
  return std::make_pair(p->x, p->y);
}

void x_warp_pointer(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  // With None as the source window the move is unconditional, and x and y are absolute root
  // coordinates.
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  // Waits until the server has handled the warp, so the pointer is already in place on return.
  XSync(d, False);
  XCloseDisplay(d);
}

std::optional<unsigned> x_pointer_mask() {
  const auto p = query_pointer();
  if (!p) return std::nullopt;
  return p->mask;
}

std::optional<bool> x_keysym_mapped(unsigned long keysym) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  // The mapping is a copy in the client's memory, so it outlives the connection and needs its own
  // XFree.
  XCloseDisplay(d);
  if (syms == nullptr) return std::nullopt;
  // The table holds `per` keysyms for each keycode, both ends included: keycodes 8 to 255 with 7
  // each make 248 * 7 = 1736 entries.
  const size_t n = static_cast<size_t>(max_kc - min_kc + 1) * static_cast<size_t>(per);
  const bool found = std::find(syms, syms + n, static_cast<KeySym>(keysym)) != syms + n;
  XFree(syms);
  return found;
}

std::string x_pointer_text() {
  const auto p = x_pointer_position();
  if (!p) return "unknown";
  return std::to_string(p->first) + "," + std::to_string(p->second);
}

const char* x_event_kind_name(XWindowEvent::Kind kind) {
  switch (kind) {
    case XWindowEvent::Kind::Enter: return "Enter";
    case XWindowEvent::Kind::Motion: return "Motion";
    case XWindowEvent::Kind::ButtonDown: return "ButtonDown";
    case XWindowEvent::Kind::ButtonUp: return "ButtonUp";
    case XWindowEvent::Kind::KeyDown: return "KeyDown";
    case XWindowEvent::Kind::KeyUp: return "KeyUp";
  }
  return "?";
}

// One line for failure messages: a press of button 1 at 10,20 with no modifiers reads
// "ButtonDown(10,20 b1 state 0x0) ". The stream goes back to decimal after each hex number, or the
// next event's coordinates would print in hex.
std::string describe(const std::vector<XWindowEvent>& events) {
  std::ostringstream out;
  for (const auto& e : events) {
    out << x_event_kind_name(e.kind) << "(" << e.x << "," << e.y;
    if (e.kind == XWindowEvent::Kind::ButtonDown || e.kind == XWindowEvent::Kind::ButtonUp) {
      out << " b" << e.button;
    }
    if (e.kind == XWindowEvent::Kind::KeyDown || e.kind == XWindowEvent::Kind::KeyUp) {
      out << " sym 0x" << std::hex << e.keysym << std::dec;
    }
    out << " state 0x" << std::hex << e.state << std::dec << ") ";
  }
  return out.str();
}

std::string keysym_utf8(unsigned long keysym) {
  char32_t cp = 0;
  // Latin-1 keysyms equal their code points; the gaps left out are control codes.
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
    cp = static_cast<char32_t>(keysym);
  } else if (keysym >= 0x01000100 && keysym <= 0x0110ffff) {
    // Unicode keysyms are the code point plus 0x01000000, so 0x0101f600 gives U+1F600.
    cp = static_cast<char32_t>(keysym - 0x01000000);
  } else if (keysym == XK_EuroSign) {
    cp = 0x20ac;
  } else {
    // Keys that type no character, such as Shift, and keysyms outside these ranges add nothing to
    // the text.
    return {};
  }
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes: 0xe9 gives 0xc3 0xa9.
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    // Three bytes: the euro sign, 0x20ac, gives 0xe2 0x82 0xac.
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

// The connection, its window and the events recorded so far. `mu` guards both the reading of the
// connection and the list. The destructor copes with an Impl that open left half made, and
// destroys the window before closing the connection it belongs to.
struct XProbeWindow::Impl {
  Display* d = nullptr;
  Window w = 0;
  std::mutex mu;
  std::vector<XWindowEvent> events;

  ~Impl() {
    if (d == nullptr) return;
    if (w != 0) XDestroyWindow(d, w);
    XCloseDisplay(d);
  }

  // Reads what the server has sent so far. Called with `mu` held.
  void pump() {
    // XPending reads what has arrived without waiting, so XNextEvent, which blocks on an empty
    // queue, is called only when an event is there.
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      XWindowEvent rec;
      switch (ev.type) {
        case MappingNotify:
          // The mapping changed before the events that follow it in the
          // stream: look those up in the new one.
          XRefreshKeyboardMapping(&ev.xmapping);
          continue;
        case EnterNotify:
          // Coordinates are relative to the probe window, not the root: with the window at 100,50,
          // a pointer at 130,70 is recorded as 30,20.
          rec.kind = XWindowEvent::Kind::Enter;
          rec.x = ev.xcrossing.x;
          rec.y = ev.xcrossing.y;
          rec.state = ev.xcrossing.state;
          break;
        case MotionNotify:
          rec.kind = XWindowEvent::Kind::Motion;
          rec.x = ev.xmotion.x;
          rec.y = ev.xmotion.y;
          rec.state = ev.xmotion.state;
          break;
        case ButtonPress:
        case ButtonRelease:
          rec.kind = ev.type == ButtonPress ? XWindowEvent::Kind::ButtonDown : XWindowEvent::Kind::ButtonUp;
          rec.x = ev.xbutton.x;
          rec.y = ev.xbutton.y;
          // X reports the state from just before the event: a press does not yet show its own
          // button in the mask, and its release still does.
          rec.state = ev.xbutton.state;
          rec.button = ev.xbutton.button;
          break;
        case KeyPress:
        case KeyRelease: {
          rec.kind = ev.type == KeyPress ? XWindowEvent::Kind::KeyDown : XWindowEvent::Kind::KeyUp;
          rec.x = ev.xkey.x;
          rec.y = ev.xkey.y;
          rec.state = ev.xkey.state;
          char buf[64] = {};
          KeySym sym = NoSymbol;
          // Picks the keysym with the event's modifiers applied, so Shift matters. The text is not
          // null-terminated, hence the length taken from n.
          const int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
          rec.keysym = sym;
          rec.lookup.assign(buf, static_cast<size_t>(n > 0 ? n : 0));
          break;
        }
        default:
          // Window structure events, asked for only so that open can see the mapping, are dropped
          // here.
          continue;
      }
      events.push_back(std::move(rec));
    }
  }
};

Result<std::unique_ptr<XProbeWindow>> XProbeWindow::open(int x, int y, int width, int height) {
  // Each early return below lets Impl's destructor release the window and the connection.
  auto impl = std::make_unique<Impl>();
  impl->d = XOpenDisplay(nullptr);
  if (impl->d == nullptr) return fail("XOpenDisplay: no se pudo abrir el display de la prueba");
  Display* d = impl->d;
  XSetWindowAttributes attrs{};
  // Keeps a window manager from moving or decorating the window, so it sits exactly at x,y.
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(d, DefaultScreen(d));
  attrs.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | PointerMotionMask |
                     EnterWindowMask | StructureNotifyMask;
  impl->w = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(d, impl->w);
  // False keeps the queued events; discarding them could lose the MapNotify awaited below.
  XSync(d, False);
  // Mapped once the server says so; the focus can be given only then.
  bool mapped = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!mapped && std::chrono::steady_clock::now() < deadline) {
    while (!mapped && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      // Events read before the MapNotify are dropped; those after it stay queued for pump.
      if (ev.type == MapNotify && ev.xmap.window == impl->w) mapped = true;
    }
    if (!mapped) std::this_thread::sleep_for(5ms);
  }
  if (!mapped) return fail("la ventana de la prueba no llegó a mostrarse");
  XSetInputFocus(d, impl->w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  // Setting the focus brings no reply, so the server is asked who has it; without it, typed keys
  // would not reach this window.
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus != impl->w) return fail("la ventana de la prueba no recibió el foco del teclado");
  return std::unique_ptr<XProbeWindow>(new XProbeWindow(std::move(impl)));
}

XProbeWindow::XProbeWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can delete Impl only where its type is complete.
XProbeWindow::~XProbeWindow() = default;

// Returns a copy of everything since the window opened, not just what is new: the record is never
// emptied, so a test comparing two moments must remember the earlier size.
std::vector<XWindowEvent> XProbeWindow::events() {
  std::lock_guard lock(impl_->mu);
  impl_->pump();
  return impl_->events;
}

std::vector<XWindowEvent> XProbeWindow::events_of(XWindowEvent::Kind kind) {
  std::vector<XWindowEvent> out;
  // events() locks `mu` itself, so it must not be held here. Moving out of the loop is harmless,
  // as it works on the returned copy.
  for (auto& e : events()) {
    if (e.kind == kind) out.push_back(std::move(e));
  }
  return out;
}

// Only presses count, so a key pressed and released gives its character once.
std::string XProbeWindow::typed_text() {
  std::string out;
  for (const auto& e : events_of(XWindowEvent::Kind::KeyDown)) out += keysym_utf8(e.keysym);
  return out;
}

}  // namespace tarvo::test
