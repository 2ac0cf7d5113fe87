#include "host/channels/chat_channel.h"

// GCC 12 pairs the coroutine frames' aligned operator new with the sized
// operator delete of asio's awaitable frames and warns; the two match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "base/log.h"
#include "host/session_base/chat_lists.h"

namespace tarvo {

void on_chat_message(const SharedFlag& authenticated, ByteView message) {
  if (!authenticated->load()) return;
  auto text = decode_chat_text(message);
  if (!text) return;
  log::info(kSessionHostTarget, "chat recibido del técnico", {{"len", text->size()}});
  receive_chat_text(std::move(*text));
}

namespace {

bool channel_closed(const ChannelPort& channel) {
  return channel.is_closed ? channel.is_closed() : !channel.is_open();
}

// Sends the texts in order; false when a send failed, the texts from that
// one on having gone back to chat_outbox.
bool send_chat_texts(const ChannelPort& channel, std::vector<std::string> texts) {
  const size_t max = channel.max_message_size ? channel.max_message_size() : SIZE_MAX;
  for (size_t i = 0; i < texts.size(); ++i) {
    Bytes message = encode_chat_text(texts[i]);
    if (message.size() > max) {
      log::warn(kSessionHostTarget, "texto de chat demasiado largo para el canal: no se envía",
                {{"bytes", message.size()}, {"max", max}});
      continue;
    }
    if (!channel.send(message)) {
      chat_outbox().put_back(std::vector<std::string>(std::make_move_iterator(texts.begin() + i),
                                                      std::make_move_iterator(texts.end())));
      return false;
    }
  }
  return true;
}

}  // namespace

asio::awaitable<void> chat_out_task(ChannelPort channel, SharedFlag authenticated,
                                    std::chrono::steady_clock::duration period) {
  while (!channel_closed(channel)) {
    if (authenticated->load() && !send_chat_texts(channel, chat_outbox().take_all())) co_return;
    co_await sleep_for(period);
  }
}

void serve_chat_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                        const asio::any_io_executor& ex, std::chrono::steady_clock::duration period) {
  serve_channel(ex, channel, "on_chat_message", {},
                [authenticated = ctx.authenticated](ByteView data) { on_chat_message(authenticated, data); },
                ctx.channel_budget);
  spawn_detached(asio::make_strand(base_executor(ex)), chat_out_task(channel_port(channel), ctx.authenticated, period),
                 "chat_out_task");
}

}  // namespace tarvo
