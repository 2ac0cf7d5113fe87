#pragma once
// The screen kit's monitor enumeration: the display monitors in a stable
// order, each with its place on the virtual desktop, its size in physical
// pixels, its device name and whether it is the primary one.
//
// On Windows this is EnumDisplayMonitors, EnumDisplaySettingsW with
// ENUM_CURRENT_SETTINGS and GetMonitorInfoW. Here it is the X server's RandR
// monitor list (RandR 1.5) of the display named by DISPLAY, and, for tests
// of layouts no real server gives (several monitors, rotation, no primary, a
// primary that is not first, unreadable names), a virtual layout.
//
// Every operation asks anew, so each answer describes the current
// configuration; a handle stays valid, and names the same monitor, for as
// long as that monitor exists.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace tarvo {

// Names one monitor of a kit; meaningful only to the kit that handed it out.
struct MonitorHandle {
  uint64_t value = 0;
  bool operator==(const MonitorHandle&) const = default;
};

enum class MonitorRotation : uint16_t { Identity = 0, Rotate90 = 90, Rotate180 = 180, Rotate270 = 270 };

// A monitor's current display settings. The size is that of the picture as
// it appears on the desktop: a 1920 x 1080 panel turned by 90 degrees is
// 1080 wide and 1920 high.
struct MonitorMode {
  int32_t x = 0;  // top-left corner on the virtual desktop
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  MonitorRotation rotation = MonitorRotation::Identity;
  bool operator==(const MonitorMode&) const = default;
};

class ScreenKit {
 public:
  virtual ~ScreenKit() = default;
  // The monitors in enumeration order.
  virtual Result<std::vector<MonitorHandle>> monitors_enumerate() = 0;
  // Position, size and rotation of the monitor's current mode.
  virtual Result<MonitorMode> monitor_info(MonitorHandle monitor) = 0;
  // The monitor's device name; an error when it cannot be read or is not
  // valid UTF-8.
  virtual Result<std::string> monitor_device_name(MonitorHandle monitor) = 0;
  // Whether the monitor is the primary one.
  virtual Result<bool> monitor_is_primary(MonitorHandle monitor) = 0;
};

// The RandR monitors of an X display: `display` names it, none means the
// DISPLAY environment variable (read at each operation). The order is the X
// server's (it puts the primary monitor first); names are the monitors' RandR
// names ("HDMI-1", or the name a client gave a monitor it defined); the
// rotation is that of the monitor's first output's CRTC (identity for a
// monitor without outputs). Without RandR 1.5 the whole X screen is the one
// monitor, named "screen" and primary.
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

// One monitor of a virtual layout.
struct VirtualMonitor {
  // The device name; none: it cannot be read. Any bytes may be given (a name
  // that is not valid UTF-8 cannot be read either).
  std::optional<std::string> name;
  int32_t x = 0;
  int32_t y = 0;
  // The size of the panel's mode before rotation: a rotation by 90 or 270
  // degrees swaps them in monitor_info.
  uint32_t width = 0;
  uint32_t height = 0;
  MonitorRotation rotation = MonitorRotation::Identity;
  bool primary = false;
  // Faults: how many monitor_info calls for this monitor succeed before
  // every later one fails (none: all succeed); the primary test fails.
  std::optional<uint32_t> info_calls_ok;
  bool primary_fails = false;
};

// A layout given by the test: monitors in the order given; the handles are
// their positions. Counts the calls it answers.
class VirtualScreenKit final : public ScreenKit {
 public:
  explicit VirtualScreenKit(std::vector<VirtualMonitor> monitors = {});

  Result<std::vector<MonitorHandle>> monitors_enumerate() override;
  Result<MonitorMode> monitor_info(MonitorHandle monitor) override;
  Result<std::string> monitor_device_name(MonitorHandle monitor) override;
  Result<bool> monitor_is_primary(MonitorHandle monitor) override;

  // Changes take effect at the next call.
  void set_monitors(std::vector<VirtualMonitor> monitors);
  void fail_enumeration(bool fail);
  size_t info_calls() const;

 private:
  Result<VirtualMonitor> find(MonitorHandle monitor, bool count_info);

  mutable std::mutex mu_;
  std::vector<VirtualMonitor> monitors_;
  std::vector<uint32_t> info_counts_;
  bool fail_enumeration_ = false;
  size_t info_calls_ = 0;
};

// The kit the program uses: an XrandrScreenKit on DISPLAY unless a test
// installed another one.
std::shared_ptr<ScreenKit> default_screen_kit();
// Installs `kit` as the default one (none: back to XRandR); the previous one.
std::shared_ptr<ScreenKit> set_default_screen_kit(std::shared_ptr<ScreenKit> kit);

}  // namespace tarvo
