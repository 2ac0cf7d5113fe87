// Access codes: what random_code draws from, and the SRP verifier made from
// a password.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "core/srp.h"
#include "host/config/access_codes.h"

namespace tarvo {
namespace {

using srp::BigInt;

TEST(RandomCode, OnlyAlphabetAndEveryCharacterReachable) {
  EXPECT_EQ(kCodeAlphabet, "ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
  EXPECT_EQ(random_code(0), "");
  EXPECT_EQ(random_code(8).size(), 8u);
  EXPECT_EQ(random_code(12).size(), 12u);

  const std::string many = random_code(32 * 200);
  ASSERT_EQ(many.size(), 32u * 200);
  std::set<char> seen(many.begin(), many.end());
  // Missing one of 32 characters in 6400 uniform draws: probability ~ 32 e^-200.
  EXPECT_EQ(seen.size(), 32u);
  for (char c : many) EXPECT_NE(kCodeAlphabet.find(c), std::string_view::npos) << c;
  EXPECT_EQ(many.find_first_of("IO01"), std::string::npos);
  // Two 12-character codes over 32 characters agree by chance once in 2^60, so a match here means
  // the draws repeat.
  EXPECT_NE(random_code(12), random_code(12));
}

TEST(SrpVerifier, EmptyPasswordStillYieldsAVerifier) {
  const auto made = make_srp_verifier("");
  ASSERT_EQ(made.salt.size(), 16u);
  ASSERT_FALSE(made.verifier.empty());
  // Only an upper bound: the minimal form has no leading zero byte, so a small verifier takes
  // fewer than 256 bytes.
  ASSERT_LE(made.verifier.size(), 256u);
  EXPECT_NE(made.verifier[0], 0) << "minimal form";
  EXPECT_LT(BigInt::from_bytes(made.verifier).compare(srp::group_n()), 0);
  // Recomputing from the returned salt shows that it is the one the verifier was made with.
  EXPECT_EQ(made.verifier, srp::srp_verifier_for(made.salt, ""));
}

TEST(SrpVerifier, FreshSaltEveryTime) {
  const auto one = make_srp_verifier("ABCDEFGHJKLM");
  const auto two = make_srp_verifier("ABCDEFGHJKLM");
  EXPECT_EQ(one.salt.size(), 16u);
  EXPECT_NE(one.salt, two.salt);
  // With the same password on both sides, the salt alone makes the verifiers differ.
  EXPECT_NE(one.verifier, two.verifier);
  EXPECT_EQ(one.verifier, srp::srp_verifier_for(one.salt, "ABCDEFGHJKLM"));
  EXPECT_EQ(two.verifier, srp::srp_verifier_for(two.salt, "ABCDEFGHJKLM"));
}

}  // namespace
}  // namespace tarvo
