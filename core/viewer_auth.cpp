/*
 * Runs the host's side of an SRP password proof, then ties the resulting key to the DTLS
 * certificates of the connection. HostAuthExchange is a state machine: Hello is answered with a
 * Challenge and Proof with a Verdict, on_descriptions then supplies both fingerprints, and a Bind
 * message with the right MAC over them completes it. Handlers return a HostAuthStep, which
 * apply_host_auth_step sends and turns into the shared flag. Each ending goes through finish,
 * which wipes the key. Attempts are counted in a limiter that exchanges share by default.
 */
#include "core/viewer_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <new>

#include "base/log.h"

namespace tarvo {

namespace {

// ---------------------------------------------------------------------------
// Decoding helpers

// Turns an early end of data inside a variant's fields into the error that
// names the variant; other field errors (a bad bool byte) pass unchanged.
Error field_error(const Error& e, std::string_view variant, int fields) {
  // The early end is recognised by its message text. A Challenge cut short inside its salt is
  // reported as "struct variant AuthMsg::Challenge with 2 elements", with the original message as
  // the cause.
  if (e.message() != decode_eof_error().message()) return e;
  std::string text = "struct variant AuthMsg::";
  text += variant;
  text += " with ";
  text += std::to_string(fields);
  text += fields == 1 ? " element" : " elements";
  return Error(std::move(text)).caused_by(e.message());
}

// Expands to several statements and returns from the enclosing function on error, so it needs a
// braced block around it. The line number makes the temporary's name unique, which allows one use
// per source line.
#define TARVO_AUTH_FIELD(lhs, expr, variant, fields)            \
  auto TARVO_CONCAT_(auth_f_, __LINE__) = (expr);               \
  if (!TARVO_CONCAT_(auth_f_, __LINE__).has_value())            \
    return field_error(TARVO_CONCAT_(auth_f_, __LINE__).error(), variant, fields); \
  lhs = std::move(*TARVO_CONCAT_(auth_f_, __LINE__))

// ---------------------------------------------------------------------------
// Unicode white space at the ends of a text

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point encoded at s[i..]; nullopt for an invalid sequence. `len`
// receives its length in bytes.
std::optional<uint32_t> decode_utf8_at(std::string_view s, size_t i, size_t& len) {
  // The caller must ensure i < s.size(). `len` is written only on success.
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) {
    len = 1;
    return c0;
  }
  size_t n;
  uint32_t cp;
  uint32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    n = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    n = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, values past Unicode's end and surrogates. The bytes C0 A0 would decode
  // to 0x20 and pass for a space, but that is below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  len = n;
  return cp;
}

// Trimming stops at the first invalid sequence on either side, so malformed bytes stay in the
// result.
std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    auto cp = decode_utf8_at(s, begin, len);
    if (!cp || !is_white_space(*cp)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // The start of the last character: step back over continuation bytes.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    auto cp = decode_utf8_at(s, start, len);
    // The decoded character must end exactly at `end`. For a space followed by a stray 0x80, the
    // step back lands on the space with length 1, which leaves the stray byte unexplained, so
    // trimming stops.
    if (!cp || start + len != end || !is_white_space(*cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// SRP helpers

using srp::BigInt;

Bytes digest_bytes(const srp::Digest& d) { return Bytes(d.begin(), d.end()); }

// A plain fill before clear() could be optimised away as a dead store, which OPENSSL_cleanse
// prevents. It must run first, because clear() sets the size to zero and leaves nothing to
// address.
void cleanse(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

HostAuthStep reply(const AuthMsg& msg) {
  HostAuthStep s;
  s.replies.push_back(encode_auth_msg(msg));
  return s;
}

// Too many attempts and a failed proof both get this same Verdict with an empty proof, so the
// message does not tell the viewer which it was.
HostAuthStep refuse() { return reply(AuthMsg::Verdict{false, {}}); }

}  // namespace

// ---------------------------------------------------------------------------
// Messages

size_t auth_msg_size(const AuthMsg& msg) {
  // The fields counted here mirror those encode_auth_msg writes; a change to one needs the same
  // change in the other.
  EncodedSize s;
  s.variant();
  std::visit(overloaded{
                 [&](const AuthMsg::Hello& m) { s.bytes(m.client_public); },
                 [&](const AuthMsg::Challenge& m) { s.bytes(m.salt).bytes(m.server_public); },
                 [&](const AuthMsg::Proof& m) { s.bytes(m.client_proof); },
                 [&](const AuthMsg::Verdict& m) { s.fixed(kWireBool).bytes(m.server_proof); },
                 [&](const AuthMsg::Bind& m) { s.bytes(m.mac); },
             },
             msg.value);
  return s;
}

Bytes encode_auth_msg(const AuthMsg& msg) {
  BinaryWriter w(auth_msg_size(msg));
  w.write_variant(msg.index());
  std::visit(overloaded{
                 [&](const AuthMsg::Hello& m) { w.write_bytes(m.client_public); },
                 [&](const AuthMsg::Challenge& m) { w.write_bytes(m.salt).write_bytes(m.server_public); },
                 [&](const AuthMsg::Proof& m) { w.write_bytes(m.client_proof); },
                 [&](const AuthMsg::Verdict& m) { w.write_bool(m.granted).write_bytes(m.server_proof); },
                 [&](const AuthMsg::Bind& m) { w.write_bytes(m.mac); },
             },
             msg.value);
  return std::move(w).finish();
}

Result<AuthMsg> decode_auth_msg(ByteView data) {
  BinaryReader r(data);
  // The case numbers below must match the index() values that encode_auth_msg writes, so
  // reordering the message kinds changes the wire format.
  TARVO_TRY_ASSIGN(const uint32_t index, r.read_variant(AuthMsg::kVariants));
  switch (index) {
    case 0: {
      AuthMsg::Hello m;
      TARVO_AUTH_FIELD(m.client_public, r.read_bytes(), "Hello", 1);
      return AuthMsg(std::move(m));
    }
    case 1: {
      AuthMsg::Challenge m;
      TARVO_AUTH_FIELD(m.salt, r.read_bytes(), "Challenge", 2);
      TARVO_AUTH_FIELD(m.server_public, r.read_bytes(), "Challenge", 2);
      return AuthMsg(std::move(m));
    }
    case 2: {
      AuthMsg::Proof m;
      TARVO_AUTH_FIELD(m.client_proof, r.read_bytes(), "Proof", 1);
      return AuthMsg(std::move(m));
    }
    case 3: {
      AuthMsg::Verdict m;
      TARVO_AUTH_FIELD(m.granted, r.read_bool(), "Verdict", 2);
      TARVO_AUTH_FIELD(m.server_proof, r.read_bytes(), "Verdict", 2);
      return AuthMsg(std::move(m));
    }
    default: {
      AuthMsg::Bind m;
      TARVO_AUTH_FIELD(m.mac, r.read_bytes(), "Bind", 1);
      return AuthMsg(std::move(m));
    }
  }
}

// ---------------------------------------------------------------------------
// Channel binding

std::optional<std::string> sdp_sha256_fingerprint(std::string_view sdp) {
  constexpr std::string_view kAttr = "a=fingerprint:";
  size_t pos = 0;
  // A final line without a line feed is still read; `pos` is then set past the size to end the
  // loop. The first usable sha-256 line wins, wherever it stands in the text.
  while (pos <= sdp.size()) {
    const size_t lf = sdp.find('\n', pos);
    const bool last = lf == std::string_view::npos;
    std::string_view line = sdp.substr(pos, last ? std::string_view::npos : lf - pos);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = last ? sdp.size() + 1 : lf + 1;

    line = trim_unicode(line);
    if (!line.starts_with(kAttr)) continue;
    std::string_view rest = line.substr(kAttr.size());
    const size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) continue;
    if (!ascii_iequal(rest.substr(0, sp), "sha-256")) continue;
    std::string value(trim_unicode(rest.substr(sp + 1)));
    // The value goes into a MAC byte by byte, so both ends must agree on letter case.
    // "a=fingerprint:SHA-256 AB:CD" yields "ab:cd".
    for (char& c : value)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return value;
  }
  return std::nullopt;
}

std::optional<FingerprintPair> dtls_fingerprint_pair(const std::optional<SdpDescription>& local,
                                                     const std::optional<SdpDescription>& remote) {
  if (!local || !remote) return std::nullopt;
  auto local_fp = sdp_sha256_fingerprint(local->sdp);
  auto remote_fp = sdp_sha256_fingerprint(remote->sdp);
  if (!local_fp || !remote_fp) return std::nullopt;
  // The offer's fingerprint comes first whichever side made the offer. Host and viewer see local
  // and remote swapped, yet both arrive at the same pair, as the MAC requires.
  if (local->type == "offer") return FingerprintPair{std::move(*local_fp), std::move(*remote_fp)};
  return FingerprintPair{std::move(*remote_fp), std::move(*local_fp)};
}

// The MAC is HMAC-SHA256 over label, role, first, '|' and second. The role separates the viewer's
// MAC from the host's over the same pair, and the bar keeps "ab", "c" distinct from "a", "bc".
Mac binding_mac(ByteView key, std::string_view role, std::string_view first, std::string_view second) {
  constexpr std::string_view kLabel = "tarvo-bind/1";
  Bytes message;
  message.reserve(kLabel.size() + role.size() + first.size() + 1 + second.size());
  auto put = [&](std::string_view s) { message.insert(message.end(), s.begin(), s.end()); };
  put(kLabel);
  put(role);
  put(first);
  message.push_back('|');
  put(second);

  Mac out{};
  unsigned int len = 0;
  static const uint8_t kNoKey = 0;
  // data() of an empty view may be null, so an empty key is passed as a valid pointer with length
  // 0.
  const uint8_t* k = key.empty() ? &kNoKey : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), message.data(), message.size(), out.data(), &len) ==
          nullptr ||
      len != out.size())
    throw std::bad_alloc();
  return out;
}

bool verify_binding_mac(ByteView key, std::string_view role, std::string_view first, std::string_view second,
                        ByteView mac) {
  // The length is no secret and is checked plainly; the contents are compared in constant time.
  if (mac.size() != 32) return false;
  const Mac expected = binding_mac(key, role, first, second);
  return srp::equal_const_time(expected, mac);
}

// ---------------------------------------------------------------------------
// Attempt limit

bool AuthAttemptLimiter::try_acquire(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // An attempt aged exactly kWindow is already dropped. One stamped later than `now` is kept:
  // callers read the clock before taking the lock, so stamps can arrive out of order.
  auto old = [&](Clock::time_point t) { return t <= now && now - t >= kWindow; };
  attempts_.erase(std::remove_if(attempts_.begin(), attempts_.end(), old), attempts_.end());
  // A refused attempt is not recorded, so repeated tries during a full window do not prolong it.
  if (attempts_.size() >= kMaxAttempts) return false;
  attempts_.push_back(now);
  return true;
}

size_t AuthAttemptLimiter::size() const {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

void AuthAttemptLimiter::clear() {
  std::lock_guard lock(mu_);
  attempts_.clear();
}

// Exchanges that name no limiter share this one, so the limit counts across connections and not
// per connection.
AuthAttemptLimiter& auth_attempts() {
  static AuthAttemptLimiter* limiter = new AuthAttemptLimiter();  // lives until the process ends
  return *limiter;
}

// ---------------------------------------------------------------------------
// SRP host exchange

Bytes srp_server_secret() {
  Bytes b(64);
  srp::random_bytes(b);
  return b;
}

void finish_host_auth(std::atomic<bool>& authenticated) {
  authenticated.store(true, std::memory_order_seq_cst);
  log::info(kHostAuthTarget, kLogAuthenticated);
}

void apply_host_auth_step(const HostAuthStep& step, const std::function<void(const Bytes&)>& send,
                          std::atomic<bool>& authenticated) {
  // Replies are handed to `send` before the flag is set, so the host's Bind goes ahead of whatever
  // other code sends once it sees the flag.
  for (const auto& r : step.replies) send(r);
  if (step.authenticate) finish_host_auth(authenticated);
}

// Empty options get their defaults here, so the handlers call them without checking. A limiter
// passed in is held by pointer and must outlive the exchange.
HostAuthExchange::HostAuthExchange(Bytes salt, Bytes verifier, HostAuthOptions options)
    : salt_(std::move(salt)), verifier_(std::move(verifier)), opts_(std::move(options)) {
  if (opts_.limiter == nullptr) opts_.limiter = &auth_attempts();
  if (!opts_.server_secret) opts_.server_secret = srp_server_secret;
  if (!opts_.clock) opts_.clock = [] { return Clock::now(); };
  if (!opts_.secret_mod_exp) opts_.secret_mod_exp = srp::mod_exp_secret;
}

// finish leaves the verifier in place, so it is wiped here, along with the key of an exchange
// dropped before its end.
HostAuthExchange::~HostAuthExchange() {
  cleanse(key_);
  cleanse(verifier_);
}

HostAuthExchange::Clock::time_point HostAuthExchange::now() const { return opts_.clock(); }

// After this the state is Done, in which later messages, descriptions and timeouts change nothing.
// Whatever still needs key_ must be computed before the call.
void HostAuthExchange::finish(HostAuthOutcome outcome) {
  state_ = HostAuthState::Done;
  outcome_ = outcome;
  held_.reset();
  // b and S are of no further use; the key goes once the binding is settled.
  b_ = BigInt();
  cleanse(key_);
}

HostAuthStep HostAuthExchange::on_bytes(ByteView data) {
  auto msg = decode_auth_msg(data);
  // Bytes that do not decode are ignored and leave the state as it was, while a decoded message of
  // the wrong kind can end the exchange.
  if (!msg) return {};
  return on_message(*msg);
}

HostAuthStep HostAuthExchange::on_message(const AuthMsg& msg) {
  switch (state_) {
    case HostAuthState::WaitingHello:
      if (const auto* hello = msg.get_if<AuthMsg::Hello>()) return on_hello(*hello);
      // A message out of turn ends the exchange silently, with no Verdict and no log line.
      finish(HostAuthOutcome::Abandoned);
      return {};
    case HostAuthState::WaitingProof:
      if (const auto* proof = msg.get_if<AuthMsg::Proof>()) return on_proof(*proof);
      finish(HostAuthOutcome::Abandoned);
      return {};
    case HostAuthState::NeedDescriptions:
      // Waits its turn, as in a queue: only the first one can matter.
      if (!held_) held_ = msg;
      return {};
    case HostAuthState::WaitingBind:
      return on_bind_message(msg);
    case HostAuthState::Done:
      return {};
  }
  return {};
}

HostAuthStep HostAuthExchange::on_hello(const AuthMsg::Hello& hello) {
  // The attempt is spent at Hello, before the costly exponentiation, and counts whether or not a
  // proof follows.
  if (!opts_.limiter->try_acquire(now())) {
    log::warn(kHostAuthTarget, kLogTooManyAttempts);
    finish(HostAuthOutcome::TooManyAttempts);
    return refuse();
  }

  Bytes secret = opts_.server_secret();
  b_ = BigInt::from_bytes(secret);
  cleanse(secret);

  const BigInt& n = srp::group_n();
  v_ = BigInt::from_bytes(verifier_);
  // B = k*v + g^b (mod N).
  big_b_ = srp::mod_add(srp::mod_mul(srp::srp_k(), v_, n), opts_.secret_mod_exp(srp::group_g(), b_, n), n);
  // A is stored as received and tested only in on_proof, so a Hello with an unusable A still gets
  // a Challenge.
  client_public_ = hello.client_public;
  state_ = HostAuthState::WaitingProof;
  return reply(AuthMsg::Challenge{salt_, big_b_.bytes()});
}

HostAuthStep HostAuthExchange::on_proof(const AuthMsg::Proof& proof) {
  const BigInt& n = srp::group_n();
  const BigInt a = BigInt::from_bytes(client_public_);
  // A = 0 (mod N) would force S = 0 whatever the password; so would a verifier
  // that is 0 mod N (a damaged configuration), and then anyone could prove.
  const bool usable = !srp::mod(a, n).is_zero() && !srp::mod(v_, n).is_zero();

  bool accepted = false;
  Bytes m2;
  if (usable) {
    // The hashes use A as re-encoded from the number, not the bytes received, so the viewer must
    // hash that same encoding.
    const Bytes a_bytes = a.bytes();
    const Bytes b_bytes = big_b_.bytes();
    const BigInt u = BigInt::from_bytes(srp::Sha256().update(a_bytes).update(b_bytes).finish());
    // S = (A * v^u)^b (mod N); u is public, b is not.
    const BigInt base = srp::mod_mul(a, srp::mod_exp(v_, u, n), n);
    // Toy numbers: with N = 23, g = 5, viewer secret 6, b = 4, password exponent 3 and u = 2, A is
    // 8, v is 10, the base is 8 * 10^2 mod 23 = 18 and S is 18^4 mod 23 = 4. The viewer reaches
    // the same 4 as (g^b)^(6 + 2*3) = 4^12 mod 23.
    const BigInt s = opts_.secret_mod_exp(base, b_, n);
    Bytes s_bytes = s.bytes();
    const srp::Digest m1 = srp::Sha256().update(a_bytes).update(b_bytes).update(s_bytes).finish();
    accepted = proof.client_proof.size() == m1.size() && srp::equal_const_time(m1, proof.client_proof);
    if (accepted) {
      // This second hash shows the viewer that the host knows S too; it is computed only once the
      // viewer's own proof has matched.
      m2 = digest_bytes(srp::Sha256().update(a_bytes).update(m1).update(s_bytes).finish());
      // S itself becomes the MAC key for the binding step. Moving it avoids a second copy that
      // would need wiping.
      key_ = std::move(s_bytes);
    } else {
      cleanse(s_bytes);
    }
  }

  // Unusable numbers and a wrong proof share this path, with the same log line, outcome and reply.
  if (!accepted) {
    log::warn(kHostAuthTarget, kLogSrpFailed);
    finish(HostAuthOutcome::ProofFailed);
    return refuse();
  }
  log::info(kHostAuthTarget, kLogSrpOk);
  b_ = BigInt();
  state_ = HostAuthState::NeedDescriptions;
  return reply(AuthMsg::Verdict{true, std::move(m2)});
}

HostAuthStep HostAuthExchange::on_descriptions(const std::optional<SdpDescription>& local,
                                               const std::optional<SdpDescription>& remote) {
  // A call before the proof has been accepted has no effect, so the caller must wait for this
  // state. The first call in it is decisive: missing fingerprints end the exchange.
  if (state_ != HostAuthState::NeedDescriptions) return {};
  // Without a local description the remote one does not matter.
  pair_ = local ? dtls_fingerprint_pair(local, remote) : std::nullopt;
  if (!pair_) {
    log::warn(kHostAuthTarget, kLogNoFingerprints);
    finish(HostAuthOutcome::NoFingerprints);
    return {};
  }
  // The time limit runs from here, not from the Verdict, so waiting for descriptions does not use
  // up the viewer's time.
  bind_deadline_ = now() + kBindTimeout;
  state_ = HostAuthState::WaitingBind;
  // A held message is judged now as if it had just arrived. on_bind_message ends the exchange in
  // every case, so an earlier closing of the queue no longer matters on this path.
  if (held_) {
    AuthMsg msg = std::move(*held_);
    held_.reset();
    return on_bind_message(msg);
  }
  // With nothing held and the queue closed, no Bind can come any more, so this ends as NotBound
  // without waiting for the timeout.
  if (closed_while_held_) on_queue_closed();
  return {};
}

void HostAuthExchange::on_peer_gone() {
  if (state_ == HostAuthState::NeedDescriptions) finish(HostAuthOutcome::PeerGone);
}

void HostAuthExchange::on_queue_closed() {
  switch (state_) {
    case HostAuthState::WaitingHello:
    case HostAuthState::WaitingProof:
      finish(HostAuthOutcome::Abandoned);
      break;
    case HostAuthState::NeedDescriptions:
      // The closing is only noted, because a message already held can still complete the exchange
      // once the descriptions arrive.
      closed_while_held_ = true;
      break;
    case HostAuthState::WaitingBind:
      log::warn(kHostAuthTarget, kLogNotBound);
      finish(HostAuthOutcome::NotBound);
      break;
    case HostAuthState::Done:
      break;
  }
}

void HostAuthExchange::on_bind_timeout() {
  // A timer that fires after the binding was settled finds another state and does nothing.
  if (state_ != HostAuthState::WaitingBind) return;
  log::warn(kHostAuthTarget, kLogNotBound);
  finish(HostAuthOutcome::NotBound);
}

HostAuthStep HostAuthExchange::on_bind_message(const AuthMsg& msg) {
  const auto* bind = msg.get_if<AuthMsg::Bind>();
  // The deadline is tested here as well as by on_bind_timeout, so a late Bind is refused even when
  // the timer has not fired yet.
  if (bind == nullptr || (bind_deadline_ && now() >= *bind_deadline_)) {
    log::warn(kHostAuthTarget, kLogNotBound);
    finish(HostAuthOutcome::NotBound);
    return {};
  }
  // The viewer's MAC covers the fingerprints it saw. If the two ends saw different certificates,
  // the pairs differ and the MAC does not match, even with the right password.
  if (!verify_binding_mac(key_, kBindRoleViewer, pair_->first, pair_->second, bind->mac)) {
    log::warn(kHostAuthTarget, kLogBindInvalid);
    finish(HostAuthOutcome::BindInvalid);
    return {};
  }
  // Computed before finish, which wipes key_; afterwards the MAC would be made with an empty key.
  const Mac mine = binding_mac(key_, kBindRoleHost, pair_->first, pair_->second);
  finish(HostAuthOutcome::Authenticated);
  HostAuthStep step = reply(AuthMsg::Bind{Bytes(mine.begin(), mine.end())});
  step.authenticate = true;
  return step;
}

}  // namespace tarvo
