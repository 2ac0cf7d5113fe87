#pragma once
// The host modes' data folder: host.json, the log files and the Ctrl+Alt+Del
// event live there, and the service (root) reads what it holds, so it must
// be a folder nobody else controls.
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvo {

// The value of PROGRAMDATA, then "tarvo". On Windows the fallback for an
// unset PROGRAMDATA is "C:\ProgramData"; on this system it is "/var/lib",
// the place for a system service's state. The one place every host mode
// takes the folder from.
std::filesystem::path host_data_folder();

// Makes the host folder ready for use. A missing folder is created with its
// parents, owner-only, and restricted to the system account, the
// administrators and the installing user by
// $SystemRoot/System32/icacls.exe (whether that tool runs or succeeds
// changes nothing: the folder's own mode already says the same here). An
// existing folder is trusted only when it is a real folder of the user
// running the host into which nobody else may write; one of ours that others
// may write into is closed to them, any other is refused with an error.
Status create_host_folder(const std::filesystem::path& folder);

// The same checks for a folder that is only to be read from: a missing
// folder is no error here and is not created.
Status check_host_folder(const std::filesystem::path& folder);

// The arguments given to icacls.exe for `folder` (the current USERNAME and
// USERDOMAIN decide whether the installing user is granted too).
std::vector<std::string> icacls_arguments(const std::filesystem::path& folder);

}  // namespace tarvo
