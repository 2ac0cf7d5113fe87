#pragma once
// The `clipboard` data channel: the viewer's texts and image chunks to the
// session's clipboard thread, and what that thread reads from the local
// clipboard back to the viewer.
//
//   viewer --ClipboardMsg--> on_clipboard_message --reassembled item--> clipboard_worker (OS thread)
//   viewer <--ClipboardMsg-- clipboard_out_task <--local item-- clipboard_worker
//
// The handler and the outgoing task run on the asynchronous run time and
// never wait on the worker. The queue to the worker holds a few items only:
// a viewer can send large images faster than the worker applies them, and
// only the newest clipboard content matters to the user, so a new item that
// finds it full takes the place of the oldest waiting one, which is dropped
// (with a throttled warning). An item whose worker
// has ended is dropped silently.
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/log_throttle.h"
#include "core/async.h"
#include "core/clipboard_chunks.h"
#include "core/clipboard_sync.h"
#include "host/session_base/serve_channel.h"
#include "host/session_base/session_context.h"
#include "platform/clipboard.h"

namespace tarvo {

// The channel's reassembly state behind its lock.
struct SharedClipboardAssembly {
  std::mutex mu;
  ClipboardAssembly assembly;
};

// Items waiting for the worker at most; with images of up to
// kClipboardMaxImageBytes that bounds what one channel holds.
inline constexpr size_t kClipboardIncomingMaxItems = 4;
inline constexpr std::chrono::seconds kClipboardDropLogInterval{3};
inline constexpr std::string_view kClipboardQueueFullLog =
    "portapapeles remoto: demasiados elementos pendientes, se descarta";

// The handler-to-worker queue, bounded by kClipboardIncomingMaxItems.
std::pair<BlockingSender<ClipboardPayload>, BlockingReceiver<ClipboardPayload>> clipboard_incoming_queue();

struct ClipboardHandler {
  BlockingSender<ClipboardPayload> incoming;  // to the worker
  SharedFlag authenticated;
  std::shared_ptr<SharedClipboardAssembly> assembly;
  // Paces the warnings of items dropped on a full queue; none: each is warned.
  std::shared_ptr<LogThrottle> drops;
};

// One received message (binary or text alike): dropped until the session is
// authenticated and when it does not decode; otherwise reassembled, and a
// finished item is logged (target tarvo_host::session_host) and handed to
// the worker. When the worker's queue is full its oldest item is dropped to
// make room and kClipboardQueueFullLog is warned (fields `max`, `suprimidos`), at most once
// per interval of `drops`.
void on_clipboard_message(const ClipboardHandler& handler, ByteView message);

// Outgoing messages wait while this much is queued on the channel, so that a
// large image never overruns the stack's send buffer (a refused send would
// end the task for the rest of the session).
inline constexpr uint64_t kClipboardSendHighWater = uint64_t{1} << 20;
inline constexpr std::chrono::milliseconds kClipboardDrainPoll{10};

// Numbers each item (1, 2, 3, ..., texts included), cuts it into messages and
// sends them in order. An item that cannot reach the viewer whole (a text
// over the viewer's limit, a message over the channel's maximum size) is
// skipped with a warning; the first failed send ends the task, and so does
// the end of the worker.
asio::awaitable<void> clipboard_out_task(AsyncReceiver<ClipboardPayload> outgoing, ChannelPort channel);

// The set-up of a `clipboard` channel with the clipboard permission: the two
// queues, the worker thread, the reassembly state with the message handler,
// and the outgoing task; the worker runs with `worker` (an empty clipboard
// factory: the system clipboard). When the worker thread cannot be started
// the channel gets nothing (logged) and the session goes on.
void serve_clipboard_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                             const asio::any_io_executor& ex, ClipboardWorkerOptions worker);

}  // namespace tarvo
