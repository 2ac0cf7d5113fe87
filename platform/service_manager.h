#pragma once
// The service control manager and the service dispatcher, as the unattended
// host uses them.
//
// On Windows this is the service database (OpenSCManagerW, CreateServiceW,
// OpenServiceW, QueryServiceStatus, ControlService, DeleteService,
// ChangeServiceConfig2W) and the dispatcher of a service process
// (StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW,
// SetServiceStatus). Here two implementations stand behind it:
//   platform/service/simulated_service_manager.h  a database in a folder only
//       its owner may enter, with a control channel per running service;
//   platform/service/systemd_service_manager.h    a unit file and systemctl,
//       where systemd runs.
// Every failure carries the Win32 code the callers react to (a service that
// exists already, one that does not exist, access denied, ...) as its
// HRESULT, and a text "CallName: message (code)".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/system_error.h"

namespace tarvo {

using WinStatus = WinResult<std::monostate>;
inline WinStatus win_ok() { return std::monostate{}; }

// The failure of service call `call` with Win32 code `code`.
WinError service_call_error(std::string_view call, uint32_t code);
// Whether `e` is the Win32 code `code`.
inline bool is_win32(const WinError& e, uint32_t code) { return e.hr == hresult_from_win32(code); }

namespace scm {
// Service types, start types, error control.
inline constexpr uint32_t kWin32OwnProcess = 0x10;
inline constexpr uint32_t kAutoStart = 2;
inline constexpr uint32_t kDemandStart = 3;
inline constexpr uint32_t kErrorNormal = 1;

// Access rights on the manager.
inline constexpr uint32_t kManagerConnect = 0x1;
inline constexpr uint32_t kManagerCreateService = 0x2;
// Access rights on a service.
inline constexpr uint32_t kServiceQueryConfig = 0x1;
inline constexpr uint32_t kServiceChangeConfig = 0x2;
inline constexpr uint32_t kServiceQueryStatus = 0x4;
inline constexpr uint32_t kServiceStart = 0x10;
inline constexpr uint32_t kServiceStop = 0x20;
inline constexpr uint32_t kServiceInterrogate = 0x80;
inline constexpr uint32_t kServiceUserDefinedControl = 0x100;
inline constexpr uint32_t kDelete = 0x10000;

// Current states.
inline constexpr uint32_t kStopped = 1;
inline constexpr uint32_t kStartPending = 2;
inline constexpr uint32_t kStopPending = 3;
inline constexpr uint32_t kRunning = 4;

// Controls accepted.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

// Control codes.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPreshutdown = 0xF;
}  // namespace scm

struct ServiceRegistration {
  std::string name;
  std::string display_name;
  std::string description;
  std::string command_line;  // the binary path with its arguments, Windows quoting
  uint32_t service_type = scm::kWin32OwnProcess;
  uint32_t start_type = scm::kAutoStart;
  uint32_t error_control = scm::kErrorNormal;

  bool operator==(const ServiceRegistration&) const = default;
};

// SERVICE_STATUS, and the process that reported it.
struct ServiceStatus {
  uint32_t service_type = scm::kWin32OwnProcess;
  uint32_t current_state = scm::kStopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  uint32_t process_id = 0;  // 0 when no process runs it

  bool same_report(const ServiceStatus& o) const {
    return service_type == o.service_type && current_state == o.current_state &&
           controls_accepted == o.controls_accepted && win32_exit_code == o.win32_exit_code &&
           service_exit_code == o.service_exit_code && check_point == o.check_point && wait_hint == o.wait_hint;
  }
};

// An open service, with the access it was opened with; an operation whose
// right was not asked fails with access denied.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual WinStatus set_description(const std::string& text) = 0;  // SERVICE_CHANGE_CONFIG
  virtual WinResult<ServiceStatus> query_status() = 0;              // SERVICE_QUERY_STATUS
  virtual WinStatus start() = 0;                                    // SERVICE_START
  // Sends a control to the running service's handler; the status after it.
  // STOP needs SERVICE_STOP, INTERROGATE SERVICE_INTERROGATE, anything else
  // SERVICE_USER_DEFINED_CONTROL.
  virtual WinResult<ServiceStatus> control(uint32_t code) = 0;
  // Removes the registration; a running service keeps it until it stops.
  virtual WinStatus delete_service() = 0;  // DELETE
};

// The service database, opened with the access asked.
class ServiceDatabase {
 public:
  virtual ~ServiceDatabase() = default;
  // Needs SC_MANAGER_CREATE_SERVICE; ERROR_SERVICE_EXISTS when the name is
  // taken.
  virtual WinResult<std::unique_ptr<ServiceHandle>> create_service(const ServiceRegistration& reg,
                                                                   uint32_t access) = 0;
  // Needs SC_MANAGER_CONNECT; ERROR_SERVICE_DOES_NOT_EXIST.
  virtual WinResult<std::unique_ptr<ServiceHandle>> open_service(const std::string& name, uint32_t access) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // OpenSCManagerW on the local machine; access denied for a caller without
  // the rights of an administrator.
  virtual WinResult<std::unique_ptr<ServiceDatabase>> open_manager(uint32_t access) = 0;
};

// ---- The service process's side --------------------------------------------

// HandlerEx: (control, event type, event data) -> the handler's result.
using ServiceControlHandler = std::function<uint32_t(uint32_t control, uint32_t event_type, void* event_data)>;

// What the dispatcher offers the service main.
class ServiceControlLink {
 public:
  virtual ~ServiceControlLink() = default;
  // RegisterServiceCtrlHandlerExW: controls for `name` go to `handler`, run
  // on the dispatcher's thread. ERROR_SERVICE_DOES_NOT_EXIST for a name the
  // dispatcher does not run.
  virtual WinStatus register_handler(std::string_view name, ServiceControlHandler handler) = 0;
  // SetServiceStatus; fails when no handler is registered.
  virtual WinStatus set_status(const ServiceStatus& status) = 0;
};

using ServiceMain = std::function<void(ServiceControlLink& link)>;

}  // namespace tarvo
