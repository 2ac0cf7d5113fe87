#pragma once
// The asynchronous run time: Boost.Asio with C++20 coroutines.
//
// - Runtime: one io_context, driven by N threads (the unattended modes) or by
//   the thread that calls block_on (the support controller).
// - spawn_detached: starts a task whose failure is logged, never rethrown into
//   the run loop.
// - Queues: async_queue (awaitable receive, push from any thread, unbounded
//   unless a capacity is given) and blocking_queue (for OS threads, unbounded
//   unless bounds in items and item costs are given). Both end
//   when the last sender handle is gone (the receiver then sees nothing more
//   after the items already queued) or when the receiver is dropped (pushes
//   then report failure and the queued items are released).
// - Notify: a wake-up with one stored permit.
//
// Waits on a Notify (and so on an async queue) are ordinary asio operations:
// they complete through the waiting coroutine's executor, honour per-operation
// cancellation (so they can race a timer with awaitable_operators) and are
// destroyed with the io_context when it shuts down while they are pending.
//
// On a multi-threaded run time, a coroutine that races operations
// (awaitable_operators, parallel_group) must run on a strand
// (asio::make_strand of the plain executor): asio's cancellation signals are
// not safe against completions running at the same time on other threads.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarvo {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Notify

// A wake-up with one stored permit: notify_one wakes the oldest waiter or,
// when nobody waits, stores a permit (at most one) that the next wait takes at
// once. Always held through std::shared_ptr (make_notify), since it is shared
// between the waiter and those who wake it.
class Notify : public std::enable_shared_from_this<Notify> {
 public:
  Notify() = default;
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();

  // Wakes every waiter, and from then on every wait completes at once: for a
  // notification that, once given, stays given, such as a session's end. A
  // stored permit is not enough there: a wait racing another operation
  // (`a || b`) can take it and then lose, and `||` drops the loser's result.
  void latch();

  // Completes when a permit is available and takes it. A cancelled wait
  // throws boost::system::system_error (operation_aborted) and leaves the
  // permit where it was.
  asio::awaitable<void> wait();

  // Takes a stored permit without waiting.
  bool try_take();

  // The raw asio operation behind wait(), for any completion token; the
  // handler gets an error_code (operation_aborted when cancelled).
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) mutable { self->start_wait(std::move(handler)); },
        token);
  }

  // Implementation details shared with the shutdown service.

  // One per execution context. A wake-up from another thread passes through
  // it while it hands its waiter to the context, so the context's shutdown
  // waits for a hand-over in progress and no later one reaches a context
  // that is gone.
  class CompletionGate {
   public:
    bool enter();
    void leave();
    // Waits for the hand-overs in progress; refuses every later one.
    void close();

   private:
    std::mutex mu_;
    std::condition_variable idle_;
    bool closed_ = false;
    size_t in_progress_ = 0;
  };
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void complete(boost::system::error_code ec) = 0;
    uint64_t id = 0;
    asio::execution_context* context = nullptr;
    std::shared_ptr<CompletionGate> gate;
  };
  void abandon_waiters_of(asio::execution_context* context);
  // Makes sure waits on `context` are released when it shuts down (the
  // Runtime calls it at creation; a first wait does it otherwise).
  static void attach_to(asio::execution_context& context);

 private:
  template <class Handler>
  struct Waiter final : WaiterBase {
    explicit Waiter(Handler&& h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    void complete(boost::system::error_code ec) override {
      auto ex = work;
      asio::post(ex, [h = std::move(handler), ec, w = std::move(work)]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                       asio::execution::outstanding_work.tracked))>
        work;
  };

  struct CancelWait {
    std::weak_ptr<Notify> notify;
    uint64_t id;
    void operator()(asio::cancellation_type_t type);
  };

  template <class Handler>
  void start_wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_unique<Waiter<Handler>>(std::move(handler));
    auto& ctx = asio::query(waiter->work, asio::execution::context);
    waiter->context = &ctx;
    waiter->id = reserve_id();
    // Installed before the waiter is published: once stored, another thread
    // may complete it and resume the coroutine, which owns the slot.
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{weak_from_this(), waiter->id});
    enqueue(std::move(waiter), ctx);
  }

  uint64_t reserve_id();
  // Stores the waiter, or completes it at once when a permit is there.
  void enqueue(std::unique_ptr<WaiterBase> waiter, asio::execution_context& ctx);
  void cancel(uint64_t id);
  // Takes the first waiter (the one with this id, when given) whose context's
  // gate lets it through (entered); a waiter of a context that is shutting
  // down stays for the shutdown to release. Called under mu_.
  std::unique_ptr<WaiterBase> take_waiter_locked(std::optional<uint64_t> id = std::nullopt);
  static void complete_through_gate(std::unique_ptr<WaiterBase> waiter, boost::system::error_code ec);

  std::mutex mu_;
  bool permit_ = false;
  bool latched_ = false;
  uint64_t next_id_ = 1;
  std::deque<std::unique_ptr<WaiterBase>> waiters_;
};

inline std::shared_ptr<Notify> make_notify() { return std::make_shared<Notify>(); }

// ---------------------------------------------------------------------------
// Asynchronous queue

enum class PushResult : uint8_t { Ok, Full, Closed };

namespace detail {

struct QueueFactory;

template <class T>
struct AsyncQueueState {
  std::mutex mu;
  std::deque<T> items;
  size_t capacity = std::numeric_limits<size_t>::max();
  size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Notify> ready = make_notify();  // the single receiver waits here
  void wake_receiver() { ready->notify_one(); }
};

// The reference a sending end holds on its queue's state: every copy counts
// as a sender, and the receiver is woken when the last one goes so that it
// sees the end. State has `mu`, `senders` and `wake_receiver()`.
template <class State>
class SenderRef {
 public:
  SenderRef() = default;
  explicit SenderRef(std::shared_ptr<State> s) : s_(std::move(s)) { add_ref(); }
  SenderRef(const SenderRef& o) : s_(o.s_) { add_ref(); }
  SenderRef(SenderRef&& o) noexcept : s_(std::move(o.s_)) {}
  SenderRef& operator=(const SenderRef& o) {
    if (this != &o) {
      SenderRef copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  SenderRef& operator=(SenderRef&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~SenderRef() { reset(); }

  void reset() {
    if (!s_) return;
    // Held until the wake-up is done: the receiver may be gone already.
    std::shared_ptr<State> s = std::move(s_);
    bool last = false;
    {
      std::lock_guard lock(s->mu);
      last = --s->senders == 0;
    }
    if (last) s->wake_receiver();
  }

  State* operator->() const { return s_.get(); }
  explicit operator bool() const { return s_ != nullptr; }
  const State* get() const { return s_.get(); }

 private:
  void add_ref() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<State> s_;
};

}  // namespace detail

template <class T>
class AsyncReceiver;

// A sending end. Copies share the queue; the queue closes for the receiver
// when the last one is gone. Every member is safe to call from any thread.
template <class T>
class AsyncSender {
 public:
  AsyncSender() = default;

  // Never waits. False when the receiver is gone (the value is dropped) or
  // when this handle is empty. A bounded queue that is full also gives false.
  bool push(T value) const { return try_push(std::move(value)) == PushResult::Ok; }

  PushResult try_push(T value) const {
    if (!s_) return PushResult::Closed;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return PushResult::Closed;
      if (s_->items.size() >= s_->capacity) return PushResult::Full;
      s_->items.push_back(std::move(value));
    }
    s_->ready->notify_one();
    return PushResult::Ok;
  }

  // False once the receiver is gone.
  bool is_open() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->receiver_alive;
  }

  bool valid() const { return static_cast<bool>(s_); }
  // True when this handle feeds the queue read by `receiver`.
  bool feeds(const AsyncReceiver<T>& receiver) const { return s_ && s_.get() == receiver.s_.get(); }

  // Drops this handle now.
  void reset() { s_.reset(); }

 private:
  friend struct detail::QueueFactory;
  friend class AsyncReceiver<T>;
  explicit AsyncSender(std::shared_ptr<detail::AsyncQueueState<T>> s) : s_(std::move(s)) {}
  detail::SenderRef<detail::AsyncQueueState<T>> s_;
};

// The single receiving end. Move-only; dropping it closes the queue.
template <class T>
class AsyncReceiver {
 public:
  AsyncReceiver() = default;
  AsyncReceiver(AsyncReceiver&&) noexcept = default;
  AsyncReceiver& operator=(AsyncReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  AsyncReceiver(const AsyncReceiver&) = delete;
  AsyncReceiver& operator=(const AsyncReceiver&) = delete;
  ~AsyncReceiver() { close(); }

  // The next value, or nothing once every sender is gone and the queue is
  // empty. Cancellable (throws operation_aborted); no value is lost then.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (!s_) co_return std::nullopt;
      {
        std::lock_guard lock(s_->mu);
        if (!s_->items.empty()) {
          T v = std::move(s_->items.front());
          s_->items.pop_front();
          co_return std::optional<T>(std::move(v));
        }
        if (s_->senders == 0) co_return std::nullopt;
      }
      auto ready = s_->ready;
      co_await ready->wait();
    }
  }

  // Completes when a value is waiting or the queue has ended, without taking
  // anything; may also complete spuriously. Meant for racing against other
  // events: losing the race never loses a value.
  asio::awaitable<void> wait_ready() {
    if (!s_ || has_pending() || ended()) co_return;
    auto ready = s_->ready;
    co_await ready->wait();
  }

  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }

  bool has_pending() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return !s_->items.empty();
  }
  // Every sender is gone and nothing is left to take.
  bool ended() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->items.empty() && s_->senders == 0;
  }
  bool valid() const { return s_ != nullptr; }

  // Drops the receiving end now: later pushes fail, queued values are released.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
    }
    s_.reset();
  }

 private:
  friend struct detail::QueueFactory;
  friend class AsyncSender<T>;
  explicit AsyncReceiver(std::shared_ptr<detail::AsyncQueueState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::AsyncQueueState<T>> s_;
};

// A new queue; unbounded unless `capacity` is given (pushes into a full queue
// report Full and drop the value).
template <class T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> async_queue(
    size_t capacity = std::numeric_limits<size_t>::max());

// ---------------------------------------------------------------------------
// Blocking queue (OS threads)

namespace detail {

template <class T>
struct BlockingQueueState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_alive = true;
  // Set by BlockingSender::abandon: the receiver sees the end at once.
  bool abandoned = false;
  // Bounds of a bounded queue: items and the sum of their costs.
  size_t max_items = std::numeric_limits<size_t>::max();
  size_t max_cost = std::numeric_limits<size_t>::max();
  std::function<size_t(const T&)> cost;
  size_t queued_cost = 0;
  void wake_receiver() { cv.notify_all(); }
  bool ended_locked() const { return abandoned || (items.empty() && senders == 0); }
};

}  // namespace detail

template <class T>
class BlockingReceiver;

template <class T>
class BlockingSender {
 public:
  BlockingSender() = default;

  // Never waits; false when the receiver is gone or the queue abandoned (the
  // value is dropped), and when a bounded queue is full.
  bool push(T value) const { return try_push(std::move(value)) == PushResult::Ok; }

  // Full when a bounded queue has no room for the value (it is dropped).
  PushResult try_push(T value) const {
    if (!s_) return PushResult::Closed;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive || s_->abandoned) return PushResult::Closed;
      const size_t cost = s_->cost ? s_->cost(value) : 0;
      if (s_->items.size() >= s_->max_items || cost > s_->max_cost - s_->queued_cost) return PushResult::Full;
      s_->queued_cost += cost;
      s_->items.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return PushResult::Ok;
  }

  // For a queue of which only the newest items matter: like try_push, but a
  // bounded queue that is full makes room by dropping its oldest items (their
  // number goes to `dropped`). Full only for a value that would not fit in
  // the empty queue.
  PushResult push_dropping_oldest(T value, size_t* dropped = nullptr) const {
    if (dropped != nullptr) *dropped = 0;
    if (!s_) return PushResult::Closed;
    std::deque<T> old;  // freed outside the lock
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive || s_->abandoned) return PushResult::Closed;
      const size_t cost = s_->cost ? s_->cost(value) : 0;
      if (cost > s_->max_cost || s_->max_items == 0) return PushResult::Full;
      while (s_->items.size() >= s_->max_items || cost > s_->max_cost - s_->queued_cost) {
        if (s_->cost) s_->queued_cost -= std::min(s_->queued_cost, s_->cost(s_->items.front()));
        old.push_back(std::move(s_->items.front()));
        s_->items.pop_front();
      }
      s_->queued_cost += cost;
      s_->items.push_back(std::move(value));
    }
    if (dropped != nullptr) *dropped = old.size();
    s_->cv.notify_one();
    return PushResult::Ok;
  }

  // For the queue's own bookkeeping items that the receiver must see however
  // full the queue is (never for what a peer sends): like try_push, never
  // Full.
  PushResult push_past_bounds(T value) const {
    if (!s_) return PushResult::Closed;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive || s_->abandoned) return PushResult::Closed;
      s_->queued_cost += s_->cost ? s_->cost(value) : 0;
      s_->items.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return PushResult::Ok;
  }

  bool is_open() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->receiver_alive && !s_->abandoned;
  }

  // Ends the queue for everyone now, whatever other senders remain: what is
  // queued is dropped, the receiver's waits return the end, later pushes
  // fail. For an owner that stops the work before its helpers let go.
  void abandon() const {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->abandoned = true;
      dropped.swap(s_->items);
      s_->queued_cost = 0;
    }
    s_->cv.notify_all();
  }
  bool valid() const { return static_cast<bool>(s_); }

  void reset() { s_.reset(); }

 private:
  friend struct detail::QueueFactory;
  explicit BlockingSender(std::shared_ptr<detail::BlockingQueueState<T>> s) : s_(std::move(s)) {}
  detail::SenderRef<detail::BlockingQueueState<T>> s_;
};

enum class RecvStatus : uint8_t { Item, Timeout, Closed };

template <class T>
class BlockingReceiver {
 public:
  BlockingReceiver() = default;
  BlockingReceiver(BlockingReceiver&&) noexcept = default;
  BlockingReceiver& operator=(BlockingReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  BlockingReceiver(const BlockingReceiver&) = delete;
  BlockingReceiver& operator=(const BlockingReceiver&) = delete;
  ~BlockingReceiver() { close(); }

  // Blocks for the next value; nothing once every sender is gone and the
  // queue is empty.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->ended_locked(); });
    return take_locked();
  }

  // Like recv, but gives up after `timeout` (status Timeout, no value).
  template <class Rep, class Period>
  RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
    out.reset();
    if (!s_) return RecvStatus::Closed;
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->ended_locked(); })) {
      return RecvStatus::Timeout;
    }
    out = take_locked();
    return out ? RecvStatus::Item : RecvStatus::Closed;
  }

  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    return take_locked();
  }

  bool ended() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->ended_locked();
  }
  // A sender abandoned the queue: long work for the last item may stop.
  bool abandoned() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->abandoned;
  }
  bool valid() const { return s_ != nullptr; }

  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
      s_->queued_cost = 0;
    }
    s_.reset();
  }

 private:
  friend struct detail::QueueFactory;
  explicit BlockingReceiver(std::shared_ptr<detail::BlockingQueueState<T>> s) : s_(std::move(s)) {}
  std::optional<T> take_locked() {
    if (s_->abandoned || s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    if (s_->cost) s_->queued_cost -= std::min(s_->queued_cost, s_->cost(v));
    return v;
  }
  std::shared_ptr<detail::BlockingQueueState<T>> s_;
};

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> blocking_queue();

// How much a bounded blocking queue holds: at most `max_items` items whose
// costs add up to at most `max_cost`; a push beyond either reports Full.
template <class T>
struct BlockingQueueBounds {
  size_t max_items = std::numeric_limits<size_t>::max();
  size_t max_cost = std::numeric_limits<size_t>::max();
  std::function<size_t(const T&)> cost{};  // empty: every item costs 0
};

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> blocking_queue(BlockingQueueBounds<T> bounds);

namespace detail {

struct QueueFactory {
  template <class T>
  static std::pair<AsyncSender<T>, AsyncReceiver<T>> make_async(size_t capacity) {
    auto s = std::make_shared<AsyncQueueState<T>>();
    s->capacity = capacity == 0 ? 1 : capacity;
    return {AsyncSender<T>(s), AsyncReceiver<T>(s)};
  }
  template <class T>
  static std::pair<BlockingSender<T>, BlockingReceiver<T>> make_blocking(BlockingQueueBounds<T> bounds) {
    auto s = std::make_shared<BlockingQueueState<T>>();
    s->max_items = bounds.max_items == 0 ? 1 : bounds.max_items;
    s->max_cost = bounds.max_cost;
    s->cost = std::move(bounds.cost);
    return {BlockingSender<T>(s), BlockingReceiver<T>(s)};
  }
};

}  // namespace detail

template <class T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> async_queue(size_t capacity) {
  return detail::QueueFactory::make_async<T>(capacity);
}

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> blocking_queue() {
  return detail::QueueFactory::make_blocking<T>(BlockingQueueBounds<T>{});
}

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> blocking_queue(BlockingQueueBounds<T> bounds) {
  return detail::QueueFactory::make_blocking<T>(std::move(bounds));
}

// ---------------------------------------------------------------------------
// Tasks

// Logs an exception that ended a detached task (target tarvo_core::async).
void log_task_failure(std::string_view task, std::exception_ptr failure);
void log_task_error(std::string_view task, const Error& error);

// Starts a detached task; an exception that ends it is logged, never
// rethrown into the run loop.
template <class ExecutorOrContext>
void spawn_detached(ExecutorOrContext&& ex, asio::awaitable<void> task, std::string name = "tarea") {
  asio::co_spawn(std::forward<ExecutorOrContext>(ex), std::move(task),
                 [name = std::move(name)](std::exception_ptr e) { log_task_failure(name, e); });
}

// The same for a task with a Status result: an error result is logged too.
template <class ExecutorOrContext>
void spawn_detached(ExecutorOrContext&& ex, asio::awaitable<Status> task, std::string name = "tarea") {
  asio::co_spawn(std::forward<ExecutorOrContext>(ex), std::move(task), [name = std::move(name)](std::exception_ptr e, Status st) {
    if (e) {
      log_task_failure(name, e);
    } else if (!st) {
      log_task_error(name, st.error());
    }
  });
}

// Waits `d` on the current executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// ---------------------------------------------------------------------------
// Runtime

class Runtime {
 public:
  // `threads` worker threads run the context (0: one per logical processor).
  static std::unique_ptr<Runtime> multi_thread(size_t threads = 0);
  // Nothing runs until block_on, which drives the context on its caller.
  static std::unique_ptr<Runtime> single_thread();

  ~Runtime();  // stops, joins the threads and destroys every task still pending
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  size_t thread_count() const { return threads_.size(); }

  // Runs `task` to completion and returns its value; an exception that ends
  // it is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    asio::co_spawn(io_, deliver(std::move(task), done), asio::detached);
    wait_for(fut);
    return fut.get();
  }

  // Stops the context now; pending tasks stay suspended until destruction.
  void stop();

 private:
  Runtime(bool single, size_t threads);
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> done) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        done->set_value();
      } else {
        done->set_value(co_await std::move(task));
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }
  template <class F>
  void wait_for(F& fut) {
    if (!single_) {
      fut.wait();
      return;
    }
    io_.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (io_.run_one() == 0) throw std::runtime_error("el run time se detuvo antes de terminar la tarea");
    }
  }

  bool single_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tarvo
