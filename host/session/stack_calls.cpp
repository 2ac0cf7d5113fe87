/*
 * Starts one detached thread that pops queued functions and runs them in turn, and returns the
 * handle that owns the queue's sending end.
 */
#include "host/session/stack_calls.h"

#include <system_error>

#include "base/thread.h"

namespace tarvo {

Result<std::shared_ptr<StackCalls>> StackCalls::start() {
  auto [tx, rx] = blocking_queue<std::function<void()>>();
  try {
    spawn_thread("tarvo-rtc-sesion", [rx = std::move(rx)]() mutable {
      while (auto job = rx.recv()) (*job)();
    }).detach();
  } catch (const std::system_error& e) {
    return Error("failed to spawn thread").caused_by(e.what());
  }
  return std::make_shared<StackCalls>(std::move(tx));
}

}  // namespace tarvo
