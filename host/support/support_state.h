#pragma once
// The record through which the support agent (on its own thread) and the
// support window (on the main thread) meet.
//
// One per process, created by support_main before the agent or the window
// can see it, shared through std::shared_ptr, guarded by one mutex. Nothing
// of it is written to disk: a new process starts without a device ID.
//
// Every reader and writer holds the lock only to copy out or assign a few
// fields, never while waiting for anything (network, timer, another lock).
// The window copies what it shows once per frame with snapshot(); the agent
// writes every field of one event in a single update(), so the window never
// shows half of an event.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tarvo {

struct SupportStateFields {
  // The 8-character one-time code (the configuration's clear password);
  // never changed after creation.
  std::string code;
  // The server-assigned ID, set on every `registered`; sent back as
  // `desired_id` at the next register and copied into each session's
  // configuration.
  std::optional<std::string> device_id;
  // The reclaim token of the last `registered` (none when it carried none).
  std::optional<std::string> reclaim;
  // The message of the error that ended the last connection; cleared on
  // `registered`.
  std::optional<std::string> last_error;
  // "Actualizando a la versión {}…" while an update is downloaded and
  // applied, none otherwise.
  std::optional<std::string> update_status;
  // True from a `registered` until a connection ends with an error.
  bool registered = false;

  bool operator==(const SupportStateFields&) const = default;
};

class SupportState {
 public:
  explicit SupportState(std::string code) { fields_.code = std::move(code); }
  SupportState(const SupportState&) = delete;
  SupportState& operator=(const SupportState&) = delete;

  // A copy of every field, taken under the lock.
  SupportStateFields snapshot() const {
    std::lock_guard lock(mutex_);
    return fields_;
  }

  // Runs `change` on the fields under one hold of the lock and returns what
  // it returns. `change` must only copy and assign: it must not wait, log or
  // take another lock.
  template <class F>
  auto update(F&& change) -> std::invoke_result_t<F&, SupportStateFields&> {
    std::lock_guard lock(mutex_);
    return change(fields_);
  }

 private:
  mutable std::mutex mutex_;
  SupportStateFields fields_;
};

// A new record with `code` and every other field at its initial value.
inline std::shared_ptr<SupportState> make_support_state(std::string code) {
  return std::make_shared<SupportState>(std::move(code));
}

}  // namespace tarvo
