/*
 * Spreads a batch over the calling thread and helpers: run_all publishes the jobs under mu_, and
 * each thread claims an index under the lock but runs the job unlocked. The caller works too, so a
 * batch finishes even with no helpers.
 */
#include "host/video/tile_workers.h"

#include <system_error>

#include "base/thread.h"

namespace tarvo {

TileWorkerPool::TileWorkerPool(size_t helpers) : helpers_wanted_(helpers) {}

TileWorkerPool::~TileWorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& t : helpers_) t.join();
}

void TileWorkerPool::start_helpers() {
  // Set before spawning, so a failed start is not retried on later batches.
  started_ = true;
  for (size_t i = 0; i < helpers_wanted_; ++i) {
    try {
      helpers_.push_back(spawn_thread("tarvo-jpeg", [this] { helper_loop(); }));
    } catch (const std::system_error&) {
      // No more threads to be had: the ones there are (and the caller) do it.
      break;
    }
  }
}

void TileWorkerPool::run_all(std::span<const std::function<void()>> jobs) {
  if (jobs.empty()) return;
  if (!started_) start_helpers();
  std::unique_lock lock(mu_);
  jobs_ = jobs;
  next_job_ = 0;
  unfinished_ = jobs.size();
  work_ready_.notify_all();
  work_on_batch(lock);
  // With 5 jobs, next_job_ can be 5 while helpers still run 2: unfinished_ is what counts.
  batch_done_.wait(lock, [this] { return unfinished_ == 0; });
  jobs_ = {};
}

void TileWorkerPool::work_on_batch(std::unique_lock<std::mutex>& lock) {
  static const std::string location = panic_location(std::source_location::current());
  while (next_job_ < jobs_.size()) {
    // Usable unlocked: run_all keeps the span until this job is counted off.
    const std::function<void()>& job = jobs_[next_job_++];
    lock.unlock();
    thread_detail::run_guarded(current_thread_name(), location, job);
    lock.lock();
    if (--unfinished_ == 0) batch_done_.notify_one();
  }
}

void TileWorkerPool::helper_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || next_job_ < jobs_.size(); });
    if (stopping_) return;
    work_on_batch(lock);
  }
}

}  // namespace tarvo
