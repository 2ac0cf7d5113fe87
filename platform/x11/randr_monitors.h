#pragma once
// The screen kit of platform/monitors.h on an X server: its RandR monitor
// list (RandR 1.5) of the display named by DISPLAY.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/monitors.h"

namespace tarvo {

// The RandR monitors of an X display: `display` names it, none means the
// DISPLAY environment variable (read at each operation). The order is the X
// server's (it puts the primary monitor first); names are the monitors' RandR
// names ("HDMI-1", or the name a client gave a monitor it defined); the
// rotation is that of the monitor's first output's CRTC (identity for a
// monitor without outputs). Without RandR 1.5 the whole X screen is the one
// monitor, named "screen" and primary. Exactly one monitor is primary: the
// one the server names; when it names none, the one at the origin (0, 0),
// else the first (see choose_primary).
//
// Each operation opens its own short connection, so the kit may be used from
// several threads and a server that went away costs only that operation.
class XrandrScreenKit final : public ScreenKit {
 public:
  explicit XrandrScreenKit(std::optional<std::string> display = std::nullopt);
  Result<std::vector<MonitorHandle>> monitors_enumerate() override;
  Result<MonitorMode> monitor_info(MonitorHandle monitor) override;
  Result<std::string> monitor_device_name(MonitorHandle monitor) override;
  Result<bool> monitor_is_primary(MonitorHandle monitor) override;

 private:
  std::optional<std::string> display_;
};

}  // namespace tarvo
