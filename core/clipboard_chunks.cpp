/*
 * Cuts an outgoing clipboard item into messages, rebuilds incoming ones and checks outgoing sizes.
 * Incoming image chunks pass through take_chunk, which keeps its progress in the caller's
 * ClipboardAssembly between calls and hands over to finish_image once the slots are full. Texts
 * bypass that state, so one may arrive between two chunks without disturbing the image.
 */
#include "core/clipboard_chunks.h"

#include <algorithm>

namespace tarvo {

// Width and height keep their old values; start_image overwrites them before they are read again.
void ClipboardAssembly::reset() {
  parts.clear();
  current_id.reset();
  received_bytes = 0;
  received_count = 0;
}

std::vector<ClipboardMsg> split_clipboard_payload(ClipboardPayload payload, uint32_t id) {
  std::vector<ClipboardMsg> out;
  if (auto* text = payload.get_if<ClipboardPayload::Text>()) {
    out.emplace_back(ClipboardMsg::Text{std::move(text->text)});
    return out;
  }
  const auto& image = std::get<ClipboardPayload::Image>(payload.value);
  const size_t len = image.png_file.size();
  // Rounds up: 16385 bytes give 2 chunks, the second holding 1 byte, while 0 bytes give 0.
  const size_t n = (len + kClipboardChunkBytes - 1) / kClipboardChunkBytes;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const size_t begin = k * kClipboardChunkBytes;
    const size_t end = std::min(begin + kClipboardChunkBytes, len);
    ClipboardMsg::Image chunk;
    chunk.id = id;
    chunk.index = static_cast<uint16_t>(k);
    chunk.total = static_cast<uint16_t>(std::max<size_t>(n, 1));
    chunk.width = image.width;
    chunk.height = image.height;
    chunk.data.assign(image.png_file.begin() + static_cast<std::ptrdiff_t>(begin),
                      image.png_file.begin() + static_cast<std::ptrdiff_t>(end));
    out.emplace_back(std::move(chunk));
  }
  return out;
}

namespace {

void start_image(ClipboardAssembly& a, const ClipboardMsg::Image& chunk) {
  a.reset();
  // A total of 0 still gets one slot, so chunk 0 can complete the image.
  a.parts.resize(std::max<size_t>(chunk.total, 1));
  a.current_id = chunk.id;
  a.width = chunk.width;
  a.height = chunk.height;
}

// Needs every slot filled, since each is dereferenced unchecked; the reset comes last because it
// clears the parts being copied.
ClipboardPayload finish_image(ClipboardAssembly& a) {
  ClipboardPayload::Image image;
  image.png_file.reserve(static_cast<size_t>(a.received_bytes));
  for (auto& part : a.parts) image.png_file.insert(image.png_file.end(), part->begin(), part->end());
  image.width = a.width;
  image.height = a.height;
  a.reset();
  return image;
}

std::optional<ClipboardPayload> take_chunk(ClipboardAssembly& a, ClipboardMsg::Image chunk) {
  // Checked before start_image, so the announced total cannot size the slots beyond the limit.
  if (chunk.total > kClipboardMaxChunks || chunk.data.size() > kClipboardChunkBytes) {
    a.reset();
    return std::nullopt;
  }
  // An empty current_id differs from every id, so this also starts the first image.
  if (a.current_id != chunk.id) start_image(a, chunk);
  // A repeated chunk must not be counted, or the count could reach the total with a slot still
  // empty.
  if (chunk.index >= a.parts.size() || a.parts[chunk.index].has_value()) return std::nullopt;
  if (a.received_bytes + chunk.data.size() > kClipboardMaxImageBytes) {
    a.reset();
    return std::nullopt;
  }
  // Added before the move below, which takes the data away.
  a.received_bytes += chunk.data.size();
  a.parts[chunk.index] = std::move(chunk.data);
  ++a.received_count;
  if (a.received_count < a.parts.size()) return std::nullopt;
  return finish_image(a);
}

}  // namespace

std::optional<ClipboardPayload> reassemble_clipboard(ClipboardAssembly& assembly, ClipboardMsg message) {
  if (auto* text = message.get_if<ClipboardMsg::Text>()) {
    if (text->text.size() > kClipboardMaxTextBytes) return std::nullopt;
    return ClipboardPayload(ClipboardPayload::Text{std::move(text->text)});
  }
  return take_chunk(assembly, std::move(std::get<ClipboardMsg::Image>(message.value)));
}

std::optional<ClipboardSendLimit> clipboard_send_limit_broken(const ClipboardPayload& item,
                                                              const std::vector<ClipboardMsg>& messages,
                                                              size_t max_message_size) {
  // The text limit is tested first, so it is the one reported when a message is also too long.
  if (const auto* text = item.get_if<ClipboardPayload::Text>(); text && text->text.size() > kClipboardMaxTextBytes) {
    return ClipboardSendLimit{text->text.size(), kClipboardMaxTextBytes};
  }
  for (const auto& m : messages) {
    const size_t size = clipboard_msg_size(m);
    if (size > max_message_size) return ClipboardSendLimit{size, max_message_size};
  }
  return std::nullopt;
}

}  // namespace tarvo
