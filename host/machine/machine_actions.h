#pragma once
// The requests of a session that act on the machine itself (Ctrl+Alt+Del,
// the power actions) run one at a time on one worker thread of the session.
//
// They block (a process is started, an event signalled), so they cannot run
// on the run time; and a viewer may send as many requests as it likes, so
// they must not get a thread each either. A request that comes while one of
// its kind waits replaces it; one that comes sooner than the kind's minimum
// interval after the last one accepted is refused, with a warning at most
// every kMachineActionWarnInterval telling how many were left out.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/log_throttle.h"

namespace tarvo {

enum class MachineActionKind : uint8_t { Sas, Power };

// At most one accepted request of a kind per interval.
struct MachineActionLimits {
  std::chrono::steady_clock::duration sas_interval = std::chrono::seconds(1);
  std::chrono::steady_clock::duration power_interval = std::chrono::seconds(5);
};

inline constexpr std::chrono::seconds kMachineActionWarnInterval{3};
inline constexpr std::string_view kSasFloodLog = "demasiadas solicitudes de Ctrl+Alt+Supr: se descartan";
inline constexpr std::string_view kPowerFloodLog = "demasiadas solicitudes de energía: se descartan";

class MachineActions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  enum class Admission : uint8_t {
    Queued,     // the worker will run it
    Coalesced,  // it replaced a request of its kind that was still waiting
    Refused,    // too soon after the last one, or the worker has stopped
    NoWorker,   // the system refused the worker thread; nothing runs
  };

  // `clock` none: steady_clock.
  explicit MachineActions(MachineActionLimits limits = {}, Clock clock = {});
  // stop().
  ~MachineActions();
  MachineActions(const MachineActions&) = delete;
  MachineActions& operator=(const MachineActions&) = delete;

  // Hands `work` to the worker, which is started at the first request.
  // `what` names the request in the refusal warning (field `action`). Never
  // waits for the work. Safe from any thread. `work` must not own this
  // object (its destructor waits for the worker).
  Admission submit(MachineActionKind kind, std::function<void()> work, std::string what = {});

  // Drops what waits, waits for the request being run and ends the worker;
  // later requests are refused. Idempotent.
  void stop();

  // Whether the worker thread was started, and whether stop() was called
  // (for tests).
  bool worker_started() const;
  bool stopped() const;

 private:
  struct Slot {
    std::optional<std::function<void()>> waiting;
    std::optional<std::chrono::steady_clock::time_point> last_accepted;
  };
  Slot& slot(MachineActionKind kind) { return kind == MachineActionKind::Sas ? sas_ : power_; }
  std::chrono::steady_clock::duration interval(MachineActionKind kind) const;
  void warn_refused(MachineActionKind kind, const std::string& what);
  bool ensure_worker_locked();
  void run_worker();

  const MachineActionLimits limits_;
  Clock clock_;
  LogThrottle sas_warnings_;
  LogThrottle power_warnings_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Slot sas_;
  Slot power_;
  bool stopped_ = false;
  bool started_ = false;
  std::thread worker_;  // guarded by mu_ until stop() takes it
};

}  // namespace tarvo
