#pragma once
// The input facility of platform/input.h on an X server: XTest fake events
// on a connection of the injector's own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/input.h"

namespace tarvo {

// The XTest facility. Pointer positions are root-window pixels of the
// display's default screen. The wheel is buttons 4 to 7, one click per notch,
// at most kMaxScrollNotches clicks per event. Named keys are sent through the
// keycode of their keysym in the current keyboard mapping. Text is typed by
// keysym: a character that the current mapping gives on a key without any
// modifier (in the current group, with no Shift, Lock or level-3 modifier
// active) is sent through that key; any other character is put on a spare
// keycode (one that the mapping leaves empty) for the time it is needed, so
// neither the layout nor the modifiers in effect change what is typed. Spare
// keycodes are kept mapped (and reused for the same character) until the
// injector ends or the pool runs out, so a client never reads a keycode that
// was remapped under it before it handled the key; they are put back to empty
// by restore_key_mapping and when the injector is destroyed.
//
// A lost connection (the X server went away) does not end the process: every
// later operation reports it.
class XTestInjector final : public InputInjector {
 public:
  static constexpr int32_t kMaxScrollNotches = 100;

  // Opens its own connection to `display` (none: DISPLAY); fails when the
  // display cannot be opened or lacks XTest.
  static std::variant<std::unique_ptr<XTestInjector>, InputError> open(
      std::optional<std::string> display = std::nullopt);

  ~XTestInjector() override;
  XTestInjector(const XTestInjector&) = delete;
  XTestInjector& operator=(const XTestInjector&) = delete;

  InputStatus move_mouse(int32_t x, int32_t y) override;
  InputStatus button(PointerButton button, KeyDirection direction) override;
  InputStatus scroll(int32_t amount, ScrollAxis axis) override;
  InputStatus key(Key key, KeyDirection direction) override;
  InputStatus text(std::string_view text) override;
  // Puts every spare keycode back to empty (once the last character typed on
  // one had time to be handled); later texts map them again as needed.
  InputStatus restore_key_mapping() override;
  bool lost() const override;

  struct Impl;

 private:
  explicit XTestInjector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The factory the program uses: XTest on DISPLAY.
InputInjectorFactory default_input_injector_factory();

}  // namespace tarvo
