/*
 * Pins down the JSON text of the client and server messages in both directions. Writer tests
 * compare whole strings, so key order, spacing, null for absent values and escapes are all fixed;
 * reader tests feed tables of good and bad texts and look at the result or the error text.
 * Round-trip tests send samples of each alternative through writer and reader and compare for
 * equality. The client tests share a few helpers, and sample_metrics and metrics_json must hold
 * the same figures, because one builds the message and the other the text expected for it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "proto/messages.h"

using namespace tarvo;

namespace {

// Serializing a client message can fail, so a failure is recorded here and an empty string
// returned, which then also fails the caller's comparison. EXPECT is used because ASSERT returns
// without a value and can't stand in a function that returns a string.
std::string ser(const ClientMsg& m) {
  auto r = serialize_client_msg(m);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

// Everything but fps is fixed, and each figure has its twin in metrics_json; change one and the
// exact comparisons break until the other follows.
ClientMsg::SessionMetrics sample_metrics(float fps) {
  ClientMsg::SessionMetrics m;
  m.session = "s1";
  m.metrics = SessionMetrics{"host", "udp", "jpeg", fps, 1200, 35, 80, 100, 30, 12};
  return m;
}

// The fps argument is pasted in as raw JSON, without quotes or checks. That lets callers pass a
// number, null, or a quoted string such as "30" to see it refused.
std::string metrics_json(std::string_view fps) {
  return std::string(R"({"type":"session_metrics","session":"s1","metrics":{"side":"host",)"
                     R"("transport":"udp","codec":"jpeg","fps":)") +
         std::string(fps) +
         R"(,"kbps":1200,"rtt_ms":35,"quality":80,"scale":100,"target_fps":30,"buffered_kb":12}})";
}

}  // namespace

// ---- Writer ---------------------------------------------------------------------

TEST(SerializeClientMsg, HostBuiltVariantsExactBytes) {
  struct Case {
    ClientMsg msg;
    std::string json;
  };
  // Leaves all the optional members empty. The expected text still has their keys with null, so
  // the set of keys in a register message does not depend on what is known.
  ClientMsg::Register from_host_loop{RegisterRole::Host, std::nullopt, "PC-1", "1.4.0", std::nullopt,
                                     std::nullopt};
  // The counterpart with each optional member set: consent becomes a nested object and its time a
  // bare number without quotes.
  ClientMsg::Register from_support{RegisterRole::Host, "123456789", "PC-1", "1.4.0", "rc-1",
                                   Consent{"2024-05", 1717000000}};
  // In the raw literals \r\n is a backslash and a letter each, the escaped form, while the SDP
  // passed in holds real CR and LF characters. A line index of 0 must come out as 0 and not as
  // null, since only an empty optional means null. The two metrics rows show that 29.5 keeps its
  // fraction and 30.0 is written as 30.
  const Case cases[] = {
      {ClientMsg::Ping{}, R"({"type":"ping"})"},
      {from_host_loop,
       R"({"type":"register","role":"host","desired_id":null,"display_name":"PC-1","version":"1.4.0","reclaim":null,"consent":null})"},
      {from_support,
       R"({"type":"register","role":"host","desired_id":"123456789","display_name":"PC-1","version":"1.4.0","reclaim":"rc-1","consent":{"legal_version":"2024-05","accepted_unix":1717000000}})"},
      {ClientMsg::Signal{"s1", SignalPayload::Sdp{"answer", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"}},
       R"({"type":"signal","session":"s1","payload":{"kind":"sdp","sdp_type":"answer","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"}})"},
      {ClientMsg::Signal{"s1", SignalPayload::IceCandidate{"candidate:1 1 udp 1 127.0.0.1 5000 typ host",
                                                          std::nullopt, std::nullopt}},
       R"({"type":"signal","session":"s1","payload":{"kind":"ice_candidate","candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdp_mid":null,"sdp_mline_index":null}})"},
      {ClientMsg::Signal{"s1", SignalPayload::IceCandidate{"c", "0", 0}},
       R"({"type":"signal","session":"s1","payload":{"kind":"ice_candidate","candidate":"c","sdp_mid":"0","sdp_mline_index":0}})"},
      {ClientMsg::ConnectDecision{"s1", true, std::nullopt},
       R"({"type":"connect_decision","session":"s1","accepted":true,"reason":null})"},
      {ClientMsg::ConnectDecision{"s1", false, "sin permiso"},
       R"({"type":"connect_decision","session":"s1","accepted":false,"reason":"sin permiso"})"},
      {ClientMsg::AuditEvent{"s1", AuditKind::Power, "restart"},
       R"({"type":"audit_event","session":"s1","kind":"power","detail":"restart"})"},
      {ClientMsg::AuditEvent{"s1", AuditKind::FileGet, "a"},
       R"({"type":"audit_event","session":"s1","kind":"file_get","detail":"a"})"},
      {ClientMsg::AuditEvent{"s1", AuditKind::FilePut, "b"},
       R"({"type":"audit_event","session":"s1","kind":"file_put","detail":"b"})"},
      {ClientMsg::AuditEvent{"", AuditKind::Other, ""},
       R"({"type":"audit_event","session":"","kind":"other","detail":""})"},
      {sample_metrics(29.5f), metrics_json("29.5")},
      {sample_metrics(30.0f), metrics_json("30")},
  };
  // The comparison is on the whole text, so a reordered key or an added space fails just like a
  // wrong value.
  for (const auto& c : cases) EXPECT_EQ(ser(c.msg), c.json);
}

TEST(SerializeClientMsg, OtherVariantsExactBytes) {
  struct Case {
    ClientMsg msg;
    std::string json;
  };
  // An empty host list is written as [] and an empty string as "", both distinct from the null of
  // an empty optional. The last row uses the largest 64-bit time, whose 20 digits must all appear;
  // passing it through a double would round it to 18446744073709551616.
  const Case cases[] = {
      {ClientMsg::OperatorLogin{"ana", "pw", std::nullopt, "dt", true, std::nullopt},
       R"({"type":"operator_login","user":"ana","pass":"pw","totp":null,"device_trust":"dt","remember_device":true,"device_id":null})"},
      {ClientMsg::ConnectRequest{"123", "pw", "tok"},
       R"({"type":"connect_request","target":"123","auth":"pw","token":"tok"})"},
      {ClientMsg::OperatorAttach{"t"}, R"({"type":"operator_attach","token":"t"})"},
      {ClientMsg::ListDevices{}, R"({"type":"list_devices"})"},
      {ClientMsg::LookupDevice{"9"}, R"({"type":"lookup_device","id":"9"})"},
      {ClientMsg::AdminUsers{}, R"({"type":"admin_users"})"},
      {ClientMsg::AdminAddUser{"u", "p", Role::SoloLectura, {"h1", "h2"}},
       R"({"type":"admin_add_user","user":"u","pass":"p","role":"solo_lectura","hosts":["h1","h2"]})"},
      {ClientMsg::AdminAddUser{"u", "p", Role::Tecnico, {}},
       R"({"type":"admin_add_user","user":"u","pass":"p","role":"tecnico","hosts":[]})"},
      {ClientMsg::AdminDelUser{"u"}, R"({"type":"admin_del_user","user":"u"})"},
      {ClientMsg::AdminSetEnabled{"u", false}, R"({"type":"admin_set_enabled","user":"u","enabled":false})"},
      {ClientMsg::AdminSetRole{"u", Role::Admin}, R"({"type":"admin_set_role","user":"u","role":"admin"})"},
      {ClientMsg::AdminSetPassword{"u", "p"}, R"({"type":"admin_set_password","user":"u","pass":"p"})"},
      {ClientMsg::AdminReset2fa{"u"}, R"({"type":"admin_reset2fa","user":"u"})"},
      {ClientMsg::Register{RegisterRole::Viewer, std::nullopt, std::nullopt, "", std::nullopt,
                           Consent{"", UINT64_MAX}},
       R"({"type":"register","role":"viewer","desired_id":null,"display_name":null,"version":"","reclaim":null,"consent":{"legal_version":"","accepted_unix":18446744073709551615}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ser(c.msg), c.json);
}

TEST(SerializeClientMsg, StringEscapes) {
  // in is the string held by the message, out the characters expected between the quotes of the
  // JSON text.
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"say \"hi\"", R"(say \"hi\")"},
      {"C:\\tmp", R"(C:\\tmp)"},
      {"a\nb", R"(a\nb)"},
      {"\b\t\f\r", R"(\b\t\f\r)"},
      {std::string("\x00", 1), R"(\u0000)"},
      {"\x01", R"(\u0001)"},
      {"\x1f", R"(\u001f)"},
      {"a/b", "a/b"},
      {"\x7f", "\x7f"},
      {"Ñandú ✓ 😀", "Ñandú ✓ 😀"},
  };
  for (const auto& c : cases) {
    // The same input goes through a member of the message itself and, below, through one inside
    // the nested payload, so that both paths are held to the same escapes.
    EXPECT_EQ(ser(ClientMsg::AuditEvent{"s", AuditKind::Other, c.in}),
              R"({"type":"audit_event","session":"s","kind":"other","detail":")" + c.out + "\"}");
    EXPECT_EQ(ser(ClientMsg::Signal{"s", SignalPayload::IceCandidate{c.in, std::nullopt, 1}}),
              R"({"type":"signal","session":"s","payload":{"kind":"ice_candidate","candidate":")" +
                  c.out + R"(","sdp_mid":null,"sdp_mline_index":1}})");
  }
}

TEST(SerializeClientMsg, NonFiniteFpsIsNullAndTheRestIsWritten) {
  // JSON has no number for these three values. Writing null keeps the text valid and the other
  // metrics usable; the reader turns that null into NaN, so an infinity does not come back as
  // itself.
  const float values[] = {std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()};
  for (float f : values) EXPECT_EQ(ser(sample_metrics(f)), metrics_json("null"));
}

TEST(SerializeClientMsg, FpsReadsBackAsTheSameFloat) {
  // The ASSERTs in this lambda leave only the lambda, so a bad value is reported and the loops
  // below go on with the next one.
  auto check = [](float f) {
    std::string text = ser(sample_metrics(f));
    auto back = deserialize_client_msg(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().display();
    float g = back->get_if<ClientMsg::SessionMetrics>()->metrics.fps;
    // Bits are compared because 0.0f == -0.0f holds, and a plain == would miss a lost minus sign.
    ASSERT_EQ(std::bit_cast<uint32_t>(g), std::bit_cast<uint32_t>(f)) << text;
    // Also straight to float, as a reader without a double step would.
    auto pos = text.find("\"fps\":") + 6;
    // The 6 added to the position skips the characters of "fps": and strtof stops at the comma
    // after the number. The opening quote in the search keeps it from matching target_fps. Reading
    // through a double rounds twice and reading straight to float once, so the digits must be good
    // for both.
    float direct = std::strtof(text.c_str() + pos, nullptr);
    ASSERT_EQ(std::bit_cast<uint32_t>(direct), std::bit_cast<uint32_t>(f)) << text;
  };
  // Takes in both zeros, the smallest subnormal 1e-45f, the smallest normal value and the largest
  // finite one. 16777217 is 2^24 + 1, which a float can't hold, so the value really tested is
  // 16777216; likewise 123456789 becomes 123456792.
  for (float f : {0.0f, -0.0f, 0.1f, 1.0f / 3, 29.97f, 60.0f, 1e-45f, 1.17549435e-38f,
                  3.40282347e38f, 16777217.0f, 123456789.0f})
    check(f);
  // A spread of bit patterns over the whole finite range.
  uint32_t x = 0x12345678;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps at 2^32 by definition, and the start value is fixed, so each run
    // tests the same sequence and a failure can be repeated.
    x = x * 1664525u + 1013904223u;
    float f = std::bit_cast<float>(x);
    // Patterns with all exponent bits set are infinities or NaNs. They are written as null and
    // could not pass the bit comparison.
    if (std::isfinite(f)) check(f);
  }
}

TEST(SerializeClientMsg, InvalidUtf8IsWrittenAsReplacementCharacter) {
  // The byte 0xff never occurs in UTF-8. The writer still succeeds and puts U+FFFD in its place,
  // whereas the server message reader refuses a text that contains such a byte.
  std::string text = ser(ClientMsg::AuditEvent{"s", AuditKind::Other, "a\xff"});
  // The expected text is split in two because a raw literal would not turn \xEF\xBF\xBD into the
  // three bytes of U+FFFD.
  EXPECT_EQ(text, R"({"type":"audit_event","session":"s","kind":"other","detail":"a)"
                  "\xEF\xBF\xBD\"}");
}

TEST(SignalPayloadCodec, SerializeAlone) {
  // On its own the payload carries only its kind tag; the type and session members belong to the
  // message around it.
  EXPECT_EQ(serialize_signal_payload(SignalPayload::Sdp{"offer", "x"}),
            R"({"kind":"sdp","sdp_type":"offer","sdp":"x"})");
  // Reading a payload alone takes two steps, first text to a JSON value, then value to payload.
  // The members come in another order than the writer's and sdp_mid is absent, which must give an
  // empty optional.
  auto v = parse_strict_json(R"({"sdp_mline_index":7,"candidate":"c","kind":"ice_candidate"})");
  ASSERT_TRUE(v.has_value());
  auto p = deserialize_signal_payload(*v);
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(*p, SignalPayload(SignalPayload::IceCandidate{"c", std::nullopt, 7}));
}

// ---- Names ----------------------------------------------------------------------

TEST(MessageNames, ErrorCodesWireAndLogNames) {
  // Each code has two spellings: wire is the one in the JSON text, log the CamelCase one.
  struct Case {
    ServerErrorCode code;
    const char* wire;
    const char* log;
  };
  const Case cases[] = {
      {ServerErrorCode::TargetOffline, "target_offline", "TargetOffline"},
      {ServerErrorCode::BadRequest, "bad_request", "BadRequest"},
      {ServerErrorCode::UnknownSession, "unknown_session", "UnknownSession"},
      {ServerErrorCode::RateLimited, "rate_limited", "RateLimited"},
      {ServerErrorCode::Internal, "internal", "Internal"},
      {ServerErrorCode::Unauthorized, "unauthorized", "Unauthorized"},
      {ServerErrorCode::Forbidden, "forbidden", "Forbidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_name(c.code), c.wire);
    EXPECT_EQ(log_name(c.code), c.log);
    // Sends the wire name through the reader too, so the names for writing and for reading can't
    // drift apart: target_offline must come back as TargetOffline.
    auto m = deserialize_server_msg(std::string(R"({"type":"error","code":")") + c.wire +
                                    R"(","message":"m"})");
    ASSERT_TRUE(m.has_value()) << c.wire;
    EXPECT_EQ(m->get_if<ServerMsg::Error>()->code, c.code);
  }
  // Spot checks for the other enums, chosen mostly among names of two words, where the underscore
  // matters.
  EXPECT_EQ(wire_name(Role::SoloLectura), "solo_lectura");
  EXPECT_EQ(wire_name(AuditKind::FilePut), "file_put");
  EXPECT_EQ(wire_name(RegisterRole::Viewer), "viewer");
  // There is no underscore before the 2, so a name derived by splitting at each digit would not
  // match.
  EXPECT_EQ(client_msg_tag(ClientMsg::AdminReset2fa{}), "admin_reset2fa");
  EXPECT_EQ(server_msg_tag(ServerMsg::Updates{}), "updates");
}

// ---- Reader ----------------------------------------------------------------------

TEST(DeserializeServerMsg, EdgeCases) {
  // The rows fix how strict the reader is. Members may come in any order, with the tag first, last
  // or between, and unknown ones are skipped even when repeated or nested. A known member given
  // twice is refused even if both values agree, and names are matched with their exact case.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // The default lets rows that expect a refusal end after ok. Accepted rows give a value, and it
    // is compared in full.
    std::optional<ServerMsg> want = std::nullopt;  // checked when given
  };
  // Shared by the rows where reclaim is absent and where it is null, since both must read as the
  // same empty optional.
  const ServerMsg reg_no_reclaim = ServerMsg::Registered{"123", "c1", std::nullopt};
  const Case cases[] = {
      {"type last", R"({"id":"123","conn":"c1","reclaim":"r","type":"registered"})", true,
       ServerMsg::Registered{"123", "c1", "r"}},
      {"type first", R"({"type":"registered","id":"123","conn":"c1","reclaim":"r"})", true,
       ServerMsg::Registered{"123", "c1", "r"}},
      {"type in the middle", R"({"id":"123","type":"registered","conn":"c1"})", true, reg_no_reclaim},
      {"reclaim absent", R"({"type":"registered","id":"123","conn":"c1"})", true, reg_no_reclaim},
      {"reclaim null", R"({"type":"registered","id":"123","conn":"c1","reclaim":null})", true,
       reg_no_reclaim},
      {"conn missing", R"({"type":"registered","id":"123"})", false},
      {"id null", R"({"type":"registered","id":null,"conn":"c1"})", false},
      {"id a number", R"({"type":"registered","id":123,"conn":"c1"})", false},
      {"reclaim a number", R"({"type":"registered","id":"1","conn":"c1","reclaim":5})", false},
      {"field twice", R"({"type":"registered","id":"1","id":"1","conn":"c1"})", false},
      {"unknown member repeated",
       R"({"type":"registered","x":1,"id":"1","x":[{"y":null}],"conn":"c1"})", true,
       ServerMsg::Registered{"1", "c1", std::nullopt}},
      {"incoming without caps_token", R"({"type":"incoming","session":"s","from":"f","auth":"a"})",
       true, ServerMsg::Incoming{"s", "f", "a", ""}},
      {"incoming with caps_token",
       R"({"type":"incoming","session":"s","from":"f","auth":"a","caps_token":"t.s"})", true,
       ServerMsg::Incoming{"s", "f", "a", "t.s"}},
      {"incoming caps_token null",
       R"({"type":"incoming","session":"s","from":"f","auth":"a","caps_token":null})", false},
      {"incoming caps_token twice",
       R"({"type":"incoming","session":"s","from":"f","auth":"a","caps_token":"","caps_token":""})",
       false},
      {"mline 65535",
       R"({"type":"signal","session":"s","payload":{"kind":"ice_candidate","candidate":"c","sdp_mline_index":65535}})",
       true, ServerMsg::Signal{"s", SignalPayload::IceCandidate{"c", std::nullopt, 65535}}},
      {"mline 65536",
       R"({"type":"signal","session":"s","payload":{"kind":"ice_candidate","candidate":"c","sdp_mline_index":65536}})",
       false},
      {"mline -1",
       R"({"type":"signal","session":"s","payload":{"kind":"ice_candidate","candidate":"c","sdp_mline_index":-1}})",
       false},
      {"mline 1.0",
       R"({"type":"signal","session":"s","payload":{"kind":"ice_candidate","candidate":"c","sdp_mline_index":1.0}})",
       false},
      {"mline 1e0",
       R"({"type":"signal","session":"s","payload":{"kind":"ice_candidate","candidate":"c","sdp_mline_index":1e0}})",
       false},
      {"mline null, mid null, extra members in payload",
       R"({"type":"signal","session":"s","extra":true,"payload":{"x":{},"kind":"ice_candidate","candidate":"c","sdp_mid":null,"sdp_mline_index":null,"usernameFragment":"u"}})",
       true, ServerMsg::Signal{"s", SignalPayload::IceCandidate{"c", std::nullopt, std::nullopt}}},
      {"sdp with kind last",
       R"({"type":"signal","session":"s","payload":{"sdp_type":"offer","sdp":"v=0","kind":"sdp"}})",
       true, ServerMsg::Signal{"s", SignalPayload::Sdp{"offer", "v=0"}}},
      {"payload without kind", R"({"type":"signal","session":"s","payload":{"sdp_type":"offer","sdp":"v"}})",
       false},
      {"payload with kind twice",
       R"({"type":"signal","session":"s","payload":{"kind":"sdp","kind":"sdp","sdp_type":"o","sdp":"v"}})",
       false},
      {"payload with unknown kind",
       R"({"type":"signal","session":"s","payload":{"kind":"Sdp","sdp_type":"o","sdp":"v"}})", false},
      {"payload sdp missing", R"({"type":"signal","session":"s","payload":{"kind":"sdp","sdp_type":"o"}})",
       false},
      {"payload null", R"({"type":"signal","session":"s","payload":null})", false},
      {"payload missing", R"({"type":"signal","session":"s"})", false},
      {"payload a string", R"({"type":"signal","session":"s","payload":"sdp"})", false},
      {"ice_servers with extra members",
       R"({"type":"ice_servers","servers":[{"urls":["stun:127.0.0.1:3478"],"x":1},{"urls":["turn:127.0.0.1"],"username":"u","credential":"c","credentialType":"password"}]})",
       true,
       ServerMsg::IceServers{{IceServer{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt},
                              IceServer{{"turn:127.0.0.1"}, "u", "c"}}}},
      {"ice_servers empty", R"({"type":"ice_servers","servers":[]})", true, ServerMsg::IceServers{}},
      {"ice_servers urls a string", R"({"type":"ice_servers","servers":[{"urls":"stun:127.0.0.1"}]})",
       false},
      {"ice_servers urls with a number", R"({"type":"ice_servers","servers":[{"urls":["a",1]}]})", false},
      {"ice_servers servers an object", R"({"type":"ice_servers","servers":{"urls":["a"]}})", false},
      {"pong with further members", R"({"type":"pong","ts":5,"type2":null,"x":[1,2]})", true,
       ServerMsg::Pong{}},
      {"login_need2fa with members", R"({"x":1,"type":"login_need2fa","x":2})", true,
       ServerMsg::LoginNeed2fa{}},
      {"error rate_limited", R"({"type":"error","code":"rate_limited","message":"despacio"})", true,
       ServerMsg::Error{ServerErrorCode::RateLimited, "despacio"}},
      {"error unknown code", R"({"type":"error","code":"teapot","message":"m"})", false},
      {"error code in other case", R"({"type":"error","code":"Rate_limited","message":"m"})", false},
      {"error code an index", R"({"type":"error","code":3,"message":"m"})", false},
      {"error code as a one-member object", R"({"type":"error","code":{"rate_limited":null},"message":"m"})",
       false},
      {"tag in other case", R"({"type":"Registered","id":"1","conn":"c"})", false},
      {"tag unknown", R"({"type":"hello"})", false},
      {"tag not a string", R"({"type":0,"id":"1","conn":"c"})", false},
      {"tag null", R"({"type":null})", false},
      {"type twice with the same tag", R"({"type":"pong","type":"pong"})", false},
      {"type twice with different tags", R"({"type":"pong","type":"registered","id":"1","conn":"c"})",
       false},
      {"no type", R"({"id":"1","conn":"c"})", false},
      {"empty object", "{}", false},
      {"number as the whole text", "5", false},
      {"string as the whole text", R"("registered")", false},
      {"null as the whole text", "null", false},
      {"true as the whole text", "true", false},
      {"array as the whole text", R"(["pong"])", false},
      {"empty text", "", false},
      {"white space only", " \n", false},
      {"two objects", R"({"type":"pong"}{"type":"pong"})", false},
      {"two objects with a space", R"({"type":"pong"} {"type":"pong"})", false},
      {"trailing garbage", R"({"type":"pong"}x)", false},
      {"trailing comma", R"({"type":"pong",})", false},
      {"trailing white space", "{\"type\":\"pong\"} \t\r\n", true, ServerMsg::Pong{}},
      {"leading white space", " \t\r\n{\"type\":\"pong\"}", true, ServerMsg::Pong{}},
      {"form feed is not white space", "\f{\"type\":\"pong\"}", false},
      {"decision without reason", R"({"type":"decision","session":"s","accepted":false})", true,
       ServerMsg::Decision{"s", false, std::nullopt}},
      {"decision accepted as a string", R"({"type":"decision","session":"s","accepted":"true"})", false},
      {"decision accepted as 1", R"({"type":"decision","session":"s","accepted":1})", false},
      {"device_info name null", R"({"type":"device_info","id":"1","online":true,"name":null,"in_session":false})",
       true, ServerMsg::DeviceInfo{"1", true, std::nullopt, false}},
      {"device_info in_session missing", R"({"type":"device_info","id":"1","online":true})", false},
      {"devices online_secs max",
       R"({"type":"devices","devices":[{"id":"1","name":"n","version":"v","in_session":true,"online_secs":18446744073709551615}]})",
       true, ServerMsg::Devices{{DeviceEntry{"1", "n", "v", true, UINT64_MAX}}}},
      {"devices online_secs beyond u64",
       R"({"type":"devices","devices":[{"id":"1","name":"n","version":"v","in_session":true,"online_secs":18446744073709551616}]})",
       false},
      {"devices online_secs negative",
       R"({"type":"devices","devices":[{"id":"1","name":"n","version":"v","in_session":true,"online_secs":-1}]})",
       false},
      {"devices entry missing name",
       R"({"type":"devices","devices":[{"id":"1","version":"v","in_session":true,"online_secs":1}]})", false},
      {"users role unknown",
       R"({"type":"users","users":[{"user":"u","role":"root","enabled":true,"totp_confirmed":false,"allowed_hosts":[]}]})",
       false},
      {"updates", R"({"type":"updates","tokens":["a.b","c.d"]})", true, ServerMsg::Updates{{"a.b", "c.d"}}},
      {"updates tokens null", R"({"type":"updates","tokens":null})", false},
      {"updates token a number", R"({"type":"updates","tokens":[1]})", false},
      {"login_ok operator", R"({"type":"login_ok","token":"t","role":"tecnico","operator":"Ana"})", true,
       ServerMsg::LoginOk{"t", Role::Tecnico, "Ana", std::nullopt}},
      {"escaped strings", R"({"type":"login_denied","reason":"a\"b\\c\n\u00f1\ud83d\ude00\/"})", true,
       ServerMsg::LoginDenied{"a\"b\\c\n\xC3\xB1\xF0\x9F\x98\x80/"}},
      {"lone surrogate", R"({"type":"login_denied","reason":"\ud800"})", false},
      {"raw control character", "{\"type\":\"login_denied\",\"reason\":\"a\x01\"}", false},
      {"invalid UTF-8", "{\"type\":\"login_denied\",\"reason\":\"a\xff\"}", false},
  };
  // A wrong result does not end the loop: the checks are EXPECTs and the guards below keep absent
  // values from being read, so one run reports all the bad rows.
  for (const auto& c : cases) {
    auto r = deserialize_server_msg(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "accepted" : r.error().display());
    if (r && c.want) {
      EXPECT_EQ(*r, *c.want) << c.name;
    }
    // Any refusal must come with a message that is not empty and stays on one line, so that it can
    // be put into a line of other text.
    if (!r) {
      EXPECT_FALSE(r.error().display().empty()) << c.name;
      EXPECT_EQ(r.error().display().find('\n'), std::string::npos) << c.name;
    }
  }
}

TEST(DeserializeServerMsg, ErrorsNameTheFault) {
  // Acceptance alone would not show why a text was refused; these rows check that the message
  // names the member or value at fault.
  struct Case {
    std::string text;
    std::string fragment;
  };
  // An unknown tag or code is quoted together with the names that would be accepted, in a fixed
  // order that starts with registered or target_offline. Text after the object is a syntax error
  // and reports its line instead of a field.
  const Case cases[] = {
      {R"({"type":"registered","id":"1"})", "missing field `conn`"},
      {R"({"id":"1"})", "missing field `type`"},
      {R"({"type":"pong","type":"pong"})", "duplicate field `type`"},
      {R"({"type":"registered","id":"1","conn":"c","id":"2"})", "duplicate field `id`"},
      {R"({"type":"Registered"})", "unknown variant `Registered`, expected one of `registered`, `login_ok`"},
      {R"({"type":"error","code":"x","message":""})", "unknown variant `x`, expected one of `target_offline`"},
      {R"({"type":"signal","session":"s","payload":{"kind":"sdp2"}})", "unknown variant `sdp2`, expected one of `sdp`, `ice_candidate`"},
      {R"({"type":"signal","session":"s","payload":{"kind":"ice_candidate","candidate":"c","sdp_mline_index":65536}})",
       "expected u16"},
      {R"({"type":"incoming","session":"s","from":"f","auth":"a","caps_token":null})",
       "invalid type: null, expected a string"},
      {"5", "expected internally tagged enum ServerMsg"},
      {R"({"type":"pong"} x)", "line 1"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_server_msg(c.text);
    // Has to stop here on an accepted text, because error() may be read only when there is no
    // value.
    ASSERT_FALSE(r.has_value()) << c.text;
    // Looks for the fragment anywhere in the message, which leaves the words around it, such as a
    // position, free to change.
    EXPECT_NE(r.error().display().find(c.fragment), std::string::npos)
        << c.text << " -> " << r.error().display();
  }
}

TEST(DeserializeServerMsg, EveryTagIsRecognisedExactly) {
  // The order has to follow the alternatives of ServerMsg, because the loop uses the position in
  // this list as the expected index.
  const char* tags[] = {"registered", "login_ok",    "login_need2fa", "login_enroll2fa",
                        "login_denied", "connect_accepted", "incoming", "signal",
                        "decision",   "ice_servers", "error",         "pong",
                        "attached",   "devices",     "device_info",   "users",
                        "admin_result", "updates"};
  for (size_t i = 0; i < std::size(tags); ++i) {
    // Builds an object with nothing but the tag, for example {"type":"signal"}.
    auto r = deserialize_server_msg(std::string(R"({"type":")") + tags[i] + "\"}");
    // Only the variants without required fields read from a bare tag.
    bool fieldless = i == 2 || i == 11;
    EXPECT_EQ(r.has_value(), fieldless) << tags[i];
    if (!fieldless) {
      // "missing field" rather than "unknown variant" shows that the tag was recognised and only
      // its members are lacking. This includes ice_servers, devices and updates: their lists may
      // be empty but not absent.
      EXPECT_NE(r.error().display().find("missing field"), std::string::npos)
          << tags[i] << ": " << r.error().display();
    } else {
      // Reached for login_need2fa at 2 and pong at 11, and ties those tags to their places in the
      // variant.
      EXPECT_EQ(r->index(), i);
    }
  }
}

TEST(DeserializeServerMsg, NestingLimit) {
  // The object takes one level, so levels - 1 arrays are nested in it: 127 gives 126 brackets on
  // each side. levels must be at least 1, since 0 would wrap around to a huge count.
  auto with_depth = [](size_t levels) {  // the message object counts as level 1
    return R"({"type":"pong","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
  };
  // The deepest text still accepted. The nesting sits in x, a member that pong does not know, so
  // the limit covers skipped members as well.
  EXPECT_TRUE(deserialize_server_msg(with_depth(127)).has_value());
  EXPECT_FALSE(deserialize_server_msg(with_depth(128)).has_value());
  // Far beyond the limit the reader must still return an error rather than recurse until the stack
  // runs out.
  EXPECT_FALSE(deserialize_server_msg(with_depth(5000)).has_value());
}

// ---- Round trips ------------------------------------------------------------------

TEST(ServerMsgRoundTrip, EveryVariant) {
  // Alternatives with optional members or lists appear in several samples, so that both the filled
  // and the empty form make the trip. Quotes, line breaks and accented letters in some strings
  // take the escapes and UTF-8 along.
  const ServerMsg msgs[] = {
      ServerMsg::Registered{"123 456 789", "conn-1", "reclaim-1"},
      ServerMsg::Registered{"1", "c", std::nullopt},
      ServerMsg::LoginOk{"tok", Role::SoloLectura, "Ana \"la\" técnica", "trust"},
      ServerMsg::LoginOk{"tok", Role::Admin, "root", std::nullopt},
      ServerMsg::LoginNeed2fa{},
      ServerMsg::LoginEnroll2fa{"JBSWY3DP", "otpauth://totp/x?secret=JBSWY3DP"},
      ServerMsg::LoginDenied{"contraseña\nincorrecta"},
      ServerMsg::ConnectAccepted{"s1", "123"},
      ServerMsg::Incoming{"s1", "Ana", "pw", "cap.sig"},
      ServerMsg::Incoming{"s1", "Ana", "pw", ""},
      ServerMsg::Signal{"s1", SignalPayload::Sdp{"offer", "v=0\r\na=x\r\n"}},
      ServerMsg::Signal{"s1", SignalPayload::IceCandidate{"candidate:2", "0", 65535}},
      ServerMsg::Signal{"s1", SignalPayload::IceCandidate{"candidate:3", std::nullopt, std::nullopt}},
      ServerMsg::Decision{"s1", true, std::nullopt},
      ServerMsg::Decision{"s1", false, "no"},
      ServerMsg::IceServers{},
      ServerMsg::IceServers{{IceServer{{"stun:127.0.0.1:3478", "stun:[::1]:3478"}, std::nullopt,
                                       std::nullopt},
                             IceServer{{"turn:127.0.0.1:3478?transport=udp"}, "u", "c"}}},
      ServerMsg::Error{ServerErrorCode::TargetOffline, "fuera de línea"},
      ServerMsg::Error{ServerErrorCode::Forbidden, ""},
      ServerMsg::Pong{},
      ServerMsg::Attached{"Ana", Role::Tecnico},
      ServerMsg::Devices{},
      ServerMsg::Devices{{DeviceEntry{"1", "PC", "1.0", false, 0},
                          DeviceEntry{"2", "PC2", "1.1", true, UINT64_MAX}}},
      ServerMsg::DeviceInfo{"1", true, "PC", false},
      ServerMsg::DeviceInfo{"1", false, std::nullopt, true},
      ServerMsg::Users{{UserEntry{"ana", Role::Admin, true, false, {}},
                        UserEntry{"beto", Role::SoloLectura, false, true, {"1", "2"}}}},
      ServerMsg::AdminResult{true, "ok"},
      ServerMsg::Updates{{"a.b"}},
      ServerMsg::Updates{},
  };
  // One flag for each alternative of the variant, sized from the type, so it grows when an
  // alternative is added.
  std::vector<bool> seen(std::variant_size_v<ServerMsg::Value>);
  for (const auto& m : msgs) {
    // Unlike the client writer this one returns the text directly, so there is no failure to check
    // before reading it back.
    std::string text = serialize_server_msg(m);
    auto back = deserialize_server_msg(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().display();
    EXPECT_EQ(*back, m) << text;
    // Marked only after the ASSERT above has passed, so a set flag means the text was read back.
    seen[m.index()] = true;
  }
  // Fails for an alternative without a sample, which forces whoever adds a message type to extend
  // the list above. The number printed is its index in the variant.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i;
}

TEST(ServerMsgRoundTrip, WriterLayout) {
  // An empty caps_token is still written out, although the reader would also take its absence as
  // empty.
  EXPECT_EQ(serialize_server_msg(ServerMsg::Incoming{"s", "f", "a", ""}),
            R"({"type":"incoming","session":"s","from":"f","auth":"a","caps_token":""})");
  // The round trip can't tell a null from a missing key, since both read back as an empty
  // optional; only the exact text shows that null is written.
  EXPECT_EQ(serialize_server_msg(ServerMsg::Registered{"1", "c", std::nullopt}),
            R"({"type":"registered","id":"1","conn":"c","reclaim":null})");
  EXPECT_EQ(serialize_server_msg(ServerMsg::LoginOk{"t", Role::Admin, "o", std::nullopt}),
            R"({"type":"login_ok","token":"t","role":"admin","operator":"o","device_trust":null})");
  // username and credential are written independently: one may be null while the other has a
  // value.
  EXPECT_EQ(serialize_server_msg(ServerMsg::IceServers{{IceServer{{"stun:a"}, std::nullopt, "c"}}}),
            R"({"type":"ice_servers","servers":[{"urls":["stun:a"],"username":null,"credential":"c"}]})");
}

TEST(ClientMsgRoundTrip, EveryVariant) {
  // The fps of the metrics sample must be a finite number. NaN would be written as null, come back
  // as NaN and then fail the equality check, even though nothing went wrong.
  const ClientMsg msgs[] = {
      ClientMsg::Register{RegisterRole::Host, "1", "PC", "1.0", "r", Consent{"v1", 1}},
      ClientMsg::Register{RegisterRole::Viewer, std::nullopt, std::nullopt, "1.0", std::nullopt,
                          std::nullopt},
      ClientMsg::OperatorLogin{"u", "p", "123456", "dt", true, "dev"},
      ClientMsg::OperatorLogin{"u", "p", std::nullopt, std::nullopt, false, std::nullopt},
      ClientMsg::ConnectRequest{"t", "a", "tok"},
      ClientMsg::Signal{"s", SignalPayload::Sdp{"answer", "v=0\r\n"}},
      ClientMsg::Signal{"s", SignalPayload::IceCandidate{"c", "m", 3}},
      ClientMsg::ConnectDecision{"s", false, "razón"},
      ClientMsg::AuditEvent{"s", AuditKind::FileGet, "C:\\x.txt"},
      ClientMsg::Ping{},
      sample_metrics(29.97f),
      ClientMsg::OperatorAttach{"t"},
      ClientMsg::ListDevices{},
      ClientMsg::LookupDevice{"1"},
      ClientMsg::AdminUsers{},
      ClientMsg::AdminAddUser{"u", "p", Role::Tecnico, {"1"}},
      ClientMsg::AdminDelUser{"u"},
      ClientMsg::AdminSetEnabled{"u", true},
      ClientMsg::AdminSetRole{"u", Role::SoloLectura},
      ClientMsg::AdminSetPassword{"u", "p"},
      ClientMsg::AdminReset2fa{"u"},
  };
  std::vector<bool> seen(std::variant_size_v<ClientMsg::Value>);
  for (const auto& m : msgs) {
    // Goes through ser, so a failed write is reported there and the empty text then fails to parse
    // below.
    std::string text = ser(m);
    auto back = deserialize_client_msg(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().display();
    EXPECT_EQ(*back, m) << text;
    seen[m.index()] = true;
  }
  // As for the server messages, an alternative that has no sample above fails here by its index.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i;
}

TEST(DeserializeClientMsg, StrictRules) {
  // The same rules as for server messages; a null fps is the writer's form
  // of a value that is not finite.
  auto nan_fps = deserialize_client_msg(metrics_json("null"));
  ASSERT_TRUE(nan_fps.has_value()) << nan_fps.error().display();
  // Compared with isnan because == is false for NaN.
  EXPECT_TRUE(std::isnan(nan_fps->get_if<ClientMsg::SessionMetrics>()->metrics.fps));
  struct FpsCase {
    const char* text;
    float want;
  };
  // A number too large for a float is accepted and becomes an infinity of the same sign instead of
  // being refused. Values beyond the largest float round to it while they lie below the midpoint
  // to 2^128; the midpoint itself already goes to infinity. The last row, 2^64 - 1, is written
  // without a fraction and rounds to 2^64, the nearest float.
  const FpsCase fps_cases[] = {
      {"1e300", std::numeric_limits<float>::infinity()},
      {"-1e300", -std::numeric_limits<float>::infinity()},
      {"3.4028235e38", std::numeric_limits<float>::max()},  // just above, rounds down
      {"3.4028235677973366e38", std::numeric_limits<float>::infinity()},  // the midpoint
      {"7", 7.0f},
      {"-7", -7.0f},
      {"18446744073709551615", 18446744073709551615.0f},
  };
  for (const auto& c : fps_cases) {
    auto m = deserialize_client_msg(metrics_json(c.text));
    ASSERT_TRUE(m.has_value()) << c.text;
    // Plain equality is enough, as infinities equal themselves and no row expects NaN.
    EXPECT_EQ(m->get_if<ClientMsg::SessionMetrics>()->metrics.fps, c.want) << c.text;
  }

  struct Case {
    std::string text;
    bool ok;
  };
  // Members that may be empty can be left out, so role and version are enough for a host to
  // register. A consent without accepted_unix refuses the whole message and does not count as no
  // consent. A quoted fps is not converted to a number, and a quality of 256, one more than 8 bits
  // hold, is refused rather than wrapped to 0.
  const Case cases[] = {
      {R"({"session":"s","type":"connect_decision","accepted":true})", true},
      {R"({"type":"connect_decision","session":"s","accepted":true,"accepted":true})", false},
      {R"({"type":"ping","type":"ping"})", false},
      {R"({"type":"PING"})", false},
      {R"({"type":"register","role":"host","version":"1"})", true},
      {R"({"type":"register","role":"HOST","version":"1"})", false},
      {R"({"type":"register","role":"host","version":"1","consent":{"legal_version":"v"}})", false},
      {R"({"type":"audit_event","session":"s","kind":"power","detail":"d","extra":1})", true},
      {metrics_json("\"30\""), false},
      {R"({"type":"session_metrics","session":"s","metrics":{"side":"h","transport":"t","codec":"c","fps":1,"kbps":1,"rtt_ms":1,"quality":256,"scale":1,"target_fps":1,"buffered_kb":1}})",
       false},
      {R"({"type":"ping"} {"type":"ping"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deserialize_client_msg(c.text).has_value(), c.ok) << c.text;
}
