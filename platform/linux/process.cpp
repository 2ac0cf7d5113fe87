/*
 * Runs other programs through posix_spawn and looks up this process's own path and arguments.
 * spawn() is the shared core: it wires stdout and stderr, builds argv and the environment, and
 * returns a pid. run_process() then reads the captured output to its end and waits for the exit,
 * while start_process() hands the pid to a ChildProcess. That object owns the duty to reap the
 * child: a positive pid_ means not reaped yet, and -1 means there is nothing left to wait for.
 * Destroying it does not kill the child.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/env.h"
#include "base/thread.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tarvo {
namespace {

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

Result<int> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return exit_code_of(status);
    if (r < 0 && errno == EINTR) continue;
    return errno_error("waitpid", errno);
  }
}

std::vector<std::string> child_environment(const ProcessOptions& options) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = name_of(entry);
    bool drop = false;
    // Entries that env_set replaces are dropped here as well, so that the child does not get the
    // name twice. The new values are appended after the loop, so a name in both env_remove and
    // env_set ends up set.
    for (const auto& r : options.env_remove) drop = drop || name == r;
    for (const auto& s : options.env_set) drop = drop || name == s.first;
    if (!drop) out.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env_set) out.push_back(name + "=" + value);
  return out;
}

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return ok_ ? &fa_ : nullptr; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    // A child starts with a clean signal state whatever this process blocks
    // or ignores (an ignored SIGPIPE would otherwise be inherited).
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // exec resets caught signals by itself but keeps ignored ones ignored, which is why these are
    // listed. The mask and this set only take effect through the two flags passed to setflags
    // below.
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
      sigaddset(&defaults, s);
    }
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return ok_ ? &attr_ : nullptr; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Sets up where fd `target` (1 or 2) of the child goes; for Capture the read
// end of a fresh pipe is returned in `read_end`.
Status route(FileActions& fa, Stdio how, int target, UniqueFd& read_end, UniqueFd& write_end) {
  switch (how) {
    case Stdio::Inherit:
      return ok();
    case Stdio::Discard: {
      int r = ::posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", O_WRONLY, 0);
      if (r != 0) return fail(errno_error("posix_spawn_file_actions_addopen", r));
      return ok();
    }
    case Stdio::Capture: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_error("pipe2", errno));
      read_end.reset(p[0]);
      write_end.reset(p[1]);
      // dup2 gives the child a copy at `target` without the close-on-exec flag. The two original
      // pipe ends keep that flag and vanish at exec, so the child holds no stray end.
      int r = ::posix_spawn_file_actions_adddup2(fa.get(), p[1], target);
      if (r != 0) return fail(errno_error("posix_spawn_file_actions_adddup2", r));
      return ok();
    }
  }
  return ok();
}

Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const ProcessOptions& options, Stdio out, Stdio err, UniqueFd& out_read,
                    UniqueFd& err_read) {
  const std::string shown = program.string();
  // posix_spawn does no PATH search, and a relative path would depend on the current directory.
  if (!program.is_absolute()) {
    return fail("la ruta del programa no es absoluta: " + shown);
  }
  FileActions fa;
  SpawnAttr attr;
  if (fa.get() == nullptr || attr.get() == nullptr) {
    return fail(Error("no se pudo ejecutar " + shown).caused_by("posix_spawn: sin memoria"));
  }
  // These close when this function returns, after the child has its own copies. If the parent kept
  // a write end open, drain() would never see the end of the pipe.
  UniqueFd out_write, err_write;
  if (auto s = route(fa, out, STDOUT_FILENO, out_read, out_write); !s) {
    return fail(Error("no se pudo ejecutar " + shown).caused_by(s.error().display()));
  }
  if (auto s = route(fa, err, STDERR_FILENO, err_read, err_write); !s) {
    return fail(Error("no se pudo ejecutar " + shown).caused_by(s.error().display()));
  }

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(shown);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete: a later push_back could reallocate it and
  // move the characters of short strings. Both stores must stay alive until posix_spawn returns.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int r = ::posix_spawn(&pid, shown.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  // posix_spawn returns the error number itself, so `r` is used here and not errno.
  if (r != 0) {
    return fail(Error("no se pudo ejecutar " + shown).caused_by(errno_error("posix_spawn", r).message()));
  }
  return pid;
}

// Reads both pipes to their end (either may fill up while the other is read).
void drain(UniqueFd& out_read, UniqueFd& err_read, std::string& out, std::string& err) {
  char buf[8192];
  while (out_read.valid() || err_read.valid()) {
    pollfd fds[2];
    nfds_t n = 0;
    // Kept parallel to `fds`, because an index does not stand for a fixed stream: once stdout is
    // closed, stderr moves to slot 0.
    UniqueFd* owners[2];
    std::string* sinks[2];
    if (out_read.valid()) {
      fds[n] = {out_read.get(), POLLIN, 0};
      owners[n] = &out_read;
      sinks[n++] = &out;
    }
    if (err_read.valid()) {
      fds[n] = {err_read.get(), POLLIN, 0};
      owners[n] = &err_read;
      sinks[n++] = &err;
    }
    int pr = ::poll(fds, n, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up is reported without being asked for,
      // and the read then delivers leftover data first and 0 at the end.
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of file or a real error closes this pipe and takes it out of the next poll; the loop
        // ends when both are gone. After EINTR it stays open and is tried again.
        owners[i]->reset();
      }
    }
  }
}

}  // namespace

std::filesystem::path system_tool_path(std::string_view exe_name) {
  // With SystemRoot set to /tmp/w, the name tool.exe gives /tmp/w/System32/tool.exe.
  std::string root = env_var("SystemRoot").value_or("C:\\Windows");
  return std::filesystem::path(root) / "System32" / std::string(exe_name);
}

Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  UniqueFd out_read, err_read;
  auto pid = spawn(program, args, options, options.out, options.err, out_read, err_read);
  if (!pid) return fail(pid.error());
  ProcessOutput result;
  // Must come before the wait: a child that fills a pipe blocks in write and would never exit if
  // nobody read. When nothing is captured, both ends are invalid and this returns at once.
  drain(out_read, err_read, result.out, result.err);
  auto code = wait_for(*pid);
  if (!code) return fail(code.error());
  result.exit_code = *code;
  return result;
}

Result<int> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.out = Stdio::Discard;
  options.err = Stdio::Discard;
  auto r = run_process(program, args, options);
  if (!r) return fail(r.error());
  return r->exit_code;
}

Result<ChildProcess> start_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const ProcessOptions& options) {
  // Nobody would read a captured pipe here, so the child would block once it was full or get
  // SIGPIPE. After this both read ends stay invalid; they only satisfy spawn()'s signature.
  auto demote = [](Stdio s) { return s == Stdio::Capture ? Stdio::Discard : s; };
  UniqueFd out_read, err_read;
  auto pid = spawn(program, args, options, demote(options.out), demote(options.err), out_read, err_read);
  if (!pid) return fail(pid.error());
  return ChildProcess(*pid);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is handed off for reaping before its pid is overwritten; otherwise it
    // would stay a zombie.
    release();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ <= 0) return;
  pid_t pid = std::exchange(pid_, -1);
  int status = 0;
  // A child that has already ended is reaped right here. Otherwise a detached thread blocks in
  // waitpid, so dropping the object does not block on a child that is still running.
  if (::waitpid(pid, &status, WNOHANG) == pid) return;
  try {
    spawn_thread("reaper", [pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the child is left to be reaped at our own exit.
  }
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (pid_ <= 0) return fail("el proceso ya terminó");
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // Still running: a success holding no exit code, distinct from the error returned when there
    // is no child.
    if (r == 0) return std::optional<int>();
    if (r == pid_) {
      // Once reaped, the kernel may give the number to another process, so it must not be waited
      // on or killed again.
      pid_ = -1;
      return std::optional<int>(exit_code_of(status));
    }
    if (errno == EINTR) continue;
    return fail(errno_error("waitpid", errno));
  }
}

Result<int> ChildProcess::wait() {
  if (pid_ <= 0) return fail("el proceso ya terminó");
  auto r = wait_for(pid_);
  // After a failed wait the pid is kept, so the caller can still try again or terminate.
  if (r) pid_ = -1;
  return r;
}

Status ChildProcess::terminate() {
  if (pid_ <= 0) return ok();
  // SIGKILL cannot be caught or ignored, so the blocking wait that follows is for a child already
  // on its way out. The wait is still needed to reap it.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(errno_error("kill", errno));
  auto r = wait_for(pid_);
  if (!r) return fail(r.error());
  pid_ = -1;
  return ok();
}

std::filesystem::path self_exe_link() { return "/proc/self/exe"; }

Result<std::filesystem::path> self_exe_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink(self_exe_link(), ec);
  if (ec) return fail(Error(ec.message()));
  return path;
}

std::vector<std::string> self_command_line() {
  // One argument after another, each ended by a NUL.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    // An empty argument survives: "a", NUL, NUL, "b", NUL gives "a", "" and "b". The last NUL adds
    // nothing, because `start` then equals the size. Without a final NUL, substr clips at the end
    // of the text and the loop stops.
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

}  // namespace tarvo
