// The service's main function against a fake platform and a fake clock: the
// cycle, the restarts, the console changes, the token fall-back, launch
// failures, the control handler and the two status reports.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "host/service/service_control.h"
#include "host/service/worker_supervisor.h"
#include "tests/fakes/fake_service_platform.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::FakeConsole;
using test::FakeLauncher;
using test::FakeServiceLink;
using test::FakeTokens;

// Collects the lines logged at Info and above while it lives. The sink keeps a pointer to this
// object, so it must stay where it was made. A second LogLines takes the lines away from the
// first, which gets none back when the second ends.
class LogLines {
 public:
  LogLines() {
    log::replace_for_test(log::Filter({{"", log::Level::Info}}), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::replace_for_test(log::Filter(), nullptr); }
  std::vector<std::string> with(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Everything runs in simulated time. A test sets up the fakes, books events on the clock, calls
// run(), which returns once the supervisor has ended, and then reads what the fakes recorded.
// Cycles come every two seconds from 0 ms, so an event at 900 ms is first noticed at 2000 ms.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher.now = [this] { return clock.now(); };
    // A supervisor that never sees its stop would run for ever.
    clock.limit = 10min;
    clock.on_limit = [this] { link.send_control(scm::kControlStop); };
  }

  // Only of use before run(): the stop is sent from inside one of the supervisor's sleeps.
  void stop_at(std::chrono::milliseconds when) {
    clock.at(when, [this] { link.send_control(scm::kControlStop); });
  }

  void run() {
    SupervisorPlatform p{link,
                         console,
                         tokens,
                         launcher,
                         [this](std::chrono::milliseconds d) { clock.sleep(d); },
                         [this] {
                           ++listener_starts;
                           return listener_result;
                         }};
    worker_supervisor(p);
  }

  // Holds the launches that succeeded; a failed one shows only in `launcher.calls`.
  std::vector<std::chrono::milliseconds> launch_times() const {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& w : launcher.workers) out.push_back(w->launched_at);
    return out;
  }

  // Declared first, so it is made before the other members and destroyed after them.
  LogLines logs;
  FakeClock clock;
  FakeServiceLink link;
  FakeConsole console;
  FakeTokens tokens;
  FakeLauncher launcher;
  Status listener_result;
  int listener_starts = 0;
};

// A normal run reports RUNNING once, then STOPPED once. The literal values are checked beside
// same_report() because a wrong constant inside running_report() or stopped_report() would
// otherwise match itself. The accepted controls, 5, are stop (1) plus shutdown (4).
void expect_two_reports(const std::vector<ServiceStatus>& reports) {
  // Returns from this helper only: the calling test is marked as failed but goes on.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].same_report(running_report()));
  EXPECT_EQ(reports[0].service_type, 0x10u);
  EXPECT_EQ(reports[0].current_state, 4u);
  EXPECT_EQ(reports[0].controls_accepted, 5u);
  EXPECT_TRUE(reports[1].same_report(stopped_report()));
  EXPECT_EQ(reports[1].current_state, 1u);
  EXPECT_EQ(reports[1].controls_accepted, 0u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.win32_exit_code, 0u);
    EXPECT_EQ(r.service_exit_code, 0u);
    EXPECT_EQ(r.check_point, 0u);
    EXPECT_EQ(r.wait_hint, 0u);
  }
}

TEST_F(Supervisor, StopDuringThePauseIsSeenWithinOneSliceAndEndsTheWorker) {
  // One slice of the two-second pause ends after 550 ms and by 600 ms; had the pause been slept in
  // one piece, the clock would read 2000 ms.
  stop_at(550ms);
  run();
  EXPECT_EQ(link.registered_names, std::vector<std::string>{"tarvo-host"});
  expect_two_reports(link.reports);
  ASSERT_EQ(launcher.workers.size(), 1u);
  EXPECT_EQ(launcher.workers[0]->session, 1u);
  EXPECT_TRUE(launcher.workers[0]->terminated);
  // The slice in which the stop arrived is the last one.
  EXPECT_EQ(clock.now(), 600ms);
  EXPECT_EQ(listener_starts, 1);
  EXPECT_EQ(logs.with("worker lanzado en la sesión de consola session=1").size(), 1u);
}

TEST_F(Supervisor, StopBeforeTheFirstCycleStartsNoWorker) {
  // The stop arrives from inside the RUNNING report, before the first cycle, so the flag must be
  // looked at before a worker is launched and not only in the pause.
  link.on_report = [this](const ServiceStatus& s) {
    if (s.current_state == scm::kRunning) link.send_control(scm::kControlShutdown);
  };
  run();
  expect_two_reports(link.reports);
  EXPECT_EQ(launcher.calls, 0u);
  EXPECT_EQ(clock.now(), 0ms);
}

TEST_F(Supervisor, AnExitedWorkerIsReplacedAtTheNextCycleInTheSameSession) {
  // The exit falls in the pause after the first cycle, so the replacement waits until 2000 ms; the
  // stop at 3000 ms comes before a third cycle.
  clock.at(700ms, [this] { launcher.workers.at(0)->exited = true; });
  stop_at(3000ms);
  run();
  EXPECT_EQ(launch_times(), (std::vector<std::chrono::milliseconds>{0ms, 2000ms}));
  ASSERT_EQ(launcher.workers.size(), 2u);
  EXPECT_EQ(launcher.workers[1]->session, 1u);
  EXPECT_TRUE(launcher.workers[1]->terminated);  // by the stop
  expect_two_reports(link.reports);
}

TEST_F(Supervisor, AWorkerThatEndsAtOnceIsRestartedEveryTwoSecondsNeverSooner) {
  // The cycles at 0, 2000, 4000, 6000 and 8000 ms launch one worker each; the stop at 8500 ms
  // comes before the one at 10000 ms.
  launcher.exit_at_once = true;
  stop_at(8500ms);
  run();
  EXPECT_EQ(launch_times(), (std::vector<std::chrono::milliseconds>{0ms, 2000ms, 4000ms, 6000ms, 8000ms}));
}

TEST_F(Supervisor, AChangeOfConsoleSessionMovesTheWorkerInTheSameCycle) {
  console.session = 1;
  // Noticed at 2000 ms. That cycle both ends the worker of session 1 and launches the one of
  // session 2; if the launch waited for a further cycle, the stop at 2500 ms would leave a single
  // worker.
  clock.at(900ms, [this] { console.session = 2; });
  stop_at(2500ms);
  run();
  ASSERT_EQ(launcher.workers.size(), 2u);
  EXPECT_EQ(launcher.workers[0]->session, 1u);
  EXPECT_TRUE(launcher.workers[0]->terminated);
  EXPECT_EQ(launcher.workers[1]->session, 2u);
  EXPECT_EQ(launch_times(), (std::vector<std::chrono::milliseconds>{0ms, 2000ms}));
  EXPECT_EQ(logs.with("worker lanzado en la sesión de consola session=2").size(), 1u);
}

TEST_F(Supervisor, NoSessionAtTheConsoleEndsTheWorkerAndStartsNoneUntilOneIsAttached) {
  // The cycle at 2000 ms ends the worker. The line counts taken at 2100 and 4100 ms enclose just
  // the cycle at 4000 ms, which has nothing to do and must not log. Session 3 appears at 4500 ms
  // and gets its worker at 6000 ms.
  clock.at(500ms, [this] { console.session = kNoConsoleSession; });
  size_t lines_before_quiet = 0;
  clock.at(2100ms, [&] { lines_before_quiet = logs.size(); });
  size_t lines_after_quiet = 0;
  clock.at(4100ms, [&] { lines_after_quiet = logs.size(); });
  clock.at(4500ms, [this] { console.session = 3; });
  stop_at(6500ms);
  run();
  ASSERT_EQ(launcher.workers.size(), 2u);
  EXPECT_TRUE(launcher.workers[0]->terminated);
  EXPECT_EQ(launcher.workers[1]->session, 3u);
  EXPECT_EQ(launch_times(), (std::vector<std::chrono::milliseconds>{0ms, 6000ms}));
  // The cycles without a session log nothing.
  EXPECT_EQ(lines_after_quiet, lines_before_quiet);
}

TEST_F(Supervisor, AFailedWaitCountsAsARunningWorker) {
  // The fake's wait never reports an end: the worker is left alone.
  stop_at(6500ms);
  run();
  EXPECT_EQ(launcher.workers.size(), 1u);
  EXPECT_GE(launcher.exit_checks, 3u);
}

TEST_F(Supervisor, LaunchFailuresAreLoggedAndRetriedAtTheNextCycle) {
  // Keyed by the number of the launch call, from 0: the calls at 0 and 2000 ms fail, the third at
  // 4000 ms succeeds and is the only one in launch_times().
  launcher.failures.emplace(0, Error("CreateProcessAsUserW: Acceso denegado. (0x80070005)"));
  launcher.failures.emplace(1, Error("SetTokenInformation(TokenSessionId): Acceso denegado. (0x80070005)"));
  stop_at(4500ms);
  run();
  EXPECT_EQ(launcher.calls, 3u);
  EXPECT_EQ(launch_times(), (std::vector<std::chrono::milliseconds>{4000ms}));
  const auto warnings = logs.with("no se pudo lanzar el worker");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find(" WARN tarvo_host::service: no se pudo lanzar el worker session=1 "
                             "error=CreateProcessAsUserW: Acceso denegado. (0x80070005)"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("error=SetTokenInformation(TokenSessionId)"), std::string::npos) << warnings[1];
  expect_two_reports(link.reports);
}

TEST_F(Supervisor, WithoutTheServiceTokenTheWorkerRunsUnderWinlogonOfItsSession) {
  tokens.service_token_error = Error("DuplicateTokenEx(servicio): Acceso denegado. (0x80070005)");
  // Session, process id and name. Process 20 has the right name in the wrong session, 30 has no
  // name to compare, and 40 matches although its case differs; `opened_pids` shows that the others
  // were not even opened.
  tokens.processes = {{1, 10, "smss.exe"}, {2, 20, "winlogon.exe"}, {1, 30, std::nullopt}, {1, 40, "WinLogon.EXE"}};
  tokens.process_tokens.emplace(40, ProcessToken{1000, 1000, kNoConsoleSession});
  stop_at(500ms);
  run();
  ASSERT_EQ(launcher.workers.size(), 1u);
  EXPECT_EQ(launcher.workers[0]->token.uid, 1000u);
  EXPECT_EQ(tokens.opened_pids, std::vector<uint32_t>{40});
  const auto warnings = logs.with("worker: sin token del servicio; uso winlogon");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("session=1 error=DuplicateTokenEx(servicio): Acceso denegado. (0x80070005)"),
            std::string::npos)
      << warnings[0];
  EXPECT_TRUE(logs.with("token SYSTEM del servicio").empty());
}

TEST_F(Supervisor, ServiceTokenIsLoggedForEachLaunch) {
  clock.at(700ms, [this] { launcher.workers.at(0)->exited = true; });
  stop_at(2500ms);
  run();
  EXPECT_EQ(logs.with("INFO tarvo_host::service: worker: token SYSTEM del servicio (WinSta0\\default) session=1")
                .size(),
            2u);
}

// Calls worker_token() without a supervisor. The service token is refused in each case, so the
// search for winlogon runs every time, and its failure is what the caller gets.
TEST(WorkerToken, FallBackFailuresBecomeTheLaunchError) {
  LogLines logs;
  struct Case {
    const char* name;
    std::function<void(FakeTokens&)> setup;
    std::string error;
  };
  // The first case has winlogon.exe in session 2 only and a longer name in session 1, so both the
  // session and the whole name must match. In the third, process 50 is listed but has no entry in
  // `process_tokens`, which the fake answers with a refused open.
  const Case cases[] = {
      {"no winlogon in the session",
       [](FakeTokens& t) { t.processes = {{2, 20, "winlogon.exe"}, {1, 21, "winlogon.exe.bak"}}; },
       "no se encontró winlogon.exe en la sesión 1"},
      {"the enumeration fails",
       [](FakeTokens& t) { t.enumerate_error = Error("WTSEnumerateProcessesW: Acceso denegado. (0x80070005)"); },
       "WTSEnumerateProcessesW: Acceso denegado. (0x80070005)"},
      {"winlogon cannot be opened", [](FakeTokens& t) { t.processes = {{1, 50, "winlogon.exe"}}; },
       "OpenProcess(winlogon 50): Acceso denegado."},
      {"its token cannot be duplicated",
       [](FakeTokens& t) {
         t.processes = {{1, 51, "winlogon.exe"}};
         t.process_tokens.emplace(51, Error("DuplicateTokenEx(winlogon): Acceso denegado. (0x80070005)"));
       },
       "DuplicateTokenEx(winlogon): Acceso denegado. (0x80070005)"},
  };
  for (const Case& c : cases) {
    FakeTokens tokens;
    tokens.service_token_error = Error("OpenProcessToken: Acceso denegado. (0x80070005)");
    c.setup(tokens);
    auto token = worker_token(tokens, 1);
    ASSERT_FALSE(token) << c.name;
    // The fall-back's error replaces the first one.
    EXPECT_EQ(token.error().display(), c.error) << c.name;
  }
}

TEST_F(Supervisor, NoWinlogonEitherIsRetriedEveryCycle) {
  tokens.service_token_error = Error("OpenProcessToken: Acceso denegado. (0x80070005)");
  stop_at(4500ms);
  run();
  // The token comes first: without one the launcher is not called. The cycles at 0, 2000 and 4000
  // ms log one warning each.
  EXPECT_EQ(launcher.calls, 0u);
  const auto warnings = logs.with("no se pudo lanzar el worker session=1 error=no se encontró winlogon.exe en la sesión 1");
  EXPECT_EQ(warnings.size(), 3u);
}

TEST_F(Supervisor, AListenerThatCannotStartIsAWarningNotTheEndOfTheService) {
  listener_result = fail(Error("no se pudo iniciar el hilo del evento SAS").caused_by("Resource temporarily unavailable"));
  stop_at(500ms);
  run();
  EXPECT_EQ(launcher.workers.size(), 1u);
  expect_two_reports(link.reports);
  EXPECT_EQ(logs.with(" WARN tarvo_host::service: no se pudo iniciar el hilo del evento SAS").size(), 1u);
}

// `refuse_report` is the index of the report to refuse. With 0 the service ends before the
// listener or a worker starts; with 1 it has run normally up to its STOPPED report, so one report,
// one launch and one listener start remain.
TEST_F(Supervisor, ServiceErrorsEndItAtTheirStep) {
  struct Case {
    const char* name;
    std::function<void(FakeServiceLink&)> setup;
    size_t reports;
    size_t launches;
    int listener_starts;
  };
  const Case cases[] = {
      {"the handler cannot be registered",
       [](FakeServiceLink& l) { l.fail_register = service_call_error("RegisterServiceCtrlHandlerExW", 1060); }, 0, 0,
       0},
      {"RUNNING is refused", [](FakeServiceLink& l) { l.refuse_report = 0; }, 0, 0, 0},
      {"STOPPED is refused", [](FakeServiceLink& l) { l.refuse_report = 1; }, 1, 1, 1},
  };
  for (const Case& c : cases) {
    LogLines local;
    FakeClock clock;
    FakeServiceLink link;
    FakeConsole console;
    FakeTokens tokens;
    FakeLauncher launcher;
    c.setup(link);
    clock.at(500ms, [&] { link.send_control(scm::kControlStop); });
    int starts = 0;
    SupervisorPlatform p{link, console, tokens, launcher, [&](std::chrono::milliseconds d) { clock.sleep(d); },
                         [&] {
                           ++starts;
                           return ok();
                         }};
    worker_supervisor(p);
    EXPECT_EQ(link.reports.size(), c.reports) << c.name;
    EXPECT_EQ(launcher.workers.size(), c.launches) << c.name;
    EXPECT_EQ(starts, c.listener_starts) << c.name;
    for (const auto& w : launcher.workers) EXPECT_TRUE(w->terminated) << c.name;
    EXPECT_EQ(local.with(" WARN tarvo_host::service: el servicio terminó con error error=").size(), 1u) << c.name;
  }
}

TEST(ServiceControlHandler, EachControlAndItsAnswer) {
  struct Case {
    uint32_t control;
    uint32_t answer;
    bool stops;
  };
  // 120 is the Win32 code for a call that is not implemented, the answer to controls the service
  // does not take; INTERROGATE is answered 0 but does not stop it.
  const Case cases[] = {
      {1, 0, true},      // STOP
      {5, 0, true},      // SHUTDOWN
      {4, 0, false},     // INTERROGATE
      {0xF, 120, false}, // PRESHUTDOWN
      {2, 120, false},   // PAUSE
      {3, 120, false},   // CONTINUE
      {0x80, 120, false},
      {0xFFFFFFFF, 120, false},
  };
  for (const Case& c : cases) {
    // A new flag for each control, as a stop once set would show in later rows. The handler's
    // context is the address of the shared pointer, not of the flag inside it.
    StopFlag flag = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(service_control_handler(c.control, 0, nullptr, &flag), c.answer) << c.control;
    EXPECT_EQ(flag->load(), c.stops) << c.control;
  }
}

TEST(ServiceControlHandler, InterrogateSendsNoNewReport) {
  FakeClock clock;
  FakeServiceLink link;
  FakeConsole console;
  FakeTokens tokens;
  FakeLauncher launcher;
  std::vector<uint32_t> answers;
  clock.at(300ms, [&] {
    // INTERROGATE, PRESHUTDOWN and one unknown code. The final 1 in `answers` is no answer but the
    // number of reports at 400 ms: RUNNING alone.
    for (uint32_t c : {4u, 0xFu, 0x42u}) answers.push_back(*link.send_control(c));
  });
  clock.at(400ms, [&] { answers.push_back(link.reports.size()); });
  clock.at(500ms, [&] { link.send_control(scm::kControlStop); });
  SupervisorPlatform p{link, console, tokens, launcher, [&](std::chrono::milliseconds d) { clock.sleep(d); },
                       [] { return ok(); }};
  worker_supervisor(p);
  EXPECT_EQ(answers, (std::vector<uint32_t>{0, 120, 120, 1}));
  EXPECT_EQ(link.reports.size(), 2u);
}

TEST(ServiceDispatcherError, NamesTheFailedSystemCall) {
  const Error e = service_dispatcher_error(service_call_error("StartServiceCtrlDispatcherW", 1063));
  EXPECT_EQ(e.message(), "no se pudo iniciar el dispatcher del servicio: IO error in winapi call");
  EXPECT_TRUE(e.causes().empty());
}

}  // namespace
}  // namespace tarvo
