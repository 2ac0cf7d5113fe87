/*
 * Checks the SRP building blocks from the bottom up: group constants, byte forms, modular
 * arithmetic, hashing and comparison, then the verifier. The last two tests take expected values
 * from srp-kat.json, which load_kat reads and parses afresh on each call. The final test rebuilds
 * a whole exchange by feeding each computed value into the next, so a first failing step usually
 * explains those after it. The hex helpers translate between the text of the known answers and the
 * bytes the functions work on.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // SRP_get_default_gN, only to cross-check the group
#include <gtest/gtest.h>
#include <openssl/srp.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/srp.h"

using namespace tarvo;
using srp::BigInt;
using srp::Bytes;

namespace {

// Takes two digits per byte; with an odd length the last digit is left out, so "abc" gives the
// single byte 0xab. std::stoi throws when a pair holds no hex digit.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// EXPECT_TRUE only records the failure and goes on, so with a missing file the parser gets empty
// text and throws.
nlohmann::json load_kat() {
  std::ifstream in(std::string(TARVO_TESTDATA_DIR) + "/srp-kat.json");
  EXPECT_TRUE(in.good()) << "srp-kat.json not found under TARVO_TESTDATA_DIR";
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

Bytes digest_bytes(const srp::Digest& d) { return Bytes(d.begin(), d.end()); }

}  // namespace

TEST(SrpGroup, IsRfc5054Group2048) {
  const Bytes n = srp::group_n().bytes();
  ASSERT_EQ(n.size(), srp::kGroupBytes);
  EXPECT_EQ(to_hex(n).substr(0, 8), "ac6bdb41");
  // 256 bytes make 512 hex digits, so offset 504 is where the last four bytes start.
  EXPECT_EQ(to_hex(n).substr(504), "9e4aff73");
  EXPECT_EQ(srp::group_g(), BigInt(2));

  // The same constant as OpenSSL's own copy of the RFC group.
  const SRP_gN* gn = SRP_get_default_gN("2048");
  // ASSERT rather than EXPECT, because the next lines dereference gn.
  ASSERT_NE(gn, nullptr);
  EXPECT_EQ(BN_cmp(gn->N, srp::group_n().get()), 0);
  EXPECT_EQ(BN_cmp(gn->g, srp::group_g().get()), 0);
}

TEST(SrpBytes, MinimalAndPaddedForms) {
  // Zero has one zero byte as its minimal form, not an empty string, and empty input reads as
  // zero.
  EXPECT_EQ(BigInt().bytes(), Bytes{0});
  EXPECT_EQ(BigInt::from_bytes(Bytes{}).bytes(), Bytes{0});
  EXPECT_EQ(BigInt::from_bytes(Bytes{0, 0, 1, 2}).bytes(), (Bytes{1, 2}));
  EXPECT_EQ(BigInt(0x0102).padded(4), (Bytes{0, 0, 1, 2}));
  EXPECT_EQ(BigInt().padded(2), (Bytes{0, 0}));
  // Padding adds zeros on the left and does not truncate: three significant bytes in a width of
  // two throw.
  EXPECT_THROW(BigInt(0x010203).padded(2), std::length_error);
  EXPECT_TRUE(BigInt::from_bytes(Bytes{0, 0}).is_zero());
  EXPECT_EQ(srp::group_g().padded(256).size(), 256u);
  EXPECT_EQ(srp::group_g().padded(256).back(), 2);
}

TEST(SrpArithmetic, SecretExponentMatchesPlainExponent) {
  const BigInt& n = srp::group_n();
  for (int i = 0; i < 4; ++i) {
    // The exponents are 64, 164, 264 and 364 bytes long, so the last two exceed the 256-byte
    // modulus. A random base may also be larger than N.
    Bytes base(256), exp(64 + 100 * i);  // 64 bytes up to longer than N
    srp::random_bytes(base);
    srp::random_bytes(exp);
    const BigInt b = BigInt::from_bytes(base), e = BigInt::from_bytes(exp);
    EXPECT_EQ(srp::mod_exp_secret(b, e, n), srp::mod_exp(b, e, n));
  }
  EXPECT_EQ(srp::mod_exp_secret(BigInt(3), BigInt(0), n), BigInt(1));
  EXPECT_TRUE(srp::mod_exp_secret(n, BigInt(5), n).is_zero());
  // 1 - 2 = -1 wraps to 6 modulo 7, so the result stays within 0 to m - 1.
  EXPECT_EQ(srp::mod_sub(BigInt(1), BigInt(2), BigInt(7)), BigInt(6));
  EXPECT_THROW(srp::mod_exp_secret(BigInt(2), BigInt(3), BigInt(8)), std::invalid_argument);
}

TEST(SrpHash, Sha256AndConstantTimeCompare) {
  const std::string abc = "abc";
  EXPECT_EQ(to_hex(srp::Sha256().update(abc).finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  srp::Sha256 h;
  h.update("a").update("bc");
  EXPECT_EQ(h.finish(), srp::sha256(Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(to_hex(h.finish()),  // reusable after finish: the empty message
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  EXPECT_TRUE(srp::equal_const_time(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
  EXPECT_FALSE(srp::equal_const_time(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
  EXPECT_FALSE(srp::equal_const_time(Bytes{1, 2, 3}, Bytes{1, 2}));
  EXPECT_TRUE(srp::equal_const_time(Bytes{}, Bytes{}));
}

TEST(SecretCompare, EveryPositionCounts) {
  const Bytes a(32, 0x11);
  for (size_t i = 0; i < a.size(); ++i) {
    Bytes b = a;
    // Flipping the top bit of one byte at a time catches a comparison that skips a position or
    // stops early.
    b[i] ^= 0x80;
    EXPECT_FALSE(srp::equal_const_time(a, b)) << i;
  }
  EXPECT_TRUE(srp::equal_const_time(a, Bytes(32, 0x11)));
  EXPECT_FALSE(srp::equal_const_time(a, Bytes(31, 0x11)));
  EXPECT_FALSE(srp::equal_const_time(a, Bytes(33, 0x11)));
  EXPECT_TRUE(srp::equal_const_time(Bytes{}, Bytes{}));
}

TEST(SrpVerifier, KnownAnswer) {
  const Bytes salt = from_hex("000102030405060708090a0b0c0d0e0f");
  const Bytes v = srp::srp_verifier_for(salt, "ABCDEFGHJKLM");
  ASSERT_EQ(v.size(), 256u);
  EXPECT_EQ(to_hex(v).substr(0, 16), "887b9efe3fd5a467");
  EXPECT_EQ(to_hex(v).substr(512 - 16), "bb9fcd6973c3c524");

  const auto kat = load_kat();
  EXPECT_EQ(to_hex(v), kat["vectors"][0]["verifier"].get<std::string>());
}

// Every vector of the independent known answers: the verifier, k, and the
// whole exchange rebuilt from these building blocks on both sides.
TEST(SrpVerifier, BuildingBlocksReproduceKnownExchange) {
  const auto kat = load_kat();
  // Guards the loop below, which would pass without checking anything if the list were empty.
  ASSERT_GE(kat["vectors"].size(), 2u);
  const BigInt& n = srp::group_n();
  const BigInt& g = srp::group_g();
  for (const auto& vec : kat["vectors"]) {
    SCOPED_TRACE(vec["password"].get<std::string>());
    auto hex = [&](const char* field) { return from_hex(vec[field].get<std::string>()); };
    const Bytes salt = hex("salt");
    const std::string password = vec["password"].get<std::string>();

    const Bytes v_bytes = srp::srp_verifier_for(salt, password);
    EXPECT_EQ(v_bytes, hex("verifier"));
    // Both sides go through BigInt, so leading zeros in the stored k make no difference.
    EXPECT_EQ(srp::srp_k().bytes(), BigInt::from_bytes(hex("k")).bytes());

    const BigInt v = BigInt::from_bytes(v_bytes);
    const BigInt a = BigInt::from_bytes(hex("a"));
    const BigInt b = BigInt::from_bytes(hex("b"));
    const Bytes A = srp::mod_exp_secret(g, a, n).bytes();
    EXPECT_EQ(A, hex("A"));
    const Bytes B = srp::mod_add(srp::mod_mul(srp::srp_k(), v, n), srp::mod_exp_secret(g, b, n), n).bytes();
    EXPECT_EQ(B, hex("B"));
    // A and B are hashed in minimal form, not padded to 256 bytes, so a value with a leading zero
    // byte hashes as a shorter string.
    const Bytes u = digest_bytes(srp::Sha256().update(A).update(B).finish());
    EXPECT_EQ(u, hex("u"));
    const BigInt ui = BigInt::from_bytes(u);

    // Host side.
    const BigInt base = srp::mod_mul(BigInt::from_bytes(A), srp::mod_exp(v, ui, n), n);
    const Bytes S = srp::mod_exp_secret(base, b, n).bytes();
    EXPECT_EQ(S, hex("S"));
    // Viewer side: (B - k g^x)^(a + u x).
    const BigInt x = srp::srp_x(salt, password);
    const BigInt gx = srp::mod_exp_secret(g, x, n);
    const BigInt diff = srp::mod_sub(BigInt::from_bytes(B), srp::mod_mul(srp::srp_k(), gx, n), n);
    // g^x equals v, so diff is g^b, and both sides reach g^(b(a + ux)). The exponent is a plain
    // integer sum: reducing it modulo N would change the result.
    EXPECT_EQ(srp::mod_exp_secret(diff, srp::add(a, srp::mul(ui, x)), n).bytes(), S);

    const Bytes m1 = digest_bytes(srp::Sha256().update(A).update(B).update(S).finish());
    EXPECT_EQ(m1, hex("M1"));
    EXPECT_EQ(digest_bytes(srp::Sha256().update(A).update(m1).update(S).finish()), hex("M2"));
    // The session key is S itself, without a further hash.
    EXPECT_EQ(S, hex("K"));
  }
}


