#pragma once
// A monitor source for tests of monitor layouts no real server gives: several
// monitors, rotation, no primary, a primary that is not first, unreadable
// names, and monitors whose mode stops being readable.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/monitors.h"

namespace tarvo {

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
class VirtualMonitorSource final : public MonitorSource {
 public:
  explicit VirtualMonitorSource(std::vector<VirtualMonitor> monitors = {});

  Result<std::vector<MonitorHandle>> monitors_enumerate() override;
  Result<MonitorMode> monitor_info(MonitorHandle monitor) override;
  Result<std::string> monitor_device_name(MonitorHandle monitor) override;
  Result<bool> monitor_is_primary(MonitorHandle monitor) override;

  // Changes take effect at the next call; each one changes layout_serial.
  void set_monitors(std::vector<VirtualMonitor> monitors);
  uint64_t layout_serial() override;
  void fail_enumeration(bool fail);
  size_t info_calls() const;

 private:
  Result<VirtualMonitor> find(MonitorHandle monitor, bool count_info);

  mutable std::mutex mu_;
  std::vector<VirtualMonitor> monitors_;
  std::vector<uint32_t> info_counts_;
  bool fail_enumeration_ = false;
  size_t info_calls_ = 0;
  uint64_t serial_ = 0;
};

}  // namespace tarvo
