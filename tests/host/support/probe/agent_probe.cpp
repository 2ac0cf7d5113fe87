// A support agent without its window, for the self-update tests: it
// finishes an update when started with --updated-from, notes its process ID,
// and then runs the agent's connection loop against TARVO_SERVER (shortened
// pauses, the download trusting TARVO_PROBE_CA). Without TARVO_SERVER it ends
// after the update step.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/env.h"
#include "host/config/host_config.h"
#include "host/config/logging.h"
#include "host/support/support_agent.h"
#include "host/support/update_origin.h"

using namespace tarvo;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const bool updated = argc >= 3 && std::string(argv[1]) == "--updated-from";
  init_support_logging(updated ? TempOpen::Append : TempOpen::Truncate);
  if (updated) apply_update_origin(argv[2]);

  if (auto pids = env_var("TARVO_PROBE_PIDS")) {
    const int fd = ::open(pids->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string line = std::to_string(::getpid()) + "\n";
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  const auto server = env_var("TARVO_SERVER");
  if (!server) return 0;

  HostConfig config = new_support_config(*server, env_var("TARVO_SERVER_PUBKEY"));
  auto state = make_support_state(config.clear_password.value_or(""));
  AgentOptions options;
  options.listen_window = 3s;  // the test sends its announcement at once
  options.reconnect_pause = 100ms;
  if (auto ca = env_var("TARVO_PROBE_CA")) options.download.ca_file = *ca;
  auto runtime = Runtime::single_thread();
  runtime->block_on(support_connection_loop(std::move(config), std::move(state), std::move(options)));
  return 0;
}
