/*
 * Computes the client half of a password exchange with OpenSSL big numbers and SHA-256. The
 * constructor fixes the secret a and derives the public value from it. respond() then turns the
 * salt and the server's public value into the shared secret s_ and both proofs. The later checks
 * and MACs read what respond() stored, so it has to succeed before they mean anything.
 */
#include "tests/support/srp_client.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace tarvo::testing {

namespace {

// RFC 5054, Appendix A, 2048-bit group, g = 2.
constexpr const char* kN =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050"
    "A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
    "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
    "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

using Bytes = SrpClient::Bytes;

struct BnFree {
  // Wipes the digits before freeing them, since these numbers include a, x and S.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};

void ok(int rc) {
  if (rc != 1) throw std::runtime_error("OpenSSL big-number call failed");
}

Bn bn() {
  BIGNUM* p = BN_new();
  if (!p) throw std::bad_alloc();
  return Bn(p);
}

Bn bn_from(std::span<const uint8_t> be) {
  Bn r = bn();
  if (!BN_bin2bn(be.data(), static_cast<int>(be.size()), r.get())) throw std::bad_alloc();
  return r;
}

Bn group_n() {
  BIGNUM* p = nullptr;
  if (!BN_hex2bn(&p, kN)) throw std::bad_alloc();
  return Bn(p);
}

// Minimal big-endian form; one zero byte for 0.
Bytes minimal(const BIGNUM* x) {
  // BN_num_bytes leaves out leading zero bytes and gives 0 for the number 0, hence the special
  // case. Values are hashed in this form, so 00 1F and 1F count as the same number.
  const int n = BN_num_bytes(x);
  if (n == 0) return Bytes{0};
  Bytes out(static_cast<size_t>(n));
  BN_bn2bin(x, out.data());
  return out;
}

// SHA-256 over the parts joined with nothing between them: "tarvo", ":" and the password "abc"
// hash as "tarvo:abc".
Bytes hash(std::initializer_list<std::span<const uint8_t>> parts) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) throw std::bad_alloc();
  ok(EVP_DigestInit_ex(c, EVP_sha256(), nullptr));
  for (auto p : parts) ok(EVP_DigestUpdate(c, p.data(), p.size()));
  Bytes out(32);
  unsigned int len = 0;
  ok(EVP_DigestFinal_ex(c, out.data(), &len));
  EVP_MD_CTX_free(c);
  return out;
}

std::span<const uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

SrpClient::SrpClient(std::string password, Bytes a) : password_(std::move(password)), a_(std::move(a)) {
  if (a_.empty()) {
    a_.resize(32);
    if (RAND_bytes(a_.data(), static_cast<int>(a_.size())) != 1) throw std::runtime_error("RAND_bytes");
  }
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn n = group_n(), g = bn(), a_bn = bn_from(a_), big_a = bn();
  ok(BN_set_word(g.get(), 2));
  ok(BN_mod_exp(big_a.get(), g.get(), a_bn.get(), n.get(), ctx.get()));
  a_pub_ = minimal(big_a.get());
}

SrpClient::~SrpClient() {
  OPENSSL_cleanse(a_.data(), a_.size());
  OPENSSL_cleanse(s_.data(), s_.size());
}

std::optional<Bytes> SrpClient::respond(std::span<const uint8_t> salt, std::span<const uint8_t> server_public) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn n = group_n(), g = bn();
  ok(BN_set_word(g.get(), 2));

  Bn big_b = bn_from(server_public);
  Bn b_mod = bn();
  ok(BN_nnmod(b_mod.get(), big_b.get(), n.get(), ctx.get()));
  if (BN_is_zero(b_mod.get())) return std::nullopt;

  // k = H(bytes(N) || g padded to 256 bytes)
  Bytes g_pad(256, 0);
  // Makes 255 zero bytes followed by 2. N needs no padding, since its top byte AC already makes it
  // 256 bytes long.
  g_pad.back() = 2;
  Bn k = bn_from(hash({minimal(n.get()), g_pad}));

  const Bytes a_min = minimal(bn_from(a_pub_).get());
  // The hashes take B as the server sent it, less leading zeros, while the formula for S uses the
  // reduced b_mod.
  const Bytes b_min = minimal(big_b.get());
  u_ = hash({a_min, b_min});
  Bn u = bn_from(u_);
  if (BN_is_zero(u.get())) return std::nullopt;

  const Bytes inner = hash({text("tarvo"), text(":"), text(password_)});
  Bn x = bn_from(hash({salt, inner}));

  // S = (B - k * g^x) ^ (a + u * x) mod N
  Bn gx = bn(), kgx = bn(), base = bn(), ux = bn(), exp = bn(), s = bn();
  ok(BN_mod_exp(gx.get(), g.get(), x.get(), n.get(), ctx.get()));
  ok(BN_mod_mul(kgx.get(), k.get(), gx.get(), n.get(), ctx.get()));
  // BN_mod_sub brings a negative difference back into 0..N-1: with N = 23, 3 - 5 becomes 21.
  ok(BN_mod_sub(base.get(), b_mod.get(), kgx.get(), n.get(), ctx.get()));
  ok(BN_mul(ux.get(), u.get(), x.get(), ctx.get()));
  // The exponent stays a full integer sum. Reducing it mod N would change the result, as powers of
  // g don't repeat with period N.
  ok(BN_add(exp.get(), bn_from(a_).get(), ux.get()));
  ok(BN_mod_exp(s.get(), base.get(), exp.get(), n.get(), ctx.get()));

  s_ = minimal(s.get());
  m1_ = hash({a_min, b_min, s_});
  m2_ = hash({a_min, m1_, s_});
  return m1_;
}

bool SrpClient::verify_server_proof(std::span<const uint8_t> m2) const {
  // m2_ is empty until a respond() succeeds, so a check made before that fails, even for an empty
  // proof. The sizes are compared first because CRYPTO_memcmp reads the same count from both
  // buffers.
  return !m2_.empty() && m2.size() == m2_.size() && CRYPTO_memcmp(m2.data(), m2_.data(), m2_.size()) == 0;
}

std::array<uint8_t, 32> SrpClient::mac(std::span<const uint8_t> key, std::string_view role,
                                       std::string_view offerer_fp, std::string_view answerer_fp) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* c = m ? EVP_MAC_CTX_new(m) : nullptr;
  if (!c) throw std::bad_alloc();
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  static const uint8_t none = 0;
  // EVP_MAC_init reads a null key as "no key given", so an empty key goes in as a valid pointer
  // with length 0.
  ok(EVP_MAC_init(c, key.empty() ? &none : key.data(), key.size(), params));
  // The "|" keeps the fingerprints apart: "ab" and "c" give "ab|c", while "a" and "bc" give
  // "a|bc".
  for (std::string_view part : {std::string_view("tarvo-bind/1"), role, offerer_fp, std::string_view("|"), answerer_fp})
    ok(EVP_MAC_update(c, reinterpret_cast<const uint8_t*>(part.data()), part.size()));
  std::array<uint8_t, 32> out{};
  size_t len = 0;
  ok(EVP_MAC_final(c, out.data(), &len, out.size()));
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(m);
  return out;
}

std::array<uint8_t, 32> SrpClient::viewer_mac(std::string_view offerer_fp, std::string_view answerer_fp) const {
  return mac(s_, "viewer", offerer_fp, answerer_fp);
}

bool SrpClient::verify_host_mac(std::string_view offerer_fp, std::string_view answerer_fp,
                                std::span<const uint8_t> got) const {
  // The role differs from the one in viewer_mac(), so the viewer's own MAC sent back does not
  // match.
  const auto want = mac(s_, "host", offerer_fp, answerer_fp);
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace tarvo::testing
