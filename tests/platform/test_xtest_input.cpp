// The XTest input facility against a private X server with a client window
// of the test's own.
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

#include "platform/input.h"
#include "platform/x11/xtest_input.h"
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
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

// ---------------------------------------------------------------------------
// XTest against a private X server

// A client of the test's own: a window at a fixed place that has the
// keyboard focus and records what reaches it, reading keys the way any
// client does (XLookupString, with the key mapping refreshed when it changes).
class TestClient {
 public:
  // One recorded key press. The keysym is set even when the text is empty, as for the euro sign,
  // so the tests compare both.
  struct KeyHit {
    KeySym sym;
    std::string chars;
  };

  // Leaves d_ null when the display cannot be opened, so a test checks ok() before anything else.
  // Otherwise the window is mapped and focused on return.
  TestClient() {
    d_ = XOpenDisplay(nullptr);
    if (d_ == nullptr) return;
    XSetWindowAttributes attrs{};
    // A window manager does not place or frame such a window, and its border is 0, so a root
    // position minus (kX, kY) is the position inside it.
    attrs.override_redirect = True;
    // StructureNotifyMask is what brings MapNotify; without it the wait below would never end.
    attrs.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), kX, kY, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(d_, w_);
    XEvent ev;
    // Focus can only go to a viewable window, otherwise the server answers with BadMatch. Waiting
    // for MapNotify rules that out.
    do XNextEvent(d_, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(d_, w_, RevertToPointerRoot, CurrentTime);
    // The round trip makes the focus change take effect before the injector types. The two use
    // different connections, and the server keeps no order between requests of different
    // connections.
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
    // Running out of time is not reported here: the function returns the same way, and the
    // assertions after the call fail on what is absent.
    const auto give_up = Clock::now() + 10s;
    while (!enough() && Clock::now() < give_up) {
      // XPending also flushes requests and reads what has arrived, so XNextEvent is called only
      // when it cannot block.
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev);
      }
      // Skips the wait below when the batch just handled was enough.
      if (enough()) break;
      // Xlib's own queue was drained above, so sleeping on the socket does not hide an event
      // already read. The 20 ms cap lets the loop look at the deadline again.
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  // The typed characters, modifier keys left out.
  std::vector<KeyHit> keys;
  std::vector<XButtonEvent> presses;
  std::vector<XButtonEvent> releases;

  size_t text_keys() const { return keys.size(); }

  std::vector<KeySym> syms() const {
    std::vector<KeySym> out;
    for (const auto& k : keys) out.push_back(k.sym);
    return out;
  }
  std::string chars() const {
    std::string out;
    for (const auto& k : keys) out += k.chars;
    return out;
  }

 private:
  // Sorts an event into the public lists in order of arrival. Other event types are dropped.
  void handle(XEvent& ev) {
    if (ev.type == MappingNotify) {
      // XLookupString works from a copy of the mapping held by the client. Characters typed
      // through a remapped keycode would be read with the old keysym if this were left out.
      XRefreshKeyboardMapping(&ev.xmapping);
    } else if (ev.type == KeyPress) {
      char buf[16] = {};
      KeySym sym = NoSymbol;
      // The text is not NUL-terminated, so the string is built from the returned length.
      const int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      // A capital can arrive with a Shift press of its own; dropping it keeps one entry for each
      // typed character, which the counts in the tests rely on.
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

// Opens an injector on the default display. A failure is recorded with the error's debug form and
// yields null, so callers assert on the pointer before using it.
std::unique_ptr<XTestInjector> open_injector() {
  auto opened = XTestInjector::open();
  if (auto* e = std::get_if<InputError>(&opened)) {
    ADD_FAILURE() << e->debug_form();
    return nullptr;
  }
  return std::move(std::get<0>(opened));
}

// Asks the server for the pointer's root position, and through mask for the held buttons and
// modifiers. It is a round trip, so the answer is the server's state and not a cached one.
std::pair<int, int> pointer(Display* d, unsigned* mask = nullptr) {
  Window root_ret = 0;
  Window child = 0;
  int rx = 0;
  int ry = 0;
  int wx = 0;
  int wy = 0;
  unsigned m = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &m);
  if (mask != nullptr) *mask = m;
  return {rx, ry};
}

// The server answers with 256 bits, one for each keycode: keycode 37 is bit 5 of byte 4.
// XKeysymToKeycode gives 0 when no key carries the keysym, which counts as not down.
bool key_down(Display* d, KeySym sym) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  const KeyCode kc = XKeysymToKeycode(d, sym);
  return kc != 0 && (keys[kc / 8] & (1 << (kc % 8))) != 0;
}

// Fixes the screen size, because the edge checks below depend on it: the last column is 1023 and
// the last row 767.
class XTestInput : public test::XvfbTest {
 protected:
  test::XvfbOptions options() const override {
    test::XvfbOptions o;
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
    // The operations return an optional error, so an empty result means success throughout these
    // tests.
    EXPECT_FALSE(inj->move_mouse(x, y).has_value());
    EXPECT_EQ(pointer(d), std::make_pair(x, y));
  }
  // Beyond the screen (and beyond the protocol's 16 bits) the server keeps
  // the pointer on its edge instead of wrapping it around.
  EXPECT_FALSE(inj->move_mouse(kI32Max, -70000).has_value());
  // Cut to 16 bits, kI32Max would be -1 and end in column 0, so column 1023 shows that the value
  // was clamped before it was sent.
  EXPECT_EQ(pointer(d), std::make_pair(1023, 0));
  XCloseDisplay(d);
}


TEST_F(XTestInput, ClickAndTextReachAWindow) {
  TestClient client;
  ASSERT_TRUE(client.ok());
  auto inj = open_injector();
  ASSERT_NE(inj, nullptr);
  // Root position (50, 50), which the window sees as (10, 20).
  const int x = TestClient::kX + 10;
  const int y = TestClient::kY + 20;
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

  // One keysym for each character, then the Backspace key: 16 in all. The euro is the Unicode
  // keysym form, 0x1000000 + 0x20ac, and CR LF leaves a single XK_Return.
  const std::vector<KeySym> expected = {XK_H,      XK_o, XK_l,      XK_a,      XK_comma,  XK_space,
                                        XK_Ntilde, XK_a, XK_n,      XK_d,      XK_uacute, XK_exclam,
                                        XK_space,  0x10020ac, XK_Return, XK_BackSpace};
  // Waiting for the releases also covers the presses, which come before them.
  client.pump_until([&] { return client.text_keys() >= expected.size() && client.releases.size() >= 2; });
  ASSERT_EQ(client.presses.size(), 2u);
  EXPECT_EQ(client.presses[0].button, 1u);
  // X numbers the buttons 1 left, 2 middle, 3 right.
  EXPECT_EQ(client.presses[1].button, 3u);
  EXPECT_EQ(client.presses[0].x_root, x);
  EXPECT_EQ(client.presses[0].y_root, y);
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
  const KeyCode kq = XKeysymToKeycode(d, XK_q);
  // 0 is not a valid keycode; it would mean that the server's layout lacks the letter.
  ASSERT_NE(ka, 0);
  ASSERT_NE(kq, 0);
  KeySym as_q[2] = {XK_q, XK_Q};
  KeySym as_a[2] = {XK_a, XK_A};
  // Two keysyms for one keycode: the plain one and the one with Shift. The change holds for the
  // whole server, not just this client.
  XChangeKeyboardMapping(d, ka, 2, as_q, 1);
  XChangeKeyboardMapping(d, kq, 2, as_a, 1);
  // The swap has to be in force before the injector connects, so that it meets the changed layout.
  XSync(d, False);

  auto inj = open_injector();
  ASSERT_NE(inj, nullptr);
  ASSERT_FALSE(inj->text("aq").has_value());
  // With the viewer holding Shift, text is still typed as given.
  ASSERT_FALSE(inj->key(Key::Shift, KeyDirection::Press).has_value());
  // If the held Shift leaked into the text, these would arrive as 'A' and '!'.
  ASSERT_FALSE(inj->text("a1").has_value());
  ASSERT_FALSE(inj->key(Key::Shift, KeyDirection::Release).has_value());
  ASSERT_FALSE(inj->text("q").has_value());
  // The Shift press is filtered out by the client, so only the five characters count.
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
  // The most clicks that a single scroll call may produce, whatever amount is asked for.
  const size_t bound = XTestInjector::kMaxScrollNotches;
  ASSERT_FALSE(inj->scroll(2, ScrollAxis::Vertical).has_value());    // down
  ASSERT_FALSE(inj->scroll(-1, ScrollAxis::Vertical).has_value());   // up
  ASSERT_FALSE(inj->scroll(3, ScrollAxis::Horizontal).has_value());  // right
  ASSERT_FALSE(inj->scroll(-2, ScrollAxis::Horizontal).has_value()); // left
  // Zero notches must give no click at all; a stray one would shift the expected list.
  ASSERT_FALSE(inj->scroll(0, ScrollAxis::Vertical).has_value());
  // The magnitude of this value does not fit in int32_t, so a plain negation would overflow. It
  // must end as exactly bound clicks upwards.
  ASSERT_FALSE(inj->scroll(std::numeric_limits<int32_t>::min(), ScrollAxis::Vertical).has_value());
  const size_t total = 2 + 1 + 3 + 2 + bound;
  client.pump_until([&] { return client.releases.size() >= total; });
  std::vector<unsigned> buttons;
  for (const auto& p : client.presses) buttons.push_back(p.button);
  // X reports the wheel as buttons: 4 up, 5 down, 6 left, 7 right. So 2 down, 1 up, 3 right and 2
  // left give these eight, followed by the bounded run of 4s.
  std::vector<unsigned> expected = {5, 5, 4, 7, 7, 7, 6, 6};
  expected.insert(expected.end(), bound, 4u);
  EXPECT_EQ(buttons, expected);
}

TEST_F(XTestInput, HeldKeysButtonsAndSpareKeycodesAreReleasedAtTheEnd) {
  // A connection apart from the injector's, so the server can still be queried after the injector
  // is gone.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  {
    // The inner scope destroys the injector while two keys and a button are still held, and its
    // destructor has to let go of them.
    auto inj = open_injector();
    ASSERT_NE(inj, nullptr);
    ASSERT_FALSE(inj->key(Key::Control, KeyDirection::Press).has_value());
    ASSERT_FALSE(inj->key(Key::Meta, KeyDirection::Press).has_value());
    ASSERT_FALSE(inj->button(PointerButton::Left, KeyDirection::Press).has_value());
    // Typing a character that the layout lacks takes up a spare keycode, which is looked for at
    // the end.
    ASSERT_FALSE(inj->text("€").has_value());
    unsigned mask = 0;
    pointer(d, &mask);
    EXPECT_NE(mask & Button1Mask, 0u);
    EXPECT_NE(mask & ControlMask, 0u);
    // Meta arrives as the left Super key. It is checked through the key map, next to the button
    // and Control bits of the pointer mask.
    EXPECT_TRUE(key_down(d, XK_Super_L));
  }
  unsigned mask = 0;
  pointer(d, &mask);
  // Asked right after the destructor, so the releases must have reached the server by the time it
  // returns.
  EXPECT_EQ(mask & (Button1Mask | ControlMask), 0u);
  EXPECT_FALSE(key_down(d, XK_Control_L));
  EXPECT_FALSE(key_down(d, XK_Super_L));
  // The spare keycode is empty again.
  int min_kc = 0;
  int max_kc = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  int per = 0;
  // Reads the server's table, with per keysyms for each keycode. With keycodes 8 to 255 and 7
  // keysyms each, that is 248 * 7 = 1736 entries to search.
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  ASSERT_NE(syms, nullptr);
  const size_t n = static_cast<size_t>(max_kc - min_kc + 1) * static_cast<size_t>(per);
  EXPECT_EQ(std::count(syms, syms + n, KeySym{0x10020ac}), 0);
  XFree(syms);
  XCloseDisplay(d);
}

TEST_F(XTestInput, RefusedTexts) {
  auto inj = open_injector();
  ASSERT_NE(inj, nullptr);
  // The length is given for the first text because a plain literal would end at the NUL. In the
  // last one 0xc3 opens a two-byte UTF-8 sequence that 0x28 cannot continue.
  const std::string refused[] = {std::string("a\0b", 3), "bell\a", std::string("\xc3\x28")};
  for (const auto& t : refused) {
    auto st = inj->text(t);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->kind, InputError::Kind::InvalidInput);
  }
  // Empty text is accepted and is not an error.
  EXPECT_FALSE(inj->text("").has_value());
}

// Starts its own server instead of using the fixture, because it has to stop it midway.
TEST(XTestInputServerGone, OperationsFailWithoutEndingTheProcess) {
  auto server = test::XvfbServer::start(640, 480);
  ASSERT_TRUE(server.has_value()) << server.error().display();
  auto inj = open_injector();
  ASSERT_NE(inj, nullptr);
  ASSERT_FALSE(inj->move_mouse(1, 1).has_value());
  // Leaves a key held, so the destructor has something to release when the connection is already
  // dead.
  ASSERT_FALSE(inj->key(Key::Shift, KeyDirection::Press).has_value());
  server->reset();  // the X server goes away
  // Xlib's default answer to a lost connection is to exit the process, so getting an error back
  // here is the point of the test.
  auto st = inj->move_mouse(2, 2);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->kind, InputError::Kind::Simulate);
  // Later calls must go on failing with the lost-connection message, not only the first one.
  auto again = inj->text("x");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->message, "se perdió la conexión con el servidor X");
  inj.reset();  // and it is released without touching the dead connection
}

TEST(XTestInputNoDisplay, OpenFailsWithEstablish) {
  // The display is named explicitly, so the result does not depend on the environment, and the
  // name must come back in the message.
  auto opened = XTestInjector::open(std::string(":65000"));
  ASSERT_TRUE(std::holds_alternative<InputError>(opened));
  EXPECT_EQ(std::get<InputError>(opened).kind, InputError::Kind::Establish);
  EXPECT_EQ(std::get<InputError>(opened).message, "no se pudo abrir el display X11 :65000");
}

}  // namespace
}  // namespace tarvo
