#include "host/session/session.h"

// GCC 12 pairs the coroutine frames' aligned operator new with the sized
// operator delete of asio's awaitable frames and warns; the two match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <system_error>
#include <thread>

#include "base/log.h"
#include "core/capability_check.h"
#include "host/session/channel_dispatch.h"
#include "host/session/peer_events.h"
#include "host/session/rtc_factory.h"
#include "host/session/session_state.h"
#include "host/session/signal_limits.h"
#include "host/session/stack_calls.h"
#include "host/session_base/input_queue.h"
#include "host/session_base/serve_channel.h"
#include "host/video/monitor_list.h"
#include "host/video/video.h"

namespace tarvo {
namespace {

// The video thread: it idles until the viewer is authenticated and its
// `video` channel is open, and ends when the frames queue closes.
Status start_video_thread(AsyncSender<VideoOut> frames, SharedFlag authenticated, SharedFlag video_open,
                          std::shared_ptr<SendState> send_state, std::shared_ptr<VideoSettings> video_settings,
                          SharedFlag refresh_requested, ScreenServices screen) {
  VideoThreadOptions options;
  options.screen = std::move(screen);
  return spawn_video_thread(VideoThreadContext{std::move(frames), std::move(authenticated), std::move(video_open),
                                               std::move(send_state), std::move(video_settings),
                                               std::move(refresh_requested)},
                            std::move(options));
}

// The session's screen stands in for whatever part of it the channels'
// options leave out.
void fill_screen_services(SessionOptions& o) {
  if (!o.config.list_monitors && o.screen.monitor_source) {
    o.config.list_monitors = [monitor_source = o.screen.monitor_source] { return list_monitors(*monitor_source); };
  }
  if (!o.input.monitor_source) o.input.monitor_source = o.screen.monitor_source;
}

// What an accepted session holds. The destructor is the teardown, so it runs
// at every way out, the task being destroyed before its end included.
class AcceptedSession {
 public:
  AcceptedSession(SessionParams& params, SessionSlot slot) : params_(params), slot_(std::move(slot)) {}
  AcceptedSession(const AcceptedSession&) = delete;
  AcceptedSession& operator=(const AcceptedSession&) = delete;
  ~AcceptedSession() { teardown(); }

  void teardown() {
    if (torn_down_) return;
    torn_down_ = true;
    // Later signals for this ID get the registry's warning, and the metrics
    // loop stops at its next tick.
    SessionRegistry::instance().remove_own(params_.session_id, params_.inbox);
    // The session is over for the viewer too: its channels close, and with
    // them the handlers, the tasks serving them and the input thread. The
    // close waits for the stack, so it goes to the session's stack thread,
    // after any call still in progress there.
    if (pc) stack->post([pc = pc] { pc->close(); });
    // What the viewer queued and the host has not typed yet is dropped, not
    // typed into whatever session comes next; the thread is waited for, so
    // nothing of this session reaches the desktop once it is over.
    input_tx.abandon();
    if (input_thread.joinable()) input_thread.join();
    // Likewise a Ctrl+Alt+Del or power request still waiting is not carried
    // out for a session that is over.
    if (machine_actions) machine_actions->stop();
    video_rx_slot.reset();
    refresh_requested.reset();
    input_tx.reset();
    send_state.reset();
    net_stats.reset();
    video_settings.reset();
    video_open.reset();
    auth_channel_taken.reset();
    authenticated.reset();
    pc.reset();
    slot_.release();
  }

  const std::shared_ptr<Notify>& cancel() const { return slot_.cancel(); }

  std::shared_ptr<StackCalls> stack;
  // A stack call the session stopped waiting for (it was cancelled) may
  // still hold the stack thread.
  bool call_abandoned = false;
  std::shared_ptr<rtc::PeerConnection> pc;
  SharedFlag authenticated;
  SharedFlag auth_channel_taken;
  SharedFlag video_open;
  std::shared_ptr<VideoSettings> video_settings;
  std::shared_ptr<NetStats> net_stats;
  std::shared_ptr<SendState> send_state;
  BlockingSender<InputEvent> input_tx;
  std::thread input_thread;
  SharedFlag refresh_requested;
  std::shared_ptr<VideoRxSlot> video_rx_slot;
  std::shared_ptr<MachineActions> machine_actions;

 private:
  SessionParams& params_;
  SessionSlot slot_;
  bool torn_down_ = false;
};

// Removes the registry entry of a session that never got accepted.
struct RegistryEntryGuard {
  SessionParams& params;
  ~RegistryEntryGuard() { SessionRegistry::instance().remove_own(params.session_id, params.inbox); }
};

// Each new channel goes to the dispatch, on the run time, with its own copy
// of the context. Ends when the peer connection releases its handler (at
// its close), which drops the context and its references.
asio::awaitable<void> data_channel_dispatcher(AsyncReceiver<std::shared_ptr<rtc::DataChannel>> channels,
                                              SessionContext ctx, SessionServices services) {
  const auto ex = base_executor(co_await asio::this_coro::executor);
  while (auto channel = co_await channels.recv()) {
    dispatch_data_channel(copy_session_context(ctx), std::move(*channel), ex, services);
  }
}

// One payload of the inbox, on the session's stack thread. An error ends the
// session. What is out of all proportion never reaches the stack.
Status handle_signal(const SignalPayload& payload, rtc::PeerConnection& pc, const std::string& session_id,
                     LocalCandidateRelay& candidates) {
  if (auto* sdp = payload.get_if<SignalPayload::Sdp>()) {
    if (sdp->sdp_type != "offer" && sdp->sdp_type != "answer") return fail("sdp_type inválido");
    if (auto st = check_remote_description(sdp->sdp); !st) return st;
    if (sdp->sdp_type == "offer") {
      candidates.hold();
      if (auto st = pc.set_remote_description("offer", sdp->sdp); !st) return st.error();
      auto answer = pc.create_answer();
      if (!answer) return answer.error();
      // Out at once: the candidates follow one by one through the handler.
      ClientMsg msg =
          ClientMsg::Signal{session_id, SignalPayload(SignalPayload::Sdp{"answer", std::move(answer->sdp)})};
      if (!candidates.send_answer(std::move(msg))) return fail("channel closed");
      return ok();
    }
    return pc.set_remote_description("answer", sdp->sdp);
  }
  const auto& ice = *payload.get_if<SignalPayload::IceCandidate>();
  if (auto st = check_remote_candidate(ice); !st) return st;
  return pc.add_remote_candidate(rtc::IceCandidate{ice.candidate, ice.sdp_mid, ice.sdp_mline_index});
}

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The capability check. A rejection is logged and its decision sent to the
// server: none then; the claims of an accepted request otherwise. An error
// when the decision cannot be queued.
Result<std::optional<Capabilities>> check_request(const SessionParams& params) {
  auto caps = check_capability_token(opt_view(params.server_pubkey), params.caps_token, params.session_id,
                                     opt_view(params.device_id));
  if (caps) return std::optional<Capabilities>(std::move(*caps));
  const std::string why = caps.error().message();
  log::warn(kSessionHostTarget, kSessionRejectedLog, {{"why", why}});
  if (!params.outbound.push(ClientMsg::ConnectDecision{params.session_id, false, why})) return fail("channel closed");
  return std::optional<Capabilities>();
}

// A call of the session's into the stack, on its stack thread, raced against
// the session's cancel notification: none when the session was cancelled
// first (the call still completes there, unheard).
template <class F, class T = std::invoke_result_t<F&>>
asio::awaitable<std::optional<T>> stack_call(AcceptedSession& s, F call) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Every awaited operand is a named local: GCC 12 destroys a temporary
  // taken by value inside a co_await expression twice.
  auto cancelled = s.cancel()->wait();
  auto ran = s.stack->run(std::move(call));
  auto woke = co_await (std::move(cancelled) || std::move(ran));
  if (woke.index() == 0) {
    s.call_abandoned = true;
    co_return std::nullopt;
  }
  std::optional<T> result = std::get<1>(std::move(woke));
  if (!result) co_return T(fail("sin respuesta de la pila WebRTC"));
  co_return result;
}

// The close at the end of a session, awaited, so that the connection is
// closed when the session's task returns. Behind a call the session gave up
// on, the close could wait as long as that call: then the teardown queues it
// and the session ends without it.
asio::awaitable<void> close_peer_connection(AcceptedSession& s) {
  if (!s.pc || s.call_abandoned) co_return;
  auto close = [pc = s.pc] {
    pc->close();
    return true;
  };
  co_await s.stack->run(std::move(close));
}

// The session's stack thread and peer connection (the host always answers),
// and the relay of its local candidates to the signalling server. A null
// relay when the session was cancelled while the stack was making the
// connection.
asio::awaitable<Result<std::shared_ptr<LocalCandidateRelay>>> open_peer_connection(AcceptedSession& s,
                                                                                   const SessionParams& params,
                                                                                   const SessionOptions& options) {
  auto stack = StackCalls::start();
  if (!stack) co_return stack.error();
  s.stack = std::move(*stack);
  auto create = [factory = options.factory, servers = rtc_ice_servers(params.ice_servers)] {
    auto f = factory ? factory() : session_rtc_factory();
    if (!f) return Result<std::shared_ptr<rtc::PeerConnection>>(fail(f.error()));
    return (*f)->create_peer_connection(servers);
  };
  auto created = co_await stack_call(s, std::move(create));
  if (!created) co_return std::shared_ptr<LocalCandidateRelay>();
  if (!*created) co_return created->error();
  s.pc = std::move(**created);
  if (options.on_peer_connection) options.on_peer_connection(s.pc);
  auto candidates = std::make_shared<LocalCandidateRelay>(params.outbound, params.session_id);
  s.pc->set_on_ice_candidate([candidates](std::optional<rtc::IceCandidate> c) { candidates->on_candidate(c); });
  co_return candidates;
}

// The per-session records, the input thread and the video thread, whose
// frames wait in the slot for the `video` channel to take them.
Status start_records_and_threads(AcceptedSession& s, const SessionOptions& options) {
  s.authenticated = make_flag();
  s.auth_channel_taken = make_flag();
  s.video_open = make_flag();
  s.video_settings = std::make_shared<VideoSettings>();
  s.net_stats = std::make_shared<NetStats>();
  s.send_state = std::make_shared<SendState>();
  auto [input_tx, input_rx] = input_queue();
  s.input_tx = std::move(input_tx);
  try {
    s.input_thread = spawn_input_thread(std::move(input_rx), s.video_settings, s.send_state, options.input);
  } catch (const std::system_error& e) {
    return Error("failed to spawn thread").caused_by(e.what());
  }
  auto [frames_tx, frames_rx] = async_queue<VideoOut>(kFramesQueueCapacity);
  s.refresh_requested = make_flag();
  if (auto st = start_video_thread(std::move(frames_tx), s.authenticated, s.video_open, s.send_state,
                                   s.video_settings, s.refresh_requested, options.screen);
      !st) {
    return st.error();
  }
  s.video_rx_slot = std::make_shared<VideoRxSlot>();
  s.video_rx_slot->rx = std::move(frames_rx);
  s.machine_actions = std::make_shared<MachineActions>(options.machine_actions);
  return ok();
}

// What every data channel's dispatch gets a copy of.
SessionContext session_context(const AcceptedSession& s, const SessionParams& params, CapBytes caps) {
  SessionContext ctx;
  ctx.input_tx = s.input_tx;
  ctx.credentials = params.credentials;
  ctx.session_id = params.session_id;
  ctx.peer = s.pc;
  ctx.authenticated = s.authenticated;
  ctx.auth_channel_taken = s.auth_channel_taken;
  ctx.video = VideoRecords{s.video_open, s.refresh_requested, s.video_settings, s.net_stats, s.send_state};
  ctx.video_rx_slot = s.video_rx_slot;
  ctx.outbound = params.outbound;
  ctx.caps = caps;
  ctx.machine_actions = s.machine_actions;
  ctx.channel_budget = std::make_shared<ChannelBudget>();
  return ctx;
}

// The handlers on the connection: its data channels go to the dispatch, a
// failed or closed connection cancels the session; and the metrics loop.
void attach_handlers(AcceptedSession& s, SessionContext ctx, const SessionParams& params,
                     const SessionOptions& options, const asio::any_io_executor& ex) {
  auto [channels_tx, channels_rx] = async_queue<std::shared_ptr<rtc::DataChannel>>();
  spawn_detached(asio::make_strand(ex),
                 data_channel_dispatcher(std::move(channels_rx), std::move(ctx),
                                         SessionServices{options.timings, options.config, options.clipboard}),
                 "on_data_channel_handler");
  s.pc->set_on_data_channel(
      [channels_tx](std::shared_ptr<rtc::DataChannel> channel) { channels_tx.push(std::move(channel)); });
  s.pc->set_on_state_change([cancel = s.cancel()](rtc::PeerState state) { handle_peer_state(cancel, state); });
  spawn_detached(ex,
                 session_metrics_loop(params.session_id, s.pc, s.stack, s.net_stats, s.video_settings, params.outbound,
                                      options.timings.metrics_period),
                 "session_metrics_loop");
}

// The signalling exchange with the viewer, until the session is cancelled
// (a newer session, or the connection failed or closed) or its inbox ends.
// Each payload is handled on the session's stack thread, so a cancel is
// noticed even while the stack is busy with it.
asio::awaitable<Status> serve_signals(AcceptedSession& s, SessionParams& params,
                                      std::shared_ptr<LocalCandidateRelay> candidates) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::shared_ptr<Notify> cancel = s.cancel();
  for (;;) {
    auto woke = co_await (cancel->wait() || params.inbox.wait_ready());
    if (woke.index() == 0) break;
    auto payload = params.inbox.try_recv();
    if (!payload) {
      if (params.inbox.ended()) break;
      continue;
    }
    auto handle = [payload = std::move(*payload), pc = s.pc, session_id = params.session_id, candidates] {
      return handle_signal(payload, *pc, session_id, *candidates);
    };
    auto handled = co_await stack_call(s, std::move(handle));
    if (!handled) break;
    if (!*handled) co_return handled->error();
  }
  co_return ok();
}

}  // namespace

std::vector<rtc::IceServer> rtc_ice_servers(const std::vector<IceServer>& servers) {
  std::vector<rtc::IceServer> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    out.push_back(rtc::IceServer{s.urls, s.username.value_or(std::string()), s.credential.value_or(std::string())});
  }
  return out;
}

asio::awaitable<Status> run_session(SessionParams params, SessionOptions options) {
  fill_screen_services(options);
  RegistryEntryGuard entry{params};
  auto checked = check_request(params);
  if (!checked) co_return checked.error();
  if (!*checked) co_return ok();  // rejected, and the server told so
  const Capabilities& caps = **checked;

  AcceptedSession s(params, accept_session(caps.operator_name));
  if (!params.outbound.push(ClientMsg::ConnectDecision{params.session_id, true, std::nullopt})) {
    co_return fail("channel closed");
  }
  auto candidates = co_await open_peer_connection(s, params, options);
  if (!candidates) co_return candidates.error();
  if (!*candidates) co_return ok();  // replaced before its connection was made
  Status result = start_records_and_threads(s, options);
  if (result) {
    const auto ex = base_executor(co_await asio::this_coro::executor);
    attach_handlers(s, session_context(s, params, cap_bytes(caps)), params, options, ex);
    result = co_await serve_signals(s, params, std::move(*candidates));
  }
  co_await close_peer_connection(s);
  co_return result;
}

asio::awaitable<void> support_session_task(SessionParams params, SessionOptions options) {
  Status st = co_await run_session(std::move(params), std::move(options));
  if (!st) log::error("tarvo_host::soporte", "sesión de soporte falló", {{"error", st.error().display()}});
}

}  // namespace tarvo
