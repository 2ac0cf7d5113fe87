/*
 * Picks this machine's service manager and, in a started service process, the matching dispatcher,
 * from environment variables and a check for a running systemd.
 */
#include "platform/service/machine_service.h"

#include "base/env.h"
#include "platform/service/simulated_service_manager.h"
#include "platform/service/systemd_service_manager.h"

namespace tarvo {

std::unique_ptr<ServiceManager> machine_service_manager() {
  const auto choice = env_var("TARVO_SERVICE_MANAGER");
  const bool systemd = choice == "systemd" || (choice != "simulado" && systemd_runs());
  if (systemd) return std::make_unique<SystemdServiceManager>();
  return std::make_unique<SimulatedServiceManager>();
}

WinStatus run_service_dispatcher(std::string_view name, const ServiceMain& service_main) {
  // Tested first, so a start proof wins even when an inherited NOTIFY_SOCKET is also set.
  if (env_var(kServiceStartVariable)) return run_simulated_dispatcher(name, service_main);
  if (env_var("NOTIFY_SOCKET")) return run_systemd_dispatcher(name, service_main);
  return run_simulated_dispatcher(name, service_main);
}

}  // namespace tarvo
