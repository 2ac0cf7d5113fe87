#pragma once
// The keyboard and mouse input simulation facility: synthetic pointer,
// button, wheel and key events and typed text on the machine's desktop.
//
// On Windows this is SendInput. Here it is the X server's XTest extension on
// the display named by DISPLAY (platform/x11/xtest_input.h), and a recording
// fake for tests (tests/fakes/fake_input.h).
//
// An injector is used by one thread only (the session's input thread). What
// it has pressed and not yet released, it releases when it is destroyed, and
// it puts back the keyboard mapping it changed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace tarvo {

enum class PointerButton : uint8_t { Left, Middle, Right };
enum class KeyDirection : uint8_t { Press, Release };
enum class ScrollAxis : uint8_t { Vertical, Horizontal };

// The keys the facility knows by name.
enum class Key : uint8_t {
  Backspace,
  Return,
  Tab,
  Escape,
  Space,
  Delete,
  UpArrow,
  DownArrow,
  LeftArrow,
  RightArrow,
  Home,
  End,
  PageUp,
  PageDown,
  Shift,
  Control,
  Alt,
  Meta,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
};

std::string_view key_name(Key k);
std::string_view pointer_button_name(PointerButton b);

// A failure of the facility.
struct InputError {
  enum class Kind : uint8_t {
    // The instance could not be set up (no display, no XTest).
    Establish,
    // The system refused or lost an event.
    Simulate,
    // The request itself cannot be carried out (a NUL in a text, a key that
    // the keyboard has no code for).
    InvalidInput,
  };
  Kind kind = Kind::Simulate;
  std::string message;

  // The form written to logs: the kind and the quoted message, as in
  // `Simulate("XTestFakeMotionEvent: ...")`.
  std::string debug_form() const;
  bool operator==(const InputError&) const = default;
};

// Success, or the facility's error.
using InputStatus = std::optional<InputError>;

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Places the pointer at pixel (x, y) of the virtual desktop.
  virtual InputStatus move_mouse(int32_t x, int32_t y) = 0;
  // One button-down or button-up event.
  virtual InputStatus button(PointerButton button, KeyDirection direction) = 0;
  // One wheel event of `amount` notches: on the vertical axis a positive
  // amount scrolls down (wheel data -amount x 120), on the horizontal axis
  // to the right (wheel data amount x 120). An amount of 0 is a wheel event
  // that moves nothing.
  virtual InputStatus scroll(int32_t amount, ScrollAxis axis) = 0;
  // One key-down or key-up event.
  virtual InputStatus key(Key key, KeyDirection direction) = 0;
  // Types the text character by character, independently of the keyboard
  // layout. A text holding a NUL character is refused as a whole.
  virtual InputStatus text(std::string_view text) = 0;
  // Puts back what typing changed in the keyboard mapping (keycodes given
  // characters the layout lacks), as the instance found it. Nothing to do
  // for a facility that types without changing the mapping.
  virtual InputStatus restore_key_mapping() { return std::nullopt; }
  // Whether the instance can do nothing more because its connection to the
  // desktop is gone (the X server went away): a new instance may work once
  // the desktop is back.
  virtual bool lost() const { return false; }
};

// Makes the facility's instance for an input thread.
using InputInjectorFactory = std::function<std::variant<std::unique_ptr<InputInjector>, InputError>()>;

}  // namespace tarvo
