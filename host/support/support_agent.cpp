#include "host/support/support_agent.h"

#include <thread>
#include <utility>

namespace tarvo {

// Until the connection loop is in, the thread only holds its references for
// the life of the process, so the window keeps showing the unconnected state.
void start_agent(HostConfig config, std::shared_ptr<SupportState> state) {
  std::thread([config = std::move(config), state = std::move(state)] {
    (void)config;
    (void)state;
  }).detach();
}

}  // namespace tarvo
