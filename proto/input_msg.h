#pragma once
// Messages of the `control` data channel (viewer to host only): the viewer's
// mouse and keyboard input, one InputMsg per message.
//
// Wire forms (sizes include the 4-byte variant index; bytes after the last
// field are ignored):
//   0 MouseMove {x f32, y f32}            12 bytes
//   1 Button    {button u32 0..2, down}    9 bytes
//   2 Wheel     {dx f32, dy f32}          12 bytes
//   3 Key       {key u32 0..29, down}      9 bytes
//   4 Text      {text}                    12 bytes + the text
//   5 Reserved  {u32 0..4}                 8 bytes, carries no action
// Every enumeration is checked against its range when decoding, so the input
// thread only ever sees values it knows.
#include <cstdint>
#include <string>
#include <variant>

#include "proto/binary.h"

namespace tarvo {

enum class MouseButton : uint32_t { Left = 0, Right = 1, Middle = 2 };
inline constexpr uint32_t kMouseButtons = 3;

// The keys the viewer can press and release one by one. Letters, digits and
// punctuation have no value here: they travel as InputMsg::Text.
enum class InputKey : uint32_t {
  Backspace = 0,
  Enter = 1,
  Tab = 2,
  Escape = 3,
  Space = 4,
  Delete = 5,
  UpArrow = 6,
  DownArrow = 7,
  LeftArrow = 8,
  RightArrow = 9,
  Home = 10,
  End = 11,
  PageUp = 12,
  PageDown = 13,
  Shift = 14,
  Control = 15,
  Alt = 16,
  Meta = 17,  // the (left) Windows key
  F1 = 18,
  F2 = 19,
  F3 = 20,
  F4 = 21,
  F5 = 22,
  F6 = 23,
  F7 = 24,
  F8 = 25,
  F9 = 26,
  F10 = 27,
  F11 = 28,
  F12 = 29,
};
inline constexpr uint32_t kInputKeys = 30;

// Range of the value carried by variant 5.
inline constexpr uint32_t kReservedInputValues = 5;

struct InputMsg : WireEnum<InputMsg> {
  // Pointer position as fractions of the watched monitor's width and height:
  // 0 is the left or top edge, 1 the right or bottom edge.
  struct MouseMove {
    float x = 0;
    float y = 0;
    bool operator==(const MouseMove&) const = default;
  };
  // Press (down) or release of one button.
  struct Button {
    MouseButton button = MouseButton::Left;
    bool down = false;
    bool operator==(const Button&) const = default;
  };
  // Scroll in wheel notches: vertically by -dy, horizontally by dx.
  struct Wheel {
    float dx = 0;
    float dy = 0;
    bool operator==(const Wheel&) const = default;
  };
  // Press (down) or release of one key of the key table.
  struct Key {
    InputKey key = InputKey::Backspace;
    bool down = false;
    bool operator==(const Key&) const = default;
  };
  // Text to type as it stands, whatever the host's keyboard layout.
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // Variant 5: one value in 0..4; accepted and ignored.
  struct Reserved {
    uint32_t value = 0;
    bool operator==(const Reserved&) const = default;
  };

  using Value = std::variant<MouseMove, Button, Wheel, Key, Text, Reserved>;
  static constexpr uint32_t kVariants = std::variant_size_v<Value>;
  Value value;
  TARVO_WIRE_ENUM_CTORS(InputMsg)
};

size_t input_msg_size(const InputMsg& msg);
// The encoding of one message (the viewer's side, and tests).
Bytes encode_input_msg(const InputMsg& msg);
// Decodes one message: too short, an unknown variant, an enumeration value
// out of its range, a bool byte other than 0 or 1, or a text that is not
// valid UTF-8 or shorter than its count are errors.
Result<InputMsg> decode_input_msg(ByteView data);

}  // namespace tarvo
