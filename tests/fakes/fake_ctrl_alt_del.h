#pragma once
// An in-memory Ctrl+Alt+Del request event (platform/ctrl_alt_del.h) for the
// relay's tests.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ctrl_alt_del.h"

namespace tarvo {

// An in-memory stand-in for tests: one auto-reset event per instance, with
// switches for every failure the relay reacts to, and its own record of
// SendSAS calls.
class FakeSasPlatform final : public SasPlatform {
 public:
  FakeSasPlatform();
  ~FakeSasPlatform() override;

  Result<std::unique_ptr<SasEvent>> create_event() override;
  Result<std::unique_ptr<SasEventSignaller>> open_event() override;
  void send_sas(bool as_user) override;

  // Failure switches.
  void fail_create(std::optional<Error> e);  // create_event fails with it
  void fail_signal(std::optional<Error> e);  // signal() fails with it
  // Every wait in progress and every later one fails (ends a listener).
  void fail_waits(Error e);
  // While set, send_sas blocks (a listener busy with the sequence) until
  // release_send_sas() or clearing it.
  void hold_send_sas(bool hold);

  // Observations.
  bool event_exists() const;
  bool pending() const;  // the event is signalled and not yet consumed
  size_t signals() const;  // successful signal() calls
  size_t open_attempts() const;
  size_t signallers_alive() const;  // opened handles not yet closed
  std::vector<bool> send_sas_calls() const;
  // Waits until `n` SendSAS calls have started (held ones included).
  bool wait_for_send_sas(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until a listener is blocked in wait() with no signal pending.
  bool wait_for_idle_waiter(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  class Event;
  class Signaller;
  std::shared_ptr<State> state_;
};

}  // namespace tarvo
