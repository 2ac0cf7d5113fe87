#pragma once
// One session of the host, from its capability check to its teardown.
#include "core/async.h"
#include "core/base/error.h"
#include "host/host_loop.h"

namespace tarvo {

// Runs the session to its end. At every way out it removes its own entry
// from the session registry.
asio::awaitable<Status> run_session(SessionParams params);

}  // namespace tarvo
