/*
 * Plays an auto-reset event between a listener that waits and signallers that wake it, and records
 * the SendSAS requests that follow. The platform, its event and its signallers share one state
 * block, kept alive by whichever of them lasts longest. A single condition variable serves
 * listeners, held send_sas calls and the test's own waits, so each change one of them may be
 * waiting for is announced with notify_all. An event must be created before open_event can
 * succeed.
 */
#include "tests/fakes/fake_ctrl_alt_del.h"

#include <condition_variable>
#include <mutex>

namespace tarvo {

struct FakeSasPlatform::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool exists = false;
  bool signalled = false;
  std::optional<Error> create_error;
  std::optional<Error> signal_error;
  std::optional<Error> wait_error;
  bool hold = false;
  size_t signals = 0;
  size_t open_attempts = 0;
  size_t signallers_alive = 0;
  size_t waiters = 0;
  std::vector<bool> calls;
};

class FakeSasPlatform::Event final : public SasEvent {
 public:
  explicit Event(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Event() override {
    {
      std::lock_guard lock(s_->mu);
      s_->exists = false;
      s_->signalled = false;
    }
    s_->cv.notify_all();
  }
  // An injected error wins over a pending signal and leaves that signal unconsumed. Otherwise one
  // successful wait clears the flag, so two signals sent before a wait release it once, while the
  // signal count still reads 2.
  Result<SasWaitResult> wait(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(s_->mu);
    ++s_->waiters;
    // Wakes wait_for_idle_waiter, which can check the new waiter count only once the wait below
    // gives up the mutex.
    s_->cv.notify_all();
    auto ready = [&] { return s_->signalled || s_->wait_error.has_value(); };
    bool done = true;
    if (timeout) {
      done = s_->cv.wait_for(lock, *timeout, ready);
    } else {
      s_->cv.wait(lock, ready);
    }
    --s_->waiters;
    if (s_->wait_error) return fail(*s_->wait_error);
    if (!done) return SasWaitResult::TimedOut;
    s_->signalled = false;
    return SasWaitResult::Signalled;
  }

 private:
  std::shared_ptr<State> s_;
};

class FakeSasPlatform::Signaller final : public SasEventSignaller {
 public:
  explicit Signaller(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Signaller() override {
    std::lock_guard lock(s_->mu);
    --s_->signallers_alive;
  }
  Status signal() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->signal_error) return fail(*s_->signal_error);
      s_->signalled = true;
      ++s_->signals;
    }
    s_->cv.notify_all();
    return ok();
  }

 private:
  std::shared_ptr<State> s_;
};

FakeSasPlatform::FakeSasPlatform() : state_(std::make_shared<State>()) {}
FakeSasPlatform::~FakeSasPlatform() = default;

// A new event starts unsignalled, which drops any signal still pending in the shared state.
Result<std::unique_ptr<SasEvent>> FakeSasPlatform::create_event() {
  std::lock_guard lock(state_->mu);
  if (state_->create_error) return fail(*state_->create_error);
  state_->exists = true;
  state_->signalled = false;
  return std::unique_ptr<SasEvent>(new Event(state_));
}

Result<std::unique_ptr<SasEventSignaller>> FakeSasPlatform::open_event() {
  std::lock_guard lock(state_->mu);
  ++state_->open_attempts;
  if (!state_->exists) return fail("OpenEventW: no existe el evento");
  ++state_->signallers_alive;
  return std::unique_ptr<SasEventSignaller>(new Signaller(state_));
}

// The call is recorded and announced before blocking, so a test can see a held call through
// wait_for_send_sas. The wait gives up the mutex, which lets hold_send_sas(false) get in and
// release it.
void FakeSasPlatform::send_sas(bool as_user) {
  std::unique_lock lock(state_->mu);
  state_->calls.push_back(as_user);
  state_->cv.notify_all();
  state_->cv.wait(lock, [&] { return !state_->hold; });
}

void FakeSasPlatform::fail_create(std::optional<Error> e) {
  std::lock_guard lock(state_->mu);
  state_->create_error = std::move(e);
}

void FakeSasPlatform::fail_signal(std::optional<Error> e) {
  std::lock_guard lock(state_->mu);
  state_->signal_error = std::move(e);
}

// Nothing here clears this error, so later waits fail at once as well.
void FakeSasPlatform::fail_waits(Error e) {
  {
    std::lock_guard lock(state_->mu);
    state_->wait_error = std::move(e);
  }
  state_->cv.notify_all();
}

void FakeSasPlatform::hold_send_sas(bool hold) {
  {
    std::lock_guard lock(state_->mu);
    state_->hold = hold;
  }
  state_->cv.notify_all();
}

bool FakeSasPlatform::event_exists() const {
  std::lock_guard lock(state_->mu);
  return state_->exists;
}

bool FakeSasPlatform::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->signalled;
}

size_t FakeSasPlatform::signals() const {
  std::lock_guard lock(state_->mu);
  return state_->signals;
}

size_t FakeSasPlatform::open_attempts() const {
  std::lock_guard lock(state_->mu);
  return state_->open_attempts;
}

size_t FakeSasPlatform::signallers_alive() const {
  std::lock_guard lock(state_->mu);
  return state_->signallers_alive;
}

std::vector<bool> FakeSasPlatform::send_sas_calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

// Counts calls since construction, not since this wait began: after one earlier call, n = 2 needs
// just one more.
bool FakeSasPlatform::wait_for_send_sas(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->calls.size() >= n; });
}

// A listener that has been signalled but hasn't run yet still counts as a waiter, so the pending
// flag is checked too.
bool FakeSasPlatform::wait_for_idle_waiter(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->waiters > 0 && !state_->signalled; });
}

}  // namespace tarvo
