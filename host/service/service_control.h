#pragma once
// The unattended host's service: its name, the control handler the
// dispatcher calls, the two status reports it ever sends, and the error of
// a dispatcher that cannot start.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/service_manager.h"

namespace tarvo {

inline constexpr std::string_view kServiceName = "tarvo-host";

// The stop flag: set by the control handler, read by the supervision loop.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The extended control handler; `context` points to a StopFlag.
//   STOP, SHUTDOWN   set the stop flag            -> NO_ERROR (0)
//   INTERROGATE      nothing (the last report stands) -> NO_ERROR (0)
//   anything else    nothing                       -> ERROR_CALL_NOT_IMPLEMENTED (120)
// Never waits.
uint32_t service_control_handler(uint32_t control, uint32_t event_type, void* event_data, void* context);

// RUNNING (accepting STOP and SHUTDOWN) and STOPPED; no other report is sent.
ServiceStatus running_report();
ServiceStatus stopped_report();

// "no se pudo iniciar el dispatcher del servicio: IO error in winapi call"
// for a dispatcher whose system call failed (as when --service is run by
// hand).
Error service_dispatcher_error(const WinError& e);

}  // namespace tarvo
