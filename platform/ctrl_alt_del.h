#pragma once
// The secure attention sequence (Ctrl+Alt+Del) and the machine-wide event by
// which a worker asks the service to generate it.
//
// On Windows the event is the auto-reset named event "Global\tarvo-sas-request"
// (CreateEventW by the service, OpenEventW + SetEvent by the worker) and the
// sequence is SendSAS from sas.dll. Here the event is a local datagram socket
// at a fixed path inside a folder that only its owner (root, for the service)
// may enter; the sequence itself has no equivalent, so SendSAS is a stand-in
// that records each call for whoever wants to observe it
// (platform/linux/ctrl_alt_del_socket.h).
//
// The relay logic (what is logged, when the listener ends, the direct path
// without a service) lives in host/machine/ctrl_alt_del_relay.h and runs
// unchanged on any implementation of SasPlatform below.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"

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

}  // namespace tarvo
