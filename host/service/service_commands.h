#pragma once
// The one-shot commands that prepare and maintain the unattended host:
// --install, --uninstall and --new-password. They log nothing; what they
// report is printed on standard output, and a failure is returned for the
// entry to print.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/service_manager.h"

namespace tarvo {

inline constexpr std::string_view kServiceDisplayName = "tarvo Host (Escritorio Remoto)";
inline constexpr std::string_view kServiceDescription = "Agente de escritorio remoto tarvo para acceso desatendido.";

struct ServiceCommandDeps {
  ServiceManager& manager;
  std::function<void(std::string_view)> print;  // standard output
  std::function<Result<std::filesystem::path>()> executable_path;
  // How long --uninstall waits for a running service to stop, and the step
  // of that wait.
  std::chrono::milliseconds stop_wait{10000};
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The service's command line: the executable's path, quoted by the Windows
// rules when it holds a blank, a tab, a line feed, a vertical tab or a
// double quote, then " --service".
std::string service_command_line(const std::filesystem::path& exe);
ServiceRegistration host_service_registration(const std::filesystem::path& exe);

// The arguments of reg.exe that switch on SoftwareSASGeneration.
std::vector<std::string> sas_policy_arguments();

Status install_service(const ServiceCommandDeps& deps);
// Stops a running service (and so its worker), waiting at most
// `stop_wait`, before it removes the registration.
Status uninstall_service(const ServiceCommandDeps& deps);
Status set_new_password(const ServiceCommandDeps& deps);

// Writes `text` whole to standard output.
void print_stdout(std::string_view text);

}  // namespace tarvo
