// The libwebrtc implementation of rtc/rtc.h.
//
// Threading: every observer callback of the stack arrives on the factory's
// signalling thread. The stack's proxies run a call from that thread directly
// and marshal a call from any other thread onto it, waiting for the result.
// We never hold our own mutexes while calling into the stack, and the
// handlers are always called with no lock held.
//
// Destruction: an object registered with the stack (the observers) must not
// die inside one of the stack's callbacks, and must not die before the stack
// has forgotten it. So whatever is released on the signalling thread is
// released in a task of its own (posted), and observers live in the Impl
// objects, which outlive their registration.
#include "rtc/rtc.h"

#include <algorithm>
#include <vector>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "api/call/call_factory_interface.h"
#include "api/create_peerconnection_factory.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "base/log.h"
#include "rtc/internal.h"
#include "rtc/sctp_send_buffer.h"
#include "rtc_base/thread.h"

namespace tarvo::rtc {

namespace {

constexpr std::string_view kTarget = "tarvo_rtc";
// A stack operation that has not answered by then is treated as failed.
constexpr auto kCallTimeout = std::chrono::seconds(30);
// Received messages kept for the channels of one connection whose message
// handlers are not set yet, all of them together: a peer may open many
// channels, and what waits on each must not add up without limit.
constexpr size_t kPendingLimit = 4 * 1024 * 1024;

const char* const kFromHandler = "llamada bloqueante desde un handler de WebRTC";
const char* const kClosed = "la conexión WebRTC está cerrada";

template <class F>
void call_handler(std::string_view what, F&& f) {
  // The stack is built without exceptions: none may cross its frames.
  try {
    f();
  } catch (const std::exception& e) {
    log::error(kTarget, "un handler de WebRTC lanzó una excepción", {{"handler", what}, {"error", e.what()}});
  } catch (...) {
    log::error(kTarget, "un handler de WebRTC lanzó una excepción", {{"handler", what}, {"error", "desconocida"}});
  }
}

template <class T>
Result<T> wait_for(std::future<Result<T>>& fut, std::string_view call) {
  if (fut.wait_for(kCallTimeout) != std::future_status::ready) {
    return fail(call_error(call, "sin respuesta de la pila WebRTC"));
  }
  return fut.get();
}

Status wait_status(std::future<Status>& fut, std::string_view call) {
  if (fut.wait_for(kCallTimeout) != std::future_status::ready) {
    return fail(call_error(call, "sin respuesta de la pila WebRTC"));
  }
  return fut.get();
}

Error stack_error(std::string_view call, const ::webrtc::RTCError& e) {
  std::string m = e.message();
  if (m.empty()) m = ::webrtc::ToString(e.type());
  return call_error(call, m);
}

PeerState map_state(::webrtc::PeerConnectionInterface::PeerConnectionState s) {
  using S = ::webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew: return PeerState::New;
    case S::kConnecting: return PeerState::Connecting;
    case S::kConnected: return PeerState::Connected;
    case S::kDisconnected: return PeerState::Disconnected;
    case S::kFailed: return PeerState::Failed;
    case S::kClosed: return PeerState::Closed;
  }
  return PeerState::Failed;
}

ReadyState map_ready(::webrtc::DataChannelInterface::DataState s) {
  switch (s) {
    case ::webrtc::DataChannelInterface::kConnecting: return ReadyState::Connecting;
    case ::webrtc::DataChannelInterface::kOpen: return ReadyState::Open;
    case ::webrtc::DataChannelInterface::kClosing: return ReadyState::Closing;
    case ::webrtc::DataChannelInterface::kClosed: return ReadyState::Closed;
  }
  return ReadyState::Closed;
}

// The stack's internal type words ("local", "stun") in their standard form.
std::string_view candidate_type_word(const std::string& type) {
  if (type == "local") return "host";
  if (type == "stun") return "srflx";
  return type;  // "prflx", "relay"
}

std::string candidate_side_text(const ::cricket::Candidate& c) {
  return fmt::format("{} {} {}", c.protocol(), candidate_type_word(c.type()), c.address().ToString());
}

std::optional<Description> description_of(const ::webrtc::SessionDescriptionInterface* d) {
  if (d == nullptr) return std::nullopt;
  Description out;
  out.type = ::webrtc::SdpTypeToString(d->GetType());
  if (!d->ToString(&out.sdp)) return std::nullopt;
  return out;
}

class CreateObserver : public ::webrtc::CreateSessionDescriptionObserver {
 public:
  using Out = Result<std::unique_ptr<::webrtc::SessionDescriptionInterface>>;
  std::future<Out> future() { return promise_.get_future(); }
  void OnSuccess(::webrtc::SessionDescriptionInterface* desc) override {
    promise_.set_value(Out(std::unique_ptr<::webrtc::SessionDescriptionInterface>(desc)));
  }
  void OnFailure(::webrtc::RTCError error) override { promise_.set_value(fail(stack_error(call_, error))); }
  explicit CreateObserver(std::string call) : call_(std::move(call)) {}

 private:
  std::string call_;
  std::promise<Out> promise_;
};

class StatsObserver : public ::webrtc::RTCStatsCollectorCallback {
 public:
  using Report = ::rtc::scoped_refptr<const ::webrtc::RTCStatsReport>;
  std::future<Result<Report>> future() { return promise_.get_future(); }
  void OnStatsDelivered(const Report& report) override { promise_.set_value(Result<Report>(report)); }

 private:
  std::promise<Result<Report>> promise_;
};

// The selected pair of the first transport that has one, from a stats report.
std::optional<CandidatePair> pair_from_stats(const ::webrtc::RTCStatsReport& report) {
  auto candidate = [&](const ::webrtc::RTCStatsMember<std::string>& id) -> const ::webrtc::RTCIceCandidateStats* {
    if (!id.is_defined()) return nullptr;
    const ::webrtc::RTCStats* st = report.Get(*id);
    if (st == nullptr) return nullptr;
    const std::string_view type = st->type();
    if (type != ::webrtc::RTCLocalIceCandidateStats::kType && type != ::webrtc::RTCRemoteIceCandidateStats::kType) {
      return nullptr;
    }
    return static_cast<const ::webrtc::RTCIceCandidateStats*>(st);
  };
  auto text = [](const ::webrtc::RTCIceCandidateStats& c) {
    std::string address = c.address.is_defined() ? *c.address : (c.ip.is_defined() ? *c.ip : "?");
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    return fmt::format("{} {} {}:{}", c.protocol.is_defined() ? *c.protocol : "?",
                       c.candidate_type.is_defined() ? *c.candidate_type : "?", address,
                       c.port.is_defined() ? *c.port : 0);
  };
  for (const auto* transport : report.GetStatsOfType<::webrtc::RTCTransportStats>()) {
    if (!transport->selected_candidate_pair_id.is_defined()) continue;
    const ::webrtc::RTCStats* st = report.Get(*transport->selected_candidate_pair_id);
    if (st == nullptr || std::string_view(st->type()) != ::webrtc::RTCIceCandidatePairStats::kType) continue;
    const auto& pair = st->cast_to<::webrtc::RTCIceCandidatePairStats>();
    const auto* local = candidate(pair.local_candidate_id);
    const auto* remote = candidate(pair.remote_candidate_id);
    if (local == nullptr || remote == nullptr) continue;
    CandidatePair out;
    out.text = fmt::format("(local) {} <-> (remote) {}", text(*local), text(*remote));
    auto relay = [](const ::webrtc::RTCIceCandidateStats& c) {
      return c.candidate_type.is_defined() && *c.candidate_type == "relay";
    };
    out.relayed = relay(*local) || relay(*remote);
    return out;
  }
  return std::nullopt;
}

class SetLocalObserver : public ::webrtc::SetLocalDescriptionObserverInterface {
 public:
  std::future<Status> future() { return promise_.get_future(); }
  void OnSetLocalDescriptionComplete(::webrtc::RTCError error) override {
    promise_.set_value(error.ok() ? ok() : Status(stack_error("SetLocalDescription", error)));
  }

 private:
  std::promise<Status> promise_;
};

class SetRemoteObserver : public ::webrtc::SetRemoteDescriptionObserverInterface {
 public:
  std::future<Status> future() { return promise_.get_future(); }
  void OnSetRemoteDescriptionComplete(::webrtc::RTCError error) override {
    promise_.set_value(error.ok() ? ok() : Status(stack_error("SetRemoteDescription", error)));
  }

 private:
  std::promise<Status> promise_;
};

}  // namespace

std::string_view peer_state_name(PeerState state) {
  switch (state) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  return "?";
}

std::string_view ready_state_name(ReadyState state) {
  switch (state) {
    case ReadyState::Connecting: return "connecting";
    case ReadyState::Open: return "open";
    case ReadyState::Closing: return "closing";
    case ReadyState::Closed: return "closed";
  }
  return "?";
}

namespace internal {

size_t send_limit_for_remote_sdp(std::string_view sdp) {
  bool has_data_section = false;
  std::optional<uint64_t> announced;
  while (!sdp.empty()) {
    const size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.starts_with("m=application")) has_data_section = true;
    constexpr std::string_view kAttr = "a=max-message-size:";
    if (!announced && line.starts_with(kAttr)) {
      std::string_view digits = line.substr(kAttr.size());
      uint64_t v = 0;
      bool valid = !digits.empty();
      for (char c : digits) {
        if (c < '0' || c > '9') {
          valid = false;
          break;
        }
        v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<uint64_t>(c - '0');
      }
      if (valid) announced = v;
    }
  }
  if (!announced) return has_data_section ? 65536 : kMaxMessageSize;
  if (*announced == 0) return kMaxMessageSize;
  return static_cast<size_t>(std::min<uint64_t>(*announced, kMaxMessageSize));
}

}  // namespace internal

// ---------------------------------------------------------------- factory

struct FactoryCore {
  // The network thread is also the signalling thread. This build of the stack
  // keeps its debug checks, and with two separate threads one of them aborts
  // the process when a connection whose DTLS handshake failed (a peer with
  // the wrong certificate) is destroyed: a weak pointer checked on the network
  // thread is invalidated on the signalling thread. One thread for both is a
  // configuration the stack supports, and it saves a thread hop per message.
  std::unique_ptr<::rtc::Thread> network;
  std::unique_ptr<::rtc::Thread> worker;
  ::rtc::Thread* signaling = nullptr;  // == network
  ::rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> pcf;
  bool log_bridge = false;

  bool on_own_thread() const {
    return (network && network->IsCurrent()) || (worker && worker->IsCurrent());
  }

  // Runs `task` on the signalling thread after the current task.
  template <class F>
  void post(F&& task) {
    signaling->PostTask(std::forward<F>(task));
  }

  ~FactoryCore() {
    // Asked before the threads move into `shutdown`: afterwards no thread
    // would count as ours, and a stack thread would stop itself.
    const bool own_thread = on_own_thread();
    auto shutdown = [pcf = std::move(pcf), network = std::move(network), worker = std::move(worker),
                     bridge = log_bridge]() mutable {
      pcf = nullptr;  // its proxy releases it on the signalling thread
      if (worker) worker->Stop();
      if (network) network->Stop();
      worker.reset();
      network.reset();
      if (bridge) internal::release_log_bridge();
    };
    if (own_thread) {
      // The last reference went away on one of our own threads, which cannot
      // stop itself: a short-lived thread does it.
      std::thread(std::move(shutdown)).detach();
    } else {
      shutdown();
    }
  }
};

Factory::Factory(std::shared_ptr<FactoryCore> core) : core_(std::move(core)) {}
Factory::~Factory() = default;

Result<std::shared_ptr<Factory>> Factory::create() {
  auto core = std::make_shared<FactoryCore>();
  internal::acquire_log_bridge();
  core->log_bridge = true;

  core->network = ::rtc::Thread::CreateWithSocketServer();
  core->worker = ::rtc::Thread::Create();
  core->signaling = core->network.get();
  core->network->SetName("tarvo-rtc-net", nullptr);
  core->worker->SetName("tarvo-rtc-work", nullptr);
  if (!core->network->Start() || !core->worker->Start()) {
    return fail(Error("no se pudo iniciar WebRTC").caused_by("rtc::Thread::Start: failed to spawn thread"));
  }

  ::webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = core->network.get();
  deps.worker_thread = core->worker.get();
  deps.signaling_thread = core->signaling;
  deps.task_queue_factory = ::webrtc::CreateDefaultTaskQueueFactory();
  deps.call_factory = ::webrtc::CreateCallFactory();
  deps.sctp_factory = internal::make_sctp_transport_factory(core->network.get());
  // No media engine: the sessions carry data channels only, and every offer
  // is answered with its data section (media sections are rejected).
  core->pcf = ::webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!core->pcf) {
    return fail(Error("no se pudo iniciar WebRTC").caused_by("CreateModularPeerConnectionFactory: failed"));
  }

  ::webrtc::PeerConnectionFactoryInterface::Options options;
  // By default the stack ignores loopback interfaces; a viewer on the same
  // machine, and the tests in their private network namespace, need them.
  options.network_ignore_mask = 0;
  // Left at their defaults on purpose: disable_encryption = false keeps DTLS,
  // whose handshake checks the peer's certificate against the fingerprint in
  // the remote description; DTLS 1.2 at most.
  core->pcf->SetOptions(options);
  return std::make_shared<Factory>(std::move(core));
}

// ------------------------------------------------ channels of a connection

// The data channels of one connection that have not closed yet. The peer's
// SCTP association ending (its ABORT or SHUTDOWN, as when the viewer closes
// its connection) closes every channel at once, but this stack reports the
// connection failed only when ICE gives up, many seconds later. So a
// connection whose channels have all closed, one of them at least from the
// peer's side, counts as closed from then on (`on_closed_by_peer`).
struct ChannelTally {
  std::atomic<size_t> open{0};
  std::atomic<bool> peer_closed_one{false};
  // Set once, when the connection is made; called on the signalling thread.
  std::function<void()> on_closed_by_peer;

  void channel_closed(bool by_us) {
    if (!by_us) peer_closed_one.store(true);
    if (open.fetch_sub(1) == 1 && peer_closed_one.load() && on_closed_by_peer) on_closed_by_peer();
  }
};

// ----------------------------------------------------------- data channel

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
  using OpenFn = std::function<void()>;
  using MessageFn = std::function<void(std::vector<uint8_t>, bool)>;

  class Observer final : public ::webrtc::DataChannelObserver {
   public:
    std::weak_ptr<Impl> owner;
    void OnStateChange() override {
      if (auto self = owner.lock()) self->on_state_change();
    }
    void OnMessage(const ::webrtc::DataBuffer& buffer) override {
      if (auto self = owner.lock()) self->on_message(buffer);
    }
    void OnBufferedAmountChange(uint64_t /*sent_data_size*/) override {
      if (auto self = owner.lock()) self->refresh_buffered();
    }
  };

  std::shared_ptr<FactoryCore> core;
  std::shared_ptr<std::atomic<size_t>> max_size;
  // Bytes waiting for a handler on every channel of the connection.
  std::shared_ptr<std::atomic<size_t>> connection_pending;
  ::rtc::scoped_refptr<::webrtc::DataChannelInterface> dc;
  std::string label;
  Observer observer;

  std::mutex mu;
  std::shared_ptr<OpenFn> open_fn;       // guarded by mu
  std::shared_ptr<MessageFn> message_fn;  // guarded by mu
  std::shared_ptr<OpenFn> close_fn;       // guarded by mu
  std::vector<std::shared_ptr<OpenFn>> close_watchers;  // guarded by mu; kept when detached
  std::deque<std::pair<std::vector<uint8_t>, bool>> pending;  // guarded by mu
  size_t pending_bytes = 0;                                  // guarded by mu
  bool closed = false;    // guarded by mu: the closed state was seen
  bool detached = false;  // guarded by mu: the public handle is gone
  std::shared_ptr<Impl> keep_alive;  // guarded by mu: detached, not closed yet
  // The channel's buffered amount as last seen, kept here so that callers
  // sampling it every few milliseconds do not wake the signalling thread:
  // raised by each send before it is handed over, set to the stack's own
  // figure whenever the stack reports bytes sent and when the channel closes.
  // It can lag one message per sending thread behind the stack's figure.
  std::atomic<int64_t> buffered{0};
  // The state as last seen, for the same reason: loops ask for it on every
  // pass. The stack reports each change on the signalling thread before the
  // call that made it (open, close) returns.
  std::atomic<ReadyState> ready{ReadyState::Connecting};
  // Signalling thread only.
  bool open_fired = false;
  bool close_fired = false;
  // The connection's count of open channels; this channel counts out once.
  std::shared_ptr<ChannelTally> tally;
  // What the connection's SCTP socket has sent and not yet seen acknowledged,
  // part of what this channel's buffered amount reports: found once the
  // channel is open, when the connection's transport exists. The finder and
  // the figure's holder are the signalling thread's; the pointer is read
  // anywhere.
  std::function<std::shared_ptr<const internal::SctpInFlight>()> find_in_flight;
  std::shared_ptr<const internal::SctpInFlight> in_flight_holder;
  std::atomic<const internal::SctpInFlight*> in_flight{nullptr};
  bool counted_out = false;              // signalling thread
  std::atomic<bool> closed_by_us{false};  // close() was called on it

  // Called once, right after construction into a shared_ptr.
  void attach() {
    observer.owner = weak_from_this();
    dc->RegisterObserver(&observer);
    // The channel may have changed state before the observer was there.
    post_check();
  }

  void post_check() {
    core->post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_state_change();
    });
  }

  // Signalling thread.
  void find_connection_in_flight() {
    if (in_flight_holder || !find_in_flight) return;
    in_flight_holder = find_in_flight();
    in_flight.store(in_flight_holder.get());
  }

  // Signalling thread, where asking the stack is a plain call.
  void refresh_buffered() { buffered.store(static_cast<int64_t>(dc->buffered_amount())); }

  // A message larger than the channel takes is never passed to the stack
  // (it would close the channel): false, with a warning.
  bool fits(size_t bytes) const {
    const size_t max = max_size->load();
    if (bytes <= max) return true;
    log::warn(kTarget, "mensaje demasiado grande para el DataChannel: no se envía",
              {{"channel", label}, {"bytes", bytes}, {"max", max}});
    return false;
  }

  bool send(::webrtc::DataBuffer buffer) {
    const auto size = static_cast<int64_t>(buffer.size());
    buffered.fetch_add(size);
    if (dc->Send(buffer)) return true;
    buffered.store(static_cast<int64_t>(dc->buffered_amount()));
    return false;
  }

  // Signalling thread.
  void on_state_change() {
    const auto state = dc->state();
    ready.store(map_ready(state));
    if (state == ::webrtc::DataChannelInterface::kOpen) find_connection_in_flight();
    if (state == ::webrtc::DataChannelInterface::kOpen && !open_fired) {
      std::shared_ptr<OpenFn> fn;
      {
        std::lock_guard lock(mu);
        fn = std::move(open_fn);
      }
      if (fn) {
        open_fired = true;
        call_handler("open", [&] { (*fn)(); });
        release(std::move(fn));
      }
    }
    if (state == ::webrtc::DataChannelInterface::kClosed) {
      refresh_buffered();
      std::shared_ptr<OpenFn> open, close;
      std::shared_ptr<MessageFn> message;
      std::vector<std::shared_ptr<OpenFn>> watchers;
      std::deque<std::pair<std::vector<uint8_t>, bool>> dropped;
      {
        std::lock_guard lock(mu);
        closed = true;
        open = std::move(open_fn);
        message = std::move(message_fn);
        if (!close_fired) close = std::move(close_fn);
        watchers.swap(close_watchers);
        dropped.swap(pending);
        give_back_pending_locked();
      }
      if (close) {
        close_fired = true;
        call_handler("close", [&] { (*close)(); });
      }
      for (auto& w : watchers) {
        call_handler("close", [&] { (*w)(); });
        release(std::move(w));
      }
      release(std::move(open));
      release(std::move(message));
      release(std::move(close));
      finish_detached();
      count_out();
      return;
    }
    drain();
  }

  // Signalling thread: the closed state, seen once for the connection.
  void count_out() {
    if (counted_out || !tally) return;
    counted_out = true;
    tally->channel_closed(closed_by_us.load());
  }

  // Signalling thread.
  void on_message(const ::webrtc::DataBuffer& buffer) {
    std::vector<uint8_t> data(buffer.data.cdata(), buffer.data.cdata() + buffer.data.size());
    const bool is_text = !buffer.binary;
    std::shared_ptr<MessageFn> fn;
    std::deque<std::pair<std::vector<uint8_t>, bool>> earlier;
    {
      std::lock_guard lock(mu);
      if (!message_fn) {
        if (closed || detached) return;
        if (!reserve_pending(data.size())) {
          log::debug(kTarget, "mensaje descartado: el DataChannel no tiene handler", {{"channel", label}});
          return;
        }
        pending_bytes += data.size();
        pending.emplace_back(std::move(data), is_text);
        return;
      }
      fn = message_fn;
      earlier.swap(pending);
      give_back_pending_locked();
    }
    for (auto& [bytes, text] : earlier) call_handler("message", [&] { (*fn)(std::move(bytes), text); });
    call_handler("message", [&] { (*fn)(std::move(data), is_text); });
  }

  // Signalling thread: hands the messages that waited to a new handler.
  void drain() {
    std::shared_ptr<MessageFn> fn;
    std::deque<std::pair<std::vector<uint8_t>, bool>> earlier;
    {
      std::lock_guard lock(mu);
      if (!message_fn || pending.empty()) return;
      fn = message_fn;
      earlier.swap(pending);
      give_back_pending_locked();
    }
    for (auto& [bytes, text] : earlier) call_handler("message", [&] { (*fn)(std::move(bytes), text); });
  }

  // Takes room for `n` bytes from the connection's allowance.
  bool reserve_pending(size_t n) {
    size_t cur = connection_pending->load();
    do {
      if (n > kPendingLimit - std::min(cur, kPendingLimit)) return false;
    } while (!connection_pending->compare_exchange_weak(cur, cur + n));
    return true;
  }

  // With mu held: what this channel kept goes back to the connection.
  void give_back_pending_locked() {
    connection_pending->fetch_sub(pending_bytes);
    pending_bytes = 0;
  }

  // Drops a handler in a task of its own: what it captured may include
  // objects whose destruction must not run inside a stack callback.
  template <class T>
  void release(std::shared_ptr<T> fn) {
    if (fn) core->post([fn = std::move(fn)] {});
  }

  template <class T>
  void set(std::shared_ptr<T> DataChannel::Impl::*slot, std::shared_ptr<T> fn, bool fire_when_closed) {
    bool stored = false;
    {
      std::lock_guard lock(mu);
      if (!closed && !detached) {
        std::swap(this->*slot, fn);  // `fn` now holds the replaced handler
        stored = true;
      }
    }
    if (stored) {
      release(std::move(fn));
      post_check();
      return;
    }
    if constexpr (std::is_same_v<T, OpenFn>) {
      if (fn && fire_when_closed) {
        // Already closed: the new close handler runs now, on the signalling
        // thread.
        core->post([fn = std::move(fn)] { call_handler("close", [&] { (*fn)(); }); });
        return;
      }
    }
    release(std::move(fn));
  }

  // The public handle is gone: drop the handlers. The observer stays until
  // the channel closes and discards what arrives meanwhile; unregistered, the
  // stack would queue the messages and close the channel once 16 MiB wait.
  void detach() {
    std::shared_ptr<OpenFn> open, close;
    std::shared_ptr<MessageFn> message;
    bool unregister_now = false;
    {
      std::lock_guard lock(mu);
      detached = true;
      open = std::move(open_fn);
      message = std::move(message_fn);
      close = std::move(close_fn);
      pending.clear();
      give_back_pending_locked();
      if (closed) {
        unregister_now = true;
      } else {
        keep_alive = shared_from_this();
      }
    }
    if (core->signaling->IsCurrent()) {
      // Possibly inside one of this channel's own callbacks: later.
      core->post([self = shared_from_this(), unregister_now, open = std::move(open), message = std::move(message),
                  close = std::move(close)] {
        if (unregister_now) self->dc->UnregisterObserver();
      });
    } else if (unregister_now) {
      dc->UnregisterObserver();
    }
  }

  void add_close_watcher(std::shared_ptr<OpenFn> fn);

  // Signalling thread, once the channel is closed: a detached channel lets go.
  void finish_detached() {
    std::shared_ptr<Impl> self;
    {
      std::lock_guard lock(mu);
      self = std::move(keep_alive);
    }
    if (self) core->post([self = std::move(self)] { self->dc->UnregisterObserver(); });
  }
};

void DataChannel::Impl::add_close_watcher(std::shared_ptr<OpenFn> fn) {
  {
    std::lock_guard lock(mu);
    if (!closed) {
      close_watchers.push_back(std::move(fn));
      return;
    }
  }
  core->post([fn = std::move(fn)] { call_handler("close", [&] { (*fn)(); }); });
}

DataChannel::DataChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->attach(); }

DataChannel::~DataChannel() { impl_->detach(); }

const std::string& DataChannel::label() const { return impl_->label; }

void DataChannel::set_on_open(std::function<void()> handler) {
  impl_->set(&Impl::open_fn, handler ? std::make_shared<Impl::OpenFn>(std::move(handler)) : nullptr, false);
}

void DataChannel::set_on_message(std::function<void(std::vector<uint8_t>, bool)> handler) {
  impl_->set(&Impl::message_fn, handler ? std::make_shared<Impl::MessageFn>(std::move(handler)) : nullptr, false);
}

void DataChannel::set_on_close(std::function<void()> handler) {
  impl_->set(&Impl::close_fn, handler ? std::make_shared<Impl::OpenFn>(std::move(handler)) : nullptr, true);
}

void DataChannel::add_close_watcher(std::function<void()> handler) {
  if (handler) impl_->add_close_watcher(std::make_shared<Impl::OpenFn>(std::move(handler)));
}

size_t DataChannel::max_message_size() const { return impl_->max_size->load(); }

bool DataChannel::send(std::span<const uint8_t> data) {
  if (!impl_->fits(data.size())) return false;
  return impl_->send(::webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(data.data(), data.size()), true));
}

std::vector<bool> DataChannel::send_each(std::vector<std::vector<uint8_t>> messages) {
  std::vector<bool> sent(messages.size(), false);
  std::vector<std::pair<size_t, ::webrtc::DataBuffer>> buffers;
  buffers.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    std::vector<uint8_t> message = std::move(messages[i]);
    if (!impl_->fits(message.size())) continue;
    buffers.emplace_back(i, ::webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(message.data(), message.size()), true));
  }
  if (buffers.empty()) return sent;
  impl_->core->signaling->BlockingCall([&] {
    for (auto& [i, buffer] : buffers) {
      if (!impl_->send(std::move(buffer))) return;
      sent[i] = true;
    }
  });
  return sent;
}

void DataChannel::send_then(std::span<const uint8_t> data, std::function<void()> then) {
  std::optional<::webrtc::DataBuffer> buffer;
  if (impl_->fits(data.size())) buffer.emplace(::rtc::CopyOnWriteBuffer(data.data(), data.size()), true);
  // One task on the signalling thread, which also reports every arriving
  // message: nothing that came after the send is seen before `then` ran.
  impl_->core->post([impl = impl_, buffer = std::move(buffer), then = std::move(then)]() mutable {
    if (buffer) (void)impl->send(std::move(*buffer));
    if (then) then();
  });
}

bool DataChannel::send_text(std::string_view text) {
  if (!impl_->fits(text.size())) return false;
  return impl_->send(::webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(text.data(), text.size()), false));
}

uint64_t DataChannel::buffered_amount() const {
  const auto queued = static_cast<uint64_t>(std::max<int64_t>(impl_->buffered.load(), 0));
  const internal::SctpInFlight* in_flight = impl_->in_flight.load();
  return queued + (in_flight != nullptr ? in_flight->load() : 0);
}

ReadyState DataChannel::ready_state() const { return impl_->ready.load(); }

void DataChannel::close() {
  impl_->closed_by_us.store(true);
  impl_->dc->Close();
}

namespace {

std::shared_ptr<DataChannel> wrap_channel(const std::shared_ptr<FactoryCore>& core,
                                          const std::shared_ptr<std::atomic<size_t>>& max_size,
                                          const std::shared_ptr<std::atomic<size_t>>& connection_pending,
                                          const std::shared_ptr<ChannelTally>& tally,
                                          std::function<std::shared_ptr<const internal::SctpInFlight>()> find_in_flight,
                                          ::rtc::scoped_refptr<::webrtc::DataChannelInterface> dc) {
  tally->open.fetch_add(1);
  auto impl = std::make_unique<DataChannel::Impl>();
  impl->tally = tally;
  impl->find_in_flight = std::move(find_in_flight);
  impl->core = core;
  impl->max_size = max_size;
  impl->connection_pending = connection_pending;
  impl->label = dc->label();
  impl->ready.store(map_ready(dc->state()));
  impl->dc = std::move(dc);
  return std::make_shared<DataChannel>(std::move(impl));
}

}  // namespace

// -------------------------------------------------------- peer connection

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  using CandidateFn = std::function<void(std::optional<IceCandidate>)>;
  using StateFn = std::function<void(PeerState)>;
  using ChannelFn = std::function<void(std::shared_ptr<DataChannel>)>;

  class Observer final : public ::webrtc::PeerConnectionObserver {
   public:
    std::weak_ptr<Impl> owner;

    void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState) override {}

    void OnDataChannel(::rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) override {
      auto self = owner.lock();
      if (!self) return;
      auto wrapped = wrap_channel(self->core, self->max_size, self->pending, self->channels,
                                  self->in_flight_finder(), std::move(channel));
      auto fn = self->get(&Impl::channel_fn);
      if (fn) call_handler("data_channel", [&] { (*fn)(std::move(wrapped)); });
    }

    void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState state) override {
      if (state != ::webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
      auto self = owner.lock();
      if (!self) return;
      if (auto fn = self->get(&Impl::candidate_fn)) call_handler("ice_candidate", [&] { (*fn)(std::nullopt); });
    }

    void OnIceCandidate(const ::webrtc::IceCandidateInterface* candidate) override {
      auto self = owner.lock();
      if (!self || candidate == nullptr) return;
      IceCandidate c;
      if (!candidate->ToString(&c.candidate)) return;
      c.sdp_mid = candidate->sdp_mid();
      if (candidate->sdp_mline_index() >= 0 && candidate->sdp_mline_index() <= UINT16_MAX) {
        c.sdp_mline_index = static_cast<uint16_t>(candidate->sdp_mline_index());
      }
      if (auto fn = self->get(&Impl::candidate_fn)) call_handler("ice_candidate", [&] { (*fn)(std::move(c)); });
    }

    void OnConnectionChange(::webrtc::PeerConnectionInterface::PeerConnectionState state) override {
      auto self = owner.lock();
      if (!self) return;
      const PeerState s = map_state(state);
      if (self->state.load() == PeerState::Closed) return;
      self->state.store(s);
      if (auto fn = self->get(&Impl::state_fn)) call_handler("state", [&] { (*fn)(s); });
    }

    void OnIceSelectedCandidatePairChanged(const ::cricket::CandidatePairChangeEvent& event) override {
      auto self = owner.lock();
      if (!self) return;
      const auto& local = event.selected_candidate_pair.local_candidate();
      const auto& remote = event.selected_candidate_pair.remote_candidate();
      CandidatePair pair;
      pair.text = fmt::format("(local) {} <-> (remote) {}", candidate_side_text(local), candidate_side_text(remote));
      pair.relayed = local.type() == "relay" || remote.type() == "relay";
      std::lock_guard lock(self->mu);
      self->selected = std::move(pair);
    }
  };

  std::shared_ptr<FactoryCore> core;
  std::shared_ptr<std::atomic<size_t>> max_size = std::make_shared<std::atomic<size_t>>(kMaxMessageSize);
  // What the connection's channels keep for handlers not set yet.
  std::shared_ptr<std::atomic<size_t>> pending = std::make_shared<std::atomic<size_t>>(0);
  std::unique_ptr<Observer> observer = std::make_unique<Observer>();
  std::atomic<PeerState> state{PeerState::New};
  std::shared_ptr<ChannelTally> channels = std::make_shared<ChannelTally>();

  // Signalling thread: every channel closed, the peer's side among them (see
  // ChannelTally). Reported as closed, once, unless the stack got there first.
  void on_channels_closed_by_peer() {
    PeerState s = state.load();
    do {
      if (s == PeerState::Closed || s == PeerState::Failed) return;
    } while (!state.compare_exchange_weak(s, PeerState::Closed));
    if (auto fn = get(&Impl::state_fn)) call_handler("state", [&] { (*fn)(PeerState::Closed); });
  }

  // Network and signalling share one thread. A stats request leaves a task
  // for that thread behind it, and Close waits for that task's result: a
  // Close queued between the request and its task (from another thread)
  // would wait forever. Requests and Close are therefore queued one at a
  // time, so the request's task is always ahead of the Close.
  mutable std::mutex stats_or_close_mu;

  mutable std::mutex mu;
  ::rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc;  // guarded by mu; null once closed
  std::shared_ptr<CandidateFn> candidate_fn;                   // guarded by mu
  std::shared_ptr<StateFn> state_fn;                           // guarded by mu
  std::shared_ptr<ChannelFn> channel_fn;                       // guarded by mu
  std::optional<CandidatePair> selected;                       // guarded by mu

  template <class T>
  std::shared_ptr<T> get(std::shared_ptr<T> Impl::*slot) const {
    std::lock_guard lock(mu);
    return this->*slot;
  }

  template <class T>
  void set(std::shared_ptr<T> Impl::*slot, std::shared_ptr<T> fn) {
    {
      std::lock_guard lock(mu);
      if (pc) std::swap(this->*slot, fn);  // after close() nothing is kept
    }
    // `fn` (the old handler) is dropped here, outside the lock.
    if (fn && core->signaling->IsCurrent()) core->post([fn = std::move(fn)] {});
  }

  ::rtc::scoped_refptr<::webrtc::PeerConnectionInterface> get_pc() const {
    std::lock_guard lock(mu);
    return pc;
  }

  // For a channel of this connection: its SCTP transport's in-flight figure,
  // once the transport exists. Signalling thread.
  std::function<std::shared_ptr<const internal::SctpInFlight>()> in_flight_finder() {
    return [weak = weak_from_this()]() -> std::shared_ptr<const internal::SctpInFlight> {
      auto self = weak.lock();
      if (!self) return nullptr;
      auto p = self->get_pc();
      if (!p) return nullptr;
      return internal::sctp_in_flight(p->GetSctpTransport().get());
    };
  }

  // Common checks of the blocking calls.
  Result<::rtc::scoped_refptr<::webrtc::PeerConnectionInterface>> blocking_pc(std::string_view call) const {
    if (core->on_own_thread()) return fail(call_error(call, kFromHandler));
    auto p = get_pc();
    if (!p) return fail(call_error(call, kClosed));
    return p;
  }

  template <class Fn>
  auto on_signaling(Fn&& fn) const {
    return core->signaling->BlockingCall(std::forward<Fn>(fn));
  }

  void close() {
    ::rtc::scoped_refptr<::webrtc::PeerConnectionInterface> p;
    std::shared_ptr<CandidateFn> c;
    std::shared_ptr<StateFn> s;
    std::shared_ptr<ChannelFn> d;
    {
      std::lock_guard lock(mu);
      p = std::move(pc);
      c = std::move(candidate_fn);
      s = std::move(state_fn);
      d = std::move(channel_fn);
    }
    if (!p) return;
    state.store(PeerState::Closed);
    if (core->signaling->IsCurrent()) {
      // Inside a stack callback, possibly of this connection: close it right
      // after, from a thread of its own, since the close must wait for the
      // signalling thread (see stats_or_close_mu). The thread keeps the
      // observer (in this Impl) alive until then.
      std::thread([self = shared_from_this(), p = std::move(p), c = std::move(c), s = std::move(s),
                   d = std::move(d)]() mutable {
        {
          std::lock_guard queued(self->stats_or_close_mu);
          p->Close();
        }
        p = nullptr;
      }).detach();
      return;
    }
    {
      std::lock_guard queued(stats_or_close_mu);
      p->Close();
    }
    p = nullptr;  // the proxy destroys the connection on the signalling thread
  }
};

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() { impl_->close(); }

Result<std::shared_ptr<PeerConnection>> Factory::create_peer_connection(const std::vector<IceServer>& ice_servers) {
  if (core_->on_own_thread()) return fail(call_error("CreatePeerConnection", kFromHandler));
  ::webrtc::PeerConnectionInterface::RTCConfiguration config;
  // The stack checks its connections at its fast pace (every 48 ms) for as
  // long as any usable pair has had fewer than three checks, and a pair kept
  // as a backup is checked only every 25 s by default: a session with two
  // usable pairs (IPv4 and IPv6, say) woke the network thread 20 times a
  // second for over a minute. Checked every 2.5 s, a backup pair has its
  // three checks within seconds, and the pace drops to the stack's slow one.
  config.ice_backup_candidate_pair_ping_interval = 2500;
  for (const auto& s : ice_servers) {
    ::webrtc::PeerConnectionInterface::IceServer server;
    server.urls = s.urls;
    server.username = s.username.value_or("");
    server.password = s.credential.value_or("");
    config.servers.push_back(std::move(server));
  }
  auto impl = std::make_shared<PeerConnection::Impl>();
  impl->core = core_;
  impl->observer->owner = impl;
  impl->channels->on_closed_by_peer = [weak = std::weak_ptr<PeerConnection::Impl>(impl)] {
    if (auto self = weak.lock()) self->on_channels_closed_by_peer();
  };
  auto created = core_->pcf->CreatePeerConnectionOrError(
      config, ::webrtc::PeerConnectionDependencies(impl->observer.get()));
  if (!created.ok()) return fail(stack_error("CreatePeerConnection", created.error()));
  impl->pc = created.MoveValue();
  return std::make_shared<PeerConnection>(std::move(impl));
}

void PeerConnection::set_on_ice_candidate(std::function<void(std::optional<IceCandidate>)> handler) {
  impl_->set(&Impl::candidate_fn, handler ? std::make_shared<Impl::CandidateFn>(std::move(handler)) : nullptr);
}

void PeerConnection::set_on_state_change(std::function<void(PeerState)> handler) {
  impl_->set(&Impl::state_fn, handler ? std::make_shared<Impl::StateFn>(std::move(handler)) : nullptr);
}

void PeerConnection::set_on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  impl_->set(&Impl::channel_fn, handler ? std::make_shared<Impl::ChannelFn>(std::move(handler)) : nullptr);
}

Status PeerConnection::set_remote_description(std::string_view type, std::string_view sdp) {
  constexpr std::string_view kCall = "SetRemoteDescription";
  auto p = impl_->blocking_pc(kCall);
  if (!p) return fail(p.error());
  const auto sdp_type = ::webrtc::SdpTypeFromString(std::string(type));
  if (!sdp_type) return fail(call_error(kCall, fmt::format("tipo de descripción desconocido: {}", type)));
  ::webrtc::SdpParseError parse_error;
  auto desc = ::webrtc::CreateSessionDescription(*sdp_type, std::string(sdp), &parse_error);
  if (!desc) {
    std::string why = parse_error.description.empty() ? "SDP inválido" : parse_error.description;
    if (!parse_error.line.empty()) why += fmt::format(" (línea: {})", parse_error.line);
    return fail(call_error(kCall, why));
  }
  auto observer = ::rtc::make_ref_counted<SetRemoteObserver>();
  auto fut = observer->future();
  // Posted, not called through the stack's proxy: the proxy would wait for
  // the stack's thread without any limit (a description the stack takes
  // minutes over held the caller as long). The wait below is the only one.
  impl_->core->post([pc = *p, desc = std::move(desc), observer]() mutable {
    pc->SetRemoteDescription(std::move(desc), observer);
  });
  auto r = wait_status(fut, kCall);
  if (!r) return r;
  impl_->max_size->store(internal::send_limit_for_remote_sdp(sdp));
  return ok();
}

namespace {

// Both steps are posted to the signalling thread, as in
// set_remote_description, so that each wait is bounded.
Result<Description> create_and_apply(FactoryCore& core, const ::rtc::scoped_refptr<::webrtc::PeerConnectionInterface>& pc,
                                     bool offer) {
  const std::string_view call = offer ? "CreateOffer" : "CreateAnswer";
  auto creator = ::rtc::make_ref_counted<CreateObserver>(std::string(call));
  auto created_fut = creator->future();
  core.post([pc, creator, offer] {
    const ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
    if (offer) {
      pc->CreateOffer(creator.get(), options);
    } else {
      pc->CreateAnswer(creator.get(), options);
    }
  });
  auto created = wait_for(created_fut, call);
  if (!created) return fail(created.error());
  std::unique_ptr<::webrtc::SessionDescriptionInterface> desc = std::move(*created);
  auto out = description_of(desc.get());
  if (!out) return fail(call_error(call, "no se pudo escribir el SDP"));
  auto setter = ::rtc::make_ref_counted<SetLocalObserver>();
  auto set_fut = setter->future();
  core.post([pc, desc = std::move(desc), setter]() mutable { pc->SetLocalDescription(std::move(desc), setter); });
  auto set = wait_status(set_fut, "SetLocalDescription");
  if (!set) return fail(set.error());
  return std::move(*out);
}

}  // namespace

Result<Description> PeerConnection::create_answer() {
  auto p = impl_->blocking_pc("CreateAnswer");
  if (!p) return fail(p.error());
  return create_and_apply(*impl_->core, *p, false);
}

Result<Description> PeerConnection::create_offer() {
  auto p = impl_->blocking_pc("CreateOffer");
  if (!p) return fail(p.error());
  return create_and_apply(*impl_->core, *p, true);
}

Status PeerConnection::add_remote_candidate(const IceCandidate& candidate) {
  constexpr std::string_view kCall = "AddIceCandidate";
  auto p = impl_->blocking_pc(kCall);
  if (!p) return fail(p.error());
  const auto& pc = *p;
  if (candidate.candidate.empty()) {
    // End of the peer's candidates: nothing to hand to the stack, which then
    // simply stops waiting for more; but it is as wrong as any candidate
    // before the peer's description.
    const bool has_remote = impl_->on_signaling([&] { return pc->remote_description() != nullptr; });
    if (!has_remote) return fail(call_error(kCall, "The remote description was null"));
    return ok();
  }
  std::string text = candidate.candidate;
  if (!text.starts_with("candidate:") && !text.starts_with("a=candidate:")) text = "candidate:" + text;
  const std::string mid = candidate.sdp_mid.value_or("");
  const int index = candidate.sdp_mline_index.value_or(0);
  ::webrtc::SdpParseError parse_error;
  std::unique_ptr<::webrtc::IceCandidateInterface> c(::webrtc::CreateIceCandidate(mid, index, text, &parse_error));
  if (!c) {
    std::string why = parse_error.description.empty() ? "candidato inválido" : parse_error.description;
    return fail(call_error(kCall, why));
  }
  auto promise = std::make_shared<std::promise<Status>>();
  auto fut = promise->get_future();
  // Posted for a bounded wait, as in set_remote_description.
  impl_->core->post([pc, c = std::move(c), promise]() mutable {
    pc->AddIceCandidate(std::move(c), [promise](::webrtc::RTCError e) {
      promise->set_value(e.ok() ? ok() : Status(stack_error("AddIceCandidate", e)));
    });
  });
  return wait_status(fut, kCall);
}

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label) {
  constexpr std::string_view kCall = "CreateDataChannel";
  auto p = impl_->blocking_pc(kCall);
  if (!p) return fail(p.error());
  ::webrtc::DataChannelInit init;  // ordered and reliable
  init.ordered = true;
  auto created = (*p)->CreateDataChannelOrError(label, &init);
  if (!created.ok()) return fail(stack_error(kCall, created.error()));
  return wrap_channel(impl_->core, impl_->max_size, impl_->pending, impl_->channels, impl_->in_flight_finder(),
                      created.MoveValue());
}

std::optional<Description> PeerConnection::local_description() const {
  auto pc = impl_->get_pc();
  if (!pc) return std::nullopt;
  return impl_->on_signaling([&] { return description_of(pc->local_description()); });
}

std::optional<Description> PeerConnection::remote_description() const {
  auto pc = impl_->get_pc();
  if (!pc) return std::nullopt;
  return impl_->on_signaling([&] { return description_of(pc->remote_description()); });
}

PeerState PeerConnection::state() const { return impl_->state.load(); }

std::optional<CandidatePair> PeerConnection::selected_candidate_pair() const {
  auto cached = [&] {
    std::lock_guard lock(impl_->mu);
    return impl_->selected;
  };
  auto pc = impl_->get_pc();
  // From a handler the stats cannot be waited for: the pair as last reported.
  if (!pc || impl_->core->on_own_thread()) return cached();
  // The stats follow the pair's candidates as they become known (a peer
  // candidate first seen as peer-reflexive turns into the signalled one).
  auto observer = ::rtc::make_ref_counted<StatsObserver>();
  auto fut = observer->future();
  {
    std::lock_guard queued(impl_->stats_or_close_mu);
    pc->GetStats(observer.get());
  }
  auto report = wait_for(fut, "GetStats");
  if (!report || !*report) return cached();
  return pair_from_stats(**report);
}

size_t PeerConnection::max_message_size() const { return impl_->max_size->load(); }

size_t PeerConnection::pending_message_bytes() const { return impl_->pending->load(); }

void PeerConnection::close() { impl_->close(); }

}  // namespace tarvo::rtc
