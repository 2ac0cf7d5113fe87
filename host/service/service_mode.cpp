/*
 * Turns the host's service modes into calls on this machine's real platform. Service mode hands
 * run_host_service_main to the dispatcher, which calls it with a control link; it prepares the
 * data folder and then blocks in worker_supervisor. The three command modes differ only in the
 * function they pass to with_command_deps.
 */
#include "host/service/service_mode.h"

#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "host/config/data_folder.h"
#include "host/machine/ctrl_alt_del_relay.h"
#include "host/service/service_commands.h"
#include "host/service/service_control.h"
#include "host/service/worker_supervisor.h"
#include "platform/linux/console_session_file.h"
#include "platform/linux/worker_launch.h"
#include "platform/process.h"
#include "platform/service/machine_service.h"

namespace tarvo {

namespace {

void sleep_blocking(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// The manager is a local that outlives the call, so a command may use it through `deps` until it
// returns but must not keep it.
Status with_command_deps(Status (*command)(const ServiceCommandDeps&)) {
  auto manager = machine_service_manager();
  ServiceCommandDeps deps{*manager, print_stdout, self_exe_path, std::chrono::milliseconds(10000), sleep_blocking};
  return command(deps);
}

}  // namespace

std::filesystem::path console_session_file_path() { return host_data_folder() / "console-session"; }

void run_host_service_main(ServiceControlLink& link) {
  // What the service reads (the console session, the SAS event) lives in
  // this folder: it must be one nobody else controls.
  if (auto trusted = create_host_folder(host_data_folder()); !trusted) {
    log::warn("tarvo_host::service", "el servicio terminó con error", {{"error", trusted.error().display()}});
    // Leaves before worker_supervisor, so neither a control handler nor a RUNNING report reaches
    // the link.
    return;
  }
  ConsoleSessionFile console(console_session_file_path(), env_var("DISPLAY"));
  LocalTokenProvider tokens;
  ChildWorkerLauncher launcher(console);
  // The platform holds references to these locals. That is enough because worker_supervisor
  // returns only once supervision is over.
  SupervisorPlatform platform{link, console, tokens, launcher, sleep_blocking, [] { return start_sas_listener(); }};
  worker_supervisor(platform);
}

Status service_mode() {
  auto ran = run_service_dispatcher(kServiceName, run_host_service_main);
  if (!ran) {
    log::warn("tarvo_host::service", "el dispatcher del servicio no arrancó", {{"error", ran.error().display()}});
    return fail(service_dispatcher_error(ran.failure()));
  }
  return ok();
}

Status install_mode() { return with_command_deps(install_service); }
Status uninstall_mode() { return with_command_deps(uninstall_service); }
Status new_password_mode() { return with_command_deps(set_new_password); }

}  // namespace tarvo
