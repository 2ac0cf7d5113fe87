#pragma once
// A data channel for the channel handlers' tests: records what is sent,
// refuses sends on demand, and reports a ready state, a buffered amount and
// a maximum message size that the test sets. Plus a run time to run the
// handlers' tasks on.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/async.h"
#include "host/channels/config_channel.h"
#include "host/session_base/serve_channel.h"

namespace tarvo::test {

struct FakeChannel {
  std::mutex mu;
  std::vector<Bytes> sent;
  std::atomic<bool> open{true};
  std::atomic<bool> closed{false};
  std::atomic<bool> refuse_sends{false};
  std::atomic<uint64_t> buffered{0};
  std::atomic<size_t> buffered_reads{0};
  std::atomic<size_t> closed_reads{0};
  std::atomic<size_t> max_message{262144};

  ChannelPort port() {
    ChannelPort p;
    p.send = [this](ByteView b) {
      if (refuse_sends) return false;
      std::lock_guard lock(mu);
      sent.emplace_back(b.begin(), b.end());
      return true;
    };
    p.is_open = [this] { return open.load(); };
    p.is_closed = [this] {
      ++closed_reads;
      return closed.load();
    };
    p.buffered_amount = [this] {
      ++buffered_reads;
      return buffered.load();
    };
    p.max_message_size = [this] { return max_message.load(); };
    return p;
  }
  std::vector<Bytes> messages() {
    std::lock_guard lock(mu);
    return sent;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  void close() {
    open = false;
    closed = true;
  }
};

// A task on a run time of its own, with a flag that tells when it has ended.
struct TaskRig {
  std::unique_ptr<Runtime> rt = Runtime::multi_thread(1);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  void spawn(asio::awaitable<void> task) {
    spawn_detached(rt->executor(), run(std::move(task), ended), "prueba");
  }

 private:
  static asio::awaitable<void> run(asio::awaitable<void> task, std::shared_ptr<std::atomic<bool>> ended) {
    co_await std::move(task);
    ended->store(true);
  }
};

}  // namespace tarvo::test
