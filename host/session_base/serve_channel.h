#pragma once
// How a session serves a data channel.
//
// The stack calls every channel handler on its signalling thread, where
// nothing may block or call back into the stack's blocking operations. So
// each served channel gets one task on a strand of its own: the channel's
// handlers only push its open and message events onto that task's queue, and
// the task handles them on the run time, one at a time and in arrival order.
// The stack releases a channel's handlers once the channel has closed, which
// ends the queue and with it the task.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log_throttle.h"
#include "core/async.h"
#include "proto/binary.h"
#include "rtc/rtc.h"

namespace tarvo {

// What the channel handlers need of a data channel; made from a real channel
// by channel_port and faked in tests.
struct ChannelPort {
  // One binary message; false when it was not queued.
  std::function<bool(ByteView)> send;
  // The channel's ready state is open.
  std::function<bool()> is_open;
  // The channel has reached the closed state (a closing one has not yet);
  // empty: !is_open().
  std::function<bool()> is_closed{};
  // Bytes queued on the channel and not yet sent; empty: 0.
  std::function<uint64_t()> buffered_amount{};
  // The largest message the channel sends; empty: no limit of its own.
  std::function<size_t()> max_message_size{};
};

// The port of a real channel (its send and ready state).
ChannelPort channel_port(const std::shared_ptr<rtc::DataChannel>& channel);

// What one session's data channels may hold, whatever the viewer sends and
// whether or not it has authenticated: how many channels are open at once,
// and how many received bytes wait, queued and not yet handled, on the
// channels the host serves. Safe from any thread.
inline constexpr size_t kMaxSessionChannels = 32;
inline constexpr size_t kMaxPendingChannelBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kTooManyChannelsLog = "demasiados DataChannels en esta sesión: se cierra el canal";
inline constexpr std::string_view kPendingFullLog =
    "demasiados datos sin procesar en los DataChannels: se descartan mensajes";

class ChannelBudget : public std::enable_shared_from_this<ChannelBudget> {
 public:
  ChannelBudget(size_t max_channels = kMaxSessionChannels, size_t max_pending_bytes = kMaxPendingChannelBytes);

  // Room for one more open channel; false (nothing taken) beyond the bound.
  bool admit_channel();
  void channel_closed();

  // Room for `bytes` more waiting bytes, given back when the returned token
  // goes; none (a throttled WARN logged) when there is no room: the message
  // is then dropped.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(std::shared_ptr<ChannelBudget> budget, size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    Reservation(Reservation&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Reservation& operator=(Reservation&& o) noexcept;
    ~Reservation() { reset(); }
    void reset();

   private:
    std::shared_ptr<ChannelBudget> budget_;
    size_t bytes_ = 0;
  };
  std::optional<Reservation> reserve(size_t bytes);
  size_t pending_bytes() const { return pending_.load(); }

  size_t max_channels() const { return max_channels_; }

 private:
  const size_t max_channels_;
  const size_t max_pending_;
  std::atomic<size_t> open_{0};
  std::atomic<size_t> pending_{0};
  LogThrottle warnings_;
};

// The executor under any strands of `ex`: tasks that need a strand of their
// own make it from this one instead of nesting it in the caller's strand.
asio::any_io_executor base_executor(asio::any_io_executor ex);

// Installs a message handler that drops what arrives as it comes.
void discard_messages(const std::shared_ptr<rtc::DataChannel>& channel);

// Forwards the channel's open event and messages, in the order the stack
// reports them, to one task on a new strand of `ex`, which calls `on_open`
// (with that strand) and `on_message` one at a time; either may be empty
// (without `on_message` what arrives is discarded as it comes). Each message
// waiting for the task holds its bytes of `budget`; one that finds no room
// is dropped; `on_lost` (when given) is then called on the task, in the
// place of the dropped messages in the order, once for each run of them, so
// that a handler whose messages depend on each other can tell. `admit`
// (when given) is asked on the stack's thread as each message arrives, and a
// message it refuses is discarded there, before it takes any budget: one
// thread reports every channel's messages in the order they arrived, so a
// decision on state that another channel's task changes (the session's
// authentication) is taken in that order, not in the order the strands
// happen to run. The task ends once the channel has closed.
void serve_channel(const asio::any_io_executor& ex, const std::shared_ptr<rtc::DataChannel>& channel,
                   std::string task_name, std::function<void(const asio::any_io_executor& strand)> on_open,
                   std::function<void(ByteView)> on_message, std::shared_ptr<ChannelBudget> budget = nullptr,
                   std::function<void()> on_lost = {}, std::function<bool()> admit = {});

}  // namespace tarvo
