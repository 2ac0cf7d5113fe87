/*
 * Encodes and decodes input events as a variant index followed by the raw fields of that
 * alternative. The encoder first computes the exact size from the alternative, then writes in the
 * same field order. The decoder switches on the index and reads the fields back in that order,
 * stopping at the first failed read.
 */
#include "proto/input_msg.h"

namespace tarvo {

size_t input_msg_size(const InputMsg& msg) {
  EncodedSize s;
  s.variant();
  // These sums must match the writes in encode_input_msg, which sizes its buffer from them. Text
  // is the one alternative whose size depends on its content; the others need no look at the
  // message.
  std::visit(overloaded{
                 [&](const InputMsg::MouseMove&) { s.fixed(2 * kWireF32); },
                 [&](const InputMsg::Button&) { s.fixed(kWireU32 + kWireBool); },
                 [&](const InputMsg::Wheel&) { s.fixed(2 * kWireF32); },
                 [&](const InputMsg::Key&) { s.fixed(kWireU32 + kWireBool); },
                 [&](const InputMsg::Text& m) { s.text(m.text); },
                 [&](const InputMsg::Reserved&) { s.fixed(kWireU32); },
             },
             msg.value);
  return s;
}

Bytes encode_input_msg(const InputMsg& msg) {
  BinaryWriter w(input_msg_size(msg));
  w.write_variant(msg.index());
  std::visit(overloaded{
                 [&](const InputMsg::MouseMove& m) { w.write_f32(m.x).write_f32(m.y); },
                 [&](const InputMsg::Button& m) { w.write_u32(static_cast<uint32_t>(m.button)).write_bool(m.down); },
                 [&](const InputMsg::Wheel& m) { w.write_f32(m.dx).write_f32(m.dy); },
                 [&](const InputMsg::Key& m) { w.write_u32(static_cast<uint32_t>(m.key)).write_bool(m.down); },
                 [&](const InputMsg::Text& m) { w.write_text(m.text); },
                 [&](const InputMsg::Reserved& m) { w.write_u32(m.value); },
             },
             msg.value);
  return std::move(w).finish();
}

Result<InputMsg> decode_input_msg(ByteView data) {
  BinaryReader r(data);
  TARVO_TRY_ASSIGN(const uint32_t index, r.read_variant(InputMsg::kVariants));
  switch (index) {
    case 0: {
      InputMsg::MouseMove m;
      TARVO_TRY_ASSIGN(m.x, r.read_f32());
      TARVO_TRY_ASSIGN(m.y, r.read_f32());
      return InputMsg(m);
    }
    case 1: {
      InputMsg::Button m;
      // The button was written as a plain u32, but reading it as a variant adds the range check: 2
      // is Middle, 3 is an error. The cast below therefore yields a named enumerator.
      TARVO_TRY_ASSIGN(const uint32_t button, r.read_variant(kMouseButtons));
      m.button = static_cast<MouseButton>(button);
      TARVO_TRY_ASSIGN(m.down, r.read_bool());
      return InputMsg(m);
    }
    case 2: {
      InputMsg::Wheel m;
      TARVO_TRY_ASSIGN(m.dx, r.read_f32());
      TARVO_TRY_ASSIGN(m.dy, r.read_f32());
      return InputMsg(m);
    }
    case 3: {
      InputMsg::Key m;
      // Same range check as for buttons: 29 is F12, 30 is refused. kInputKeys must grow together
      // with InputKey, or new keys fail to decode.
      TARVO_TRY_ASSIGN(const uint32_t key, r.read_variant(kInputKeys));
      m.key = static_cast<InputKey>(key);
      TARVO_TRY_ASSIGN(m.down, r.read_bool());
      return InputMsg(m);
    }
    case 4: {
      InputMsg::Text m;
      TARVO_TRY_ASSIGN(m.text, r.read_text());
      return InputMsg(std::move(m));
    }
    default: {
      InputMsg::Reserved m;
      TARVO_TRY_ASSIGN(m.value, r.read_variant(kReservedInputValues));
      return InputMsg(m);
    }
  }
}

}  // namespace tarvo
