#pragma once
// The service's main function: keeps one worker (this executable with
// --worker) running in the session attached to the console.
//
// Start: register the control handler, report RUNNING, start the
// Ctrl+Alt+Del listener. Then cycles until the stop flag is seen:
//   1. s = the console session;
//   2. a worker that has exited, or runs in another session than s, is
//      terminated and closed;
//   3. no session at the console: nothing is started;
//   4. a token for s (the service's own, else winlogon.exe's of s);
//   5. the worker is launched with it;
//   6. a pause of 20 x 100 ms, the stop flag checked before and after each.
// A failed token or launch is logged and retried at the next cycle, about
// 2 s later, never sooner. Stop: the worker is terminated, STOPPED reported.
#include <chrono>
#include <functional>

#include "base/error.h"
#include "platform/console_session.h"
#include "platform/service_manager.h"
#include "platform/worker_launch.h"

namespace tarvo {

inline constexpr std::chrono::milliseconds kSupervisorSlice{100};
inline constexpr int kSupervisorSlicesPerPause = 20;

struct SupervisorPlatform {
  ServiceControlLink& link;
  ConsoleSessionSource& console;
  TokenProvider& tokens;
  WorkerLauncher& launcher;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts the Ctrl+Alt+Del listener thread.
  std::function<Status()> start_listener;
};

void worker_supervisor(SupervisorPlatform& platform);

// The token for session `s`: the service's own, else that of the first
// "winlogon.exe" (ASCII letters in any case) of session `s`.
Result<ProcessToken> worker_token(TokenProvider& tokens, uint32_t s);

}  // namespace tarvo
