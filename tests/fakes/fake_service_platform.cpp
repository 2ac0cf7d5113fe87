/*
 * Stands in for the service manager, console, tokens, worker launches and time, all in memory. The
 * test sets public fields to choose outcomes, and the calls leave their traces in others. A
 * launched worker and the launcher's list share one state object, so the test can end a worker and
 * see its termination.
 */
#include "tests/fakes/fake_service_platform.h"

#include <fmt/format.h>

namespace tarvo::test {

namespace {

class FakeWorker final : public WorkerProcess {
 public:
  // The counter is held by reference and belongs to the launcher, which must therefore outlive its
  // workers.
  FakeWorker(std::shared_ptr<FakeWorkerState> state, size_t& checks) : state_(std::move(state)), checks_(checks) {}
  bool has_exited() override {
    ++checks_;
    return state_->exited;
  }
  void terminate() override { state_->terminated = true; }

 private:
  std::shared_ptr<FakeWorkerState> state_;
  size_t& checks_;
};

}  // namespace

WinStatus FakeServiceLink::register_handler(std::string_view name, ServiceControlHandler handler) {
  registered_names.emplace_back(name);
  if (fail_register) return *fail_register;
  handler_ = std::move(handler);
  return win_ok();
}

WinStatus FakeServiceLink::set_status(const ServiceStatus& status) {
  // A refused report is not recorded, so the size stays the same; clearing the field first lets a
  // retry with that same index through.
  if (refuse_report && *refuse_report == reports.size()) {
    refuse_report.reset();
    return service_call_error("SetServiceStatus", win32::kErrorInvalidHandle);
  }
  reports.push_back(status);
  if (on_report) on_report(status);
  return win_ok();
}

std::optional<uint32_t> FakeServiceLink::send_control(uint32_t control) {
  if (!handler_) return std::nullopt;
  return handler_(control, 0, nullptr);
}

std::optional<std::string> FakeConsole::display_of(uint32_t s) {
  auto it = displays.find(s);
  if (it == displays.end()) return std::nullopt;
  return it->second;
}

Result<ProcessToken> FakeTokens::service_token() {
  if (service_token_error) return *service_token_error;
  return ProcessToken{0, 0, kNoConsoleSession};
}

Result<std::vector<SessionProcess>> FakeTokens::session_processes() {
  if (enumerate_error) return *enumerate_error;
  return processes;
}

Result<ProcessToken> FakeTokens::process_token(uint32_t pid) {
  opened_pids.push_back(pid);
  auto it = process_tokens.find(pid);
  if (it == process_tokens.end()) return fail(fmt::format("OpenProcess(winlogon {}): Acceso denegado.", pid));
  return it->second;
}

Result<std::unique_ptr<WorkerProcess>> FakeLauncher::launch(ProcessToken token, uint32_t session) {
  // Failed launches use up a number too: with only 1 in failures, the second call fails and the
  // third, number 2, succeeds.
  const size_t n = calls++;
  if (auto it = failures.find(n); it != failures.end()) return it->second;
  auto state = std::make_shared<FakeWorkerState>();
  state->session = session;
  state->token = token;
  state->exited = exit_at_once;
  if (now) state->launched_at = now();
  workers.push_back(state);
  return std::unique_ptr<WorkerProcess>(new FakeWorker(state, exit_checks));
}

void FakeClock::sleep(std::chrono::milliseconds d) {
  const auto until = now_ + d;
  while (!events_.empty() && events_.begin()->first <= until) {
    // The event leaves the map before it runs, so it may add others; those due by the end of this
    // sleep still run in this loop.
    auto node = events_.extract(events_.begin());
    // An event set for a past instant runs late without turning the clock back: at 100 ms, one due
    // at 50 ms sees 100.
    now_ = std::max(now_, node.key());
    node.mapped()();
  }
  now_ = until;
  if (now_ >= limit && on_limit) {
    // Emptied before the call, so the handler runs once unless it is set again.
    auto f = std::move(on_limit);
    on_limit = nullptr;
    f();
  }
}

void FakeClock::at(std::chrono::milliseconds when, std::function<void()> event) {
  events_.emplace(when, std::move(event));
}

}  // namespace tarvo::test
