/*
 * Registers and removes the host's service and replaces its access password. Each command runs its
 * steps in order through the supplied dependencies and returns the first error that matters, while
 * lesser problems are only printed as warnings. Removal goes through stop_if_running(), which
 * polls with wait_until_stopped() before the registration is deleted. Both installing and changing
 * the password load the host configuration, and a password in clear is printed but not kept.
 */
#include "host/service/service_commands.h"

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "host/config/access_codes.h"
#include "host/config/host_config.h"
#include "host/service/service_control.h"
#include "platform/command_line.h"
#include "platform/process.h"

namespace tarvo {

namespace {

// One handle serves the whole removal, so it needs the rights to query, stop and delete.
constexpr uint32_t kUninstallAccess = scm::kDelete | scm::kServiceStop | scm::kServiceQueryStatus;

// Returns the last status read even when time runs out, so the caller must check the state. Only
// the requested sleeps are counted, not the time the queries take: a stop_wait of 250 ms gives
// three sleeps and four queries.
Result<ServiceStatus> wait_until_stopped(ServiceHandle& service, const ServiceCommandDeps& deps) {
  constexpr std::chrono::milliseconds kStep{100};
  std::chrono::milliseconds waited{0};
  for (;;) {
    auto status = service.query_status();
    if (!status) return status.error();
    if (status->current_state == scm::kStopped || waited >= deps.stop_wait) return *status;
    deps.sleep(kStep);
    waited += kStep;
  }
}

// A running service is stopped first: its worker would otherwise go on
// serving sessions for a host that is no longer installed.
Status stop_if_running(ServiceHandle& service, const ServiceCommandDeps& deps) {
  auto status = service.query_status();
  if (!status) return status.error();
  if (status->current_state == scm::kStopped) return ok();
  // The service may end by itself between the query and this request; "not active" then counts as
  // success.
  if (auto stopped = service.control(scm::kControlStop);
      !stopped && !is_win32(stopped.failure(), win32::kErrorServiceNotActive)) {
    return stopped.error();
  }
  auto final_status = wait_until_stopped(service, deps);
  if (!final_status) return final_status.error();
  // Running out of time is not an error: the caller still goes on to delete the registration.
  if (final_status->current_state != scm::kStopped) {
    deps.print(fmt::format("AVISO: el servicio '{}' no se detuvo en {} s; se quitará cuando se detenga.\n",
                           kServiceName, deps.stop_wait.count() / 1000));
  }
  return ok();
}

}  // namespace

// The quotes keep a path with blanks in one piece: C:\Program Files\host.exe becomes "C:\Program
// Files\host.exe" --service.
std::string service_command_line(const std::filesystem::path& exe) {
  return quote_command_line_argument(exe.string()) + " --service";
}

ServiceRegistration host_service_registration(const std::filesystem::path& exe) {
  ServiceRegistration reg;
  reg.name = std::string(kServiceName);
  reg.display_name = std::string(kServiceDisplayName);
  reg.command_line = service_command_line(exe);
  reg.service_type = scm::kWin32OwnProcess;
  reg.start_type = scm::kAutoStart;
  reg.error_control = scm::kErrorNormal;
  return reg;
}

// /f makes reg.exe overwrite an existing value without asking, so the command cannot stall on a
// prompt.
std::vector<std::string> sas_policy_arguments() {
  return {"add", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
          "/v",  "SoftwareSASGeneration",
          "/t",  "REG_DWORD",
          "/d",  "1",
          "/f"};
}

Status install_service(const ServiceCommandDeps& deps) {
  auto manager = deps.manager.open_manager(scm::kManagerCreateService);
  if (!manager) return manager.error();
  auto exe = deps.executable_path();
  if (!exe) return exe.error();
  // The change-config right is what set_description() needs on the new handle.
  auto service = (*manager)->create_service(host_service_registration(*exe), scm::kServiceChangeConfig);
  if (!service) return service.error();
  if (auto d = (*service)->set_description(std::string(kServiceDescription)); !d) return d.error();
  deps.print(fmt::format("Servicio '{}' instalado. Arrancalo con:  sc start {}\n", kServiceName, kServiceName));

  auto config = load_host_config();
  if (!config) return config.error();
  if (config->clear_password) {
    deps.print("\n");
    deps.print(fmt::format("Contraseña de acceso desatendido: {}\n", *config->clear_password));
    deps.print("Anotala ahora: no se guarda en claro. Para cambiarla: tarvo-host --new-password\n");
  } else {
    deps.print("(la contraseña de acceso ya estaba configurada; para cambiarla: tarvo-host --new-password)\n");
  }
  // Must follow the printing above, which reads the password; it is gone before the external tool
  // runs.
  config->forget_clear_password();
  if (!config->server_pubkey) {
    deps.print("AVISO: falta TARVO_SERVER_PUBKEY (clave pública del servidor): el host rechazará sesiones.\n");
  }

  // A tool that fails to start and one that exits with a nonzero code both end in the warning; the
  // installation still succeeds.
  auto policy = run_tool(system_tool_path("reg.exe"), sas_policy_arguments());
  if (policy && *policy == 0) {
    deps.print("Policy SoftwareSASGeneration=1 habilitada (el técnico puede mandar Ctrl+Alt+Supr).\n");
  } else {
    deps.print("AVISO: no se pudo habilitar SoftwareSASGeneration; Ctrl+Alt+Supr remoto puede no funcionar.\n");
  }
  return ok();
}

Status uninstall_service(const ServiceCommandDeps& deps) {
  auto manager = deps.manager.open_manager(scm::kManagerConnect);
  if (!manager) return manager.error();
  auto service = (*manager)->open_service(std::string(kServiceName), kUninstallAccess);
  if (!service) return service.error();
  if (auto stopped = stop_if_running(**service, deps); !stopped) return stopped;
  if (auto deleted = (*service)->delete_service(); !deleted) return deleted.error();
  deps.print(fmt::format("Servicio '{}' desinstalado.\n", kServiceName));
  return ok();
}

Status set_new_password(const ServiceCommandDeps& deps) {
  auto config = load_host_config();
  if (!config) return config.error();
  config->forget_clear_password();  // the first password of a new file is never shown
  const std::string password = random_code(12);
  SrpVerifier made = make_srp_verifier(password);
  config->srp_salt = std::move(made.salt);
  config->srp_verifier = std::move(made.verifier);
  // Saved before it is printed, so a failed save never shows a password that is not in force. Only
  // the salt and verifier made from it go into the configuration.
  if (auto saved = save_host_config(*config); !saved) return saved;
  deps.print(fmt::format("Nueva contraseña de acceso: {}\n", password));
  deps.print("(no queda guardada en claro; anotala ahora)\n");
  return ok();
}

void print_stdout(std::string_view text) {
  while (!text.empty()) {
    // write() may take only part of the text: if it accepts 4 of 10 bytes, the next round sends
    // the other 6. An interrupted call is repeated; any other error silently drops the rest.
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tarvo
