#pragma once
// What a session attaches to its peer connection besides the data channels:
// the state handler that ends the session when the connection fails or
// closes, the local candidate handler (trickle ICE through the signalling
// server) and the metrics loop that reports the session every 5 s.
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.h"
#include "host/session/stack_calls.h"
#include "host/session_base/session_records.h"
#include "proto/messages.h"
#include "rtc/rtc.h"

namespace tarvo {

// Fires the session's cancel notification for good on failed or closed;
// every other state, disconnected included, changes nothing. Safe on any
// thread.
void handle_peer_state(const std::shared_ptr<Notify>& cancel, rtc::PeerState state);

// The `signal` carrying one locally gathered candidate: the candidate line
// as the stack writes it (with its "candidate:" prefix), an empty (not null)
// sdp_mid and sdp_mline_index 0; the username fragment is not carried. None
// for the end of gathering or a candidate without text.
std::optional<ClientMsg> local_candidate_signal(std::string_view session_id,
                                                const std::optional<rtc::IceCandidate>& candidate);

// Queues local_candidate_signal when there is one; a closed queue drops it
// silently. Never waits, safe on any thread (it runs in the stack's handler).
void send_local_candidate(const AsyncSender<ClientMsg>& outbound, std::string_view session_id,
                          const std::optional<rtc::IceCandidate>& candidate);

// The host's side of trickle ICE. The stack starts gathering while the
// answer is applied, so its first candidates can come before the session has
// queued that answer; a viewer must never get a candidate ahead of the answer
// it belongs to. The relay holds candidates from hold() until send_answer()
// has queued the answer, then queues them in their order; in between they go
// straight out (send_local_candidate). Safe on any thread; never waits.
class LocalCandidateRelay {
 public:
  LocalCandidateRelay(AsyncSender<ClientMsg> outbound, std::string session_id)
      : outbound_(std::move(outbound)), session_id_(std::move(session_id)) {}

  // The stack's handler for gathered candidates.
  void on_candidate(const std::optional<rtc::IceCandidate>& candidate);
  // An offer is about to be applied: hold the candidates of its answer.
  void hold();
  // Queues the answer, then the candidates held for it; false when the
  // outbound queue is closed.
  bool send_answer(ClientMsg answer);

 private:
  std::mutex mu_;
  bool holding_ = true;  // nothing may go out before the first answer
  std::vector<ClientMsg> held_;
  AsyncSender<ClientMsg> outbound_;
  std::string session_id_;
};

// "relay" when the selected pair's text names a relay candidate, "directo"
// for any other pair, "?" without one.
std::string transport_label(const std::optional<rtc::CandidatePair>& pair);

// What one report is made of, read from the records under their locks.
struct MetricsInputs {
  std::string transport;
  std::string codec;
  uint8_t fps = 0;
  uint8_t quality = 0;
  uint8_t scale = 0;
  double last_rtt_ms = 0;
  uint64_t buffered = 0;
  double send_bps = 0;
};
// Reads NetStats, then VideoSettings, one lock after the other.
MetricsInputs read_metrics_inputs(std::string transport, NetStats& net, VideoSettings& video);

// The report: side "host"; kbps = send_bps / 1000 and rtt_ms = last_rtt_ms,
// both clamped to u32 (NaN and negatives 0) and truncated; buffered_kb =
// buffered >> 10, low 32 bits; fps and target_fps the current frame rate.
SessionMetrics build_session_metrics(const MetricsInputs& in);

// Every `period` (the first report one period after the start): stops when
// the session ID has left the registry or the peer connection is closed;
// otherwise queues `session_metrics` for the session, and stops when the
// outbound queue is closed. Keeps the peer connection alive while it runs.
// The selected pair is read from the stack on the session's stack thread,
// never on a run-time thread.
asio::awaitable<void> session_metrics_loop(std::string session_id, std::shared_ptr<rtc::PeerConnection> peer,
                                           std::shared_ptr<StackCalls> stack, std::shared_ptr<NetStats> net_stats,
                                           std::shared_ptr<VideoSettings> video_settings,
                                           AsyncSender<ClientMsg> outbound,
                                           std::chrono::steady_clock::duration period = std::chrono::seconds(5));

}  // namespace tarvo
