#pragma once
// A strict JSON reader into a small DOM of our own.
//
// nlohmann's DOM keeps only the last of two members with the same name and
// folds integer kinds together; typed records need to see every member (to
// report "duplicate field `x`") and to tell 1 from 1.0 from -1. This reader
// keeps objects as ordered lists of members, duplicates included, and leaves
// it to the consumer to decide what a duplicate means.
//
// Rules of `parse_strict_json`:
// - exactly one JSON value; leading and trailing white space (space, tab,
//   line feed, carriage return) only; no byte-order mark, no comments;
// - arrays and objects nested 128 levels deep or more (outermost = level 1)
//   are rejected;
// - strings must be valid UTF-8 (escaped surrogates must pair up);
// - numbers: a non-negative integer that fits u64 is Unsigned, a negative one
//   that fits i64 is Negative; everything else (fraction, exponent, out of
//   integer range, and "-0") is Float; a number beyond the double range is an
//   error.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvo {

enum class JsonKind : uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

// Where a value ends in the text: 1-based line, and the 1-based column (in
// bytes) of its last character. line 0 means unknown (a value built in code).
struct JsonPos {
  uint32_t line = 0;
  uint32_t column = 0;
  bool operator==(const JsonPos&) const = default;
};

struct JsonMember;

class JsonValue {
 public:
  JsonValue() = default;  // null
  static JsonValue boolean(bool b);
  static JsonValue unsigned_int(uint64_t u);
  static JsonValue negative_int(int64_t i);  // any int64; >= 0 is stored as Unsigned
  static JsonValue floating(double d);
  static JsonValue string(std::string s);
  // No default arguments: an empty vector built here would need JsonMember,
  // which is still incomplete, and clang rightly refuses that.
  static JsonValue array();
  static JsonValue array(std::vector<JsonValue> items);
  static JsonValue object();
  static JsonValue object(std::vector<JsonMember> members);

  JsonKind kind() const { return kind_; }
  bool is_null() const { return kind_ == JsonKind::Null; }
  bool is_bool() const { return kind_ == JsonKind::Bool; }
  bool is_string() const { return kind_ == JsonKind::String; }
  bool is_array() const { return kind_ == JsonKind::Array; }
  bool is_object() const { return kind_ == JsonKind::Object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return bool_; }
  uint64_t as_unsigned() const { return uint_; }
  int64_t as_negative() const { return int_; }
  double as_float() const { return float_; }
  const std::string& as_string() const { return string_; }
  std::string& as_string() { return string_; }
  const std::vector<JsonValue>& items() const { return items_; }
  std::vector<JsonValue>& items() { return items_; }
  const std::vector<JsonMember>& members() const { return members_; }
  std::vector<JsonMember>& members() { return members_; }

  // Objects: the first member named `name`, or nullptr; how many there are.
  const JsonValue* find(std::string_view name) const;
  size_t count(std::string_view name) const;
  // Objects: every member named `name`, in order.
  std::vector<const JsonMember*> find_all(std::string_view name) const;

  JsonPos pos() const { return pos_; }
  void set_pos(JsonPos p) { pos_ = p; }

  // The value as error texts show it: "null", "boolean `true`",
  // "integer `5`", "integer `-5`", "floating point `1.5`", "string \"ab\"",
  // "sequence", "map". Long strings are shortened.
  std::string describe() const;

 private:
  JsonKind kind_ = JsonKind::Null;
  bool bool_ = false;
  uint64_t uint_ = 0;
  int64_t int_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
  JsonPos pos_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
  JsonPos name_pos;  // end of the member's name
};

// Nesting of this many levels (or more) is rejected.
inline constexpr size_t kJsonMaxDepth = 128;

// Parses one whole text. Errors carry one line; syntax errors give the line
// and column where the parser stopped.
Result<JsonValue> parse_strict_json(std::string_view text);

// ---- Error texts shared by every record reader ----------------------------

// `description` plus " at line L column C" when `pos` is known.
Error json_error(std::string description, JsonPos pos);
Error json_missing_field(std::string_view name, JsonPos pos);    // missing field `name`
Error json_duplicate_field(std::string_view name, JsonPos pos);  // duplicate field `name`
// invalid type: <value>, expected <expected>
Error json_invalid_type(const JsonValue& value, std::string_view expected);
// invalid value: <value>, expected <expected>
Error json_invalid_value(const JsonValue& value, std::string_view expected);
// unknown variant `x`, expected one of `a`, `b`  (`x` is shown shortened)
Error json_unknown_variant(std::string_view found, std::span<const std::string_view> expected,
                           JsonPos pos);

// ---- Value conversions ------------------------------------------------------

Result<std::string> json_get_string(const JsonValue& v);
Result<bool> json_get_bool(const JsonValue& v);
// A non-negative integer in [0, max]; `type_name` (e.g. "u16") names the
// range in the error. Negative integers, fractions and exponents fail.
Result<uint64_t> json_get_uint(const JsonValue& v, uint64_t max, std::string_view type_name);
// The items of an array; `expected` names what was wanted (e.g. "a sequence").
Result<const std::vector<JsonValue>*> json_get_array(const JsonValue& v);
// A string whose value is one of `names`; the result is its index.
Result<size_t> json_get_enum(const JsonValue& v, std::span<const std::string_view> names);

// ---- Record reading ---------------------------------------------------------

// The named fields of one JSON object, read the way typed records are read:
// a field is looked up by its exact name; a name that stands twice is
// "duplicate field `x`"; a required field that is absent is
// "missing field `x`"; members that are no field of the record are never
// looked at, so they are ignored whatever their value or count.
class JsonFields {
 public:
  // Fails with "invalid type: ..., expected <expected>" unless an object.
  static Result<JsonFields> of(const JsonValue& value, std::string_view expected);

  const JsonValue& object() const { return *obj_; }

  // The member named `name`: nullptr when absent; error when it stands twice.
  Result<const JsonValue*> find(std::string_view name) const;
  // As find, but absence is a missing-field error.
  Result<const JsonValue*> require(std::string_view name) const;
  // As find, but JSON null also gives nullptr (an optional field).
  Result<const JsonValue*> optional(std::string_view name) const;

  Result<std::string> string(std::string_view name) const;
  Result<std::optional<std::string>> optional_string(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<uint64_t> uint(std::string_view name, uint64_t max, std::string_view type_name) const;
  Result<std::optional<uint64_t>> optional_uint(std::string_view name, uint64_t max,
                                                std::string_view type_name) const;
  Result<std::vector<std::string>> string_array(std::string_view name) const;
  // Required enum field: index of its name in `names`.
  Result<size_t> enumeration(std::string_view name, std::span<const std::string_view> names) const;

 private:
  explicit JsonFields(const JsonValue* obj) : obj_(obj) {}
  const JsonValue* obj_;
};

// ---- Writing ----------------------------------------------------------------

// Appends `s` as a JSON string: quotation mark and reverse solidus escaped
// with a reverse solidus; \b \t \n \f \r; every other character below U+0020
// as \u00xx (lower-case hex); everything else, solidus and U+007F included,
// as UTF-8. Invalid UTF-8 is written with U+FFFD in its place, so the output
// is always valid JSON text.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tarvo
