#pragma once
// The second half of the self-update: the new executable, started from the
// temporary folder with --updated-from <path>, copies itself over the
// executable that staged the update.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace tarvo {

using PauseFn = std::function<void(std::chrono::milliseconds)>;

// Sleeps on the calling thread.
void sleep_pause(std::chrono::milliseconds duration);

// Copies the running executable over `origin`: up to 40 attempts, each failed
// one followed by a pause of 250 ms (the old process may still hold its file
// for a moment). True at the first successful copy; false when the running
// executable's path cannot be read or every attempt failed.
bool replace_original_exe(const std::filesystem::path& origin, const PauseFn& pause = sleep_pause);

// The same with an explicit source file (tests).
bool replace_file_with_retries(const std::filesystem::path& source, const std::filesystem::path& origin,
                               const PauseFn& pause);

// One attempt: writes a copy of `source` next to `target` and renames it over
// `target`, so that `target` is at every moment either the old file or the
// whole new one, never a half-written mixture. The copy keeps the permission
// bits of the file it replaces (of `source` when `target` is missing).
bool copy_file_over(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether the program at `self` may copy itself over `origin`: only a
// staged update (see is_staged_program) does, and only over an existing
// regular file that is not `self` itself. A program started by hand with
// --updated-from therefore cannot be made to overwrite an arbitrary file, and
// the running program never replaces (or truncates) itself.
Status check_update_origin(const std::filesystem::path& self, const std::filesystem::path& origin,
                           const std::filesystem::path& temp);

// What main does with an update origin: the check above (a refused origin is
// logged and left alone), replace_original_exe, then the support-log line and
// the info event, or the warning.
void apply_update_origin(const std::string& origin, const PauseFn& pause = sleep_pause);
// The same for the program at `self` (tests).
void apply_update_origin_from(const std::filesystem::path& self, const std::string& origin, const PauseFn& pause);

}  // namespace tarvo
