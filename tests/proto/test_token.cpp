// Signed tokens: base64url, public keys, signature and claim checks, and the
// time rules. Test keys are made with libsodium at test time.
#include "proto/token.h"
#include "tests/support/cap_token_signer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <ctime>
#include <functional>
#include <limits>

namespace tarvo {
namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// Reads two digits per byte, so "ecff" gives 0xec 0xff. A single digit left over at the end is
// dropped.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

using Signer = test::CapTokenSigner;

CapClaims sample_caps(uint64_t exp) {
  return CapClaims{"Ana Pérez", "dev-123", "sess-9", CapFlags{true, false, true, false, true}, exp};
}

// The size check in the claims test adds up the lengths of these strings (7, 5, 33 and 64), so a
// change here needs the same change there.
UpdateClaims sample_update(uint64_t issued) {
  return UpdateClaims{"soporte", "1.0.8", "https://example.invalid/tarvo.exe",
                      std::string(64, 'a'), 12345678, issued};
}

// ---------------------------------------------------------------------------
// base64url

TEST(Base64Url, StrictDecoding) {
  struct Row {
    const char* text;
    std::optional<std::string> decoded;
  };
  // The unused low bits of the last character must be zero. "Zg" carries 12 bits for one byte; g
  // is 100000 and leaves 0000, while h is 100001 and leaves 0001. In "Zm9" two bits are left over,
  // and 9 (111101) leaves 01.
  const Row rows[] = {
      {"", std::string()},
      {"Zg", std::string("f")},
      {"Zm8", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"-_-_", std::string("\xfb\xff\xbf", 3)},
      {"Zg==", std::nullopt},   // padding
      {"Zm8=", std::nullopt},   // padding
      {"Z", std::nullopt},      // length 1 mod 4
      {"Zm9vY", std::nullopt},  // length 1 mod 4
      {"Zh", std::nullopt},     // non-zero unused bits
      {"Zm9", std::nullopt},    // non-zero unused bits
      {"Zm+v", std::nullopt},   // standard alphabet
      {"Zm/v", std::nullopt},
      {"Zm9v ", std::nullopt},  // whitespace
      {" Zm9v", std::nullopt},
      {"Zm\n9v", std::nullopt},
      {"Zm.v", std::nullopt},
      {"Zm\xc3\xa9v", std::nullopt},
  };
  for (const auto& r : rows) {
    auto d = base64url_decode(r.text);
    // The empty text is a valid row with an empty result, so the optional, not the length, tells a
    // refusal from a decoded value.
    if (!r.decoded) {
      EXPECT_FALSE(d.has_value()) << r.text;
      continue;
    }
    ASSERT_TRUE(d.has_value()) << r.text;
    EXPECT_EQ(std::string(d->begin(), d->end()), *r.decoded) << r.text;
  }
}

TEST(Base64Url, RoundTripsEveryLength) {
  Bytes data;
  for (size_t n = 0; n < 70; ++n) {
    std::string t = base64url_encode(data);
    // Length without padding, rounded up: 1 byte gives 6 / 3 = 2 characters, 2 bytes give 10 / 3 =
    // 3 and 3 bytes give 14 / 3 = 4.
    EXPECT_EQ(t.size(), (n * 4 + 2) / 3);
    EXPECT_EQ(t.find('='), std::string::npos);
    auto back = base64url_decode(t);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, data);
    // Added after the checks, so that data holds exactly n bytes in round n, starting with none.
    data.push_back(static_cast<uint8_t>(n * 37 + 250));
  }
}

// ---------------------------------------------------------------------------
// Public keys

TEST(PublicKeyParse, WhiteSpaceLengthAndPadding) {
  Signer s;
  const std::string k = s.public_key();
  // 32 key bytes make (32 * 4 + 2) / 3 = 43 characters. The rows below cut and extend the text on
  // that basis.
  ASSERT_EQ(k.size(), 43u);
  struct Row {
    std::string text;
    bool ok;
  };
  // Trimming covers the Unicode White_Space characters, at both ends only. What remains must be
  // exactly 43 characters of unpadded base64url.
  const Row rows[] = {
      {k, true},
      {k + "\n", true},
      {"  " + k + "  ", true},
      {"\t" + k + "\r\n", true},
      {"\v\f" + k, true},
      {"\xc2\x85\xc2\xa0" + k + "\xe3\x80\x80", true},                     // U+0085, U+00A0, U+3000
      {"\xe1\x9a\x80\xe2\x80\x8a" + k + "\xe2\x80\xa8\xe2\x80\xa9", true},  // U+1680, U+200A, U+2028, U+2029
      {"\xe2\x80\xaf" + k + "\xe2\x81\x9f\xe2\x80\x80", true},              // U+202F, U+205F, U+2000
      {"\xe2\x80\x8b" + k, false},                                          // U+200B is not White_Space
      {k + "\xef\xbb\xbf", false},                                          // nor U+FEFF
      {k.substr(0, 20) + " " + k.substr(20), false},                        // inner space
      {k + "=", false},
      {k.substr(0, 42), false},
      {k + "A", false},
      {"", false},
      {"   ", false},
      {k + "\xc3", false},  // a stray byte at the end is not trimmed
  };
  for (const auto& r : rows) {
    auto key = parse_public_key(r.text);
    EXPECT_EQ(key.has_value(), r.ok) << "[" << r.text << "]";
    if (key) {
      EXPECT_TRUE(std::equal(key->bytes.begin(), key->bytes.end(), s.public_key_bytes().begin()));
    }
  }
}

TEST(PublicKeyParse, RefusesPointsThatAreNotSafeKeys) {
  Signer s;
  // A correctly made key plus the point of order 2: still on the curve, but
  // with a small-order component.
  Bytes mixed(32);
  const Bytes order2 = hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // libsodium returns 0 only if both inputs are valid points. The test stops otherwise, since the
  // "mixed order" row would then hold a buffer without the intended sum.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), s.public_key_bytes().data(), order2.data()), 0);

  struct Row {
    const char* name;
    Bytes bytes;
  };
  const Row rows[] = {
      {"not on the curve (y = 2)", hex("0200000000000000000000000000000000000000000000000000000000000000")},
      {"identity", hex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"order 2", order2},
      {"order 4", hex("0000000000000000000000000000000000000000000000000000000000000080")},
      {"order 8", hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")},
      {"order 8 (other)", hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")},
      {"identity with the sign bit (x = 0)", hex("0100000000000000000000000000000000000000000000000000000000000080")},
      {"y = p (non-canonical 0)", hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"y = p + 1 (non-canonical 1)", hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"y = 2^255 - 1", hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"mixed order", mixed},
  };
  for (const auto& r : rows) {
    // A mistyped hex string of another length would be refused for its length alone and the row
    // would prove nothing about the point.
    ASSERT_EQ(r.bytes.size(), 32u) << r.name;
    EXPECT_FALSE(parse_public_key(base64url_encode(r.bytes)).has_value()) << r.name;
  }
}

TEST(PublicKeyParse, BuiltInDefaultsAreValidKeys) {
  // Parsing trims white space, so a default with a stray newline would still parse; the length
  // check catches it.
  EXPECT_EQ(kDefaultServerPubkey.size(), 43u);
  EXPECT_EQ(kDefaultUpdatePubkey.size(), 43u);
  EXPECT_TRUE(parse_public_key(kDefaultServerPubkey).has_value());
  EXPECT_TRUE(parse_public_key(kDefaultUpdatePubkey).has_value());
  EXPECT_NE(kDefaultServerPubkey, kDefaultUpdatePubkey);
}

// ---------------------------------------------------------------------------
// Claims

TEST(Claims, EncodingAndStrictDecoding) {
  const Bytes smallest = encode_cap_claims(CapClaims{});
  // Three empty strings take 8 bytes each for their length, then come five flag bytes and an
  // 8-byte exp: 24 + 5 + 8 = 37.
  EXPECT_EQ(smallest.size(), 37u);
  EXPECT_EQ(*decode_cap_claims(smallest), CapClaims{});

  // The top bit is set, so a round trip through a signed number or a double-checked range would
  // show up as a changed or refused exp.
  const CapClaims c = sample_caps(1ull << 63);
  EXPECT_EQ(*decode_cap_claims(encode_cap_claims(c)), c);
  const UpdateClaims u = sample_update(1700000000);
  const Bytes ub = encode_update_claims(u);
  // Four 8-byte string lengths, the bytes of the four strings, and two 8-byte integers: 157 in
  // total.
  EXPECT_EQ(ub.size(), 4 * 8 + 7 + 5 + 33 + 64 + 16u);
  EXPECT_EQ(*decode_update_claims(ub), u);

  Bytes extra = ub;
  extra.push_back(0);
  auto e = decode_update_claims(extra);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "Slice had bytes remaining after deserialization");
  // One byte less cuts into the last integer. Together with the extra byte above, this shows that
  // the decoder must use up the input exactly.
  EXPECT_FALSE(decode_update_claims(ByteView(ub.data(), ub.size() - 1)).has_value());

  Bytes cap_extra = smallest;
  cap_extra.push_back(0);
  EXPECT_FALSE(decode_cap_claims(cap_extra).has_value());
  Bytes flag2 = smallest;
  // With three empty strings the flags start at offset 24. A flag byte may be only 0 or 1; any
  // other value is refused, not read as true.
  flag2[24 + 3] = 2;  // the power flag
  EXPECT_FALSE(decode_cap_claims(flag2).has_value());
  Bytes bad_utf8 = encode_cap_claims(CapClaims{"x", "", "", {}, 0});
  // Offset 8 is the first byte after the length of the first string, here the "x". The byte 0xff
  // never occurs in UTF-8.
  bad_utf8[8] = 0xff;
  EXPECT_FALSE(decode_cap_claims(bad_utf8).has_value());
}

// ---------------------------------------------------------------------------
// Token verification

struct TokenCase {
  // One defective token. The row gets the signer whose key later verifies the token, so a row
  // differs from a good token only in what it changes itself.
  const char* name;
  std::function<std::string(const Signer&)> make;
};

// Joins a payload with a signature that the caller made or altered, so the two need not belong
// together.
std::string with_raw_signature(const Signer& s, ByteView payload, Bytes sig) { return assemble_token(payload, sig); }

TEST(CapToken, ValidTokenGivesItsClaims) {
  Signer s;
  const CapClaims c = sample_caps(2000);
  // 1999 is the last second in which a token with exp 2000 is valid.
  auto got = verify_cap_token(s.token(kCapsTokenTag, encode_cap_claims(c)), s.key(), 1999);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, c);
}

TEST(CapToken, EveryDefectGivesNoResult) {
  // The largest exp, checked below at time 0, keeps expiry from being the reason why a row fails.
  const Bytes payload = encode_cap_claims(sample_caps(kMax64));
  const TokenCase cases[] = {
      {"empty", [](const Signer&) { return std::string(); }},
      {"no full stop", [&](const Signer& s) {
         std::string t = s.token(kCapsTokenTag, payload);
         t.erase(t.find('.'), 1);
         return t;
       }},
      {"padded payload", [&](const Signer& s) {
         return base64url_encode(payload) + "=." + base64url_encode(s.sign(kCapsTokenTag, payload));
       }},
      {"padded signature", [&](const Signer& s) { return s.token(kCapsTokenTag, payload) + "=="; }},
      {"two full stops", [&](const Signer& s) { return s.token(kCapsTokenTag, payload) + ".x"; }},
      {"signature 63 bytes", [&](const Signer& s) {
         Bytes sig = s.sign(kCapsTokenTag, payload);
         sig.pop_back();
         return with_raw_signature(s, payload, sig);
       }},
      {"signature 65 bytes", [&](const Signer& s) {
         Bytes sig = s.sign(kCapsTokenTag, payload);
         sig.push_back(0);
         return with_raw_signature(s, payload, sig);
       }},
      {"whitespace in the token", [&](const Signer& s) { return s.token(kCapsTokenTag, payload) + "\n"; }},
      {"signed as an update", [&](const Signer& s) { return s.token(kUpdateTokenTag, payload); }},
      {"signed without the zero byte", [&](const Signer& s) {
         // The signed message is the tag, a zero byte and the payload. This one joins tag and
         // payload directly, so its signature is genuine but covers other bytes.
         Bytes msg(kCapsTokenTag.begin(), kCapsTokenTag.end());
         msg.insert(msg.end(), payload.begin(), payload.end());
         return with_raw_signature(s, payload, s.sign_bytes(msg));
       }},
      {"signed by another key", [&](const Signer&) {
         Signer other;
         return other.token(kCapsTokenTag, payload);
       }},
      {"payload changed after signing", [&](const Signer& s) {
         Bytes changed = payload;
         // Byte 8 is the first letter of the first string. Flipping its low bit turns 'A' into
         // '@', which still decodes, so the refusal has to come from the signature.
         changed[8] ^= 1;
         return with_raw_signature(s, changed, s.sign(kCapsTokenTag, payload));
       }},
      {"S not below the group order", [&](const Signer& s) {
         // S + L has the same value mod L, so only the range check refuses it.
         Bytes sig = s.sign(kCapsTokenTag, payload);
         const Bytes L = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
         unsigned carry = 0;
         // Adds L to S, the second half of the signature, lowest byte first. A sum of 0x1f0 stores
         // 0xf0 and carries 1. S is below L and L is just over 2^252, so the result fits in the 32
         // bytes and no carry is left.
         for (size_t i = 0; i < 32; ++i) {
           unsigned v = sig[32 + i] + L[i] + carry;
           sig[32 + i] = static_cast<uint8_t>(v);
           carry = v >> 8;
         }
         return with_raw_signature(s, payload, sig);
       }},
      {"payload with one extra byte", [&](const Signer& s) {
         // The byte is added before signing, so the signature is right and only the strict
         // decoding of the claims can refuse the token. The next two rows work the same way.
         Bytes extra = payload;
         extra.push_back(0);
         return s.token(kCapsTokenTag, extra);
       }},
      {"flag byte 2", [&](const Signer& s) {
         Bytes p = payload;
         // Counted from the end: 8 bytes of exp, then the five flags before it, which gives the
         // first flag whatever the length of the strings.
         p[p.size() - 8 - 5] = 2;  // control
         return s.token(kCapsTokenTag, p);
       }},
      {"short payload", [&](const Signer& s) {
         return s.token(kCapsTokenTag, ByteView(payload.data(), payload.size() - 1));
       }},
      {"empty payload", [&](const Signer& s) { return s.token(kCapsTokenTag, Bytes{}); }},
  };
  Signer s;
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_cap_token(c.make(s), s.key(), 0).has_value()) << c.name;
  }
  // The same payload, correctly signed, passes: the rows fail for their defect.
  EXPECT_TRUE(verify_cap_token(s.token(kCapsTokenTag, payload), s.key(), 0).has_value());
}

TEST(CapToken, SmallOrderKeyCannotBeUsedToForge) {
  // With the identity as key, R = identity and S = 0 satisfy [S]B - [k]A = R
  // for every message; such a key must never verify anything.
  PublicKey identity;
  // Set directly instead of through parse_public_key, which refuses this point. The check under
  // test must therefore be in the verification itself.
  identity.bytes[0] = 1;
  Bytes sig(64, 0);
  // The first half of the signature is R, here the same encoding as the key; the second half is S
  // and stays 0.
  sig[0] = 1;
  const Bytes payload = encode_cap_claims(sample_caps(kMax64));
  EXPECT_FALSE(verify_cap_token(assemble_token(payload, sig), identity, 0).has_value());
}

TEST(CapToken, ExpiryTable) {
  struct Row {
    uint64_t exp;
    uint64_t now;
    bool valid;
  };
  // A token is valid while now < exp. For exp 2^63 a signed comparison would see a negative number
  // and call the token expired.
  const Row rows[] = {
      {1000, 1000, false},  // expired in the very second exp
      {1001, 1000, true},
      {999, 1000, false},
      {1ull << 63, 1700000000, true},  // unsigned comparison
      {kMax64, kMax64 - 1, true},
      {kMax64, kMax64, false},
      {1, 0, true},  // clock before 1970
      {0, 0, false},
  };
  Signer s;
  for (const auto& r : rows) {
    const std::string t = s.token(kCapsTokenTag, encode_cap_claims(sample_caps(r.exp)));
    EXPECT_EQ(verify_cap_token(t, s.key(), r.now).has_value(), r.valid) << r.exp << " at " << r.now;
  }
}

TEST(CapToken, SystemClockOverload) {
  Signer s;
  // Without a time argument the system clock decides. An hour of margin keeps a slow run from
  // reaching exp, and now - 1 has already passed however long the test takes.
  const uint64_t now = unix_now_secs();
  EXPECT_TRUE(verify_cap_token(s.token(kCapsTokenTag, encode_cap_claims(sample_caps(now + 3600))), s.key()));
  EXPECT_FALSE(verify_cap_token(s.token(kCapsTokenTag, encode_cap_claims(sample_caps(now - 1))), s.key()));
}

TEST(UpdateToken, ValidityTable) {
  struct Row {
    uint64_t issued;
    uint64_t now;
    bool valid;
  };
  // The lifetime is 180 * 86400 = 15552000 seconds, and the token is valid while now < issued +
  // 15552000. A time before issued is accepted too. With issued = kMax64 - 15552000 the sum is
  // exactly kMax64 and still fits; one second later it would wrap to 0 and expire the token at
  // once.
  const Row rows[] = {
      {1700000000, 1700000000, true},
      {1700000000, 1700000000 + 15552000 - 1, true},
      {1700000000, 1700000000 + 15552000, false},
      {1700000000, 0, true},  // clock before 1970
      {0, 0, true},
      {0, 15552000, false},
      {kMax64 - 15552000, kMax64 - 1, true},
      {kMax64 - 15552000, kMax64, false},
      // issued + 180 days does not fit in 64 bits: saturates instead of wrapping.
      {kMax64 - 15551999, kMax64 - 1, true},
      {kMax64, 1700000000, true},
      {kMax64, kMax64, false},
  };
  Signer s;
  for (const auto& r : rows) {
    const std::string t = s.token(kUpdateTokenTag, encode_update_claims(sample_update(r.issued)));
    EXPECT_EQ(verify_update_token(t, s.key(), r.now).has_value(), r.valid) << r.issued << " at " << r.now;
  }
}

TEST(UpdateToken, KindsAndClaims) {
  Signer s;
  const UpdateClaims u = sample_update(1700000000);
  const Bytes payload = encode_update_claims(u);
  auto got = verify_update_token(s.token(kUpdateTokenTag, payload), s.key(), 1700000001);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, u);
  // The same payload and key as in the accepted token above; only the tag differs, so the tag
  // alone causes the refusal.
  EXPECT_FALSE(verify_update_token(s.token(kCapsTokenTag, payload), s.key(), 1700000001));
  // A capability token signed as such never passes the update check, and the reverse.
  const Bytes cap = encode_cap_claims(sample_caps(kMax64));
  EXPECT_FALSE(verify_update_token(s.token(kCapsTokenTag, cap), s.key(), 0));
  EXPECT_FALSE(verify_cap_token(s.token(kUpdateTokenTag, payload), s.key(), 0));
  Bytes extra = payload;
  // Signed with the extra byte included, so the decoder has to refuse it.
  extra.push_back(1);
  EXPECT_FALSE(verify_update_token(s.token(kUpdateTokenTag, extra), s.key(), 1700000001));
  // Uses the overload that reads the system clock; a token issued now has its whole lifetime left.
  EXPECT_TRUE(verify_update_token(s.token(kUpdateTokenTag, encode_update_claims(sample_update(unix_now_secs()))),
                                  s.key()));
}

TEST(Clock, UnixNowSecsFollowsTheWallClock) {
  // Two readings of std::time enclose the call, so the result is checked without assuming how long
  // the test takes. This also fixes the unit as seconds since 1970.
  const uint64_t a = static_cast<uint64_t>(std::time(nullptr));
  const uint64_t now = unix_now_secs();
  const uint64_t b = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_GE(now, a);
  EXPECT_LE(now, b);
  EXPECT_GT(now, 1600000000u);
}

}  // namespace
}  // namespace tarvo
