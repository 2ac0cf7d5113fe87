/*
 * Converts the client, server and signal messages to JSON objects and back. A message is one
 * object whose tag member, "type" or "kind" for signal payloads, names the variant alternative,
 * with the alternative's fields beside it. One overload of fields per type lists the members, and
 * it is run with a FieldWriter to produce text or with a FieldReader to fill a value. Both pick
 * the JSON form by the C++ type of the member and call back into the record and tagged functions
 * for nested values. On reading, the text is parsed first, then the tag selects the alternative,
 * and the first error ends the work.
 */
#include "proto/messages.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

namespace tarvo {

// ---- Names ---------------------------------------------------------------------

namespace {

// Order matters: the variant index picks the tag when writing, and the tag's position picks the
// alternative when reading. The assert below compares the number of entries, so two swapped tags
// would still compile and would mislabel messages.
constexpr std::string_view kClientTags[] = {
    "register",        "operator_login",  "connect_request",  "signal",
    "connect_decision", "audit_event",    "ping",             "session_metrics",
    "operator_attach", "list_devices",    "lookup_device",    "admin_users",
    "admin_add_user",  "admin_del_user",  "admin_set_enabled", "admin_set_role",
    "admin_set_password", "admin_reset2fa",
};
static_assert(std::size(kClientTags) == std::variant_size_v<ClientMsg::Value>);

constexpr std::string_view kServerTags[] = {
    "registered",       "login_ok", "login_need2fa", "login_enroll2fa", "login_denied",
    "connect_accepted", "incoming", "signal",        "decision",        "ice_servers",
    "error",            "pong",     "attached",      "devices",         "device_info",
    "users",            "admin_result", "updates",
};
static_assert(std::size(kServerTags) == std::variant_size_v<ServerMsg::Value>);

constexpr std::string_view kPayloadKinds[] = {"sdp", "ice_candidate"};
static_assert(std::size(kPayloadKinds) == std::variant_size_v<SignalPayload::Value>);

// In these enum tables the position of a name is the numeric value of its enumerator. A new
// enumerator must be added at the matching place, since no assert ties the tables to their enums.
constexpr std::string_view kRegisterRoleNames[] = {"host", "viewer"};
constexpr std::string_view kAuditKindNames[] = {"power", "file_get", "file_put", "other"};
constexpr std::string_view kRoleNames[] = {"admin", "tecnico", "solo_lectura"};
constexpr std::string_view kServerErrorCodeNames[] = {
    "target_offline", "bad_request", "unknown_session", "rate_limited",
    "internal",       "unauthorized", "forbidden",
};
// Follows the order of kServerErrorCodeNames, but these spellings are returned by log_name and
// take no part in the JSON.
constexpr std::string_view kServerErrorCodeLogNames[] = {
    "TargetOffline", "BadRequest", "UnknownSession", "RateLimited",
    "Internal",      "Unauthorized", "Forbidden",
};

// The overloads are chosen by the enum type and ignore the value, so the reader can ask for a
// table with a default E{} before it has a value.
std::span<const std::string_view> enum_names(RegisterRole) { return kRegisterRoleNames; }
std::span<const std::string_view> enum_names(AuditKind) { return kAuditKindNames; }
std::span<const std::string_view> enum_names(Role) { return kRoleNames; }
std::span<const std::string_view> enum_names(ServerErrorCode) { return kServerErrorCodeNames; }

template <class E>
std::string_view name_of(E v) {
  // A value beyond the table gives "?" instead of an out-of-range access. No table contains "?",
  // so such a text names no enumerator when read back.
  auto names = enum_names(v);
  auto i = static_cast<size_t>(v);
  return i < names.size() ? names[i] : std::string_view("?");
}

}  // namespace

std::string_view wire_name(RegisterRole v) { return name_of(v); }
std::string_view wire_name(AuditKind v) { return name_of(v); }
std::string_view wire_name(Role v) { return name_of(v); }
std::string_view wire_name(ServerErrorCode v) { return name_of(v); }

std::string_view log_name(ServerErrorCode v) {
  auto i = static_cast<size_t>(v);
  return i < std::size(kServerErrorCodeLogNames) ? kServerErrorCodeLogNames[i] : "?";
}

std::string_view client_msg_tag(const ClientMsg& msg) { return kClientTags[msg.index()]; }
std::string_view server_msg_tag(const ServerMsg& msg) { return kServerTags[msg.index()]; }

// ---- Field lists ------------------------------------------------------------------
//
// Each record and variant lists its fields once, in declaration (= writing)
// order; the same list drives the writer and the reader. `v(name, member)`
// is called per field; the member's C++ type selects its JSON form.

namespace {

// A string field that reads as the empty text when absent (but not when null).
template <class S>
struct DefaultEmpty {
  // Holds a reference to the message's own member. S is const std::string while writing and
  // std::string while reading, which lets one entry in a field list match the right overload in
  // both classes.
  S& s;
};
// Lets a field list write DefaultEmpty{member} and have S deduced, including its const.
template <class S>
DefaultEmpty(S&) -> DefaultEmpty<S>;

// M is deduced so that one body serves a const message for the writer and a mutable one for the
// reader. The constraint keeps each overload to exactly its own type.
#define TARVO_JSON_FIELDS(Type)                                    \
  template <class V, class M>                                      \
    requires std::same_as<std::remove_const_t<M>, Type>            \
  void fields(V& v, M& m)

// Variants without fields: nothing to write, every member ignored on reading.
template <class V, class M>
  requires std::is_empty_v<M>
void fields(V&, M&) {}

TARVO_JSON_FIELDS(Consent) {
  v("legal_version", m.legal_version);
  v("accepted_unix", m.accepted_unix);
}
TARVO_JSON_FIELDS(SessionMetrics) {
  v("side", m.side);
  v("transport", m.transport);
  v("codec", m.codec);
  v("fps", m.fps);
  v("kbps", m.kbps);
  v("rtt_ms", m.rtt_ms);
  v("quality", m.quality);
  v("scale", m.scale);
  v("target_fps", m.target_fps);
  v("buffered_kb", m.buffered_kb);
}
TARVO_JSON_FIELDS(DeviceEntry) {
  v("id", m.id);
  v("name", m.name);
  v("version", m.version);
  v("in_session", m.in_session);
  v("online_secs", m.online_secs);
}
TARVO_JSON_FIELDS(IceServer) {
  v("urls", m.urls);
  v("username", m.username);
  v("credential", m.credential);
}
TARVO_JSON_FIELDS(UserEntry) {
  v("user", m.user);
  v("role", m.role);
  v("enabled", m.enabled);
  v("totp_confirmed", m.totp_confirmed);
  v("allowed_hosts", m.allowed_hosts);
}

TARVO_JSON_FIELDS(SignalPayload::Sdp) {
  v("sdp_type", m.sdp_type);
  v("sdp", m.sdp);
}
TARVO_JSON_FIELDS(SignalPayload::IceCandidate) {
  v("candidate", m.candidate);
  v("sdp_mid", m.sdp_mid);
  v("sdp_mline_index", m.sdp_mline_index);
}

TARVO_JSON_FIELDS(ClientMsg::Register) {
  v("role", m.role);
  v("desired_id", m.desired_id);
  v("display_name", m.display_name);
  v("version", m.version);
  v("reclaim", m.reclaim);
  v("consent", m.consent);
}
TARVO_JSON_FIELDS(ClientMsg::OperatorLogin) {
  v("user", m.user);
  v("pass", m.pass);
  v("totp", m.totp);
  v("device_trust", m.device_trust);
  v("remember_device", m.remember_device);
  v("device_id", m.device_id);
}
TARVO_JSON_FIELDS(ClientMsg::ConnectRequest) {
  v("target", m.target);
  v("auth", m.auth);
  v("token", m.token);
}
TARVO_JSON_FIELDS(ClientMsg::Signal) {
  v("session", m.session);
  v("payload", m.payload);
}
TARVO_JSON_FIELDS(ClientMsg::ConnectDecision) {
  v("session", m.session);
  v("accepted", m.accepted);
  v("reason", m.reason);
}
TARVO_JSON_FIELDS(ClientMsg::AuditEvent) {
  v("session", m.session);
  v("kind", m.kind);
  v("detail", m.detail);
}
TARVO_JSON_FIELDS(ClientMsg::SessionMetrics) {
  v("session", m.session);
  v("metrics", m.metrics);
}
TARVO_JSON_FIELDS(ClientMsg::OperatorAttach) { v("token", m.token); }
TARVO_JSON_FIELDS(ClientMsg::LookupDevice) { v("id", m.id); }
TARVO_JSON_FIELDS(ClientMsg::AdminAddUser) {
  v("user", m.user);
  v("pass", m.pass);
  v("role", m.role);
  v("hosts", m.hosts);
}
TARVO_JSON_FIELDS(ClientMsg::AdminDelUser) { v("user", m.user); }
TARVO_JSON_FIELDS(ClientMsg::AdminSetEnabled) {
  v("user", m.user);
  v("enabled", m.enabled);
}
TARVO_JSON_FIELDS(ClientMsg::AdminSetRole) {
  v("user", m.user);
  v("role", m.role);
}
TARVO_JSON_FIELDS(ClientMsg::AdminSetPassword) {
  v("user", m.user);
  v("pass", m.pass);
}
TARVO_JSON_FIELDS(ClientMsg::AdminReset2fa) { v("user", m.user); }

TARVO_JSON_FIELDS(ServerMsg::Registered) {
  v("id", m.id);
  v("conn", m.conn);
  v("reclaim", m.reclaim);
}
TARVO_JSON_FIELDS(ServerMsg::LoginOk) {
  v("token", m.token);
  v("role", m.role);
  // operator is a C++ keyword, so the member carries an underscore while the JSON name stays
  // "operator".
  v("operator", m.operator_);
  v("device_trust", m.device_trust);
}
TARVO_JSON_FIELDS(ServerMsg::LoginEnroll2fa) {
  v("secret", m.secret);
  v("otpauth_uri", m.otpauth_uri);
}
TARVO_JSON_FIELDS(ServerMsg::LoginDenied) { v("reason", m.reason); }
TARVO_JSON_FIELDS(ServerMsg::ConnectAccepted) {
  v("session", m.session);
  v("target", m.target);
}
TARVO_JSON_FIELDS(ServerMsg::Incoming) {
  v("session", m.session);
  v("from", m.from);
  v("auth", m.auth);
  // The wrapper makes a missing caps_token read as empty text. A bare string member would go
  // through the plain string overload instead.
  v("caps_token", DefaultEmpty{m.caps_token});
}
TARVO_JSON_FIELDS(ServerMsg::Signal) {
  v("session", m.session);
  v("payload", m.payload);
}
TARVO_JSON_FIELDS(ServerMsg::Decision) {
  v("session", m.session);
  v("accepted", m.accepted);
  v("reason", m.reason);
}
TARVO_JSON_FIELDS(ServerMsg::IceServers) { v("servers", m.servers); }
TARVO_JSON_FIELDS(ServerMsg::Error) {
  v("code", m.code);
  v("message", m.message);
}
TARVO_JSON_FIELDS(ServerMsg::Attached) {
  v("operator", m.operator_);
  v("role", m.role);
}
TARVO_JSON_FIELDS(ServerMsg::Devices) { v("devices", m.devices); }
TARVO_JSON_FIELDS(ServerMsg::DeviceInfo) {
  v("id", m.id);
  v("online", m.online);
  v("name", m.name);
  v("in_session", m.in_session);
}
TARVO_JSON_FIELDS(ServerMsg::Users) { v("users", m.users); }
TARVO_JSON_FIELDS(ServerMsg::AdminResult) {
  v("ok", m.ok);
  v("message", m.message);
}
TARVO_JSON_FIELDS(ServerMsg::Updates) { v("tokens", m.tokens); }

#undef TARVO_JSON_FIELDS

// What a record is called in "invalid type: ..., expected ..." errors.
template <class T>
constexpr std::string_view kRecordName = "a record";
// A type passed to read_record needs a specialization here to be named in its errors; without one
// the message says "a record".
template <>
constexpr std::string_view kRecordName<Consent> = "struct Consent";
template <>
constexpr std::string_view kRecordName<SessionMetrics> = "struct SessionMetrics";
template <>
constexpr std::string_view kRecordName<DeviceEntry> = "struct DeviceEntry";
template <>
constexpr std::string_view kRecordName<IceServer> = "struct IceServer";
template <>
constexpr std::string_view kRecordName<UserEntry> = "struct UserEntry";

// Gives the width named in range and type errors. It is paired with the numeric limit of the same
// type in FieldReader; a type that is none of the three smaller ones counts as u64.
template <class T>
constexpr std::string_view uint_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else return "u64";
}

// ---- Writer -------------------------------------------------------------------------

template <class Msg>
void write_tagged(std::string& out, const Msg& msg, std::string_view tag_member,
                  std::span<const std::string_view> tags);
// Declared ahead because FieldWriter calls both functions and each of them creates a FieldWriter,
// which is how objects nest.
template <class T>
void write_record(std::string& out, const T& rec);

// The float nearest to `d`, as IEEE rounding gives it, also beyond the float
// range (where a plain cast is undefined): up to the midpoint above the
// largest float it is that float, from there on infinity.
float double_to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // The largest float is 2^128 - 2^104, and the next step would be 2^128, so the midpoint is 2^128
  // - 2^103. A tie rounds to even, here to infinity, which is why the comparisons with it include
  // equality.
  constexpr double kOverflow = 0x1.ffffffp+127;  // kMax + half its ulp
  // Comparisons with NaN are false, so it would slip past the range tests below and has to be
  // handled first.
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  // Between kMax and the midpoint the result is the largest float. For example 3.4028235e38 lies
  // above kMax, about 3.40282347e38, but below the midpoint, about 3.40282357e38; 3.5e38 has
  // already become infinity.
  if (d > kMax) return std::numeric_limits<float>::max();
  if (d < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

// Appends a float so that it reads back (also through a double) as the same
// f32; not-finite values have no JSON form and become null.
void append_f32(std::string& out, float f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // The shortest form normally does it. A reader that goes through double
  // rounds twice, which could in theory land on the other side of a tie;
  // then write the float's exact double value instead.
  std::string s = fmt::format("{}", f);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Three things must hold to keep the short form: it parsed, the parser used all of it, and
  // rounding the double gives f again. For 0.1f the text 0.1 passes; the exact fallback would be
  // the longer 0.10000000149011612.
  if (ec != std::errc() || end != s.data() + s.size() || double_to_f32(d) != f)
    s = fmt::format("{}", static_cast<double>(f));
  out += s;
}

// Writes the members of one object; the caller writes the braces.
class FieldWriter {
 public:
  // Use one writer per JSON object, because first_ tracks whether a comma is due within that
  // object. Nested values get their own writer on the same output string.
  explicit FieldWriter(std::string& out) : out_(out) {}

  void tag(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out_, value);
  }
  void operator()(std::string_view name, const std::string& s) {
    key(name);
    append_json_string(out_, s);
  }
  // The default concerns reading alone: an empty string is still written as a member.
  void operator()(std::string_view name, DefaultEmpty<const std::string> s) { (*this)(name, s.s); }
  // An empty optional is written as null, not left out, so an alternative has the same members
  // whatever its values.
  void operator()(std::string_view name, const std::optional<std::string>& s) {
    key(name);
    if (s) append_json_string(out_, *s);
    else out_ += "null";
  }
  void operator()(std::string_view name, bool b) {
    key(name);
    out_ += b ? "true" : "false";
  }
  // bool satisfies std::unsigned_integral and is excluded to keep its true/false form. Widening to
  // uint64_t gives the integer widths one formatting path and prints a uint8_t as a number.
  template <class U>
    requires(std::unsigned_integral<U> && !std::same_as<U, bool>)
  void operator()(std::string_view name, U u) {
    key(name);
    fmt::format_to(std::back_inserter(out_), "{}", static_cast<uint64_t>(u));
  }
  // The integer overload writes the key itself, so the key is written here just for null; doing it
  // before the test would emit it twice.
  void operator()(std::string_view name, const std::optional<uint16_t>& u) {
    if (u) {
      (*this)(name, *u);
    } else {
      key(name);
      out_ += "null";
    }
  }
  void operator()(std::string_view name, float f) {
    key(name);
    append_f32(out_, f);
  }
  template <class E>
    requires std::is_enum_v<E>
  void operator()(std::string_view name, E e) {
    key(name);
    append_json_string(out_, name_of(e));
  }
  // This non-template overload wins over the template below for strings, which have no field list
  // and could not go through write_record.
  void operator()(std::string_view name, const std::vector<std::string>& items) {
    key(name);
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      append_json_string(out_, items[i]);
    }
    out_ += ']';
  }
  // T must have a fields overload. An empty vector gives [], and two records give [{...},{...}],
  // with the comma placed before each element but the first.
  template <class T>
  void operator()(std::string_view name, const std::vector<T>& items) {
    key(name);
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      write_record(out_, items[i]);
    }
    out_ += ']';
  }
  // The payload becomes a nested object with its own "kind" tag, in the same form
  // serialize_signal_payload produces.
  void operator()(std::string_view name, const SignalPayload& p) {
    key(name);
    write_tagged(out_, p, "kind", kPayloadKinds);
  }
  void operator()(std::string_view name, const std::optional<Consent>& c) {
    key(name);
    if (c) write_record(out_, *c);
    else out_ += "null";
  }
  void operator()(std::string_view name, const SessionMetrics& m) {
    key(name);
    write_record(out_, m);
  }

 private:
  // Has to run once before each value. It puts the separator in front of later members, so no
  // trailing comma needs removing when the object closes.
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, name);
    out_ += ':';
  }

  std::string& out_;
  bool first_ = true;
};

template <class T>
void write_record(std::string& out, const T& rec) {
  out += '{';
  FieldWriter w(out);
  fields(w, rec);
  out += '}';
}

template <class Msg>
void write_tagged(std::string& out, const Msg& msg, std::string_view tag_member,
                  std::span<const std::string_view> tags) {
  out += '{';
  FieldWriter w(out);
  // The tag goes out before the fields. An alternative without fields yields the tag alone, as in
  // {"type":"ping"}.
  w.tag(tag_member, tags[msg.index()]);
  std::visit([&](const auto& alt) { fields(w, alt); }, msg.value);
  out += '}';
}

// ---- Reader -------------------------------------------------------------------------

template <class T>
Result<T> read_record(const JsonValue& v);
template <class Msg>
Result<Msg> read_tagged(const JsonValue& v, std::string_view tag_member,
                        std::span<const std::string_view> tags, std::string_view expected);

// Fills the fields of one record from an object's members; the first error
// is kept and makes the rest of the calls do nothing.
class FieldReader {
 public:
  // Keeps a reference, so the JsonFields must outlive the reader; read_fields creates and drops
  // the reader within one call.
  explicit FieldReader(const JsonFields& f) : f_(f) {}
  std::optional<Error>& error() { return err_; }

  void operator()(std::string_view name, std::string& out) {
    if (!err_) take(out, f_.string(name));
  }
  void operator()(std::string_view name, DefaultEmpty<std::string> out) {
    if (err_) return;
    // There are three outcomes: the lookup failed, the member is absent and the text is cleared,
    // or a value exists and must be a string. A null counts as a value here and is refused by the
    // string check.
    auto v = f_.find(name);
    if (!v) return set_error(v.error());
    if (!*v) return out.s.clear();
    take(out.s, json_get_string(**v));
  }
  void operator()(std::string_view name, std::optional<std::string>& out) {
    if (!err_) take(out, f_.optional_string(name));
  }
  void operator()(std::string_view name, bool& out) {
    if (!err_) take(out, f_.boolean(name));
  }
  template <class U>
    requires(std::unsigned_integral<U> && !std::same_as<U, bool>)
  void operator()(std::string_view name, U& out) {
    if (err_) return;
    // The type's maximum is passed as the bound, which makes the narrowing cast lossless. For a
    // uint8_t, 300 is an error and not the 44 a bare cast would give.
    auto r = f_.uint(name, std::numeric_limits<U>::max(), uint_name<U>());
    if (!r) return set_error(r.error());
    out = static_cast<U>(*r);
  }
  void operator()(std::string_view name, std::optional<uint16_t>& out) {
    if (err_) return;
    auto r = f_.optional_uint(name, UINT16_MAX, "u16");
    // The outer result tells whether reading failed, the inner optional whether there was a
    // number. Both must be tested before the value is used.
    if (!r) return set_error(r.error());
    out.reset();
    if (*r) out = static_cast<uint16_t>(**r);
  }
  // f32: any JSON number, rounded to the nearest float; null, the writer's
  // form for a value that is not finite, reads as NaN.
  void operator()(std::string_view name, float& out) {
    if (err_) return;
    auto r = f_.require(name);
    if (!r) return set_error(r.error());
    const JsonValue& v = **r;
    double d = 0;
    switch (v.kind()) {
      case JsonKind::Null: out = std::numeric_limits<float>::quiet_NaN(); return;
      // A number written without a fraction may be parsed as an integer, so the integer kinds are
      // accepted for a float member too.
      case JsonKind::Unsigned: d = static_cast<double>(v.as_unsigned()); break;
      case JsonKind::Negative: d = static_cast<double>(v.as_negative()); break;
      case JsonKind::Float: d = v.as_float(); break;
      default: return set_error(json_invalid_type(v, "f32"));
    }
    out = double_to_f32(d);
  }
  template <class E>
    requires std::is_enum_v<E>
  void operator()(std::string_view name, E& out) {
    if (err_) return;
    // E{} just selects the name table. The result is a position in that table, which equals the
    // enumerator's value as long as the table follows the enum's order.
    auto r = f_.enumeration(name, enum_names(E{}));
    if (!r) return set_error(r.error());
    out = static_cast<E>(*r);
  }
  void operator()(std::string_view name, std::vector<std::string>& out) {
    if (!err_) take(out, f_.string_array(name));
  }
  template <class T>
  void operator()(std::string_view name, std::vector<T>& out) {
    if (err_) return;
    auto v = f_.require(name);
    if (!v) return set_error(v.error());
    auto items = json_get_array(**v);
    if (!items) return set_error(items.error());
    // Old content is dropped before filling. If an element fails, out keeps the elements read so
    // far, but read_fields then returns the error and discards the whole record.
    out.clear();
    out.reserve((*items)->size());
    for (const auto& item : **items) {
      auto rec = read_record<T>(item);
      if (!rec) return set_error(rec.error());
      out.push_back(std::move(*rec));
    }
  }
  void operator()(std::string_view name, SignalPayload& out) {
    if (err_) return;
    auto v = f_.require(name);
    if (!v) return set_error(v.error());
    take(out, deserialize_signal_payload(**v));
  }
  void operator()(std::string_view name, std::optional<Consent>& out) {
    if (err_) return;
    auto v = f_.optional(name);
    if (!v) return set_error(v.error());
    // Cleared before the test, so that a consent without a value ends up empty whatever out held
    // before.
    out.reset();
    if (!*v) return;
    auto rec = read_record<Consent>(**v);
    if (!rec) return set_error(rec.error());
    out = std::move(*rec);
  }
  void operator()(std::string_view name, SessionMetrics& out) {
    if (err_) return;
    auto v = f_.require(name);
    if (!v) return set_error(v.error());
    take(out, read_record<SessionMetrics>(**v));
  }

 private:
  // Common ending for lookups whose result already has the member's type: the value is moved in,
  // or the error is recorded and out stays as it was.
  template <class T, class R>
  void take(T& out, R&& r) {
    if (!r) return set_error(r.error());
    out = std::move(*r);
  }
  void set_error(const Error& e) {
    if (!err_) err_ = e;
  }

  const JsonFields& f_;
  std::optional<Error> err_;
};

template <class T>
Result<T> read_fields(const JsonFields& f) {
  // Starts from the type's default values. A partly filled record does not leave this function,
  // since the error is checked before rec is returned.
  T rec{};
  FieldReader r(f);
  fields(r, rec);
  if (r.error()) return std::move(*r.error());
  return rec;
}

template <class T>
Result<T> read_record(const JsonValue& v) {
  auto f = JsonFields::of(v, kRecordName<T>);
  if (!f) return f.error();
  return read_fields<T>(*f);
}

template <class Msg, size_t... I>
Result<Msg> read_alternative(size_t index, const JsonFields& f, std::index_sequence<I...>) {
  using Reader = Result<Msg> (*)(const JsonFields&);
  // Builds a table with one function per alternative, turning a run-time index into a compile-time
  // type. The unary plus converts each lambda to a plain function pointer. The index must be below
  // the number of alternatives, which the asserts beside the tag tables ensure: "ping" is position
  // 6 in kClientTags, so entry 6 reads the seventh alternative.
  static constexpr Reader kReaders[] = {+[](const JsonFields& fs) -> Result<Msg> {
    auto r = read_fields<std::variant_alternative_t<I, typename Msg::Value>>(fs);
    if (!r) return r.error();
    return Msg(std::move(*r));
  }...};
  return kReaders[index](f);
}

// An object tagged by `tag_member`, which may stand anywhere among its
// members; the variant's fields are taken once the tag is known.
template <class Msg>
Result<Msg> read_tagged(const JsonValue& v, std::string_view tag_member,
                        std::span<const std::string_view> tags, std::string_view expected) {
  auto f = JsonFields::of(v, expected);
  if (!f) return f.error();
  // A missing tag is an error at once, because without it there is no telling which fields to
  // expect. A tag that is not in the table ends the read two steps later.
  auto tag = f->require(tag_member);
  if (!tag) return tag.error();
  auto index = json_get_enum(**tag, tags);
  if (!index) return index.error();
  return read_alternative<Msg>(
      *index, *f, std::make_index_sequence<std::variant_size_v<typename Msg::Value>>{});
}

}  // namespace

// ---- Public codec ------------------------------------------------------------------

Result<std::string> serialize_client_msg(const ClientMsg& msg) {
  // An exception thrown while the text is built becomes an error result here. The server and
  // payload serializers return a plain string and let such an exception reach their caller.
  try {
    std::string out;
    write_tagged(out, msg, "type", kClientTags);
    return out;
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

std::string serialize_server_msg(const ServerMsg& msg) {
  std::string out;
  write_tagged(out, msg, "type", kServerTags);
  return out;
}

std::string serialize_signal_payload(const SignalPayload& payload) {
  std::string out;
  write_tagged(out, payload, "kind", kPayloadKinds);
  return out;
}

// Takes a parsed value, not text, because FieldReader calls it for a payload that sits inside a
// larger message.
Result<SignalPayload> deserialize_signal_payload(const JsonValue& value) {
  return read_tagged<SignalPayload>(value, "kind", kPayloadKinds,
                                    "internally tagged enum SignalPayload");
}

// Malformed JSON is reported before any tag is looked at. The tags accepted are the server's:
// "pong" is known here and "ping" is not, while "signal" is in both tables and reads as the
// alternative of the side asked for.
Result<ServerMsg> deserialize_server_msg(std::string_view text) {
  auto v = parse_strict_json(text);
  if (!v) return v.error();
  return read_tagged<ServerMsg>(*v, "type", kServerTags, "internally tagged enum ServerMsg");
}

// The counterpart for the other direction, with the client table: "ping" is accepted and "pong" is
// an unknown tag. The caller has to know which side sent the text.
Result<ClientMsg> deserialize_client_msg(std::string_view text) {
  auto v = parse_strict_json(text);
  if (!v) return v.error();
  return read_tagged<ClientMsg>(*v, "type", kClientTags, "internally tagged enum ClientMsg");
}

}  // namespace tarvo
