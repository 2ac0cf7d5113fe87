#include "host/video/monitor_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tarvo {
namespace {

// A size beyond what the wire's 16 bits can carry is sent as the largest one
// rather than cut to its low bits (65536 would otherwise read as 0, "size
// unknown").
uint16_t wire_size(uint32_t v) {
  return static_cast<uint16_t>(std::min<uint32_t>(v, std::numeric_limits<uint16_t>::max()));
}

}  // namespace

std::vector<MonitorInfo> list_monitors(MonitorSource& monitor_source) {
  std::vector<MonitorInfo> out;
  auto handles = monitor_source.monitors_enumerate();
  if (!handles) return out;
  out.reserve(handles->size());
  // Whatever the monitor source says, exactly one entry is primary (see choose_primary).
  std::vector<PrimaryCandidate> candidates;
  for (size_t i = 0; i < handles->size(); ++i) {
    const MonitorHandle h = (*handles)[i];
    MonitorInfo m;
    m.index = static_cast<uint32_t>(i);
    auto name = monitor_source.monitor_device_name(h);
    m.name = name ? std::move(*name) : fmt::format("Monitor {}", i + 1);
    // Width and height each come from a reading of their own, so a failure
    // of one leaves the other.
    auto for_width = monitor_source.monitor_info(h);
    m.width = for_width ? wire_size(for_width->width) : 0;
    auto for_height = monitor_source.monitor_info(h);
    m.height = for_height ? wire_size(for_height->height) : 0;
    auto primary = monitor_source.monitor_is_primary(h);
    candidates.push_back({primary && *primary, for_width ? std::optional(*for_width) : std::nullopt});
    out.push_back(std::move(m));
  }
  const auto chosen = choose_primary(candidates);
  for (size_t i = 0; i < out.size(); ++i) out[i].primary = chosen == i;
  return out;
}

uint32_t primary_monitor_index(const std::vector<MonitorInfo>& monitors) {
  for (const auto& m : monitors) {
    if (m.primary) return m.index;
  }
  return 0;
}

}  // namespace tarvo
