/*
 * Connects a session's peer connection to its signalling link. State changes latch the session's
 * cancel signal, local candidates become `signal` messages, and a periodic loop reports metrics.
 * LocalCandidateRelay puts candidates behind the answer: hold() starts collecting them, and
 * send_answer() queues the answer, then the collected ones, and ends the holding. Its mutex lets
 * candidates arrive from another thread meanwhile.
 */
#include "host/session/peer_events.h"

#include "base/saturate.h"
#include "host/session/session_state.h"

namespace tarvo {

// Failed and Closed are the two states that end the session; any other leaves the signal alone. A
// latch stays set, so a session that starts waiting after the change still sees it.
void handle_peer_state(const std::shared_ptr<Notify>& cancel, rtc::PeerState state) {
  if (state == rtc::PeerState::Failed || state == rtc::PeerState::Closed) {
    if (cancel) cancel->latch();
  }
}

std::optional<ClientMsg> local_candidate_signal(std::string_view session_id,
                                                const std::optional<rtc::IceCandidate>& candidate) {
  if (!candidate) return std::nullopt;  // end of gathering
  constexpr std::string_view kPrefix = "candidate:";
  std::string line = candidate->candidate;
  if (line.empty()) return std::nullopt;
  // Adds the prefix only where it is missing: "1 1 udp" becomes "candidate:1 1 udp", while a line
  // that already has it is passed on unchanged.
  if (!line.starts_with(kPrefix)) line = std::string(kPrefix) + line;
  SignalPayload::IceCandidate ice;
  ice.candidate = std::move(line);
  ice.sdp_mid = std::string();
  ice.sdp_mline_index = 0;
  return ClientMsg(ClientMsg::Signal{std::string(session_id), SignalPayload(std::move(ice))});
}

void send_local_candidate(const AsyncSender<ClientMsg>& outbound, std::string_view session_id,
                          const std::optional<rtc::IceCandidate>& candidate) {
  if (auto msg = local_candidate_signal(session_id, candidate)) outbound.push(std::move(*msg));
}

void LocalCandidateRelay::on_candidate(const std::optional<rtc::IceCandidate>& candidate) {
  // The message is built before the lock is taken, so the mutex covers just the choice between
  // holding and sending.
  auto msg = local_candidate_signal(session_id_, candidate);
  if (!msg) return;
  std::lock_guard lock(mu_);
  if (holding_) {
    held_.push_back(std::move(*msg));
  } else {
    outbound_.push(std::move(*msg));
  }
}

// Must come before candidates can start to arrive for the answer; one that arrives earlier may go
// straight out, ahead of it.
void LocalCandidateRelay::hold() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

// The lock is kept over all the pushes. With A and B held and C arriving meanwhile, the order is
// answer, A, B, C; releasing it earlier could let C overtake them. The result speaks for the
// answer alone, not for the held candidates.
bool LocalCandidateRelay::send_answer(ClientMsg answer) {
  std::lock_guard lock(mu_);
  const bool queued = outbound_.push(std::move(answer));
  for (auto& m : held_) outbound_.push(std::move(m));
  held_.clear();
  holding_ = false;
  return queued;
}

// "relay" anywhere in the pair's text, on either side, makes the whole path a relay one; "?" means
// no pair has been selected.
std::string transport_label(const std::optional<rtc::CandidatePair>& pair) {
  if (!pair) return "?";
  return pair->text.find("relay") != std::string::npos ? "relay" : "directo";
}

// The two locks are taken one after the other, never nested, so no lock order arises here; the
// network and video values may be from slightly different moments.
MetricsInputs read_metrics_inputs(std::string transport, NetStats& net, VideoSettings& video) {
  MetricsInputs in;
  in.transport = std::move(transport);
  with_lock(net, [&](NetStats& n) {
    in.last_rtt_ms = n.last_rtt_ms;
    in.buffered = n.buffered;
    in.send_bps = n.send_bps;
  });
  with_lock(video, [&](VideoSettings& v) {
    in.codec = v.codec;
    in.quality = v.q;
    in.fps = v.fps;
    in.scale = v.scale;
  });
  return in;
}

SessionMetrics build_session_metrics(const MetricsInputs& in) {
  SessionMetrics m;
  m.side = "host";
  m.transport = in.transport;
  m.codec = in.codec;
  m.fps = static_cast<float>(in.fps);
  // Bits to kilobits by 1000, so 2500000 gives 2500, whereas the buffered bytes below are divided
  // by 1024 and rounded down: 1536 gives 1.
  m.kbps = saturating_cast<uint32_t>(in.send_bps / 1000.0);
  m.rtt_ms = saturating_cast<uint32_t>(in.last_rtt_ms);
  m.quality = in.quality;
  m.scale = in.scale;
  m.target_fps = in.fps;
  m.buffered_kb = static_cast<uint32_t>(in.buffered >> 10);
  return m;
}

asio::awaitable<void> session_metrics_loop(std::string session_id, std::shared_ptr<rtc::PeerConnection> peer,
                                           std::shared_ptr<StackCalls> stack, std::shared_ptr<NetStats> net_stats,
                                           std::shared_ptr<VideoSettings> video_settings,
                                           AsyncSender<ClientMsg> outbound,
                                           std::chrono::steady_clock::duration period) {
  // Sleeps first, so the first report comes one period after the start and the checks see the
  // state after the wait. The loop ends by itself once the session has left the registry, the peer
  // is null or closed, the stack call gives no result, or the outbound queue refuses a message.
  for (;;) {
    co_await sleep_for(period);
    if (!session_registered(session_id)) co_return;
    if (!peer || peer->state() == rtc::PeerState::Closed) co_return;
    // The lambda holds its own reference to the peer, which keeps it alive while the call runs
    // through StackCalls.
    auto read_pair = [peer] { return peer->selected_candidate_pair(); };
    auto pair = co_await stack->run(std::move(read_pair));
    // Tests whether the call gave a result, not whether a pair exists; a result without a pair
    // goes on and is reported as "?".
    if (!pair) co_return;
    const std::string transport = transport_label(*pair);
    SessionMetrics metrics = build_session_metrics(read_metrics_inputs(transport, *net_stats, *video_settings));
    if (!outbound.push(ClientMsg::SessionMetrics{session_id, std::move(metrics)})) co_return;
  }
}

}  // namespace tarvo
