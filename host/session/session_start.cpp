/*
 * Turns an `incoming` message into a running session in two steps: one function gathers the
 * parameters and registers the signal inbox, the other builds the callback that starts the
 * session's task detached.
 */
#include "host/session/session_start.h"

#include <utility>

#include "host/session/session_state.h"

namespace tarvo {

SessionParams incoming_session_params(const ServerMsg::Incoming& incoming, const std::vector<IceServer>& ice_servers,
                                      const AsyncSender<ClientMsg>& outbound, HostIdentity host) {
  SessionParams params;
  params.session_id = incoming.session;
  // Not a plain lookup: a repeated session ID replaces the registered sender, and the older
  // session's teardown then leaves this new entry in place.
  params.inbox = signal_inbox_registry(incoming.session);  // before the session starts
  params.ice_servers = ice_servers;
  params.server_pubkey = std::move(host.server_pubkey);
  params.device_id = std::move(host.device_id);
  params.credentials = std::move(host.credentials);
  params.caps_token = incoming.caps_token;
  params.outbound = outbound;
  return params;
}

std::function<void(SessionParams)> spawning_session_starter(const asio::any_io_executor& ex, SessionOptions options,
                                                            SessionTask task, std::string_view task_name) {
  // The starter may be called many times, so `options` is copied for each session, not moved;
  // `name` owns its text because the caller's view may not outlive this function.
  return [ex, options = std::move(options), task, name = std::string(task_name)](SessionParams params) {
    // Each session gets a strand of its own: it races its cancel
    // notification against its inbox.
    spawn_detached(asio::make_strand(ex), task(std::move(params), options), name);
  };
}

}  // namespace tarvo
