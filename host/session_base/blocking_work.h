#pragma once
// Work that blocks (a slow X server, file system or process start), taken
// off the run time onto a thread of its own, so that it never holds a
// run-time thread.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/async.h"

namespace tarvo {

// Runs `work` on a new thread of its own (named `name`) and returns at once;
// whatever escapes `work` ends only that thread. False when the system
// refuses the thread (`work` then does not run).
bool run_detached(std::string name, std::function<void()> work);

// Runs `work` on a thread of its own and completes with its result on the
// awaiting task's executor; nothing when the thread cannot be started. If the
// awaiting task goes away first, the result is dropped when `work` ends.
template <class T>
asio::awaitable<std::optional<T>> run_blocking(std::string name, std::function<T()> work) {
  auto [tx, rx] = async_queue<T>();
  const bool started = run_detached(std::move(name), [tx = std::move(tx), work = std::move(work)]() mutable {
    tx.push(work());
    tx.reset();
  });
  if (!started) co_return std::nullopt;
  co_return co_await rx.recv();
}

}  // namespace tarvo
