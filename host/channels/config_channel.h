#pragma once
// The `config` data channel: the viewer's settings, reports, power and
// Ctrl+Alt+Del requests, and the host's monitor list, keep-alive and ping.
//
// Everything here runs on the asynchronous run time, except the calls that
// block, so a slow X server, file system or process start never holds a
// run-time thread: the monitor enumeration runs on a thread of its own, and
// starting the power tool and signalling the Ctrl+Alt+Del event on the
// session's one worker for them (host/machine/machine_actions.h), which
// bounds what a flood of such requests can start.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async.h"
#include "host/machine/machine_actions.h"
#include "host/session_base/serve_channel.h"
#include "host/session_base/session_context.h"
#include "host/session_base/session_records.h"
#include "proto/config_msg.h"
#include "proto/messages.h"
#include "rtc/rtc.h"

namespace tarvo {

// The machine services the config channel calls; the defaults are the real
// ones (list_monitors, run_power_action, request_sas). Each is called off the
// run time.
struct ConfigServices {
  std::function<std::vector<MonitorInfo>()> list_monitors;
  std::function<void(PowerAction)> run_power_action;
  std::function<void()> request_sas;
  // The clocks, for tests: the data channels' millisecond clock and the
  // monotonic one of the receive-rate reports.
  std::function<uint32_t()> ms_clock;
  std::function<std::chrono::steady_clock::time_point()> now;
};
// Fills every empty member with the real service.
ConfigServices with_default_services(ConfigServices services);

// The video settings of a quality preset: quality, frame rate, scale.
struct PresetSettings {
  uint8_t quality;
  uint8_t fps;
  uint8_t scale;
  bool operator==(const PresetSettings&) const = default;
};
PresetSettings preset_settings(QualityPreset preset);

// The last receive report of one config channel, for the viewer's receive
// rate: {byte count, instant of the report}. Made by the dispatch with 0 and
// the instant the channel was set up.
struct ViewerStatsBaseline {
  std::mutex mu;
  uint64_t last_bytes = 0;
  std::chrono::steady_clock::time_point at{};
};
using ViewerRateState = ViewerStatsBaseline;
std::shared_ptr<ViewerStatsBaseline> new_viewer_stats_baseline(std::chrono::steady_clock::time_point now);

// The receive rate from two reports: (bytes - previous bytes, 0 when
// smaller) * 8 / max(seconds between them (0 when negative), 0.001).
double viewer_receive_bps(uint64_t previous_bytes, std::chrono::steady_clock::time_point previous_at,
                          uint64_t bytes, std::chrono::steady_clock::time_point now);

// The round trip of a Pong: now - echoed, in wrapping u32 arithmetic; none
// when 60000 ms or more (an echo from the future wraps to a huge value).
std::optional<uint32_t> pong_rtt(uint32_t now_ms, uint32_t echoed_ms);
inline constexpr uint32_t kMaxRttMs = 59999;

// What on_config_message holds for one channel.
struct ConfigHandler {
  std::string session_id;
  SharedFlag authenticated;
  std::shared_ptr<VideoSettings> video_settings;
  std::shared_ptr<NetStats> net_stats;
  std::shared_ptr<ViewerStatsBaseline> baseline;
  AsyncSender<ClientMsg> outbound;
  ChannelPort channel;
  SharedFlag refresh_requested;
  uint8_t power = 0;  // the power capability byte
  ConfigServices services;  // complete (with_default_services)
  // The session's worker for Ctrl+Alt+Del and the power actions.
  std::shared_ptr<MachineActions> machine_actions;
};

// One received message (binary or text alike). Undecodable ones are dropped
// silently; until the session is authenticated only ViewerCaps, Ping and
// Pong take effect. Runs on the channel's strand; never waits.
void on_config_message(const ConfigHandler& handler, ByteView message);

// The open handler's task: looks at `authenticated` at once and then every
// timings.auth_poll while the channel is open; once authenticated, sends the
// monitor list once, encodes the keep-alive once and spawns
// config_keepalive_loop on the same executor. Ends without sending anything
// when the channel closes first.
asio::awaitable<void> on_config_open(SharedFlag authenticated, ChannelPort channel, SessionTimings timings,
                                     ConfigServices services);

// Every `period` (the first one period after the start): ends when the
// channel is no longer open, sends `keepalive` (a failed send ends it), then
// a Ping with the millisecond clock (a failed send is ignored).
asio::awaitable<void> config_keepalive_loop(Bytes keepalive, ChannelPort channel,
                                            std::chrono::steady_clock::duration period,
                                            std::function<uint32_t()> ms_clock = {});

// Serves a `config` channel: once it opens, on_config_open with `timings`;
// each message to on_config_message. Empty members of `services`: the real
// services.
void serve_config_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                          const asio::any_io_executor& ex, const SessionTimings& timings,
                          const ConfigServices& services);

}  // namespace tarvo
