// Which signed announcement applies: versions, product, URL, size, hash,
// expiry, and announcements of the running version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/update/update_selection.h"
#include "tests/support/cap_token_signer.h"

using namespace tarvo;
using tarvo::test::CapTokenSigner;

namespace {

// Issue times in this file are counted back from this fixed clock, so no expiry result depends on
// the day the tests run.
constexpr uint64_t kNow = 1'800'000'000;
// Stands for the hash of the running program, kOther for that of any different one. Both have 64
// characters because select_update_token refuses hashes of 63 and 65.
const std::string kOwn(64, 'a');
const std::string kOther(64, 'b');

// The defaults pass every check of select_update_token for product "soporte": an https URL, a
// small size, a 64-character hash and an issue time one minute ago. A test then changes only what
// it is about.
UpdateClaims claims(std::string version, std::string sha = kOther) {
  return UpdateClaims{"soporte", std::move(version), "https://u.example/s.exe", std::move(sha), 1000, kNow - 60};
}

// The tag is part of what is accepted: the same claims signed under kCapsTokenTag are refused in
// ChoiceAmongSeveral.
std::string sign(const CapTokenSigner& s, const UpdateClaims& c) {
  return s.token(kUpdateTokenTag, encode_update_claims(c));
}

}  // namespace

TEST(UpdateSelection, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Components compare as numbers, so 10 beats 9 although "1.0.10" sorts before "1.0.9" as text,
  // and missing ones count as 0, so "1.2" and "1.2.0" are equal. False means only "not newer",
  // hence the pairs tested in both directions. The last row uses the two largest values that fit
  // in 64 bits; the row of twenty nines is beyond them and does not win even against 1.
  const Case cases[] = {
      {"1.0.10", "1.0.9", true},   {"1.0.9", "1.0.10", false}, {"1.1", "1.0.99", true},
      {"1.2", "1.2.0", false},     {"1.2.0", "1.2", false},     {"1.2rc3", "1.2", false},
      {"v1.2", "1.2", false},      {"vv1.3", "1.2", true},      {"1.x", "1.0", false},
      {"1.0", "1.x", false},       {"99999999999999999999", "1", false},
      {"", "0", false},            {"0.0.1", "", true},          {"2", "1.9.9", true},
      {"1.0.7", "1.0.7", false},   {"18446744073709551615", "18446744073709551614", true},
  };
  for (const auto& c : cases) EXPECT_EQ(version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(UpdateSelection, ApplicabilityOfVersionsAndHashes) {
  struct Case {
    const char* version;
    std::string sha;
    std::optional<std::string> own;
    bool applies;
  };
  // The same hash in capitals must count as the same bytes, otherwise the running version would be
  // offered to itself.
  std::string own_upper = kOwn;
  for (char& c : own_upper) c = static_cast<char>(std::toupper(c));
  const Case cases[] = {
      {"1.0.8", kOwn, kOwn, true},              // newer: always, even with the same bytes
      {"1.0.8", kOther, std::nullopt, true},    // newer without the running hash
      {"1.0.7", kOther, kOwn, true},            // same version, other bytes
      {"1.0.7", own_upper, kOwn, false},        // same bytes in other letter case
      {"1.0.7", kOther, std::nullopt, false},   // running hash unknown
      {"1.0.7", kOther.substr(1), kOwn, true},  // a different length differs
      {"1.0.6", kOther, kOwn, false},
      {"v1.0.7", kOther, kOwn, false},          // equal in order but not byte for byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_is_applicable("1.0.7", c.own, claims(c.version, c.sha)), c.applies) << c.version;
  }
}

TEST(UpdateSelection, WhatMakesATokenAcceptable) {
  CapTokenSigner signer;
  struct Case {
    const char* name;
    UpdateClaims claims;
    bool chosen;
  };
  // Each change is applied to a fresh copy of valid claims, so a refusal can only come from the
  // field changed. The parameter is auto because every lambda has its own type.
  auto with = [](auto change) {
    UpdateClaims c = claims("1.0.8");
    change(c);
    return c;
  };
  // Both limits are tested on either side: 200 * 1048576 = 209715200 bytes pass and one more does
  // not; a token issued exactly kUpdateValiditySecs ago has expired, and one issued a second later
  // still applies.
  const Case cases[] = {
      {"plain", claims("1.0.8"), true},
      {"product with a capital", with([](UpdateClaims& c) { c.product = "Soporte"; }), false},
      {"other product", with([](UpdateClaims& c) { c.product = "host"; }), false},
      {"older version", claims("1.0.6"), false},
      {"scheme in upper case", with([](UpdateClaims& c) { c.url = "HTTPS://u.example/s.exe"; }), false},
      {"plain http", with([](UpdateClaims& c) { c.url = "http://u.example/s.exe"; }), false},
      {"bare scheme", with([](UpdateClaims& c) { c.url = "https://"; }), true},
      {"size 0", with([](UpdateClaims& c) { c.size = 0; }), false},
      {"size 200 MiB", with([](UpdateClaims& c) { c.size = 209715200; }), true},
      {"size over 200 MiB", with([](UpdateClaims& c) { c.size = 209715201; }), false},
      {"hash of 63", with([](UpdateClaims& c) { c.sha256 = std::string(63, 'b'); }), false},
      {"hash of 65", with([](UpdateClaims& c) { c.sha256 = std::string(65, 'b'); }), false},
      {"hash of 64 of anything", with([](UpdateClaims& c) { c.sha256 = std::string(64, 'z'); }), true},
      {"expired", with([](UpdateClaims& c) { c.issued = kNow - kUpdateValiditySecs; }), false},
      {"last second", with([](UpdateClaims& c) { c.issued = kNow - kUpdateValiditySecs + 1; }), true},
  };
  for (const auto& c : cases) {
    auto got = select_update_token({sign(signer, c.claims)}, "soporte", "1.0.7", signer.public_key(), kOwn, kNow);
    EXPECT_EQ(got.has_value(), c.chosen) << c.name;
    // An unexpected choice has already failed above; comparing the claims makes sense only where
    // one was due, and got must hold a value before it is read.
    if (got && c.chosen) {
      EXPECT_EQ(*got, c.claims) << c.name;
    }
  }
}

TEST(UpdateSelection, ChoiceAmongSeveral) {
  CapTokenSigner signer;
  CapTokenSigner stranger;
  const auto a = claims("1.2.0", std::string(64, '1'));
  const auto b = claims("1.1.0", std::string(64, '2'));
  // Same version and issue time as a, so only the place in the list can decide between them; the
  // differing hash shows which one was returned.
  const auto c = claims("1.2.0", std::string(64, '3'));
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::optional<UpdateClaims> chosen;
  };
  const Case cases[] = {
      {"newest wins", {sign(signer, a), sign(signer, b)}, a},
      {"newest wins in any order", {sign(signer, b), sign(signer, a)}, a},
      {"equal versions: the later", {sign(signer, a), sign(signer, c)}, c},
      {"a bad token is skipped", {"nada.malo", sign(signer, b)}, b},
      {"another key's token is skipped", {sign(stranger, a), sign(signer, b)}, b},
      {"a capability tag does not pass", {signer.token(kCapsTokenTag, encode_update_claims(a))}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(select_update_token(k.tokens, "soporte", "1.0.7", signer.public_key(), kOwn, kNow), k.chosen) << k.name;
  }
  // A key that cannot be used gives no choice, even though the token itself is well signed.
  EXPECT_EQ(select_update_token({sign(signer, a)}, "soporte", "1.0.7", "no es una clave", kOwn, kNow), std::nullopt);
}

TEST(UpdateSelection, OnlyTheLatestAnnouncementOfTheRunningVersionCounts) {
  CapTokenSigner signer;
  // The version equals the running "1.0.7", which leaves the hash and the issue time to decide.
  auto same = [](std::string sha, uint64_t issued) {
    UpdateClaims c = claims("1.0.7", std::move(sha));
    c.issued = issued;
    return c;
  };
  const auto older_other = same(kOther, kNow - 600);
  const auto newer_own = same(kOwn, kNow - 60);
  const auto newer_other = same(std::string(64, 'c'), kNow - 60);
  // The program built from the newer announcement runs: the older one with
  // other bytes must not send it back (and so on in turn).
  EXPECT_EQ(select_update_token({sign(signer, older_other), sign(signer, newer_own)}, "soporte", "1.0.7",
                                signer.public_key(), kOwn, kNow),
            std::nullopt);
  // The same two tokens in reverse: the issue time picks the latest announcement, not the position
  // in the list.
  EXPECT_EQ(select_update_token({sign(signer, newer_own), sign(signer, older_other)}, "soporte", "1.0.7",
                                signer.public_key(), kOwn, kNow),
            std::nullopt);
  // A newer announcement with other bytes still applies.
  EXPECT_EQ(select_update_token({sign(signer, older_other), sign(signer, newer_other)}, "soporte", "1.0.7",
                                signer.public_key(), kOwn, kNow),
            newer_other);
  // A newer version is not held back by announcements of the running one.
  const auto next = claims("1.0.8");
  // newer_own alone would yield nothing, since its bytes are already running; it must not suppress
  // 1.0.8 as well.
  EXPECT_EQ(select_update_token({sign(signer, next), sign(signer, newer_own)}, "soporte", "1.0.7",
                                signer.public_key(), kOwn, kNow),
            next);
}
