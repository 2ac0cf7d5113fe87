/*
 * Checks a strict JSON parser, the typed field readers on top of it and the writer for JSON
 * strings. Two helpers reduce a parse result to the value or the error text and record a failure
 * when the outcome is the wrong one. The field tests read one parsed record through JsonFields,
 * where a read gives a value or an error. The writer's output goes back through the parser.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "proto/strict_json.h"

using namespace tarvo;

namespace {

JsonValue parse_ok(std::string_view text) {
  auto r = parse_strict_json(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().display());
  return r ? std::move(*r) : JsonValue();
}

// Gives an empty string if the text parses after all. The newline and length checks of callers
// would accept that, so the expectation here is what fails the test.
std::string parse_err(std::string_view text) {
  auto r = parse_strict_json(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().display();
}

std::string nested(size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

}  // namespace

TEST(StrictJson, ScalarKinds) {
  struct Case {
    const char* text;
    JsonKind kind;
  };
  // Sign and range choose the kind of an integer, and one step past the range gives Float, not an
  // error. 18446744073709551615 is 2^64-1, so it is still Unsigned.
  const Case cases[] = {
      {"null", JsonKind::Null},
      {" true ", JsonKind::Bool},
      {"0", JsonKind::Unsigned},
      {"18446744073709551615", JsonKind::Unsigned},
      {"18446744073709551616", JsonKind::Float},  // beyond u64
      {"-1", JsonKind::Negative},
      {"-9223372036854775808", JsonKind::Negative},
      {"-9223372036854775809", JsonKind::Float},  // beyond i64
      {"-0", JsonKind::Float},                    // no non-negative integer
      {"1.0", JsonKind::Float},
      {"1e2", JsonKind::Float},
      {"\"x\"", JsonKind::String},
      {"[]", JsonKind::Array},
      {"{}", JsonKind::Object},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.text).kind(), c.kind) << c.text;
  EXPECT_EQ(parse_ok("18446744073709551615").as_unsigned(), UINT64_MAX);
  EXPECT_EQ(parse_ok("-9223372036854775808").as_negative(), INT64_MIN);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(parse_ok("-0").as_float()));
  EXPECT_EQ(parse_ok("\"a\\u00e9\\ud83d\\ude00\"").as_string(), "a\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(StrictJson, ObjectsKeepEveryMemberInOrder) {
  JsonValue v = parse_ok(R"({"b":1,"a":[true,null],"b":"two"})");
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].name, "b");
  EXPECT_EQ(v.members()[1].name, "a");
  EXPECT_EQ(v.members()[2].name, "b");
  EXPECT_EQ(v.count("b"), 2u);
  // With equal names, find gives the first and find_all keeps the text order.
  EXPECT_EQ(v.find("b")->as_unsigned(), 1u);
  EXPECT_EQ(v.find_all("b")[1]->value.as_string(), "two");
  EXPECT_EQ(v.find("a")->items().size(), 2u);
  EXPECT_EQ(v.find("zz"), nullptr);
}

TEST(StrictJson, RejectedTexts) {
  const char* cases[] = {
      "",
      "   ",
      "{} {}",
      "{}x",
      "[1,]",
      "{\"a\":1,}",
      "{'a':1}",
      "01",
      "1.",
      "NaN",
      "1e400",  // beyond double
      "\"\x01\"",
      "\"\xC3\"",          // truncated UTF-8
      "\"\\ud800\"",       // lone surrogate
      "\xEF\xBB\xBF{}",    // byte-order mark
      "/*c*/{}",
      "{\"a\" 1}",
      "\"abc",
  };
  for (const char* c : cases) {
    std::string e = parse_err(c);
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
  }
  // Trailing white space of the four JSON kinds is fine.
  parse_ok("{} \t\r\n");
  parse_ok(" \t\r\n{}");
}

TEST(StrictJson, SyntaxErrorsCarryLineAndColumn) {
  std::string e = parse_err("{\n  \"a\": tru }");
  EXPECT_NE(e.find("line 2"), std::string::npos) << e;
  EXPECT_EQ(e.find("[json.exception"), std::string::npos) << e;
}

TEST(StrictJson, LongBadTokenGivesShortError) {
  std::string text = "\"" + std::string(100000, 'a');  // unterminated
  EXPECT_LT(parse_err(text).size(), 400u);
}

TEST(StrictJson, DepthLimit) {
  // Objects and arrays count alike: an object around 126 arrays makes 127 levels and passes,
  // around 127 it makes 128 and fails.
  parse_ok(nested(127, '[', ']'));
  parse_ok("{\"a\":" + nested(126, '[', ']') + "}");
  EXPECT_NE(parse_err(nested(128, '[', ']')).find("recursion limit"), std::string::npos);
  parse_err("{\"a\":" + nested(127, '[', ']') + "}");
  parse_err(nested(100000, '[', ']'));  // no stack exhaustion either
}

TEST(StrictJson, Positions) {
  JsonValue v = parse_ok("{\n\"a\": 1,\n\"b\": \"x\"\n}");
  // A position marks the last character of a name or value, counted from 1. In the third line the
  // name's closing quote is column 3 and the value's is column 8; the object has the place of its
  // closing brace.
  EXPECT_EQ(v.find("b")->pos(), (JsonPos{3, 8}));
  EXPECT_EQ(v.pos(), (JsonPos{4, 1}));
  EXPECT_EQ(v.members()[1].name_pos, (JsonPos{3, 3}));
}

TEST(StrictJsonFields, RecordRules) {
  JsonValue v = parse_ok(
      R"({"s":"t","n":null,"u":300,"b":true,"d":1,"d":2,"x":1,"x":"y","arr":["p","q"],"e":"two"})");
  static constexpr std::string_view kNames[] = {"one", "two"};
  // The record is accepted although `d` and `x` occur twice: a duplicate is an error only when
  // that field is read.
  auto f = JsonFields::of(v, "struct T");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f->string("s"), "t");
  // The outer result is a success and the inner optional is empty, for null and for an absent
  // field alike.
  EXPECT_EQ(f->optional_string("n")->has_value(), false);
  EXPECT_EQ(f->optional_string("absent")->has_value(), false);
  EXPECT_EQ(*f->boolean("b"), true);
  EXPECT_EQ(*f->uint("u", 65535, "u16"), 300u);
  EXPECT_EQ(**f->optional_uint("u", 65535, "u16"), 300u);
  EXPECT_EQ(*f->string_array("arr"), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(*f->enumeration("e", kNames), 1u);

  // Column 87 is the closing brace, the position of the record itself.
  EXPECT_EQ(f->string("missing").error().display(), "missing field `missing` at line 1 column 87");
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(f->uint("d", 9, "u8").error().display().rfind("duplicate field `d`", 0), 0u);
  EXPECT_EQ(f->uint("u", 255, "u8").error().display().rfind("invalid value: integer `300`, expected u8", 0), 0u);
  EXPECT_EQ(f->string("n").error().display().rfind("invalid type: null, expected a string", 0), 0u);
  EXPECT_EQ(f->enumeration("s", kNames).error().display().rfind(
                "unknown variant `t`, expected one of `one`, `two`", 0),
            0u);
  EXPECT_FALSE(JsonFields::of(JsonValue::array(), "struct T").has_value());
}

TEST(StrictJsonConversions, UintForms) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"0", true},     {"65535", true}, {"65536", false}, {"-1", false},
                        {"1.0", false},  {"1e0", false},  {"-0", false},    {"\"1\"", false},
                        {"null", false}, {"true", false}};
  for (const auto& c : cases)
    EXPECT_EQ(json_get_uint(parse_ok(c.text), 65535, "u16").has_value(), c.ok) << c.text;
}

TEST(StrictJsonWriter, EscapeTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The literals are split before b because a hex escape would take it as one more digit. The
  // string with a zero byte needs its length given, or it would end there.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"\"", "\"\\\"\""},
      {"\\", "\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"/\x7f", "\"/\x7f\""},
      {"\xC3\xB1\xF0\x9F\x98\x80", "\"\xC3\xB1\xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},  // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(parse_strict_json(out).has_value()) << out;
  }
}
