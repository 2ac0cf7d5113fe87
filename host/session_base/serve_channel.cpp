/*
 * Moves a channel's events from the stack's thread to a coroutine of the channel's own.
 * serve_channel starts channel_pump on a fresh strand, then installs handlers that push into its
 * queue. A message passes admit first, then reserves its size from the ChannelBudget, and that
 * reservation travels inside the event until the pump has handled it. The handlers keep the
 * sending ends, so the pump ends once they are released and the queue is drained.
 */
#include "host/session_base/serve_channel.h"

// GCC 12 pairs the coroutine frames' aligned operator new with the sized
// operator delete of asio's awaitable frames and warns; the two match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/log.h"
#include "host/session_base/session_context.h"

namespace tarvo {

ChannelBudget::ChannelBudget(size_t max_channels, size_t max_pending_bytes)
    : max_channels_(max_channels), max_pending_(max_pending_bytes), warnings_(std::chrono::seconds(3)) {}

bool ChannelBudget::admit_channel() {
  size_t cur = open_.load();
  // A failed exchange reloads cur, so the bound is checked again against the fresh count and
  // callers racing for the last place cannot both get it.
  do {
    if (cur >= max_channels_) return false;
  } while (!open_.compare_exchange_weak(cur, cur + 1));
  return true;
}

void ChannelBudget::channel_closed() {
  size_t cur = open_.load();
  // Stops at zero: a close without a matching admit would otherwise wrap the unsigned count and
  // make admit_channel refuse from then on.
  while (cur > 0 && !open_.compare_exchange_weak(cur, cur - 1)) {
  }
}

std::optional<ChannelBudget::Reservation> ChannelBudget::reserve(size_t bytes) {
  size_t cur = pending_.load();
  do {
    // Compares with the room left rather than adding, which could overflow. With a bound of
    // 4194304 and 4194000 bytes waiting, 304 more fit and 305 are refused.
    if (bytes > max_pending_ - std::min(cur, max_pending_)) {
      if (auto left_out = warnings_.admit()) {
        log::warn(kSessionHostTarget, kPendingFullLog, {{"max_bytes", max_pending_}, {"suprimidos", *left_out}});
      }
      return std::nullopt;
    }
  } while (!pending_.compare_exchange_weak(cur, cur + bytes));
  // The token shares ownership of the budget, so the bytes can still be given back after the
  // session has let go of it. This requires the budget itself to be held by a shared_ptr.
  return Reservation(shared_from_this(), bytes);
}

ChannelBudget::Reservation& ChannelBudget::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // Gives back the bytes held so far; overwriting them would leave them counted for good.
    reset();
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void ChannelBudget::Reservation::reset() {
  if (budget_) budget_->pending_.fetch_sub(bytes_);
  budget_.reset();
  bytes_ = 0;
}

asio::any_io_executor base_executor(asio::any_io_executor ex) {
  // Loops because strands may be nested, and either of two strand types may wrap the executor.
  for (;;) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (auto* s2 = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = s2->get_inner_executor();
    } else {
      return ex;
    }
  }
}

ChannelPort channel_port(const std::shared_ptr<rtc::DataChannel>& channel) {
  ChannelPort port;
  port.send = [channel](ByteView data) { return channel->send(data); };
  port.is_open = [channel] { return channel->ready_state() == rtc::ReadyState::Open; };
  port.is_closed = [channel] { return channel->ready_state() == rtc::ReadyState::Closed; };
  port.buffered_amount = [channel] { return channel->buffered_amount(); };
  port.max_message_size = [channel] { return channel->max_message_size(); };
  return port;
}

void discard_messages(const std::shared_ptr<rtc::DataChannel>& channel) {
  channel->set_on_message([](std::vector<uint8_t>, bool) {});
}

namespace {

struct ChannelEvent {
  bool open = false;
  bool lost = false;  // messages were dropped for the budget before this point
  Bytes data;
  ChannelBudget::Reservation held;  // the bytes of `data`, while it waits
};

// Holds the channel while it serves it: the stack drops the handlers of a
// channel nobody holds.
asio::awaitable<void> channel_pump(AsyncReceiver<ChannelEvent> events, std::shared_ptr<rtc::DataChannel> channel,
                                   asio::any_io_executor strand,
                                   std::function<void(const asio::any_io_executor&)> on_open,
                                   std::function<void(ByteView)> on_message, std::function<void()> on_lost,
                                   std::shared_ptr<std::atomic<bool>> lost_queued) {
  while (auto ev = co_await events.recv()) {
    if (ev->open) {
      if (on_open) on_open(strand);
    } else if (ev->lost) {
      // Cleared before the callback, so that a message dropped while on_lost runs queues a new
      // notice.
      lost_queued->store(false);
      if (on_lost) on_lost();
    } else if (on_message) {
      on_message(ev->data);
    }
    // The event, and with it its share of the budget, goes here.
  }
}

}  // namespace

void serve_channel(const asio::any_io_executor& ex, const std::shared_ptr<rtc::DataChannel>& channel,
                   std::string task_name, std::function<void(const asio::any_io_executor& strand)> on_open,
                   std::function<void(ByteView)> on_message, std::shared_ptr<ChannelBudget> budget,
                   std::function<void()> on_lost, std::function<bool()> admit) {
  auto [tx, rx] = async_queue<ChannelEvent>();
  asio::any_io_executor strand = asio::make_strand(base_executor(ex));
  const bool wants_open = static_cast<bool>(on_open);
  const bool wants_messages = static_cast<bool>(on_message);
  const bool wants_losses = static_cast<bool>(on_lost);
  // At most one loss notice waits at a time, however many messages go.
  auto lost_queued = std::make_shared<std::atomic<bool>>(false);
  // Events that arrive before the pump first runs wait in the queue.
  spawn_detached(strand,
                 channel_pump(std::move(rx), channel, strand, std::move(on_open), std::move(on_message),
                              std::move(on_lost), lost_queued),
                 std::move(task_name));
  if (wants_open) channel->set_on_open([tx] { tx.push(ChannelEvent{true, false, {}, {}}); });
  if (!wants_messages) {
    discard_messages(channel);
    return;
  }
  channel->set_on_message([tx, budget, wants_losses, lost_queued, admit = std::move(admit)](std::vector<uint8_t> data,
                                                                                           bool) {
    if (admit && !admit()) return;
    ChannelEvent ev{false, false, std::move(data), {}};
    if (budget) {
      auto held = budget->reserve(ev.data.size());
      if (!held) {
        // Only the drop that flips the flag queues a notice. The notice reserves nothing, so a
        // full budget cannot keep it out.
        if (wants_losses && !lost_queued->exchange(true)) tx.push(ChannelEvent{false, true, {}, {}});
        return;
      }
      ev.held = std::move(*held);
    }
    tx.push(std::move(ev));
  });
}

}  // namespace tarvo
