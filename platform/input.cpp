/*
 * Gives keys, pointer buttons and input errors a textual form. The names come from fixed literals,
 * so the returned views stay valid for the whole run, while the error form is built anew from its
 * kind and its escaped message.
 */
#include "platform/input.h"

#include <fmt/format.h>

namespace tarvo {

std::string_view key_name(Key k) {
  // Without a default branch, compilers can warn when a new key lacks a name; the "?" below
  // catches values outside the enumeration.
  switch (k) {
    case Key::Backspace: return "Backspace";
    case Key::Return: return "Return";
    case Key::Tab: return "Tab";
    case Key::Escape: return "Escape";
    case Key::Space: return "Space";
    case Key::Delete: return "Delete";
    case Key::UpArrow: return "UpArrow";
    case Key::DownArrow: return "DownArrow";
    case Key::LeftArrow: return "LeftArrow";
    case Key::RightArrow: return "RightArrow";
    case Key::Home: return "Home";
    case Key::End: return "End";
    case Key::PageUp: return "PageUp";
    case Key::PageDown: return "PageDown";
    case Key::Shift: return "Shift";
    case Key::Control: return "Control";
    case Key::Alt: return "Alt";
    case Key::Meta: return "Meta";
    case Key::F1: return "F1";
    case Key::F2: return "F2";
    case Key::F3: return "F3";
    case Key::F4: return "F4";
    case Key::F5: return "F5";
    case Key::F6: return "F6";
    case Key::F7: return "F7";
    case Key::F8: return "F8";
    case Key::F9: return "F9";
    case Key::F10: return "F10";
    case Key::F11: return "F11";
    case Key::F12: return "F12";
  }
  return "?";
}

std::string_view pointer_button_name(PointerButton b) {
  switch (b) {
    case PointerButton::Left: return "Left";
    case PointerButton::Middle: return "Middle";
    case PointerButton::Right: return "Right";
  }
  return "?";
}

std::string InputError::debug_form() const {
  std::string out;
  switch (kind) {
    case Kind::Establish: out = "Establish(\""; break;
    case Kind::Simulate: out = "Simulate(\""; break;
    case Kind::InvalidInput: out = "InvalidInput(\""; break;
  }
  // Quotes, backslashes and control characters escaped, so the form reads
  // back unambiguously whatever the message holds.
  for (const char c : message) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test for
    // control characters below; as unsigned values they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace tarvo
