#pragma once
// The monitor source of platform/monitors.h on an X server: its RandR monitor
// list (RandR 1.5) of the display named by DISPLAY.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/monitors.h"

struct _XDisplay;
typedef struct _XDisplay Display;

namespace tarvo {

class XErrorTrap;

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
// The monitor source keeps one connection, opened at its first operation and again
// after its server went away or DISPLAY changed; operations take turns on
// it, so the monitor source may be used from several threads.
class XrandrMonitorSource final : public MonitorSource {
 public:
  explicit XrandrMonitorSource(std::optional<std::string> display = std::nullopt);
  ~XrandrMonitorSource() override;
  XrandrMonitorSource(const XrandrMonitorSource&) = delete;
  XrandrMonitorSource& operator=(const XrandrMonitorSource&) = delete;
  Result<std::vector<MonitorHandle>> monitors_enumerate() override;
  Result<MonitorMode> monitor_info(MonitorHandle monitor) override;
  Result<std::string> monitor_device_name(MonitorHandle monitor) override;
  Result<bool> monitor_is_primary(MonitorHandle monitor) override;
  // Counts the server's RandR screen, CRTC and output change events (read
  // from the socket without a round trip), each new connection (DISPLAY
  // changed, or the server went away and came back), and the changes of the
  // monitor list seen by asking the server again at most every
  // kLayoutProbeInterval: monitors that clients define or delete (as
  // `xrandr --setmonitor` does) send no event.
  uint64_t layout_serial() override;

  static constexpr std::chrono::milliseconds kLayoutProbeInterval{250};

 private:
  // The open connection, with mu_ held: reopened when its server went away
  // or the display it names changed.
  Result<Display*> connection();
  // Runs `op` on the connection with mu_ held, with a trap that catches the
  // operation's protocol errors.
  template <class Op>
  auto on_connection(Op op) -> decltype(op(static_cast<Display*>(nullptr), std::declval<XErrorTrap&>()));

  std::optional<std::string> display_;
  std::mutex mu_;
  Display* d_ = nullptr;
  std::string opened_;
  int randr_event_base_ = -1;  // -1: no RandR on the connection
  uint64_t serial_ = 0;
  // The monitor list as last probed: name, place, size and primary flag of
  // each monitor.
  std::optional<std::vector<std::array<int64_t, 6>>> probed_;
  std::optional<std::chrono::steady_clock::time_point> probed_at_;
};

}  // namespace tarvo
