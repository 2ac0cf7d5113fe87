#pragma once
// The service manager of a machine where systemd runs: a service is a unit
// file in the system's unit folder, started, stopped, enabled and removed
// with systemctl; the service process reports through systemd's
// notification socket (Type=notify) and receives STOP as SIGTERM.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.h"

namespace tarvo {

struct SystemdPlaces {
  std::filesystem::path unit_folder = "/etc/systemd/system";
  std::filesystem::path systemctl = "/usr/bin/systemctl";
};

// Whether systemd is the running init system.
bool systemd_runs();

// "<name>.service".
std::string systemd_unit_name(std::string_view service_name);

// The unit file for a registration: the display name as its description,
// the command line (Windows quoting) rewritten as ExecStart with systemd's
// quoting, started at boot when the start type is automatic.
std::string systemd_unit_text(const ServiceRegistration& reg);

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(SystemdPlaces places = {});
  WinResult<std::unique_ptr<ServiceDatabase>> open_manager(uint32_t access) override;

 private:
  SystemdPlaces places_;
};

// StartServiceCtrlDispatcherW for a service that systemd started: SIGTERM
// becomes SERVICE_CONTROL_STOP on the calling thread; RUNNING and STOPPED
// reports go to the notification socket. ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// when systemd did not start this process.
WinStatus run_systemd_dispatcher(std::string_view name, const ServiceMain& service_main);

}  // namespace tarvo
