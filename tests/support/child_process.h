#pragma once
// A program the test starts as a child process (the real `tarvo`, mostly).
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::test {

// Killed if it still runs when the object goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts `exe args...` with the test's current environment, standard
  // input and output on /dev/null and standard error into `stderr_path`.
  // False when it could not be started.
  bool start(const std::string& exe, const std::vector<std::string>& args, const std::string& stderr_path);

  // Its exit code (128 + the signal when a signal ended it), or nothing when
  // it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace tarvo::test
