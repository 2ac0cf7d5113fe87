#pragma once
// The monitor source: an enumeration of the display monitors in a stable
// order, each with its place on the virtual desktop, its size in physical
// pixels, its device name and whether it is the primary one.
//
// On Windows this is EnumDisplayMonitors, EnumDisplaySettingsW with
// ENUM_CURRENT_SETTINGS and GetMonitorInfoW. Here it is the X server's RandR
// monitor list (platform/x11/randr_monitors.h), and, for tests of layouts no
// real server gives, a virtual layout (tests/fakes/virtual_monitor_source.h).
//
// Every operation asks anew, so each answer describes the current
// configuration; a handle stays valid, and names the same monitor, for as
// long as that monitor exists.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvo {

// Names one monitor of a monitor source; meaningful only to the monitor source that handed it out.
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

// What is known of one monitor when the primary one is chosen: whether its
// monitor source names it primary, and its place (none when it cannot be read).
struct PrimaryCandidate {
  bool named_primary = false;
  std::optional<MonitorMode> mode;
};

// The position of the primary monitor among `monitors`: the first one named
// primary; when none is, the one that contains the desktop's origin (0, 0);
// else the first. None for an empty list.
//
// Windows always has exactly one primary monitor, the one at the origin, and
// pointer mapping and the default capture rely on there being one. An X
// server need not name any (Xvfb and many single-screen servers name none),
// and monitors defined by clients could name several.
std::optional<size_t> choose_primary(std::span<const PrimaryCandidate> monitors);

class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  // The monitors in enumeration order.
  virtual Result<std::vector<MonitorHandle>> monitors_enumerate() = 0;
  // Position, size and rotation of the monitor's current mode.
  virtual Result<MonitorMode> monitor_info(MonitorHandle monitor) = 0;
  // The monitor's device name; an error when it cannot be read or is not
  // valid UTF-8.
  virtual Result<std::string> monitor_device_name(MonitorHandle monitor) = 0;
  // Whether the monitor is the primary one.
  virtual Result<bool> monitor_is_primary(MonitorHandle monitor) = 0;
  // A number that changes whenever the monitors may have changed (added,
  // removed, moved, resized), so that a caller that keeps what it read can
  // tell when to read it again without asking on every use. A monitor source that
  // cannot tell gives 0 always.
  virtual uint64_t layout_serial() { return 0; }
};

}  // namespace tarvo
