// Fuzz target: clipboard reassembly, picked by the first byte.
// - Any sequence of received messages keeps the assembly's invariants and
//   never yields more than the limits allow.
// - A text or image split for sending and fed back in any order, with
//   repeats of chunks already taken, yields that item exactly once, whole,
//   at its last missing chunk: in pieces it agrees with itself whole.
#include <numeric>

#include "core/clipboard_chunks.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarvo {
namespace {

void check_invariants(const ClipboardAssembly& a) {
  if (!a.current_id) {
    FUZZ_CHECK(a.parts.empty() && a.received_count == 0 && a.received_bytes == 0);
    return;
  }
  FUZZ_CHECK(!a.parts.empty());
  FUZZ_CHECK(a.received_count < a.parts.size());
  FUZZ_CHECK(a.received_bytes <= kClipboardMaxImageBytes);
  uint64_t bytes = 0;
  size_t filled = 0;
  for (const auto& p : a.parts) {
    if (!p) continue;
    ++filled;
    bytes += p->size();
  }
  FUZZ_CHECK(filled == a.received_count);
  FUZZ_CHECK(bytes == a.received_bytes);
}

void check_yield(const ClipboardPayload& item) {
  if (auto* text = item.get_if<ClipboardPayload::Text>()) {
    FUZZ_CHECK(text->text.size() <= kClipboardMaxTextBytes);
  } else {
    FUZZ_CHECK(std::get<ClipboardPayload::Image>(item.value).png_file.size() <= kClipboardMaxImageBytes);
  }
}

void any_sequence(fuzz::Reader& in) {
  ClipboardAssembly a;
  while (!in.empty()) {
    auto msg = decode_clipboard_msg(in.piece());
    if (!msg) continue;
    if (auto item = reassemble_clipboard(a, std::move(*msg))) check_yield(*item);
    check_invariants(a);
  }
}

void split_and_reassemble(fuzz::Reader& in) {
  const bool image = in.flag();
  const uint32_t id = in.u32();
  const uint32_t width = in.u32();
  const uint32_t height = in.u32();
  // Up to a little over four chunks, filled from the input's next piece.
  const size_t len = in.u32() % (4 * kClipboardChunkBytes + 100);
  const ByteView fill = in.piece();
  Bytes bytes(len);
  for (size_t i = 0; i < len; ++i) bytes[i] = fill.empty() ? static_cast<uint8_t>(i) : fill[i % fill.size()];
  ClipboardPayload item = image ? ClipboardPayload(ClipboardPayload::Image{bytes, width, height})
                                : ClipboardPayload(ClipboardPayload::Text{std::string(bytes.begin(), bytes.end())});
  const ClipboardPayload expected = item;
  std::vector<ClipboardMsg> msgs = split_clipboard_payload(std::move(item), id);
  if (msgs.empty()) {
    FUZZ_CHECK(image && len == 0);
    return;
  }
  // The order the input picks, and repeats of chunks already fed.
  std::vector<size_t> order(msgs.size());
  std::iota(order.begin(), order.end(), 0);
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[in.byte() % i]);
  ClipboardAssembly a;
  for (size_t k = 0; k < order.size(); ++k) {
    auto got = reassemble_clipboard(a, msgs[order[k]]);
    check_invariants(a);
    if (k + 1 < order.size()) {
      FUZZ_CHECK(!got.has_value());
      if (in.flag()) FUZZ_CHECK(!reassemble_clipboard(a, msgs[order[in.byte() % (k + 1)]]).has_value());
      continue;
    }
    FUZZ_CHECK(got.has_value());
    FUZZ_CHECK(*got == expected);
  }
}

}  // namespace
}  // namespace tarvo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvo::fuzz::Reader in(data, size);
  if (in.byte() % 2 == 0) {
    tarvo::any_sequence(in);
  } else {
    tarvo::split_and_reassemble(in);
  }
  return 0;
}
