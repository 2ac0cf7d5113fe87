#include "host/channels/auth_channel.h"

// GCC 12 pairs the coroutine frames' aligned operator new with the sized
// operator delete of asio's awaitable frames and warns; the two match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <vector>

#include "host/session_base/serve_channel.h"

namespace tarvo {
namespace {

std::atomic<size_t> g_auth_tasks{0};

struct AuthTaskCount {
  AuthTaskCount() { ++g_auth_tasks; }
  ~AuthTaskCount() { --g_auth_tasks; }
  AuthTaskCount(const AuthTaskCount&) = delete;
  AuthTaskCount& operator=(const AuthTaskCount&) = delete;
};

// What the steps of one authentication task share: the exchange, where its
// input comes from and where its replies and its outcome go.
struct HostAuthRun {
  HostAuthExchange exchange;
  AsyncReceiver<Bytes> messages;
  std::function<bool(ByteView)> send;
  SharedFlag authenticated;
  DescriptionReader descriptions;
  AuthSendThen send_then;
};

// The exchange's own copy of the salt and verifier, wiped with it (none: no
// password is accepted).
HostAuthExchange new_exchange(const std::shared_ptr<const SrpCredentials>& credentials, HostAuthOptions options) {
  return HostAuthExchange(credentials ? credentials->salt() : Bytes{},
                          credentials ? credentials->verifier() : Bytes{}, std::move(options));
}

// Sends the step's replies (a failed send is ignored) and, when the step
// authenticates, raises the session's flag.
void apply_step(HostAuthRun& run, const HostAuthStep& step) {
  if (!step.authenticate || step.replies.empty()) {
    apply_host_auth_step(step, [&](const Bytes& reply) { run.send(reply); }, *run.authenticated);
    return;
  }
  // The host's Bind goes last, and the flag goes up right after it on the
  // stack's thread: input the viewer sends as soon as it reads that Bind
  // is never judged before the flag is up.
  for (size_t i = 0; i + 1 < step.replies.size(); ++i) run.send(step.replies[i]);
  run.send_then(step.replies.back(), [authenticated = run.authenticated] { finish_host_auth(*authenticated); });
}

// NeedDescriptions: the two descriptions of the peer connection, or the news
// that it is gone.
void feed_descriptions(HostAuthRun& run) {
  auto read = run.descriptions ? run.descriptions() : std::nullopt;
  if (!read) {
    run.exchange.on_peer_gone();
  } else {
    apply_step(run, run.exchange.on_descriptions(read->first, read->second));
  }
}

// WaitingBind: the next message, unless the bind deadline passes or the
// channel closes first. A spurious wake-up returns without either, and the
// caller waits again for what is left of the deadline.
asio::awaitable<void> await_bind(HostAuthRun& run, const asio::any_io_executor& executor) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!run.messages.has_pending() && !run.messages.ended()) {
    asio::steady_timer timer(executor);
    timer.expires_at(run.exchange.bind_deadline().value_or(std::chrono::steady_clock::now()));
    auto won = co_await (run.messages.wait_ready() || timer.async_wait(asio::use_awaitable));
    if (won.index() == 1 && !run.messages.has_pending()) {
      run.exchange.on_bind_timeout();
      co_return;
    }
  }
  if (auto m = run.messages.try_recv()) {
    apply_step(run, run.exchange.on_bytes(*m));
  } else if (run.messages.ended()) {
    run.exchange.on_queue_closed();
  }
}

// Every other state: the next message, however long it takes, or the end of
// the channel.
asio::awaitable<void> await_message(HostAuthRun& run) {
  auto m = co_await run.messages.recv();
  if (!m) {
    run.exchange.on_queue_closed();
  } else {
    apply_step(run, run.exchange.on_bytes(*m));
  }
}

}  // namespace

DescriptionReader peer_description_reader(std::weak_ptr<rtc::PeerConnection> peer) {
  return [peer = std::move(peer)]()
             -> std::optional<std::pair<std::optional<SdpDescription>, std::optional<SdpDescription>>> {
    auto pc = peer.lock();
    if (!pc) return std::nullopt;
    auto convert = [](std::optional<rtc::Description> d) -> std::optional<SdpDescription> {
      if (!d) return std::nullopt;
      return SdpDescription{std::move(d->type), std::move(d->sdp)};
    };
    auto local = convert(pc->local_description());
    auto remote = convert(pc->remote_description());
    return std::make_pair(std::move(local), std::move(remote));
  };
}

asio::awaitable<void> run_host_auth(AsyncReceiver<Bytes> messages, std::function<bool(ByteView)> send,
                                    std::shared_ptr<const SrpCredentials> credentials, SharedFlag authenticated,
                                    DescriptionReader descriptions, HostAuthOptions options, AuthSendThen send_then) {
  AuthTaskCount counted;
  HostAuthRun run{new_exchange(credentials, std::move(options)), std::move(messages), std::move(send),
                  std::move(authenticated), std::move(descriptions), std::move(send_then)};
  // The shared copy is dropped as soon as the exchange has taken its own.
  credentials.reset();
  const auto executor = co_await asio::this_coro::executor;
  while (!run.exchange.done()) {
    switch (run.exchange.state()) {
      case HostAuthState::NeedDescriptions:
        feed_descriptions(run);
        break;
      case HostAuthState::WaitingBind:
        co_await await_bind(run, executor);
        break;
      default:
        co_await await_message(run);
        break;
    }
  }
}

void spawn_host_auth(const asio::any_io_executor& ex, std::shared_ptr<rtc::DataChannel> channel,
                     std::shared_ptr<const SrpCredentials> credentials, SharedFlag authenticated,
                     std::weak_ptr<rtc::PeerConnection> peer) {
  auto [tx, rx] = async_queue<Bytes>(kAuthQueueMessages);
  // The task holds the channel (to reply) and the queue's receiving end; the
  // channel's handler holds the sending end, so the task's waits end when the
  // channel closes and its handlers are released.
  channel->set_on_message([tx](std::vector<uint8_t> data, bool) { tx.push(std::move(data)); });
  spawn_detached(asio::make_strand(base_executor(ex)),
                 run_host_auth(std::move(rx), channel_port(channel).send, std::move(credentials),
                               std::move(authenticated), peer_description_reader(std::move(peer)), {},
                               [channel](ByteView data, std::function<void()> then) {
                                 channel->send_then(data, std::move(then));
                               }),
                 "run_host_auth");
}

size_t host_auth_tasks_running() { return g_auth_tasks.load(); }

}  // namespace tarvo
