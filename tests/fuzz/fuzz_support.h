#pragma once
// What the fuzz targets share: the check that turns a broken property into a
// crash libFuzzer reports, the reader that takes several values off one fuzz
// input, and the writer the corpus maker builds inputs of that shape with (so
// the two agree on the format).
//
// Input shape: values taken off the front; a byte, a little-endian u16 or
// u32, or a piece (a u16 length, clipped to what is left, then that many
// bytes). Whatever is missing reads as zero or empty, so every input is
// valid.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "proto/binary.h"

namespace tarvo::fuzz {

[[noreturn]] inline void property_broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "propiedad rota: %s (%s:%d)\n", what, file, line);
  std::abort();
}

#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) ::tarvo::fuzz::property_broken(#cond, __FILE__, __LINE__); \
  } while (0)

inline std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  size_t left() const { return rest_.size(); }

  uint8_t byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
  bool flag() { return (byte() & 1) != 0; }

  ByteView piece() {
    const size_t n = std::min<size_t>(u16(), rest_.size());
    ByteView out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  std::string_view text() { return as_text(piece()); }

  ByteView rest() {
    ByteView out = rest_;
    rest_ = {};
    return out;
  }

 private:
  ByteView rest_;
};

class Writer {
 public:
  Writer& byte(uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }
  Writer& u16(uint16_t v) { return byte(static_cast<uint8_t>(v)).byte(static_cast<uint8_t>(v >> 8)); }
  Writer& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
  Writer& flag(bool v) { return byte(v ? 1 : 0); }
  Writer& piece(ByteView b) {
    u16(static_cast<uint16_t>(b.size()));
    bytes_.insert(bytes_.end(), b.begin(), b.begin() + std::min<size_t>(b.size(), 0xFFFF));
    return *this;
  }
  Writer& text(std::string_view s) { return piece(as_bytes_view(s)); }
  Writer& rest(ByteView b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The property of every data-channel message set: a decoded message encodes
// back to exactly the bytes it was read from (the decoder ignores what
// follows the last field), in as many bytes as its size function says, and
// those bytes decode to a message that encodes to them again.
template <class Decode, class Encode, class Size>
void check_binary_round_trip(ByteView data, Decode decode, Encode encode, Size size) {
  auto msg = decode(data);
  if (!msg) return;
  const Bytes encoded = encode(*msg);
  FUZZ_CHECK(encoded.size() == size(*msg));
  FUZZ_CHECK(encoded.size() <= data.size());
  FUZZ_CHECK(std::memcmp(encoded.data(), data.data(), encoded.size()) == 0);
  auto again = decode(ByteView(encoded));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(encode(*again) == encoded);
}

}  // namespace tarvo::fuzz

// The whole target of one message set: its decoder, encoder and size
// function (each called by its name in namespace tarvo).
#define TARVO_FUZZ_BINARY_ROUND_TRIP(decode, encode, size)                                      \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {                      \
    ::tarvo::fuzz::check_binary_round_trip(                                                   \
        ::tarvo::ByteView(data, n), [](::tarvo::ByteView b) { return ::tarvo::decode(b); },     \
        [](const auto& m) { return ::tarvo::encode(m); }, [](const auto& m) { return ::tarvo::size(m); }); \
    return 0;                                                                                 \
  }
