/*
 * Checks the binary wire format from both ends: the bytes the writer produces, and what the reader
 * accepts or refuses. Numbers are little-endian and unpadded, texts, byte strings and sequences
 * start with a 64-bit count, optionals with a one-byte tag and variants with a 32-bit index.
 * Tables of small lambdas drive the writer and the refusals, and each row gets a fresh object so
 * that no position carries over. Sizes are computed before encoding so that a message is allocated
 * once, and counts read from the data must not decide how much memory is reserved. The chat text
 * at the end is the smallest message built on these rules.
 */
#include "proto/binary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <new>

namespace tarvo {
namespace {

using ::testing::HasSubstr;

// Takes ints so that numbers and characters can be mixed in a list; each is cut to its low 8 bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// The first argument is a copy, so the caller's bytes stay as they were and calls can be nested.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One encoding step and the exact bytes it must give; the name is printed when they differ.
struct WriteCase {
  const char* name;
  std::function<void(BinaryWriter&)> write;
  Bytes expected;
};

// The expected bytes are written out by hand, so a mistake shared by writer and reader cannot hide
// here as it could in a round trip.
TEST(BinaryWriter, EachKindHasItsWireBytes) {
  const WriteCase cases[] = {
      {"u8", [](BinaryWriter& w) { w.write_u8(0xab); }, B({0xab})},
      {"u16", [](BinaryWriter& w) { w.write_u16(0x0102); }, B({0x02, 0x01})},
      {"u32", [](BinaryWriter& w) { w.write_u32(0x01020304); }, B({4, 3, 2, 1})},
      {"u64", [](BinaryWriter& w) { w.write_u64(0x0102030405060708ull); }, B({8, 7, 6, 5, 4, 3, 2, 1})},
      {"i32 -2", [](BinaryWriter& w) { w.write_i32(-2); }, B({0xfe, 0xff, 0xff, 0xff})},
      {"f32 1.0", [](BinaryWriter& w) { w.write_f32(1.0f); }, B({0x00, 0x00, 0x80, 0x3f})},
      {"bool", [](BinaryWriter& w) { w.write_bool(true).write_bool(false); }, B({1, 0})},
      {"empty text", [](BinaryWriter& w) { w.write_text(""); }, B({0, 0, 0, 0, 0, 0, 0, 0})},
      {"text", [](BinaryWriter& w) { w.write_text("h\xc3\xa9"); },
       B({3, 0, 0, 0, 0, 0, 0, 0, 'h', 0xc3, 0xa9})},
      {"bytes", [](BinaryWriter& w) { w.write_bytes(B({9, 8})); }, B({2, 0, 0, 0, 0, 0, 0, 0, 9, 8})},
      {"absent optional",
       [](BinaryWriter& w) {
         // An absent value is the tag 0 alone; nothing is written in place of the value.
         w.write_optional(std::optional<uint16_t>{}, [](BinaryWriter& w, uint16_t v) { w.write_u16(v); });
       },
       B({0})},
      {"present optional",
       [](BinaryWriter& w) {
         // Tag 1, then the value as the callback writes it: 1, 7, 0.
         w.write_optional(std::optional<uint16_t>{7}, [](BinaryWriter& w, uint16_t v) { w.write_u16(v); });
       },
       B({1, 7, 0})},
      {"sequence",
       [](BinaryWriter& w) {
         // An eight-byte count of items, not of bytes, then the items back to back: 8 + 2 * 2 = 12
         // bytes.
         w.write_seq(std::vector<uint16_t>{1, 2}, [](BinaryWriter& w, uint16_t v) { w.write_u16(v); });
       },
       B({2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0})},
      {"variant", [](BinaryWriter& w) { w.write_variant(6); }, B({6, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    BinaryWriter w;
    c.write(w);
    // finish() is called on an rvalue: it ends the writer and hands over its buffer.
    EXPECT_EQ(std::move(w).finish(), c.expected) << c.name;
  }
}

TEST(BinaryWriter, ExactSizeAllocatesOnce) {
  const std::string text = "monitor";
  const Bytes payload(1000, 0x5a);
  // The size is added up field by field in the same order as the writes below. A field added to
  // one side only would break the match.
  const size_t n = EncodedSize().variant().text(text).bytes(payload).tag().fixed(kWireU16);
  EXPECT_EQ(n, 4u + 8 + 7 + 8 + 1000 + 1 + 2);
  BinaryWriter w(n);
  // The tag followed by a plain u16 has the same layout as a present optional.
  w.write_variant(1).write_text(text).write_bytes(payload).write_optional_tag(true).write_u16(3);
  Bytes out = std::move(w).finish();
  EXPECT_EQ(out.size(), n);
  // A capacity equal to the size shows that the buffer did not grow beyond the reservation.
  EXPECT_EQ(out.capacity(), n);
}

TEST(BinaryWriter, SizeArithmeticOverflowIsFatalLikeOutOfMemory) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  // The largest sum that still fits must be accepted; one more is the first overflow.
  EXPECT_EQ(checked_size_add(kMax - 1, 1), kMax);
  EXPECT_THROW(checked_size_add(kMax, 1), std::bad_alloc);
  EXPECT_THROW(checked_size_mul(kMax / 2, 3), std::bad_alloc);
  // Even an empty payload needs its eight-byte count, and kMax - 4 leaves room for only four more.
  EXPECT_THROW(EncodedSize(kMax - 4).counted(0), std::bad_alloc);
}

TEST(BinaryReader, ReadsBackWhatWasWritten) {
  BinaryWriter w;
  // Values with the top bit set, such as 200, 65535 and 1 << 63, would show a sign mix-up on the
  // way back.
  w.write_u8(200).write_u16(65535).write_u32(0xdeadbeef).write_u64(1ull << 63).write_i32(-7);
  w.write_f32(-0.5f).write_bool(true).write_text("año").write_bytes(B({1, 2, 3}));
  w.write_optional_tag(false).write_variant(3);
  Bytes data = std::move(w).finish();

  // The data carries no type marks, so the reads must follow the order of the writes exactly.
  BinaryReader r(data);
  EXPECT_EQ(*r.read_u8(), 200);
  EXPECT_EQ(*r.read_u16(), 65535);
  EXPECT_EQ(*r.read_u32(), 0xdeadbeefu);
  EXPECT_EQ(*r.read_u64(), 1ull << 63);
  EXPECT_EQ(*r.read_i32(), -7);
  // -0.5 is exact in binary, so a plain comparison is enough.
  EXPECT_EQ(*r.read_f32(), -0.5f);
  EXPECT_EQ(*r.read_bool(), true);
  EXPECT_EQ(*r.read_text(), "año");
  EXPECT_EQ(*r.read_bytes(), B({1, 2, 3}));
  EXPECT_EQ(*r.read_optional_tag(), false);
  // The argument is the number of variants, so 3 is the last index allowed for 4.
  EXPECT_EQ(*r.read_variant(4), 3u);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.finish_exact().has_value());
}

// Input that a read must refuse, with the error it must give.
struct RefusalCase {
  const char* name;
  Bytes data;
  std::function<Status(BinaryReader&)> read;
  const char* error;  // the whole message
};

// Drops the value and keeps only success or the error, so that reads of different types fit the
// one signature used in the table.
template <class R>
Status as_status(const R& r) {
  if (r.has_value()) return ok();
  return r.error();
}

TEST(BinaryReader, RefusesEveryViolation) {
  constexpr const char* kEof = "unexpected end of data";
  // In little-endian order the last count byte 0x40 stands for 0x40 << 56, which is 2^62.
  const Bytes forged = cat(B({0, 0, 0, 0, 0, 0, 0, 0x40}), Bytes(12, 0));  // count 2^62 in 20 bytes
  // Limits are tested at the first bad value: 2 for a bool or a tag, 12 for 12 variants. Among the
  // UTF-8 rows, c0 80 is NUL in an overlong form, ed a0 80 encodes the surrogate U+D800, and c3
  // lacks its second byte.
  const RefusalCase cases[] = {
      {"empty u8", {}, [](BinaryReader& r) { return as_status(r.read_u8()); }, kEof},
      {"short u16", B({1}), [](BinaryReader& r) { return as_status(r.read_u16()); }, kEof},
      {"short u32", B({1, 2, 3}), [](BinaryReader& r) { return as_status(r.read_u32()); }, kEof},
      {"short i32", B({1, 2, 3}), [](BinaryReader& r) { return as_status(r.read_i32()); }, kEof},
      {"short f32", B({1}), [](BinaryReader& r) { return as_status(r.read_f32()); }, kEof},
      {"count cut in the middle", B({5, 0, 0, 0}), [](BinaryReader& r) { return as_status(r.read_text()); },
       kEof},
      {"text shorter than its count", B({3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}),
       [](BinaryReader& r) { return as_status(r.read_text()); }, kEof},
      {"bytes count 2^62 in 20 bytes", forged, [](BinaryReader& r) { return as_status(r.read_bytes()); },
       kEof},
      {"text count 2^62 in 20 bytes", forged, [](BinaryReader& r) { return as_status(r.read_text()); }, kEof},
      {"sequence count 2^62 in 20 bytes", forged,
       [](BinaryReader& r) {
         // For 8-byte items this count means 2^65 bytes, which overflows 64 bits, so a check that
         // multiplies carelessly would let it pass.
         return as_status(r.read_seq([](BinaryReader& r) { return r.read_u64(); }));
       },
       kEof},
      {"bool 2", B({2}), [](BinaryReader& r) { return as_status(r.read_bool()); },
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bool 255", B({255}), [](BinaryReader& r) { return as_status(r.read_bool()); },
       "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {"optional tag 2", B({2, 0}), [](BinaryReader& r) { return as_status(r.read_optional_tag()); },
       "invalid optional tag, expected 0 or 1, found 2"},
      {"optional value tag 2", B({2, 0, 0}),
       [](BinaryReader& r) { return as_status(r.read_optional([](BinaryReader& r) { return r.read_u16(); })); },
       "invalid optional tag, expected 0 or 1, found 2"},
      {"variant index 12 of 12", B({12, 0, 0, 0}), [](BinaryReader& r) { return as_status(r.read_variant(12)); },
       "invalid value: integer `12`, expected variant index 0 <= i < 12"},
      {"variant index 2^32-1 of 6", B({0xff, 0xff, 0xff, 0xff}),
       [](BinaryReader& r) { return as_status(r.read_variant(6)); },
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 6"},
      {"short variant index", B({0, 0}), [](BinaryReader& r) { return as_status(r.read_variant(3)); }, kEof},
      {"invalid UTF-8 byte", B({1, 0, 0, 0, 0, 0, 0, 0, 0xff}),
       [](BinaryReader& r) { return as_status(r.read_text()); }, "string is not valid utf8"},
      {"overlong UTF-8", B({2, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0x80}),
       [](BinaryReader& r) { return as_status(r.read_text()); }, "string is not valid utf8"},
      {"UTF-8 surrogate", B({3, 0, 0, 0, 0, 0, 0, 0, 0xed, 0xa0, 0x80}),
       [](BinaryReader& r) { return as_status(r.read_text()); }, "string is not valid utf8"},
      {"truncated UTF-8 sequence", B({1, 0, 0, 0, 0, 0, 0, 0, 0xc3}),
       [](BinaryReader& r) { return as_status(r.read_text()); }, "string is not valid utf8"},
      {"trailing byte", B({0}), [](BinaryReader& r) { return r.finish_exact(); },
       "Slice had bytes remaining after deserialization"},
  };
  for (const auto& c : cases) {
    BinaryReader r(c.data);
    Status s = c.read(r);
    // Stops here if the input was accepted, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message(), c.error) << c.name;
  }
}

TEST(BinaryReader, UntrustedSequenceCountReservesAtMostOneMebibyte) {
  // The budget is 1 MiB: 1048576 / 16 = 65536 items.
  EXPECT_EQ(seq_reserve_items(1ull << 62, 16), 65536u);
  EXPECT_EQ(seq_reserve_items(1ull << 62, 1), 1048576u);
  EXPECT_EQ(seq_reserve_items(1ull << 62, 3 * 1048576), 0u);  // items larger than the budget
  // A count below the budget is reserved as it is.
  EXPECT_EQ(seq_reserve_items(10, 16), 10u);

  // A huge count in front of a few real items fails at the end of the data.
  Bytes data = cat(B({0, 0, 0, 0, 0, 0, 0, 0x40}), B({1, 2, 3, 4}));
  BinaryReader r(data);
  // The four bytes give two items; the third read finds nothing and its error ends the whole
  // sequence.
  auto v = r.read_seq([](BinaryReader& r) { return r.read_u16(); });
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "unexpected end of data");
}

TEST(BinaryReader, ViewsAndPositions) {
  Bytes data = B({2, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9});
  BinaryReader r(data);
  auto v = r.read_bytes_view();
  ASSERT_TRUE(v.has_value());
  // The view points into the caller's buffer just after the count, so it is valid only as long as
  // that buffer.
  EXPECT_EQ(v->data(), data.data() + 8);
  EXPECT_EQ(v->size(), 2u);
  // Eight count bytes plus two of content; the 9 is left over, which is why finish_exact() refuses
  // below.
  EXPECT_EQ(r.position(), 10u);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_FALSE(r.finish_exact().has_value());
}

TEST(ChatText, IsOneCountedText) {
  Bytes enc = encode_chat_text("hola");
  EXPECT_EQ(enc, B({4, 0, 0, 0, 0, 0, 0, 0, 'h', 'o', 'l', 'a'}));
  EXPECT_EQ(enc.capacity(), enc.size());
  // Decoding gives back an optional-like result, so the dereference assumes success.
  EXPECT_EQ(*decode_chat_text(enc), "hola");
  // An empty text is still a message: eight zero bytes of count.
  EXPECT_EQ(encode_chat_text(""), Bytes(8, 0));

  // Bytes after the text are ignored, like on every data channel.
  Bytes extra = cat(enc, B({1, 2, 3}));
  EXPECT_EQ(*decode_chat_text(extra), "hola");

  // In turn: a lone UTF-8 continuation byte, a count of 4 with one byte behind it, and a count
  // that is itself cut short.
  EXPECT_FALSE(decode_chat_text(B({1, 0, 0, 0, 0, 0, 0, 0, 0x80})).has_value());
  EXPECT_FALSE(decode_chat_text(B({4, 0, 0, 0, 0, 0, 0, 0, 'h'})).has_value());
  EXPECT_FALSE(decode_chat_text(B({0, 0, 0})).has_value());
}

}  // namespace
}  // namespace tarvo
