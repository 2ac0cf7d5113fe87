#pragma once
// Which service manager this machine has.
//
// TARVO_SERVICE_MANAGER chooses: "simulado" for the simulated manager,
// "systemd" for systemd. Unset (or any other value), systemd when it runs,
// else the simulated manager.
#include <memory>
#include <string_view>

#include "platform/service_manager.h"

namespace tarvo {

std::unique_ptr<ServiceManager> machine_service_manager();

// StartServiceCtrlDispatcherW: the dispatcher of the manager that started
// this process (the simulated one leaves its start proof in the
// environment, systemd its notification socket). Started by neither, it
// fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
WinStatus run_service_dispatcher(std::string_view name, const ServiceMain& service_main);

}  // namespace tarvo
