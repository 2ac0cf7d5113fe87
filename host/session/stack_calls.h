#pragma once
// A session's calls into the WebRTC stack, run one at a time on a thread of
// the session's own.
//
// The stack answers every call on its one thread, which all sessions share,
// and our rtc calls wait for that answer. Made from a run-time thread, a call
// the stack takes long over (a description it chews on) would hold that
// thread, and with it the host loop, the signalling writer and every other
// session's tasks. Here only the session's own thread waits; the session's
// task awaits the result and stays free to notice that it was replaced.
//
// The thread ends once the last handle is gone and the calls queued before
// have run; it is never waited for, so dropping the last handle never waits
// for a call in progress either.
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "core/async.h"

namespace tarvo {

class StackCalls {
 public:
  // Starts the thread; "failed to spawn thread" and the system's error when
  // the operating system refuses.
  static Result<std::shared_ptr<StackCalls>> start();

  explicit StackCalls(BlockingSender<std::function<void()>> jobs) : jobs_(std::move(jobs)) {}
  StackCalls(const StackCalls&) = delete;
  StackCalls& operator=(const StackCalls&) = delete;

  // Queues `call` after those queued before and returns at once.
  void post(std::function<void()> call) const { jobs_.push(std::move(call)); }

  // Runs `call` on the thread and completes with its result; nothing when
  // the thread ended before it could (a call that threw ends the thread).
  // Cancellable (operation_aborted): the call then still runs, and its
  // result is dropped.
  template <class F, class T = std::invoke_result_t<F&>>
  asio::awaitable<std::optional<T>> run(F call) const {
    auto [tx, rx] = async_queue<T>(1);
    post([call = std::move(call), tx = std::move(tx)]() mutable { tx.push(call()); });
    co_return co_await rx.recv();
  }

 private:
  BlockingSender<std::function<void()>> jobs_;
};

}  // namespace tarvo
