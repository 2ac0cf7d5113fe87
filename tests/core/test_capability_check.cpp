// The capability check: refusals in their order, grants and their log line,
// and the TARVO_NO_RBAC switch when no server key is configured.
#include "core/capability_check.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "proto/token.h"
#include "tests/support/cap_token_signer.h"

namespace tarvo {
namespace {

// Nearly every check is handed this fixed second as the current time, so expiry is decided by the
// token's exp against it and not by the machine's clock.
constexpr uint64_t kNow = 1'700'000'000;
constexpr const char* kNoRbac = "TARVO_NO_RBAC";

using Signer = test::CapTokenSigner;

// The defaults match the host side the tests pass in, "sess-1" and "dev-1", and expire 60 seconds
// after kNow. Minted as they are they would be granted, so a case overrides just the field it
// wants judged. The flags alternate so that two neighbours swapped on the way show up in the
// comparison.
CapClaims claims(std::string session = "sess-1", std::string device = "dev-1", uint64_t exp = kNow + 60) {
  return CapClaims{"Ana Pérez", std::move(device), std::move(session), CapFlags{true, false, true, false, true},
                   exp};
}

// Keeps TARVO_NO_RBAC as it was around each test.
class CapabilityCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the unset, which makes each test begin without the switch even when the shell
    // running it has one. A missing value is what later tells TearDown to unset instead of writing
    // an empty string.
    saved_ = env_var(kNoRbac);
    env_unset(kNoRbac);
  }
  void TearDown() override {
    if (saved_) env_set(kNoRbac, *saved_);
    else env_unset(kNoRbac);
  }
  std::optional<std::string> saved_;
  Signer signer_;
};

TEST_F(CapabilityCheck, RefusalsInTheirOrder) {
  const std::string key = signer_.public_key();
  const std::string good = signer_.mint(claims());
  std::string broken_sig = good;
  // The last character always changes, to 'Q' if it was 'A' and to 'A' otherwise, while the token
  // keeps its length. A fixed replacement would leave the token intact whenever it already ended
  // in that character.
  broken_sig.back() = broken_sig.back() == 'A' ? 'Q' : 'A';
  const Signer other;

  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::string token;
    std::string session;
    std::optional<std::string> device;
    std::string_view want;
  };
  // Rows that break two things at once pin the order: the key is judged before the token, the
  // token with its expiry before the session, and the session before the device. A check moved up
  // or down changes which text such a row gets.
  const Case cases[] = {
      {"key of 42 characters", key.substr(0, 42), good, "sess-1", "dev-1", kCapsBadServerKey},
      {"empty key counts as a key", std::string(), good, "sess-1", "dev-1", kCapsBadServerKey},
      {"bad key wins over a bad token", "not a key", "", "other", "other", kCapsBadServerKey},
      {"empty token", key, "", "sess-1", "dev-1", kCapsBadToken},
      {"broken signature", key, broken_sig, "sess-1", "dev-1", kCapsBadToken},
      {"signed by another key", other.public_key(), good, "sess-1", "dev-1", kCapsBadToken},
      {"signed as an update", key, signer_.mint(claims(), kUpdateTokenTag), "sess-1", "dev-1", kCapsBadToken},
      {"expired in the very second", key, signer_.mint(claims("sess-1", "dev-1", kNow)), "sess-1", "dev-1",
       kCapsBadToken},
      {"expired token for another session", key, signer_.mint(claims("x", "y", kNow - 1)), "sess-1", "dev-1",
       kCapsBadToken},
      {"other session and other device", key, signer_.mint(claims("sess-2", "dev-2")), "sess-1", "dev-1",
       kCapsOtherSession},
      {"session compared byte for byte", key, signer_.mint(claims("Sess-1")), "sess-1", "dev-1",
       kCapsOtherSession},
      {"other device", key, signer_.mint(claims("sess-1", "dev-2")), "sess-1", "dev-1", kCapsOtherDevice},
      {"empty device id is a device id", key, good, "sess-1", std::string(), kCapsOtherDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so the empty-log check speaks of this call alone.
    log::Capture cap;
    auto r = check_capability_token(c.key, c.token, c.session, c.device, kNow);
    // Stops here on an unexpected grant, since error() below needs a refusal.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().causes().empty());
    EXPECT_TRUE(cap.lines().empty()) << "a refusal logs nothing here";
  }
}

TEST_F(CapabilityCheck, GrantGivesClaimsAndLogsThem) {
  std::string key = signer_.public_key() + "\n";  // a trailing line feed is trimmed
  struct Case {
    const char* name;
    std::string token_session, token_device;
    std::optional<std::string> device;
  };
  const Case cases[] = {
      {"matching device", "sess-1", "dev-1", "dev-1"},
      {"host without a device id takes any device", "sess-1", "dev-zzz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    // The token carries the row's session and device, while the host side stays at "sess-1" with
    // the row's optional device.
    auto r = check_capability_token(key, signer_.mint(claims(c.token_session, c.token_device)), "sess-1",
                                    c.device, kNow);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The operator's name has a non-ASCII letter, so it also has to come through the token and
    // into the log unchanged.
    EXPECT_EQ(*r, (Capabilities{"Ana Pérez", true, false, true, false, true}));
    EXPECT_TRUE(cap.contains({" INFO tarvo_core::hostauth: capacidades concedidas por el servidor "
                              "operator=Ana Pérez control=true files=false clipboard=true power=false chat=true"}));
    EXPECT_EQ(cap.lines().size(), 1u);
  }
}

TEST_F(CapabilityCheck, ValidUntilTheSecondBeforeExpiry) {
  const std::string key = signer_.public_key();
  // With exp = kNow + 1 the token is still good at kNow. The row "expired in the very second" has
  // exp = kNow and is refused, so together they fix the rule as now < exp.
  EXPECT_TRUE(check_capability_token(key, signer_.mint(claims("sess-1", "dev-1", kNow + 1)), "sess-1", "dev-1",
                                     kNow)
                  .has_value());
  // The overload on the wall clock accepts a token that expires far ahead.
  EXPECT_TRUE(check_capability_token(key, signer_.mint(claims("sess-1", "dev-1", UINT64_MAX)), "sess-1",
                                     std::nullopt)
                  .has_value());
  // An exp of 1 is one second into the Unix epoch, long past on a working clock, so this overload
  // must refuse it without being told the time.
  EXPECT_EQ(check_capability_token(key, signer_.mint(claims("sess-1", "dev-1", 1)), "sess-1", std::nullopt)
                .error()
                .message(),
            kCapsBadToken);
}

TEST_F(CapabilityCheck, WithoutKeyOnlyExactNoRbacSwitchAdmits) {
  struct Case {
    std::optional<std::string> env;
    bool admitted;
  };
  // The value is compared whole: no trimming, no other spelling of true, no reading as a number.
  // That is why "01", " 1" and "1 " stay refused next to "1".
  const Case cases[] = {{std::nullopt, false}, {"", false},  {"true", false},
                        {"01", false},         {" 1", false}, {"1 ", false},
                        {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    // Each row sets or clears the variable itself, because SetUp runs once for the whole table and
    // the former row's value would otherwise still be there.
    if (c.env) env_set(kNoRbac, *c.env);
    else env_unset(kNoRbac);
    log::Capture cap;
    // Without a key the token is not looked at.
    auto r = check_capability_token(std::nullopt, "garbage", "sess-1", "dev-1", kNow);
    if (c.admitted) {
      ASSERT_TRUE(r.has_value());
      // Full capabilities come without an operator name, as there are no claims to take one from.
      EXPECT_EQ(*r, (Capabilities{std::nullopt, true, true, true, true, true}));
      EXPECT_TRUE(cap.contains({" WARN tarvo_core::hostauth: TARVO_NO_RBAC=1: sin clave del servidor, "
                                "capacidades plenas (SOLO pruebas)"}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), kCapsNoServerKey);
      EXPECT_TRUE(cap.lines().empty());
    }
  }
}

TEST_F(CapabilityCheck, NoRbacDoesNotMatterWhenAKeyIsConfigured) {
  // The switch is on, yet a configured key still leads to the token check, and the empty token is
  // refused. An empty string is a configured key too, so the second call below ends in the key
  // refusal and not in a grant.
  env_set(kNoRbac, "1");
  auto r = check_capability_token(signer_.public_key(), "", "sess-1", "dev-1", kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kCapsBadToken);
  EXPECT_EQ(check_capability_token(std::string(), "", "sess-1", "dev-1", kNow).error().message(),
            kCapsBadServerKey);
}

}  // namespace
}  // namespace tarvo
