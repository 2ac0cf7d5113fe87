#pragma once
// The background half of the attended support mode: one detached thread with
// its own single-threaded run time that keeps the signalling link alive,
// applies self-updates and serves the technician's sessions. It reports to
// the window only through SupportState.
#include <memory>

#include "host/app/host_config.h"
#include "host/support/support_state.h"

namespace tarvo {

// Starts the agent thread with `config` and a reference to `state`, and
// returns at once without keeping a handle. Called at most once per process:
// at start when consent is already on record, or when the user accepts it.
void start_agent(HostConfig config, std::shared_ptr<SupportState> state);

}  // namespace tarvo
