#include "host/service/service_control.h"

namespace tarvo {

uint32_t service_control_handler(uint32_t control, uint32_t /*event_type*/, void* /*event_data*/, void* context) {
  switch (control) {
    case scm::kControlStop:
    case scm::kControlShutdown:
      if (context != nullptr) (*static_cast<StopFlag*>(context))->store(true);
      return win32::kErrorSuccess;
    case scm::kControlInterrogate: return win32::kErrorSuccess;
    default: return win32::kErrorCallNotImplemented;
  }
}

ServiceStatus running_report() {
  ServiceStatus s;
  s.service_type = scm::kWin32OwnProcess;
  s.current_state = scm::kRunning;
  s.controls_accepted = scm::kAcceptStop | scm::kAcceptShutdown;
  return s;
}

ServiceStatus stopped_report() {
  ServiceStatus s;
  s.service_type = scm::kWin32OwnProcess;
  s.current_state = scm::kStopped;
  s.controls_accepted = 0;
  return s;
}

Error service_dispatcher_error(const WinError& /*e*/) {
  // Every way the dispatcher fails here is a failed system call, which the
  // text names in general; the call and its code are in the service's log.
  return Error("no se pudo iniciar el dispatcher del servicio: IO error in winapi call");
}

}  // namespace tarvo
