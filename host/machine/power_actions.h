#pragma once
// Power actions asked for by the viewer: restart, shut down or log off the
// machine through the system's shutdown tool, $SystemRoot/System32/shutdown.exe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/config_msg.h"

namespace tarvo {

// The delay before a restart or a shutdown when TARVO_RESTART_DELAY does not
// give one.
inline constexpr uint32_t kDefaultRestartDelay = 15;

// The delay a value of TARVO_RESTART_DELAY stands for: an optional "+" and
// one or more ASCII digits, nothing else, at most 4294967295 (leading zeros
// allowed); anything else, and no value, gives the default.
uint32_t parse_restart_delay(std::optional<std::string_view> value);

// TARVO_RESTART_DELAY, read now.
uint32_t restart_delay_from_env();

// The tool's arguments for `action` (each one argument of the child).
std::vector<std::string> power_action_arguments(PowerAction action, uint32_t delay_secs);

// Starts the shutdown tool for `action` and returns as soon as it has been
// started or has failed to start; the tool is never waited for and its exit
// status never read. Logs "acción de energía en curso" once started, or the
// failure to start it; reports nothing to the caller.
//
// Starting a process blocks the calling thread (the program is looked up
// and loaded before the call returns), so callers on the asynchronous run
// time hand this call to a thread of its own or a blocking pool instead of
// running it on a run-time thread.
void run_power_action(PowerAction action);

}  // namespace tarvo
