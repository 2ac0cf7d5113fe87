/*
 * Pins down edge cases of small helpers that share no fixture: number clamping, ASCII and UTF-8
 * text, environment variables, errors and logging. Most tests walk a table or a run of literal
 * inputs and compare exact results, so a changed byte of output shows up here. Two tests touch
 * state of the whole process and depend on the order of their calls: the environment test reuses
 * one variable and unsets it at the end, and the capture test swaps the active logger before it
 * logs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/ascii.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "base/saturate.h"
#include "base/utf8.h"

using namespace tarvo;

TEST(SaturatingCast, TableOfCases) {
  EXPECT_EQ(saturating_cast<int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturating_cast<int32_t>(1e20), INT32_MAX);
  EXPECT_EQ(saturating_cast<int32_t>(-1e20), INT32_MIN);
  // This float is 2^31, one above INT32_MAX. INT32_MAX itself rounds up to 2^31 as a float, so a
  // check for greater than the maximum, done in float, would let this value through to an
  // undefined cast.
  EXPECT_EQ(saturating_cast<int32_t>(2147483648.0f), INT32_MAX);
  EXPECT_EQ(saturating_cast<int32_t>(-2.9), -2);
  EXPECT_EQ(saturating_cast<uint8_t>(-1.0), 0);
  EXPECT_EQ(saturating_cast<uint8_t>(300.0), 255);
  EXPECT_EQ(saturating_cast<int64_t>(std::numeric_limits<double>::infinity()), INT64_MAX);
  EXPECT_EQ(saturating_cast<uint64_t>(1.8446744073709552e19), UINT64_MAX);
  // Plain unsigned addition would wrap round to 3 here; the signed case below would be undefined
  // behaviour.
  EXPECT_EQ(saturating_add<uint64_t>(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(saturating_add<int64_t>(INT64_MIN + 1, -5), INT64_MIN);
}

TEST(Ascii, EqualityWithoutLetterCase) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"winlogon.exe", "WinLogon.EXE", true},
      {"content-length", "Content-Length", true},
      {"0123456789abcdef", "0123456789ABCDEF", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      {"@[", "`{", false},              // the neighbours of the letters do not fold
      {"\xC3\xB1", "\xC3\x91", false},  // nor do letters beyond ASCII (ñ, Ñ)
  };
  // Both argument orders are tried, so a comparison that stops at the end of one string fails on
  // abc and abcd. The @[ and ñ pairs differ only in bit 0x20, the bit that separates ASCII cases,
  // so folding by that bit alone would wrongly match them.
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Utf8, ValidAndInvalid) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("sesión ● 😀"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("abc\xE2\x82"));       // cut short
  // The bad byte becomes U+FFFD, three bytes in UTF-8. The literals are split because a hex escape
  // would otherwise take the following b as another digit.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Utf8, CodePointsBothWays) {
  const struct {
    const char* text;
    char32_t cp;
  } cases[] = {{"a", U'a'}, {"\xC3\xB1", U'\u00F1'}, {"\xE2\x97\x8F", U'\u25CF'}, {"\xF0\x9F\x98\x80", U'\U0001F600'},
               {"\xF4\x8F\xBF\xBF", U'\U0010FFFF'}};
  for (const auto& c : cases) {
    const std::string_view text(c.text);
    size_t i = 0;
    // utf8_next moves i past the code point it reads, so the next check proves that the whole
    // sequence was consumed.
    EXPECT_EQ(utf8_next(text, i), c.cp) << text;
    EXPECT_EQ(i, text.size()) << text;
    std::string out;
    utf8_append(out, c.cp);
    EXPECT_EQ(out, text);
  }
}

TEST(Env, SetValidAndSwitches) {
  env_set("TARVO_TEST_VAR", "");
  // Set but empty differs from unset: the optional holds an empty string. A value that is not
  // UTF-8, as below, reads as absent.
  EXPECT_EQ(env_var("TARVO_TEST_VAR"), std::optional<std::string>(""));
  env_set("TARVO_TEST_VAR", "\xFF");
  EXPECT_FALSE(env_var("TARVO_TEST_VAR"));
  for (auto [v, on] : {std::pair{"1", true}, {"true", false}, {"01", false}, {"1 ", false}, {"", false}}) {
    env_set("TARVO_TEST_VAR", v);
    EXPECT_EQ(env_switch("TARVO_TEST_VAR"), on) << v;
  }
  env_unset("TARVO_TEST_VAR");
  EXPECT_FALSE(env_var("TARVO_TEST_VAR"));
  EXPECT_FALSE(env_switch("TARVO_TEST_VAR"));
}

TEST(Error, ReportAndDisplay) {
  Error e = Error("no se pudo escribir /x").caused_by("open: Permission denied");
  EXPECT_EQ(e.display(), "no se pudo escribir /x: open: Permission denied");
  EXPECT_EQ(e.report(), "no se pudo escribir /x\n\nCaused by:\n    open: Permission denied");
  EXPECT_EQ(Error("solo").report(), "solo");
  // The added context becomes the outer message and the former one joins the causes, which makes
  // two.
  Error outer = e.context("arriba");
  EXPECT_EQ(outer.causes().size(), 2u);
  Result<int> r = fail("mal");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mal");
}

TEST(LogFormat, LineLayoutAndEscapes) {
  // 2026-12-14T16:49:34.123456Z
  const int64_t t = 1797266974123456;
  EXPECT_EQ(log::format_line(t, log::Level::Info, "tarvo_host::soporte", "actualización aplicada",
                             {{"destino", "D:\\equipo\\programa.exe"}}),
            "2026-12-14T16:49:34.123456Z  INFO tarvo_host::soporte: actualización aplicada "
            "destino=D:\\equipo\\programa.exe\n");
  // Time zero still prints six fractional digits, and levels are padded to five characters, hence
  // the two spaces before WARN.
  EXPECT_EQ(log::format_line(0, log::Level::Warn, "t", "m", {{"a", 5}, {"b", true}}),
            "1970-01-01T00:00:00.000000Z  WARN t: m a=5 b=true\n");
  // A value from outside cannot start a new line.
  EXPECT_EQ(log::format_line(0, log::Level::Error, "t", "m\n", {{"x", "a\nfake\x01"}}),
            "1970-01-01T00:00:00.000000Z ERROR t: m\\n x=a\\nfake\\u{1}\n");
}

TEST(LogFilter, PrefixesAndLevels) {
  struct Case {
    const char* filter;
    log::Level level;
    const char* target;
    bool on;
  } cases[] = {
      {"tarvo_host=info", log::Level::Info, "tarvo_host::session_host", true},
      {"tarvo_host=info", log::Level::Info, "tarvo_core::signaling", false},
      {"tarvo_host=info", log::Level::Debug, "tarvo_host", false},
      {"tarvo_host=info", log::Level::Info, "tarvo_hostile", false},
      {"warn,tarvo_core=debug", log::Level::Debug, "tarvo_core::signaling", true},
      {"warn,tarvo_core=debug", log::Level::Info, "webrtc", false},
      {"warn,tarvo_core=debug", log::Level::Warn, "webrtc", true},
      {"tarvo_host=info,tarvo_host::input=error", log::Level::Warn, "tarvo_host::input", false},
      {"tarvo_host=info,tarvo_host::input=error", log::Level::Warn, "tarvo_host::service", true},
      {"debug", log::Level::Debug, "anything", true},
  };
  // A prefix matches whole :: segments, so tarvo_host does not cover tarvo_hostile. A bare level
  // applies to targets no prefix covers; without one they are off.
  for (const auto& c : cases) {
    auto f = log::Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.on) << c.filter << " " << c.target;
  }
  for (const char* bad : {"", "tarvo_host=loud", "=info", "a b=info", ","}) {
    EXPECT_FALSE(log::Filter::parse(bad)) << bad;
  }
}

TEST(LogCapture, ThrowingWriterDropsTheEvent) {
  // The empty prefix at Trace lets the event through to the writer; were it filtered out, the
  // throw would never be exercised.
  log::replace_for_test(log::Filter({{"", log::Level::Trace}}),
                        [](std::string_view) { throw std::runtime_error("disk full"); });
  log::info("t", "m");  // must not throw
  log::replace_for_test(log::Filter(), nullptr);
  log::Capture cap;
  log::warn("tarvo_host", "hola", {{"k", "v"}});
  EXPECT_TRUE(cap.contains({" WARN tarvo_host: hola k=v"}));
}
