#pragma once
// The service's platform for unit tests of the supervisor: a dispatcher
// link that records the handler and every status report, a console whose
// session the test sets, tokens and a launcher whose outcomes the test
// chooses, and a clock that moves only when the supervisor sleeps, running
// the test's events at their instants.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/console_session.h"
#include "platform/service_manager.h"
#include "platform/worker_launch.h"

namespace tarvo::test {

class FakeServiceLink final : public ServiceControlLink {
 public:
  WinStatus register_handler(std::string_view name, ServiceControlHandler handler) override;
  WinStatus set_status(const ServiceStatus& status) override;

  // Calls the registered handler as the dispatcher would; nothing when none.
  std::optional<uint32_t> send_control(uint32_t control);

  std::vector<std::string> registered_names;
  std::vector<ServiceStatus> reports;
  std::optional<WinError> fail_register;
  // The n-th report (from 0) is refused.
  std::optional<size_t> refuse_report;
  // Runs after each accepted report (a control that arrives right then).
  std::function<void(const ServiceStatus&)> on_report;

 private:
  ServiceControlHandler handler_;
};

class FakeConsole final : public ConsoleSessionSource {
 public:
  uint32_t active_console_session() override { return session; }
  std::optional<std::string> display_of(uint32_t s) override;

  uint32_t session = 1;
  std::map<uint32_t, std::string> displays;
};

class FakeTokens final : public TokenProvider {
 public:
  Result<ProcessToken> service_token() override;
  Result<std::vector<SessionProcess>> session_processes() override;
  Result<ProcessToken> process_token(uint32_t pid) override;

  std::optional<Error> service_token_error;
  std::optional<Error> enumerate_error;
  std::vector<SessionProcess> processes;
  std::map<uint32_t, Result<ProcessToken>> process_tokens;  // by pid; missing: an OpenProcess error
  std::vector<uint32_t> opened_pids;
};

struct FakeWorkerState {
  bool exited = false;
  bool terminated = false;
  uint32_t session = 0;
  ProcessToken token;
  std::chrono::milliseconds launched_at{0};
};

class FakeLauncher final : public WorkerLauncher {
 public:
  Result<std::unique_ptr<WorkerProcess>> launch(ProcessToken token, uint32_t session) override;

  // Launches that fail, by their number (from 0) among all launch calls.
  std::map<size_t, Error> failures;
  std::vector<std::shared_ptr<FakeWorkerState>> workers;  // every successful launch
  size_t calls = 0;
  // Every worker has ended by the time anyone looks at it.
  bool exit_at_once = false;
  std::function<std::chrono::milliseconds()> now;
  // How often the has_exited wait is asked.
  size_t exit_checks = 0;
};

// Time that passes only in sleep(); events run once their instant is
// reached.
class FakeClock {
 public:
  void sleep(std::chrono::milliseconds d);
  std::chrono::milliseconds now() const { return now_; }
  void at(std::chrono::milliseconds when, std::function<void()> event);
  // sleep() ends the test's world once this much time has passed (a
  // supervisor that never stops would otherwise run forever).
  std::chrono::milliseconds limit{std::chrono::minutes(10)};
  std::function<void()> on_limit;

 private:
  std::chrono::milliseconds now_{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> events_;
};

}  // namespace tarvo::test
