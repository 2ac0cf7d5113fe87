#pragma once
// What the service needs to run its worker in the console session: a token
// to start it under, and a launcher that starts the worker as a child.
//
// On Windows: OpenProcessToken / DuplicateTokenEx of the service's own
// token, or of winlogon.exe's in the session (WTSEnumerateProcessesW,
// OpenProcess); SetTokenInformation(TokenSessionId), CreateEnvironmentBlock
// and CreateProcessAsUserW. Here a token is the user and group a process
// runs as plus the session it is moved into; the worker is a real child
// process. The fall-back from one token to the other is the supervisor's
// (host/service/worker_supervisor.h); the errors below are texts
// "CallName: system error" as the supervisor logs them.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/console_session.h"

namespace tarvo {

struct ProcessToken {
  uid_t uid = 0;
  gid_t gid = 0;
  uint32_t session = kNoConsoleSession;  // TokenSessionId
};

struct SessionProcess {
  uint32_t session = 0;
  uint32_t pid = 0;
  std::optional<std::string> name;  // the image name; none when it cannot be read
};

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // A primary duplicate of the service's own token. Errors:
  // "OpenProcessToken: {}", "DuplicateTokenEx(servicio): {}".
  virtual Result<ProcessToken> service_token() = 0;
  // Every process with its session. Error: "WTSEnumerateProcessesW: {}".
  virtual Result<std::vector<SessionProcess>> session_processes() = 0;
  // A primary duplicate of process `pid`'s token. Errors:
  // "OpenProcess(winlogon {pid}): {}", "OpenProcessToken(winlogon): {}",
  // "DuplicateTokenEx(winlogon): {}".
  virtual Result<ProcessToken> process_token(uint32_t pid) = 0;
};

// A started worker (its process handle).
class WorkerProcess {
 public:
  virtual ~WorkerProcess() = default;
  // WaitForSingleObject with a zero timeout: true once it has ended (it is
  // reaped then); false while it runs, and when the wait itself fails.
  virtual bool has_exited() = 0;
  // TerminateProcess with exit code 0, then CloseHandle; failures are
  // ignored. The process is reaped.
  virtual void terminate() = 0;
};

class WorkerLauncher {
 public:
  virtual ~WorkerLauncher() = default;
  // Moves `token` into `session` and starts "<this executable> --worker"
  // under it, with the session's environment. Errors:
  // "SetTokenInformation(TokenSessionId): {}", the system's text when the
  // executable's path is not available, "CreateProcessAsUserW: {}".
  virtual Result<std::unique_ptr<WorkerProcess>> launch(ProcessToken token, uint32_t session) = 0;
};

}  // namespace tarvo
