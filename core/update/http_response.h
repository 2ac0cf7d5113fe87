#pragma once
// What the update download understands of HTTP: the announced URL, a
// response head's status code and header fields, and chunked transfer
// coding. Pure: no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvo {

// The longest response head, and the longest size line of a chunk.
inline constexpr size_t kHttpHeadLimit = 65536;

struct UpdateUrl {
  std::string host;  // the authority without the port
  uint16_t port = 0;
  bool is_https = false;
  std::string path;  // from the first '/' after the authority, "/" when none
  bool operator==(const UpdateUrl&) const = default;
};

// "https://host[:port]/path" or "http://...". Errors: "URL sin esquema",
// "esquema no soportado: {}", and the number errors of the port.
Result<UpdateUrl> parse_update_url(std::string_view url);

// The value of the first header line of `head` whose name equals `name`
// without regard to ASCII case, trimmed of white space.
std::optional<std::string> find_http_header(std::string_view head, std::string_view name);
// The status code of a response head's status line ("HTTP/1.1 200 OK"):
// "línea de estado HTTP inválida" without one.
Result<uint16_t> http_status_code(std::string_view head);
// Whether a transfer-encoding value names chunked (any letter case, anywhere).
bool is_chunked_transfer(const std::optional<std::string>& value);
// A content-length value as a decimal number (an optional leading '+').
std::optional<uint64_t> parse_content_length(const std::optional<std::string>& value);

// Chunked transfer coding decoded as the bytes arrive, so that only the
// decoded body and at most one chunk not yet complete are held.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(uint64_t limit);
  // Takes more raw bytes; an error for a malformed size line or a body over
  // the limit ("descarga demasiado grande").
  Status feed(std::string_view data);
  // True once the last (zero-size) chunk was read; later bytes are ignored.
  bool complete() const { return complete_; }
  // The decoded body once the raw data has ended: "chunk inválido" or
  // "chunk truncado" when it ended inside a chunk.
  Result<std::string> finish() &&;

 private:
  Status step(bool& progressed);
  uint64_t limit_;
  // Raw bytes; those before `read_` are decoded already. They are dropped
  // once per feed, not once per chunk, so that a body of many small chunks
  // costs time in proportion to its size.
  std::string pending_;
  size_t read_ = 0;
  size_t scanned_ = 0;  // how far the size line being read has been searched for its end
  std::string body_;
  bool complete_ = false;
  std::optional<uint64_t> chunk_size_;  // the size line of the chunk being read
  size_t chunk_start_ = 0;              // where its bytes begin in pending_
};

// The whole chunked body `data` decoded.
Result<std::string> decode_chunked_body(std::string_view data);

}  // namespace tarvo
