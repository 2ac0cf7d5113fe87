#pragma once
// Logging set-up per mode, the support log and its panic lines.
//
// There is one set-up per process, made by main before anything else runs:
//   host modes    %PROGRAMDATA%/tarvo/{service|worker|agent}.log, appended;
//   support mode  tarvo-soporte.log in the temporary folder, emptied at start.
// When the file cannot be opened the lines go to standard output instead.
//
// Filter: the variable TARVO_LOG when it holds a valid filter (syntax of
// log::Filter::parse), else the mode's fallback. The WebRTC stack's own log
// records are forwarded by rtc/ into the same logger under targets that start
// with "webrtc": "webrtc::p2p" (and below) for its ICE layer, "webrtc" or
// "webrtc::<area>" for the rest of it; the support fallback addresses those.
//
// Each line reaches its file in one complete write() on a duplicate of the
// file's descriptor, which is open for appending, so lines of concurrent
// threads and of other processes appending to the same file never interleave.
// A failed duplicate or write loses that one line and is reported on
// standard error; logging never ends the process.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"
#include "host/config/data_folder.h"

namespace tarvo {

// The fallback filter of the host modes: "tarvo_host=info".
std::string default_host_log_filter();
// The fallback filter of the support mode: the program's own modules and the
// WebRTC stack's ICE layer at info, the rest of the WebRTC stack at warning.
std::string default_support_log_filter();
// TARVO_LOG when it parses, else `fallback` (which must parse).
log::Filter log_filter_from_env(std::string_view fallback);

// The user's temporary folder: TEMP, else TMPDIR, else /tmp.
std::filesystem::path temp_dir();

enum class TempOpen { Truncate, Append };

// A logger set-up, not yet installed: what init_*_logging installs.
struct LogSetup {
  log::Filter filter;
  log::Writer writer;
  std::optional<std::filesystem::path> file;  // none: the lines go to standard output
  // Why the host folder was not used (a link, another user's folder, ...);
  // the lines then go to standard output and the set-up says so first.
  std::optional<Error> folder_refused;
};

// The per-event writer of an open log file; takes ownership of `fd`.
log::Writer log_file_writer(int fd);
// The writer of the fallback: standard output.
log::Writer stdout_log_writer();

// Builds the set-ups (folder creation and file opening included) without
// installing them.
LogSetup make_host_logging(std::string_view log_name);
// The support log is emptied at start, except for a program started to
// finish an update or relaunched with the software renderer (`mode`
// Append): it continues the log of the program that started it, so the
// download lines, or the reasons no painter could open a window, stay beside
// its own.
LogSetup make_support_logging(TempOpen mode = TempOpen::Truncate);

// Host modes: %PROGRAMDATA%/tarvo/{log_name}.log, appended.
void init_host_logging(std::string_view log_name);
// Support mode: tarvo-soporte.log in the temporary folder, emptied at start.
void init_support_logging(TempOpen mode = TempOpen::Truncate);

// Opens a file in a folder that other users can write to (the temporary
// folder) for writing, created with permissions 0600 when missing, either
// emptied (truncate) or for appending. A symbolic link, a FIFO or anything else
// that is not a regular file is refused, so a file planted under the expected
// name cannot redirect or block the writes. The descriptor is close-on-exec.
Result<int> open_shared_temp_file(const std::filesystem::path& path, TempOpen mode);

// Appends one bare line to the support log; reports nothing.
void append_support_log(std::string_view text);

// The support log's path: the temporary folder, then tarvo-soporte.log.
std::filesystem::path support_log_path();

// The text used for a panic that carries no message.
std::string panic_fallback_text();

// The support mode's panic hook: appends "PANIC: " and the panic's
// description to the support log, and logs it. Nothing goes to standard
// error.
void support_panic_hook(const PanicInfo& info);

// Installs support_panic_hook as the process-wide panic hook (every thread
// started with spawn_thread, and std::terminate).
void install_support_panic_hook();

// The host modes' panic hook: the default report on standard error, and the
// same logged at error level (the service and the worker have no standard
// error anyone reads).
void install_host_panic_hook();

}  // namespace tarvo
