/*
 * Maps the service calls onto systemd: a service is a unit file, and starting, stopping, enabling
 * and disabling go through systemctl. The database and its handles cache nothing about a service,
 * so each call asks the file system or the tool again. The dispatcher works inside the service
 * process: it runs the service main on a second thread, passes its status reports to the
 * notification socket, and turns SIGTERM, read from a descriptor, into a stop control for the
 * registered handler.
 */
#include "platform/service/systemd_service_manager.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fmt/format.h>

#include "base/env.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/service/handler_slot.h"
#include "platform/owned_file.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// One argument of ExecStart: quoted, with systemd's escapes and its
// specifiers and variables made literal.
std::string systemd_quote(std::string_view arg) {
  // The quotes keep an argument with spaces whole and an empty one present. The argument a$b 5%
  // becomes "a$$b 5%%".
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A line break would end the unit file's line and let the rest be read as a setting of its own:
// "a\nb" becomes "a b".
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

WinError tool_error(std::string_view call, const Error& why) {
  return WinError{hr::kEFail, Error(std::string(call)).caused_by(why.display())};
}

class SystemdService final : public ServiceHandle {
 public:
  // The unit need not exist yet: create_service builds the handle first and writes the file
  // through it.
  SystemdService(SystemdPlaces places, std::string name, uint32_t access)
      : places_(std::move(places)), name_(std::move(name)), access_(access) {}

  WinStatus set_description(const std::string& text) override {
    if (auto d = require(scm::kServiceChangeConfig, "ChangeServiceConfig2W")) return *d;
    // The unit has one description line, which holds the display name; the
    // longer text goes beside it for whoever reads the file.
    auto unit = read_owned_file(unit_path());
    if (!unit || !*unit) return service_call_error("ChangeServiceConfig2W", win32::kErrorServiceDoesNotExist);
    std::string text_now = **unit;
    // The comment goes right below the section header: `at + 7` skips the six characters of [Unit]
    // and its newline.
    const size_t at = text_now.find("[Unit]\n");
    if (at == std::string::npos) return WinError{hr::kEFail, Error("ChangeServiceConfig2W: unidad ilegible")};
    text_now.insert(at + 7, "# " + one_line(text) + "\n");
    if (auto w = write_unit(text_now); !w) return tool_error("ChangeServiceConfig2W", w.error());
    return win_ok();
  }

  WinResult<ServiceStatus> query_status() override {
    if (auto d = require(scm::kServiceQueryStatus, "QueryServiceStatus")) return *d;
    if (auto e = must_exist("QueryServiceStatus")) return *e;
    // is-active answers by its exit code, 0 for active. Any other code leaves the default status,
    // so a unit that is still starting does not read as running.
    auto code = run_tool(places_.systemctl, {"is-active", "--quiet", systemd_unit_name(name_)});
    if (!code) return tool_error("QueryServiceStatus", code.error());
    ServiceStatus s;
    if (*code == 0) {
      s.current_state = scm::kRunning;
      // The exit code says nothing about accepted controls, so a running service is taken to
      // accept these two.
      s.controls_accepted = scm::kAcceptStop | scm::kAcceptShutdown;
    }
    return s;
  }

  // The units are of Type=notify, for which systemctl start waits until READY=1 arrives; success
  // therefore means that the service has reported running.
  WinStatus start() override {
    if (auto d = require(scm::kServiceStart, "StartServiceW")) return *d;
    if (auto e = must_exist("StartServiceW")) return *e;
    return systemctl("StartServiceW", {"start", systemd_unit_name(name_)});
  }

  WinResult<ServiceStatus> control(uint32_t code) override {
    // Interrogation does not reach the service's handler here; systemd's view of the unit is the
    // answer.
    if (code == scm::kControlInterrogate) {
      if (auto d = require(scm::kServiceInterrogate, "ControlService")) return *d;
      return query_status_unchecked();
    }
    // Stop is the one remaining control with a systemctl command behind it; other codes are
    // refused before any right is checked.
    if (code != scm::kControlStop) return service_call_error("ControlService", win32::kErrorInvalidServiceControl);
    if (auto d = require(scm::kServiceStop, "ControlService")) return *d;
    if (auto e = must_exist("ControlService")) return *e;
    // systemctl stop waits for the unit to end, so the status is queried only afterwards.
    if (auto s = systemctl("ControlService", {"stop", systemd_unit_name(name_)}); !s) return s.failure();
    return query_status_unchecked();
  }

  WinStatus delete_service() override {
    if (auto d = require(scm::kDelete, "DeleteService")) return *d;
    if (auto e = must_exist("DeleteService")) return *e;
    // disable comes first because it works from the unit file's [Install] section, and the reload
    // last so that systemd forgets the removed file. A failure ends the sequence at that step.
    // None of the steps stops a running service.
    if (auto s = systemctl("DeleteService", {"disable", systemd_unit_name(name_)}); !s) return s;
    if (::unlink(unit_path().c_str()) != 0) return tool_error("DeleteService", errno_error("unlink", errno));
    return systemctl("DeleteService", {"daemon-reload"});
  }

 private:
  fs::path unit_path() const { return places_.unit_folder / systemd_unit_name(name_); }

  std::optional<WinError> require(uint32_t right, std::string_view call) const {
    if ((access_ & right) == right) return std::nullopt;
    return service_call_error(call, win32::kErrorAccessDenied);
  }
  // Returns the error, not a yes: nullopt means the unit file is there. symlink_status looks at
  // the name itself, so a link whose target is gone also counts as present.
  std::optional<WinError> must_exist(std::string_view call) const {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(unit_path(), ec))) return std::nullopt;
    return service_call_error(call, win32::kErrorServiceDoesNotExist);
  }
  // A control returns a status without requiring the query right. A temporary handle that has the
  // right asks instead, and this handle's own mask stays as it was.
  WinResult<ServiceStatus> query_status_unchecked() {
    SystemdService self(places_, name_, access_ | scm::kServiceQueryStatus);
    return self.query_status();
  }
  Status write_unit(const std::string& text) const {
    if (auto w = write_private_file_atomically(unit_path(), text); !w) return w;
    // systemd reads unit files as any user may; nobody but root writes them.
    if (::chmod(unit_path().c_str(), 0644) != 0) return fail(errno_error("chmod", errno));
    return ok();
  }
  // Tells a tool that could not be run from one that ended with a nonzero code. `args` must not be
  // empty, since the message names its first element.
  WinStatus systemctl(std::string_view call, const std::vector<std::string>& args) const {
    auto code = run_tool(places_.systemctl, args);
    if (!code) return tool_error(call, code.error());
    if (*code != 0) {
      return tool_error(call, Error(fmt::format("systemctl {} terminó con el código {}", args.front(), *code)));
    }
    return win_ok();
  }

  // create_service needs the private must_exist, write_unit and systemctl before it hands the
  // service out.
  friend class SystemdDatabase;
  SystemdPlaces places_;
  std::string name_;
  uint32_t access_;
};

class SystemdDatabase final : public ServiceDatabase {
 public:
  SystemdDatabase(SystemdPlaces places, uint32_t access) : places_(std::move(places)), access_(access) {}

  WinResult<std::unique_ptr<ServiceHandle>> create_service(const ServiceRegistration& reg,
                                                           uint32_t access) override {
    if ((access_ & scm::kManagerCreateService) == 0) {
      return service_call_error("CreateServiceW", win32::kErrorAccessDenied);
    }
    auto service = std::make_unique<SystemdService>(places_, reg.name, access);
    // must_exist gives nullopt when the unit file is present, so the negation means that the name
    // is taken.
    if (!service->must_exist("CreateServiceW")) return service_call_error("CreateServiceW", win32::kErrorServiceExists);
    if (auto w = service->write_unit(systemd_unit_text(reg)); !w) return tool_error("CreateServiceW", w.error());
    // The reload makes systemd read the new unit before enable or a later start names it.
    if (auto s = service->systemctl("CreateServiceW", {"daemon-reload"}); !s) return s.failure();
    // systemd_unit_text writes an [Install] section under this same condition, and enable has
    // nothing to act on without one.
    if (reg.start_type == scm::kAutoStart) {
      if (auto s = service->systemctl("CreateServiceW", {"enable", systemd_unit_name(reg.name)}); !s) {
        return s.failure();
      }
    }
    return std::unique_ptr<ServiceHandle>(std::move(service));
  }

  WinResult<std::unique_ptr<ServiceHandle>> open_service(const std::string& name, uint32_t access) override {
    if ((access_ & scm::kManagerConnect) == 0) return service_call_error("OpenServiceW", win32::kErrorAccessDenied);
    auto service = std::make_unique<SystemdService>(places_, name, access);
    if (auto e = service->must_exist("OpenServiceW")) return *e;
    return std::unique_ptr<ServiceHandle>(std::move(service));
  }

 private:
  SystemdPlaces places_;
  uint32_t access_;
};

// ---------------------------------------------------------------- dispatcher

Status notify(const std::string& socket_path, std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) return fail("NOTIFY_SOCKET no válido");
  // The address starts zeroed and the check above leaves one byte free, so the copied path ends in
  // a zero.
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  // A file path counts its terminating zero, an abstract name must not, because there every
  // counted byte belongs to the name. Beyond the offset, "/ab" gives 4 and "@ab" gives 3.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  if (addr.sun_path[0] == '@') {
    addr.sun_path[0] = '\0';  // the abstract namespace
  } else {
    ++len;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(errno_error("socket", errno));
  if (::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) < 0) {
    return fail(errno_error("sendto", errno));
  }
  return ok();
}

// Keeps its own copy of the socket path, since the dispatcher removes the variable from the
// environment.
class SystemdLink final : public ServiceControlLink {
 public:
  SystemdLink(std::string name, std::string socket) : slot_(std::move(name)), socket_(std::move(socket)) {}

  WinStatus register_handler(std::string_view name, ServiceControlHandler handler) override {
    return slot_.register_handler(name, std::move(handler));
  }
  WinStatus set_status(const ServiceStatus& status) override {
    if (!handler()) return service_call_error("SetServiceStatus", win32::kErrorInvalidHandle);
    // Of all states, two have a message; the pending ones succeed without sending anything. Exit
    // codes, check point and wait hint are not passed on.
    const char* message = status.current_state == scm::kRunning   ? "READY=1"
                          : status.current_state == scm::kStopped ? "STOPPING=1"
                                                                  : nullptr;
    if (message == nullptr) return win_ok();
    if (auto s = notify(socket_, message); !s) return tool_error("SetServiceStatus", s.error());
    return win_ok();
  }
  std::shared_ptr<ServiceControlHandler> handler() const { return slot_.handler(); }

 private:
  ControlHandlerSlot slot_;
  std::string socket_;
};

}  // namespace

bool systemd_runs() {
  std::error_code ec;
  // systemd creates this directory when it runs as the init system. An error while looking counts
  // as no.
  return fs::is_directory("/run/systemd/system", ec);
}

std::string systemd_unit_name(std::string_view service_name) { return std::string(service_name) + ".service"; }

std::string systemd_unit_text(const ServiceRegistration& reg) {
  std::string exec;
  // The command line is taken apart and each argument quoted anew, because systemd has quoting
  // rules of its own: svc --port 5 becomes "svc" "--port" "5".
  for (const std::string& arg : split_command_line(reg.command_line)) {
    if (!exec.empty()) exec += ' ';
    exec += systemd_quote(arg);
  }
  std::string out = "[Unit]\n";
  out += "Description=" + one_line(reg.display_name) + "\n";
  if (!reg.description.empty()) out += "# " + one_line(reg.description) + "\n";
  out += "After=network-online.target\nWants=network-online.target\n\n";
  // Type=notify keeps the unit starting until READY=1 arrives, which SystemdLink sends.
  // NotifyAccess=main takes such messages from the main process alone, so the dispatcher must run
  // in the process that ExecStart launches.
  out += "[Service]\nType=notify\nNotifyAccess=main\n";
  out += "ExecStart=" + exec + "\n";
  out += "Restart=no\n";
  if (reg.start_type == scm::kAutoStart) out += "\n[Install]\nWantedBy=multi-user.target\n";
  return out;
}

SystemdServiceManager::SystemdServiceManager(SystemdPlaces places) : places_(std::move(places)) {}

WinResult<std::unique_ptr<ServiceDatabase>> SystemdServiceManager::open_manager(uint32_t access) {
  // Unit files and systemctl's changes need root, so anyone else is turned away before a database
  // exists.
  if (::geteuid() != 0) return service_call_error("OpenSCManagerW", win32::kErrorAccessDenied);
  return std::unique_ptr<ServiceDatabase>(new SystemdDatabase(places_, access));
}

WinStatus run_systemd_dispatcher(std::string_view name, const ServiceMain& service_main) {
  const auto socket = env_var("NOTIFY_SOCKET");
  env_unset("NOTIFY_SOCKET");  // the worker is not the service
  if (!socket || socket->empty()) {
    return service_call_error("StartServiceCtrlDispatcherW", win32::kErrorFailedServiceControllerConnect);
  }
  // SIGTERM is read from a descriptor, never delivered: blocked here before
  // any other thread exists, so every thread inherits the mask. Children
  // start with a clean mask (platform/process.h).
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  // A signalfd yields only signals that are blocked; without the mask above, SIGTERM would take
  // its default action and end the process.
  UniqueFd signals(::signalfd(-1, &term, SFD_CLOEXEC));
  UniqueFd done(::eventfd(0, EFD_CLOEXEC));
  if (!signals.valid() || !done.valid()) {
    return service_call_error("StartServiceCtrlDispatcherW", win32::kErrorFailedServiceControllerConnect);
  }
  SystemdLink link{std::string(name), *socket};
  std::thread main_thread = spawn_thread("service-main", [&] {
    service_main(link);
    const uint64_t one = 1;
    (void)::write(done.get(), &one, sizeof one);
  });
  for (;;) {
    pollfd p[2] = {{done.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // If the service main ends in the same round as a SIGTERM arrives, there is nothing left to
    // stop.
    if (p[0].revents != 0) break;
    if (p[1].revents != 0) {
      // Reading takes the signal off the descriptor; left there, it would make poll() return at
      // once, again and again.
      signalfd_siginfo info{};
      (void)::read(signals.get(), &info, sizeof info);
      // The handler runs on this thread, so the loop goes on only once it returns. Its reply is
      // dropped, as a signal has no sender waiting for one.
      if (auto h = link.handler()) (*h)(scm::kControlStop, 0, nullptr);
    }
  }
  // A stop control does not end the loop by itself: the service main has to return, which signals
  // `done` and lets this join finish.
  main_thread.join();
  return win_ok();
}

}  // namespace tarvo
