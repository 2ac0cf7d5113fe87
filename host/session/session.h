#pragma once
// One session of the host, from its capability check to its teardown: the
// decision sent to the server, the takeover of the current-session slot, the
// peer connection (the host always answers), the per-session records and
// threads, the handlers on the connection, the metrics loop and the
// signalling exchange with the viewer.
//
// A session ends when a newer session is accepted, when its peer connection
// fails or closes, when its inbox closes, or on an error of the set-up or of
// the signalling exchange. Whatever ends it, it then closes its peer
// connection, so the viewer loses every channel at once and the session's
// handlers, tasks and threads end with their channels instead of serving a
// session that is over. The input the viewer queued and the host has not
// injected yet is dropped, and the input thread has ended when the session's
// task returns.
//
// Every call the session makes into the WebRTC stack (the connection, the
// viewer's descriptions and candidates, the close) runs on a thread of the
// session's own (host/session/stack_calls.h): a run-time thread never waits
// for the stack, whose one thread all sessions share, and a session whose
// call the stack is slow over still ends as soon as a newer one replaces it.
// A description or candidate out of all proportion never reaches the stack
// (host/session/signal_limits.h): the session ends with that error.
//
// run_session must run on a strand (or a single-threaded run time): it races
// its cancel notification against its inbox and its stack calls.
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "core/async.h"
#include "core/clipboard_sync.h"
#include "core/srp_credentials.h"
#include "host/channels/config_channel.h"
#include "host/input/input_thread.h"
#include "host/video/screen_services.h"
#include "proto/messages.h"
#include "rtc/rtc.h"

namespace tarvo {

// What a host loop hands to one session (for each `incoming`).
struct SessionParams {
  std::string session_id;
  std::vector<IceServer> ice_servers;  // the list current at the `incoming`
  // What the capability check takes from the host configuration.
  std::optional<std::string> server_pubkey;  // base64url Ed25519 key
  std::optional<std::string> device_id;
  // The salt and verifier for the auth channel, shared rather than copied.
  // Nothing else of the configuration (above all no clear password) reaches
  // a session.
  std::shared_ptr<const SrpCredentials> credentials;
  std::string caps_token;
  AsyncSender<ClientMsg> outbound;            // a clone of the link's sending end
  AsyncReceiver<SignalPayload> inbox;         // from signal_inbox_registry
};

inline constexpr std::string_view kSessionRejectedLog = "sesión rechazada";

struct SessionOptions {
  // The screen the session lists, captures and follows; empty members: no
  // screen (no monitors, and the video thread ends at once).
  ScreenServices screen;
  // Metrics period, keep-alive period, authentication poll of the config
  // channel. Defaults: 5 s, 1 s, 200 ms.
  SessionTimings timings;
  // Monitor list, power tool, Ctrl+Alt+Del and clocks of the config channel;
  // empty members: the real ones (the monitors of `screen`).
  ConfigServices config;
  // The input thread's facility and monitors; empty members: XTest and the
  // monitor source of `screen`.
  InputThreadOptions input;
  // The clipboard thread's clipboard and poll period; no clipboard factory:
  // the system clipboard.
  ClipboardWorkerOptions clipboard;
  // How often the viewer may have Ctrl+Alt+Del and the power actions carried out.
  MachineActionLimits machine_actions;
  // Where the peer connection comes from; empty: session_rtc_factory().
  std::function<Result<std::shared_ptr<rtc::Factory>>()> factory;
  // Called with the session's peer connection right after it is built
  // (tests watch it).
  std::function<void(const std::shared_ptr<rtc::PeerConnection>&)> on_peer_connection;
};

// Runs the session to its end. Success covers a rejected request and a
// session that ended normally. At every way out it removes its own entry
// from the session registry before its inbox is released.
asio::awaitable<Status> run_session(SessionParams params, SessionOptions options = {});

// The support mode's session task: runs run_session and logs "sesión de
// soporte falló" (target tarvo_host::soporte, field `error`) when it fails.
asio::awaitable<void> support_session_task(SessionParams params, SessionOptions options = {});

// The rtc form of the server's ICE-server list: the same URLs, the username
// and credential (an empty text when absent).
std::vector<rtc::IceServer> rtc_ice_servers(const std::vector<IceServer>& servers);

}  // namespace tarvo
