#pragma once
// Process-wide session state: the registry that routes signalling payloads to
// sessions by ID, the current-session slot through which a newer session ends
// the one in progress, the operator's name and the count of active sessions
// (shown by the support window).
//
// Every item is created on its first use, exactly once even when several
// threads reach it together (function-local statics), and lives until the
// process ends. Each mutex is held for one short step and never together with
// another one.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log_throttle.h"
#include "core/async.h"
#include "host/session/session.h"
#include "proto/messages.h"

namespace tarvo {

using SignalInbox = AsyncReceiver<SignalPayload>;
using SignalInboxSender = AsyncSender<SignalPayload>;

// ---- Session registry ---------------------------------------------------------

// How often at most the registry warns of signals for unknown sessions: a
// server can send them at will.
inline constexpr std::chrono::seconds kUnknownSessionLogInterval{3};

// Session ID -> sending end of that session's signal inbox. The map uses
// keyed hashing with a key drawn at random when the registry is created.
class SessionRegistry {
 public:
  static SessionRegistry& instance();

  // A new inbox for `session_id`; an earlier entry under the same ID is
  // replaced, and its inbox closes once no other sending end remains.
  SignalInbox register_session(std::string_view session_id);

  // Pushes the payload into the session's inbox. A registered session whose
  // inbox has no receiving end any more drops it silently; an ID that is not
  // registered logs "signal para sesión desconocida" (fields `session` and
  // `suprimidos`, the count left out before), at most once per
  // kUnknownSessionLogInterval. False when not delivered.
  bool route(std::string_view session_id, SignalPayload payload);

  // The clock of that warning's interval, which starts afresh (tests drive
  // it); none: the steady clock.
  void set_warning_clock(LogThrottle::Clock clock);

  bool contains(std::string_view session_id) const;

  // Removes the entry of `session_id` only while it still feeds `own_inbox`:
  // a session that ends after the server announced its ID again must not take
  // the newer session's inbox with it. True when removed.
  bool remove_own(std::string_view session_id, const SignalInbox& own_inbox);

  size_t size() const;

 private:
  SessionRegistry();
  // SipHash-2-4 under a per-process random key.
  struct KeyedHash {
    using is_transparent = void;
    std::array<uint8_t, 16> key{};
    size_t operator()(std::string_view s) const;
  };
  struct TransparentEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  static KeyedHash random_keyed_hash();

  mutable std::mutex mu_;
  std::unordered_map<std::string, SignalInboxSender, KeyedHash, TransparentEq> map_;
  std::unique_ptr<LogThrottle> unknown_warnings_;  // guarded by mu_
};

// Called for each `incoming`, before the session's task starts.
SignalInbox signal_inbox_registry(std::string_view session_id);
// Called for each `signal`, in arrival order.
void route_signal_to_session(std::string_view session_id, SignalPayload payload);
// Whether `session_id` is still registered (the metrics loop stops when not).
bool session_registered(std::string_view session_id);

// ---- Current session, operator, active count ------------------------------------

// The count of accepted sessions that have not torn down yet.
std::atomic<uint64_t>& active_sessions();

// A copy of the operator name of the session in progress (none when the
// capability check granted access without a name, or when no session runs).
std::optional<std::string> session_operator();

// The cancel notification of the session accepted last (never emptied once set).
std::shared_ptr<Notify> current_session();

// What a session holds from its accept step to its teardown. Destroying it
// runs clear_session_slot exactly once, so every way out of the session tears
// it down: a normal end, an error, and the task being destroyed before its end.
class SessionSlot {
 public:
  SessionSlot() = default;
  SessionSlot(SessionSlot&& o) noexcept : cancel_(std::move(o.cancel_)) {}
  SessionSlot& operator=(SessionSlot&& o) noexcept;
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;
  ~SessionSlot() { release(); }

  // The session's own cancel notification: fires when a newer session takes over.
  const std::shared_ptr<Notify>& cancel() const { return cancel_; }
  bool held() const { return cancel_ != nullptr; }
  // Tears down now (once); later calls and the destructor do nothing.
  void release();

 private:
  friend SessionSlot accept_session(std::optional<std::string> operator_name);
  explicit SessionSlot(std::shared_ptr<Notify> cancel) : cancel_(std::move(cancel)) {}
  std::shared_ptr<Notify> cancel_;
};

// The accept step of a session whose capability check passed: active count
// + 1; the operator name stored (as this session's); a new cancel
// notification swapped into current_session; the previous one latched after
// the lock is released, so that it stays given however its session's waits
// race.
SessionSlot accept_session(std::optional<std::string> operator_name);

// The teardown of the session whose cancel notification is `own`: active
// count - 1; the operator name cleared only while it is still this session's,
// so a session ended by a newer one leaves the newer session's name in place.
void clear_session_slot(const std::shared_ptr<Notify>& own);

// ---- The unattended session task ------------------------------------------------------

// Runs run_session to its end and logs "sesión entrante falló" (target
// tarvo_host, field `error`) when it fails. Nobody awaits it.
asio::awaitable<void> incoming_session_task(SessionParams params, SessionOptions options = {});

}  // namespace tarvo
