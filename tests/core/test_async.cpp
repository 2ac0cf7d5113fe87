#include "core/async.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Sets a flag when destroyed: shows that a suspended coroutine frame is gone.
struct DestroyFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  explicit DestroyFlag(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  DestroyFlag(DestroyFlag&& o) noexcept : flag(std::move(o.flag)) {}
  ~DestroyFlag() {
    if (flag) *flag = true;
  }
};

// Races must run on a strand of a multi-threaded run time.
template <class T>
asio::awaitable<T> on_strand(asio::any_io_executor ex, asio::awaitable<T> task) {
  return asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
}

TEST(Notify, StoresOnePermitWhenNobodyWaits) {
  auto rt = Runtime::single_thread();
  auto n = make_notify();
  n->notify_one();
  n->notify_one();  // a second permit is not stored
  const int woken = rt->block_on([](std::shared_ptr<Notify> n) -> asio::awaitable<int> {
    co_await n->wait();  // takes the stored permit at once
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    auto r = co_await (n->wait() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0 ? 2 : 1;
  }(n));
  EXPECT_EQ(woken, 1);
}

TEST(Notify, WakesAWaiterFromAnotherThreadAndCancelKeepsThePermitRule) {
  auto rt = Runtime::multi_thread(2);
  auto n = make_notify();
  std::thread notifier([n] {
    std::this_thread::sleep_for(20ms);
    n->notify_one();
  });
  rt->block_on([](std::shared_ptr<Notify> n) -> asio::awaitable<void> { co_await n->wait(); }(n));
  notifier.join();

  // A wait that loses a race is removed: the next notify is stored as a
  // permit instead of being swallowed by the cancelled wait.
  const auto idx = rt->block_on(on_strand(rt->executor(), [](std::shared_ptr<Notify> n) -> asio::awaitable<size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto r = co_await (n->wait() || t.async_wait(asio::use_awaitable));
    co_return r.index();
  }(n)));
  EXPECT_EQ(idx, 1u);
  n->notify_one();
  EXPECT_TRUE(n->try_take());
}

// A wait that takes the permit and then loses its race drops it with its
// result; a latched notification is still there for the next wait.
TEST(Notify, ALatchedNotifyOutlivesAWaitThatTookItAndLostARace) {
  auto rt = Runtime::single_thread();
  for (bool latched : {false, true}) {
    auto n = make_notify();
    auto m = make_notify();
    const size_t winner = rt->block_on(
        [](std::shared_ptr<Notify> n, std::shared_ptr<Notify> m, bool latched) -> asio::awaitable<size_t> {
          // Both are given before either wait has run: m's wins, and n's
          // takes its permit on the way out.
          asio::post(co_await asio::this_coro::executor, [n, m, latched] {
            m->notify_one();
            latched ? n->latch() : n->notify_one();
          });
          auto r = co_await (m->wait() || n->wait());
          co_return r.index();
        }(n, m, latched));
    EXPECT_EQ(winner, 0u);
    EXPECT_EQ(n->try_take(), latched) << "latched " << latched;
    EXPECT_EQ(n->try_take(), latched) << "latched " << latched;
  }
}

TEST(AsyncQueue, KeepsEachProducersOrderAndEndsWithTheLastSender) {
  auto rt = Runtime::multi_thread(4);
  auto [tx, rx] = async_queue<std::pair<int, int>>();
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.push({p, i}));
    });
  }
  tx.reset();  // only the producers' copies are left
  auto got = rt->block_on([](AsyncReceiver<std::pair<int, int>> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first;
      next[v->first] = v->second + 1;
    }
    co_return next;
  }(std::move(rx)));
  for (auto& t : producers) t.join();
  EXPECT_EQ(got, std::vector<int>(kProducers, kEach));
}

TEST(AsyncQueue, DroppedReceiverFailsPushesAndReleasesQueuedItems) {
  auto [tx, rx] = async_queue<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(7);
  std::weak_ptr<int> weak = item;
  ASSERT_TRUE(tx.push(std::move(item)));
  EXPECT_TRUE(tx.is_open());
  rx.close();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(tx.is_open());
  EXPECT_FALSE(tx.push(std::make_shared<int>(8)));
}

TEST(AsyncQueue, ItemsQueuedBeforeTheEndAreStillDelivered) {
  auto rt = Runtime::single_thread();
  auto [tx, rx] = async_queue<int>();
  tx.push(1);
  tx.push(2);
  tx.reset();
  auto got = rt->block_on([](AsyncReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(AsyncQueue, LosingARaceNeverLosesAValue) {
  auto rt = Runtime::multi_thread(3);
  auto [tx, rx] = async_queue<int>();
  constexpr int kCount = 3000;
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) {
      tx.push(i);
      if (i % 64 == 0) std::this_thread::sleep_for(100us);
    }
  });
  const int received = rt->block_on(on_strand(rt->executor(), [](AsyncReceiver<int> rx) -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    int expected = 0;
    for (;;) {
      while (auto v = rx.try_recv()) {
        EXPECT_EQ(*v, expected);
        ++expected;
      }
      if (rx.ended()) co_return expected;
      t.expires_after(50us);  // often wins the race
      co_await (rx.wait_ready() || t.async_wait(asio::use_awaitable));
    }
  }(std::move(rx))));
  producer.join();
  EXPECT_EQ(received, kCount);
}

TEST(AsyncQueue, BoundedQueueReportsFull) {
  auto [tx, rx] = async_queue<int>(2);
  EXPECT_EQ(tx.try_push(1), PushResult::Ok);
  EXPECT_EQ(tx.try_push(2), PushResult::Ok);
  EXPECT_EQ(tx.try_push(3), PushResult::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_push(3), PushResult::Ok);
  rx.close();
  EXPECT_EQ(tx.try_push(4), PushResult::Closed);
}

TEST(Runtime, ShutdownDestroysSuspendedWaitsAndLaterWakeUpsAreHarmless) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto n = make_notify();
  auto [tx, rx] = async_queue<int>();
  auto started = std::make_shared<std::promise<void>>();
  auto started_f = started->get_future();
  {
    auto rt = Runtime::multi_thread(2);
    spawn_detached(rt->executor(),
                   [](std::shared_ptr<Notify> n, AsyncReceiver<int> rx, DestroyFlag flag,
                      std::shared_ptr<std::promise<void>> started) -> asio::awaitable<void> {
                     started->set_value();
                     co_await n->wait();
                     co_await rx.recv();
                   }(n, std::move(rx), DestroyFlag{destroyed}, started));
    started_f.wait();
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(*destroyed);
  }
  EXPECT_TRUE(*destroyed);
  n->notify_one();  // nobody waits any more: stored as a permit
  EXPECT_TRUE(n->try_take());
  EXPECT_FALSE(tx.push(1));  // the receiver went with the task
}

// Another thread keeps waking a task while its run time goes: a wake-up
// caught halfway when the run time shuts down must not reach the run time
// once it is gone (the sanitizer build sees it when it does).
TEST(Runtime, AWakeUpFromAnotherThreadNeverReachesARunTimeThatIsGone) {
  for (int round = 0; round < 300; ++round) {
    auto rt = Runtime::multi_thread(1);
    auto [tx, rx] = async_queue<int>();
    auto receiving = std::make_shared<std::promise<void>>();
    auto receiving_f = receiving->get_future();
    spawn_detached(rt->executor(),
                   [](AsyncReceiver<int> rx, std::shared_ptr<std::promise<void>> receiving) -> asio::awaitable<void> {
                     receiving->set_value();
                     // Back to the run time after each item, or the loop
                     // would never let it stop.
                     while (co_await rx.recv()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                   }(std::move(rx), receiving));
    receiving_f.wait();
    // Pushes until the receiver goes with the task.
    std::thread pusher([tx = std::move(tx)] {
      while (tx.push(1)) {
      }
    });
    rt.reset();
    pusher.join();
  }
}

TEST(Runtime, DetachedTaskFailureIsLoggedNotRethrown) {
  log::Capture cap;
  auto rt = Runtime::single_thread();
  spawn_detached(rt->executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("se rompió");
    co_return;
  }(), "prueba");
  spawn_detached(rt->executor(), []() -> asio::awaitable<Status> { co_return fail("salió mal"); }(), "prueba2");
  rt->block_on([]() -> asio::awaitable<void> { co_await sleep_for(1ms); }());
  EXPECT_TRUE(cap.contains({"tarea terminada por una excepción", "prueba", "se rompió"}));
  EXPECT_TRUE(cap.contains({"tarea terminada con error", "prueba2", "salió mal"}));
}

TEST(BlockingQueue, WaitsForValuesAndEndsWithTheLastSender) {
  auto [tx, rx] = blocking_queue<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.push(1);
    tx.push(2);
  });
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);  // producer's sender gone
  producer.join();
  EXPECT_TRUE(rx.ended());
}

TEST(BlockingQueue, TimeoutAndDroppedReceiver) {
  auto [tx, rx] = blocking_queue<int>();
  std::optional<int> out;
  EXPECT_EQ(rx.recv_for(1ms, out), RecvStatus::Timeout);
  tx.push(5);
  EXPECT_EQ(rx.recv_for(1ms, out), RecvStatus::Item);
  EXPECT_EQ(out, 5);
  auto copy = tx;
  tx.reset();
  EXPECT_EQ(rx.recv_for(1ms, out), RecvStatus::Timeout);  // a copy is still alive
  rx.close();
  EXPECT_FALSE(copy.push(6));
  EXPECT_FALSE(copy.is_open());
}

// Drains what the receiver holds now, in order.
std::vector<int> drain(BlockingReceiver<int>& rx) {
  std::vector<int> out;
  while (auto v = rx.try_recv()) out.push_back(*v);
  return out;
}

TEST(BlockingQueue, PushDroppingOldestKeepsTheNewestItemsWithinTheBounds) {
  struct Case {
    const char* name;
    BlockingQueueBounds<int> bounds;
    std::vector<int> pushed;
    std::vector<int> kept;
    size_t dropped_by_last;
  };
  const std::vector<Case> cases = {
      {"room left", {3, SIZE_MAX, {}}, {1, 2}, {1, 2}, 0},
      {"by count", {3, SIZE_MAX, {}}, {1, 2, 3, 4, 5, 6}, {4, 5, 6}, 1},
      // Each value costs itself: 9 makes room by dropping 2, 3 and 4.
      {"by cost", {10, 10, [](const int& v) { return static_cast<size_t>(v); }}, {2, 3, 4, 9}, {9}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = blocking_queue<int>(c.bounds);
    size_t dropped = 99;
    for (const int v : c.pushed) EXPECT_EQ(tx.push_dropping_oldest(v, &dropped), PushResult::Ok);
    EXPECT_EQ(dropped, c.dropped_by_last);
    EXPECT_EQ(drain(rx), c.kept);
  }
  // A value that could never fit takes nothing out.
  auto [tx, rx] = blocking_queue<int>(BlockingQueueBounds<int>{4, 5, [](const int& v) { return size_t(v); }});
  tx.push(1);
  EXPECT_EQ(tx.push_dropping_oldest(6), PushResult::Full);
  EXPECT_EQ(drain(rx), std::vector<int>{1});
  rx.close();
  EXPECT_EQ(tx.push_dropping_oldest(1), PushResult::Closed);
}

TEST(BlockingQueue, PushPastBoundsGoesBehindWhatAFullQueueHolds) {
  auto [tx, rx] = blocking_queue<int>(BlockingQueueBounds<int>{2, SIZE_MAX, {}});
  tx.push(1);
  tx.push(2);
  EXPECT_EQ(tx.try_push(3), PushResult::Full);
  EXPECT_EQ(tx.push_past_bounds(4), PushResult::Ok);
  EXPECT_EQ(drain(rx), (std::vector<int>{1, 2, 4}));
  rx.close();
  EXPECT_EQ(tx.push_past_bounds(5), PushResult::Closed);
}

}  // namespace
}  // namespace tarvo
