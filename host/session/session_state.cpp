#include "host/session/session_state.h"

#include <sodium.h>

#include <cstring>

#include "base/log.h"
#include "host/session/session.h"

namespace tarvo {
namespace {

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

// The current-session slot and the operator name: two items, two mutexes,
// never held together.
struct CurrentSession {
  std::mutex mu;
  std::shared_ptr<Notify> notify;
};

struct SessionOperator {
  std::mutex mu;
  std::optional<std::string> name;
  // The cancel notification of the session that stored `name` (alive until
  // that session's teardown, which resets this when it still matches); the
  // teardown of any other session leaves the name alone.
  const Notify* owner = nullptr;
};

CurrentSession& current_session_item() {
  static CurrentSession item;
  return item;
}

SessionOperator& session_operator_item() {
  static SessionOperator item;
  return item;
}

}  // namespace

// ---- Session registry ---------------------------------------------------------

size_t SessionRegistry::KeyedHash::operator()(std::string_view s) const {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(s.data()), s.size(), key.data());
  uint64_t h = 0;
  std::memcpy(&h, out, sizeof h);
  return static_cast<size_t>(h);
}

SessionRegistry::KeyedHash SessionRegistry::random_keyed_hash() {
  KeyedHash keyed;
  // Without libsodium's generator the map still works, only with a fixed key.
  if (sodium_init() >= 0) randombytes_buf(keyed.key.data(), keyed.key.size());
  return keyed;
}

SessionRegistry::SessionRegistry()
    : map_(16, random_keyed_hash(), TransparentEq{}),
      unknown_warnings_(std::make_unique<LogThrottle>(kUnknownSessionLogInterval)) {}

void SessionRegistry::set_warning_clock(LogThrottle::Clock clock) {
  auto fresh = std::make_unique<LogThrottle>(kUnknownSessionLogInterval, std::move(clock));
  std::lock_guard lock(mu_);
  unknown_warnings_ = std::move(fresh);
}

SessionRegistry& SessionRegistry::instance() {
  static SessionRegistry registry;
  return registry;
}

SignalInbox SessionRegistry::register_session(std::string_view session_id) {
  auto [tx, rx] = async_queue<SignalPayload>();
  SignalInboxSender replaced;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(session_id);
    if (it == map_.end()) {
      map_.emplace(std::string(session_id), std::move(tx));
    } else {
      replaced = std::move(it->second);
      it->second = std::move(tx);
    }
  }
  // `replaced` goes here: the earlier inbox closes once no other sender is left.
  return std::move(rx);
}

bool SessionRegistry::route(std::string_view session_id, SignalPayload payload) {
  std::lock_guard lock(mu_);
  auto it = map_.find(session_id);
  if (it == map_.end()) {
    if (auto left_out = unknown_warnings_->admit()) {
      log::warn("tarvo_host::session_host", "signal para sesión desconocida",
                {{"session", std::string(session_id)}, {"suprimidos", *left_out}});
    }
    return false;
  }
  // A session that has already ended drops it without a word.
  return it->second.push(std::move(payload));
}

bool SessionRegistry::contains(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  return map_.find(session_id) != map_.end();
}

bool SessionRegistry::remove_own(std::string_view session_id, const SignalInbox& own_inbox) {
  SignalInboxSender removed;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(session_id);
    if (it == map_.end() || !it->second.feeds(own_inbox)) return false;
    removed = std::move(it->second);
    map_.erase(it);
  }
  return true;
}

size_t SessionRegistry::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

SignalInbox signal_inbox_registry(std::string_view session_id) {
  return SessionRegistry::instance().register_session(session_id);
}

void route_signal_to_session(std::string_view session_id, SignalPayload payload) {
  SessionRegistry::instance().route(session_id, std::move(payload));
}

bool session_registered(std::string_view session_id) { return SessionRegistry::instance().contains(session_id); }

// ---- Current session, operator, active count ------------------------------------

std::atomic<uint64_t>& active_sessions() {
  static std::atomic<uint64_t> count{0};
  return count;
}

std::optional<std::string> session_operator() {
  auto& item = session_operator_item();
  std::lock_guard lock(item.mu);
  return item.name;
}

std::shared_ptr<Notify> current_session() {
  auto& item = current_session_item();
  std::lock_guard lock(item.mu);
  return item.notify;
}

SessionSlot accept_session(std::optional<std::string> operator_name) {
  // The notification exists before anything is published so the operator
  // name can be tagged with its owner.
  auto mine = make_notify();
  active_sessions().fetch_add(1);
  {
    auto& op = session_operator_item();
    std::optional<std::string> previous;
    std::lock_guard lock(op.mu);
    previous = std::exchange(op.name, std::move(operator_name));
    op.owner = mine.get();
  }
  std::shared_ptr<Notify> previous;
  {
    auto& cur = current_session_item();
    std::lock_guard lock(cur.mu);
    previous = std::exchange(cur.notify, mine);
  }
  // The previous session ends at its next wait: at once if it waits, else
  // as soon as it starts to. Latched, not a single permit: a wait of its
  // that loses a race to a stack call would take the permit with it, and
  // the replaced session would never end.
  if (previous) previous->latch();
  return SessionSlot(std::move(mine));
}

void clear_session_slot(const std::shared_ptr<Notify>& own) {
  active_sessions().fetch_sub(1);
  auto& op = session_operator_item();
  std::optional<std::string> dropped;
  std::lock_guard lock(op.mu);
  if (op.owner == own.get()) {
    dropped = std::exchange(op.name, std::nullopt);
    op.owner = nullptr;
  }
}

SessionSlot& SessionSlot::operator=(SessionSlot&& o) noexcept {
  if (this != &o) {
    release();
    cancel_ = std::move(o.cancel_);
  }
  return *this;
}

void SessionSlot::release() {
  if (!cancel_) return;
  clear_session_slot(cancel_);
  cancel_.reset();
}

// ---- The unattended session task ------------------------------------------------------

asio::awaitable<void> incoming_session_task(SessionParams params, SessionOptions options) {
  Status st = co_await run_session(std::move(params), std::move(options));
  if (!st) log::error("tarvo_host", "sesión entrante falló", {{"error", st.error().display()}});
}

}  // namespace tarvo
