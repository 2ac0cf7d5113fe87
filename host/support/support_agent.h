#pragma once
// The background half of the attended support mode: one detached thread with
// its own single-threaded run time that keeps the signalling link alive,
// applies self-updates and serves the technician's sessions. It reports to
// the window only through SupportState.
//
// Each connection: connect, listen 1.5 s for the ICE servers and update
// announcements, update when one applies (a started update ends the
// process), register with the consent record, then serve until the link
// ends. After every end, a 2 s pause and the next connection.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "core/async.h"
#include "core/signaling.h"
#include "core/update/http_download.h"
#include "host/config/host_config.h"
#include "host/session/session.h"
#include "host/support/support_state.h"
#include "proto/messages.h"

namespace tarvo {

inline constexpr std::string_view kSupportProduct = "soporte";
inline constexpr std::string_view kSupportVersion = "1.0.7";

// What the agent's fixed delays, its environment and the way it ends the
// process are; tests shorten and replace them.
struct AgentOptions {
  SignalingTimings timings;
  // What every session is built with.
  SessionOptions session;
  std::chrono::steady_clock::duration listen_window = std::chrono::milliseconds(1500);
  std::chrono::steady_clock::duration reconnect_pause = std::chrono::seconds(2);
  DownloadOptions download;
  // Starts one session; by default spawns support_session_task on a strand
  // of the agent's run time without waiting for it.
  std::function<void(SessionParams)> start_session;
  // The consent record sent with every register; by default the consent
  // file of the data folder, read afresh each time.
  std::function<std::optional<Consent>()> read_consent;
  // Ends the process once a staged update runs; by default at once, exit
  // status 0, window and sessions included.
  std::function<void()> end_process;
  // Asked after each connection whether to go on (tests end the loop);
  // by default for ever.
  std::function<bool()> keep_running;
};

// Starts the agent thread with `config` and a reference to `state`, and
// returns at once without keeping a handle. Called at most once per process:
// at start when consent is already on record, or when the user accepts it.
void start_agent(HostConfig config, std::shared_ptr<SupportState> state);
void start_agent(HostConfig config, std::shared_ptr<SupportState> state, AgentOptions options);

// One connection, to its end: success when the server's stream ended, an
// error when the connection could not be opened or the register not queued.
asio::awaitable<Status> run_support_connection(const HostConfig& config, SupportState& state,
                                               const AgentOptions& options);

// Connection after connection, a pause between them, the state updated after
// each failed one. Returns only when options.keep_running says so.
asio::awaitable<void> support_connection_loop(HostConfig config, std::shared_ptr<SupportState> state,
                                              AgentOptions options);

}  // namespace tarvo
