#pragma once
// The threads that share a tick's JPEG work, kept for the life of their
// video thread. Starting threads for every tick cost more than the encoding
// of a small change, and each new thread built its own compressor again.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace tarvo {

class TileWorkerPool {
 public:
  // Up to `helpers` threads, started the first time a batch needs them.
  explicit TileWorkerPool(size_t helpers);
  ~TileWorkerPool();
  TileWorkerPool(const TileWorkerPool&) = delete;
  TileWorkerPool& operator=(const TileWorkerPool&) = delete;

  // Runs every job once, spread over the calling thread and the pool's, and
  // returns when all have ended. A job that throws is reported through the
  // panic hook and counts as ended; the caller sees what it left undone.
  // Jobs are run one batch at a time: the pool serves one video thread.
  void run_all(std::span<const std::function<void()>> jobs);

 private:
  void start_helpers();
  void helper_loop();
  // Takes and runs jobs of the current batch until none is left.
  void work_on_batch(std::unique_lock<std::mutex>& lock);

  const size_t helpers_wanted_;
  std::mutex mu_;
  std::condition_variable work_ready_;
  std::condition_variable batch_done_;
  std::span<const std::function<void()>> jobs_;  // guarded by mu_
  size_t next_job_ = 0;                          // guarded by mu_
  size_t unfinished_ = 0;                        // guarded by mu_
  bool stopping_ = false;                        // guarded by mu_
  bool started_ = false;                         // run_all's thread only
  std::vector<std::thread> helpers_;
};

}  // namespace tarvo
