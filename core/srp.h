#pragma once
// SRP-6a building blocks shared by the verifier set-up and the authentication
// exchange: the 2048-bit group of RFC 5054 (generator 2), SHA-256, big-endian
// conversions and modular arithmetic on OpenSSL big numbers.
//
// Byte forms matter here because the viewer hashes the same values: `bytes(X)`
// is always the minimal big-endian form (no leading zero bytes, one zero byte
// for X = 0), and `padded(X, n)` is the form left-padded with zeros to n bytes.
//
// Arithmetic failures inside OpenSSL can only come from memory exhaustion;
// they throw std::bad_alloc rather than produce a wrong number.
#include <openssl/bn.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tarvo::srp {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

// Size in bytes of N and of every padded group element.
inline constexpr size_t kGroupBytes = 256;
// The fixed SRP user name; it never travels on the wire.
inline constexpr std::string_view kUserName = "tarvo";

// An owned, unsigned big integer. Copies are deep.
class BigInt {
 public:
  BigInt();  // zero
  explicit BigInt(unsigned long value);
  BigInt(const BigInt& other);
  BigInt& operator=(const BigInt& other);
  BigInt(BigInt&&) noexcept = default;
  BigInt& operator=(BigInt&&) noexcept = default;
  ~BigInt() = default;

  // Reads unsigned big-endian bytes; leading zero bytes are allowed and the
  // empty string reads as zero.
  static BigInt from_bytes(std::span<const uint8_t> be);
  // Reads hexadecimal digits (no prefix); for constants and tests.
  static BigInt from_hex(std::string_view hex);

  // Minimal big-endian form: no leading zero bytes, one zero byte for 0.
  Bytes bytes() const;
  // Left-padded with zero bytes to `len`; the value must fit.
  Bytes padded(size_t len) const;

  bool is_zero() const;
  size_t num_bytes() const;  // 0 for zero
  int compare(const BigInt& other) const;
  bool operator==(const BigInt& other) const { return compare(other) == 0; }

  const BIGNUM* get() const { return bn_.get(); }
  BIGNUM* get() { return bn_.get(); }

 private:
  struct Free {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
  };
  std::unique_ptr<BIGNUM, Free> bn_;
};

// The group: N is RFC 5054's 2048-bit prime, g = 2.
const BigInt& group_n();
const BigInt& group_g();

// Modular arithmetic; results are reduced into [0, m).
BigInt mod(const BigInt& a, const BigInt& m);
BigInt mod_add(const BigInt& a, const BigInt& b, const BigInt& m);
BigInt mod_sub(const BigInt& a, const BigInt& b, const BigInt& m);
BigInt mod_mul(const BigInt& a, const BigInt& b, const BigInt& m);
BigInt mul(const BigInt& a, const BigInt& b);
BigInt add(const BigInt& a, const BigInt& b);
// base^exp mod m for a public exponent.
BigInt mod_exp(const BigInt& base, const BigInt& exp, const BigInt& m);
// base^exp mod m in constant time with respect to the exponent (Montgomery
// ladder of OpenSSL's consttime path); use it whenever the exponent is
// secret. m must be odd.
BigInt mod_exp_secret(const BigInt& base, const BigInt& exp, const BigInt& m);

// SHA-256, one shot and incremental.
Digest sha256(std::span<const uint8_t> data);
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(std::span<const uint8_t> data);
  Sha256& update(std::string_view text);
  Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Fills `out` from OpenSSL's cryptographically secure generator (per-thread
// instances seeded from the operating system). Without usable randomness no
// password or secret may be made at all, so a failing generator ends the
// process instead of handing out weak bytes.
void random_bytes(std::span<uint8_t> out);

// Equality of two secrets (proofs, MACs) without an early exit on the first
// difference: lengths are public (different lengths compare unequal), every
// byte of equal-length inputs is looked at (CRYPTO_memcmp).
bool equal_const_time(std::span<const uint8_t> a, std::span<const uint8_t> b);

// x = H(salt || H("tarvo" ":" password)), read as an unsigned integer.
BigInt srp_x(std::span<const uint8_t> salt, std::string_view password);
// v = g^x mod N, as minimal big-endian bytes.
Bytes srp_verifier_for(std::span<const uint8_t> salt, std::string_view password);
// k = H(bytes(N) || padded(g, 256)), read as an integer.
const BigInt& srp_k();

}  // namespace tarvo::srp
