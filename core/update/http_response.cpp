#include "core/update/http_response.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/url_pieces.h"

namespace tarvo {
namespace {

template <class T>
Result<T> parse_unsigned(std::string_view text, int base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("no se puede leer un número de un texto vacío");
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec == std::errc::result_out_of_range) return fail("número demasiado grande");
  if (ec != std::errc() || end != text.data() + text.size()) return fail("dígito inválido en el número");
  return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The port is the text after the last colon when that is all digits (and
// then must be a number); anything else there is part of the host.
Status take_host_and_port(UpdateUrl& u, std::string_view authority) {
  const HostPort split = split_host_port(authority, authority.rfind(':'));
  const bool all_digits =
      split.port && std::all_of(split.port->begin(), split.port->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) {
    u.host = std::string(authority);
    u.port = default_port(u.is_https);
    return ok();
  }
  if (split.port->empty()) return fail("no se puede leer un número de un texto vacío");
  auto port = parse_unsigned<uint16_t>(*split.port, 10);
  if (!port) return port.error();
  u.host = std::string(split.host);
  u.port = *port;
  return ok();
}

}  // namespace

Result<uint16_t> http_status_code(std::string_view head) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (pieces.size() < 2 && i < head.size()) {
    while (i < head.size() && is_space(head[i])) ++i;
    const size_t start = i;
    while (i < head.size() && !is_space(head[i])) ++i;
    if (i > start) pieces.push_back(head.substr(start, i - start));
  }
  if (pieces.size() < 2) return fail("línea de estado HTTP inválida");
  auto code = parse_unsigned<uint16_t>(pieces[1], 10);
  if (!code) return fail("línea de estado HTTP inválida");
  return *code;
}

Result<UpdateUrl> parse_update_url(std::string_view url) {
  const auto pieces = cut_url(url, "/");
  if (!pieces) return fail("URL sin esquema");
  if (pieces->scheme != "https" && pieces->scheme != "http") {
    return fail(fmt::format("esquema no soportado: {}", pieces->scheme));
  }
  UpdateUrl u;
  u.is_https = pieces->scheme == "https";
  u.path = target_or_root(pieces->rest);
  if (auto st = take_host_and_port(u, pieces->authority); !st) return st.error();
  return u;
}

std::optional<std::string> find_http_header(std::string_view head, std::string_view name) {
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_iequals(line.substr(0, colon), name)) return std::string(trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

bool is_chunked_transfer(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string lower = *value;
  for (char& c : lower) c = ascii_lower(c);
  return lower.find("chunked") != std::string::npos;
}

std::optional<uint64_t> parse_content_length(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto n = parse_unsigned<uint64_t>(*value, 10);
  if (!n) return std::nullopt;
  return *n;
}

ChunkedDecoder::ChunkedDecoder(uint64_t limit) : limit_(limit) {}

Status ChunkedDecoder::feed(std::string_view data) {
  if (complete_) return ok();
  pending_ += data;
  for (bool progressed = true; progressed && !complete_;) {
    progressed = false;
    if (auto st = step(progressed); !st) return st;
  }
  pending_.erase(0, read_);
  scanned_ -= std::min(scanned_, read_);
  chunk_start_ -= std::min(chunk_start_, read_);
  read_ = 0;
  return ok();
}

// Reads one size line or takes one whole chunk, when the bytes are there.
Status ChunkedDecoder::step(bool& progressed) {
  if (!chunk_size_) {
    // The search for the line's end goes on where the last one stopped (one
    // byte back: the CR may have come alone).
    const size_t crlf = pending_.find("\r\n", std::max(read_, scanned_));
    // A size line is short; endless bytes without its end are no chunk. The
    // rule reads the line alone, however its bytes arrive: a CR at the end
    // of what is there may be the line's end.
    if (crlf == std::string::npos) {
      scanned_ = pending_.empty() ? 0 : pending_.size() - 1;
      size_t line = pending_.size() - read_;
      if (line > 0 && pending_.back() == '\r') --line;
      if (line > kHttpHeadLimit) return fail("chunk inválido");
      return ok();
    }
    if (crlf - read_ > kHttpHeadLimit) return fail("chunk inválido");
    std::string_view line = std::string_view(pending_).substr(read_, crlf - read_);
    if (!is_valid_utf8(line)) return fail("secuencia UTF-8 inválida en la línea de tamaño del chunk");
    line = line.substr(0, line.find(';'));
    auto size = parse_unsigned<uint64_t>(line, 16);
    if (!size) return size.error();
    if (*size == 0) {
      complete_ = true;
      pending_.clear();
      read_ = 0;
      scanned_ = 0;
      return ok();
    }
    if (*size > std::numeric_limits<uint64_t>::max() - 2) return fail("chunk inválido");
    if (*size > limit_ - body_.size()) return fail("descarga demasiado grande");
    chunk_size_ = *size;
    chunk_start_ = crlf + 2;
    progressed = true;
    return ok();
  }
  if (pending_.size() - chunk_start_ < *chunk_size_ + 2) return ok();
  body_.append(pending_, chunk_start_, *chunk_size_);
  // The two bytes after the data are the chunk's CR LF; their values are not checked.
  read_ = chunk_start_ + *chunk_size_ + 2;
  scanned_ = read_;
  chunk_size_.reset();
  progressed = true;
  return ok();
}

Result<std::string> ChunkedDecoder::finish() && {
  if (!complete_) {
    if (chunk_size_) return fail("chunk truncado");
    return fail("chunk inválido");
  }
  return std::move(body_);
}

Result<std::string> decode_chunked_body(std::string_view data) {
  ChunkedDecoder decoder(209715200);
  if (auto st = decoder.feed(data); !st) return st.error();
  return std::move(decoder).finish();
}

}  // namespace tarvo
