/*
 * Sizes, encodes and decodes clipboard messages. The encoder takes its buffer size from
 * clipboard_msg_size() before writing, so a field changed in one of the three functions must be
 * changed in the other two as well. The decoder reads the fields in the order they were written
 * and returns at the first one that fails.
 */
#include "proto/clipboard_msg.h"

namespace tarvo {

size_t clipboard_msg_size(const ClipboardMsg& msg) {
  EncodedSize s;
  s.variant();
  std::visit(overloaded{
                 [&](const ClipboardMsg::Text& m) { s.text(m.text); },
                 [&](const ClipboardMsg::Image& m) {
                   // The id takes 4 bytes, index and total 4, width and height 8, making 16; the
                   // variant index and the data's count bring that to 28.
                   s.fixed(kWireU32 + 2 * kWireU16 + 2 * kWireU32).bytes(m.data);
                 },
             },
             msg.value);
  return s;
}

Bytes encode_clipboard_msg(const ClipboardMsg& msg) {
  BinaryWriter w(clipboard_msg_size(msg));
  w.write_variant(msg.index());
  std::visit(overloaded{
                 [&](const ClipboardMsg::Text& m) { w.write_text(m.text); },
                 [&](const ClipboardMsg::Image& m) {
                   w.write_u32(m.id).write_u16(m.index).write_u16(m.total).write_u32(m.width).write_u32(m.height);
                   w.write_bytes(m.data);
                 },
             },
             msg.value);
  return std::move(w).finish();
}

Result<ClipboardMsg> decode_clipboard_msg(ByteView data) {
  BinaryReader r(data);
  TARVO_TRY_ASSIGN(const uint32_t index, r.read_variant(ClipboardMsg::kVariants));
  if (index == 0) {
    ClipboardMsg::Text m;
    TARVO_TRY_ASSIGN(m.text, r.read_text());
    return ClipboardMsg(std::move(m));
  }
  // Only index 1 gets here, as read_variant() has already rejected 2 and above.
  ClipboardMsg::Image m;
  TARVO_TRY_ASSIGN(m.id, r.read_u32());
  TARVO_TRY_ASSIGN(m.index, r.read_u16());
  TARVO_TRY_ASSIGN(m.total, r.read_u16());
  TARVO_TRY_ASSIGN(m.width, r.read_u32());
  TARVO_TRY_ASSIGN(m.height, r.read_u32());
  TARVO_TRY_ASSIGN(m.data, r.read_bytes());
  return ClipboardMsg(std::move(m));
}

}  // namespace tarvo
