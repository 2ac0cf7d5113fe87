#include "host/channels/control_channel.h"

#include <variant>

#include "base/log.h"
#include "base/log_throttle.h"
#include "host/session_base/serve_channel.h"

namespace tarvo {
namespace {

// Process-wide: one session runs at a time, and a line per interval is
// plenty whichever session floods.
LogThrottle& queue_full_throttle() {
  static LogThrottle throttle(kInputDropLogInterval);
  return throttle;
}

LogThrottle& long_text_throttle() {
  static LogThrottle throttle(kInputDropLogInterval);
  return throttle;
}

}  // namespace

void on_control_message(ByteView data, const BlockingSender<InputEvent>& input_tx,
                        const std::atomic<bool>& authenticated, uint8_t control_cap) {
  if (!authenticated.load() || control_cap != 1) return;
  auto msg = decode_input_msg(data);
  if (!msg) return;
  if (const size_t bytes = input_text_bytes(*msg); bytes > kMaxInputTextBytes) {
    if (auto left_out = long_text_throttle().admit()) {
      log::warn(kInputLogTarget, kInputTextTooLongLog,
                {{"bytes", bytes}, {"max", kMaxInputTextBytes}, {"suprimidos", *left_out}});
    }
    return;
  }
  // Closed when the input thread has ended; the event then goes nowhere.
  if (input_tx.try_push(InputEvent(std::move(*msg))) == PushResult::Full) {
    if (auto left_out = queue_full_throttle().admit()) {
      log::warn(kInputLogTarget, kInputQueueFullLog,
                {{"max_eventos", kInputQueueMaxEvents}, {"max_bytes", kInputQueueMaxTextBytes},
                 {"suprimidos", *left_out}});
    }
  }
}

void serve_control_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                           const asio::any_io_executor& ex) {
  // Input that arrived before the authentication completed is dropped even
  // when its handler runs after it: the decision is taken on arrival.
  auto admit = [authenticated = ctx.authenticated, cap = ctx.caps.control] {
    return cap == 1 && authenticated->load();
  };
  serve_channel(ex, channel, "control", {},
                [input_tx = ctx.input_tx, authenticated = ctx.authenticated, cap = ctx.caps.control](ByteView data) {
                  on_control_message(data, input_tx, *authenticated, cap);
                },
                ctx.channel_budget, {}, std::move(admit));
  // Whoever closes it (the viewer, the end of its connection, the session),
  // what its input holds pressed is let go once what it sent is injected.
  channel->add_close_watcher([input_tx = ctx.input_tx] { release_held_input(input_tx); });
}

}  // namespace tarvo
