#include "core/async.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <unordered_map>

#include "base/log.h"
#include "base/thread.h"

namespace tarvo {
namespace {

constexpr std::string_view kTarget = "tarvo_core::async";

// Releases the Notify waits of one execution context when it shuts down, the
// way asio's own services destroy their pending operations: a wait can then
// never complete into a context that is gone.
class NotifyShutdownService : public asio::execution_context::service {
 public:
  using key_type = NotifyShutdownService;
  static inline asio::execution_context::id id;

  explicit NotifyShutdownService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  const std::shared_ptr<Notify::CompletionGate>& gate() const { return gate_; }

  // False once the context has shut down.
  bool track(const std::shared_ptr<Notify>& notify) {
    std::lock_guard lock(mu_);
    if (shut_) return false;
    auto& slot = tracked_[notify.get()];
    if (slot.expired()) slot = notify;
    if (tracked_.size() > prune_at_) {
      std::erase_if(tracked_, [](const auto& kv) { return kv.second.expired(); });
      prune_at_ = std::max<size_t>(64, tracked_.size() * 2);
    }
    return true;
  }

 private:
  void shutdown() override {
    gate_->close();
    std::unordered_map<Notify*, std::weak_ptr<Notify>> tracked;
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      tracked.swap(tracked_);
    }
    for (auto& [raw, weak] : tracked) {
      if (auto n = weak.lock()) n->abandon_waiters_of(&context());
    }
  }

  const std::shared_ptr<Notify::CompletionGate> gate_ = std::make_shared<Notify::CompletionGate>();
  std::mutex mu_;
  bool shut_ = false;
  size_t prune_at_ = 64;
  std::unordered_map<Notify*, std::weak_ptr<Notify>> tracked_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Notify

Notify::~Notify() = default;

bool Notify::CompletionGate::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++in_progress_;
  return true;
}

void Notify::CompletionGate::leave() {
  std::lock_guard lock(mu_);
  if (--in_progress_ == 0) idle_.notify_all();
}

void Notify::CompletionGate::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.wait(lock, [this] { return in_progress_ == 0; });
}

std::unique_ptr<Notify::WaiterBase> Notify::take_waiter_locked(std::optional<uint64_t> id) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [&](const auto& w) { return (!id || w->id == *id) && w->gate->enter(); });
  if (it == waiters_.end()) return nullptr;
  auto taken = std::move(*it);
  waiters_.erase(it);
  return taken;
}

// The waiter goes before the gate is left: destroying it releases its hold
// on the context.
void Notify::complete_through_gate(std::unique_ptr<WaiterBase> waiter, boost::system::error_code ec) {
  auto gate = waiter->gate;
  waiter->complete(ec);
  waiter.reset();
  gate->leave();
}

void Notify::attach_to(asio::execution_context& context) { asio::use_service<NotifyShutdownService>(context); }

// Wake-ups come from any thread, the stack's included, and may race the
// shutdown of the waiter's context: the gate keeps the two apart.
void Notify::notify_one() {
  std::unique_ptr<WaiterBase> woken;
  {
    std::lock_guard lock(mu_);
    woken = take_waiter_locked();
    if (!woken) {
      permit_ = true;
      return;
    }
  }
  complete_through_gate(std::move(woken), {});
}

void Notify::latch() {
  std::vector<std::unique_ptr<WaiterBase>> woken;
  {
    std::lock_guard lock(mu_);
    latched_ = true;
    permit_ = true;
    while (auto w = take_waiter_locked()) woken.push_back(std::move(w));
  }
  for (auto& w : woken) complete_through_gate(std::move(w), {});
}

bool Notify::try_take() {
  std::lock_guard lock(mu_);
  const bool had = permit_;
  if (!latched_) permit_ = false;
  return had;
}

asio::awaitable<void> Notify::wait() {
  if (try_take()) co_return;
  co_await async_wait(asio::use_awaitable);
}

uint64_t Notify::reserve_id() {
  std::lock_guard lock(mu_);
  return next_id_++;
}

void Notify::enqueue(std::unique_ptr<WaiterBase> waiter, asio::execution_context& ctx) {
  auto self = shared_from_this();
  auto& service = asio::use_service<NotifyShutdownService>(ctx);
  waiter->gate = service.gate();
  if (!service.track(self)) {
    // The context has shut down: the wait is abandoned like any operation
    // started after shutdown.
    waiter.reset();
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!permit_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    if (!latched_) permit_ = false;
  }
  waiter->complete({});
}

void Notify::cancel(uint64_t id) {
  std::unique_ptr<WaiterBase> cancelled;
  {
    std::lock_guard lock(mu_);
    cancelled = take_waiter_locked(id);
    if (!cancelled) return;  // already woken, or its context is shutting down
  }
  complete_through_gate(std::move(cancelled), asio::error::operation_aborted);
}

void Notify::CancelWait::operator()(asio::cancellation_type_t type) {
  if (type == asio::cancellation_type::none) return;
  if (auto n = notify.lock()) n->cancel(id);
}

void Notify::abandon_waiters_of(asio::execution_context* context) {
  std::vector<std::unique_ptr<WaiterBase>> abandoned;
  {
    std::lock_guard lock(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if ((*it)->context == context) {
        abandoned.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroyed outside the lock: destroying a handler destroys the suspended
  // coroutine, whose destructors may touch this Notify again.
  abandoned.clear();
}

// ---------------------------------------------------------------------------
// Tasks

void log_task_failure(std::string_view task, std::exception_ptr failure) {
  if (!failure) return;
  std::string what = "excepción desconocida";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::error(kTarget, "tarea terminada por una excepción", {{"task", std::string(task)}, {"error", what}});
}

void log_task_error(std::string_view task, const Error& error) {
  log::error(kTarget, "tarea terminada con error", {{"task", std::string(task)}, {"error", error.display()}});
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// Runtime

Runtime::Runtime(bool single, size_t threads) : single_(single) {
  Notify::attach_to(io_);
  work_.emplace(asio::make_work_guard(io_));
  if (single_) return;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.push_back(spawn_thread("tarvo-rt-" + std::to_string(i), [this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          log_task_failure("run time", std::current_exception());
        }
      }
    }));
  }
}

std::unique_ptr<Runtime> Runtime::multi_thread(size_t threads) {
  return std::unique_ptr<Runtime>(new Runtime(false, threads));
}

std::unique_ptr<Runtime> Runtime::single_thread() { return std::unique_ptr<Runtime>(new Runtime(true, 0)); }

void Runtime::stop() { io_.stop(); }

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // io_ is destroyed after this body: its shutdown destroys every task that
  // is still suspended.
}

}  // namespace tarvo
