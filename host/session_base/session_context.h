#pragma once
// What every handler of one session's data channels shares: the session's
// log target, its flags, its fixed delays, its permissions and the context
// each channel's dispatch gets a copy of.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/capability_check.h"
#include "core/srp_credentials.h"
#include "host/machine/machine_actions.h"
#include "host/session_base/input_queue.h"
#include "host/session_base/session_records.h"
#include "proto/messages.h"
#include "rtc/rtc.h"

namespace tarvo {

inline constexpr std::string_view kSessionHostTarget = "tarvo_host::session_host";

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The records of the session's picture that the video thread, the video
// channel's sender and the config channel share: whether the channel is open,
// whether a full frame is wanted, the viewer's settings, the link's figures
// and what is in flight.
struct VideoRecords {
  SharedFlag open;
  SharedFlag refresh_requested;
  std::shared_ptr<VideoSettings> settings;
  std::shared_ptr<NetStats> net_stats;
  std::shared_ptr<SendState> send_state;
};
// Fresh records: closed, no refresh wanted, default settings, nothing sent.
VideoRecords make_video_records();

// The fixed delays of a session, injectable so tests need not wait for them.
struct SessionTimings {
  // Period of the session metrics report; the first one period after start.
  std::chrono::steady_clock::duration metrics_period = std::chrono::seconds(5);
  // Period of the config channel's keep-alive and ping.
  std::chrono::steady_clock::duration keepalive_period = std::chrono::seconds(1);
  // How often the config channel's open handler looks at `authenticated`.
  std::chrono::steady_clock::duration auth_poll = std::chrono::milliseconds(200);
  // How often the chat channel's outgoing task looks at chat_outbox.
  std::chrono::steady_clock::duration chat_poll = std::chrono::milliseconds(250);
};

// The five permission bytes (0 or 1) of a session, in the order control,
// files, clipboard, power, chat.
struct CapBytes {
  uint8_t control = 0;
  uint8_t files = 0;
  uint8_t clipboard = 0;
  uint8_t power = 0;
  uint8_t chat = 0;
  bool operator==(const CapBytes&) const = default;
};
CapBytes cap_bytes(const Capabilities& caps);

// The receiving end of the frames queue until a `video` channel takes it
// (host/video/video.h).
struct VideoRxSlot;
// The bounds of the session's channels (host/session_base/serve_channel.h).
class ChannelBudget;

// What the session hands to the dispatch of each data channel (one copy per
// channel: shared references to the session's records and a copy of the
// session ID).
struct SessionContext {
  BlockingSender<InputEvent> input_tx;
  // For the auth channel; none: no password is accepted.
  std::shared_ptr<const SrpCredentials> credentials;
  std::string session_id;
  std::weak_ptr<rtc::PeerConnection> peer;  // does not keep the connection alive
  SharedFlag authenticated;
  SharedFlag auth_channel_taken;
  VideoRecords video;
  std::shared_ptr<VideoRxSlot> video_rx_slot;
  AsyncSender<ClientMsg> outbound;
  CapBytes caps;
  // The session's one worker for Ctrl+Alt+Del and the power actions.
  std::shared_ptr<MachineActions> machine_actions;
  // The bounds of the session's channels; none: unbounded.
  std::shared_ptr<ChannelBudget> channel_budget;
};
// The copy a channel's dispatch owns.
SessionContext copy_session_context(const SessionContext& ctx);

}  // namespace tarvo
