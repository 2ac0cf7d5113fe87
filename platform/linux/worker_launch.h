#pragma once
// This machine's tokens and worker launcher (platform/worker_launch.h).
//
// A token is the user and group a process runs as. The service's own token
// is its effective user; the processes of a session are those of a Linux
// session (getsid) with their command names, and a process's token is the
// owner of its /proc entry. The launcher starts this executable with
// "--worker" as a real child process. Its environment block: the service's
// environment (the system's, as the manager gave it) with the token's
// account (HOME, USER, LOGNAME, SHELL) and the session's display (DISPLAY)
// in it; without an account entry the service's environment is inherited
// as it is, and so is DISPLAY left out when the session has no display. A
// token of another user is refused: a child started here cannot change
// users.
#include "platform/worker_launch.h"

namespace tarvo {

class LocalTokenProvider final : public TokenProvider {
 public:
  Result<ProcessToken> service_token() override;
  Result<std::vector<SessionProcess>> session_processes() override;
  Result<ProcessToken> process_token(uint32_t pid) override;
};

class ChildWorkerLauncher final : public WorkerLauncher {
 public:
  explicit ChildWorkerLauncher(ConsoleSessionSource& console) : console_(console) {}
  Result<std::unique_ptr<WorkerProcess>> launch(ProcessToken token, uint32_t session) override;

 private:
  ConsoleSessionSource& console_;
};

}  // namespace tarvo
