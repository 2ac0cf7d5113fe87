#include "host/machine/power_actions.h"

#include "base/env.h"
#include "base/log.h"
#include "platform/process.h"

namespace tarvo {
namespace {

constexpr const char* kTarget = "tarvo_host::session_host";

}  // namespace

uint32_t parse_restart_delay(std::optional<std::string_view> value) {
  if (!value) return kDefaultRestartDelay;
  std::string_view s = *value;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultRestartDelay;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultRestartDelay;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return kDefaultRestartDelay;  // also keeps v from overflowing
  }
  return static_cast<uint32_t>(v);
}

uint32_t restart_delay_from_env() {
  auto v = env_var("TARVO_RESTART_DELAY");
  return v ? parse_restart_delay(*v) : kDefaultRestartDelay;
}

std::vector<std::string> power_action_arguments(PowerAction action, uint32_t delay_secs) {
  switch (action) {
    case PowerAction::Restart:
      return {"/r", "/t", std::to_string(delay_secs), "/c", "tarvo: reinicio remoto solicitado por el técnico"};
    case PowerAction::Shutdown:
      return {"/s", "/t", std::to_string(delay_secs), "/c", "tarvo: apagado remoto solicitado por el técnico"};
    case PowerAction::LogOff:
      return {"/l"};
  }
  return {};
}

void run_power_action(PowerAction action) {
  if (action != PowerAction::Restart && action != PowerAction::Shutdown && action != PowerAction::LogOff) {
    return;  // not a value the wire can carry; nothing to run
  }
  const uint32_t delay = restart_delay_from_env();
  auto child = start_process(system_tool_path("shutdown.exe"), power_action_arguments(action, delay));
  if (!child) {
    log::warn(kTarget, "no se pudo ejecutar la acción de energía", {{"error", child.error().display()}});
    return;
  }
  log::info(kTarget, "acción de energía en curso", {{"action", power_action_name(action)}});
  // Dropping the child lets it run on; it is reaped in the background when
  // it ends, and its exit status is never looked at.
}

}  // namespace tarvo
