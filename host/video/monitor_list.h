#pragma once
// The machine's monitor list as the viewer sees it: sent on the config
// channel (the viewer picks a monitor by its index) and read by the input
// thread for the monitor that pointer coordinates refer to until the viewer
// picks one.
#include <cstdint>
#include <vector>

#include "platform/monitors.h"
#include "proto/config_msg.h"

namespace tarvo {

// The monitors in the monitor source's enumeration order, built afresh on each
// call: `index` is the position, from 0; `name` the device name, "Monitor N"
// (N = index + 1) when it cannot be read; `width` and `height` the current
// mode's size in physical pixels, 0 when it cannot be read. Exactly one
// entry of a non-empty list is `primary`: the first the monitor source names primary;
// when it names none (or its test fails), the monitor that contains the
// desktop's origin (0, 0), else the first. Never fails: a failed
// enumeration is an empty list. Logs nothing.
std::vector<MonitorInfo> list_monitors(MonitorSource& monitor_source);

// The index of the first primary monitor, 0 when none is primary or the
// list is empty (list_monitors always gives one).
uint32_t primary_monitor_index(const std::vector<MonitorInfo>& monitors);

}  // namespace tarvo
