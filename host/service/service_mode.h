#pragma once
// The mode functions of --service, --install, --uninstall and
// --new-password on this machine.
#include <filesystem>

#include "base/error.h"
#include "platform/service_manager.h"

namespace tarvo {

// Where the console-session source of this machine reads which session is
// attached: the host data folder, then "console-session".
std::filesystem::path console_session_file_path();

// The service main on this machine's platform: the host data folder is
// checked first (a folder someone else controls ends the service), then
// worker_supervisor runs.
void run_host_service_main(ServiceControlLink& link);

Status service_mode();
Status install_mode();
Status uninstall_mode();
Status new_password_mode();

}  // namespace tarvo
