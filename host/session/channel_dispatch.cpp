#include "host/session/channel_dispatch.h"

// GCC 12 pairs the coroutine frames' aligned operator new with the sized
// operator delete of asio's awaitable frames and warns; the two match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "host/channels/chat_channel.h"
#include "host/channels/clipboard_channel.h"
#include "host/channels/files_channel.h"
#include "host/files/local_files.h"
#include "host/session/control_channel.h"
#include "host/session_base/serve_channel.h"
#include "host/video/video.h"

namespace tarvo {

ChannelSetup plan_data_channel(std::string_view label, const CapBytes& caps, std::atomic<bool>& auth_channel_taken) {
  auto info = [](std::string_view msg) { log::info(kSessionHostTarget, msg); };
  if (label == "auth") {
    if (!auth_channel_taken.exchange(true)) return ChannelSetup::Auth;
    info("esta sesión ya tiene un canal auth: se ignora el duplicado");
    return ChannelSetup::AuthDuplicate;
  }
  if (label == "chat") {
    if (caps.chat == 1) return ChannelSetup::Chat;
    info("chat deshabilitado para esta sesión (permiso)");
    return ChannelSetup::ChatDenied;
  }
  if (label == "video") return ChannelSetup::Video;
  if (label == "files") {
    if (caps.files == 1) return ChannelSetup::Files;
    info("transferencia de archivos deshabilitada para esta sesión (permiso)");
    return ChannelSetup::FilesDenied;
  }
  if (label == "config") return ChannelSetup::Config;
  if (label == "control") {
    if (caps.control == 1) return ChannelSetup::Control;
    info("sesión de solo-observación: el input del viewer será ignorado");
    return ChannelSetup::ControlViewOnly;
  }
  if (label == "clipboard") {
    if (caps.clipboard == 1) return ChannelSetup::Clipboard;
    info("portapapeles deshabilitado para esta sesión (permiso)");
    return ChannelSetup::ClipboardDenied;
  }
  log::info(kSessionHostTarget, "DataChannel sin handler", {{"channel", std::string(label)}});
  return ChannelSetup::Unknown;
}

namespace {

// The `video` channel's open handler: takes the frames receiver out of the
// slot and runs the channel's sender with it on the channel's strand. Only
// the first `video` channel of the session finds the receiver; the sender
// of a later one ends at once and sends nothing.
void serve_video_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                         const asio::any_io_executor& ex) {
  serve_channel(
      ex, channel, "video_open_handler",
      [slot = ctx.video_rx_slot, video_open = ctx.video_open, settings = ctx.video_settings, net = ctx.net_stats,
       refresh = ctx.refresh_requested, send = ctx.send_state, channel](const asio::any_io_executor& strand) {
        spawn_detached(strand,
                       video_channel_sender(slot->take(), video_channel_port(channel), video_open, settings, net,
                                            refresh, send),
                       "video_channel_sender");
      },
      {}, ctx.channel_budget);
}

void serve_config_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                          const asio::any_io_executor& ex, const SessionServices& services) {
  const ConfigServices config = with_default_services(services.config);
  ConfigHandler h;
  h.session_id = ctx.session_id;
  h.authenticated = ctx.authenticated;
  h.video_settings = ctx.video_settings;
  h.net_stats = ctx.net_stats;
  h.baseline = new_viewer_stats_baseline(config.now());
  h.outbound = ctx.outbound;
  h.channel = channel_port(channel);
  h.refresh_requested = ctx.refresh_requested;
  h.power = ctx.caps.power;
  h.services = config;
  h.machine_actions = ctx.machine_actions;
  auto on_open = [authenticated = ctx.authenticated, port = h.channel, timings = services.timings,
                  config](const asio::any_io_executor& strand) {
    spawn_detached(strand, on_config_open(authenticated, port, timings, config), "on_config_open");
  };
  auto on_message = [h = std::move(h)](ByteView data) { on_config_message(h, data); };
  serve_channel(ex, channel, "config", std::move(on_open), std::move(on_message), ctx.channel_budget);
}

void serve_control_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                           const asio::any_io_executor& ex) {
  // Input that arrived before the authentication completed is dropped even
  // when its handler runs after it: the decision is taken on arrival.
  auto admit = [authenticated = ctx.authenticated, cap = ctx.caps.control] {
    return cap == 1 && authenticated->load();
  };
  serve_channel(ex, channel, "control", {},
                [input_tx = ctx.input_tx, authenticated = ctx.authenticated, cap = ctx.caps.control](ByteView data) {
                  on_control_message(data, input_tx, *authenticated, cap);
                },
                ctx.channel_budget, {}, std::move(admit));
  // Whoever closes it (the viewer, the end of its connection, the session),
  // what its input holds pressed is let go once what it sent is injected.
  channel->add_close_watcher([input_tx = ctx.input_tx] { release_held_input(input_tx); });
}

std::atomic<size_t> g_auth_tasks{0};

struct AuthTaskCount {
  AuthTaskCount() { ++g_auth_tasks; }
  ~AuthTaskCount() { --g_auth_tasks; }
  AuthTaskCount(const AuthTaskCount&) = delete;
  AuthTaskCount& operator=(const AuthTaskCount&) = delete;
};

}  // namespace

void dispatch_data_channel(SessionContext ctx, std::shared_ptr<rtc::DataChannel> channel,
                           const asio::any_io_executor& ex, const SessionServices& services) {
  const std::string label = channel->label();
  if (const auto& budget = ctx.channel_budget) {
    if (!budget->admit_channel()) {
      log::info(kSessionHostTarget, kTooManyChannelsLog, {{"channel", label}, {"max", budget->max_channels()}});
      channel->close();
      return;
    }
    // Counted out when it closes, whoever holds it then.
    channel->add_close_watcher([budget] { budget->channel_closed(); });
  }
  switch (plan_data_channel(label, ctx.caps, *ctx.auth_channel_taken)) {
    case ChannelSetup::Auth:
      spawn_host_auth(ex, channel, ctx.credentials, ctx.authenticated, ctx.peer);
      break;
    case ChannelSetup::Video:
      serve_video_channel(ctx, channel, ex);
      break;
    case ChannelSetup::Config:
      serve_config_channel(ctx, channel, ex, services);
      break;
    case ChannelSetup::Control:
    case ChannelSetup::ControlViewOnly:
      serve_control_channel(ctx, channel, ex);
      break;
    case ChannelSetup::Chat:
      serve_chat_channel(ctx, channel, ex, services.timings.chat_poll);
      break;
    case ChannelSetup::Clipboard:
      serve_clipboard_channel(ctx, channel, ex, services.clipboard);
      break;
    case ChannelSetup::Files:
      serve_files_channel(ctx, channel, ex, downloads_dir());
      break;
    case ChannelSetup::AuthDuplicate:
    case ChannelSetup::ChatDenied:
    case ChannelSetup::FilesDenied:
    case ChannelSetup::ClipboardDenied:
    case ChannelSetup::Unknown:
      // Nothing installed; the channel stays open and what arrives on it is
      // discarded as it comes.
      discard_messages(channel);
      break;
  }
}

// ---- auth ----------------------------------------------------------------------------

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
  using namespace boost::asio::experimental::awaitable_operators;
  AuthTaskCount counted;
  // The exchange's own copy is wiped with it; the shared one is dropped as
  // soon as it has been taken.
  HostAuthExchange exchange(credentials ? credentials->salt() : Bytes{},
                            credentials ? credentials->verifier() : Bytes{}, std::move(options));
  credentials.reset();
  auto apply = [&](const HostAuthStep& step) {
    if (!step.authenticate || step.replies.empty()) {
      apply_host_auth_step(step, [&](const Bytes& reply) { send(reply); }, *authenticated);  // a failed send is ignored
      return;
    }
    // The host's Bind goes last, and the flag goes up right after it on the
    // stack's thread: input the viewer sends as soon as it reads that Bind
    // is never judged before the flag is up.
    for (size_t i = 0; i + 1 < step.replies.size(); ++i) send(step.replies[i]);
    send_then(step.replies.back(), [authenticated] { finish_host_auth(*authenticated); });
  };
  const auto executor = co_await asio::this_coro::executor;
  while (!exchange.done()) {
    switch (exchange.state()) {
      case HostAuthState::NeedDescriptions: {
        auto read = descriptions ? descriptions() : std::nullopt;
        if (!read) {
          exchange.on_peer_gone();
        } else {
          apply(exchange.on_descriptions(read->first, read->second));
        }
        break;
      }
      case HostAuthState::WaitingBind: {
        if (!messages.has_pending() && !messages.ended()) {
          asio::steady_timer timer(executor);
          timer.expires_at(exchange.bind_deadline().value_or(std::chrono::steady_clock::now()));
          auto won = co_await (messages.wait_ready() || timer.async_wait(asio::use_awaitable));
          if (won.index() == 1 && !messages.has_pending()) {
            exchange.on_bind_timeout();
            break;
          }
        }
        if (auto m = messages.try_recv()) {
          apply(exchange.on_bytes(*m));
        } else if (messages.ended()) {
          exchange.on_queue_closed();
        }
        break;  // a spurious wake-up waits again, for what is left of the deadline
      }
      default: {
        auto m = co_await messages.recv();
        if (!m) {
          exchange.on_queue_closed();
        } else {
          apply(exchange.on_bytes(*m));
        }
        break;
      }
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
