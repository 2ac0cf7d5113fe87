/*
 * Starts a private Xvfb process on a display number that looks free, waits until it takes clients,
 * and later ends it and restores DISPLAY. The shorter start variants fill in options for the main
 * one, which walks the numbers: it spawns a server, waits on a pipe for its readiness and moves on
 * when the server ended first. The resulting object owns the process, its log file and the change
 * to the environment. Monitor calls each open a short connection of their own to that display.
 */
#include "tests/support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// Xlib names its status type with a macro that would hide ours.
#undef Status
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/env.h"

extern char** environ;

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;

// Searches PATH in order, or /usr/bin and /bin when it is unset. Empty entries, which a shell
// would read as the current directory, are skipped.
std::optional<std::string> find_xvfb() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Either file is enough to skip the number, and lstat counts a dangling link too. The answer may
// be stale by the time of the spawn; start() copes by trying the next number when the server ends
// early.
bool display_taken(int n) {
  struct stat st{};
  std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
  std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
  return ::lstat(lock.c_str(), &st) == 0 || ::lstat(sock.c_str(), &st) == 0;
}

std::string read_log(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Ends `pid`: a polite request first, then SIGKILL.
void stop_process(pid_t pid) {
  // kill() with 0 or -1 would signal a whole group of processes, and -1 is what pid_ holds before
  // a launch.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // waitpid gives 0 while the child still runs. An error other than EINTR means there is no
    // child left to reap.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait can block; it reaps the child so that no zombie stays.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Plain values without a destructor: the caller has to close ready_fd and reap pid.
struct Launch {
  pid_t pid = -1;
  int ready_fd = -1;  // read end of the -displayfd pipe
};

Result<Launch> launch(const std::string& exe, int n, const XvfbOptions& o, const std::string& log_path) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_error("pipe2", errno));
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return fail(errno_error("open " + log_path, err));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
  // The copy made by dup2 lacks the close-on-exec flag, so descriptor 3 is open in Xvfb, as
  // -displayfd expects.
  posix_spawn_file_actions_adddup2(&fa, p[1], 3);

  std::vector<std::string> args = {exe,
                                   ":" + std::to_string(n),
                                   "-screen",
                                   "0",
                                   std::to_string(o.width) + "x" + std::to_string(o.height) + "x24",
                                   "-nolisten",
                                   "tcp",
                                   // Keeps what clients configured (monitors) when the
                                   // last client disconnects.
                                   "-noreset",
                                   "-displayfd",
                                   "3"};
  // The pointers lead into the strings of args, which must stay alive and unchanged until the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int r = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent has to give up its write end too: otherwise the read in wait_ready() would see no
  // end of file when Xvfb dies, and would wait out its whole limit.
  posix_spawn_file_actions_destroy(&fa);
  ::close(log_fd);
  ::close(p[1]);
  // posix_spawn returns the error number itself, so r is reported and not errno.
  if (r != 0) {
    ::close(p[0]);
    return fail(errno_error("posix_spawn " + exe, r));
  }
  return Launch{pid, p[0]};
}

// Reads the display number Xvfb writes once it is ready; none when it ended
// first (typically: the display is in use after all).
enum class Ready { Yes, Ended, TimedOut };
// Ended also covers a read error and a reported number other than n; a failed poll counts as
// TimedOut.
Ready wait_ready(int fd, int n) {
  std::string got;
  // One deadline for the whole loop, so interrupted calls and partial reads do not extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Ready::TimedOut;
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Ready::TimedOut;
    char buf[32];
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return Ready::Ended;
    got.append(buf, static_cast<size_t>(k));
    // The number may arrive in pieces: "9" and then "0\n" are joined before they are compared with
    // 90.
    if (got.find('\n') != std::string::npos) {
      return std::atoi(got.c_str()) == n ? Ready::Yes : Ready::Ended;
    }
  }
}

// Up to 200 attempts with 25 ms between them, about 5 s of waiting.
bool accepts_connections(const std::string& display) {
  for (int i = 0; i < 200; ++i) {
    if (Display* d = XOpenDisplay(display.c_str())) {
      XCloseDisplay(d);
      return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// Holds one X connection for the length of a scope. A failed open leaves get() null, which callers
// check before any Xlib call.
class Conn {
 public:
  explicit Conn(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Conn() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  Display* get() const { return d_; }

 private:
  Display* d_;
};

Result<RROutput> screen_output(Display* d) {
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (res == nullptr || res->noutput < 1) {
    if (res != nullptr) XRRFreeScreenResources(res);
    return fail("Xvfb sin salida RandR");
  }
  // Copied out before the free, since the outputs array belongs to res.
  RROutput out = res->outputs[0];
  XRRFreeScreenResources(res);
  return out;
}

}  // namespace

Result<std::unique_ptr<XvfbServer>> XvfbServer::start(uint32_t width, uint32_t height) {
  XvfbOptions o;
  o.width = width;
  o.height = height;
  return start(o);
}

Result<std::unique_ptr<XvfbServer>> XvfbServer::start_apart(uint32_t width, uint32_t height) {
  XvfbOptions o;
  o.width = width;
  o.height = height;
  // Past the numbers start() takes from, and from a point of this process's
  // own, so that two such tests seldom meet either.
  constexpr int kApartFrom = 600, kApartCount = 300;
  // Process 12345 gives 600 + 45, so it tries 645 to 944; the default options cover 90 to 489.
  o.first_display = kApartFrom + static_cast<int>(::getpid() % kApartCount);
  o.displays_to_try = kApartCount;
  return start(o);
}

Result<std::unique_ptr<XvfbServer>> XvfbServer::start_on(int number, uint32_t width, uint32_t height) {
  XvfbOptions o;
  o.width = width;
  o.height = height;
  o.first_display = number;
  // With a single number to try, a display that is still taken gives an error instead of another
  // number.
  o.displays_to_try = 1;
  return start(o);
}

Result<std::unique_ptr<XvfbServer>> XvfbServer::start(const XvfbOptions& o) {
  auto exe = find_xvfb();
  if (!exe) return fail("Xvfb no está instalado");
  std::string last_log;
  for (int n = o.first_display; n < o.first_display + o.displays_to_try; ++n) {
    if (display_taken(n)) continue;
    std::string log_path = (std::filesystem::temp_directory_path() /
                            ("tarvo-xvfb-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".log"))
                               .string();
    auto l = launch(*exe, n, o, log_path);
    // Failing to create the pipe, the log or the process ends the search; only a server that ended
    // early leads to the next number.
    if (!l) return fail(l.error());
    Ready ready = wait_ready(l->ready_fd, n);
    ::close(l->ready_fd);
    if (ready != Ready::Yes) {
      stop_process(l->pid);
      // Read after the process is gone, so that its last messages are included, and before the
      // file is removed.
      last_log = read_log(log_path);
      std::filesystem::remove(log_path);
      if (ready == Ready::TimedOut) return fail(Error("Xvfb no arrancó a tiempo").caused_by(last_log));
      continue;  // someone took this display meanwhile: the next one
    }
    // From here the object owns the process and the log, so the early return below also stops Xvfb
    // and removes the file; the log text is read before that happens.
    std::unique_ptr<XvfbServer> server(new XvfbServer());
    server->number_ = n;
    server->pid_ = l->pid;
    server->log_path_ = log_path;
    if (!accepts_connections(server->display())) {
      return fail(Error("Xvfb no acepta conexiones en " + server->display()).caused_by(read_log(log_path)));
    }
    if (o.set_display_env) {
      server->set_env_ = true;
      // Stays empty when DISPLAY was unset, so the destructor can tell unsetting it from restoring
      // a value.
      if (const char* prev = std::getenv("DISPLAY")) server->previous_display_ = prev;
      env_set("DISPLAY", server->display());
    }
    return server;
  }
  // last_log is empty when every number was skipped as taken without a launch.
  return fail(Error("no hay número de display libre para Xvfb").caused_by(last_log));
}

// Of two servers that both set DISPLAY, the later must go first: in the other order the last
// destructor would put back the display of a server already ended.
XvfbServer::~XvfbServer() {
  stop_process(pid_);
  if (!log_path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(log_path_, ec);
  }
  if (set_env_) {
    if (previous_display_) {
      env_set("DISPLAY", *previous_display_);
    } else {
      env_unset("DISPLAY");
    }
  }
}

Status XvfbServer::add_monitor(const std::string& name, int x, int y, int width, int height, bool primary,
                               bool take_output) {
  Conn c(display());
  if (c.get() == nullptr) return fail("no se pudo abrir " + display());
  XRRMonitorInfo* m = XRRAllocateMonitor(c.get(), take_output ? 1 : 0);
  if (m == nullptr) return fail("XRRAllocateMonitor");
  // False creates the atom when the name is new to the server.
  m->name = XInternAtom(c.get(), name.c_str(), False);
  m->primary = primary ? True : False;
  m->automatic = False;
  m->x = x;
  m->y = y;
  m->width = width;
  m->height = height;
  // Physical size in millimetres, about 96 dots per inch.
  m->mwidth = width * 254 / 960;
  // Multiplying first keeps the integer division useful: 800 pixels give 211 mm, while 254 / 960
  // alone would be 0.
  m->mheight = height * 254 / 960;
  if (take_output) {
    auto out = screen_output(c.get());
    if (!out) {
      XFree(m);
      return fail(out.error());
    }
    m->outputs[0] = *out;
  }
  XRRSetMonitor(c.get(), DefaultRootWindow(c.get()), m);
  // Waits until the server has handled the request, so other clients can see the monitor once this
  // returns.
  XSync(c.get(), False);
  XFree(m);
  return ok();
}

Status XvfbServer::remove_monitor(const std::string& name) {
  Conn c(display());
  if (c.get() == nullptr) return fail("no se pudo abrir " + display());
  XRRDeleteMonitor(c.get(), DefaultRootWindow(c.get()), XInternAtom(c.get(), name.c_str(), False));
  XSync(c.get(), False);
  return ok();
}

Status XvfbServer::set_primary_output() {
  Conn c(display());
  if (c.get() == nullptr) return fail("no se pudo abrir " + display());
  auto out = screen_output(c.get());
  if (!out) return fail(out.error());
  XRRSetOutputPrimary(c.get(), DefaultRootWindow(c.get()), *out);
  XSync(c.get(), False);
  return ok();
}

void XvfbTest::SetUp() {
  auto s = XvfbServer::start(options());
  // A fatal failure here makes GoogleTest skip the test body, so xvfb() is not reached with a null
  // server_.
  ASSERT_TRUE(s.has_value()) << s.error().display();
  server_ = std::move(*s);
}

// Ends the server and restores DISPLAY before the next test starts; harmless when SetUp failed and
// server_ is null.
void XvfbTest::TearDown() { server_.reset(); }

}  // namespace tarvo::test
