#pragma once
// Cutting clipboard items into ClipboardMsg messages and gluing incoming ones
// back together. Pure: no I/O, no log, no lock of their own.
//
// A text travels whole as one Text message. An image travels as its PNG file
// cut into chunks of kClipboardChunkBytes (the last one shorter), all with
// the image's number, the chunk count and the image's size. Chunks of one
// image may arrive in any order; only the most recent image number is
// assembled at a time.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/clipboard_payload.h"
#include "proto/clipboard_msg.h"

namespace tarvo {

// The reassembly state of one clipboard channel (kept behind a mutex by the
// channel's message handler). While `current_id` is present, `parts` has
// n >= 1 slots, `received_count` < n and `received_bytes` <=
// kClipboardMaxImageBytes.
struct ClipboardAssembly {
  std::vector<std::optional<Bytes>> parts;  // one slot per chunk position
  std::optional<uint32_t> current_id;       // the image being assembled
  uint64_t received_bytes = 0;              // the bytes of the chunks stored
  uint32_t width = 0;                       // of the chunk that started the image
  uint32_t height = 0;
  uint16_t received_count = 0;  // filled slots

  // No image in progress; every stored chunk released.
  void reset();
};

// The messages that carry `payload`, in sending order; images numbered `id`.
// An empty PNG file gives no message.
std::vector<ClipboardMsg> split_clipboard_payload(ClipboardPayload payload, uint32_t id);

// Takes one incoming message: yields a text at once (unless it is longer than
// kClipboardMaxTextBytes), an image when its last missing chunk arrives, and
// nothing otherwise. A chunk announcing more than kClipboardMaxChunks chunks,
// carrying more than kClipboardChunkBytes, or taking the image past
// kClipboardMaxImageBytes discards the image in progress.
std::optional<ClipboardPayload> reassemble_clipboard(ClipboardAssembly& assembly, ClipboardMsg message);

// A limit an outgoing item breaks on its way to the viewer: `size` bytes
// where at most `max` go.
struct ClipboardSendLimit {
  uint64_t size = 0;
  uint64_t max = 0;
  bool operator==(const ClipboardSendLimit&) const = default;
};
// The first limit that `item` (cut into `messages`) breaks: a text longer
// than the viewer takes in, or a message longer than the channel carries
// (`max_message_size`); none when it can be sent.
std::optional<ClipboardSendLimit> clipboard_send_limit_broken(const ClipboardPayload& item,
                                                              const std::vector<ClipboardMsg>& messages,
                                                              size_t max_message_size);

}  // namespace tarvo
