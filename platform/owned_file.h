#pragma once
// Small files that a process running with full rights reads and writes (a
// service database, host.json, the console-session file): never through a
// link, never one that another user owns, always whole.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvo {

// The file's content, none when it does not exist. A link is refused, and so
// is a file of another user unless `any_owner`.
Result<std::optional<std::string>> read_owned_file(const std::filesystem::path& path, bool any_owner = false);

// Replaces the file by one holding `text`, mode 0600, in one step (a
// temporary file beside it renamed over it).
Status write_private_file_atomically(const std::filesystem::path& path, std::string_view text);

// Appends `text` in one write (created 0600 when missing).
Status append_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tarvo
