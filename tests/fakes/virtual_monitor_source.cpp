/*
 * Answers monitor queries from a list in memory, where a handle is just an index. Queries about
 * one monitor go through find, which copies the entry under mu_, and then work on that copy
 * without the lock. Replacing the list does not mark old handles: one still in range names
 * whatever monitor now has that position.
 */
#include "tests/fakes/virtual_monitor_source.h"

#include "base/utf8.h"

namespace tarvo {

VirtualMonitorSource::VirtualMonitorSource(std::vector<VirtualMonitor> monitors) { set_monitors(std::move(monitors)); }

void VirtualMonitorSource::set_monitors(std::vector<VirtualMonitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
  // Each new layout starts its per-monitor counts afresh, while the info_calls_ total runs on.
  info_counts_.assign(monitors_.size(), 0);
  // The constructor comes through here as well, so the first layout already has serial 1.
  ++serial_;
}

uint64_t VirtualMonitorSource::layout_serial() {
  std::lock_guard lock(mu_);
  return serial_;
}

void VirtualMonitorSource::fail_enumeration(bool fail) {
  std::lock_guard lock(mu_);
  fail_enumeration_ = fail;
}

size_t VirtualMonitorSource::info_calls() const {
  std::lock_guard lock(mu_);
  return info_calls_;
}

Result<std::vector<MonitorHandle>> VirtualMonitorSource::monitors_enumerate() {
  std::lock_guard lock(mu_);
  if (fail_enumeration_) return fail("EnumDisplayMonitors: la enumeración de monitores falló");
  std::vector<MonitorHandle> out;
  for (size_t i = 0; i < monitors_.size(); ++i) out.push_back(MonitorHandle{i});
  return out;
}

Result<VirtualMonitor> VirtualMonitorSource::find(MonitorHandle monitor, bool count_info) {
  std::lock_guard lock(mu_);
  if (monitor.value >= monitors_.size()) return fail("el monitor ya no existe");
  const VirtualMonitor& m = monitors_[monitor.value];
  if (count_info) {
    ++info_calls_;
    uint32_t& done = info_counts_[monitor.value];
    // With info_calls_ok at 2, the calls that find done at 0 and 1 succeed and the third fails. A
    // failed call leaves done as it is, so later ones fail too, yet it still counts in
    // info_calls_.
    if (m.info_calls_ok && done >= *m.info_calls_ok) return fail("EnumDisplaySettingsW: sin modo actual");
    ++done;
  }
  return m;
}

Result<MonitorMode> VirtualMonitorSource::monitor_info(MonitorHandle monitor) {
  auto m = find(monitor, true);
  if (!m) return fail(m.error());
  MonitorMode mode;
  mode.x = m->x;
  mode.y = m->y;
  mode.rotation = m->rotation;
  // Only quarter turns swap the sides: a 1920x1080 panel at Rotate90 reports 1080x1920, while x
  // and y stay as given.
  const bool turned = m->rotation == MonitorRotation::Rotate90 || m->rotation == MonitorRotation::Rotate270;
  mode.width = turned ? m->height : m->width;
  mode.height = turned ? m->width : m->height;
  return mode;
}

Result<std::string> VirtualMonitorSource::monitor_device_name(MonitorHandle monitor) {
  auto m = find(monitor, false);
  if (!m) return fail(m.error());
  if (!m->name) return fail("GetMonitorInfoW: nombre ilegible");
  if (!is_valid_utf8(*m->name)) return fail("el nombre del monitor no es UTF-8 válido");
  return *m->name;
}

Result<bool> VirtualMonitorSource::monitor_is_primary(MonitorHandle monitor) {
  auto m = find(monitor, false);
  if (!m) return fail(m.error());
  if (m->primary_fails) return fail("GetMonitorInfoW: falló");
  return m->primary;
}

}  // namespace tarvo
