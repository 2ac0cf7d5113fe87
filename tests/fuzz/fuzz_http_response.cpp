// Fuzz target: what the update download reads of a response: its head's
// status and fields, the redirect's URL, and a chunked body. Header values
// come trimmed and from one line; a body fed in pieces, cut where the input says,
// decodes as it does whole, within its limit.
#include "core/update/http_response.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarvo {
namespace {

void check_head(std::string_view head) {
  for (const char* name : {"transfer-encoding", "content-length", "location"}) {
    auto value = find_http_header(head, name);
    if (!value) continue;
    // A line ends at LF; a lone CR inside one is part of the value.
    FUZZ_CHECK(value->find('\n') == std::string::npos);
    if (!value->empty()) FUZZ_CHECK(value->front() != ' ' && value->back() != ' ');
  }
  if (auto status = http_status_code(head)) FUZZ_CHECK(head.find(std::to_string(*status)) != std::string::npos);
  (void)is_chunked_transfer(find_http_header(head, "transfer-encoding"));
  (void)parse_content_length(find_http_header(head, "content-length"));
  if (auto location = find_http_header(head, "location")) {
    if (auto url = parse_update_url(*location)) {
      // The host is what stands before the path, without its port.
      FUZZ_CHECK(url->path.starts_with("/"));
      FUZZ_CHECK(url->host.find('/') == std::string::npos);
      FUZZ_CHECK(location->find(url->host) != std::string::npos);
    }
  }
}

// The body fed in pieces whose sizes the input gives: what it says at the
// end, and whether it failed on the way.
struct Fed {
  bool failed = false;
  bool complete = false;
  std::optional<std::string> body;
};

Fed feed_in_pieces(std::string_view raw, fuzz::Reader& cuts, uint64_t limit) {
  ChunkedDecoder decoder(limit);
  Fed out;
  while (!raw.empty()) {
    const size_t n = std::min<size_t>(raw.size(), 1 + cuts.byte() % 64);
    if (!decoder.feed(raw.substr(0, n))) {
      out.failed = true;
      return out;
    }
    raw.remove_prefix(n);
  }
  out.complete = decoder.complete();
  auto body = std::move(decoder).finish();
  if (body) out.body = std::move(*body);
  return out;
}

}  // namespace
}  // namespace tarvo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo;
  fuzz::Reader in(data, size);
  const std::string_view head = in.text();
  const uint64_t limit = in.u16();
  const std::string_view cuts = in.text();
  const std::string_view raw = fuzz::as_text(in.rest());
  check_head(head);

  fuzz::Reader piece_cuts(reinterpret_cast<const uint8_t*>(cuts.data()), cuts.size());
  ChunkedDecoder whole(limit);
  const bool whole_ok = whole.feed(raw).has_value();
  const bool whole_complete = whole.complete();
  auto whole_body = std::move(whole).finish();
  const Fed pieces = feed_in_pieces(raw, piece_cuts, limit);
  FUZZ_CHECK(pieces.failed == !whole_ok);
  if (whole_ok) {
    FUZZ_CHECK(pieces.complete == whole_complete);
    FUZZ_CHECK(pieces.body.has_value() == whole_body.has_value());
    if (whole_body) {
      FUZZ_CHECK(*pieces.body == *whole_body);
      FUZZ_CHECK(whole_body->size() <= limit);
    }
  }
  return 0;
}
