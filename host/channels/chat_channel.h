#pragma once
// The `chat` data channel: texts between the technician and the person at
// the host, through the process-wide chat_inbox, chat_outbox and chat_active
// (host/session/session_state.h) that the support window reads and fills.
#include <chrono>
#include <memory>

#include "core/async.h"
#include "host/session_base/serve_channel.h"
#include "host/session_base/session_context.h"

namespace tarvo {

// One received message (binary or text alike): dropped until the session is
// authenticated and when it does not decode as one text; otherwise logged
// (its length only) and stored with receive_chat_text.
void on_chat_message(const SharedFlag& authenticated, ByteView message);

// Until the channel has closed: every `period` (the first pass at once),
// once the session is authenticated, takes the whole of chat_outbox and
// sends the texts in order. A text larger than the channel carries is
// dropped with a warning; when a send fails, the texts not sent go back to
// the head of chat_outbox (for a later channel) and the task ends.
asio::awaitable<void> chat_out_task(ChannelPort channel, SharedFlag authenticated,
                                    std::chrono::steady_clock::duration period = std::chrono::milliseconds(250));

// The set-up of a `chat` channel with the chat permission: the message
// handler and the outgoing task.
void serve_chat_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                        const asio::any_io_executor& ex, std::chrono::steady_clock::duration period);

}  // namespace tarvo
