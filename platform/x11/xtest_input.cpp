// The input facility on an X server: XTest fake events on a connection of
// the injector's own.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib names its status type with a macro that would hide ours.
#undef Status

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "platform/x11/display_connection.h"
#include "platform/x11/x_error_trap.h"
#include "platform/x11/xtest_input.h"

namespace tarvo {

namespace {

// What the server said of a failed request, for the operation's failure.
std::string describe(Display* d, const XRequestError& e) {
  char buf[256] = {};
  XGetErrorText(d, e.error_code, buf, sizeof buf);
  return std::string(buf) + " (petición " + std::to_string(e.request_code) + "." + std::to_string(e.minor_code) + ")";
}

InputError simulate_error(std::string message) { return InputError{InputError::Kind::Simulate, std::move(message)}; }
InputError invalid_input(std::string message) {
  return InputError{InputError::Kind::InvalidInput, std::move(message)};
}

KeySym key_keysym(Key k) {
  switch (k) {
    case Key::Backspace: return XK_BackSpace;
    case Key::Return: return XK_Return;
    case Key::Tab: return XK_Tab;
    case Key::Escape: return XK_Escape;
    case Key::Space: return XK_space;
    case Key::Delete: return XK_Delete;
    case Key::UpArrow: return XK_Up;
    case Key::DownArrow: return XK_Down;
    case Key::LeftArrow: return XK_Left;
    case Key::RightArrow: return XK_Right;
    case Key::Home: return XK_Home;
    case Key::End: return XK_End;
    case Key::PageUp: return XK_Prior;
    case Key::PageDown: return XK_Next;
    case Key::Shift: return XK_Shift_L;
    case Key::Control: return XK_Control_L;
    case Key::Alt: return XK_Alt_L;
    case Key::Meta: return XK_Super_L;
    case Key::F1: return XK_F1;
    case Key::F2: return XK_F2;
    case Key::F3: return XK_F3;
    case Key::F4: return XK_F4;
    case Key::F5: return XK_F5;
    case Key::F6: return XK_F6;
    case Key::F7: return XK_F7;
    case Key::F8: return XK_F8;
    case Key::F9: return XK_F9;
    case Key::F10: return XK_F10;
    case Key::F11: return XK_F11;
    case Key::F12: return XK_F12;
  }
  return NoSymbol;
}

unsigned x_button(PointerButton b) {
  switch (b) {
    case PointerButton::Left: return Button1;
    case PointerButton::Middle: return Button2;
    case PointerButton::Right: return Button3;
  }
  return Button1;
}

// Code points of a valid UTF-8 text.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    char32_t cp = b0;
    if (b0 >= 0xf0) {
      len = 4;
      cp = b0 & 0x07;
    } else if (b0 >= 0xe0) {
      len = 3;
      cp = b0 & 0x0f;
    } else if (b0 >= 0xc0) {
      len = 2;
      cp = b0 & 0x1f;
    }
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The keysym that types `cp`, NoSymbol for a character no key can type.
// Latin-1 characters have keysyms of the same value; every other character
// has the Unicode keysym 0x01000000 + code point.
KeySym char_keysym(char32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return NoSymbol;
  if (cp < 0x100) return static_cast<KeySym>(cp);
  return static_cast<KeySym>(0x01000000u | cp);
}

using Clock = std::chrono::steady_clock;

// A client reads the key mapping when it handles a key, not when the key was
// sent: a spare keycode is only given a new keysym once its previous one had
// this long to be handled.
constexpr auto kSpareSettle = std::chrono::milliseconds(200);
// How long clients get to take in spare keycodes mapped for a text before
// its first key arrives.
constexpr auto kMappingSettle = std::chrono::milliseconds(100);

}  // namespace

struct XTestInjector::Impl {
  Display* d = nullptr;
  bool have_xkb = false;
  int min_kc = 8;
  int max_kc = 255;

  // The current core mapping: `per` keysyms for each keycode from min_kc.
  std::vector<KeySym> map;
  int per = 0;

  struct Spare {
    KeyCode code = 0;
    KeySym sym = NoSymbol;
    uint64_t last_use = 0;  // 0: never used
    Clock::time_point used_at{};
  };
  std::vector<Spare> spares;
  uint64_t uses = 0;

  std::set<KeyCode> held_keys;
  std::set<unsigned> held_buttons;

  ~Impl() {
    if (d == nullptr) return;
    if (!lost()) {
      for (const unsigned b : held_buttons) XTestFakeButtonEvent(d, b, False, CurrentTime);
      for (const KeyCode k : held_keys) XTestFakeKeyEvent(d, k, False, CurrentTime);
      restore_spares();
      XSync(d, False);
    }
    close_x_display(d);
  }

  // A server that went away leaves the connection unusable.
  bool lost() const { return x_display_lost(d); }

  // Puts every spare keycode that was given a keysym back to empty, once the
  // last character typed on one had time to be handled.
  void restore_spares() {
    Clock::time_point last{};
    bool any = false;
    for (const auto& s : spares) {
      if (s.sym == NoSymbol) continue;
      any = true;
      last = std::max(last, s.used_at);
    }
    if (!any) return;
    const auto ready = last + kSpareSettle;
    if (Clock::now() < ready) std::this_thread::sleep_until(ready);
    for (auto& s : spares) {
      if (s.sym == NoSymbol) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, s.code, 2, none, 1);
      s.sym = NoSymbol;
    }
  }

  // Runs one operation: Xlib errors on this connection during it, and a lost
  // connection, become its failure.
  template <class F>
  InputStatus run(const char* what, F&& body) {
    if (lost()) return simulate_error("se perdió la conexión con el servidor X");
    XErrorTrap trap(d);
    InputStatus st = body();
    if (st) return st;
    if (lost()) return simulate_error("se perdió la conexión con el servidor X");
    const XRequestError error = trap.first_error_and_disable();
    if (lost()) return simulate_error("se perdió la conexión con el servidor X");
    if (error) return simulate_error(std::string(what) + ": " + describe(d, error));
    return std::nullopt;
  }

  bool refresh_map() {
    int per_kc = 0;
    const int count = max_kc - min_kc + 1;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), count, &per_kc);
    if (syms == nullptr || per_kc <= 0) {
      if (syms != nullptr) XFree(syms);
      return false;
    }
    map.assign(syms, syms + static_cast<size_t>(count) * static_cast<size_t>(per_kc));
    per = per_kc;
    XFree(syms);
    return true;
  }

  KeySym sym_at(int kc, int index) const {
    if (per <= 0 || index >= per || kc < min_kc || kc > max_kc) return NoSymbol;
    return map[static_cast<size_t>(kc - min_kc) * static_cast<size_t>(per) + static_cast<size_t>(index)];
  }

  bool is_spare(int kc) const {
    return std::any_of(spares.begin(), spares.end(), [&](const Spare& s) { return s.code == kc; });
  }

  // The first keycode (not a spare) that has `sym` at `index`; 0 when none.
  KeyCode find_at(KeySym sym, int index) const {
    for (int kc = min_kc; kc <= max_kc; ++kc) {
      if (sym_at(kc, index) == sym && !is_spare(kc)) return static_cast<KeyCode>(kc);
    }
    return 0;
  }

  // The keycode of a named key: the first that has the keysym, plain level
  // first.
  KeyCode find_any(KeySym sym) const {
    for (int index = 0; index < per; ++index) {
      if (const KeyCode kc = find_at(sym, index); kc != 0) return kc;
    }
    return 0;
  }

  void collect_spares() {
    for (int kc = min_kc; kc <= max_kc; ++kc) {
      bool empty = true;
      for (int i = 0; i < per && empty; ++i) empty = sym_at(kc, i) == NoSymbol;
      if (empty) spares.push_back(Spare{static_cast<KeyCode>(kc)});
    }
  }

  // Whether plain keys type their first keysym now: group 1 and no Shift,
  // Lock or level-3 modifier in effect (held by anyone).
  bool plain_keys_type_level_one() const {
    if (!have_xkb) return false;
    XkbStateRec st{};
    if (XkbGetState(d, XkbUseCoreKbd, &st) != Success) return false;
    return st.group == 0 && (st.mods & (ShiftMask | LockMask | Mod5Mask)) == 0;
  }

  // Gives the characters of a text that no key of the layout types a spare
  // keycode each before any of them is typed, as far as free spares go, then
  // lets clients take in the new mapping. Remapping between the keys instead
  // races the clients' reading of the mapping: a client that read it between
  // two changes looks a key up as no symbol at all.
  void map_spares_ahead(const std::vector<KeySym>& syms) {
    bool mapped = false;
    for (const KeySym s : syms) {
      if (find_at(s, 0) != 0 && plain_keys_type_level_one()) continue;
      const bool known = std::any_of(spares.begin(), spares.end(), [&](const Spare& sp) { return sp.sym == s; });
      if (known) continue;
      const bool free_left =
          std::any_of(spares.begin(), spares.end(), [](const Spare& sp) { return sp.sym == NoSymbol; });
      if (!free_left) break;
      mapped = spare_for(s).has_value() || mapped;
    }
    if (mapped) std::this_thread::sleep_for(kMappingSettle);
  }

  // A spare keycode that types `sym` at every level, mapping one when needed.
  std::optional<KeyCode> spare_for(KeySym sym) {
    Spare* pick = nullptr;
    for (auto& s : spares) {
      if (s.sym == sym) {
        pick = &s;
        break;
      }
    }
    if (pick == nullptr) {
      if (spares.empty()) return std::nullopt;
      pick = &*std::min_element(spares.begin(), spares.end(),
                                [](const Spare& a, const Spare& b) { return a.last_use < b.last_use; });
      if (pick->last_use != 0) {
        const auto ready = pick->used_at + kSpareSettle;
        if (Clock::now() < ready) std::this_thread::sleep_until(ready);
      }
      KeySym both[2] = {sym, sym};
      XChangeKeyboardMapping(d, pick->code, 2, both, 1);
      // The new mapping is in place before the key that uses it.
      XSync(d, False);
      pick->sym = sym;
    }
    pick->last_use = ++uses;
    pick->used_at = Clock::now();
    return pick->code;
  }

  void tap(KeyCode kc) {
    XTestFakeKeyEvent(d, kc, True, CurrentTime);
    XTestFakeKeyEvent(d, kc, False, CurrentTime);
  }
};

std::variant<std::unique_ptr<XTestInjector>, InputError> XTestInjector::open(std::optional<std::string> display) {
  std::string name;
  if (display) {
    name = *display;
  } else if (const char* v = std::getenv("DISPLAY"); v != nullptr && *v != '\0') {
    name = v;
  } else {
    return InputError{InputError::Kind::Establish, "no hay display X11: DISPLAY no está definido"};
  }
  auto impl = std::make_unique<Impl>();
  impl->d = open_x_display(name.c_str());
  if (impl->d == nullptr) {
    return InputError{InputError::Kind::Establish, "no se pudo abrir el display X11 " + name};
  }
  int ev = 0;
  int er = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(impl->d, &ev, &er, &major, &minor)) {
    return InputError{InputError::Kind::Establish, "el servidor X " + name + " no tiene la extensión XTest"};
  }
  int xkb_opcode = 0;
  int xkb_major = XkbMajorVersion;
  int xkb_minor = XkbMinorVersion;
  impl->have_xkb = XkbQueryExtension(impl->d, &xkb_opcode, &ev, &er, &xkb_major, &xkb_minor);
  XDisplayKeycodes(impl->d, &impl->min_kc, &impl->max_kc);
  if (!impl->refresh_map()) {
    return InputError{InputError::Kind::Establish, "XGetKeyboardMapping: el servidor X no devolvió el teclado"};
  }
  impl->collect_spares();
  return std::unique_ptr<XTestInjector>(new XTestInjector(std::move(impl)));
}

XTestInjector::XTestInjector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XTestInjector::~XTestInjector() = default;

InputStatus XTestInjector::move_mouse(int32_t x, int32_t y) {
  // Root coordinates travel as 16-bit values: clamp rather than wrap.
  constexpr int32_t lo = std::numeric_limits<int16_t>::min();
  constexpr int32_t hi = std::numeric_limits<int16_t>::max();
  const int cx = std::clamp(x, lo, hi);
  const int cy = std::clamp(y, lo, hi);
  return impl_->run("XTestFakeMotionEvent", [&]() -> InputStatus {
    XTestFakeMotionEvent(impl_->d, DefaultScreen(impl_->d), cx, cy, CurrentTime);
    return std::nullopt;
  });
}

InputStatus XTestInjector::button(PointerButton button, KeyDirection direction) {
  const unsigned b = x_button(button);
  const bool press = direction == KeyDirection::Press;
  auto st = impl_->run("XTestFakeButtonEvent", [&]() -> InputStatus {
    XTestFakeButtonEvent(impl_->d, b, press ? True : False, CurrentTime);
    return std::nullopt;
  });
  if (!st) {
    if (press) {
      impl_->held_buttons.insert(b);
    } else {
      impl_->held_buttons.erase(b);
    }
  }
  return st;
}

InputStatus XTestInjector::scroll(int32_t amount, ScrollAxis axis) {
  if (amount == 0) return impl_->run("XTestFakeButtonEvent", [] { return InputStatus{}; });
  const int64_t wide = amount;
  const int64_t notches = std::min<int64_t>(wide < 0 ? -wide : wide, kMaxScrollNotches);
  unsigned b = 0;
  if (axis == ScrollAxis::Vertical) {
    b = amount > 0 ? 5u : 4u;  // down : up
  } else {
    b = amount > 0 ? 7u : 6u;  // right : left
  }
  return impl_->run("XTestFakeButtonEvent", [&]() -> InputStatus {
    for (int64_t i = 0; i < notches; ++i) {
      XTestFakeButtonEvent(impl_->d, b, True, CurrentTime);
      XTestFakeButtonEvent(impl_->d, b, False, CurrentTime);
    }
    return std::nullopt;
  });
}

InputStatus XTestInjector::key(Key key, KeyDirection direction) {
  const bool press = direction == KeyDirection::Press;
  KeyCode kc = 0;
  auto st = impl_->run("XTestFakeKeyEvent", [&]() -> InputStatus {
    if (!impl_->refresh_map()) return simulate_error("XGetKeyboardMapping: el servidor X no devolvió el teclado");
    kc = impl_->find_any(key_keysym(key));
    if (kc == 0) {
      return invalid_input("la tecla " + std::string(key_name(key)) + " no tiene código en el teclado actual");
    }
    XTestFakeKeyEvent(impl_->d, kc, press ? True : False, CurrentTime);
    return std::nullopt;
  });
  if (!st) {
    if (press) {
      impl_->held_keys.insert(kc);
    } else {
      impl_->held_keys.erase(kc);
    }
  }
  return st;
}

InputStatus XTestInjector::text(std::string_view text) {
  if (!is_valid_utf8(text)) return invalid_input("el texto no es UTF-8 válido");
  std::vector<KeySym> syms;
  const auto cps = code_points(text);
  syms.reserve(cps.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp == 0) return invalid_input("el texto contiene un carácter NUL");
    // A CR LF pair is one line break.
    if (cp == '\n' && i > 0 && cps[i - 1] == '\r') continue;
    const KeySym s = char_keysym(cp);
    if (s == NoSymbol) return invalid_input("el texto contiene un carácter de control que no se puede teclear");
    syms.push_back(s);
  }
  if (syms.empty()) return std::nullopt;
  return impl_->run("XTestFakeKeyEvent", [&]() -> InputStatus {
    if (!impl_->refresh_map()) return simulate_error("XGetKeyboardMapping: el servidor X no devolvió el teclado");
    impl_->map_spares_ahead(syms);
    for (const KeySym s : syms) {
      KeyCode kc = 0;
      // Checked per character: typing never changes the modifiers, but the
      // user's own keyboard may have.
      if (impl_->plain_keys_type_level_one()) kc = impl_->find_at(s, 0);
      if (kc == 0) {
        auto spare = impl_->spare_for(s);
        if (!spare) return simulate_error("no queda ningún código de tecla libre para teclear el texto");
        kc = *spare;
      }
      impl_->tap(kc);
    }
    return std::nullopt;
  });
}

bool XTestInjector::lost() const { return impl_->lost(); }

InputStatus XTestInjector::restore_key_mapping() {
  return impl_->run("XChangeKeyboardMapping", [&]() -> InputStatus {
    impl_->restore_spares();
    return std::nullopt;
  });
}

InputInjectorFactory default_input_injector_factory() {
  return []() -> std::variant<std::unique_ptr<InputInjector>, InputError> {
    auto opened = XTestInjector::open();
    if (auto* err = std::get_if<InputError>(&opened)) return std::move(*err);
    return std::unique_ptr<InputInjector>(std::move(std::get<0>(opened)));
  };
}

}  // namespace tarvo
