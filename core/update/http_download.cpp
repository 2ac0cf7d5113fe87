#include "core/update/http_download.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <vector>

#include "base/utf8.h"

namespace tarvo {
namespace {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 65536;
constexpr size_t kHeadLimit = 65536;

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

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

Result<uint16_t> status_code(std::string_view head) {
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

bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

Error io_error(std::string_view step, const error_code& ec) { return call_error(step, ec.message()); }

// One connection of a download, plain or TLS, with the step limits.
class DownloadConnection {
 public:
  DownloadConnection(asio::any_io_executor ex, const DownloadOptions& options, Clock::time_point deadline)
      : options_(options), deadline_(deadline), tcp_(ex) {}

  asio::awaitable<Status> open(const UpdateUrl& url) {
    tcp::resolver resolver(tcp_.get_executor());
    arm();
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                             asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail(io_error("resolve", rec));
    arm();
    auto [cec, endpoint] = co_await tcp_.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return fail(step_failure("connect", cec));
    if (!url.is_https) co_return ok();

    tls_ctx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    if (options_.ca_file) {
      tls_ctx_->load_verify_file(options_.ca_file->string(), ec);
    } else {
      tls_ctx_->set_default_verify_paths(ec);
    }
    if (ec) co_return fail(io_error("almacén de certificados", ec));
    tls_ctx_->set_verify_mode(ssl::verify_peer, ec);
    if (ec) co_return fail(io_error("set_verify_mode", ec));
    SSL_CTX_set_min_proto_version(tls_ctx_->native_handle(), TLS1_2_VERSION);
    tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream&>>(tcp_, *tls_ctx_);
    if (auto st = expect_name(url.host); !st) co_return st;
    arm();
    auto [hec] = co_await tls_->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      Error e = step_failure("TLS", hec);
      const long verify = SSL_get_verify_result(tls_->native_handle());
      if (verify != X509_V_OK) e.caused_by(X509_verify_cert_error_string(verify));
      co_return fail(std::move(e));
    }
    co_return ok();
  }

  asio::awaitable<Status> write(const std::string& data) {
    arm();
    error_code ec;
    if (tls_) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(*tls_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(tcp_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    }
    if (ec) co_return fail(step_failure("write", ec));
    co_return ok();
  }

  // The next bytes; an empty text once the server has closed.
  asio::awaitable<Result<std::string>> read() {
    std::string buf(kReadChunk, '\0');
    arm();
    error_code ec;
    size_t n = 0;
    if (tls_) {
      std::tie(ec, n) = co_await tls_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, n) = co_await tcp_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    }
    // A server that closes without a TLS close_notify has ended its response
    // all the same; the body's length or chunk framing says whether it is whole.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return std::string();
    if (ec) co_return fail(step_failure("read", ec));
    buf.resize(n);
    co_return buf;
  }

  void close() {
    error_code ec;
    tcp_.socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp_.socket().close(ec);
  }

 private:
  // Each step gets the inactivity limit, cut short by the overall deadline.
  void arm() {
    const auto left = deadline_ - Clock::now();
    tcp_.expires_after(std::max(Clock::duration::zero(), std::min(options_.inactivity_limit, left)));
  }

  Error step_failure(std::string_view step, const error_code& ec) const {
    if (ec == beast::error::timeout) {
      return Error(Clock::now() >= deadline_ ? "la descarga superó su tiempo máximo"
                                             : "la descarga no avanza: el servidor no responde");
    }
    return io_error(step, ec);
  }

  Status expect_name(const std::string& host) {
    SSL* handle = tls_->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    if (is_ip_literal(host)) {
      // No SNI for addresses; the certificate must name the address itself.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        return fail(call_error("X509_VERIFY_PARAM_set1_ip_asc", host));
      }
      return ok();
    }
    if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1) {
      return fail(call_error("SSL_set_tlsext_host_name", host));
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      return fail(call_error("X509_VERIFY_PARAM_set1_host", host));
    }
    return ok();
  }

  const DownloadOptions& options_;
  Clock::time_point deadline_;
  beast::tcp_stream tcp_;
  std::unique_ptr<ssl::context> tls_ctx_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream&>> tls_;
};

// What one response turned out to be.
struct Response {
  uint16_t status = 0;
  std::string head;
  std::string body;  // decoded; only for status 200
};

// Reads one response: the head, then for a 200 the body within the limit.
asio::awaitable<Result<Response>> read_response(DownloadConnection& conn, uint64_t body_limit) {
  std::string raw;
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    auto chunk = co_await conn.read();
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) co_return fail("respuesta HTTP sin cabeceras");
    raw += *chunk;
    head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos && raw.size() > kHeadLimit) co_return fail("cabeceras HTTP demasiado grandes");
  }
  Response r;
  r.head = utf8_lossy(std::string_view(raw).substr(0, head_end));
  auto status = status_code(r.head);
  if (!status) co_return status.error();
  r.status = *status;
  if (r.status != 200) co_return r;  // nothing of the body is needed

  const std::string_view first_body = std::string_view(raw).substr(head_end + 4);
  if (is_chunked_transfer(find_http_header(r.head, "transfer-encoding"))) {
    ChunkedDecoder decoder(body_limit);
    if (auto st = decoder.feed(first_body); !st) co_return st.error();
    while (!decoder.complete()) {
      auto chunk = co_await conn.read();
      if (!chunk) co_return chunk.error();
      if (chunk->empty()) break;
      if (auto st = decoder.feed(*chunk); !st) co_return st.error();
    }
    auto body = std::move(decoder).finish();
    if (!body) co_return body.error();
    r.body = std::move(*body);
    co_return r;
  }

  const auto announced = parse_content_length(find_http_header(r.head, "content-length"));
  if (announced && *announced > body_limit) co_return fail("descarga demasiado grande");
  r.body.assign(first_body);
  for (;;) {
    if (r.body.size() > body_limit) co_return fail("descarga demasiado grande");
    auto chunk = co_await conn.read();
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) break;
    r.body += *chunk;
  }
  if (announced && *announced != r.body.size()) {
    co_return fail(fmt::format("descarga incompleta ({} de {} bytes)", r.body.size(), *announced));
  }
  co_return r;
}

asio::awaitable<Result<std::string>> download_once(std::string url, unsigned redirects_left,
                                                   const DownloadOptions& options, Clock::time_point deadline) {
  auto parsed = parse_update_url(url);
  if (!parsed) co_return parsed.error();
  DownloadConnection conn(co_await asio::this_coro::executor, options, deadline);
  if (auto st = co_await conn.open(*parsed); !st) co_return st.error();
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: tarvo-update\r\nAccept: */*\r\nConnection: close\r\n\r\n",
      parsed->path, parsed->host);
  if (auto st = co_await conn.write(request); !st) co_return st.error();
  auto response = co_await read_response(conn, options.body_limit);
  conn.close();
  if (!response) co_return response.error();

  if (is_redirect(response->status)) {
    auto location = find_http_header(response->head, "location");
    if (!location) co_return fail("redirección sin Location");
    if (redirects_left == 0) co_return fail("demasiadas redirecciones");
    co_return co_await download_once(std::move(*location), redirects_left - 1, options, deadline);
  }
  if (response->status != 200) co_return fail(fmt::format("HTTP {} al descargar", response->status));
  co_return std::move(response->body);
}

}  // namespace

Result<UpdateUrl> parse_update_url(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail("URL sin esquema");
  const std::string_view scheme = url.substr(0, sep);
  if (scheme != "https" && scheme != "http") return fail(fmt::format("esquema no soportado: {}", scheme));
  UpdateUrl u;
  u.is_https = scheme == "https";
  std::string_view rest = url.substr(sep + 3);
  const size_t slash = rest.find('/');
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const std::string_view authority = rest.substr(0, slash);
  u.port = u.is_https ? 443 : 80;
  u.host = std::string(authority);
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    const bool all_digits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (all_digits) {
      if (digits.empty()) return fail("no se puede leer un número de un texto vacío");
      auto port = parse_unsigned<uint16_t>(digits, 10);
      if (!port) return port.error();
      u.host = std::string(authority.substr(0, colon));
      u.port = *port;
    }
  }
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
    if (iequals(line.substr(0, colon), name)) return std::string(trim(line.substr(colon + 1)));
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
      if (line > kHeadLimit) return fail("chunk inválido");
      return ok();
    }
    if (crlf - read_ > kHeadLimit) return fail("chunk inválido");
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

asio::awaitable<Result<std::string>> http_download(std::string url, unsigned redirects_left,
                                                   DownloadOptions options) {
  const auto deadline = Clock::now() + options.overall_limit;
  co_return co_await download_once(std::move(url), redirects_left, options, deadline);
}

}  // namespace tarvo
