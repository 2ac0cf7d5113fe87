#pragma once
// The viewer's proof of the access password on the `auth` data channel:
// the messages that travel there (`AuthMsg`), the DTLS fingerprint pair that
// ties the proof to this very WebRTC connection, the binding MAC, and the host
// side of the SRP-6a exchange as a state machine with no channel, thread or
// timer of its own.
//
// The session code wires `HostAuthExchange` to the channel: it feeds every
// received message (`on_bytes`), sends each reply of the returned step in
// order, reads the two descriptions when the machine asks for them, and runs
// the 15 s timer of the bind wait (`bind_deadline`, `on_bind_timeout`).
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/srp.h"
#include "proto/binary.h"

namespace tarvo {

// ---------------------------------------------------------------------------
// Messages

struct AuthMsg : WireEnum<AuthMsg> {
  // Viewer: its public value A, big-endian.
  struct Hello {
    Bytes client_public;
    bool operator==(const Hello&) const = default;
  };
  // Host: the stored salt and B in its minimal big-endian form.
  struct Challenge {
    Bytes salt;
    Bytes server_public;
    bool operator==(const Challenge&) const = default;
  };
  // Viewer: M1.
  struct Proof {
    Bytes client_proof;
    bool operator==(const Proof&) const = default;
  };
  // Host: granted with M2, or refused with an empty proof.
  struct Verdict {
    bool granted = false;
    Bytes server_proof;
    bool operator==(const Verdict&) const = default;
  };
  // Viewer first, then the host: the binding MAC.
  struct Bind {
    Bytes mac;
    bool operator==(const Bind&) const = default;
  };

  using Value = std::variant<Hello, Challenge, Proof, Verdict, Bind>;
  static constexpr uint32_t kVariants = std::variant_size_v<Value>;
  Value value;
  TARVO_WIRE_ENUM_CTORS(AuthMsg)
};

// Exact encoded size (what encode_auth_msg allocates).
size_t auth_msg_size(const AuthMsg& msg);
Bytes encode_auth_msg(const AuthMsg& msg);
// One received message, binary or text alike; bytes after the last field are
// ignored. Errors name the variant whose fields ended early, e.g.
// "struct variant AuthMsg::Challenge with 2 elements".
Result<AuthMsg> decode_auth_msg(ByteView data);

// ---------------------------------------------------------------------------
// Channel binding

// The value of the first "a=fingerprint:sha-256 ..." line of an SDP text,
// trimmed and in ASCII lower case; none when no line qualifies.
std::optional<std::string> sdp_sha256_fingerprint(std::string_view sdp);

// One side's description as the WebRTC stack gives it: its type ("offer",
// "answer", "pranswer", "rollback") and its SDP text.
struct SdpDescription {
  std::string type;
  std::string sdp;
};

// The two fingerprint texts, the offerer's first.
struct FingerprintPair {
  std::string first;
  std::string second;
  bool operator==(const FingerprintPair&) const = default;
};

// (local, remote) when the local description is the offer, else (remote,
// local); none when a description or either fingerprint is missing.
std::optional<FingerprintPair> dtls_fingerprint_pair(const std::optional<SdpDescription>& local,
                                                     const std::optional<SdpDescription>& remote);

using Mac = std::array<uint8_t, 32>;

// Role words mixed into the binding MAC.
inline constexpr std::string_view kBindRoleViewer = "viewer";
inline constexpr std::string_view kBindRoleHost = "host";

// HMAC-SHA256(key, "tarvo-bind/1" || role || first || "|" || second).
Mac binding_mac(ByteView key, std::string_view role, std::string_view first, std::string_view second);
// False unless `mac` is exactly 32 bytes and equal to the expected MAC; the
// bytes are compared in constant time.
bool verify_binding_mac(ByteView key, std::string_view role, std::string_view first,
                        std::string_view second, ByteView mac);

// ---------------------------------------------------------------------------
// Attempt limit

// The process-wide record of accepted attempts: at most kMaxAttempts Hello
// messages are taken on in any kWindow, across every session of the process.
class AuthAttemptLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxAttempts = 5;
  static constexpr Clock::duration kWindow = std::chrono::seconds(60);

  // Prunes entries kWindow old or older (an entry later than `now` counts as
  // 0 s old), then records `now` and returns true when fewer than
  // kMaxAttempts remain; a refused attempt is not recorded.
  bool try_acquire(Clock::time_point now);
  // Entries kept (not pruned) at the moment of the call; for tests.
  size_t size() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<Clock::time_point> attempts_;
};

// The process's one list, created on first use.
AuthAttemptLimiter& auth_attempts();

// ---------------------------------------------------------------------------
// SRP host exchange

// 64 bytes from the cryptographic random generator: the server secret b.
Bytes srp_server_secret();

// Log texts of the exchange (target kHostAuthTarget, no fields).
inline constexpr std::string_view kHostAuthTarget = "tarvo_core::hostauth";
inline constexpr std::string_view kLogTooManyAttempts =
    "demasiados intentos de contraseña recientes: intento rechazado";
inline constexpr std::string_view kLogSrpFailed = "autenticación SRP fallida (contraseña incorrecta)";
inline constexpr std::string_view kLogSrpOk = "autenticación SRP correcta; atando al canal DTLS";
inline constexpr std::string_view kLogNoFingerprints =
    "sin huellas DTLS en la negociación: no se puede atar la sesión";
inline constexpr std::string_view kLogNotBound = "el viewer no ató la sesión al canal: se ignora";
inline constexpr std::string_view kLogBindInvalid =
    "atadura al canal INVÁLIDA: las huellas DTLS no coinciden (¿alguien en el medio?)";
inline constexpr std::string_view kLogAuthenticated = "sesión autenticada y atada al canal DTLS";

enum class HostAuthState {
  WaitingHello,
  WaitingProof,
  NeedDescriptions,  // the accepting Verdict is out; read the two descriptions
  WaitingBind,       // until bind_deadline()
  Done,
};

enum class HostAuthOutcome {
  Pending,          // not done yet
  Authenticated,    // the host's Bind is out: set the session's flag
  Abandoned,        // queue closed, or a message out of place, before the proof
  TooManyAttempts,  // refused by the attempt limit
  ProofFailed,      // wrong password (or an unusable A or verifier)
  PeerGone,         // the peer connection was gone after the accepting Verdict
  NoFingerprints,   // a description or a SHA-256 fingerprint missing
  NotBound,         // no Bind in time, queue closed, or another message first
  BindInvalid,      // the viewer's binding MAC did not check out
};

// What the driver does after one input: send `replies` (encoded AuthMsg
// values) in order, one data-channel message each; when `authenticate` is
// set, then call finish_host_auth on the session's flag.
struct HostAuthStep {
  std::vector<Bytes> replies;
  bool authenticate = false;
};

// Stores true into the session's flag (sequentially consistent) and logs
// "sesión autenticada y atada al canal DTLS". Call it only after the step's
// Bind has been handed to the channel.
void finish_host_auth(std::atomic<bool>& authenticated);

// Sends the step's replies with `send` and finishes the authentication when
// the step says so; for drivers whose send completes synchronously.
void apply_host_auth_step(const HostAuthStep& step, const std::function<void(const Bytes&)>& send,
                          std::atomic<bool>& authenticated);

// Exponentiation used whenever the exponent is the secret b; injectable so
// tests can see that every such exponentiation takes the constant-time path.
using SecretModExp = std::function<srp::BigInt(const srp::BigInt& base, const srp::BigInt& exp,
                                               const srp::BigInt& mod)>;

struct HostAuthOptions {
  // The attempt list; the process-wide one when null.
  AuthAttemptLimiter* limiter = nullptr;
  // Source of b; srp_server_secret when empty.
  std::function<Bytes()> server_secret;
  // The monotonic clock; steady_clock::now when empty.
  std::function<AuthAttemptLimiter::Clock::time_point()> clock;
  // srp::mod_exp_secret when empty.
  SecretModExp secret_mod_exp;
};

// One exchange of one session: one Hello, one Proof, one Bind, then done.
// Not thread-safe: the driver feeds it from one task.
class HostAuthExchange {
 public:
  using Clock = AuthAttemptLimiter::Clock;
  static constexpr Clock::duration kBindTimeout = std::chrono::seconds(15);

  // `salt` and `verifier` as stored in the host configuration.
  HostAuthExchange(Bytes salt, Bytes verifier, HostAuthOptions options = {});
  ~HostAuthExchange();
  HostAuthExchange(const HostAuthExchange&) = delete;
  HostAuthExchange& operator=(const HostAuthExchange&) = delete;

  // One received data-channel message; one that does not decode is dropped
  // and changes nothing.
  HostAuthStep on_bytes(ByteView data);
  // One decoded message.
  HostAuthStep on_message(const AuthMsg& msg);
  // In NeedDescriptions: the local and remote descriptions of the peer
  // connection (none when missing; when the local one is missing the remote
  // one need not be read at all). A message fed while the machine waited for
  // these is handled right after them.
  HostAuthStep on_descriptions(const std::optional<SdpDescription>& local,
                               const std::optional<SdpDescription>& remote);
  // In NeedDescriptions: the peer connection no longer exists.
  void on_peer_gone();
  // The channel's queue has closed (no more messages will come).
  void on_queue_closed();
  // The bind deadline has passed without a message.
  void on_bind_timeout();

  HostAuthState state() const { return state_; }
  HostAuthOutcome outcome() const { return outcome_; }
  bool done() const { return state_ == HostAuthState::Done; }
  // The end of the bind wait (set when entering WaitingBind).
  std::optional<Clock::time_point> bind_deadline() const { return bind_deadline_; }
  // The fingerprint pair the binding is checked against (WaitingBind onwards).
  const std::optional<FingerprintPair>& fingerprints() const { return pair_; }

 private:
  HostAuthStep on_hello(const AuthMsg::Hello& hello);
  HostAuthStep on_proof(const AuthMsg::Proof& proof);
  HostAuthStep on_bind_message(const AuthMsg& msg);
  void finish(HostAuthOutcome outcome);
  Clock::time_point now() const;

  Bytes salt_;
  Bytes verifier_;
  HostAuthOptions opts_;
  HostAuthState state_ = HostAuthState::WaitingHello;
  HostAuthOutcome outcome_ = HostAuthOutcome::Pending;

  srp::BigInt b_;
  srp::BigInt v_;
  srp::BigInt big_b_;
  Bytes client_public_;
  Bytes key_;  // K = bytes(S)

  std::optional<FingerprintPair> pair_;
  std::optional<Clock::time_point> bind_deadline_;
  // Fed while the descriptions were being read.
  std::optional<AuthMsg> held_;
  bool closed_while_held_ = false;
};

}  // namespace tarvo
