#pragma once
// Logging set-up per mode, the support log and its panic lines.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/log.h"

namespace tarvo {

// The fallback filter of the host modes.
std::string default_host_log_filter();

// Host modes: %PROGRAMDATA%/tarvo/{log_name}.log, appended.
void init_host_logging(std::string_view log_name);
// Support mode: tarvo-soporte.log in the temporary folder, emptied at start.
void init_support_logging();

// Creates a missing host folder with its parents and restricts it to the
// system account, the administrators and the installing user; an existing
// folder is left as it is. Reports nothing.
void create_host_folder(const std::filesystem::path& folder);

// Appends one bare line to the support log; reports nothing.
void append_support_log(std::string_view text);

// The support log's path: the temporary folder, then tarvo-soporte.log.
std::filesystem::path support_log_path();

// The text used for a panic that carries no message.
std::string panic_fallback_text();

// Installs the support mode's terminate handler, which writes "PANIC: ..." to
// the support log.
void install_support_panic_hook();

}  // namespace tarvo
