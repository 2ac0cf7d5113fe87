#include "core/update/http_download.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/utf8.h"
#include "core/tls_client.h"

namespace tarvo {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 65536;

bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

    auto ctx = make_tls_client_context(options_.ca_file, "almacén de certificados");
    if (!ctx) co_return fail(std::move(ctx.error()));
    tls_ctx_ = std::move(*ctx);
    tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream&>>(tcp_, *tls_ctx_);
    if (auto st = expect_tls_peer(tls_->native_handle(), url.host); !st) co_return st;
    arm();
    auto [hec] = co_await tls_->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      Error e = step_failure("TLS", hec);
      add_tls_verify_cause(e, tls_->native_handle());
      co_return fail(std::move(e));
    }
    co_return ok();
  }

  asio::awaitable<Status> write(const http::request<http::empty_body>& request) {
    arm();
    error_code ec;
    if (tls_) {
      std::tie(ec, std::ignore) = co_await http::async_write(*tls_, request, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(tcp_, request, asio::as_tuple(asio::use_awaitable));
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

  const DownloadOptions& options_;
  Clock::time_point deadline_;
  beast::tcp_stream tcp_;
  std::unique_ptr<ssl::context> tls_ctx_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream&>> tls_;
};

// The one request of a download: the host name without the port, and no
// keep-alive, so that the response ends when the server closes.
http::request<http::empty_body> download_request(const UpdateUrl& url) {
  http::request<http::empty_body> request(http::verb::get, url.path, 11);
  request.set(http::field::host, url.host);
  request.set(http::field::user_agent, "tarvo-update");
  request.set(http::field::accept, "*/*");
  request.set(http::field::connection, "close");
  return request;
}

// What one response turned out to be.
struct Response {
  uint16_t status = 0;
  std::string head;
  std::string body;  // decoded; only for status 200
};

// Reads one response: the head, then for a 200 the body within the limit.
// By hand rather than with Beast's parser, which refuses what this reader
// takes on purpose: an unreadable content-length is ignored, a name with a
// blank before its colon is just another header, and a body longer than
// announced is reported as such rather than cut to the announced length.
asio::awaitable<Result<Response>> read_response(DownloadConnection& conn, uint64_t body_limit) {
  std::string raw;
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    auto chunk = co_await conn.read();
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) co_return fail("respuesta HTTP sin cabeceras");
    raw += *chunk;
    head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos && raw.size() > kHttpHeadLimit) co_return fail("cabeceras HTTP demasiado grandes");
  }
  Response r;
  r.head = utf8_lossy(std::string_view(raw).substr(0, head_end));
  auto status = http_status_code(r.head);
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
  const auto request = download_request(*parsed);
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

asio::awaitable<Result<std::string>> http_download(std::string url, unsigned redirects_left,
                                                   DownloadOptions options) {
  const auto deadline = Clock::now() + options.overall_limit;
  co_return co_await download_once(std::move(url), redirects_left, options, deadline);
}

}  // namespace tarvo
