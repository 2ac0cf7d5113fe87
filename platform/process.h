#pragma once
// Starting other programs: system tools run by their full path with an
// argument vector (never through a shell), and children started without
// waiting for them. Also this program's own file and command line, which a
// relaunch, a worker or an update starts from.
//
// A program is always named by an absolute path: a relative one would be
// looked up from whatever the current directory happens to be, which for a
// process running with full rights is an invitation to plant a program there.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarvo {

// What becomes of a child's standard output or standard error.
enum class Stdio {
  Inherit,  // the parent's own handle
  Discard,  // /dev/null
  Capture,  // collected into ProcessOutput (run_process only)
};

struct ProcessOptions {
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // Changes to the child's environment, applied to a copy of the parent's:
  // first every name in `env_remove` is dropped, then `env_set` is applied.
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env_set;
};

struct ProcessOutput {
  // The exit code; a child ended by a signal reports 128 + the signal number.
  int exit_code = 0;
  std::string out;  // only with Stdio::Capture
  std::string err;  // only with Stdio::Capture
};

// `$SystemRoot/System32/{exe_name}`, SystemRoot being "C:\Windows" when it is
// unset or not valid UTF-8.
std::filesystem::path system_tool_path(std::string_view exe_name);

// Runs `program` with `args` (argv[0] is the program path itself), standard
// input inherited, and waits for it to end. Errors: the path is not absolute,
// the program could not be started, or waiting for it failed.
Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// The usual way to run a system tool: output and errors discarded, input
// inherited, waits; the exit code.
Result<int> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args);

// A child process started without waiting for it.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Dropping a child that has not been reaped does not stop it: it runs on and
  // is reaped in the background when it ends, so it never lingers as a zombie.
  ~ChildProcess();

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Non-blocking: the exit code once it has ended (it is reaped then), else
  // nothing.
  Result<std::optional<int>> try_wait();
  // Blocks until it ends; the exit code.
  Result<int> wait();
  // Ends it at once (SIGKILL) and reaps it; nothing happens when it has been
  // reaped already.
  Status terminate();

 private:
  void release();
  pid_t pid_ = -1;
};

// Starts `program` with `args`; Stdio::Capture is not available here and is
// treated as Stdio::Discard.
Result<ChildProcess> start_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const ProcessOptions& options = {});

// This program's own file as the system keeps it: opening this path reaches
// the file that really runs, even when the path it was started from has been
// replaced or removed meanwhile.
std::filesystem::path self_exe_link();

// The path this program was started from, read afresh at each call (an update
// may have replaced the file). Error: the link could not be read; the message
// is the system's reason alone.
Result<std::filesystem::path> self_exe_path();

// This process's arguments, the program path first; empty when they cannot be
// read.
std::vector<std::string> self_command_line();

}  // namespace tarvo
