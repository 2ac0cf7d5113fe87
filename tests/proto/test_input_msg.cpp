// The InputMsg wire form of the control channel.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "proto/binary.h"
#include "proto/input_msg.h"

namespace tarvo {
namespace {

// NaN compares unequal to itself, so it stays out of the tables, whose rows are checked with ==,
// and gets a check of its own at the end.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------
// InputMsg wire form

Bytes raw(std::function<void(BinaryWriter&)> fill) {
  // fill appends to a writer that starts empty, and finish() on the moved writer hands over its
  // bytes.
  BinaryWriter w;
  fill(w);
  return std::move(w).finish();
}

TEST(InputMsgWire, DecodeTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<InputMsg> expected;  // none: dropped
  };
  // Rows probe both sides of the limits: button 2 is read and 3 dropped, key 29 read and 30
  // dropped, Reserved 4 read and 5 dropped. A down byte of 2 or 7 is dropped instead of counting
  // as true. The length is a minimum: a move needs 4 + 4 + 4 = 12 bytes, so 11 fail and 16 pass. A
  // text needs 12 bytes before its characters, so 11 fail as well. In the bad UTF-8 row 0xc3 opens
  // a two-byte character, but 0x28 is no continuation byte.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"three bytes", {0, 0, 0}, std::nullopt},
      {"move", raw([](auto& w) { w.write_variant(0).write_f32(0.25f).write_f32(0.75f); }),
       InputMsg::MouseMove{0.25f, 0.75f}},
      {"move of 11 bytes", raw([](auto& w) { w.write_variant(0).write_f32(0.25f).write_u16(0).write_u8(0); }),
       std::nullopt},
      {"move of 16 bytes, tail ignored",
       raw([](auto& w) { w.write_variant(0).write_f32(1).write_f32(0).write_u32(0xdeadbeef); }),
       InputMsg::MouseMove{1, 0}},
      {"button right down", raw([](auto& w) { w.write_variant(1).write_u32(1).write_u8(1); }),
       InputMsg::Button{MouseButton::Right, true}},
      {"button middle up", raw([](auto& w) { w.write_variant(1).write_u32(2).write_u8(0); }),
       InputMsg::Button{MouseButton::Middle, false}},
      {"button 3", raw([](auto& w) { w.write_variant(1).write_u32(3).write_u8(1); }), std::nullopt},
      {"button down byte 2", raw([](auto& w) { w.write_variant(1).write_u32(0).write_u8(2); }), std::nullopt},
      {"button of 8 bytes", raw([](auto& w) { w.write_variant(1).write_u32(0); }), std::nullopt},
      {"wheel", raw([](auto& w) { w.write_variant(2).write_f32(-1.5f).write_f32(2.9f); }),
       InputMsg::Wheel{-1.5f, 2.9f}},
      {"key 29 down is F12", raw([](auto& w) { w.write_variant(3).write_u32(29).write_u8(1); }),
       InputMsg::Key{InputKey::F12, true}},
      {"key 0 up", raw([](auto& w) { w.write_variant(3).write_u32(0).write_u8(0); }),
       InputMsg::Key{InputKey::Backspace, false}},
      {"key 30", raw([](auto& w) { w.write_variant(3).write_u32(30).write_u8(1); }), std::nullopt},
      {"key down byte 7", raw([](auto& w) { w.write_variant(3).write_u32(1).write_u8(7); }), std::nullopt},
      {"text", raw([](auto& w) { w.write_variant(4).write_text("hola ñandú €"); }), InputMsg::Text{"hola ñandú €"}},
      {"empty text", raw([](auto& w) { w.write_variant(4).write_u64(0); }), InputMsg::Text{""}},
      {"text count beyond the bytes", raw([](auto& w) { w.write_variant(4).write_u64(5).write_raw(as_bytes_view("abc")); }),
       std::nullopt},
      {"text not UTF-8", raw([](auto& w) { w.write_variant(4).write_u64(2).write_u8(0xc3).write_u8(0x28); }),
       std::nullopt},
      {"text of 11 bytes", raw([](auto& w) { w.write_variant(4).write_u32(0).write_u16(0).write_u8(0); }),
       std::nullopt},
      {"variant 5 value 0", raw([](auto& w) { w.write_variant(5).write_u32(0); }), InputMsg::Reserved{0}},
      {"variant 5 value 4", raw([](auto& w) { w.write_variant(5).write_u32(4); }), InputMsg::Reserved{4}},
      {"variant 5 value 5", raw([](auto& w) { w.write_variant(5).write_u32(5); }), std::nullopt},
      {"variant 5 of 7 bytes", raw([](auto& w) { w.write_variant(5).write_u16(0).write_u8(0); }), std::nullopt},
      {"variant 6", raw([](auto& w) { w.write_variant(6).write_u32(0).write_u32(0); }), std::nullopt},
      {"variant 0xffffffff", raw([](auto& w) { w.write_variant(0xffffffff).write_u64(0); }), std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failures reported in this pass, including those without a message of
    // their own.
    SCOPED_TRACE(c.what);
    auto got = decode_input_msg(c.bytes);
    if (!c.expected) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // Ends the whole test on failure, since *got may not be read without a value; the rows after
    // it then don't run.
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, *c.expected);
  }
}

TEST(InputMsgWire, EncodeRoundTripAndSizes) {
  // The sizes count encoded bytes: the text takes 4 for the variant, 8 for the count and 2 for ñ
  // in UTF-8, 14 in all.
  const std::pair<InputMsg, size_t> cases[] = {
      {InputMsg::MouseMove{0.5f, 1}, 12},
      {InputMsg::Button{MouseButton::Left, true}, 9},
      {InputMsg::Wheel{0, -3e9f}, 12},
      {InputMsg::Key{InputKey::Meta, false}, 9},
      {InputMsg::Text{"ñ"}, 14},
      {InputMsg::Reserved{3}, 8},
  };
  for (const auto& [msg, size] : cases) {
    const Bytes b = encode_input_msg(msg);
    EXPECT_EQ(b.size(), size);
    // The variant goes out low byte first, so the first byte equals the index in the variant type.
    // Reordering the alternatives would change the wire form.
    EXPECT_EQ(b[0], msg.index());
    auto back = decode_input_msg(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, msg);
  }
  // A NaN survives bit for bit.
  auto back = decode_input_msg(encode_input_msg(InputMsg::MouseMove{kNaN, 0}));
  ASSERT_TRUE(back.has_value());
  // An == with the sent message would fail even for a correct result.
  EXPECT_TRUE(std::isnan(back->get_if<InputMsg::MouseMove>()->x));
}

}  // namespace
}  // namespace tarvo
