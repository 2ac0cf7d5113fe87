/*
 * Wraps OpenSSL big numbers and SHA-256 and derives the SRP values x, v and k from them.
 * Arithmetic functions write into a fresh BigInt and leave their operands alone; those that need
 * scratch space borrow the calling thread's context from ctx(). check and check_ptr turn a failed
 * OpenSSL call into an exception, so no half-made number is returned. The group constants and k
 * are built on first use and then shared by all threads.
 */
#include "core/srp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace tarvo::srp {

namespace {

// RFC 5054, Appendix A, the 2048-bit group.
constexpr const char* kGroupNHex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050"
    "A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
    "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
    "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

// Fits only OpenSSL calls that return exactly 1 on success; BN_bn2binpad and BN_hex2bn return
// lengths and are tested where they are called.
void check(int rc) {
  if (rc != 1) throw std::bad_alloc();
}

template <class P>
P* check_ptr(P* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// One scratch context per thread: BN_CTX is not thread-safe, and creating one
// per operation is wasteful for the exponentiations of an exchange.
BN_CTX* ctx() {
  struct Holder {
    BN_CTX* c = nullptr;
    ~Holder() { BN_CTX_free(c); }
  };
  // Freed when its thread ends. If creation throws, `c` stays null and the next call tries again.
  thread_local Holder holder;
  if (holder.c == nullptr) holder.c = check_ptr(BN_CTX_secure_new());
  return holder.c;
}

}  // namespace

BigInt::BigInt() : bn_(check_ptr(BN_new())) {}

BigInt::BigInt(unsigned long value) : BigInt() { check(BN_set_word(bn_.get(), value)); }

BigInt::BigInt(const BigInt& other) : bn_(check_ptr(BN_dup(other.bn_.get()))) {}

BigInt& BigInt::operator=(const BigInt& other) {
  // Copies into the number already owned, so the target must still have one: a moved-from BigInt
  // can take a new value only by move assignment.
  if (this != &other) check_ptr(BN_copy(bn_.get(), other.bn_.get()));
  return *this;
}

BigInt BigInt::from_bytes(std::span<const uint8_t> be) {
  BigInt r;
  // The size must fit an int. {0, 0, 5} and {5} read as the same number, and bytes() gives {5} for
  // both.
  check_ptr(BN_bin2bn(be.data(), static_cast<int>(be.size()), r.bn_.get()));
  return r;
}

BigInt BigInt::from_hex(std::string_view hex) {
  BigInt r;
  BIGNUM* p = r.bn_.get();
  std::string s(hex);
  // BN_hex2bn fills `r` in place through `p`, stops at the first character that is not a digit and
  // returns how many it used. "12xz" gives 2 against a size of 4 and throws.
  if (BN_hex2bn(&p, s.c_str()) != static_cast<int>(s.size()))
    throw std::invalid_argument("BigInt::from_hex: not a hexadecimal number");
  return r;
}

Bytes BigInt::bytes() const {
  const size_t n = num_bytes();
  // BN_num_bytes is 0 for zero; without this case zero would add nothing to a hash instead of one
  // zero byte.
  if (n == 0) return Bytes{0};
  Bytes out(n);
  BN_bn2bin(bn_.get(), out.data());
  return out;
}

Bytes BigInt::padded(size_t len) const {
  Bytes out(len);
  if (BN_bn2binpad(bn_.get(), out.data(), static_cast<int>(len)) < 0)
    throw std::length_error("BigInt::padded: value longer than the requested size");
  return out;
}

bool BigInt::is_zero() const { return BN_is_zero(bn_.get()) != 0; }

size_t BigInt::num_bytes() const { return static_cast<size_t>(BN_num_bytes(bn_.get())); }

int BigInt::compare(const BigInt& other) const { return BN_cmp(bn_.get(), other.bn_.get()); }

const BigInt& group_n() {
  // The 512 digits make 256 bytes, matching kGroupBytes.
  static const BigInt n = BigInt::from_hex(kGroupNHex);
  return n;
}

const BigInt& group_g() {
  static const BigInt g(2);
  return g;
}

BigInt mod(const BigInt& a, const BigInt& m) {
  BigInt r;
  // BN_nnmod never leaves a negative remainder, unlike BN_mod. `m` must not be zero, or the call
  // fails and check throws.
  check(BN_nnmod(r.get(), a.get(), m.get(), ctx()));
  return r;
}

BigInt mod_add(const BigInt& a, const BigInt& b, const BigInt& m) {
  BigInt r;
  check(BN_mod_add(r.get(), a.get(), b.get(), m.get(), ctx()));
  return r;
}

BigInt mod_sub(const BigInt& a, const BigInt& b, const BigInt& m) {
  BigInt r;
  // A difference below zero wraps into range: 3 - 5 modulo 7 gives 5.
  check(BN_mod_sub(r.get(), a.get(), b.get(), m.get(), ctx()));
  return r;
}

BigInt mod_mul(const BigInt& a, const BigInt& b, const BigInt& m) {
  BigInt r;
  check(BN_mod_mul(r.get(), a.get(), b.get(), m.get(), ctx()));
  return r;
}

// Not reduced, like add below: an exponent taken modulo N would give a different power, so
// exponents have to be combined with these two.
BigInt mul(const BigInt& a, const BigInt& b) {
  BigInt r;
  check(BN_mul(r.get(), a.get(), b.get(), ctx()));
  return r;
}

BigInt add(const BigInt& a, const BigInt& b) {
  BigInt r;
  check(BN_add(r.get(), a.get(), b.get()));
  return r;
}

BigInt mod_exp(const BigInt& base, const BigInt& exp, const BigInt& m) {
  BigInt r;
  check(BN_mod_exp(r.get(), base.get(), exp.get(), m.get(), ctx()));
  return r;
}

BigInt mod_exp_secret(const BigInt& base, const BigInt& exp, const BigInt& m) {
  // Montgomery multiplication needs an odd modulus; testing it first reports a caller's mistake as
  // such and not as std::bad_alloc.
  if (!BN_is_odd(m.get()))
    throw std::invalid_argument("mod_exp_secret: the modulus must be odd");
  // The consttime path wants the base already reduced; the flag on the copy of
  // the exponent keeps every helper OpenSSL calls on it on constant-time code.
  BigInt b = mod(base, m);
  BigInt e = exp;
  BN_set_flags(e.get(), BN_FLG_CONSTTIME);
  BigInt r;
  check(BN_mod_exp_mont_consttime(r.get(), b.get(), e.get(), m.get(), ctx(), nullptr));
  return r;
}

// EVP_MD_CTX_free accepts null, so a constructor that throws before `md` is set still cleans up.
struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = check_ptr(EVP_MD_CTX_new());
  check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr));
}

// Defined here because unique_ptr can destroy Ctx only where the type is complete.
Sha256::~Sha256() = default;

Sha256& Sha256::update(std::span<const uint8_t> data) {
  // Pieces are hashed as one run of bytes with no lengths between them: "ab" then "c" gives the
  // same digest as "a" then "bc".
  check(EVP_DigestUpdate(ctx_->md, data.data(), data.size()));
  return *this;
}

Sha256& Sha256::update(std::string_view text) {
  check(EVP_DigestUpdate(ctx_->md, text.data(), text.size()));
  return *this;
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_->md, d.data(), &len));
  // Ready for another message with the same object.
  check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr));
  return d;
}

Digest sha256(std::span<const uint8_t> data) { return Sha256().update(data).finish(); }

void random_bytes(std::span<uint8_t> out) {
  uint8_t* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    // RAND_bytes takes an int length, so larger buffers are filled in several calls.
    const size_t chunk = std::min<size_t>(left, std::numeric_limits<int>::max());
    if (RAND_bytes(p, static_cast<int>(chunk)) != 1) {
      std::fputs("tarvo: RAND_bytes: el generador aleatorio no responde\n", stderr);
      std::abort();
    }
    p += chunk;
    left -= chunk;
  }
}

bool equal_const_time(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

BigInt srp_x(std::span<const uint8_t> salt, std::string_view password) {
  Digest inner = Sha256().update(kUserName).update(":").update(password).finish();
  Digest x = Sha256().update(salt).update(inner).finish();
  // Either digest would let password guesses be tested, so each is wiped once its value has been
  // used; OPENSSL_cleanse is not optimised away as a plain memset could be.
  OPENSSL_cleanse(inner.data(), inner.size());
  BigInt r = BigInt::from_bytes(x);
  OPENSSL_cleanse(x.data(), x.size());
  return r;
}

Bytes srp_verifier_for(std::span<const uint8_t> salt, std::string_view password) {
  // x is as secret as the password, hence the constant-time power. The result is shorter than 256
  // bytes when its top byte is zero.
  return mod_exp_secret(group_g(), srp_x(salt, password), group_n()).bytes();
}

const BigInt& srp_k() {
  static const BigInt k = [] {
    // N's top byte is 0xAC, so its minimal form is already 256 bytes; with g as 255 zero bytes and
    // a 2, the hash covers 512 bytes.
    Digest d = Sha256().update(group_n().bytes()).update(group_g().padded(kGroupBytes)).finish();
    return BigInt::from_bytes(d);
  }();
  return k;
}

}  // namespace tarvo::srp
