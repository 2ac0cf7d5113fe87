/*
 * Finds out which processes run, who owns them and in which Linux session, and starts the worker
 * for a session. The token provider keeps no state and asks the system at each call, so two
 * answers can differ as processes come and go. The launcher takes a token, builds the child's
 * environment from the account and the session's display, and hands back an object through which
 * the child is polled or killed.
 */
#include "platform/linux/worker_launch.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fmt/format.h>

#include "platform/process.h"
#include "platform/owned_file.h"

namespace tarvo {

namespace {

// Owns the child, but destroying it leaves the worker running: a caller that wants the worker gone
// has to call terminate() first.
class ChildWorker final : public WorkerProcess {
 public:
  explicit ChildWorker(ChildProcess child) : child_(std::move(child)) {}
  bool has_exited() override {
    if (!child_.valid()) return true;
    auto r = child_.try_wait();
    // A failed query counts as still running; here only an exit code in hand means the end.
    return r && r->has_value();
  }
  void terminate() override { (void)child_.terminate(); }

 private:
  ChildProcess child_;
};

// The account's variables; none when the account has no entry.
std::optional<std::vector<std::pair<std::string, std::string>>> account_variables(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A uid without an entry returns 0 with a null result, so both are tested.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  // The fields of pw point into buf; they are copied into strings here, before buf goes.
  return std::vector<std::pair<std::string, std::string>>{
      {"HOME", pw.pw_dir}, {"USER", pw.pw_name}, {"LOGNAME", pw.pw_name}, {"SHELL", pw.pw_shell}};
}

}  // namespace

Result<ProcessToken> LocalTokenProvider::service_token() {
  return ProcessToken{::geteuid(), ::getegid(), kNoConsoleSession};
}

Result<std::vector<SessionProcess>> LocalTokenProvider::session_processes() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail(Error("WTSEnumerateProcessesW: " + errno_error("opendir", errno).message()));
  std::vector<SessionProcess> out;
  while (dirent* e = ::readdir(dir)) {
    uint32_t pid = 0;
    const std::string_view name(e->d_name);
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name has to be a number: "self" and "12a" are skipped.
    if (err != std::errc() || end != name.data() + name.size()) continue;
    auto stat = read_owned_file(fmt::format("/proc/{}/stat", pid), /*any_owner=*/true);
    if (!stat || !*stat) continue;  // ended meanwhile
    const std::string& s = **stat;
    // The name may itself hold spaces and parentheses, hence the first "(" and the last ")": "42
    // (a b) c) S 1 42 40" gives the name "a b) c" and session 40.
    const size_t open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // After the name: state, ppid, pgrp, session.
    unsigned sid = 0;
    if (std::sscanf(s.c_str() + close + 1, " %*c %*d %*d %u", &sid) != 1) continue;
    out.push_back({sid, pid, s.substr(open + 1, close - open - 1)});
  }
  ::closedir(dir);
  return out;
}

Result<ProcessToken> LocalTokenProvider::process_token(uint32_t pid) {
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) {
    return fail(Error(fmt::format("OpenProcess(winlogon {}): {}", pid, errno_error("stat", errno).message())));
  }
  return ProcessToken{st.st_uid, st.st_gid, kNoConsoleSession};
}

Result<std::unique_ptr<WorkerProcess>> ChildWorkerLauncher::launch(ProcessToken token, uint32_t session) {
  token.session = session;
  if (token.uid != ::geteuid()) {
    return fail(Error(fmt::format("CreateProcessAsUserW: no se puede arrancar un proceso del usuario {}", token.uid)));
  }
  ProcessOptions options;
  // This assignment replaces the whole list, so it has to come before DISPLAY is appended.
  if (auto account = account_variables(token.uid)) options.env_set = std::move(*account);
  if (auto display = console_.display_of(session)) {
    options.env_set.emplace_back("DISPLAY", *display);
  } else {
    // Otherwise the child would inherit the service's own DISPLAY, which belongs to no display of
    // this session.
    options.env_remove.push_back("DISPLAY");
  }
  // Taken anew at each launch: an update may have replaced the file.
  auto exe = self_exe_path();
  if (!exe) return fail(exe.error());
  auto child = start_process(*exe, {"--worker"}, options);
  if (!child) return fail(Error("CreateProcessAsUserW: " + child.error().display()));
  return std::unique_ptr<WorkerProcess>(new ChildWorker(std::move(*child)));
}

}  // namespace tarvo
