// Fuzz target: the host's side of the SRP exchange and the channel binding,
// fed any sequence of what a viewer and the peer connection can do
// (tests/fuzz/host_auth_script.h). Properties:
// - the host grants only the one proof the password gives for the Hello it
//   answered (a Hello whose A is 0 mod N, for which S = 0 whatever the
//   password, included);
// - it authenticates only after such a proof and a binding MAC over the
//   fingerprints of the descriptions it read, and its own MAC then checks;
// - every reply it sends decodes.
#include <optional>

#include "core/srp.h"
#include "core/viewer_auth.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/host_auth_script.h"
#include "tests/support/srp_client.h"

namespace tarvo {
namespace {

using fuzz::HostAuthAction;
using testing::SrpClient;

// What the viewer side knows and has done so far.
struct Viewer {
  std::optional<AuthMsg::Challenge> challenge;
  bool hello_honest = false;
  Bytes hello_public;
  // The last proof given is the password's proof for the Hello answered.
  bool proved_password = false;
  std::unique_ptr<SrpClient> client;  // the one that made that proof
  // The fingerprints of the descriptions the host was given, and every MAC
  // the viewer made with the key of its proof.
  std::optional<FingerprintPair> fingerprints;
  std::vector<Bytes> honest_macs;
  bool granted = false;
};

const Bytes& honest_public() {
  static const Bytes a =
      SrpClient(std::string(fuzz::kHostAuthPassword), fuzz::host_auth_client_secret()).client_public();
  return a;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The password's proof for the Hello answered, when that Hello was honest.
std::optional<Bytes> password_proof(const Viewer& v, std::unique_ptr<SrpClient>* keep = nullptr) {
  if (!v.hello_honest || !v.challenge) return std::nullopt;
  auto c = std::make_unique<SrpClient>(std::string(fuzz::kHostAuthPassword), fuzz::host_auth_client_secret());
  auto m1 = c->respond(v.challenge->salt, v.challenge->server_public);
  if (keep) *keep = std::move(c);
  return m1;
}

HostAuthStep give_proof(HostAuthExchange& host, Viewer& v, const Bytes& m1) {
  if (host.state() != HostAuthState::WaitingProof) return host.on_message(AuthMsg::Proof{m1});
  std::unique_ptr<SrpClient> client;
  const auto right = password_proof(v, &client);
  v.proved_password = right && *right == m1;
  if (v.proved_password) v.client = std::move(client);
  return host.on_message(AuthMsg::Proof{m1});
}

HostAuthStep honest_proof(HostAuthExchange& host, Viewer& v, fuzz::Reader& in) {
  const bool with_password = in.flag();
  const std::string guess(in.text());
  if (!v.challenge) return host.on_message(AuthMsg::Proof{});
  SrpClient c(with_password ? std::string(fuzz::kHostAuthPassword) : guess, fuzz::host_auth_client_secret());
  auto m1 = c.respond(v.challenge->salt, v.challenge->server_public);
  return give_proof(host, v, m1.value_or(Bytes()));
}

HostAuthStep zero_key_proof(HostAuthExchange& host, Viewer& v) {
  if (!v.challenge) return host.on_message(AuthMsg::Proof{});
  const Bytes a = srp::BigInt::from_bytes(v.hello_public).bytes();
  const Bytes b = srp::BigInt::from_bytes(v.challenge->server_public).bytes();
  const srp::Digest m1 = srp::Sha256().update(a).update(b).update(srp::BigInt().bytes()).finish();
  return give_proof(host, v, Bytes(m1.begin(), m1.end()));
}

HostAuthStep descriptions(HostAuthExchange& host, Viewer& v, fuzz::Reader& in) {
  std::optional<SdpDescription> local = SdpDescription{"answer", std::string(fuzz::kHostAuthAnswer)};
  std::optional<SdpDescription> remote = SdpDescription{"offer", std::string(fuzz::kHostAuthOffer)};
  switch (in.byte() % 4) {
    case 1: local.reset(); break;
    case 2: remote.reset(); break;
    case 3:
      local->sdp = std::string(in.text());
      remote->sdp = std::string(in.text());
      break;
    default: break;
  }
  if (host.state() == HostAuthState::NeedDescriptions) v.fingerprints = dtls_fingerprint_pair(local, remote);
  return host.on_descriptions(local, remote);
}

HostAuthStep raw_message(HostAuthExchange& host, Viewer& v, ByteView raw) {
  auto msg = decode_auth_msg(raw);
  if (!msg) return host.on_bytes(raw);
  if (auto* hello = msg->get_if<AuthMsg::Hello>(); hello && host.state() == HostAuthState::WaitingHello) {
    v.hello_honest = false;
    v.hello_public = hello->client_public;
  }
  if (auto* proof = msg->get_if<AuthMsg::Proof>()) return give_proof(host, v, proof->client_proof);
  return host.on_bytes(raw);
}

HostAuthStep act(HostAuthExchange& host, Viewer& v, fuzz::Reader& in) {
  switch (static_cast<HostAuthAction>(in.byte() % static_cast<uint8_t>(HostAuthAction::kCount))) {
    case HostAuthAction::RawMessage: return raw_message(host, v, in.piece());
    case HostAuthAction::HonestHello:
      if (host.state() == HostAuthState::WaitingHello) {
        v.hello_honest = true;
        v.hello_public = honest_public();
      }
      return host.on_message(AuthMsg::Hello{honest_public()});
    case HostAuthAction::HonestProof: return honest_proof(host, v, in);
    case HostAuthAction::ZeroKeyProof: return zero_key_proof(host, v);
    case HostAuthAction::Descriptions: return descriptions(host, v, in);
    case HostAuthAction::HonestBind: {
      // Over the descriptions the host was given, or, before that, over the
      // honest pair the viewer knows from its own side.
      if (!v.client) return host.on_message(AuthMsg::Bind{});
      const FingerprintPair pair = v.fingerprints.value_or(*dtls_fingerprint_pair(
          SdpDescription{"offer", std::string(fuzz::kHostAuthOffer)},
          SdpDescription{"answer", std::string(fuzz::kHostAuthAnswer)}));
      const auto mac = v.client->viewer_mac(pair.first, pair.second);
      v.honest_macs.emplace_back(mac.begin(), mac.end());
      return host.on_message(AuthMsg::Bind{v.honest_macs.back()});
    }
    case HostAuthAction::RawBind: {
      const ByteView mac = in.piece();
      return host.on_message(AuthMsg::Bind{Bytes(mac.begin(), mac.end())});
    }
    case HostAuthAction::PeerGone: host.on_peer_gone(); return {};
    case HostAuthAction::QueueClosed: host.on_queue_closed(); return {};
    case HostAuthAction::BindTimeout: host.on_bind_timeout(); return {};
    case HostAuthAction::kCount: break;
  }
  return {};
}

void check_step(const HostAuthExchange& host, Viewer& v, const HostAuthStep& step) {
  for (const Bytes& reply : step.replies) {
    auto msg = decode_auth_msg(reply);
    FUZZ_CHECK(msg.has_value());
    if (auto* ch = msg->get_if<AuthMsg::Challenge>()) v.challenge = *ch;
    if (auto* verdict = msg->get_if<AuthMsg::Verdict>(); verdict && verdict->granted) {
      FUZZ_CHECK(v.proved_password);
      FUZZ_CHECK(v.client && v.client->verify_server_proof(verdict->server_proof));
      v.granted = true;
    }
    if (auto* bind = msg->get_if<AuthMsg::Bind>()) {
      FUZZ_CHECK(step.authenticate);
      const auto& fp = host.fingerprints();
      FUZZ_CHECK(v.client && fp && v.client->verify_host_mac(fp->first, fp->second, bind->mac));
    }
  }
  if (step.authenticate) {
    FUZZ_CHECK(v.granted && v.proved_password);
    FUZZ_CHECK(host.outcome() == HostAuthOutcome::Authenticated);
    // The viewer bound the session, with its key, to what the host read.
    const auto& fp = host.fingerprints();
    FUZZ_CHECK(fp.has_value());
    const auto expected = v.client->viewer_mac(fp->first, fp->second);
    bool bound = false;
    for (const auto& mac : v.honest_macs) bound = bound || std::equal(mac.begin(), mac.end(), expected.begin(), expected.end());
    FUZZ_CHECK(bound);
  }
}

}  // namespace
}  // namespace tarvo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo;
  AuthAttemptLimiter limiter;
  HostAuthOptions options;
  options.limiter = &limiter;
  options.server_secret = [] { return fuzz::host_auth_server_secret(); };
  const Bytes salt = fuzz::host_auth_salt();
  HostAuthExchange host(salt, srp::srp_verifier_for(salt, fuzz::kHostAuthPassword), std::move(options));
  Viewer viewer;
  fuzz::Reader in(data, size);
  bool authenticated = false;
  for (int steps = 0; !in.empty() && steps < 32; ++steps) {
    const HostAuthStep step = act(host, viewer, in);
    check_step(host, viewer, step);
    authenticated = authenticated || step.authenticate;
  }
  FUZZ_CHECK(authenticated == (host.outcome() == HostAuthOutcome::Authenticated));
  return 0;
}
