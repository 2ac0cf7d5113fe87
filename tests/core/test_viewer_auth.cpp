// The auth channel: message encoding, fingerprints, the binding MAC, the SRP
// test client against the known answers, and the host's exchange driven by
// that client, including every refusal and the attempt limit.
#include "core/viewer_auth.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "tests/support/srp_client.h"

namespace tarvo {
namespace {

using srp::BigInt;
using testing::SrpClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// The file is parsed once, on the first call, and later callers share the same constant object. If
// parsing throws, the static stays uninitialised and the next call tries again.
const nlohmann::json& kat() {
  static const nlohmann::json j = [] {
    std::ifstream in(std::string(TARVO_TESTDATA_DIR) + "/srp-kat.json");
    EXPECT_TRUE(in.good()) << "srp-kat.json not found under TARVO_TESTDATA_DIR";
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return j;
}

// big_a and big_b hold the JSON fields "A" and "B", which would otherwise differ from a and b only
// in case. The byte fields share one type, so the compiler cannot notice two of them being
// swapped.
struct Vector {
  std::string password;
  Bytes salt, verifier, a, big_a, b, big_b, u, s, m1, m2, k;
};

// The values must follow the member order of Vector, because the aggregate is filled by position.
// at() throws for a missing vector or field, so a damaged data file cannot pass as empty bytes.
Vector vector(size_t i) {
  const auto& v = kat()["vectors"].at(i);
  auto h = [&](const char* f) { return from_hex(v.at(f).get<std::string>()); };
  return Vector{v.at("password").get<std::string>(), h("salt"), h("verifier"), h("a"), h("A"), h("b"), h("B"),
                h("u"), h("S"), h("M1"), h("M2"), h("K")};
}

constexpr std::string_view kViewerFp = "aa:bb:cc";  // the offerer's, as in the known answers
constexpr std::string_view kHostFp = "dd:ee:ff";

// The fingerprint is in capitals here while kViewerFp is in lower case, so tests that pass both
// rely on the SDP reader lowering the letters. host_answer does the same for kHostFp.
SdpDescription viewer_offer(std::string_view fp = "AA:BB:CC") {
  return {"offer", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 " + std::string(fp) + "\r\n"};
}
SdpDescription host_answer() { return {"answer", "v=0\r\na=fingerprint:sha-256 DD:EE:FF\r\nm=application 9\r\n"}; }

// A failed decode is recorded, and a default message is returned so the calling test can go on
// instead of dereferencing an empty result.
AuthMsg decoded(const Bytes& b) {
  auto m = decode_auth_msg(b);
  EXPECT_TRUE(m.has_value());
  return m ? *m : AuthMsg{};
}

// ---------------------------------------------------------------------------
// Messages

TEST(AuthMsgCodec, SizesAndRoundTrip) {
  struct Case {
    AuthMsg msg;
    size_t size;
  };
  // The sizes follow from a 4-byte index and an 8-byte count before each byte string. A Challenge
  // with a 16-byte salt has 4 + 8 + 16 + 8 = 36 bytes before B. A Verdict has 4 + 1 + 8 = 13 bytes
  // without a proof and 45 with 32 bytes of it.
  const Case cases[] = {
      {AuthMsg::Hello{Bytes(256, 7)}, 12 + 256},
      {AuthMsg::Challenge{Bytes(16, 1), Bytes(256, 2)}, 36 + 256},
      {AuthMsg::Challenge{Bytes(16, 1), Bytes(255, 2)}, 36 + 255},
      {AuthMsg::Challenge{Bytes{}, Bytes(5, 2)}, 20 + 5},
      {AuthMsg::Proof{Bytes(32, 3)}, 44},
      {AuthMsg::Verdict{false, {}}, 13},
      {AuthMsg::Verdict{true, Bytes(32, 4)}, 45},
      {AuthMsg::Bind{Bytes(32, 5)}, 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg.index());
    const Bytes enc = encode_auth_msg(c.msg);
    EXPECT_EQ(enc.size(), c.size);
    EXPECT_EQ(auth_msg_size(c.msg), c.size);
    // The index is a little-endian u32, so for these small values the first byte carries the whole
    // number.
    EXPECT_EQ(enc[0], c.msg.index());
    EXPECT_EQ(decoded(enc), c.msg);
  }
  // Layout of a Verdict: index, granted byte, u64 count, proof.
  const Bytes v = encode_auth_msg(AuthMsg::Verdict{true, Bytes{0xAB}});
  EXPECT_EQ(to_hex(v), "03000000" "01" "0100000000000000" "ab");
  // Each count stands directly before its own data, not in a common header: the 2 precedes the
  // salt and the 1 precedes B.
  const Bytes ch = encode_auth_msg(AuthMsg::Challenge{Bytes{1, 2}, Bytes{3}});
  EXPECT_EQ(to_hex(ch), "01000000" "0200000000000000" "0102" "0100000000000000" "03");
}

TEST(AuthMsgCodec, DecodingRefusals) {
  // Writes the count low byte first, as the encoder does: 3 becomes 03 followed by seven zero
  // bytes.
  auto le64 = [](uint64_t n) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes data;
    std::string error;  // a fragment of the error's display text
  };
  // The inputs break off or go wrong at a different point of the layout. A bad index and a bad
  // bool have their own errors, while data ending inside a variant is reported under that
  // variant's name and element count. A count of 2^62 with eight bytes behind it must end in that
  // same error, just like a count of 3 with two bytes.
  const Case cases[] = {
      {"three bytes", Bytes{0, 0, 0}, "unexpected end of data"},
      {"index 5", Bytes{5, 0, 0, 0}, "variant index 0 <= i < 5"},
      {"granted byte 2", cat({Bytes{3, 0, 0, 0, 2}, le64(0)}), "invalid u8 while decoding bool"},
      {"Verdict without granted", Bytes{3, 0, 0, 0}, "struct variant AuthMsg::Verdict with 2 elements"},
      {"Verdict without proof count", Bytes{3, 0, 0, 0, 0}, "struct variant AuthMsg::Verdict with 2 elements"},
      {"Hello cut in its count", Bytes{0, 0, 0, 0, 1, 0}, "struct variant AuthMsg::Hello with 1 element"},
      {"Hello count beyond the data", cat({Bytes{0, 0, 0, 0}, le64(3), Bytes{1, 2}}),
       "struct variant AuthMsg::Hello with 1 element"},
      {"forged count 2^62", cat({Bytes{2, 0, 0, 0}, le64(uint64_t{1} << 62), Bytes(8, 0)}),
       "struct variant AuthMsg::Proof with 1 element"},
      {"Challenge without B", cat({Bytes{1, 0, 0, 0}, le64(1), Bytes{9}}),
       "struct variant AuthMsg::Challenge with 2 elements"},
      {"Bind empty", Bytes{4, 0, 0, 0}, "struct variant AuthMsg::Bind with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_auth_msg(c.data);
    // ASSERT, because error() may be read only when there is no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
  }

  // Bytes after the last field are ignored.
  Bytes hello = encode_auth_msg(AuthMsg::Hello{Bytes{1, 2, 3}});
  // The four extra bytes lie beyond the count of 3, so the decoded Hello must still hold just 1,
  // 2, 3.
  hello.insert(hello.end(), {9, 9, 9, 9});
  EXPECT_EQ(decoded(hello), AuthMsg(AuthMsg::Hello{Bytes{1, 2, 3}}));
}

// ---------------------------------------------------------------------------
// Fingerprints

TEST(Fingerprint, FirstSha256LineOfTheSdp) {
  struct Case {
    const char* name;
    std::string sdp;
    std::optional<std::string> want;
  };
  // The expected values show the order of the work: a line is trimmed first and then matched
  // against a prefix that ends in a space. That is why "a=fingerprint:sha-256 " with nothing after
  // it does not match: trimming has already removed the space. The hash name matches in either
  // case, the attribute letter only in lower case. Lowering touches ASCII letters only, so Ñ stays
  // as it is.
  const Case cases[] = {
      {"plain", "v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\n", "ab:cd:ef"},
      {"sha-1 first, sha-256 later", "a=fingerprint:sha-1 11:22\na=fingerprint:sha-256 33:44\n", "33:44"},
      {"hash name in capitals", "a=fingerprint:SHA-256 AA:0F\n", "aa:0f"},
      {"attribute letter in upper case", "A=fingerprint:sha-256 AA\n", std::nullopt},
      {"spaces around", "   a=fingerprint:sha-256    AA:BB   \r\n", "aa:bb"},
      {"unicode spaces around", "\u3000a=fingerprint:sha-256 \u00a0AA:BB\u2003\n", "aa:bb"},
      {"no value, search goes on", "a=fingerprint:sha-256\na=fingerprint:sha-256 CC\n", "cc"},
      {"tab is not the separator", "a=fingerprint:sha-256\tAA\n", std::nullopt},
      {"only a trailing space: trimmed with the line", "a=fingerprint:sha-256 \n", std::nullopt},
      {"final line without line feed", "v=0\na=fingerprint:sha-256 EE:FF", "ee:ff"},
      {"first qualifying line wins", "a=fingerprint:sha-256 01\nm=x\na=fingerprint:sha-256 02\n", "01"},
      {"value form not checked", "a=fingerprint:sha-256 Zz-Ñ\n", "zz-Ñ"},
      {"space before the hash name", "a=fingerprint: sha-256 AA\n", std::nullopt},
      {"none", "v=0\r\nm=application 9\r\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sdp_sha256_fingerprint(c.sdp), c.want);
  }
}

// The order depends on which side made the offer, not on which side is local, so host and viewer
// compute their MACs over the same pair. If either fingerprint is missing there is no pair at all,
// rather than one with an empty half.
TEST(Fingerprint, PairPutsTheOffererFirst) {
  const SdpDescription offer{"offer", "a=fingerprint:sha-256 AA\n"};
  const SdpDescription answer{"answer", "a=fingerprint:sha-256 BB\n"};
  const SdpDescription none{"answer", "v=0\n"};
  EXPECT_EQ(dtls_fingerprint_pair(answer, offer), (FingerprintPair{"aa", "bb"}));  // the host: local answer
  EXPECT_EQ(dtls_fingerprint_pair(offer, answer), (FingerprintPair{"aa", "bb"}));  // a local offer
  // A provisional answer counts as an answer: the remote offer still comes first.
  EXPECT_EQ(dtls_fingerprint_pair(SdpDescription{"pranswer", answer.sdp}, offer), (FingerprintPair{"aa", "bb"}));
  EXPECT_EQ(dtls_fingerprint_pair(std::nullopt, offer), std::nullopt);
  EXPECT_EQ(dtls_fingerprint_pair(answer, std::nullopt), std::nullopt);
  EXPECT_EQ(dtls_fingerprint_pair(none, offer), std::nullopt);
  EXPECT_EQ(dtls_fingerprint_pair(answer, none), std::nullopt);
}

// ---------------------------------------------------------------------------
// Binding MAC

TEST(BindingMac, MatchesKnownAnswerAndTheClient) {
  const Vector v = vector(0);
  const auto& bind = kat()["binding"];
  const std::string first = bind["offerer_fingerprint"], second = bind["answerer_fingerprint"];
  const Mac viewer = binding_mac(v.k, "viewer", first, second);
  const Mac host = binding_mac(v.k, "host", first, second);
  EXPECT_EQ(to_hex(viewer), bind["viewer_mac"].get<std::string>());
  EXPECT_EQ(to_hex(host), bind["host_mac"].get<std::string>());
  // The role is part of the MAC input, so a viewer's MAC sent back to it cannot pass as the
  // host's.
  EXPECT_NE(viewer, host);
  EXPECT_EQ(SrpClient::mac(v.k, "viewer", first, second), viewer);
  EXPECT_EQ(SrpClient::mac(v.k, "host", first, second), host);
  // The order of the fingerprints matters.
  EXPECT_NE(binding_mac(v.k, "viewer", second, first), viewer);

  EXPECT_TRUE(verify_binding_mac(v.k, "viewer", first, second, viewer));
  EXPECT_FALSE(verify_binding_mac(v.k, "host", first, second, viewer));
  // The lengths 33, 31 and 0 are refused although the bytes present are right, so the check covers
  // the length as well as the common part.
  Bytes longer(viewer.begin(), viewer.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_binding_mac(v.k, "viewer", first, second, longer));
  EXPECT_FALSE(verify_binding_mac(v.k, "viewer", first, second, ByteView(viewer).first(31)));
  EXPECT_FALSE(verify_binding_mac(v.k, "viewer", first, second, Bytes{}));
}

TEST(BindingMac, MessageIsLabelRoleFirstBarSecond) {
  // The message is exactly "tarvo-bind/1" "viewer" "aa:bb" "|" "cc:dd", 29
  // bytes with nothing in between.
  const Bytes key{1, 2, 3};
  // The parts have 12 + 6 + 5 + 1 + 5 = 29 bytes. Only the fingerprints are separated by a bar, so
  // a change to the label or the separator breaks agreement with the other side.
  const std::string message = "tarvo-bind/1vieweraa:bb|cc:dd";
  ASSERT_EQ(message.size(), 29u);
  Mac want{};
  unsigned int len = 0;
  // The expected value comes straight from OpenSSL, so it does not depend on the function under
  // test.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(message.data()),
       message.size(), want.data(), &len);
  EXPECT_EQ(binding_mac(key, "viewer", "aa:bb", "cc:dd"), want);
  // A key longer than the block is hashed first, as HMAC says.
  const Bytes long_key(300, 0x5a);
  // SHA-256 has a block of 64 bytes, which 300 exceeds. The session keys of the exchange are
  // normally about 256 bytes long, so they take this path too.
  const srp::Digest hashed = srp::sha256(long_key);
  EXPECT_EQ(binding_mac(long_key, "host", "a", "b"),
            binding_mac(Bytes(hashed.begin(), hashed.end()), "host", "a", "b"));
}


// ---------------------------------------------------------------------------
// The test client against the known answers

TEST(SrpClientKat, ReproducesBothVectors) {
  for (size_t i = 0; i < kat()["vectors"].size(); ++i) {
    SCOPED_TRACE(i);
    const Vector v = vector(i);
    // Passing the secret a fixes every value the client derives; without it the client picks a
    // random one and the known answers would not apply.
    SrpClient c(v.password, v.a);
    EXPECT_EQ(c.client_public(), v.big_a);
    auto m1 = c.respond(v.salt, v.big_b);
    ASSERT_TRUE(m1.has_value());
    EXPECT_EQ(*m1, v.m1);
    EXPECT_EQ(c.u(), v.u);
    EXPECT_EQ(c.premaster(), v.s);
    EXPECT_EQ(c.session_key(), v.k);
    EXPECT_TRUE(c.verify_server_proof(v.m2));
    // The client's own proof, sent back to it, must not count as the server's.
    EXPECT_FALSE(c.verify_server_proof(v.m1));
  }
  // The second vector is the one whose B lost a leading zero byte.
  EXPECT_EQ(vector(1).big_b.size(), 255u);
}

TEST(SrpClientKat, RefusesDegenerateServerValues) {
  const Vector v = vector(0);
  SrpClient c(v.password, v.a);
  // Zero and N are both 0 modulo N, and SRP requires the client to stop on such a B. respond then
  // returns no proof, so there is nothing to send.
  EXPECT_FALSE(c.respond(v.salt, Bytes{0}).has_value());
  EXPECT_FALSE(c.respond(v.salt, srp::group_n().bytes()).has_value());
}

// ---------------------------------------------------------------------------
// The host exchange

class FakeClock {
 public:
  Clock::time_point now() const { return t_; }
  void advance(Clock::duration d) { t_ += d; }
  // The returned function keeps a pointer to this clock, so it sees each later advance, but the
  // clock must stay in place and outlive whoever holds the function.
  std::function<Clock::time_point()> fn() {
    return [this] { return t_; };
  }

 private:
  Clock::time_point t_ = Clock::time_point() + 1000h;
};

// One host exchange with its own attempt list, clock and b, and the replies
// it sent, decoded.
struct Host {
  // An empty b stands for the one in the known answers, which makes the B the host sends
  // predictable.
  Host(const Vector& v, Bytes b = {}) : Host(v.salt, v.verifier, b.empty() ? v.b : std::move(b)) {}
  // Each Host normally counts attempts in its own limiter, so exchanges in one test do not use up
  // the allowance of another. The exchange keeps a pointer to the limiter and a function bound to
  // the clock; the atomic member makes Host non-copyable, so these cannot end up pointing into a
  // different object.
  Host(Bytes salt, Bytes verifier, Bytes b, AuthAttemptLimiter* lim = nullptr)
      : exchange(std::move(salt), std::move(verifier),
                 HostAuthOptions{lim ? lim : &limiter, [b] { return b; }, clock.fn(), {}}) {}

  void apply(const HostAuthStep& step) {
    apply_host_auth_step(step, [&](const Bytes& r) {
      // Runs for each reply before it is stored, so it catches a flag raised before the last
      // message has gone out.
      EXPECT_FALSE(authenticated.load()) << "the flag is set only after the host's Bind is out";
      // raw and sent grow together: the same index gives the bytes of a reply, for size checks,
      // and its decoded form.
      raw.push_back(r);
      sent.push_back(decoded(r));
    }, authenticated);
  }
  // Goes through the encoder, so the exchange has to decode the message as it would from the
  // channel.
  void feed(const AuthMsg& m) { apply(exchange.on_bytes(encode_auth_msg(m))); }
  void descriptions(std::optional<SdpDescription> local = host_answer(),
                    std::optional<SdpDescription> remote = viewer_offer()) {
    // Descriptions are taken only after an accepting Verdict. A failed ASSERT leaves this helper
    // but not the calling test, so callers still check what was sent.
    ASSERT_EQ(exchange.state(), HostAuthState::NeedDescriptions);
    apply(exchange.on_descriptions(local, remote));
  }

  FakeClock clock;  // declared before the exchange, which holds its function
  // Also declared before the exchange, which receives its address.
  AuthAttemptLimiter limiter;
  std::atomic<bool> authenticated{false};
  std::vector<Bytes> raw;
  std::vector<AuthMsg> sent;
  HostAuthExchange exchange;
};

// Runs a viewer against the host up to the accepting or refusing Verdict.
// Returns the client (for its key) when the Verdict granted.
void hello_and_proof(Host& host, SrpClient& client) {
  host.feed(AuthMsg::Hello{client.client_public()});
  // Expects a fresh host: the Challenge must be its first reply, and the Verdict then lands in
  // sent[1]. A failed ASSERT returns only from this helper, so callers check the number of replies
  // again.
  ASSERT_EQ(host.sent.size(), 1u);
  const auto* ch = host.sent[0].get_if<AuthMsg::Challenge>();
  ASSERT_NE(ch, nullptr);
  auto m1 = client.respond(ch->salt, ch->server_public);
  ASSERT_TRUE(m1.has_value());
  host.feed(AuthMsg::Proof{*m1});
}

TEST(HostAuth, FullExchangeReproducesKnownAnswers) {
  for (size_t i = 0; i < kat()["vectors"].size(); ++i) {
    SCOPED_TRACE(i);
    const Vector v = vector(i);
    Host host(v);
    SrpClient client(v.password, v.a);
    log::Capture cap;

    host.feed(AuthMsg::Hello{client.client_public()});
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0], AuthMsg(AuthMsg::Challenge{v.salt, v.big_b}));  // B minimal: 255 bytes in vector 1
    // Vector 1 gives 36 + 255 = 291 bytes: B is sent without padding to 256.
    EXPECT_EQ(host.raw[0].size(), 36 + v.big_b.size());
    EXPECT_EQ(host.exchange.state(), HostAuthState::WaitingProof);

    auto m1 = client.respond(v.salt, v.big_b);
    ASSERT_TRUE(m1.has_value());
    host.feed(AuthMsg::Proof{*m1});
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[1], AuthMsg(AuthMsg::Verdict{true, v.m2}));
    EXPECT_EQ(host.raw[1].size(), 45u);
    EXPECT_TRUE(client.verify_server_proof(v.m2));
    EXPECT_FALSE(host.authenticated.load()) << "an accepting Verdict alone does not authenticate";
    EXPECT_TRUE(cap.contains({" INFO tarvo_core::hostauth: autenticación SRP correcta; atando al canal DTLS"}));

    host.descriptions();
    EXPECT_EQ(host.exchange.state(), HostAuthState::WaitingBind);
    // The SDP texts hold capitals; the stored pair is in lower case, with the viewer first because
    // it made the offer.
    EXPECT_EQ(host.exchange.fingerprints(), (FingerprintPair{std::string(kViewerFp), std::string(kHostFp)}));
    // The 15 seconds run from the moment the descriptions are read. The fake clock has not moved
    // since, so now() is still that moment.
    EXPECT_EQ(host.exchange.bind_deadline(), host.clock.now() + 15s);

    const Mac vm = client.viewer_mac(kViewerFp, kHostFp);
    host.feed(AuthMsg::Bind{Bytes(vm.begin(), vm.end())});
    ASSERT_EQ(host.sent.size(), 3u);
    const auto* bind = host.sent[2].get_if<AuthMsg::Bind>();
    ASSERT_NE(bind, nullptr);
    EXPECT_EQ(host.raw[2].size(), 44u);
    EXPECT_TRUE(client.verify_host_mac(kViewerFp, kHostFp, bind->mac));
    // The reference MACs in the data file were made with the key of vector 0, so vector 1 is
    // checked only by the client.
    if (i == 0) {
      EXPECT_EQ(to_hex(bind->mac), kat()["binding"]["host_mac"].get<std::string>());
    }
    EXPECT_TRUE(host.authenticated.load());
    EXPECT_EQ(host.exchange.outcome(), HostAuthOutcome::Authenticated);
    const auto lines = cap.lines();
    // One line for the accepted proof and one for the binding, and nothing in between.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" INFO tarvo_core::hostauth: sesión autenticada y atada al canal DTLS\n"),
              std::string::npos);

    // Anything after the end gets no reply and changes nothing.
    host.feed(AuthMsg::Hello{client.client_public()});
    host.feed(AuthMsg::Bind{Bytes(vm.begin(), vm.end())});
    EXPECT_EQ(host.sent.size(), 3u);
    EXPECT_TRUE(host.authenticated.load());
  }
}

TEST(HostAuth, SecretExponentAlwaysTakesTheConstantTimePath) {
  const Vector v = vector(0);
  std::vector<Bytes> exponents;
  // Lends its limiter and clock to the exchange under test, which is built separately in order to
  // pass its own exponentiation function.
  Host host(v);
  HostAuthExchange ex(v.salt, v.verifier,
                      HostAuthOptions{&host.limiter, [&] { return v.b; }, host.clock.fn(),
                                      [&](const BigInt& base, const BigInt& e, const BigInt& m) {
                                        // Records the exponent and then calls the real function,
                                        // so the exchange still has to arrive at the right proof.
                                        exponents.push_back(e.bytes());
                                        return srp::mod_exp_secret(base, e, m);
                                      }});
  SrpClient client(v.password, v.a);
  auto challenge = ex.on_message(AuthMsg::Hello{client.client_public()});
  ASSERT_EQ(challenge.replies.size(), 1u);
  auto m1 = client.respond(v.salt, v.big_b);
  auto verdict = ex.on_message(AuthMsg::Proof{*m1});
  EXPECT_EQ(decoded(verdict.replies.at(0)), AuthMsg(AuthMsg::Verdict{true, v.m2}));
  // g^b for B and (A v^u)^b for S: both through the secret path, nothing else.
  ASSERT_EQ(exponents.size(), 2u);
  // Recorded exponents are in minimal form, so b is brought to that form before comparing. v^u
  // does not appear in the list, because its exponent u is public.
  EXPECT_EQ(exponents[0], BigInt::from_bytes(v.b).bytes());
  EXPECT_EQ(exponents[1], BigInt::from_bytes(v.b).bytes());
}

TEST(HostAuth, LeadingZerosOfAChangeNothing) {
  const Vector v = vector(0);
  Host host(v);
  // Three zero bytes in front leave the number unchanged. The known M1 is made over the minimal A,
  // so it is accepted only if the host hashes A as a number and not as the bytes it received.
  Bytes padded_a(3, 0);
  padded_a.insert(padded_a.end(), v.big_a.begin(), v.big_a.end());
  host.feed(AuthMsg::Hello{padded_a});
  host.feed(AuthMsg::Proof{v.m1});
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[1], AuthMsg(AuthMsg::Verdict{true, v.m2}));
}

TEST(HostAuth, DegeneratePublicValuesAreRefused) {
  const Vector v = vector(0);
  const BigInt& n = srp::group_n();
  const Bytes n_bytes = n.bytes();
  // 2N and 5N need 257 bytes. They show that the check must reduce A modulo N, since comparing it
  // with 0 and N alone would let them through.
  const Bytes two_n = srp::add(n, n).bytes();
  const Bytes five_n = srp::mul(n, BigInt(5)).bytes();
  struct Case {
    const char* name;
    Bytes a;
  };
  const Case cases[] = {{"A = 0", Bytes{0}}, {"A empty", Bytes{}}, {"A = N", n_bytes},
                        {"A = 2N", two_n},   {"A = 5N", five_n}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(v);
    log::Capture cap;
    host.feed(AuthMsg::Hello{c.a});
    ASSERT_EQ(host.sent.size(), 1u);
    // The host still answers a degenerate A with a Challenge; the refusal comes only at the Proof.
    ASSERT_TRUE(host.sent[0].is<AuthMsg::Challenge>());
    // With A = 0 (mod N) S would be 0: the proof an attacker would make for it.
    const BigInt b = BigInt::from_bytes(host.sent[0].get_if<AuthMsg::Challenge>()->server_public);
    // A is hashed in minimal form, so an empty A counts as one zero byte, and S = 0 is one zero
    // byte as well. The hash therefore equals what a host without the zero check would expect, and
    // only that check can cause the refusal.
    const srp::Digest forged =
        srp::Sha256().update(BigInt::from_bytes(c.a).bytes()).update(b.bytes()).update(Bytes{0}).finish();
    host.feed(AuthMsg::Proof{Bytes(forged.begin(), forged.end())});
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[1], AuthMsg(AuthMsg::Verdict{false, {}}));
    EXPECT_EQ(host.raw[1].size(), 13u);
    EXPECT_EQ(host.exchange.outcome(), HostAuthOutcome::ProofFailed);
    // The log line is the same as for a wrong password, so the degenerate value is not told apart
    // there.
    EXPECT_TRUE(cap.contains({" WARN tarvo_core::hostauth: autenticación SRP fallida (contraseña incorrecta)"}));
    EXPECT_FALSE(host.authenticated.load());
  }
}

TEST(HostAuth, VerifierZeroModNIsRefused) {
  // With v = 0 (mod N), S = (A * v^u)^b = 0 for every A: anyone could prove.
  const Vector v = vector(0);
  const Bytes n_bytes = srp::group_n().bytes();
  // Four spellings of zero modulo N: one zero byte, no bytes, N and 2N. Their sizes 1, 0, 256 and
  // 257 name the failing case in the trace.
  const Bytes cases[] = {Bytes{0}, Bytes{}, n_bytes, srp::add(srp::group_n(), srp::group_n()).bytes()};
  for (const auto& verifier : cases) {
    SCOPED_TRACE(verifier.size());
    Host host(v.salt, verifier, v.b);
    log::Capture cap;
    host.feed(AuthMsg::Hello{v.big_a});
    ASSERT_EQ(host.sent.size(), 1u);
    const Bytes big_b = host.sent[0].get_if<AuthMsg::Challenge>()->server_public;
    // A is an ordinary value here, so the refusal has to come from the verifier and not from the
    // check on A.
    const srp::Digest forged = srp::Sha256().update(v.big_a).update(big_b).update(Bytes{0}).finish();
    host.feed(AuthMsg::Proof{Bytes(forged.begin(), forged.end())});
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[1], AuthMsg(AuthMsg::Verdict{false, {}}));
    EXPECT_TRUE(cap.contains({"autenticación SRP fallida (contraseña incorrecta)"}));
  }
}

TEST(HostAuth, WrongProofsAreRefused) {
  const Vector v = vector(0);
  Bytes longer = v.m1;
  longer.push_back(0);
  Bytes last_bit = v.m1;
  last_bit.back() ^= 1;
  struct Case {
    const char* name;
    Bytes proof;
  };
  // The 31-byte and 33-byte proofs agree with M1 wherever both have bytes, which catches a
  // comparison over the shorter length. The flipped bit sits in the final byte, which catches one
  // that stops early.
  const Case cases[] = {{"31 bytes", Bytes(v.m1.begin(), v.m1.end() - 1)},
                        {"33 bytes starting with M1", longer},
                        {"last bit flipped", last_bit},
                        {"empty", Bytes{}},
                        {"M2 instead of M1", v.m2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(v);
    host.feed(AuthMsg::Hello{v.big_a});
    host.feed(AuthMsg::Proof{c.proof});
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[1], AuthMsg(AuthMsg::Verdict{false, {}}));
    EXPECT_EQ(host.exchange.outcome(), HostAuthOutcome::ProofFailed);
  }
}

TEST(HostAuth, WrongPasswordIsRefused) {
  const Vector v = vector(0);
  Host host(v, Bytes{});  // b from the known answers
  SrpClient client("ABCDEFGHJKLN");  // one character off, random a
  log::Capture cap;
  hello_and_proof(host, client);
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[1], AuthMsg(AuthMsg::Verdict{false, {}}));
  EXPECT_TRUE(cap.contains({" WARN tarvo_core::hostauth: autenticación SRP fallida (contraseña incorrecta)"}));

  // The right password with a random a and a random b succeeds.
  Host fresh(v.salt, v.verifier, srp_server_secret());
  SrpClient right(v.password);
  hello_and_proof(fresh, right);
  ASSERT_EQ(fresh.sent.size(), 2u);
  const auto* verdict = fresh.sent[1].get_if<AuthMsg::Verdict>();
  ASSERT_NE(verdict, nullptr);
  EXPECT_TRUE(verdict->granted);
  EXPECT_TRUE(right.verify_server_proof(verdict->server_proof));
}

TEST(HostAuth, SixthHelloWithinSixtySecondsIsRefused) {
  const Vector v = vector(0);
  FakeClock clock;
  AuthAttemptLimiter limiter;
  // The sessions are separate exchanges that share one limiter and one clock, so attempts add up
  // across connections.
  auto session = [&] {
    return std::make_unique<HostAuthExchange>(v.salt, v.verifier,
                                              HostAuthOptions{&limiter, [&] { return v.b; }, clock.fn(), {}});
  };
  auto hello = encode_auth_msg(AuthMsg::Hello{v.big_a});
  const auto first = clock.now();
  // Five sessions, each takes one Hello (and stops there: still an attempt).
  for (int i = 0; i < 5; ++i) {
    auto ex = session();
    auto step = ex->on_bytes(hello);
    ASSERT_EQ(step.replies.size(), 1u);
    EXPECT_TRUE(decoded(step.replies[0]).is<AuthMsg::Challenge>()) << i;
    EXPECT_EQ(ex->state(), HostAuthState::WaitingProof);
    // The Hellos fall at 0, 10, 20, 30 and 40 seconds, and the clock stands at 50 after the loop.
    clock.advance(10s);
  }
  clock.advance(9s);  // 59 s after the first
  {
    log::Capture cap;
    auto ex = session();
    auto step = ex->on_bytes(hello);
    ASSERT_EQ(step.replies.size(), 1u);
    // The refusal comes in place of the Challenge, before any proof, and looks on the wire exactly
    // like the one for a wrong password.
    EXPECT_EQ(decoded(step.replies[0]), AuthMsg(AuthMsg::Verdict{false, {}}));
    EXPECT_EQ(step.replies[0].size(), 13u);
    EXPECT_EQ(ex->outcome(), HostAuthOutcome::TooManyAttempts);
    EXPECT_TRUE(cap.contains(
        {" WARN tarvo_core::hostauth: demasiados intentos de contraseña recientes: intento rechazado"}));
    // The refused attempt is not recorded, so it does not prolong the block.
    EXPECT_EQ(limiter.size(), 5u);
  }
  clock.advance(1s);  // exactly 60 s after the first: that one has expired
  EXPECT_EQ(clock.now() - first, 60s);
  {
    auto ex = session();
    auto step = ex->on_bytes(hello);
    // The entry at 0 has dropped out, so this Hello fits and the list holds 10, 20, 30, 40 and 60.
    EXPECT_TRUE(decoded(step.replies.at(0)).is<AuthMsg::Challenge>());
  }
  // And the next is refused again: four of the first five are still recent.
  const auto again = session()->on_bytes(hello);
  ASSERT_EQ(again.replies.size(), 1u);
  EXPECT_EQ(decoded(again.replies[0]), AuthMsg(AuthMsg::Verdict{false, {}}));
  // Still five: the refused Hello has added no entry of its own.
  EXPECT_EQ(limiter.size(), 5u);
}

TEST(HostAuth, AttemptLimiterRules) {
  AuthAttemptLimiter lim;
  const auto t0 = Clock::time_point() + 500h;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lim.try_acquire(t0));
  EXPECT_FALSE(lim.try_acquire(t0 + 59s));
  // An entry later than now counts as 0 s old and stays.
  EXPECT_FALSE(lim.try_acquire(t0 - 1h));
  EXPECT_TRUE(lim.try_acquire(t0 + 60s));
  // At t0 + 60 s all five entries expire together and only the new one remains. Had the refusal at
  // t0 + 59 s been recorded, the size would be 2.
  EXPECT_EQ(lim.size(), 1u);
  // The process has one list.
  EXPECT_EQ(&auth_attempts(), &auth_attempts());
}

TEST(HostAuth, TamperedFingerprintIsDetected) {
  const Vector v = vector(0);
  struct Case {
    const char* name;
    std::string viewer_first, viewer_second;  // what the viewer saw
  };
  // Each case changes one thing: the last digit of one fingerprint or the other, or only their
  // order. The password is right in all of them, so the SRP part succeeds and the binding alone
  // has to catch the difference.
  const Case cases[] = {
      {"another host certificate", "aa:bb:cc", "dd:ee:00"},
      {"another viewer certificate", "aa:bb:cd", "dd:ee:ff"},
      {"pair swapped", "dd:ee:ff", "aa:bb:cc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(v);
    SrpClient client(v.password, v.a);
    log::Capture cap;
    hello_and_proof(host, client);
    host.descriptions();
    const Mac vm = client.viewer_mac(c.viewer_first, c.viewer_second);
    host.feed(AuthMsg::Bind{Bytes(vm.begin(), vm.end())});
    // The two replies are the Challenge and the accepting Verdict. Without a host Bind the viewer
    // has no MAC to verify either.
    EXPECT_EQ(host.sent.size(), 2u) << "no host Bind";
    EXPECT_FALSE(host.authenticated.load());
    EXPECT_EQ(host.exchange.outcome(), HostAuthOutcome::BindInvalid);
    EXPECT_TRUE(cap.contains({" WARN tarvo_core::hostauth: atadura al canal INVÁLIDA: las huellas DTLS no "
                              "coinciden (¿alguien en el medio?)"}));
  }
  // A MAC of the right bytes but 33 long fails too.
  Host host(v);
  SrpClient client(v.password, v.a);
  hello_and_proof(host, client);
  host.descriptions();
  const Mac vm = client.viewer_mac(kViewerFp, kHostFp);
  Bytes longer(vm.begin(), vm.end());
  // The first 32 bytes are the correct MAC, so only the length can cause the refusal.
  longer.push_back(1);
  host.feed(AuthMsg::Bind{longer});
  EXPECT_EQ(host.exchange.outcome(), HostAuthOutcome::BindInvalid);
}

TEST(HostAuth, BindingWaitsAndTheirEnds) {
  const Vector v = vector(0);
  // One client serves all the blocks below. Its secret a and the host's b are fixed, so each run
  // ends with the same session key.
  SrpClient client(v.password, v.a);
  // Uses the client's current session key, so it may be called only after hello_and_proof.
  auto bind = [&] {
    const Mac vm = client.viewer_mac(kViewerFp, kHostFp);
    return AuthMsg(AuthMsg::Bind{Bytes(vm.begin(), vm.end())});
  };
  const std::string not_bound = " WARN tarvo_core::hostauth: el viewer no ató la sesión al canal: se ignora";
  const std::string no_fp = " WARN tarvo_core::hostauth: sin huellas DTLS en la negociación: no se puede atar la sesión";

  {  // A Bind sent right after the Proof waits its turn and is accepted.
    Host host(v);
    hello_and_proof(host, client);
    // The host has no fingerprints yet and cannot check the MAC, so it keeps the message and sends
    // nothing. The later call to descriptions supplies the pair and handles the stored Bind in the
    // same step.
    host.feed(bind());
    EXPECT_EQ(host.sent.size(), 2u);
    host.descriptions();
    EXPECT_EQ(host.sent.size(), 3u);
    EXPECT_TRUE(host.authenticated.load());
  }
  {  // 16 s after the descriptions were read is too late.
    Host host(v);
    log::Capture cap;
    hello_and_proof(host, client);
    host.descriptions();
    // One second past the 15-second limit. No timer is fired here: the exchange notices the late
    // Bind by its own clock when the message arrives.
    host.clock.advance(16s);
    host.feed(bind());
    EXPECT_EQ(host.sent.size(), 2u);
    EXPECT_FALSE(host.authenticated.load());
    EXPECT_EQ(host.exchange.outcome(), HostAuthOutcome::NotBound);
    EXPECT_TRUE(cap.contains({not_bound}));
  }
  {  // The driver's timer, a closed queue, or another message first.
    // Three ways of ending the wait must give the same outcome and the same log line.
    for (int how = 0; how < 3; ++how) {
      Host host(v);
      log::Capture cap;
      hello_and_proof(host, client);
      host.descriptions();
      if (how == 0) host.exchange.on_bind_timeout();
      if (how == 1) host.exchange.on_queue_closed();
      if (how == 2) host.feed(AuthMsg::Proof{v.m1});
      EXPECT_EQ(host.exchange.outcome(), HostAuthOutcome::NotBound) << how;
      // Exactly one line: ending the wait must not report the same event twice.
      EXPECT_EQ(cap.count(not_bound), 1u) << how;
      // The MAC is correct, but the exchange has ended and a late Bind must not revive it.
      host.feed(bind());
      EXPECT_FALSE(host.authenticated.load());
    }
  }
  {  // Descriptions or fingerprints missing.
    struct Case {
      std::optional<SdpDescription> local, remote;
    };
    // Either description can be absent, or present without a sha-256 line; a sha-1 fingerprint
    // does not count. One missing half is enough to give up the binding.
    const Case cases[] = {{std::nullopt, viewer_offer()},
                          {host_answer(), std::nullopt},
                          {SdpDescription{"answer", "v=0\r\n"}, viewer_offer()},
                          {host_answer(), SdpDescription{"offer", "a=fingerprint:sha-1 00\r\n"}}};
    for (const auto& c : cases) {
      Host host(v);
      log::Capture cap;
      hello_and_proof(host, client);
      host.descriptions(c.local, c.remote);
      EXPECT_EQ(host.exchange.outcome(), HostAuthOutcome::NoFingerprints);
      EXPECT_TRUE(cap.contains({no_fp}));
      // Even a valid Bind gets no reply now: the count stays at the Challenge and the Verdict.
      host.feed(bind());
      EXPECT_EQ(host.sent.size(), 2u);
    }
  }
  {  // The peer connection is gone: end without a log.
    Host host(v);
    hello_and_proof(host, client);
    // The capture starts after the proof, so the line about successful SRP is not in it and the
    // check for an empty log concerns on_peer_gone alone.
    log::Capture cap;
    host.exchange.on_peer_gone();
    EXPECT_EQ(host.exchange.outcome(), HostAuthOutcome::PeerGone);
    EXPECT_TRUE(cap.lines().empty());
  }
}

TEST(HostAuth, MessagesOutOfPlaceEndWithoutReply) {
  const Vector v = vector(0);
  struct Case {
    const char* name;
    std::vector<AuthMsg> msgs;
  };
  // In each list the last message is the one out of place, and it gets no reply. Hence the
  // expected count of size - 1: none for a single message and one Challenge for the two Hellos.
  const Case cases[] = {
      {"Proof first", {AuthMsg::Proof{v.m1}}},
      {"Bind first", {AuthMsg::Bind{Bytes(32, 0)}}},
      {"second Hello instead of Proof", {AuthMsg::Hello{v.big_a}, AuthMsg::Hello{v.big_a}}},
      {"host's own message", {AuthMsg::Verdict{true, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(v);
    log::Capture cap;
    for (const auto& m : c.msgs) host.feed(m);
    EXPECT_EQ(host.exchange.outcome(), HostAuthOutcome::Abandoned);
    EXPECT_EQ(host.sent.size(), c.msgs.size() - 1);  // only a Challenge for a leading Hello
    EXPECT_TRUE(cap.lines().empty());
    // A valid Hello does not restart an abandoned exchange.
    host.feed(AuthMsg::Hello{v.big_a});
    EXPECT_EQ(host.sent.size(), c.msgs.size() - 1);
  }
  {  // Undecodable bytes are dropped and the exchange keeps waiting.
    Host host(v);
    // Two bytes are too few for the 4-byte index. The next input names a Hello but has one byte of
    // its 8-byte count.
    host.apply(host.exchange.on_bytes(Bytes{9, 9}));
    host.apply(host.exchange.on_bytes(Bytes{0, 0, 0, 0, 50}));
    EXPECT_EQ(host.exchange.state(), HostAuthState::WaitingHello);
    // Closing the queue before any proof gives Abandoned, whereas the same event while waiting for
    // the Bind gives NotBound.
    host.exchange.on_queue_closed();
    EXPECT_EQ(host.exchange.outcome(), HostAuthOutcome::Abandoned);
    EXPECT_TRUE(host.sent.empty());
  }
}

}  // namespace
}  // namespace tarvo
