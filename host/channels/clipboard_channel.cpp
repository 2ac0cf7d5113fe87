#include "host/channels/clipboard_channel.h"

// GCC 12 pairs the coroutine frames' aligned operator new with the sized
// operator delete of asio's awaitable frames and warns; the two match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <system_error>

#include "base/log.h"
#include "base/thread.h"
#include "platform/x11/x11_clipboard.h"

namespace tarvo {

std::pair<BlockingSender<ClipboardPayload>, BlockingReceiver<ClipboardPayload>> clipboard_incoming_queue() {
  return blocking_queue<ClipboardPayload>(BlockingQueueBounds<ClipboardPayload>{.max_items = kClipboardIncomingMaxItems});
}

namespace {

void warn_dropped(const ClipboardHandler& handler) {
  auto left_out = handler.drops ? handler.drops->admit() : std::optional<uint64_t>(0);
  if (!left_out) return;
  log::warn(kSessionHostTarget, kClipboardQueueFullLog,
            {{"max", kClipboardIncomingMaxItems}, {"suprimidos", *left_out}});
}

}  // namespace

void on_clipboard_message(const ClipboardHandler& handler, ByteView message) {
  if (!handler.authenticated->load()) return;
  auto msg = decode_clipboard_msg(message);
  if (!msg) return;
  std::optional<ClipboardPayload> item;
  {
    std::lock_guard lock(handler.assembly->mu);
    item = reassemble_clipboard(handler.assembly->assembly, std::move(*msg));
  }
  if (!item) return;
  if (const auto* text = item->get_if<ClipboardPayload::Text>()) {
    log::info(kSessionHostTarget, "portapapeles recibido del viewer", {{"len", text->text.size()}});
  } else {
    const auto& image = std::get<ClipboardPayload::Image>(item->value);
    log::info(kSessionHostTarget, "imagen de portapapeles recibida del viewer",
              {{"w", image.width}, {"h", image.height}});
  }
  // Only the newest content matters to the user: a worker that is behind
  // loses the oldest items it has not applied yet, never this one. Closed
  // when the worker has ended: the item then goes nowhere, silently.
  size_t dropped = 0;
  if (handler.incoming.push_dropping_oldest(std::move(*item), &dropped) == PushResult::Ok && dropped > 0) {
    warn_dropped(handler);
  }
}

namespace {

// Waits while the channel holds more than kClipboardSendHighWater unsent.
asio::awaitable<void> wait_for_room(const ChannelPort& channel) {
  if (!channel.buffered_amount) co_return;
  while (channel.buffered_amount() > kClipboardSendHighWater && channel.is_open()) {
    co_await sleep_for(kClipboardDrainPoll);
  }
}

}  // namespace

asio::awaitable<void> clipboard_out_task(AsyncReceiver<ClipboardPayload> outgoing, ChannelPort channel) {
  uint32_t number = 0;
  while (auto item = co_await outgoing.recv()) {
    ++number;  // every item takes a number, texts too
    auto messages = split_clipboard_payload(*item, number);
    const size_t max = channel.max_message_size ? channel.max_message_size() : SIZE_MAX;
    if (auto broken = clipboard_send_limit_broken(*item, messages, max)) {
      log::warn(kSessionHostTarget, "portapapeles demasiado grande para el canal: no se sincroniza",
                {{"bytes", broken->size}, {"max", broken->max}});
      continue;
    }
    for (const auto& m : messages) {
      co_await wait_for_room(channel);
      if (!channel.send(encode_clipboard_msg(m))) co_return;  // the worker ends at its next send
    }
  }
}

void serve_clipboard_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                             const asio::any_io_executor& ex, ClipboardWorkerOptions worker) {
  auto [incoming_tx, incoming_rx] = clipboard_incoming_queue();
  auto [outgoing_tx, outgoing_rx] = async_queue<ClipboardPayload>();
  if (!worker.clipboard) worker.clipboard = default_clipboard_factory();
  try {
    // Never joined: it ends through its queues when the channel goes.
    spawn_thread("clipboard_worker", [rx = std::move(incoming_rx), tx = std::move(outgoing_tx),
                                      authenticated = ctx.authenticated, worker = std::move(worker)]() mutable {
      clipboard_worker(std::move(rx), std::move(tx), std::move(authenticated), std::move(worker));
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(kSessionHostTarget, "no se pudo iniciar el hilo del portapapeles", {{"error", e.what()}});
    return;
  }
  ClipboardHandler handler{std::move(incoming_tx), ctx.authenticated, std::make_shared<SharedClipboardAssembly>(),
                           std::make_shared<LogThrottle>(kClipboardDropLogInterval)};
  serve_channel(ex, channel, "on_clipboard_message", {},
                [handler = std::move(handler)](ByteView data) { on_clipboard_message(handler, data); },
                ctx.channel_budget);
  spawn_detached(asio::make_strand(base_executor(ex)), clipboard_out_task(std::move(outgoing_rx), channel_port(channel)),
                 "clipboard_out_task");
}

}  // namespace tarvo
