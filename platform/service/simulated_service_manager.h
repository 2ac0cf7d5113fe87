#pragma once
// A service control manager for a machine without one that the host can
// use: the database is a folder that only its owner (root) may enter, one
// registration file per service; a running service listens on a control
// socket in the same folder, and every status report it sends is appended
// to its status file, so a test reads exactly the reports a service made.
//
//   <folder>/<name>.service   the registration (JSON)
//   <folder>/<name>.start     the one-time proof of a start in progress
//   <folder>/<name>.status    the reports since the last start, one per line
//   <folder>/<name>.control   the running service's control socket
//
// Starting a service runs its command line (split by the Windows rules) with
// a one-time start proof in its environment; the service's dispatcher
// accepts only a start it can prove, so a service program run by hand fails
// as it does on Windows, with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.h"

namespace tarvo {

// The variables by which a started service finds its start proof and its
// database; the dispatcher removes them from its environment.
inline constexpr const char* kServiceStartVariable = "TARVO_SERVICE_START";
inline constexpr const char* kServiceDatabaseVariable = "TARVO_SERVICE_DB";

// $SystemRoot/System32/config/services when SystemRoot is set (so a test's
// sandbox has its own), else /var/lib/tarvo/services.
std::filesystem::path default_service_database_folder();

class SimulatedServiceManager final : public ServiceManager {
 public:
  explicit SimulatedServiceManager(std::filesystem::path folder = default_service_database_folder());
  WinResult<std::unique_ptr<ServiceDatabase>> open_manager(uint32_t access) override;

  const std::filesystem::path& folder() const { return folder_; }
  // Every status report of the service since its last start, in order.
  std::vector<ServiceStatus> status_reports(const std::string& name) const;

 private:
  std::filesystem::path folder_;
};

// StartServiceCtrlDispatcherW for a service started by SimulatedServiceManager:
// proves the start, runs `service_main` on a thread of its own and serves its
// control socket on the calling thread until `service_main` returns.
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started
// by the manager.
WinStatus run_simulated_dispatcher(std::string_view name, const ServiceMain& service_main);

}  // namespace tarvo
