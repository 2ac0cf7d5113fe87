#pragma once
// The secure attention sequence (Ctrl+Alt+Del) and the machine-wide event by
// which a worker asks the service to generate it.
//
// On Windows the event is the auto-reset named event "Global\tarvo-sas-request"
// (CreateEventW by the service, OpenEventW + SetEvent by the worker) and the
// sequence is SendSAS from sas.dll. Here the event is a local datagram socket
// at a fixed path inside a folder that only its owner (root, for the service)
// may enter; the sequence itself has no equivalent, so SendSAS is a stand-in
// that records each call for whoever wants to observe it.
//
// The relay logic (what is logged, when the listener ends, the direct path
// without a service) lives in host/sas.h and runs unchanged on any
// implementation of SasPlatform below.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/error.h"

namespace tarvo {

enum class SasWaitResult {
  Signalled,  // one pending signal was consumed (the event resets itself)
  TimedOut,   // the timeout ran out first
};

// The event as its creator (the service's listener) holds it.
class SasEvent {
 public:
  virtual ~SasEvent() = default;
  // Waits until the event is signalled, at most `timeout` (none: no limit).
  // Signals that arrived since the last successful wait collapse into one,
  // as with an auto-reset event. An error means the wait itself failed.
  virtual Result<SasWaitResult> wait(std::optional<std::chrono::milliseconds> timeout) = 0;
};

// The event as a requester opened it: with the right to signal it only.
class SasEventSignaller {
 public:
  virtual ~SasEventSignaller() = default;
  // Sets the event. Signalling an event that is already signalled is a
  // success and leaves one pending signal.
  virtual Status signal() = 0;
};

class SasPlatform {
 public:
  virtual ~SasPlatform() = default;
  // Creates the event, not signalled (the service, once per process).
  virtual Result<std::unique_ptr<SasEvent>> create_event() = 0;
  // Opens the existing event; an error when nobody has created it (no
  // service runs) or it cannot be opened.
  virtual Result<std::unique_ptr<SasEventSignaller>> open_event() = 0;
  // SendSAS(as_user). Reports nothing, as the system call does.
  virtual void send_sas(bool as_user) = 0;
};

// Every SendSAS made in this process through a SasPlatform of this file, in
// order (the AsUser argument of each). Safe from any thread.
class SendSasRecord {
 public:
  void add(bool as_user);
  std::vector<bool> calls() const;
  size_t count() const;
  // Waits until at least `n` calls are recorded or `timeout` runs out;
  // whether they are.
  bool wait_for_count(size_t n, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<bool> calls_;
};

// The process-wide record of LocalSasPlatform's SendSAS stand-in.
SendSasRecord& send_sas_record();

// This machine's implementation: the event is a datagram socket at
// `socket_path`, whose folder is created when missing with permissions 0700.
// The creator refuses a folder that is a symbolic link or belongs to another
// user, takes over a socket file left behind by an ended creator, and
// removes the file when its event is dropped. A requester "opens" the event
// by connecting to the socket, which fails when no creator holds it.
class LocalSasPlatform final : public SasPlatform {
 public:
  explicit LocalSasPlatform(std::filesystem::path socket_path);
  Result<std::unique_ptr<SasEvent>> create_event() override;
  Result<std::unique_ptr<SasEventSignaller>> open_event() override;
  // Records the call in send_sas_record().
  void send_sas(bool as_user) override;

  const std::filesystem::path& socket_path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
