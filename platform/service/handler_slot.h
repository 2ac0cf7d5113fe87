#pragma once
// The control handler a dispatcher holds for its one service: registered
// by the service main's thread, called on the dispatcher's.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/service_manager.h"

namespace tarvo {

class ControlHandlerSlot {
 public:
  explicit ControlHandlerSlot(std::string service_name) : name_(std::move(service_name)) {}

  // RegisterServiceCtrlHandlerExW: only the service this dispatcher runs.
  WinStatus register_handler(std::string_view name, ServiceControlHandler handler) {
    if (name != name_) return service_call_error("RegisterServiceCtrlHandlerExW", win32::kErrorServiceDoesNotExist);
    std::lock_guard lock(mu_);
    handler_ = std::make_shared<ServiceControlHandler>(std::move(handler));
    return win_ok();
  }

  // None until a handler is registered.
  std::shared_ptr<ServiceControlHandler> handler() const {
    std::lock_guard lock(mu_);
    return handler_;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::shared_ptr<ServiceControlHandler> handler_;
};

}  // namespace tarvo
