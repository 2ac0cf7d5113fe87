// The service managers: the simulated one (database, access rights, error
// codes, the dispatcher and its control channel, the recorded status
// reports), the systemd one (unit text and systemctl commands through a
// recording stand-in), and the Windows command-line rules they share.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/env.h"
#include "platform/command_line.h"
#include "platform/service/machine_service.h"
#include "platform/owned_file.h"
#include "platform/service/simulated_service_manager.h"
#include "platform/service/systemd_service_manager.h"
#include "tests/support/scratch.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::split_lines;
using test::write_file;

// Drives both managers through one interface: open_manager gives a database handle, create_service
// or open_service gives a service handle, and the rights asked for at opening decide what later
// calls on that handle may do. Both kinds of manager are fed the same sample registration, so
// their outcomes can be compared. The dispatcher tests run the service side on a second thread of
// this process and hold the main thread back until the worker has registered its handler and
// reported that it runs. What the dispatcher finds in the environment decides whether it connects,
// so those tests set or clear the variables first.
ServiceRegistration sample_registration(std::string command_line = "\"/opt/my tarvo/tarvo\" --service") {
  ServiceRegistration r;
  r.name = "tarvo-host";
  r.display_name = "tarvo Host (Escritorio Remoto)";
  r.description = "Agente de escritorio remoto tarvo para acceso desatendido.";
  r.command_line = std::move(command_line);
  return r;
}

std::string code_of(const WinError& e) { return hresult_hex(e.hr); }

// ---------------------------------------------------------------- command lines

TEST(CommandLine, SplitByTheRulesOfTheCRunTime) {
  // Backslashes are special just before a quote: two of them give one backslash and the quote
  // still delimits, while an odd one left over makes the quote literal. So a\\"b c" gives a\b c,
  // a\"b gives a"b, and a\b stays as it is. A doubled quote inside quotes gives one quote. An
  // empty pair of quotes is one empty argument, but an empty line has none.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a b\tc", {"a", "b", "c"}},
      {"  a   b  ", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\\b c", {"a\\b", "c"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\"b", {"a\"b"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"\"", {""}},
      {"\"C:\\my dir\\\\\" --service", {"C:\\my dir\\", "--service"}},
      {"", {}},
  };
  for (const auto& [line, args] : cases) EXPECT_EQ(split_command_line(line), args) << line;
}

TEST(CommandLine, EveryQuotedArgumentSplitsBackToItself) {
  const std::string args[] = {"plain", "with blank", "tab\there", "line\nfeed", "vt\vx", "say \"hi\"",
                              "trailing\\", "C:\\dir\\\"x", "\\\\server\\share dir\\", "a\\\\b"};
  for (const std::string& a : args) {
    // The second argument shows that the first one ended where it should: a lone backslash left
    // before the closing quote would make that quote literal and pull --service into the argument.
    const std::string line = quote_command_line_argument(a) + " --service";
    EXPECT_EQ(split_command_line(line), (std::vector<std::string>{a, "--service"})) << line;
  }
}

// ---------------------------------------------------------------- simulated manager

class SimulatedManager : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  test::ScopedEnv env;
  // Must stay below dir: members are initialised in the order of their declaration, and this
  // initialiser reads dir.
  SimulatedServiceManager manager{dir / "services"};

  // Registers the sample service and returns its handle, which callers use after the local
  // database handle is gone. Failures are recorded with EXPECT, since ASSERT cannot be used in a
  // function that returns a value; a refused creation gives null, so callers wrap the call in
  // ASSERT_TRUE.
  std::unique_ptr<ServiceHandle> install(uint32_t access = scm::kServiceChangeConfig) {
    auto db = manager.open_manager(scm::kManagerCreateService);
    EXPECT_TRUE(db);
    auto s = (*db)->create_service(sample_registration(), access);
    EXPECT_TRUE(s) << s.error().display();
    return s ? std::move(*s) : nullptr;
  }
  // Opens the service that install() registered, through a database handle with no more than the
  // connect right. The access mask is what the rights tests vary; a refused opening gives null.
  std::unique_ptr<ServiceHandle> open(uint32_t access) {
    auto db = manager.open_manager(scm::kManagerConnect);
    EXPECT_TRUE(db);
    auto s = (*db)->open_service("tarvo-host", access);
    EXPECT_TRUE(s) << s.error().display();
    return s ? std::move(*s) : nullptr;
  }
};

TEST_F(SimulatedManager, TheDatabaseFolderIsTheOwnersAlone) {
  // The folder and the record are looked at after a creation, so both have been written by then.
  ASSERT_TRUE(install());
  struct stat st {};
  ASSERT_EQ(::stat(manager.folder().c_str(), &st), 0);
  // stat also returns the file type in st_mode; the mask leaves the nine permission bits. 0700
  // shuts group and others out of the folder, 0600 out of the record.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((manager.folder() / "tarvo-host.service").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SimulatedManager, ExistingAndMissingServicesGiveTheirCodes) {
  // Both rights are asked for, so the failures below come from the service being missing or
  // present and not from a denied right.
  auto db = manager.open_manager(scm::kManagerCreateService | scm::kManagerConnect);
  ASSERT_TRUE(db);
  auto missing = (*db)->open_service("tarvo-host", scm::kDelete);
  ASSERT_FALSE(missing);
  // 0x8007 marks a wrapped Win32 error and the low half is its number: 0x0424 is 1060, service
  // does not exist.
  EXPECT_EQ(code_of(missing.failure()), "0x80070424");
  EXPECT_EQ(missing.error().display(),
            "OpenServiceW: El servicio especificado no existe como servicio instalado. (0x80070424)");
  ASSERT_TRUE((*db)->create_service(sample_registration(), 0));
  // The name is the key: a second creation with the same registration is refused and does not
  // replace the first.
  auto twice = (*db)->create_service(sample_registration(), 0);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(is_win32(twice.failure(), win32::kErrorServiceExists));
}

TEST_F(SimulatedManager, EachOperationNeedsItsRight) {
  ASSERT_TRUE(install());
  struct Case {
    const char* name;
    uint32_t right;
    std::function<bool(ServiceHandle&)> op;  // true: the call was not refused for want of a right
  };
  // Having the right does not mean that the call succeeds: the service is not running here, so
  // stop and interrogate fail anyway. A case therefore counts as allowed on success or on any
  // error other than access denied.
  auto not_denied = [](const WinError& e) { return !is_win32(e, win32::kErrorAccessDenied); };
  // Delete stands last because the cases share one service and each reopens it by name; a case
  // after it could find nothing to open.
  const Case cases[] = {
      {"describe", scm::kServiceChangeConfig,
       [&](ServiceHandle& s) {
         auto r = s.set_description("x");
         return r || not_denied(r.failure());
       }},
      {"query", scm::kServiceQueryStatus,
       [&](ServiceHandle& s) {
         auto r = s.query_status();
         return r || not_denied(r.failure());
       }},
      {"stop", scm::kServiceStop,
       [&](ServiceHandle& s) {
         auto r = s.control(scm::kControlStop);
         return r || not_denied(r.failure());
       }},
      {"interrogate", scm::kServiceInterrogate,
       [&](ServiceHandle& s) {
         auto r = s.control(scm::kControlInterrogate);
         return r || not_denied(r.failure());
       }},
      {"delete", scm::kDelete,
       [&](ServiceHandle& s) {
         auto r = s.delete_service();
         return r || not_denied(r.failure());
       }},
  };
  for (const Case& c : cases) {
    // Every bit but the one under test: for a right of 0x20 the mask is 0xFFFFFFDF. A refusal can
    // then be due to that bit alone. The refused delete also leaves the service in place for the
    // second loop.
    auto without = open(0xFFFFFFFF & ~c.right);
    ASSERT_TRUE(without);
    EXPECT_FALSE(c.op(*without)) << c.name << " without its right";
  }
  for (const Case& c : cases) {
    // The opposite mask, the one right and nothing else, shows that no operation quietly needs a
    // second right.
    auto with = open(c.right);
    ASSERT_TRUE(with);
    EXPECT_TRUE(c.op(*with)) << c.name << " with its right";
  }
  // The manager's own rights.
  auto connect_only = manager.open_manager(scm::kManagerConnect);
  ASSERT_TRUE(connect_only);
  auto created = (*connect_only)->create_service(sample_registration(), 0);
  ASSERT_FALSE(created);
  EXPECT_TRUE(is_win32(created.failure(), win32::kErrorAccessDenied));
  auto create_only = manager.open_manager(scm::kManagerCreateService);
  // The delete case has run by now, yet the answer must be access denied and not service does not
  // exist: the right is checked before the name is looked up.
  auto opened = (*create_only)->open_service("tarvo-host", 0);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(is_win32(opened.failure(), win32::kErrorAccessDenied));
}

TEST_F(SimulatedManager, AServiceThatIsNotRunningTakesNoControls) {
  ASSERT_TRUE(install());
  // The stop right is held, so the refusal below can only be about the state.
  auto s = open(scm::kServiceStop | scm::kServiceQueryStatus);
  auto status = s->query_status();
  ASSERT_TRUE(status);
  // A service that has been created but has sent no report reads as stopped.
  EXPECT_EQ(status->current_state, scm::kStopped);
  auto stop = s->control(scm::kControlStop);
  ASSERT_FALSE(stop);
  EXPECT_TRUE(is_win32(stop.failure(), win32::kErrorServiceNotActive)) << stop.error().display();
}

TEST_F(SimulatedManager, ADispatcherNotStartedByTheManagerFails) {
  // Clears what either kind of manager leaves for a process it starts, so that variables inherited
  // from the shell running the tests cannot pass for a start.
  env.unset(kServiceStartVariable).unset(kServiceDatabaseVariable).unset("NOTIFY_SOCKET");
  bool ran = false;
  auto r = run_service_dispatcher("tarvo-host", [&](ServiceControlLink&) { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_win32(r.failure(), win32::kErrorFailedServiceControllerConnect));
  EXPECT_FALSE(ran);
  // A made-up proof does no better.
  ASSERT_TRUE(install());
  // The database is real this time, but the proof matches nothing in it: install() registers the
  // service without starting it.
  env.set(kServiceStartVariable, "0123").set(kServiceDatabaseVariable, manager.folder().string());
  auto forged = run_service_dispatcher("tarvo-host", [&](ServiceControlLink&) { ran = true; });
  ASSERT_FALSE(forged);
  EXPECT_TRUE(is_win32(forged.failure(), win32::kErrorFailedServiceControllerConnect));
  EXPECT_FALSE(ran);
  // Holds after a refused start too: the variable is removed whether or not its proof was good.
  EXPECT_FALSE(env_var(kServiceStartVariable));  // never handed on
}

// The dispatcher in this process, as if the manager had started it: the
// controls travel over the control channel to the handler, the reports land
// in the database.
TEST_F(SimulatedManager, ControlsReachTheHandlerAndReportsAreRecorded) {
  ASSERT_TRUE(install());
  // Plays the manager's part in a start: the proof lies in a file beside the service's record, and
  // the process gets the same text in its environment. The dispatcher connects because the two
  // agree.
  ASSERT_TRUE(write_private_file_atomically(manager.folder() / "tarvo-host.start", "proof-1"));
  env.set(kServiceStartVariable, "proof-1").set(kServiceDatabaseVariable, manager.folder().string());

  std::atomic<bool> stop{false};
  std::vector<uint32_t> seen;
  std::mutex mu;
  std::atomic<bool> running{false};
  // A plain variable is enough: the dispatcher thread writes it and this thread reads it after
  // join(), which orders the two.
  WinStatus dispatched = win_ok();
  std::thread dispatcher([&] {
    dispatched = run_simulated_dispatcher("tarvo-host", [&](ServiceControlLink& link) {
      // A handler must be registered before the first report. This refused report must leave no
      // trace, which the count of two reports below confirms.
      EXPECT_FALSE(link.set_status(ServiceStatus{}));  // no handler yet
      // The name must be that of the service being dispatched; a handler for another name is
      // refused.
      EXPECT_FALSE(link.register_handler("otro", [](uint32_t, uint32_t, void*) { return 0u; }));
      // The handler's return value travels back to whoever sent the control: 0 is success, and 120
      // for an unknown control reaches the sender as kErrorCallNotImplemented.
      ASSERT_TRUE(link.register_handler("tarvo-host", [&](uint32_t c, uint32_t, void*) -> uint32_t {
        std::lock_guard lock(mu);
        seen.push_back(c);
        if (c == scm::kControlStop) stop = true;
        return c == scm::kControlStop || c == scm::kControlInterrogate ? 0 : 120;
      }));
      ServiceStatus r;
      r.current_state = scm::kRunning;
      r.controls_accepted = scm::kAcceptStop | scm::kAcceptShutdown;
      ASSERT_TRUE(link.set_status(r));
      // Set after the handler is registered and the report stored, so the main thread sends no
      // control before the service can take one.
      running = true;
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // A default ServiceStatus means stopped, as the second recorded report shows.
      ASSERT_TRUE(link.set_status(ServiceStatus{}));
    });
  });
  while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto s = open(scm::kServiceStop | scm::kServiceQueryStatus | scm::kServiceInterrogate |
                scm::kServiceUserDefinedControl | scm::kDelete);
  auto interrogated = s->control(scm::kControlInterrogate);
  ASSERT_TRUE(interrogated) << interrogated.error().display();
  EXPECT_EQ(interrogated->current_state, scm::kRunning);
  // The dispatcher runs on a thread of the test, so the process recorded for the service is this
  // one.
  EXPECT_EQ(interrogated->process_id, static_cast<uint32_t>(::getpid()));
  // The control does reach the handler, which notes it and answers 120; the failure is the
  // handler's answer and not a refusal by the manager.
  auto unknown = s->control(0x42);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(is_win32(unknown.failure(), win32::kErrorCallNotImplemented));
  // Deleting a running service waits for its stop.
  ASSERT_TRUE(s->delete_service());
  // The outer value() is the result of reading, the inner has_value() tells whether the file
  // exists. The record has to outlive the delete call while the service runs.
  EXPECT_TRUE(read_owned_file(manager.folder() / "tarvo-host.service").value().has_value());
  ASSERT_TRUE(s->control(scm::kControlStop));
  // Joined before anything below is read: the worker's last report and the removal of the record
  // happen on that thread.
  dispatcher.join();
  EXPECT_TRUE(dispatched);

  // Interrogate, the unknown control and stop, in the order sent. The deletion between them is not
  // passed to the handler.
  EXPECT_EQ(seen, (std::vector<uint32_t>{4, 0x42, 1}));
  const auto reports = manager.status_reports("tarvo-host");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].current_state, scm::kRunning);
  // Stop is 1 and shutdown is 4, so the two accepted together are 5.
  EXPECT_EQ(reports[0].controls_accepted, 5u);
  EXPECT_EQ(reports[1].current_state, scm::kStopped);
  // The pending deletion was carried out once the service had stopped.
  EXPECT_FALSE(read_owned_file(manager.folder() / "tarvo-host.service").value().has_value());
  EXPECT_FALSE(fs::exists(manager.folder() / "tarvo-host.control"));
}

TEST(MachineServiceManager, TheVariableChoosesTheSimulatedOne) {
  test::ScopedEnv env;
  env.set("TARVO_SERVICE_MANAGER", "simulado");
  auto m = machine_service_manager();
  // The cast looks at the concrete type. The second call in the same process must follow the
  // changed variable, so the choice may not be cached.
  EXPECT_NE(dynamic_cast<SimulatedServiceManager*>(m.get()), nullptr);
  env.set("TARVO_SERVICE_MANAGER", "systemd");
  m = machine_service_manager();
  EXPECT_NE(dynamic_cast<SystemdServiceManager*>(m.get()), nullptr);
}

// ---------------------------------------------------------------- systemd

TEST(SystemdUnit, TextOfTheHostsUnit) {
  // The command line is split and each argument quoted anew, which is why --service gains quotes.
  // With Type=notify systemd counts the service as started when READY=1 arrives, and
  // NotifyAccess=main accepts that from the main process alone.
  EXPECT_EQ(systemd_unit_text(sample_registration("\"/opt/my tarvo/tarvo\" --service")),
            "[Unit]\n"
            "Description=tarvo Host (Escritorio Remoto)\n"
            "# Agente de escritorio remoto tarvo para acceso desatendido.\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/my tarvo/tarvo\" \"--service\"\n"
            "Restart=no\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // systemd's own escapes, specifiers and variables stay literal.
  const std::string odd = systemd_unit_text(sample_registration("\"/opt/50% $HOME\\\"x\" --service"));
  // The argument is split to /opt/50% $HOME"x first. Then % becomes %%, $ becomes $$ and the quote
  // gets a backslash, so systemd expands nothing and passes on the same text.
  EXPECT_NE(odd.find("ExecStart=\"/opt/50%% $$HOME\\\"x\" \"--service\"\n"), std::string::npos) << odd;
}

class SystemdManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests need no check of their own.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the real manager does";
    fs::create_directories(dir / "units");
    places.unit_folder = dir / "units";
    places.systemctl = dir / "systemctl";
    // The script appends its arguments as one line to calls.txt in its own folder. It exits with 3
    // for is-active, which is how systemctl says not running, and with 0 for everything else.
    write_file(places.systemctl, "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls.txt\"\n"
                                 "[ \"$1\" = is-active ] && exit 3\nexit 0\n");
    ::chmod(places.systemctl.c_str(), 0755);
  }
  std::vector<std::string> calls() { return split_lines(read_file(dir / "calls.txt")); }

  test::ScratchDir dir;
  SystemdPlaces places;
};

TEST_F(SystemdManager, InstallQueryStopAndRemoveAreTheseCommands) {
  SystemdServiceManager m(places);
  auto db = m.open_manager(scm::kManagerCreateService | scm::kManagerConnect);
  ASSERT_TRUE(db);
  auto created = (*db)->create_service(sample_registration(), scm::kServiceChangeConfig);
  ASSERT_TRUE(created) << created.error().display();
  ASSERT_TRUE((*created)->set_description("Agente de escritorio remoto tarvo para acceso desatendido."));
  const fs::path unit = dir / "units" / "tarvo-host.service";
  EXPECT_NE(read_file(unit).find("ExecStart=\"/opt/my tarvo/tarvo\" \"--service\"\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  // Readable by all, unlike the simulated manager's record, which is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto twice = (*db)->create_service(sample_registration(), 0);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(is_win32(twice.failure(), win32::kErrorServiceExists));

  auto s = (*db)->open_service("tarvo-host", scm::kDelete | scm::kServiceStop | scm::kServiceQueryStatus);
  ASSERT_TRUE(s);
  auto status = (*s)->query_status();
  ASSERT_TRUE(status);
  // This comes from the script's exit status 3 for is-active.
  EXPECT_EQ(status->current_state, scm::kStopped);
  // Succeeds although the service reads as stopped, where the simulated manager answers
  // kErrorServiceNotActive: the stop goes to systemctl, and the script accepts it.
  ASSERT_TRUE((*s)->control(scm::kControlStop));
  ASSERT_TRUE((*s)->delete_service());
  EXPECT_FALSE(fs::exists(unit));
  // The whole run in one list, so a command repeated, left out or moved fails the test, as would
  // one caused by the refused second creation.
  EXPECT_EQ(calls(), (std::vector<std::string>{"daemon-reload", "enable tarvo-host.service",
                                               "is-active --quiet tarvo-host.service", "stop tarvo-host.service",
                                               "is-active --quiet tarvo-host.service",
                                               "disable tarvo-host.service", "daemon-reload"}));
  auto gone = (*db)->open_service("tarvo-host", 0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is_win32(gone.failure(), win32::kErrorServiceDoesNotExist));
}

// systemd's side of the service process: READY=1 and STOPPING=1 on the
// notification socket, SIGTERM as the stop control.
TEST(SystemdDispatcher, ReportsGoToTheNotificationSocketAndSigtermStops) {
  test::ScratchDir dir;
  test::ScopedEnv env;
  const fs::path sock = dir / "notify";
  // Bound before the dispatcher starts, so its messages wait in the socket until they are read
  // after the join. Datagrams keep their boundaries: each message comes out of one recv.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zeroed and the last byte is left alone, so the path stays terminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a notification socket and no start proof, the dispatcher takes systemd's way and not the
  // simulated manager's.
  env.set("NOTIFY_SOCKET", sock.string()).unset(kServiceStartVariable);

  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  WinStatus dispatched = win_ok();
  std::thread dispatcher([&] {
    dispatched = run_service_dispatcher("tarvo-host", [&](ServiceControlLink& link) {
      ASSERT_TRUE(link.register_handler("tarvo-host", [&](uint32_t c, uint32_t, void*) -> uint32_t {
        if (c == scm::kControlStop) stop = true;
        return 0;
      }));
      ServiceStatus r;
      r.current_state = scm::kRunning;
      ASSERT_TRUE(link.set_status(r));
      // Tells the main thread that SIGTERM may be sent: before the dispatcher is ready for it, the
      // signal's default action would end the whole test process.
      running = true;
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(link.set_status(ServiceStatus{}));
    });
  });
  while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // To the dispatcher's thread only: the rest of this process does not block it.
  ASSERT_EQ(::pthread_kill(dispatcher.native_handle(), SIGTERM), 0);
  dispatcher.join();
  EXPECT_TRUE(dispatched);
  std::vector<std::string> messages;
  char buf[64];
  // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop where a blocking
  // call would hang.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) messages.emplace_back(buf, size_t(n));
  ::close(fd);
  EXPECT_EQ(messages, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  EXPECT_FALSE(env_var("NOTIFY_SOCKET"));  // not handed on to the worker
}

}  // namespace
}  // namespace tarvo
