/*
 * Hands requests from calling threads to one worker thread, started on demand. submit() checks the
 * stop flag and the kind's interval, stores the closure in that kind's single slot and wakes
 * run_worker(), which takes it out and runs it. The slots, flags and thread handle are shared
 * under mu_, which is released while a closure runs and while stop() joins. Once stopped, the
 * object accepts nothing more.
 */
#include "host/machine/machine_actions.h"

#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/thread.h"

namespace tarvo {
namespace {

constexpr std::string_view kTarget = "tarvo_host::session_host";

}  // namespace

// The throttles take clock_, not the parameter, which may have been moved from; clock_ must
// therefore stay declared before them.
MachineActions::MachineActions(MachineActionLimits limits, Clock clock)
    : limits_(limits),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      sas_warnings_(kMachineActionWarnInterval, clock_),
      power_warnings_(kMachineActionWarnInterval, clock_) {}

MachineActions::~MachineActions() { stop(); }

std::chrono::steady_clock::duration MachineActions::interval(MachineActionKind kind) const {
  return kind == MachineActionKind::Sas ? limits_.sas_interval : limits_.power_interval;
}

MachineActions::Admission MachineActions::submit(MachineActionKind kind, std::function<void()> work,
                                                 std::string what) {
  const auto now = clock_();
  Admission admitted = Admission::Queued;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Admission::Refused;
    Slot& s = slot(kind);
    // A refusal leaves last_accepted alone, so it does not prolong the wait: with a 5 s interval
    // and a request accepted at 0 s, one at 3 s is refused and one at 5 s passes.
    if (s.last_accepted && now - *s.last_accepted < interval(kind)) {
      admitted = Admission::Refused;
    } else if (!ensure_worker_locked()) {
      return Admission::NoWorker;
    } else {
      if (s.waiting) admitted = Admission::Coalesced;
      s.waiting = std::move(work);
      s.last_accepted = now;
    }
  }
  if (admitted == Admission::Refused) {
    warn_refused(kind, what);
    return admitted;
  }
  cv_.notify_one();
  return admitted;
}

void MachineActions::warn_refused(MachineActionKind kind, const std::string& what) {
  LogThrottle& throttle = kind == MachineActionKind::Sas ? sas_warnings_ : power_warnings_;
  auto left_out = throttle.admit();
  if (!left_out) return;
  if (kind == MachineActionKind::Sas) {
    log::warn(kTarget, kSasFloodLog, {{"suprimidos", *left_out}});
  } else {
    log::warn(kTarget, kPowerFloodLog, {{"action", what}, {"suprimidos", *left_out}});
  }
}

bool MachineActions::ensure_worker_locked() {
  if (worker_.joinable()) return true;
  try {
    worker_ = spawn_thread("acciones-equipo", [this] { run_worker(); });
    started_ = true;
    return true;
  } catch (const std::system_error& e) {
    log::warn(kTarget, "no se pudo crear un hilo", {{"error", std::string("failed to spawn thread: ") + e.what()}});
    return false;
  }
}

void MachineActions::run_worker() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || sas_.waiting || power_.waiting; });
      if (stopped_) return;
      // Ctrl+Alt+Del first: it is quick, and a power action may end the session.
      Slot& s = sas_.waiting ? sas_ : power_;
      work = std::move(*s.waiting);
      s.waiting.reset();
    }
    work();
  }
}

void MachineActions::stop() {
  std::thread worker;
  // Declared outside the locked block so that the dropped closures are destroyed after mu_ is
  // released.
  std::optional<std::function<void()>> dropped_sas, dropped_power;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped_sas = std::exchange(sas_.waiting, std::nullopt);
    dropped_power = std::exchange(power_.waiting, std::nullopt);
    // Taking the handle leaves a later stop() nothing to join. The join waits until mu_ is free,
    // because the worker needs it to see stopped_.
    worker = std::move(worker_);
  }
  cv_.notify_all();
  if (worker.joinable()) worker.join();
}

bool MachineActions::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool MachineActions::worker_started() const {
  std::lock_guard lock(mu_);
  return started_;
}

}  // namespace tarvo
