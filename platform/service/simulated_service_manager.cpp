/*
 * Keeps services as files in one private folder and runs them as ordinary child processes. The
 * manager opens a database, the database hands out service handles, and the handles reread the
 * files on each call, so separate processes share state through the folder. A start writes a
 * one-time proof and launches the program; the dispatcher in that process consumes the proof,
 * listens on the control socket and runs the service main on a second thread. Status reports come
 * back as lines appended to the status file, while controls and their replies cross the socket as
 * four-byte numbers.
 */
#include "platform/service/simulated_service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/env.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "platform/command_line.h"
#include "platform/private_folder.h"
#include "platform/process.h"
#include "platform/service/handler_slot.h"
#include "platform/owned_file.h"

namespace tarvo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A control the service does not answer within this time is given up.
constexpr int kControlReplyMs = 10000;

// paths_of fills this by position, so the order of the members matters.
struct Paths {
  fs::path registration, start, status, control;
};

// Handles and dispatcher both derive their paths here, which is how they meet: "demo" in /x gives
// /x/demo.service, /x/demo.start and so on.
Paths paths_of(const fs::path& folder, const std::string& name) {
  return {folder / (name + ".service"), folder / (name + ".start"), folder / (name + ".status"),
          folder / (name + ".control")};
}

// The mark is stored with the registration so that it outlives the handle that asked for the
// deletion.
struct StoredService {
  ServiceRegistration reg;
  bool marked_for_delete = false;
};

// The keys must match those parse_registration reads, since it rejects a registration that lacks
// one.
std::string registration_json(const StoredService& s) {
  json j = {{"name", s.reg.name},
            {"display_name", s.reg.display_name},
            {"description", s.reg.description},
            {"command_line", s.reg.command_line},
            {"service_type", s.reg.service_type},
            {"start_type", s.reg.start_type},
            {"error_control", s.reg.error_control},
            {"marked_for_delete", s.marked_for_delete}};
  return j.dump(2);
}

// Malformed text does not throw here but gives a value that is no object; a missing key or a wrong
// type throws below. Both end as nullopt.
std::optional<StoredService> parse_registration(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    StoredService s;
    s.reg.name = j.at("name").get<std::string>();
    s.reg.display_name = j.at("display_name").get<std::string>();
    s.reg.description = j.at("description").get<std::string>();
    s.reg.command_line = j.at("command_line").get<std::string>();
    s.reg.service_type = j.at("service_type").get<uint32_t>();
    s.reg.start_type = j.at("start_type").get<uint32_t>();
    s.reg.error_control = j.at("error_control").get<uint32_t>();
    s.marked_for_delete = j.at("marked_for_delete").get<bool>();
    return s;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// dump() without an indent stays on one line, which read_reports relies on to split the file.
std::string status_line(const ServiceStatus& s) {
  json j = {{"service_type", s.service_type},       {"current_state", s.current_state},
            {"controls_accepted", s.controls_accepted}, {"win32_exit_code", s.win32_exit_code},
            {"service_exit_code", s.service_exit_code}, {"check_point", s.check_point},
            {"wait_hint", s.wait_hint},             {"process_id", s.process_id}};
  return j.dump() + "\n";
}

std::optional<ServiceStatus> parse_status_line(const std::string& line) {
  json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    ServiceStatus s;
    s.service_type = j.at("service_type").get<uint32_t>();
    s.current_state = j.at("current_state").get<uint32_t>();
    s.controls_accepted = j.at("controls_accepted").get<uint32_t>();
    s.win32_exit_code = j.at("win32_exit_code").get<uint32_t>();
    s.service_exit_code = j.at("service_exit_code").get<uint32_t>();
    s.check_point = j.at("check_point").get<uint32_t>();
    s.wait_hint = j.at("wait_hint").get<uint32_t>();
    s.process_id = j.at("process_id").get<uint32_t>();
    return s;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// A missing or unreadable file counts as no reports. A line that does not parse is skipped without
// losing the others.
std::vector<ServiceStatus> read_reports(const fs::path& status_file) {
  std::vector<ServiceStatus> out;
  auto text = read_owned_file(status_file);
  if (!text || !*text) return out;
  size_t start = 0;
  const std::string& t = **text;
  while (start < t.size()) {
    size_t end = t.find('\n', start);
    // The last line may lack its newline; start then becomes size() + 1 and the loop ends.
    if (end == std::string::npos) end = t.size();
    if (auto s = parse_status_line(t.substr(start, end - start))) out.push_back(*s);
    start = end + 1;
  }
  return out;
}

// Whether the process still runs (a zombie has ended).
bool process_alive(uint32_t pid) {
  // kill() with process 0 would address the caller's whole process group, so it is ruled out
  // first.
  if (pid == 0) return false;
  // Signal 0 only probes. EPERM means the process exists but belongs to someone else, so it counts
  // as alive.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  auto stat = read_owned_file(fmt::format("/proc/{}/stat", pid), /*any_owner=*/true);
  // Without a readable stat the probe's answer stands.
  if (!stat || !*stat) return true;
  // The command name may itself contain spaces or ')', so the state letter is found from the last
  // ')'. In "42 (a) b) S 1" that is at index 8, and index 10 holds the S.
  const auto close = (*stat)->rfind(')');
  if (close == std::string::npos || close + 2 >= (*stat)->size()) return true;
  const char state = (**stat)[close + 2];
  return state != 'Z' && state != 'X';
}

// The last report decides. With no report, a start proof means start pending and its absence
// leaves the default status, which stands for stopped.
ServiceStatus current_status(const Paths& p) {
  std::vector<ServiceStatus> reports = read_reports(p.status);
  ServiceStatus s;
  if (reports.empty()) {
    std::error_code ec;
    // start() empties the status file before it writes the proof, so a proof without reports marks
    // a start that no dispatcher has accepted yet.
    if (fs::exists(fs::symlink_status(p.start, ec))) s.current_state = scm::kStartPending;
    return s;
  }
  s = reports.back();
  // A service process that ended without reporting STOPPED has stopped all
  // the same.
  if (s.current_state != scm::kStopped && !process_alive(s.process_id)) {
    s = ServiceStatus{};
  }
  // A stopped service has no process, so the id from its last report is cleared.
  if (s.current_state == scm::kStopped) s.process_id = 0;
  return s;
}

// getrandom can return fewer bytes than asked, so each round asks for the rest from `got` on. Each
// byte becomes two digits: 16 bytes give 32 characters.
std::string random_hex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(b.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (uint8_t v : b) out += fmt::format("{:02x}", v);
  return out;
}

// sun_path must also hold the terminating zero. With Linux's 108 bytes, a path of 107 fits and one
// of 108 is refused.
Result<sockaddr_un> unix_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.empty() || s.size() >= sizeof addr.sun_path) return fail("ruta de socket demasiado larga: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The status file stays: it is the record of the service's last run, for
// whoever looks into what happened.
void remove_service_files(const Paths& p) {
  for (const fs::path* f : {&p.registration, &p.start}) ::unlink(f->c_str());
}

// ---------------------------------------------------------------- handles

class SimulatedService final : public ServiceHandle {
 public:
  // `paths_` is built from the members, not from the moved-from parameters. This works because
  // folder_ and name_ are declared before it, and members initialise in declaration order.
  SimulatedService(fs::path folder, std::string name, uint32_t access)
      : folder_(std::move(folder)), name_(std::move(name)), access_(access), paths_(paths_of(folder_, name_)) {}

  // The description is one field of the JSON, so the whole registration is rewritten; a deletion
  // mark that load() read is carried along.
  WinStatus set_description(const std::string& text) override {
    if (auto denied = require(scm::kServiceChangeConfig, "ChangeServiceConfig2W")) return *denied;
    auto stored = load("ChangeServiceConfig2W");
    if (!stored) return stored.failure();
    stored->reg.description = text;
    if (auto w = write_private_file_atomically(paths_.registration, registration_json(*stored)); !w) {
      return WinError{hr::kEFail, Error("ChangeServiceConfig2W").caused_by(w.error().display())};
    }
    return win_ok();
  }

  // The registration is loaded only to tell a deleted service from a stopped one: the status file
  // survives a deletion, so current_status alone would still answer.
  WinResult<ServiceStatus> query_status() override {
    if (auto denied = require(scm::kServiceQueryStatus, "QueryServiceStatus")) return *denied;
    auto stored = load("QueryServiceStatus");
    if (!stored) return stored.failure();
    return current_status(paths_);
  }

  // Success means that the process was launched, not that the service runs; the caller learns the
  // rest from query_status.
  WinStatus start() override {
    if (auto denied = require(scm::kServiceStart, "StartServiceW")) return *denied;
    auto stored = load("StartServiceW");
    if (!stored) return stored.failure();
    if (stored->marked_for_delete) return service_call_error("StartServiceW", win32::kErrorServiceMarkedForDelete);
    // Any state but stopped counts as running, including a start that is still pending.
    if (current_status(paths_).current_state != scm::kStopped) {
      return service_call_error("StartServiceW", win32::kErrorServiceAlreadyRunning);
    }
    const std::vector<std::string> argv = split_command_line(stored->reg.command_line);
    if (argv.empty()) return WinError{hr::kEInvalidArg, Error("StartServiceW: línea de órdenes vacía")};

    const std::string proof = random_hex(16);
    auto started = [&]() -> Status {
      // The order matters. Old reports go first, or the last run's STOPPED would hide the pending
      // start; the proof must be on disk before the process that checks it exists.
      if (auto s = write_private_file_atomically(paths_.status, ""); !s) return s;
      if (auto s = write_private_file_atomically(paths_.start, proof); !s) return s;
      ProcessOptions options;
      options.out = Stdio::Discard;
      options.err = Stdio::Discard;
      options.env_set = {{kServiceStartVariable, proof}, {kServiceDatabaseVariable, folder_.string()}};
      // The program is argv[0] and the rest its arguments; the emptiness check above keeps both
      // expressions in range.
      auto child = start_process(argv[0], {argv.begin() + 1, argv.end()}, options);
      if (!child) return fail(child.error());
      // Dropping the child reaps it in the background once it ends.
      return ok();
    }();
    // The proof is withdrawn because a leftover one would read as start pending and block later
    // starts.
    if (!started) {
      ::unlink(paths_.start.c_str());
      return WinError{hr::kEFail, Error("StartServiceW").caused_by(started.error().display())};
    }
    return win_ok();
  }

  // Stop and interrogate each have a right of their own; other codes fall under the user-defined
  // one.
  WinResult<ServiceStatus> control(uint32_t code) override {
    const uint32_t right = code == scm::kControlStop          ? scm::kServiceStop
                           : code == scm::kControlInterrogate ? scm::kServiceInterrogate
                                                              : scm::kServiceUserDefinedControl;
    if (auto denied = require(right, "ControlService")) return *denied;
    auto stored = load("ControlService");
    if (!stored) return stored.failure();
    auto reply = send_control(code);
    if (!reply) return reply.failure();
    // The handler answers with a Win32 error code, where zero means accepted; anything else
    // becomes this call's error.
    if (*reply != 0) return service_call_error("ControlService", *reply);
    // Read after the reply, so the reports the handler made before returning are already included.
    return current_status(paths_);
  }

  // A stopped service loses its files at once. Otherwise the mark is stored, and
  // run_simulated_dispatcher removes the files after the service main has returned. While the mark
  // stands, start() and create_service() refuse with "marked for delete".
  WinStatus delete_service() override {
    if (auto denied = require(scm::kDelete, "DeleteService")) return *denied;
    auto stored = load("DeleteService");
    if (!stored) return stored.failure();
    if (stored->marked_for_delete) return service_call_error("DeleteService", win32::kErrorServiceMarkedForDelete);
    if (current_status(paths_).current_state == scm::kStopped) {
      remove_service_files(paths_);
      return win_ok();
    }
    // The registration goes when the running service stops.
    stored->marked_for_delete = true;
    if (auto w = write_private_file_atomically(paths_.registration, registration_json(*stored)); !w) {
      return WinError{hr::kEFail, Error("DeleteService").caused_by(w.error().display())};
    }
    return win_ok();
  }

 private:
  // All bits of `right` must be held, not just one of them; nullopt means allowed.
  std::optional<WinError> require(uint32_t right, std::string_view call) const {
    if ((access_ & right) == right) return std::nullopt;
    return service_call_error(call, win32::kErrorAccessDenied);
  }

  // Keeps three failures apart: the file cannot be read, there is none, or its text does not
  // parse. Only the second is reported as a service that does not exist.
  WinResult<StoredService> load(std::string_view call) const {
    auto text = read_owned_file(paths_.registration);
    if (!text) return WinError{hr::kEFail, Error(std::string(call)).caused_by(text.error().display())};
    if (!*text) return service_call_error(call, win32::kErrorServiceDoesNotExist);
    auto parsed = parse_registration(**text);
    if (!parsed) return WinError{hr::kEFail, Error(std::string(call) + ": registro de servicio ilegible")};
    return *parsed;
  }

  // The handler's reply to `code`.
  WinResult<uint32_t> send_control(uint32_t code) const {
    auto addr = unix_address(paths_.control);
    if (!addr) return WinError{hr::kEFail, addr.error()};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return WinError{hr::kEFail, errno_error("socket", errno)};
    // A failed connect is taken to mean that no dispatcher is listening.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      return service_call_error("ControlService", win32::kErrorServiceNotActive);
    }
    // Explicit shifts fix the byte order: code 1 travels as 01 00 00 00 on every machine, and
    // serve_control decodes it the same way.
    uint8_t out[4] = {uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16), uint8_t(code >> 24)};
    // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would by default end this
    // process.
    if (::send(fd.get(), out, sizeof out, MSG_NOSIGNAL) != sizeof out) {
      return service_call_error("ControlService", win32::kErrorServiceNotActive);
    }
    uint8_t in[4];
    size_t got = 0;
    // A stream may deliver the four bytes in pieces. The time limit starts afresh with each wait,
    // so it bounds a silence, not the whole exchange.
    while (got < sizeof in) {
      pollfd p{fd.get(), POLLIN, 0};
      int r = ::poll(&p, 1, kControlReplyMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return service_call_error("ControlService", win32::kErrorServiceRequestTimeout);
      ssize_t n = ::recv(fd.get(), in + got, sizeof in - got, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the service closed the connection before its reply was complete.
      if (n <= 0) return service_call_error("ControlService", win32::kErrorServiceNotActive);
      got += static_cast<size_t>(n);
    }
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
  }

  fs::path folder_;
  std::string name_;
  uint32_t access_;
  Paths paths_;
};

// This mask governs opening and creating services; each handle checks the separate mask it was
// given.
class SimulatedDatabase final : public ServiceDatabase {
 public:
  SimulatedDatabase(fs::path folder, uint32_t access) : folder_(std::move(folder)), access_(access) {}

  WinResult<std::unique_ptr<ServiceHandle>> create_service(const ServiceRegistration& reg,
                                                           uint32_t access) override {
    if ((access_ & scm::kManagerCreateService) == 0) {
      return service_call_error("CreateServiceW", win32::kErrorAccessDenied);
    }
    const Paths p = paths_of(folder_, reg.name);
    auto existing = read_owned_file(p.registration);
    if (!existing) return WinError{hr::kEFail, Error("CreateServiceW").caused_by(existing.error().display())};
    if (*existing) {
      // A registration that does not parse still occupies the name and is reported as existing.
      auto parsed = parse_registration(**existing);
      const bool marked = parsed && parsed->marked_for_delete;
      return service_call_error("CreateServiceW",
                                marked ? win32::kErrorServiceMarkedForDelete : win32::kErrorServiceExists);
    }
    StoredService s{reg, false};
    // remove_service_files leaves the status file behind, so it is emptied here before the
    // registration appears. A new service under an old name would otherwise show the former one's
    // reports.
    if (auto w = write_private_file_atomically(p.status, ""); !w) {
      return WinError{hr::kEFail, Error("CreateServiceW").caused_by(w.error().display())};
    }
    if (auto w = write_private_file_atomically(p.registration, registration_json(s)); !w) {
      return WinError{hr::kEFail, Error("CreateServiceW").caused_by(w.error().display())};
    }
    return std::unique_ptr<ServiceHandle>(new SimulatedService(folder_, reg.name, access));
  }

  // The handle's methods load the registration again, since the service may be deleted after this
  // check. A service marked for deletion can still be opened.
  WinResult<std::unique_ptr<ServiceHandle>> open_service(const std::string& name, uint32_t access) override {
    if ((access_ & scm::kManagerConnect) == 0) return service_call_error("OpenServiceW", win32::kErrorAccessDenied);
    auto existing = read_owned_file(paths_of(folder_, name).registration);
    if (!existing) return WinError{hr::kEFail, Error("OpenServiceW").caused_by(existing.error().display())};
    if (!*existing) return service_call_error("OpenServiceW", win32::kErrorServiceDoesNotExist);
    return std::unique_ptr<ServiceHandle>(new SimulatedService(folder_, name, access));
  }

 private:
  fs::path folder_;
  uint32_t access_;
};

// ---------------------------------------------------------------- dispatcher

class SimulatedLink final : public ServiceControlLink {
 public:
  // The service main uses the link from its own thread while the dispatcher's thread fetches the
  // handler through it.
  SimulatedLink(std::string name, Paths paths) : slot_(std::move(name)), paths_(std::move(paths)) {}

  WinStatus register_handler(std::string_view name, ServiceControlHandler handler) override {
    return slot_.register_handler(name, std::move(handler));
  }

  WinStatus set_status(const ServiceStatus& status) override {
    // A registered handler takes the place of the status handle that registration returns on
    // Windows: without one there is nothing to report through.
    if (!handler()) return service_call_error("SetServiceStatus", win32::kErrorInvalidHandle);
    ServiceStatus s = status;
    // Overrides whatever the caller set, because current_status later checks this very process to
    // judge the report.
    s.process_id = static_cast<uint32_t>(::getpid());
    if (auto w = append_private_file(paths_.status, status_line(s)); !w) {
      return WinError{hr::kEFail, Error("SetServiceStatus").caused_by(w.error().display())};
    }
    return win_ok();
  }

  std::shared_ptr<ServiceControlHandler> handler() const { return slot_.handler(); }

 private:
  ControlHandlerSlot slot_;
  Paths paths_;
};

WinError dispatcher_error(std::optional<std::string> why = std::nullopt) {
  WinError e = service_call_error("StartServiceCtrlDispatcherW", win32::kErrorFailedServiceControllerConnect);
  if (why) e.error.caused_by(*why);
  return e;
}

Result<UniqueFd> listen_on(const fs::path& path) {
  auto addr = unix_address(path);
  if (!addr) return fail(addr.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // bind fails on a name that exists, so an old socket has to go first. lstat looks at the name
    // itself, so a symbolic link is refused like any other file.
    if (!S_ISSOCK(st.st_mode)) return fail("el nombre del canal de control está ocupado: " + path.string());
    ::unlink(path.c_str());  // left behind by an earlier run
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(errno_error("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return fail(errno_error("bind", errno));
  }
  // The mode is narrowed before listen(), and no client can connect until listen() has run.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
    // Saved because unlink may overwrite errno.
    const int err = errno;
    ::unlink(path.c_str());
    return fail(errno_error("listen", err));
  }
  return fd;
}

// One control connection: the code in, the handler's reply out.
void serve_control(int listener, SimulatedLink& link) {
  UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) return;
  uint8_t in[4];
  size_t got = 0;
  while (got < sizeof in) {
    pollfd p{conn.get(), POLLIN, 0};
    // Connections are served one at a time on the dispatcher's thread, so a client silent for a
    // second is dropped to let the loop go on.
    if (::poll(&p, 1, 1000) <= 0) return;
    ssize_t n = ::recv(conn.get(), in + got, sizeof in - got, 0);
    if (n <= 0) return;
    got += static_cast<size_t>(n);
  }
  const uint32_t code = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
  // The shared pointer keeps this handler alive during the call even if another one is registered
  // meanwhile. Before any registration the client is told that the service cannot accept controls.
  auto handler = link.handler();
  const uint32_t reply = handler ? (*handler)(code, 0, nullptr) : win32::kErrorServiceCannotAcceptCtrl;
  uint8_t out[4] = {uint8_t(reply), uint8_t(reply >> 8), uint8_t(reply >> 16), uint8_t(reply >> 24)};
  (void)::send(conn.get(), out, sizeof out, MSG_NOSIGNAL);
}

}  // namespace

fs::path default_service_database_folder() {
  if (auto root = env_var("SystemRoot")) return fs::path(*root) / "System32" / "config" / "services";
  return "/var/lib/tarvo/services";
}

SimulatedServiceManager::SimulatedServiceManager(fs::path folder) : folder_(std::move(folder)) {}

WinResult<std::unique_ptr<ServiceDatabase>> SimulatedServiceManager::open_manager(uint32_t access) {
  // Only whoever owns the database may use it: the administrator.
  if (auto s = ensure_private_folder(folder_, 077); !s) {
    WinError e = service_call_error("OpenSCManagerW", win32::kErrorAccessDenied);
    e.error.caused_by(s.error().display());
    return e;
  }
  return std::unique_ptr<ServiceDatabase>(new SimulatedDatabase(folder_, access));
}

// Needs neither an open database nor a registration, so the reports of a deleted service can still
// be read.
std::vector<ServiceStatus> SimulatedServiceManager::status_reports(const std::string& name) const {
  return read_reports(paths_of(folder_, name).status);
}

WinStatus run_simulated_dispatcher(std::string_view name, const ServiceMain& service_main) {
  // Both values are copied first, because the variables are removed whether or not the start is
  // then accepted.
  const auto proof = env_var(kServiceStartVariable);
  const auto folder = env_var(kServiceDatabaseVariable);
  // Nothing this process starts (the worker) may pass for the service.
  env_unset(kServiceStartVariable);
  env_unset(kServiceDatabaseVariable);
  if (!proof || !folder) return dispatcher_error();

  if (auto s = ensure_private_folder(*folder, 077); !s) return dispatcher_error(s.error().display());
  const Paths paths = paths_of(*folder, std::string(name));
  auto expected = read_owned_file(paths.start);
  if (!expected || !*expected || **expected != *proof) return dispatcher_error();
  ::unlink(paths.start.c_str());  // one start, one proof

  // Listening begins before the service main runs, so a control sent as soon as the service
  // reports running finds the socket.
  auto listener = listen_on(paths.control);
  if (!listener) return dispatcher_error(listener.error().display());
  // Makes the end of the service main something poll() can wait for beside the listener.
  UniqueFd done(::eventfd(0, EFD_CLOEXEC));
  if (!done.valid()) {
    ::unlink(paths.control.c_str());
    return dispatcher_error(errno_error("eventfd", errno).message());
  }

  SimulatedLink link{std::string(name), paths};
  // The thread uses link and done by reference; the join below keeps these locals alive for as
  // long as it runs.
  std::thread main_thread = spawn_thread("service-main", [&] {
    service_main(link);
    const uint64_t one = 1;
    (void)::write(done.get(), &one, sizeof one);
  });
  for (;;) {
    pollfd p[2] = {{done.get(), POLLIN, 0}, {listener->get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The end of the service main is looked at first, so a control arriving in the same round is
    // not served.
    if (p[0].revents != 0) break;
    if (p[1].revents != 0) serve_control(listener->get(), link);
  }
  // Joined before the socket goes, so controls meet a listener until the service main is over;
  // afterwards connecting fails and the handle reports the service as not active.
  main_thread.join();
  listener->reset();
  ::unlink(paths.control.c_str());

  // A deletion asked while it ran takes effect now that it has stopped.
  if (auto text = read_owned_file(paths.registration); text && *text) {
    // Read from disk because the deletion may have been asked by another process at any time
    // during the run.
    auto stored = parse_registration(**text);
    if (stored && stored->marked_for_delete) remove_service_files(paths);
  }
  return win_ok();
}

}  // namespace tarvo
