// Ctrl+Alt+Del relay (request, listener, the local event) and power actions
// (the shutdown tool's command line, its failures).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "host/machine/ctrl_alt_del_relay.h"
#include "host/machine/power_actions.h"
#include "platform/ctrl_alt_del.h"
#include "platform/linux/ctrl_alt_del_socket.h"
#include "platform/process.h"
#include "tests/fakes/fake_ctrl_alt_del.h"
#include "tests/support/eventually.h"
#include "tests/support/scratch.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // upper bound for things that happen on other threads or processes

using TempDir = test::ScratchDir;
using test::eventually;

// One environment variable set (or, with no value, removed) for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) {
    if (value) {
      env_.set(name, *value);
    } else {
      env_.unset(name);
    }
  }

 private:
  test::ScopedEnv env_;
};

void write_file(const fs::path& p, const std::string& text, fs::perms perms) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// ================================================================ power actions

TEST(RestartDelay, ValuesOfTheVariable) {
  struct Case {
    std::optional<std::string> value;
    uint32_t delay;
  };
  const Case cases[] = {
      {std::nullopt, 15},
      {"0", 0},
      {"+30", 30},
      {"0030", 30},
      {"+0030", 30},
      {"4294967295", 4294967295u},
      {"004294967295", 4294967295u},
      {"4294967296", 15},
      {"99999999999999999999999", 15},
      {"-5", 15},
      {"-0", 15},
      {" 5", 15},
      {"5 ", 15},
      {"5a", 15},
      {"x", 15},
      {"", 15},
      {"+", 15},
      {"++5", 15},
      {"٣", 15},  // a digit, but not an ASCII one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(parse_restart_delay(c.value), c.delay);
    ScopedEnv env("TARVO_RESTART_DELAY", c.value);
    EXPECT_EQ(restart_delay_from_env(), c.delay);
  }
  // A value that is not valid UTF-8 does not count as set.
  ScopedEnv env("TARVO_RESTART_DELAY", std::string("3\xFF"));
  EXPECT_EQ(restart_delay_from_env(), 15u);
}

// A SystemRoot whose System32/shutdown.exe is a stand-in that writes its
// arguments, one a line, to a record file (atomically, so a record that
// exists is whole). While a file "gate" is missing it waits before writing.
class PowerActionTool : public ::testing::Test {
 protected:
  void SetUp() override {
    root_env_.emplace("SystemRoot", root().string());
    delay_env_.emplace("TARVO_RESTART_DELAY", std::nullopt);
    write_file(tool(),
               "#!/bin/sh\n"
               "dir=\"$(dirname \"$0\")/..\"\n"
               "i=0\n"
               "while [ ! -e \"$dir/gate\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
               "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$dir/record.$$.tmp\"\n"
               "mv \"$dir/record.$$.tmp\" \"$dir/record.$$\"\n",
               fs::perms::owner_all);
    open_gate();
  }

  fs::path root() const { return tmp_.path() / "Windows"; }
  fs::path tool() const { return root() / "System32" / "shutdown.exe"; }
  void open_gate() { write_file(root() / "gate", "", fs::perms::owner_read); }
  void close_gate() { fs::remove(root() / "gate"); }

  std::vector<fs::path> records() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root())) {
      auto name = e.path().filename().string();
      if (name.starts_with("record.") && !name.ends_with(".tmp")) out.push_back(e.path());
    }
    return out;
  }

  // The argument vector (program first) of the one run of the tool.
  std::vector<std::string> wait_for_record() const {
    EXPECT_TRUE(eventually([&] { return !records().empty(); }, kPatience));
    auto r = records();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? std::vector<std::string>{} : read_lines(r.front());
  }

  TempDir tmp_;
  std::optional<ScopedEnv> root_env_;
  std::optional<ScopedEnv> delay_env_;
};

TEST_F(PowerActionTool, CommandLineOfEachAction) {
  const std::string restart_comment = "tarvo: reinicio remoto solicitado por el técnico";
  const std::string shutdown_comment = "tarvo: apagado remoto solicitado por el técnico";
  struct Case {
    PowerAction action;
    std::optional<std::string> delay_env;
    std::vector<std::string> args;
    const char* name;
  };
  const Case cases[] = {
      {PowerAction::Restart, std::nullopt, {"/r", "/t", "15", "/c", restart_comment}, "Restart"},
      {PowerAction::Restart, "0", {"/r", "/t", "0", "/c", restart_comment}, "Restart"},
      {PowerAction::Restart, "+30", {"/r", "/t", "30", "/c", restart_comment}, "Restart"},
      {PowerAction::Shutdown, "0030", {"/s", "/t", "30", "/c", shutdown_comment}, "Shutdown"},
      {PowerAction::Shutdown, "-1", {"/s", "/t", "15", "/c", shutdown_comment}, "Shutdown"},
      {PowerAction::LogOff, "45", {"/l"}, "LogOff"},
      {PowerAction::LogOff, std::nullopt, {"/l"}, "LogOff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.delay_env.value_or("<unset>"));
    for (const auto& r : records()) fs::remove(r);
    ScopedEnv delay("TARVO_RESTART_DELAY", c.delay_env);
    log::Capture cap;
    run_power_action(c.action);
    std::vector<std::string> expected = {tool().string()};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(wait_for_record(), expected);
    EXPECT_TRUE(cap.contains({" INFO ", "tarvo_host::session_host", "acción de energía en curso",
                              std::string("action=") + c.name}));
    EXPECT_EQ(cap.count("no se pudo ejecutar"), 0u);
  }
}

TEST_F(PowerActionTool, ReturnsWithoutWaitingForTheTool) {
  close_gate();
  log::Capture cap;
  run_power_action(PowerAction::LogOff);
  // Still held at the gate: had the call waited for the tool, the tool would
  // have written its record before the call returned.
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(cap.contains({"acción de energía en curso", "action=LogOff"}));
  open_gate();
  EXPECT_EQ(wait_for_record(), (std::vector<std::string>{tool().string(), "/l"}));
}

TEST_F(PowerActionTool, TwoRequestsStartTwoTools) {
  run_power_action(PowerAction::Restart);
  run_power_action(PowerAction::Restart);
  ASSERT_TRUE(eventually([&] { return records().size() >= 2; }, kPatience));
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(PowerActionTool, ToolThatCannotBeStarted) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& tool)> arrange;
    std::optional<std::string> system_root;  // none: the fixture's
    std::string in_error;
  };
  const Case cases[] = {
      {"missing", [](const fs::path& t) { fs::remove(t); }, std::nullopt, "shutdown.exe"},
      {"not executable", [](const fs::path& t) { fs::permissions(t, fs::perms::owner_read | fs::perms::owner_write); },
       std::nullopt, "shutdown.exe"},
      {"a folder",
       [](const fs::path& t) {
         fs::remove(t);
         fs::create_directories(t);
       },
       std::nullopt, "shutdown.exe"},
      // Not absolute: never looked up from the current folder.
      {"relative SystemRoot", [](const fs::path&) {}, std::string("Windows"), "Windows/System32/shutdown.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.arrange(tool());
    std::optional<ScopedEnv> root;
    if (c.system_root) root.emplace("SystemRoot", *c.system_root);
    log::Capture cap;
    run_power_action(PowerAction::Restart);
    EXPECT_TRUE(cap.contains({" WARN ", "tarvo_host::session_host", "no se pudo ejecutar la acción de energía",
                              "error=", c.in_error}))
        << ::testing::PrintToString(cap.lines());
    EXPECT_EQ(cap.count("acción de energía en curso"), 0u);
  }
}

TEST_F(PowerActionTool, SystemRootUnsetMeansTheWindowsFolder) {
  ScopedEnv unset("SystemRoot", std::nullopt);
  EXPECT_EQ(system_tool_path("shutdown.exe"), fs::path("C:\\Windows") / "System32" / "shutdown.exe");
  log::Capture cap;
  run_power_action(PowerAction::Shutdown);
  // That folder does not exist on this machine: the tool cannot be started.
  EXPECT_TRUE(cap.contains({"no se pudo ejecutar la acción de energía", "C:\\\\Windows/System32/shutdown.exe"}) ||
              cap.contains({"no se pudo ejecutar la acción de energía", "C:\\Windows/System32/shutdown.exe"}))
      << ::testing::PrintToString(cap.lines());
  EXPECT_EQ(cap.count("acción de energía en curso"), 0u);
  EXPECT_TRUE(records().empty());
}

// ================================================================ SAS relay, fake platform

// Runs the listener on its own thread and ends it (by failing its waits)
// at the end of the test.
class Listener {
 public:
  explicit Listener(FakeSasPlatform& p) : p_(p), t_([&p] { sas_listener_thread(p); }) {}
  ~Listener() { stop(); }
  void stop() {
    if (!t_.joinable()) return;
    p_.fail_waits(Error("WaitForSingleObject: fin de la prueba"));
    p_.hold_send_sas(false);
    t_.join();
  }

 private:
  FakeSasPlatform& p_;
  std::thread t_;
};

TEST(SasRelay, WithServiceTheListenerSendsTheSequence) {
  FakeSasPlatform p;
  log::Capture cap;
  Listener listener(p);
  ASSERT_TRUE(p.wait_for_idle_waiter(kPatience));
  EXPECT_TRUE(p.event_exists());

  request_sas(p);
  EXPECT_TRUE(
      cap.contains({" INFO ", "tarvo_host::session_host", "SAS: señalado al servicio (sesión 0) para SendSAS"}));
  EXPECT_EQ(p.signals(), 1u);
  EXPECT_EQ(p.signallers_alive(), 0u);  // the opened handle is closed again
  ASSERT_TRUE(p.wait_for_send_sas(1, kPatience));
  ASSERT_TRUE(p.wait_for_idle_waiter(kPatience));
  EXPECT_EQ(p.send_sas_calls(), std::vector<bool>{false});
  EXPECT_TRUE(cap.contains({" INFO ", "tarvo_host::service", "SAS (Ctrl+Alt+Supr) pedido por el worker: SendSAS"}));
  EXPECT_EQ(cap.count("SendSAS directo"), 0u);

  // Each later request gives one more sequence.
  request_sas(p);
  ASSERT_TRUE(p.wait_for_send_sas(2, kPatience));
  ASSERT_TRUE(p.wait_for_idle_waiter(kPatience));
  EXPECT_EQ(p.send_sas_calls(), (std::vector<bool>{false, false}));
}

TEST(SasRelay, WithoutServiceTheRequesterSendsItself) {
  FakeSasPlatform p;
  log::Capture cap;
  request_sas(p);
  EXPECT_EQ(p.open_attempts(), 1u);
  EXPECT_EQ(p.send_sas_calls(), std::vector<bool>{false});
  EXPECT_TRUE(cap.contains({" INFO ", "tarvo_host::session_host", "SAS: SendSAS directo (sin servicio)"}));
  EXPECT_EQ(cap.count("señalado al servicio"), 0u);
  EXPECT_EQ(cap.count("OpenEventW"), 0u);  // why the open failed is not reported
}

TEST(SasRelay, RequestsWhileTheListenerIsBusyCollapse) {
  FakeSasPlatform p;
  Listener listener(p);
  ASSERT_TRUE(p.wait_for_idle_waiter(kPatience));
  p.hold_send_sas(true);
  request_sas(p);
  ASSERT_TRUE(p.wait_for_send_sas(1, kPatience));  // the listener is inside SendSAS now
  request_sas(p);
  request_sas(p);
  request_sas(p);
  p.hold_send_sas(false);
  ASSERT_TRUE(p.wait_for_send_sas(2, kPatience));
  ASSERT_TRUE(p.wait_for_idle_waiter(kPatience));  // back at its wait, nothing pending
  EXPECT_EQ(p.send_sas_calls().size(), 2u);        // one further sequence, not three
  EXPECT_EQ(p.signals(), 4u);
}

TEST(SasRelay, EventThatCannotBeCreated) {
  FakeSasPlatform p;
  p.fail_create(Error("CreateEventW: Acceso denegado. (0x80070005)"));
  log::Capture cap;
  sas_listener_thread(p);  // returns at once
  EXPECT_TRUE(cap.contains({" WARN ", "tarvo_host::service", "no se pudo crear el evento SAS",
                            "error=CreateEventW: Acceso denegado. (0x80070005)"}));
  EXPECT_FALSE(p.event_exists());
  // The service runs on without a relay: requests take the direct path.
  request_sas(p);
  EXPECT_EQ(p.send_sas_calls(), std::vector<bool>{false});
  EXPECT_TRUE(cap.contains({"SAS: SendSAS directo (sin servicio)"}));
}

TEST(SasRelay, FailedWaitEndsTheListenerSilentlyAndDropsTheEvent) {
  FakeSasPlatform p;
  log::Capture cap;
  Listener listener(p);
  ASSERT_TRUE(p.wait_for_idle_waiter(kPatience));
  listener.stop();  // its wait fails; the thread ends
  EXPECT_TRUE(cap.lines().empty()) << ::testing::PrintToString(cap.lines());
  EXPECT_TRUE(p.send_sas_calls().empty());
  // Nobody waits any more, so a request must not be handed to the event.
  EXPECT_FALSE(p.event_exists());
  request_sas(p);
  EXPECT_EQ(p.signals(), 0u);
  EXPECT_EQ(p.send_sas_calls(), std::vector<bool>{false});
}

TEST(SasRelay, FailedSignalIsAWarningAndTakesTheDirectPath) {
  FakeSasPlatform p;
  auto event = p.create_event();  // a service holds the event, but signalling it fails
  ASSERT_TRUE(event.has_value());
  p.fail_signal(Error("SetEvent: Acceso denegado. (0x80070005)"));
  log::Capture cap;
  request_sas(p);
  EXPECT_TRUE(cap.contains({" WARN ", "tarvo_host::session_host", "SAS: no se pudo señalar al servicio",
                            "error=SetEvent: Acceso denegado. (0x80070005)"}));
  EXPECT_EQ(cap.count("señalado al servicio (sesión 0)"), 0u);
  EXPECT_EQ(p.send_sas_calls(), std::vector<bool>{false});
  EXPECT_EQ(cap.count("SAS: SendSAS directo (sin servicio)"), 1u);
  EXPECT_EQ(p.signallers_alive(), 0u);
  EXPECT_FALSE(p.pending());
}

// ================================================================ the relay on the local event

// The real event between a listener thread and requests: a platform that
// delegates to LocalSasPlatform and whose waits can be ended by the test.
class StoppableLocal final : public SasPlatform {
 public:
  explicit StoppableLocal(fs::path path) : inner_(std::move(path)) {}
  Result<std::unique_ptr<SasEvent>> create_event() override {
    auto ev = inner_.create_event();
    if (!ev) return fail(ev.error());
    return std::unique_ptr<SasEvent>(new Event(std::move(*ev), stop_));
  }
  Result<std::unique_ptr<SasEventSignaller>> open_event() override { return inner_.open_event(); }
  void send_sas(bool as_user) override { inner_.send_sas(as_user); }
  void stop() { *stop_ = true; }

 private:
  class Event final : public SasEvent {
   public:
    Event(std::unique_ptr<SasEvent> inner, std::shared_ptr<std::atomic<bool>> stop)
        : inner_(std::move(inner)), stop_(std::move(stop)) {}
    Result<SasWaitResult> wait(std::optional<std::chrono::milliseconds>) override {
      while (!*stop_) {
        auto r = inner_->wait(20ms);
        if (!r || *r == SasWaitResult::Signalled) return r;
      }
      return fail("fin de la prueba");
    }

   private:
    std::unique_ptr<SasEvent> inner_;
    std::shared_ptr<std::atomic<bool>> stop_;
  };
  LocalSasPlatform inner_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

TEST(LocalSasEvent, RequestReachesTheListenerAndItsSendSas) {
  TempDir tmp;
  ScopedEnv programdata("PROGRAMDATA", tmp.path().string());
  EXPECT_EQ(sas_event_path(), tmp.path() / "tarvo" / "sas-request");
  send_sas_record().clear();
  log::Capture cap;

  // No service yet: the default platform sends directly.
  request_sas();
  EXPECT_EQ(send_sas_record().calls(), std::vector<bool>{false});
  EXPECT_TRUE(cap.contains({"SAS: SendSAS directo (sin servicio)"}));

  StoppableLocal platform(sas_event_path());
  std::thread listener([&] { sas_listener_thread(platform); });
  EXPECT_TRUE(eventually([&] { return fs::exists(sas_event_path()); }, kPatience));
  request_sas();  // the default platform finds the listener's event now
  EXPECT_TRUE(cap.contains({"SAS: señalado al servicio (sesión 0) para SendSAS"}));
  EXPECT_TRUE(send_sas_record().wait_for_count(2, kPatience));
  EXPECT_TRUE(cap.contains({"tarvo_host::service", "SAS (Ctrl+Alt+Supr) pedido por el worker: SendSAS"}));
  platform.stop();
  listener.join();
  EXPECT_EQ(send_sas_record().calls(), (std::vector<bool>{false, false}));
  EXPECT_FALSE(fs::exists(sas_event_path()));
}

TEST(LocalSasEvent, StartedListenerRunsDetached) {
  FakeSasPlatform* raw = nullptr;
  auto platform = std::make_shared<FakeSasPlatform>();
  raw = platform.get();
  ASSERT_TRUE(start_sas_listener(platform).has_value());
  ASSERT_TRUE(raw->wait_for_idle_waiter(kPatience));
  request_sas(*raw);
  EXPECT_TRUE(raw->wait_for_send_sas(1, kPatience));
  raw->fail_waits(Error("fin de la prueba"));  // lets the detached thread end
}

}  // namespace
}  // namespace tarvo
