#pragma once
// What the loopback benchmarks share: the context a session hands to the
// dispatch of its data channels, and the trickling of candidates between a
// viewer's and a host's peer connection in one process until the viewer's
// channels have left the connecting state.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/async.h"
#include "host/channels/control_channel.h"
#include "host/session/channel_dispatch.h"
#include "host/session_base/input_queue.h"
#include "host/session_base/serve_channel.h"
#include "host/video/video.h"
#include "rtc/rtc.h"

namespace tarvo::bench {

// A session's context with its shared records and bounds; nothing
// authenticated and no permission granted.
struct BenchSession {
  SessionContext ctx;
  AsyncReceiver<ClientMsg> outbound;     // what the handlers queue for the server
  BlockingReceiver<InputEvent> input;    // the input thread's end

  BenchSession() {
    ctx.authenticated = make_flag();
    ctx.auth_channel_taken = make_flag();
    ctx.video = make_video_records();
    ctx.video_rx_slot = std::make_shared<VideoRxSlot>();
    ctx.machine_actions = std::make_shared<MachineActions>();
    ctx.channel_budget = std::make_shared<ChannelBudget>();
    ctx.session_id = "bench";
    auto [otx, orx] = async_queue<ClientMsg>();
    ctx.outbound = std::move(otx);
    outbound = std::move(orx);
    auto [itx, irx] = input_queue();
    ctx.input_tx = std::move(itx);
    input = std::move(irx);
  }
};

// Offer, answer and candidates between the two until every one of
// `channels` is past connecting; false when that takes longer than `limit`.
inline bool connect_loopback(rtc::PeerConnection& viewer, rtc::PeerConnection& host,
                             const std::vector<std::shared_ptr<rtc::DataChannel>>& channels,
                             std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto mu = std::make_shared<std::mutex>();
  auto to_host = std::make_shared<std::vector<rtc::IceCandidate>>();
  auto to_viewer = std::make_shared<std::vector<rtc::IceCandidate>>();
  viewer.set_on_ice_candidate([mu, to_host](std::optional<rtc::IceCandidate> c) {
    std::lock_guard lock(*mu);
    if (c) to_host->push_back(*c);
  });
  host.set_on_ice_candidate([mu, to_viewer](std::optional<rtc::IceCandidate> c) {
    std::lock_guard lock(*mu);
    if (c) to_viewer->push_back(*c);
  });
  auto offer = viewer.create_offer();
  if (!offer || !host.set_remote_description("offer", offer->sdp)) return false;
  auto answer = host.create_answer();
  if (!answer || !viewer.set_remote_description("answer", answer->sdp)) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<rtc::IceCandidate> h, v;
    {
      std::lock_guard lock(*mu);
      h.swap(*to_host);
      v.swap(*to_viewer);
    }
    for (auto& c : h) (void)host.add_remote_candidate(c);
    for (auto& c : v) (void)viewer.add_remote_candidate(c);
    bool connecting = false;
    for (const auto& ch : channels) connecting = connecting || ch->ready_state() == rtc::ReadyState::Connecting;
    if (!connecting) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tarvo::bench
