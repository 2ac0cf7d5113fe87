#pragma once
// The shared records of one session: video settings, send state and network
// statistics. Each session makes new ones (std::make_shared, every field at
// its initial value below) and hands shared references to the channel
// handlers, the input and video threads and the video tasks; nothing in them
// is ever reset.
//
// Locking: VideoSettings and NetStats each have one mutex `mu` that guards
// every one of their fields; a holder copies or updates a few fields and
// lets go at once, never holds two of these locks together and never waits
// on anything while holding one (with_lock below is the usual way in). The
// SendState counters are independent atomics read and written without a
// lock; only its wake-up monitor (wake_lock, input_pending, wake_cv) uses one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "core/async.h"

namespace tarvo {

// The codec labels of VideoSettings::codec.
inline constexpr std::string_view kCodecTiles = "tiles";
inline constexpr std::string_view kCodecH264Hw = "H.264 hw";

// Calls `f(record)` with the record's mutex held and returns what it returns.
template <class Record, class F>
auto with_lock(Record& record, F&& f) {
  std::lock_guard lock(record.mu);
  return f(record);
}

struct VideoSettings {
  mutable std::mutex mu;
  // Which path the video thread is on: kCodecTiles or kCodecH264Hw.
  std::string codec{kCodecTiles};
  // The monitor the viewer picked: -1 none (the primary one), else an index
  // into the monitor list.
  int32_t monitor = -1;
  // JPEG or encoder quality: the upper bound and the current value.
  uint8_t q_max = 60;
  uint8_t q = 60;
  // Frames per second: the upper bound and the current target.
  uint8_t fps_max = 30;
  uint8_t fps = 30;
  // Scale in percent of the monitor size: the upper bound and the current value.
  uint8_t scale_max = 100;
  uint8_t scale = 100;
  // The viewer reported that it decodes H.264.
  bool viewer_h264 = false;
};

struct SendState {
  // Bytes queued on the `video` channel and not yet sent.
  std::atomic<uint64_t> buffered{0};
  // Running average size of the frames handed to the channel (0: no frame yet).
  std::atomic<uint64_t> avg_frame{0};
  // Total bytes handed to the channel; only grows.
  std::atomic<uint64_t> bytes_sent{0};
  // Milliseconds the video thread waited on back-pressure since the last
  // sample (taken with an exchange against 0).
  std::atomic<uint32_t> blocked_ms{0};
  // Sequence number of the last frame handed to the channel.
  std::atomic<uint32_t> last_seq{0};
  // Milliseconds since process start at which the last big frame was handed
  // to the channel.
  std::atomic<uint32_t> big_frame_ms{0};

  // Woken by the video channel's sender after each message it handed over,
  // and when it ends: only a send raises the channel's buffered amount, so
  // the adaptation samples it every period while something is buffered and
  // otherwise rests until this or its next decision.
  std::shared_ptr<Notify> sent = make_notify();

  // The wake-up monitor between the input thread and the video thread.
  std::condition_variable wake_cv;
  std::mutex wake_lock;  // guards input_pending
  // An input event was injected since the video thread last looked.
  bool input_pending = false;

  // The input thread, after each event: sets input_pending under the lock,
  // lets the lock go, then wakes one waiter.
  void signal_input() {
    {
      std::lock_guard lock(wake_lock);
      input_pending = true;
    }
    wake_cv.notify_one();
  }

  // The video thread's pacing wait: until input_pending is set or `deadline`
  // passes, then takes and clears the flag; true when it was set.
  bool wait_input_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(wake_lock);
    wake_cv.wait_until(lock, deadline, [&] { return input_pending; });
    const bool was = input_pending;
    input_pending = false;
    return was;
  }
};

struct NetStats {
  // The most round-trip samples rtt_window keeps.
  static constexpr size_t kRttWindowMax = 60;

  mutable std::mutex mu;
  // Round-trip samples in milliseconds, oldest first, at most kRttWindowMax.
  std::deque<double> rtt_window;
  // The viewer's receive rate in bits per second, from its reports.
  double recv_bps = 0;
  // The most recent round-trip time in milliseconds.
  double last_rtt_ms = 0;
  // The `video` channel's buffered amount as last sampled.
  uint64_t buffered = 0;
  // Smoothed send rate in bits per second.
  double send_bps = 0;
  // The last frame sequence number the viewer reported as received.
  uint32_t acked_seq = 0;

  // Appends a sample to rtt_window and drops the oldest ones beyond
  // kRttWindowMax. Call with `mu` held.
  void append_rtt_sample(double ms) {
    rtt_window.push_back(ms);
    while (rtt_window.size() > kRttWindowMax) rtt_window.pop_front();
  }
};

}  // namespace tarvo
