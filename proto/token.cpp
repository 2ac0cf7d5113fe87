#include "proto/token.h"

#include <sodium.h>

#include <chrono>
#include <cstdlib>

#include "base/saturate.h"

namespace tarvo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a failure leaves the library
  // unusable, which nothing here can recover from.
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence of `len` bytes at `p` (1 to 3 bytes
// suffice for every white-space character); false for anything else.
bool decode_cp(const unsigned char* p, size_t len, char32_t& out) {
  if (len == 1 && p[0] < 0x80) {
    out = p[0];
    return true;
  }
  if (len == 2 && (p[0] & 0xe0) == 0xc0 && (p[1] & 0xc0) == 0x80) {
    out = (char32_t(p[0] & 0x1f) << 6) | (p[1] & 0x3f);
    return out >= 0x80;
  }
  if (len == 3 && (p[0] & 0xf0) == 0xe0 && (p[1] & 0xc0) == 0x80 && (p[2] & 0xc0) == 0x80) {
    out = (char32_t(p[0] & 0x0f) << 12) | (char32_t(p[1] & 0x3f) << 6) | (p[2] & 0x3f);
    return out >= 0x800;
  }
  return false;
}

size_t lead_len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xe0) == 0xc0) return 2;
  if ((b & 0xf0) == 0xe0) return 3;
  return 0;  // 4-byte sequences and stray bytes are never white space
}

std::string_view trim_white_space(std::string_view s) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t b = 0, e = s.size();
  while (b < e) {
    const size_t n = lead_len(u(b));
    char32_t cp;
    if (n == 0 || e - b < n || !decode_cp(reinterpret_cast<const unsigned char*>(s.data()) + b, n, cp) ||
        !is_white_space(cp))
      break;
    b += n;
  }
  while (e > b) {
    size_t start = e - 1;
    while (start > b && e - start < 3 && (u(start) & 0xc0) == 0x80) --start;
    char32_t cp;
    if (!decode_cp(reinterpret_cast<const unsigned char*>(s.data()) + start, e - start, cp) || !is_white_space(cp))
      break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Splits at the first '.', decodes both halves and checks the signature over
// tag || 0x00 || payload; the payload bytes when everything holds.
std::optional<Bytes> verified_payload(std::string_view token, std::string_view tag, const PublicKey& key) {
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = base64url_decode(token.substr(0, dot));
  if (!payload) return std::nullopt;
  auto sig = base64url_decode(token.substr(dot + 1));
  if (!sig || sig->size() != crypto_sign_BYTES) return std::nullopt;
  const Bytes signed_bytes = token_signed_bytes(tag, *payload);
  ensure_sodium();
  // Pure Ed25519 without the cofactor: S must be below L and the encoding of
  // [S]B - [k]A must equal R byte for byte. libsodium also refuses a
  // small-order R and a non-canonical or small-order key.
  if (crypto_sign_verify_detached(sig->data(), signed_bytes.data(), signed_bytes.size(), key.bytes.data()) != 0)
    return std::nullopt;
  return payload;
}

Result<CapClaims> read_cap_claims(BinaryReader& r) {
  CapClaims c;
  TARVO_TRY_ASSIGN(c.operator_name, r.read_text());
  TARVO_TRY_ASSIGN(c.device, r.read_text());
  TARVO_TRY_ASSIGN(c.session, r.read_text());
  TARVO_TRY_ASSIGN(c.caps.control, r.read_bool());
  TARVO_TRY_ASSIGN(c.caps.files, r.read_bool());
  TARVO_TRY_ASSIGN(c.caps.clipboard, r.read_bool());
  TARVO_TRY_ASSIGN(c.caps.power, r.read_bool());
  TARVO_TRY_ASSIGN(c.caps.chat, r.read_bool());
  TARVO_TRY_ASSIGN(c.exp, r.read_u64());
  return c;
}

Result<UpdateClaims> read_update_claims(BinaryReader& r) {
  UpdateClaims c;
  TARVO_TRY_ASSIGN(c.product, r.read_text());
  TARVO_TRY_ASSIGN(c.version, r.read_text());
  TARVO_TRY_ASSIGN(c.url, r.read_text());
  TARVO_TRY_ASSIGN(c.sha256, r.read_text());
  TARVO_TRY_ASSIGN(c.size, r.read_u64());
  TARVO_TRY_ASSIGN(c.issued, r.read_u64());
  return c;
}

template <class T>
Result<T> decode_exact(ByteView payload, Result<T> (*read)(BinaryReader&)) {
  BinaryReader r(payload);
  TARVO_TRY_ASSIGN(T claims, read(r));
  if (auto done = r.finish_exact(); !done) return done.error();
  return claims;
}

}  // namespace

std::optional<Bytes> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The 2 or 4 bits left by a partial last group must be zero.
  if (acc != 0) return std::nullopt;
  return out;
}

std::string base64url_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
  auto bytes = base64url_decode(trim_white_space(text));
  if (!bytes || bytes->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  ensure_sodium();
  // A valid point: canonical y, on the curve, x = 0 only without the sign
  // bit, in the prime-order subgroup and not of small order. A small-order or
  // mixed-order key would let signatures be forged without the secret key.
  if (crypto_core_ed25519_is_valid_point(bytes->data()) != 1) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  return key;
}

Result<CapClaims> decode_cap_claims(ByteView payload) { return decode_exact<CapClaims>(payload, read_cap_claims); }

Result<UpdateClaims> decode_update_claims(ByteView payload) {
  return decode_exact<UpdateClaims>(payload, read_update_claims);
}

Bytes encode_cap_claims(const CapClaims& c) {
  BinaryWriter w(EncodedSize().text(c.operator_name).text(c.device).text(c.session).fixed(5 * kWireBool).fixed(kWireU64));
  w.write_text(c.operator_name).write_text(c.device).write_text(c.session);
  w.write_bool(c.caps.control).write_bool(c.caps.files).write_bool(c.caps.clipboard).write_bool(c.caps.power);
  w.write_bool(c.caps.chat).write_u64(c.exp);
  return std::move(w).finish();
}

Bytes encode_update_claims(const UpdateClaims& c) {
  BinaryWriter w(EncodedSize().text(c.product).text(c.version).text(c.url).text(c.sha256).fixed(2 * kWireU64));
  w.write_text(c.product).write_text(c.version).write_text(c.url).write_text(c.sha256);
  w.write_u64(c.size).write_u64(c.issued);
  return std::move(w).finish();
}

Bytes token_signed_bytes(std::string_view tag, ByteView payload) {
  BinaryWriter w(EncodedSize().fixed(tag.size()).fixed(1).fixed(payload.size()));
  w.write_raw(as_bytes_view(tag)).write_u8(0).write_raw(payload);
  return std::move(w).finish();
}

std::string assemble_token(ByteView payload, ByteView signature) {
  return base64url_encode(payload) + "." + base64url_encode(signature);
}

std::optional<CapClaims> verify_cap_token(std::string_view token, const PublicKey& key, uint64_t now) {
  auto payload = verified_payload(token, kCapsTokenTag, key);
  if (!payload) return std::nullopt;
  auto claims = decode_cap_claims(*payload);
  if (!claims) return std::nullopt;
  if (!(now < claims->exp)) return std::nullopt;
  return std::move(*claims);
}

std::optional<CapClaims> verify_cap_token(std::string_view token, const PublicKey& key) {
  return verify_cap_token(token, key, unix_now_secs());
}

std::optional<UpdateClaims> verify_update_token(std::string_view token, const PublicKey& key, uint64_t now) {
  auto payload = verified_payload(token, kUpdateTokenTag, key);
  if (!payload) return std::nullopt;
  auto claims = decode_update_claims(*payload);
  if (!claims) return std::nullopt;
  // Saturating: an `issued` near 2^64 must not wrap into an instantly
  // expired (or, worse, arbitrary) deadline.
  if (!(now < saturating_add<uint64_t>(claims->issued, kUpdateValiditySecs))) return std::nullopt;
  return std::move(*claims);
}

std::optional<UpdateClaims> verify_update_token(std::string_view token, const PublicKey& key) {
  return verify_update_token(token, key, unix_now_secs());
}

uint64_t unix_now_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

}  // namespace tarvo
