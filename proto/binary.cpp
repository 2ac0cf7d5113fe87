/*
 * Implements the primitives under the message encoders and decoders. Reads funnel through take(),
 * which checks the bytes left and advances the position, so bounds checking lives in one place;
 * get_le() assembles integers on top of it, and the typed readers add their own range checks.
 * Bytes consumed before a failure stay consumed, so a failed reader is not rewound. For writing,
 * the code here covers overflow-checked size arithmetic and handing over the finished buffer.
 */
#include "proto/binary.h"

#include <cassert>
#include <limits>
#include <new>
#include <string>

#include "base/utf8.h"

namespace tarvo {

size_t checked_size_add(size_t a, size_t b) {
  size_t r;
  if (__builtin_add_overflow(a, b, &r)) throw std::bad_alloc();
  return r;
}

size_t checked_size_mul(size_t a, size_t b) {
  size_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw std::bad_alloc();
  return r;
}

Bytes BinaryWriter::finish() && {
  // The rvalue qualifier makes callers write std::move(w).finish(), since the buffer is moved out
  // and the writer is spent afterwards.
  assert(!expected_ || buf_.size() == *expected_);
  return std::move(buf_);
}

size_t seq_reserve_items(uint64_t count, size_t item_size) {
  // The guard avoids dividing by zero. With 32-byte items the cap is 1048576 / 32 = 32768: a count
  // of 10 reserves 10, while a count of a billion reserves 32768 and the vector grows further only
  // as items really decode.
  const size_t cap = kMaxSeqReserveBytes / (item_size == 0 ? 1 : item_size);
  return count < cap ? static_cast<size_t>(count) : cap;
}

Error decode_eof_error() { return Error("unexpected end of data"); }

Error decode_invalid_bool_error(uint8_t byte) {
  return Error("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(byte));
}

Error decode_invalid_tag_error(uint8_t byte) {
  return Error("invalid optional tag, expected 0 or 1, found " + std::to_string(byte));
}

Error decode_variant_error(uint64_t index, uint64_t n) {
  return Error("invalid value: integer `" + std::to_string(index) +
               "`, expected variant index 0 <= i < " + std::to_string(n));
}

Error decode_utf8_error() { return Error("string is not valid utf8"); }

Error decode_trailing_error() { return Error("Slice had bytes remaining after deserialization"); }

Result<ByteView> BinaryReader::take(size_t n) {
  // Comparing with the bytes left avoids computing pos_ + n, which could wrap for a huge n.
  if (remaining() < n) return decode_eof_error();
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

template <std::unsigned_integral U>
Result<U> BinaryReader::get_le() {
  auto b = take(sizeof(U));
  if (!b) return b.error();
  U v = 0;
  // Bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234 whatever the machine's byte order. The inner cast
  // widens first, so a shift of up to 56 stays within a u64.
  for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>((*b)[i]) << (8 * i));
  return v;
}

Result<uint8_t> BinaryReader::read_u8() { return get_le<uint8_t>(); }
Result<uint16_t> BinaryReader::read_u16() { return get_le<uint16_t>(); }
Result<uint32_t> BinaryReader::read_u32() { return get_le<uint32_t>(); }
Result<uint64_t> BinaryReader::read_u64() { return get_le<uint64_t>(); }

Result<int32_t> BinaryReader::read_i32() {
  auto v = get_le<uint32_t>();
  if (!v) return v.error();
  return static_cast<int32_t>(*v);
}

Result<float> BinaryReader::read_f32() {
  auto v = get_le<uint32_t>();
  if (!v) return v.error();
  float f;
  uint32_t bits = *v;
  // Copies the bit pattern; reading it through a cast pointer would break the aliasing rules.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

Result<bool> BinaryReader::read_bool() {
  auto v = read_u8();
  if (!v) return v.error();
  if (*v > 1) return decode_invalid_bool_error(*v);
  return *v == 1;
}

Result<bool> BinaryReader::read_optional_tag() {
  auto v = read_u8();
  if (!v) return v.error();
  if (*v > 1) return decode_invalid_tag_error(*v);
  return *v == 1;
}

Result<uint32_t> BinaryReader::read_variant(uint32_t n) {
  auto v = read_u32();
  if (!v) return v.error();
  if (*v >= n) return decode_variant_error(*v, n);
  return *v;
}

Result<uint64_t> BinaryReader::read_count() { return read_u64(); }

Result<ByteView> BinaryReader::read_bytes_view() {
  auto n = read_u64();
  if (!n) return n.error();
  // Compared with what is left before anything is taken, so a forged count
  // never drives an allocation.
  if (*n > remaining()) return decode_eof_error();
  // The cast cannot truncate, because the count is at most remaining(), itself a size_t.
  return take(static_cast<size_t>(*n));
}

Result<Bytes> BinaryReader::read_bytes() {
  auto v = read_bytes_view();
  if (!v) return v.error();
  return Bytes(v->begin(), v->end());
}

Result<std::string> BinaryReader::read_text() {
  auto v = read_bytes_view();
  if (!v) return v.error();
  std::string_view s(reinterpret_cast<const char*>(v->data()), v->size());
  if (!is_valid_utf8(s)) return decode_utf8_error();
  return std::string(s);
}

Status BinaryReader::finish_exact() const {
  if (remaining() != 0) return decode_trailing_error();
  return ok();
}

Bytes encode_chat_text(std::string_view text) {
  BinaryWriter w(EncodedSize().text(text));
  w.write_text(text);
  return std::move(w).finish();
}

Result<std::string> decode_chat_text(ByteView data) {
  BinaryReader r(data);
  return r.read_text();
}

}  // namespace tarvo
