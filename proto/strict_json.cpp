/*
 * Turns JSON text into a tree of JsonValue, reads typed fields back out of it, and writes escaped
 * strings. While nlohmann's SAX parser pulls characters through TrackingIterator, a shared
 * PosTracker counts lines and columns, and DomBuilder stamps that position on each value it
 * attaches to the innermost open container. Duplicate members pass through parsing and are refused
 * when JsonFields looks the name up. JsonFields and some of the lookups hand out pointers into the
 * tree, so the tree has to outlive them.
 */
#include "proto/strict_json.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace tarvo {

// ---- JsonValue ----------------------------------------------------------------

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = JsonKind::Bool;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::unsigned_int(uint64_t u) {
  JsonValue v;
  v.kind_ = JsonKind::Unsigned;
  v.uint_ = u;
  return v;
}

// Keeps the rule that a Negative value is below zero, so json_get_uint can refuse the whole kind
// without looking at the number.
JsonValue JsonValue::negative_int(int64_t i) {
  if (i >= 0) return unsigned_int(static_cast<uint64_t>(i));
  JsonValue v;
  v.kind_ = JsonKind::Negative;
  v.int_ = i;
  return v;
}

JsonValue JsonValue::floating(double d) {
  JsonValue v;
  v.kind_ = JsonKind::Float;
  v.float_ = d;
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.kind_ = JsonKind::String;
  v.string_ = std::move(s);
  return v;
}

JsonValue JsonValue::array() { return array(std::vector<JsonValue>()); }

JsonValue JsonValue::object() { return object(std::vector<JsonMember>()); }

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = JsonKind::Array;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::object(std::vector<JsonMember> members) {
  JsonValue v;
  v.kind_ = JsonKind::Object;
  v.members_ = std::move(members);
  return v;
}

// Stops at the first match and so hides a later duplicate; JsonFields::find is the lookup that
// reports one. The pointer goes into members_ and is no longer valid once that vector is changed.
const JsonValue* JsonValue::find(std::string_view name) const {
  for (const auto& m : members_)
    if (m.name == name) return &m.value;
  return nullptr;
}

size_t JsonValue::count(std::string_view name) const {
  size_t n = 0;
  for (const auto& m : members_)
    if (m.name == name) ++n;
  return n;
}

std::vector<const JsonMember*> JsonValue::find_all(std::string_view name) const {
  std::vector<const JsonMember*> out;
  for (const auto& m : members_)
    if (m.name == name) out.push_back(&m);
  return out;
}

namespace {

// Error texts quote input; keep them to one short line whatever was sent.
constexpr size_t kQuoteLimit = 64;

// Cuts to at most 64 bytes without splitting a UTF-8 character. s[cut] is the first byte dropped;
// while it is a continuation byte (10xxxxxx) the cut moves back. With a two-byte character at
// offsets 63 and 64, cut goes from 64 to 63 and the whole character is left out.
std::string shorten(std::string_view s) {
  if (s.size() <= kQuoteLimit) return utf8_lossy(s);
  size_t cut = kQuoteLimit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return utf8_lossy(s.substr(0, cut)) + "…";
}

// A quoted text for an error message, with the characters that would break
// the line escaped.
std::string quote_for_error(std::string_view s) {
  std::string out;
  append_json_string(out, shorten(s));
  return out;
}

}  // namespace

// Containers show just their kind and strings go through quote_for_error, so the text stays short
// however large the value is.
std::string JsonValue::describe() const {
  switch (kind_) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return bool_ ? "boolean `true`" : "boolean `false`";
    case JsonKind::Unsigned:
      return fmt::format("integer `{}`", uint_);
    case JsonKind::Negative:
      return fmt::format("integer `{}`", int_);
    case JsonKind::Float:
      return fmt::format("floating point `{}`", float_);
    case JsonKind::String:
      return "string " + quote_for_error(string_);
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  return "value";
}

// ---- Parsing ------------------------------------------------------------------

namespace {

// Tracks line and column of the last character that the parser has consumed,
// so the DOM can tell where each value ended.
struct PosTracker {
  uint32_t line = 1;
  // Zero means nothing on this line has been consumed yet; the first character then gets column 1.
  uint32_t column = 0;
  JsonPos pos() const { return JsonPos{line, column}; }
};

// Lets the parser read plain memory while each step forward is counted. Copies share one tracker
// through t_, so the count is right as long as the text is walked once; advancing two copies over
// the same character would count it twice.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, PosTracker* t) : p_(p), t_(t) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    // The character being left is the one counted, so the end iterator must not be advanced. For
    // the text a, line feed, b the positions after each step are 1:1, 2:0 and 2:1.
    if (*p_ == '\n') {
      ++t_->line;
      t_->column = 0;
    } else {
      ++t_->column;
    }
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  PosTracker* t_ = nullptr;
};

// Receives the parser's events. A callback returns true to go on or false to stop, and error_ is
// set before false is returned. stack_ holds the open containers, outermost first; a finished
// value goes into the last of them, or into root_ when none is open.
class DomBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit DomBuilder(const PosTracker* t) : t_(t) {}

  bool null() { return put(JsonValue()); }
  bool boolean(bool b) { return put(JsonValue::boolean(b)); }
  // Only numbers written with a minus sign arrive here.
  bool number_integer(number_integer_t i) {
    // "-0" is no non-negative integer: keep it as the float -0.0 so integer
    // fields refuse it like any other negative number.
    if (i == 0) return put(JsonValue::floating(-0.0));
    return put(JsonValue::negative_int(i));
  }
  bool number_unsigned(number_unsigned_t u) { return put(JsonValue::unsigned_int(u)); }
  bool number_float(number_float_t d, const string_t&) { return put(JsonValue::floating(d)); }
  bool string(string_t& s) { return put(JsonValue::string(std::move(s))); }
  bool binary(binary_t&) {
    error_ = Error("unexpected binary value");
    return false;
  }
  bool start_object(std::size_t) { return open(JsonValue::object()); }
  // The name waits in the frame until put() attaches its value. A nested container gets a frame of
  // its own, so the outer name survives while the inner members are read.
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    stack_.back().key_pos = t_->pos();
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::array()); }
  bool end_array() { return close(); }
  // The text kept already contains the position nlohmann counted, so json_error is not used to add
  // another one.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // what() is "[json.exception.parse_error.101] parse error at line 1,
    // column 5: ..."; keep what follows the bracketed id.
    std::string_view w = ex.what();
    if (!w.empty() && w.front() == '[') {
      auto close = w.find("] ");
      if (close != std::string_view::npos) w.remove_prefix(close + 2);
    }
    std::string msg = utf8_lossy(w);
    // The parser quotes the last token read, which can be a whole long
    // string; an error line stays short.
    constexpr size_t kMax = 200;
    if (msg.size() > kMax) {
      size_t cut = kMax;
      while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
      msg.resize(cut);
      msg += "…";
    }
    error_ = Error(std::move(msg));
    return false;
  }

  std::optional<JsonValue>& root() { return root_; }
  std::optional<Error>& error() { return error_; }

 private:
  struct Frame {
    JsonValue container;
    std::string key;
    JsonPos key_pos;
  };

  // The container about to open counts as a level: with 126 open, 126 + 1 is below 128 and it
  // becomes level 127; with 127 open it is refused. The limit also bounds the recursion when the
  // nested vectors of the tree are copied or destroyed.
  bool open(JsonValue container) {
    if (stack_.size() + 1 >= kJsonMaxDepth) {
      error_ = json_error("recursion limit exceeded", t_->pos());
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}, {}});
    return true;
  }

  bool close() {
    // The frame has to leave the stack before put() runs, because put() attaches to stack_.back(),
    // which must by then be the parent. The position stamped is that of the closing bracket, which
    // is where a missing-field error later points.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(f.container));
  }

  // Both scalars and closed containers enter the tree here. Members are appended without a check
  // of their names, which keeps duplicates and their order for the later lookup.
  bool put(JsonValue v) {
    v.set_pos(t_->pos());
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.container.is_array()) {
      top.container.items().push_back(std::move(v));
    } else {
      top.container.members().push_back(JsonMember{std::move(top.key), std::move(v), top.key_pos});
      top.key.clear();
    }
    return true;
  }

  const PosTracker* t_;
  std::vector<Frame> stack_;
  std::optional<JsonValue> root_;
  std::optional<Error> error_;
};

}  // namespace

Result<JsonValue> parse_strict_json(std::string_view text) {
  // nlohmann skips a leading UTF-8 byte-order mark; a JSON text must not
  // carry one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    return fail(json_error("expected value", JsonPos{1, 1}));
  // The builder and both iterators keep pointers to the tracker, so it is declared first and
  // outlives them.
  PosTracker tracker;
  DomBuilder builder(&tracker);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &tracker),
                                   TrackingIterator(text.data() + text.size(), &tracker), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(Error(utf8_lossy(e.what())));
  }
  // Checked before ok: a callback that stops the parse also makes ok false, and its own message
  // says more than the general one below.
  if (builder.error()) return fail(std::move(*builder.error()));
  if (!ok || !builder.root()) return fail(json_error("invalid JSON text", tracker.pos()));
  return std::move(*builder.root());
}

// ---- Errors -------------------------------------------------------------------

Error json_error(std::string description, JsonPos pos) {
  if (pos.line != 0) description += fmt::format(" at line {} column {}", pos.line, pos.column);
  return Error(std::move(description));
}

Error json_missing_field(std::string_view name, JsonPos pos) {
  return json_error(fmt::format("missing field `{}`", shorten(name)), pos);
}

Error json_duplicate_field(std::string_view name, JsonPos pos) {
  return json_error(fmt::format("duplicate field `{}`", shorten(name)), pos);
}

// For a value of the wrong JSON kind, such as a string where a number belongs. An integer outside
// the wanted range goes to json_invalid_value instead.
Error json_invalid_type(const JsonValue& value, std::string_view expected) {
  return json_error(fmt::format("invalid type: {}, expected {}", value.describe(), expected),
                    value.pos());
}

Error json_invalid_value(const JsonValue& value, std::string_view expected) {
  return json_error(fmt::format("invalid value: {}, expected {}", value.describe(), expected),
                    value.pos());
}

Error json_unknown_variant(std::string_view found, std::span<const std::string_view> expected,
                           JsonPos pos) {
  std::string list;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  // The name found is input, so it is shortened and escaped; a line feed in it shows as a
  // backslash and an n, and the message stays on one line.
  std::string shown = quote_for_error(found);
  // quote_for_error gives "..."; show it between back-quotes like the names.
  shown = shown.substr(1, shown.size() - 2);
  std::string msg = expected.empty()
                        ? fmt::format("unknown variant `{}`, there are no variants", shown)
                        : fmt::format("unknown variant `{}`, expected one of {}", shown, list);
  return json_error(std::move(msg), pos);
}

// ---- Conversions --------------------------------------------------------------

Result<std::string> json_get_string(const JsonValue& v) {
  if (!v.is_string()) return fail(json_invalid_type(v, "a string"));
  return v.as_string();
}

Result<bool> json_get_bool(const JsonValue& v) {
  if (!v.is_bool()) return fail(json_invalid_type(v, "a boolean"));
  return v.as_bool();
}

// With max 65535, 65535 passes, while 65536 and -1 are invalid values. 1.0 and -0 were stored as
// Float, so they are invalid types even though they equal whole numbers.
Result<uint64_t> json_get_uint(const JsonValue& v, uint64_t max, std::string_view type_name) {
  switch (v.kind()) {
    case JsonKind::Unsigned:
      if (v.as_unsigned() > max) return fail(json_invalid_value(v, type_name));
      return v.as_unsigned();
    case JsonKind::Negative:
      return fail(json_invalid_value(v, type_name));
    default:
      return fail(json_invalid_type(v, type_name));
  }
}

Result<const std::vector<JsonValue>*> json_get_array(const JsonValue& v) {
  if (!v.is_array()) return fail(json_invalid_type(v, "a sequence"));
  // Points into v, so v must stay alive and unchanged while the items are read.
  return &v.items();
}

// The comparison is exact, case included: "Host" does not match "host".
Result<size_t> json_get_enum(const JsonValue& v, std::span<const std::string_view> names) {
  if (!v.is_string()) return fail(json_invalid_type(v, "a variant name"));
  for (size_t i = 0; i < names.size(); ++i)
    if (v.as_string() == names[i]) return i;
  return fail(json_unknown_variant(v.as_string(), names, v.pos()));
}

// ---- JsonFields ---------------------------------------------------------------

Result<JsonFields> JsonFields::of(const JsonValue& value, std::string_view expected) {
  if (!value.is_object()) return fail(json_invalid_type(value, expected));
  // Keeps just the address of the value; a temporary passed here would leave the reader dangling.
  return JsonFields(&value);
}

// Goes on after the first match, since a duplicate may stand anywhere later. Two members with
// equal values are still an error, and the position reported is that of the second name.
Result<const JsonValue*> JsonFields::find(std::string_view name) const {
  const JsonValue* found = nullptr;
  for (const auto& m : obj_->members()) {
    if (m.name != name) continue;
    if (found) return fail(json_duplicate_field(name, m.name_pos));
    found = &m.value;
  }
  return found;
}

// A member that is present but null counts as found here; the conversion that follows then refuses
// it as an invalid type.
Result<const JsonValue*> JsonFields::require(std::string_view name) const {
  auto r = find(name);
  if (!r) return r;
  if (!*r) return fail(json_missing_field(name, obj_->pos()));
  return r;
}

// The duplicate check in find() comes first, so a field given twice fails even when both values
// are null.
Result<const JsonValue*> JsonFields::optional(std::string_view name) const {
  auto r = find(name);
  if (!r) return r;
  if (*r && (*r)->is_null()) return static_cast<const JsonValue*>(nullptr);
  return r;
}

Result<std::string> JsonFields::string(std::string_view name) const {
  auto v = require(name);
  if (!v) return v.error();
  // The first star opens the Result, the second follows the pointer, which is not null because
  // require() turned absence into an error. The other required readers depend on the same rule.
  return json_get_string(**v);
}

// Has three outcomes: an error for a duplicate or a value of another kind, an empty optional for
// absent or null, and otherwise the string, which may itself be empty.
Result<std::optional<std::string>> JsonFields::optional_string(std::string_view name) const {
  auto v = optional(name);
  if (!v) return v.error();
  if (!*v) return std::optional<std::string>();
  auto s = json_get_string(**v);
  if (!s) return s.error();
  return std::optional<std::string>(std::move(*s));
}

Result<bool> JsonFields::boolean(std::string_view name) const {
  auto v = require(name);
  if (!v) return v.error();
  return json_get_bool(**v);
}

Result<uint64_t> JsonFields::uint(std::string_view name, uint64_t max,
                                  std::string_view type_name) const {
  auto v = require(name);
  if (!v) return v.error();
  return json_get_uint(**v, max, type_name);
}

// Absence and zero stay distinct: a missing field gives an empty optional, a 0 gives one that
// holds 0.
Result<std::optional<uint64_t>> JsonFields::optional_uint(std::string_view name, uint64_t max,
                                                          std::string_view type_name) const {
  auto v = optional(name);
  if (!v) return v.error();
  if (!*v) return std::optional<uint64_t>();
  auto u = json_get_uint(**v, max, type_name);
  if (!u) return u.error();
  return std::optional<uint64_t>(*u);
}

// All or nothing: the first item that is not a string fails the whole field, with that item's
// position. An empty array gives an empty vector, but an absent or null field is an error.
Result<std::vector<std::string>> JsonFields::string_array(std::string_view name) const {
  auto v = require(name);
  if (!v) return v.error();
  auto items = json_get_array(**v);
  if (!items) return items.error();
  std::vector<std::string> out;
  out.reserve((*items)->size());
  for (const auto& item : **items) {
    auto s = json_get_string(item);
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

Result<size_t> JsonFields::enumeration(std::string_view name,
                                       std::span<const std::string_view> names) const {
  auto v = require(name);
  if (!v) return v.error();
  return json_get_enum(**v, names);
}

// ---- Writing ------------------------------------------------------------------

namespace {

// Copies unescaped bytes in runs rather than one by one. For a, line feed, b: at i = 1 the run "a"
// is appended, then the escape, and run becomes 2; the append after the loop adds "b". Needs valid
// UTF-8, since bytes from 0x80 up are copied unchanged.
void append_escaped_valid(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;  // start of the pending run of bytes copied as they are
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative, fall
    // below 0x20 and be escaped as a control character.
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default:
        // Here continue moves the outer loop on and leaves the byte in the pending run; a control
        // character without a short escape drops out of the switch with esc still null.
        if (c >= 0x20) continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace

// Valid text is escaped straight from s, and a repaired copy is made just for invalid input. s
// must not view into out, since appending can move its buffer.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  if (is_valid_utf8(s)) {
    append_escaped_valid(out, s);
  } else {
    append_escaped_valid(out, utf8_lossy(s));
  }
  out += '"';
}

}  // namespace tarvo
