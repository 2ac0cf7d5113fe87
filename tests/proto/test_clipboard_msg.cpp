// The ClipboardMsg wire form of the clipboard channel.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "proto/binary.h"
#include "proto/clipboard_msg.h"

namespace tarvo {
namespace {

// Runs fill on a fresh writer and takes the bytes out of it with an rvalue finish(), so the table
// can spell messages that are cut short, overlong or of an unknown variant.
Bytes raw(std::function<void(BinaryWriter&)> fill) {
  BinaryWriter w;
  fill(w);
  return std::move(w).finish();
}

TEST(ClipboardMsgWire, ImageFieldsSitAtTheirOffsets) {
  const ClipboardMsg m = ClipboardMsg::Image{0x01020304, 0x0506, 0x0708, 640, 480, Bytes{0xAA, 0xBB}};
  const Bytes enc = encode_clipboard_msg(m);
  ASSERT_EQ(enc.size(), kClipboardImageOverhead + 2);
  // Numbers are little-endian: 0x01020304 gives 4, 3, 2, 1 and 640, which is 0x0280, gives 0x80,
  // 2, 0, 0. The variant, the header fields and the 8-byte data count fill 28 bytes before the
  // data.
  EXPECT_EQ(enc, (Bytes{1, 0, 0, 0, 4, 3, 2, 1, 6, 5, 8, 7, 0x80, 2, 0, 0, 0xE0, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                        0xAA, 0xBB}));
  EXPECT_EQ(*decode_clipboard_msg(enc), m);
  const Bytes text = encode_clipboard_msg(ClipboardMsg::Text{"hola"});
  EXPECT_EQ(text.size(), kClipboardTextOverhead + 4);
  EXPECT_EQ(*decode_clipboard_msg(text), ClipboardMsg(ClipboardMsg::Text{"hola"}));
}

TEST(ClipboardMsgWire, DecodeTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<ClipboardMsg> expected;  // none: dropped
  };
  // An image without data encodes to 28 bytes, so dropping the last one leaves 7 of the 8 count
  // bytes.
  const Bytes image27 = [] {
    Bytes b = encode_clipboard_msg(ClipboardMsg::Image{1, 0, 1, 2, 2, {}});
    b.pop_back();
    return b;
  }();
  // A count larger than the bytes left drops the message, as with 3 promised and one present,
  // while bytes after a complete message are ignored.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"three bytes", {0, 0, 0}, std::nullopt},
      {"variant 2", raw([](auto& w) { w.write_variant(2).write_text("x"); }), std::nullopt},
      {"image of 27 bytes", image27, std::nullopt},
      {"image data shorter than its count",
       raw([](auto& w) { w.write_variant(1).write_u32(1).write_u16(0).write_u16(1).write_u32(1).write_u32(1)
                             .write_u64(3).write_u8(9); }),
       std::nullopt},
      {"text not UTF-8", raw([](auto& w) { w.write_variant(0).write_u64(1).write_u8(0xFF); }), std::nullopt},
      {"empty text", raw([](auto& w) { w.write_variant(0).write_u64(0); }), ClipboardMsg::Text{""}},
      {"text with a tail", raw([](auto& w) { w.write_variant(0).write_text("ab").write_u32(7); }),
       ClipboardMsg::Text{"ab"}},
      {"image with a tail",
       raw([](auto& w) { w.write_variant(1).write_u32(5).write_u16(1).write_u16(2).write_u32(3).write_u32(4)
                             .write_bytes(Bytes{7}).write_u8(0); }),
       ClipboardMsg::Image{5, 1, 2, 3, 4, Bytes{7}}},
  };
  for (const auto& c : cases) {
    auto r = decode_clipboard_msg(c.bytes);
    EXPECT_EQ(r.has_value(), c.expected.has_value()) << c.what;
    // A mismatch of presence is already reported above, so the values are read only when both
    // exist.
    if (r && c.expected) {
      EXPECT_EQ(*r, *c.expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace tarvo
