/*
 * Checks the consent record: a version on the first line and the time of acceptance in Unix
 * seconds on the second. The text tests parse and build the bytes directly; the file tests go
 * through the real read and write functions, with APPDATA pointing into a scratch folder. Reading
 * and being current are separate questions, as an older version still parses but does not count as
 * consent.
 */
#include "host/support/consent.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "proto/token.h"
#include "tests/support/scratch.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

TEST(ConsentText, ParsesLinesAndTimes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Consent> expected;
    bool current;
  };
  // The version alone decides whether consent is current. A time that is not plain digits with an
  // optional plus, or exceeds UINT64_MAX, becomes 0 without rejecting the record:
  // 18446744073709551616 is one too many. A bad UTF-8 byte turns into the three-byte replacement
  // character, so that version no longer matches.
  const std::vector<Case> cases = {
      {"written form", "2026-08-20\n1787212800", Consent{"2026-08-20", 1787212800}, true},
      {"crlf lines", "2026-08-20\r\n1787212800\r\n", Consent{"2026-08-20", 1787212800}, true},
      {"version only", "2026-08-20", Consent{"2026-08-20", 0}, true},
      {"cr without lf stays", "2026-08-20\r", Consent{"2026-08-20\r", 0}, false},
      {"empty second line", "2026-08-20\n", Consent{"2026-08-20", 0}, true},
      {"plus sign", "2026-08-20\n+42", Consent{"2026-08-20", 42}, true},
      {"leading blank", "2026-08-20\n 42", Consent{"2026-08-20", 0}, true},
      {"minus sign", "2026-08-20\n-42", Consent{"2026-08-20", 0}, true},
      {"letter", "2026-08-20\n42a", Consent{"2026-08-20", 0}, true},
      {"largest time", "2026-08-20\n18446744073709551615", Consent{"2026-08-20", UINT64_MAX}, true},
      {"time overflows", "2026-08-20\n18446744073709551616", Consent{"2026-08-20", 0}, true},
      {"later lines ignored", "2026-08-20\n7\nmore\n", Consent{"2026-08-20", 7}, true},
      {"older version", "2025-01-01\n1700000000", Consent{"2025-01-01", 1700000000}, false},
      {"empty first line", "\n5", Consent{"", 5}, false},
      {"invalid utf-8", "2026-08-20\xff\n1", Consent{"2026-08-20\xef\xbf\xbd", 1}, false},
      {"empty file", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty input gives no record at all, while "\n5" gives one with an empty version.
    const auto got = parse_consent(c.bytes);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(consent_is_current(got), c.current);
  }
}

TEST(ConsentText, WrittenFormHasNoLineEnd) {
  EXPECT_EQ(consent_file_text(1787212800), "2026-08-20\n1787212800");
  EXPECT_EQ(consent_file_text(0), "2026-08-20\n0");
}

class ConsentFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Roaming folder is only named here, not created, so write_consent has to make the missing
    // folders itself.
    env_.set("APPDATA", (scratch_ / "Roaming").string()).unset("USERPROFILE");
  }
  fs::path file() const { return scratch_.path() / "Roaming" / "Merovia" / "tarvo" / "consent.txt"; }

  test::ScratchDir scratch_;
  test::ScopedEnv env_;
};

TEST_F(ConsentFile, RoundTripIsCurrentAndOwnerOnly) {
  EXPECT_EQ(read_consent(), std::nullopt);
  EXPECT_FALSE(consent_is_current());

  // The clock is read on both sides of the write, so the stored second must lie between the two
  // even if it ticks over.
  const uint64_t before = unix_now_secs();
  write_consent();
  const uint64_t after = unix_now_secs();

  const auto got = read_consent();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->legal_version, "2026-08-20");
  EXPECT_GE(got->accepted_unix, before);
  EXPECT_LE(got->accepted_unix, after);
  EXPECT_TRUE(consent_is_current());

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the record itself is left: no temporary beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ConsentFile, BadFilesAndMissingFolder) {
  // Nothing has called write_consent in this test, so the folder must be made before files are
  // placed in it.
  fs::create_directories(file().parent_path());
  test::write_file(file(), "");
  EXPECT_EQ(read_consent(), std::nullopt);

  test::write_file(file(), "2020-01-01\n99");
  EXPECT_EQ(read_consent(), (Consent{"2020-01-01", 99}));
  EXPECT_FALSE(consent_is_current());

  // A folder in the file's place cannot be read: no consent.
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(read_consent(), std::nullopt);

  // USERPROFILE was already unset in SetUp, so now neither variable names a place for the file.
  env_.unset("APPDATA");
  EXPECT_EQ(read_consent(), std::nullopt);
  write_consent();  // no data folder: nothing happens, nothing is reported
}

}  // namespace
}  // namespace tarvo
