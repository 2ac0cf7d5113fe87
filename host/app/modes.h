#pragma once
// Entry of the executable: the first argument picks the mode, the mode's
// result becomes the exit status.
//
//   none, "--soporte", anything not starting with "--"   support mode
//   "--updated-from" <path>                               update copy, then support mode
//   "--service"                                           service dispatcher   (service.log)
//   "--worker"                                            host loop            (worker.log)
//   "--install", "--uninstall", "--new-password",
//   "--h264-selftest", "--capture-selftest"               one-shot commands    (agent.log)
//   any other "--..." ("--updated-from" alone included)   host loop as agent   (agent.log)
//
// Comparisons are exact and case-sensitive; arguments after the first are
// ignored except the path after "--updated-from".
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvo {

enum class ModeKind {
  Support,
  Service,
  Worker,
  Install,
  Uninstall,
  NewPassword,
  H264Selftest,
  CaptureSelftest,
  Agent,
};

struct ModeChoice {
  ModeKind kind = ModeKind::Support;
  bool support = true;                       // the support flag
  std::optional<std::string> update_origin;  // only with "--updated-from" <path>
  std::string log_name;                      // "service", "worker" or "agent"; empty in the support mode
  bool follow_desktop = false;               // TARVO_FOLLOW_DESKTOP is set to "1"
};

// `args`: the arguments after the program name.
ModeChoice mode_for_args(const std::vector<std::string>& args);

// The functions the modes run. Each returns the mode's result; a mode may also
// end the process itself (the self-tests on failure, the support window).
struct ModeFunctions {
  Status (*support_main)();      // support mode
  Status (*service)();           // service dispatcher with worker_supervisor
  Status (*host_loop)();         // run_host_loop on the multi-threaded run time
  Status (*install)();           // install_service
  Status (*uninstall)();         // uninstall_service
  Status (*new_password)();      // set_new_password
  Status (*h264_selftest)();     // h264_selftest
  Status (*capture_selftest)();  // capture_selftest on this machine's screen
};

// The table host_main dispatches through.
const ModeFunctions& mode_functions();

// Runs the chosen mode: update copy (support mode with an origin), then the
// mode's function.
Status run_mode(const ModeChoice& choice, const ModeFunctions& functions);

// The whole entry: mode choice, logging set-up, TARVO_FOLLOW_DESKTOP, the mode;
// the exit code (0, or 1 after "Error: ..." on standard error).
int host_main(int argc, char** argv);

}  // namespace tarvo
