#pragma once
// How the unattended loop and the support agent turn an `incoming` into a
// running session: the same parameters from what the loop knows, and by
// default the same way of starting the session's task.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "core/srp_credentials.h"
#include "host/session/session.h"
#include "proto/messages.h"

namespace tarvo {

// What a loop tells each of its sessions about the host it serves: what the
// capability check needs and the auth channel's salt and verifier.
struct HostIdentity {
  std::optional<std::string> server_pubkey;
  std::optional<std::string> device_id;
  std::shared_ptr<const SrpCredentials> credentials;
};

// The parameters of the session `incoming` announces: its inbox is taken
// from the registry here, before the session starts, so a `signal` that
// arrives meanwhile waits for it; the ICE servers are the list current now.
SessionParams incoming_session_params(const ServerMsg::Incoming& incoming, const std::vector<IceServer>& ice_servers,
                                      const AsyncSender<ClientMsg>& outbound, HostIdentity host);

// A session's task as a loop runs it; nobody awaits it.
using SessionTask = asio::awaitable<void> (*)(SessionParams, SessionOptions);

// Starts each session as `task` with `options`, detached under `task_name`
// on a strand of its own of `ex`.
std::function<void(SessionParams)> spawning_session_starter(const asio::any_io_executor& ex, SessionOptions options,
                                                            SessionTask task, std::string_view task_name);

}  // namespace tarvo
