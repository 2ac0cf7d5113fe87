// The unattended host end to end under the simulated service manager: the
// real executable installs itself, the manager starts `tarvo --service`,
// whose supervisor keeps a real `tarvo --worker` registered with the
// signalling test server, brings it back when it is killed, moves it when
// the console changes to another display, and ends it when the service
// stops; --new-password changes what a viewer must prove.
#include <gtest/gtest.h>
#include <signal.h>

#include <charconv>
#include <fstream>
#include <functional>

#include "platform/linux/console_session_file.h"
#include "platform/process.h"
#include "platform/owned_file.h"
#include "platform/service/simulated_service_manager.h"
#include "tests/support/e2e_fixture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AuthStage;
using test::auth_stage_name;
using test::eventually;
using test::HostLink;
using test::kE2EDevice;

struct TarvoRun {
  int code = -1;
  std::string out, err;
};

TarvoRun run_tarvo(const std::vector<std::string>& args) {
  ProcessOptions o;
  o.out = Stdio::Capture;
  o.err = Stdio::Capture;
  auto r = run_process(TARVO_EXE, args, o);
  if (!r) return {-1, "", r.error().display()};
  return {r->exit_code, r->out, r->err};
}

// The processes whose parent is `parent`; ended ones not yet reaped only
// with `zombies`.
std::vector<pid_t> children_of(pid_t parent, bool zombies = false) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && (zombies || state != 'Z')) {
      out.push_back(pid);
    }
  }
  return out;
}

class ServiceE2E : public test::E2EBase {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(E2EBase::SetUp());
    env.set("TARVO_SERVICE_MANAGER", "simulado");
    manager = std::make_unique<SimulatedServiceManager>(default_service_database_folder());
  }

  void TearDown() override {
    // Whatever a failed test left running goes with it.
    if (auto s = open_service()) (void)s->control(scm::kControlStop);
  }

  std::unique_ptr<ServiceHandle> open_service() {
    auto db = manager->open_manager(scm::kManagerConnect);
    if (!db) return nullptr;
    auto s = (*db)->open_service("tarvo-host", scm::kServiceStart | scm::kServiceStop | scm::kServiceQueryStatus);
    return s ? std::move(*s) : nullptr;
  }

  // The next worker connects and registers; the server answers.
  void accept_worker() {
    link.reset();
    conn = server.accept(20s);
    ASSERT_NE(conn, nullptr) << "no worker connected; service log:\n" << log("service");
    link = std::make_unique<HostLink>(conn);
    ASSERT_TRUE(link->wait_for<ClientMsg::Register>()) << log("worker");
    link->send(ServerMsg::Registered{kE2EDevice, "c-s", std::nullopt});
  }

  pid_t service_pid() {
    auto s = open_service();
    if (!s) return 0;
    auto st = s->query_status();
    return st ? static_cast<pid_t>(st->process_id) : 0;
  }

  pid_t worker_pid() {
    std::vector<pid_t> c;
    eventually([&] {
      c = children_of(service_pid());
      return c.size() == 1;
    });
    return c.size() == 1 ? c[0] : 0;
  }

  // A viewer session with `password`; the stage it settles in, and the
  // monitors the host announced once authenticated.
  AuthStage authenticate(const std::string& session, const std::string& password,
                         std::vector<MonitorInfo>* monitors = nullptr,
                         const std::function<void(test::TestViewer&)>& then = {}) {
    test::ViewerOptions o;
    o.password = password;
    auto v = make_viewer(session, o);
    open(*v, token(session));
    const AuthStage stage = v->wait_auth_settled();
    if (stage == AuthStage::Bound && monitors != nullptr) {
      eventually([&] { return !v->config_of<ConfigMsg::Monitors>().empty(); });
      auto m = v->config_of<ConfigMsg::Monitors>();
      if (!m.empty()) *monitors = m.front().monitors;
    }
    if (stage == AuthStage::Bound && then) then(*v);
    return stage;
  }

  std::string log(const std::string& name) {
    return test::read_file(dir / "programdata" / "tarvo" / (name + ".log"));
  }

  std::unique_ptr<SimulatedServiceManager> manager;
  std::shared_ptr<test::WsTestConnection> conn;
};

TEST_F(ServiceE2E, InstalledServiceKeepsAWorkerRegisteredAndFollowsTheConsole) {
  const TarvoRun installed = run_tarvo({"--install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_TRUE(installed.out.starts_with("Servicio 'tarvo-host' instalado. Arrancalo con:  sc start tarvo-host\n"
                                        "(la contraseña de acceso ya estaba configurada;"))
      << installed.out;
  EXPECT_EQ(installed.err, "");
  // The commands print; they log nothing of their own.
  EXPECT_TRUE(fs::exists(dir / "programdata" / "tarvo" / "agent.log"));
  EXPECT_EQ(log("agent"), "");

  auto service = open_service();
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->start());
  ASSERT_NO_FATAL_FAILURE(accept_worker());
  EXPECT_TRUE(eventually([&] { return manager->status_reports("tarvo-host").size() == 1; }));

  // Killed, it is back within the next cycle.
  const pid_t first = worker_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_NO_FATAL_FAILURE(accept_worker());
  EXPECT_NE(worker_pid(), first);
  // The killed one was reaped, not left behind as a zombie.
  EXPECT_EQ(children_of(service_pid(), true).size(), 1u);

  // A new password counts once the worker has started again: the running
  // one keeps the record it loaded.
  const TarvoRun changed = run_tarvo({"--new-password"});
  ASSERT_EQ(changed.code, 0) << changed.err;
  const std::string prefix = "Nueva contraseña de acceso: ";
  ASSERT_TRUE(changed.out.starts_with(prefix)) << changed.out;
  const std::string password = changed.out.substr(prefix.size(), 12);
  conn->close();  // the worker's connection ends: it exits, the supervisor starts another
  ASSERT_NO_FATAL_FAILURE(accept_worker());
  EXPECT_EQ(authenticate("s-old", test::kE2EPassword), AuthStage::Refused);
  std::vector<MonitorInfo> monitors;
  // Ctrl+Alt+Del from the viewer: the worker hands it to the service's
  // listener.
  auto ask_sas = [&](test::TestViewer& v) {
    ASSERT_TRUE(v.send_config(ConfigMsg::Sas{}));
    EXPECT_TRUE(eventually([&] {
      return log("service").find("SAS (Ctrl+Alt+Supr) pedido por el worker: SendSAS") != std::string::npos;
    })) << log("worker");
    // The worker writes its line once the signal has gone, which may be
    // after the service has seen it and written its own.
    EXPECT_TRUE(eventually([&] {
      return log("worker").find("SAS: señalado al servicio (sesión 0) para SendSAS") != std::string::npos;
    })) << log("worker");
  };
  ASSERT_EQ(authenticate("s-new", password, &monitors, ask_sas), AuthStage::Bound);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].width, 1280);

  // The console moves to another display: the worker follows it.
  test::XvfbOptions other;
  other.width = 800;
  other.height = 600;
  other.set_display_env = false;
  auto x = test::XvfbServer::start(other);
  ASSERT_TRUE(x) << x.error().display();
  ASSERT_TRUE(write_private_file_atomically(dir / "programdata" / "tarvo" / "console-session",
                                            console_session_file_text(7, (*x)->display())));
  ASSERT_NO_FATAL_FAILURE(accept_worker());
  monitors.clear();
  ASSERT_EQ(authenticate("s-moved", password, &monitors), AuthStage::Bound);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].width, 800);
  EXPECT_NE(log("service").find("worker lanzado en la sesión de consola session=7"), std::string::npos);

  // --uninstall stops the service, and with it its worker, then removes it.
  const pid_t last = worker_pid();
  const TarvoRun removed = run_tarvo({"--uninstall"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Servicio 'tarvo-host' desinstalado.\n");
  EXPECT_TRUE(conn->wait_closed(10s));
  EXPECT_TRUE(eventually([&] { return ::kill(last, 0) != 0; })) << "the worker outlived its service";
  const auto reports = manager->status_reports("tarvo-host");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].current_state, scm::kRunning);
  EXPECT_EQ(reports[0].controls_accepted, 5u);
  EXPECT_EQ(reports[1].current_state, scm::kStopped);
  EXPECT_EQ(open_service(), nullptr);
  EXPECT_EQ(run_tarvo({"--uninstall"}).code, 1);
}

TEST_F(ServiceE2E, ServiceModeRunByHandFailsWithTheDispatcherError) {
  const TarvoRun r = run_tarvo({"--service"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: no se pudo iniciar el dispatcher del servicio: IO error in winapi call\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(dir / "programdata" / "tarvo" / "service.log"));
}

}  // namespace
}  // namespace tarvo
