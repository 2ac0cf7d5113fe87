#pragma once
// The unattended host: load host.json, connect to the signalling server,
// register, and serve server messages one at a time until the link ends.
// One connection per run, no reconnect: under the service the supervisor
// starts a new worker once this one has exited.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/async.h"
#include "core/signaling.h"
#include "host/config/host_config.h"
#include "host/session/session.h"
#include "proto/messages.h"

namespace tarvo {

// The version every register message carries.
inline constexpr std::string_view kHostVersion = "1.0.7";

struct HostLoopOptions {
  SignalingTimings timings;
  // What every session of the loop is built with (an in-process host under
  // test shortens the periods this way); the defaults: the real ones.
  SessionOptions session;
  // Starts one session; by default spawns incoming_session_task with
  // `session` detached on the loop's run time. Tests replace it to look at
  // the parameters.
  std::function<void(SessionParams)> start_session;
};

// The register message of a host, under its display name: the unattended
// loop sends no consent record, the support agent its own.
ClientMsg host_register_msg(std::optional<std::string> desired_id, std::optional<std::string> reclaim,
                            std::string_view version, std::optional<Consent> consent);

// What the unattended loop and the support agent do alike with a server
// message: a `signal` goes to its session, `ice_servers` replaces
// `ice_servers`, an `error` is logged under `target`; any other message is
// left alone.
void handle_routing_msg(ServerMsg& msg, std::vector<IceServer>& ice_servers, std::string_view target);

// The body of the worker and agent modes. Success when the link ends; an
// error when host.json cannot be loaded, the connection cannot be opened,
// the register cannot be queued ("channel closed"), or a `registered`
// cannot be written to host.json.
asio::awaitable<Status> run_host_loop(HostLoopOptions options = {});

// The mode function of --worker and agent: runs run_host_loop on a run time
// of two threads, shuts the run time down (ending every task still running)
// and returns the loop's result.
// Prints nothing: the entry reports an error.
Status run_host_loop_mode(ScreenServices screen);

}  // namespace tarvo
