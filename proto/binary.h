#pragma once
// The compact positional binary encoding of every data-channel message and of
// signed-token payloads.
//
// Wire rules: fixed-width little-endian integers (i32 two's complement), f32 as
// IEEE 754 little-endian, a bool as one byte 0/1, an optional as a tag byte 0/1
// followed by the value when 1, texts (UTF-8), byte strings and sequences as a
// u64 count followed by the items, records as their fields in order, and enums
// as a u32 variant index followed by that variant's fields. There is no outer
// framing: one data-channel message holds exactly one value.
//
// How message enums are written in C++ (FileMsg, ConfigMsg, VideoMsg, and the
// AuthMsg/InputMsg/ClipboardMsg of the session code): one struct per message
// type, with one nested struct per variant declared IN WIRE ORDER, a `Value`
// std::variant of those structs in the same order, and a `value` member. The
// variant's index() is then the wire index. Example:
//
//   struct ConfigMsg : WireEnum<ConfigMsg> {
//     struct SetQuality { QualityPreset mode{}; bool operator==(const SetQuality&) const = default; };
//     struct HostReady { bool operator==(const HostReady&) const = default; };
//     using Value = std::variant<SetQuality, HostReady>;
//     Value value;
//     TARVO_WIRE_ENUM_CTORS(ConfigMsg)
//   };
//
//   ConfigMsg m = ConfigMsg::HostReady{};
//   if (auto* q = m.get_if<ConfigMsg::SetQuality>()) ...
//   std::visit(overloaded{...}, m.value);
//
// Encoders compute the exact size first (EncodedSize), make a BinaryWriter of
// that size and fill it, so the buffer is allocated once and never grows.
// Decoders take a byte view and use BinaryReader; every violation is an Error
// value, never an exception. Data-channel decoders ignore bytes after the last
// field; token payload decoders call finish_exact().
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tarvo {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes_view(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Helper for std::visit with several lambdas.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

// ---------------------------------------------------------------------------
// Sizes

// Encoded widths of the fixed-size kinds.
inline constexpr size_t kWireU8 = 1;
inline constexpr size_t kWireU16 = 2;
inline constexpr size_t kWireU32 = 4;
inline constexpr size_t kWireU64 = 8;
inline constexpr size_t kWireI32 = 4;
inline constexpr size_t kWireF32 = 4;
inline constexpr size_t kWireBool = 1;
inline constexpr size_t kWireTag = 1;      // optional-value tag
inline constexpr size_t kWireVariant = 4;  // enum variant index
inline constexpr size_t kWireCount = 8;    // count in front of texts, bytes, sequences

// a + b, treating an overflow like an allocation that cannot succeed (the
// program ends with std::bad_alloc, as for any other out-of-memory).
size_t checked_size_add(size_t a, size_t b);
// a * b, same rule.
size_t checked_size_mul(size_t a, size_t b);

// Accumulates an encoded size with overflow-checked additions.
class EncodedSize {
 public:
  EncodedSize() = default;
  explicit EncodedSize(size_t start) : n_(start) {}

  // `n` fixed bytes.
  EncodedSize& fixed(size_t n) {
    n_ = checked_size_add(n_, n);
    return *this;
  }
  EncodedSize& variant() { return fixed(kWireVariant); }
  // A text or byte string of `len` bytes: its count and its bytes.
  EncodedSize& counted(size_t len) { return fixed(kWireCount).fixed(len); }
  EncodedSize& text(std::string_view s) { return counted(s.size()); }
  EncodedSize& bytes(ByteView b) { return counted(b.size()); }
  // An optional value's tag; add the value's own size when present.
  EncodedSize& tag() { return fixed(kWireTag); }
  // A sequence's count; add the items' sizes separately.
  EncodedSize& count() { return fixed(kWireCount); }
  EncodedSize& add(const EncodedSize& other) { return fixed(other.n_); }

  size_t value() const { return n_; }
  operator size_t() const { return n_; }

 private:
  size_t n_ = 0;
};

// ---------------------------------------------------------------------------
// Writing

class BinaryWriter {
 public:
  BinaryWriter() = default;
  // A writer whose buffer holds exactly `exact_size` bytes; writing more than
  // that is a programming error (it would reallocate), caught by finish() in
  // debug builds.
  explicit BinaryWriter(size_t exact_size) : expected_(exact_size) { buf_.reserve(exact_size); }

  BinaryWriter& write_u8(uint8_t v) {
    buf_.push_back(v);
    return *this;
  }
  BinaryWriter& write_u16(uint16_t v) { return put_le(v); }
  BinaryWriter& write_u32(uint32_t v) { return put_le(v); }
  BinaryWriter& write_u64(uint64_t v) { return put_le(v); }
  BinaryWriter& write_i32(int32_t v) { return put_le(static_cast<uint32_t>(v)); }
  BinaryWriter& write_f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return put_le(bits);
  }
  BinaryWriter& write_bool(bool v) { return write_u8(v ? 1 : 0); }
  // The u64 count in front of a sequence.
  BinaryWriter& write_count(uint64_t n) { return write_u64(n); }
  BinaryWriter& write_variant(uint32_t index) { return write_u32(index); }
  // The tag of an optional value; write the value after it when present.
  BinaryWriter& write_optional_tag(bool present) { return write_u8(present ? 1 : 0); }
  BinaryWriter& write_text(std::string_view s) { return write_bytes(as_bytes_view(s)); }
  BinaryWriter& write_bytes(ByteView b) {
    write_u64(static_cast<uint64_t>(b.size()));
    return write_raw(b);
  }
  // Bytes without a count.
  BinaryWriter& write_raw(ByteView b) {
    if (!b.empty()) buf_.insert(buf_.end(), b.begin(), b.end());
    return *this;
  }

  // An optional value: the tag, then `write_item(*this, value)` when present.
  template <class T, class F>
  BinaryWriter& write_optional(const std::optional<T>& v, F&& write_item) {
    write_optional_tag(v.has_value());
    if (v) write_item(*this, *v);
    return *this;
  }
  // A sequence: the count, then `write_item(*this, item)` for each item.
  template <class T, class F>
  BinaryWriter& write_seq(std::span<const T> items, F&& write_item) {
    write_count(static_cast<uint64_t>(items.size()));
    for (const auto& it : items) write_item(*this, it);
    return *this;
  }
  template <class T, class F>
  BinaryWriter& write_seq(const std::vector<T>& items, F&& write_item) {
    return write_seq(std::span<const T>(items), std::forward<F>(write_item));
  }

  size_t size() const { return buf_.size(); }
  // The encoded bytes. When the writer was made with an exact size, the
  // result has exactly that size (checked in debug builds).
  Bytes finish() &&;

 private:
  template <std::unsigned_integral U>
  BinaryWriter& put_le(U v) {
    uint8_t b[sizeof(U)];
    for (size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    buf_.insert(buf_.end(), b, b + sizeof(U));
    return *this;
  }

  Bytes buf_;
  std::optional<size_t> expected_;
};

// ---------------------------------------------------------------------------
// Reading

template <class R>
struct result_value;
template <class T>
struct result_value<Result<T>> {
  using type = T;
};
// The T of a Result<T>.
template <class R>
using result_value_t = typename result_value<std::remove_cvref_t<R>>::type;

#define TARVO_CONCAT_INNER_(a, b) a##b
#define TARVO_CONCAT_(a, b) TARVO_CONCAT_INNER_(a, b)
// Inside a function returning a Result or Status: evaluates `expr` (a Result),
// returns its error when it failed, and otherwise moves its value into `lhs`.
//   TARVO_TRY_ASSIGN(m.id, r.read_u32());
//   TARVO_TRY_ASSIGN(auto name, r.read_text());
#define TARVO_TRY_ASSIGN(lhs, expr) TARVO_TRY_ASSIGN_(TARVO_CONCAT_(tarvo_try_, __LINE__), lhs, expr)
#define TARVO_TRY_ASSIGN_(tmp, lhs, expr) \
  auto tmp = (expr);                      \
  if (!tmp.has_value()) return std::move(tmp.error()); \
  lhs = std::move(*tmp)

// Room reserved up front for a sequence: never more than 1 MiB worth of items,
// whatever the (untrusted) count says.
inline constexpr size_t kMaxSeqReserveBytes = 1048576;
size_t seq_reserve_items(uint64_t count, size_t item_size);

class BinaryReader {
 public:
  explicit BinaryReader(ByteView data) : data_(data) {}

  Result<uint8_t> read_u8();
  Result<uint16_t> read_u16();
  Result<uint32_t> read_u32();
  Result<uint64_t> read_u64();
  Result<int32_t> read_i32();
  Result<float> read_f32();
  // 0 or 1; any other byte is an error.
  Result<bool> read_bool();
  // A u64-counted UTF-8 text; the count is checked against the bytes left
  // before anything is copied, and invalid UTF-8 is an error.
  Result<std::string> read_text();
  // A u64-counted byte string, checked like a text.
  Result<Bytes> read_bytes();
  // The same without copying: a view into the reader's data.
  Result<ByteView> read_bytes_view();
  // An optional value's tag: true when a value follows; not 0 or 1: error.
  Result<bool> read_optional_tag();
  // A u32 variant index of an enum with `n` variants; an index >= n is the
  // error "invalid value: integer `i`, expected variant index 0 <= i < n".
  Result<uint32_t> read_variant(uint32_t n);
  // A sequence's u64 count (not trusted: see read_seq).
  Result<uint64_t> read_count();

  // An optional value: the tag, then `read_item(*this)` (a Result<T>) when present.
  template <class F>
  auto read_optional(F&& read_item)
      -> Result<std::optional<result_value_t<std::invoke_result_t<F&, BinaryReader&>>>> {
    using T = result_value_t<std::invoke_result_t<F&, BinaryReader&>>;
    auto tag = read_optional_tag();
    if (!tag) return tag.error();
    if (!*tag) return std::optional<T>{};
    auto v = read_item(*this);
    if (!v) return v.error();
    return std::optional<T>(std::move(*v));
  }

  // A sequence: the count, then `read_item(*this)` (a Result<T>) per item.
  // Reserves room for at most 1 MiB worth of items first, so a forged count
  // fails at the end of the data rather than exhausting memory.
  template <class F>
  auto read_seq(F&& read_item)
      -> Result<std::vector<result_value_t<std::invoke_result_t<F&, BinaryReader&>>>> {
    using T = result_value_t<std::invoke_result_t<F&, BinaryReader&>>;
    auto n = read_count();
    if (!n) return n.error();
    std::vector<T> out;
    out.reserve(seq_reserve_items(*n, sizeof(T)));
    for (uint64_t i = 0; i < *n; ++i) {
      auto v = read_item(*this);
      if (!v) return v.error();
      out.push_back(std::move(*v));
    }
    return out;
  }

  // For token payloads: any byte left is the error "Slice had bytes remaining
  // after deserialization".
  Status finish_exact() const;

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }

 private:
  Result<ByteView> take(size_t n);
  template <std::unsigned_integral U>
  Result<U> get_le();

  ByteView data_;
  size_t pos_ = 0;
};

// Error texts of the decoder, also used by the message decoders.
Error decode_eof_error();
Error decode_invalid_bool_error(uint8_t byte);
Error decode_invalid_tag_error(uint8_t byte);
Error decode_variant_error(uint64_t index, uint64_t n);
Error decode_utf8_error();
Error decode_trailing_error();

// ---------------------------------------------------------------------------
// Wire enums

// Shared accessors for the message enums described at the top of this file.
template <class Self>
struct WireEnum {
  // The variant's wire index.
  uint32_t index() const { return static_cast<uint32_t>(self().value.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(self().value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&self().value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&static_cast<Self&>(*this).value);
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

// Default constructor, implicit construction from any variant struct, and
// equality, for a message enum struct `Name` with a `Value value;` member.
#define TARVO_WIRE_ENUM_CTORS(Name)                                                            \
  Name() = default;                                                                            \
  template <class T>                                                                           \
    requires(!std::is_same_v<std::remove_cvref_t<T>, Name> && std::is_constructible_v<Value, T &&>) \
  Name(T&& v) : value(std::forward<T>(v)) {}                                                   \
  bool operator==(const Name& o) const { return value == o.value; }

// ---------------------------------------------------------------------------
// The `chat` channel: one text per message, nothing else.

Bytes encode_chat_text(std::string_view text);
// Bytes after the text are ignored, as for every data-channel message.
Result<std::string> decode_chat_text(ByteView data);

}  // namespace tarvo
