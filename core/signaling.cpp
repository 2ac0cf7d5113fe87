#include "core/signaling.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <charconv>
#include <random>
#include <type_traits>

#include "base/env.h"
#include "base/log.h"
#include "core/tls_client.h"
#include "core/url_pieces.h"

namespace tarvo {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tarvo_core::signaling";

std::string describe_duration(Clock::duration d) {
  using namespace std::chrono;
  if (d % seconds(1) == Clock::duration::zero()) return fmt::format("{} s", duration_cast<seconds>(d).count());
  return fmt::format("{} ms", duration_cast<milliseconds>(d).count());
}

Error step_error(std::string_view step, const error_code& ec) { return call_error(step, ec.message()); }

// ---------------------------------------------------------------------------
// The connection over a plain or a TLS socket.

template <class Stream>
class WsConnectionImpl final : public WsConnection {
 public:
  // Plain: Stream is tcp::socket.
  explicit WsConnectionImpl(asio::any_io_executor strand) : ws_(strand), timer_(strand) {}
  // TLS: the context must outlive the stream (it holds the verification set-up).
  WsConnectionImpl(asio::any_io_executor strand, std::unique_ptr<ssl::context> tls)
      : tls_(std::move(tls)), ws_(strand, *tls_), timer_(strand) {}

  websocket::stream<Stream>& ws() { return ws_; }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  asio::awaitable<ReadOutcome> read(Clock::duration limit) override {
    auto watch = std::make_shared<Watch>();
    watch->limit = limit;
    watch->deadline = Clock::now() + limit;
    // Control frames (ping, pong, close) do not complete a read but are signs
    // of life all the same: each one restarts the limit.
    ws_.control_callback([watch](websocket::frame_type, beast::string_view) {
      watch->deadline = Clock::now() + watch->limit;
    });
    arm(watch);
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    watch->done = true;
    timer_.cancel();
    ws_.control_callback();
    ReadOutcome out;
    if (watch->fired) {
      out.kind = ReadKind::TimedOut;
    } else if (ec == websocket::error::closed) {
      out.kind = ReadKind::Closed;
    } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      out.kind = ReadKind::Closed;
      out.error = "la conexión se cortó sin cierre";
    } else if (ec == websocket::error::message_too_big) {
      out.kind = ReadKind::Failed;
      out.error = "mensaje del servidor demasiado grande";
    } else if (ec) {
      out.kind = ReadKind::Failed;
      out.error = "error de lectura: " + ec.message();
    } else if (ws_.got_text()) {
      out.kind = ReadKind::Text;
      out.text = beast::buffers_to_string(buffer.data());
    } else {
      out.kind = ReadKind::Binary;
    }
    co_return out;
  }

  asio::awaitable<bool> write_text(const std::string& text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  void close_socket() override {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

 private:
  struct Watch {
    Clock::duration limit{};
    Clock::time_point deadline{};
    bool done = false;
    bool fired = false;
  };

  void arm(const std::shared_ptr<Watch>& watch) {
    timer_.expires_at(watch->deadline);
    std::weak_ptr<WsConnection> weak = weak_from_this();
    timer_.async_wait([weak, watch](error_code ec) {
      if (ec || watch->done) return;
      auto self = std::static_pointer_cast<WsConnectionImpl>(weak.lock());
      if (!self) return;
      if (Clock::now() < watch->deadline) {
        self->arm(watch);  // a frame arrived meanwhile
        return;
      }
      watch->fired = true;
      self->close_socket();
    });
  }

  std::unique_ptr<ssl::context> tls_;
  websocket::stream<Stream> ws_;
  asio::steady_timer timer_;
};

using PlainConnection = WsConnectionImpl<tcp::socket>;
using TlsConnection = WsConnectionImpl<ssl::stream<tcp::socket>>;

// The Host header: the name (IPv6 in brackets) and the port when not the default.
std::string host_header(const WsUrl& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port != default_port(u.secure)) h += ":" + std::to_string(u.port);
  return h;
}

template <class Conn>
void use_standard_headers_only(Conn& conn) {
  // Beast adds a User-Agent of its own; the handshake carries only the
  // standard headers.
  conn.ws().set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
}

using OpenResult = Result<std::shared_ptr<WsConnection>>;

// A TLS connection not yet connected, set to prove the server's name.
Result<std::shared_ptr<TlsConnection>> make_tls_connection(const asio::any_io_executor& strand,
                                                           const std::string& host) {
  auto ctx = make_tls_client_context(std::nullopt, "set_default_verify_paths");
  if (!ctx) return ctx.error();
  auto tls = std::make_shared<TlsConnection>(strand, std::move(*ctx));
  if (auto st = expect_tls_peer(tls->ws().next_layer().native_handle(), host); !st) return st.error();
  use_standard_headers_only(*tls);
  return tls;
}

std::shared_ptr<PlainConnection> make_plain_connection(const asio::any_io_executor& strand) {
  auto plain = std::make_shared<PlainConnection>(strand);
  use_standard_headers_only(*plain);
  return plain;
}

asio::awaitable<std::optional<Error>> tls_handshake(TlsConnection& tls) {
  auto [ec] = co_await tls.ws().next_layer().async_handshake(ssl::stream_base::client,
                                                             asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return std::nullopt;
  Error e = step_error("TLS handshake", ec);
  add_tls_verify_cause(e, tls.ws().next_layer().native_handle());
  co_return e;
}

// Resolve, connect, the TLS handshake for wss, the WebSocket handshake: the
// first step that fails ends the opening with its error.
template <class Conn>
asio::awaitable<std::optional<Error>> opening_steps(Conn& conn, tcp::resolver& resolver, const WsUrl& url) {
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                          asio::as_tuple(asio::use_awaitable));
  if (rec) co_return step_error("resolve", rec);
  auto [cec, endpoint] = co_await asio::async_connect(conn.socket(), endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return step_error("connect", cec);
  if constexpr (std::is_same_v<Conn, TlsConnection>) {
    if (auto e = co_await tls_handshake(conn)) co_return e;
  }
  auto [wec] = co_await conn.ws().async_handshake(host_header(url), url.target, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return step_error("WebSocket handshake", wec);
  co_return std::nullopt;
}

// One limit over all the steps of opening: on expiry the resolver is
// cancelled and the socket closed, which makes the pending step fail.
class OpeningLimit {
 public:
  OpeningLimit(const asio::any_io_executor& strand, Clock::duration limit, tcp::resolver& resolver,
               std::shared_ptr<WsConnection> conn)
      : state_(std::make_shared<State>()), timer_(strand, limit) {
    timer_.async_wait([state = state_, conn = std::move(conn), &resolver](error_code ec) {
      if (ec || state->done) return;
      state->fired = true;
      resolver.cancel();
      conn->close_socket();
    });
  }

  // Ends the limit; true when it had fired, whatever the pending step made of that.
  bool stop() {
    const bool fired = state_->fired;
    state_->done = true;
    timer_.cancel();
    return fired;
  }

 private:
  struct State {
    bool done = false;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

Error opening_timed_out(const WsUrl& url, Clock::duration limit) {
  return Error(fmt::format("el servidor de señalización no respondió en {}", describe_duration(limit)))
      .caused_by(fmt::format("{}:{}", url.host, url.port));
}

template <class Conn>
asio::awaitable<std::optional<OpenResult>> open_within_limit(asio::any_io_executor strand, std::shared_ptr<Conn> conn,
                                                             WsUrl url, SignalingTimings timings) {
  tcp::resolver resolver(strand);
  OpeningLimit limit(strand, timings.connect_timeout, resolver, conn);
  std::optional<Error> failed = co_await opening_steps(*conn, resolver, url);
  if (limit.stop()) co_return OpenResult(opening_timed_out(url, timings.connect_timeout));
  if (failed) co_return OpenResult(std::move(*failed));
  co_return OpenResult(std::move(conn));
}

// Everything of opening the connection, run on the connection's strand so
// that the limit's timer and the steps never touch the socket together.
asio::awaitable<std::optional<OpenResult>> open_connection(asio::any_io_executor strand, WsUrl url,
                                                           SignalingTimings timings) {
  if (!url.secure) co_return co_await open_within_limit(strand, make_plain_connection(strand), std::move(url), timings);
  auto tls = make_tls_connection(strand, url.host);
  if (!tls) co_return OpenResult(tls.error());
  co_return co_await open_within_limit(strand, std::move(*tls), std::move(url), timings);
}

}  // namespace


// ---------------------------------------------------------------------------
// The link

void WsConnection::mark_link_closed() {
  link_closed_ = true;
  link_closed_notify_->notify_one();
}

asio::awaitable<void> WsConnection::wait_link_closed() {
  if (link_closed_) co_return;
  auto n = link_closed_notify_;
  co_await n->wait();
}

asio::awaitable<Result<SignalingLink>> connect_signaling(std::string url, SignalingTimings timings) {
  if (!server_url_allowed(url)) co_return insecure_url_error(url);
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return parsed.error();

  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  auto opened = co_await asio::co_spawn(strand, open_connection(strand, std::move(*parsed), timings),
                                        asio::use_awaitable);
  if (!opened) co_return Error("no se pudo abrir la conexión de señalización");
  if (!*opened) co_return opened->error();
  std::shared_ptr<WsConnection> conn = opened->value();

  auto [out_tx, out_rx] = async_queue<ClientMsg>();
  auto [in_tx, in_rx] = async_queue<ServerMsg>();
  spawn_detached(strand, signaling_writer(conn, std::move(out_rx), timings), "signaling_writer");
  auto end = std::make_shared<LinkEndRecord>();
  spawn_detached(strand, signaling_reader(conn, std::move(in_tx), timings, end), "signaling_reader");
  co_return SignalingLink{std::move(out_tx), std::move(in_rx), std::move(end)};
}

asio::awaitable<void> signaling_writer(std::shared_ptr<WsConnection> conn, AsyncReceiver<ClientMsg> outbound,
                                       SignalingTimings timings) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer ping(co_await asio::this_coro::executor);
  // The ping schedule is fixed at start: its first tick is due at once and
  // sends nothing, so the first ping goes out one period later.
  Clock::time_point next_tick = Clock::now() + timings.ping_interval;
  std::minstd_rand coin(std::random_device{}());

  for (;;) {
    if (conn->link_closed()) break;
    if (outbound.ended()) break;  // every sender gone: no further ping either
    const bool tick_due = Clock::now() >= next_tick;
    const bool queued = outbound.has_pending();
    bool send_ping = false;
    std::optional<ClientMsg> msg;
    if (tick_due && queued) {
      // Both ready: a fresh random order each time, so neither can starve the other.
      send_ping = (coin() & 1U) != 0;
    } else if (tick_due) {
      send_ping = true;
    } else if (!queued) {
      ping.expires_at(next_tick);
      co_await (outbound.wait_ready() || ping.async_wait(asio::use_awaitable) || conn->wait_link_closed());
      continue;
    }
    if (send_ping) {
      // Ticks missed during a slow write are sent back to back, one per tick.
      next_tick += timings.ping_interval;
      msg = ClientMsg(ClientMsg::Ping{});
    } else {
      msg = outbound.try_recv();
      if (!msg) continue;
    }
    auto text = serialize_client_msg(*msg);
    if (!text) {
      log::warn(kTarget, "no se pudo serializar ClientMsg", {{"error", text.error().display()}});
      continue;
    }
    if (!co_await conn->write_text(*text)) break;
  }
  // Leaving releases the queue's receiving end (later pushes fail), the timer
  // and this task's share of the connection. No close frame is sent.
}

void LinkEndRecord::set(LinkEnd end) {
  std::lock_guard lock(mu_);
  if (!end_) end_ = std::move(end);
}

std::optional<LinkEnd> LinkEndRecord::get() const {
  std::lock_guard lock(mu_);
  return end_;
}

asio::awaitable<void> signaling_reader(std::shared_ptr<WsConnection> conn, AsyncSender<ServerMsg> inbound,
                                       SignalingTimings timings, std::shared_ptr<LinkEndRecord> end) {
  LinkEnd why;
  for (;;) {
    auto got = co_await conn->read(timings.read_timeout);
    if (got.kind == WsConnection::ReadKind::TimedOut) {
      log::warn(kTarget, "señalización sin respuesta 90 s: se da por caída");
      why.reason = "sin mensajes del servidor durante " + describe_duration(timings.read_timeout);
      break;
    }
    if (got.kind == WsConnection::ReadKind::Closed || got.kind == WsConnection::ReadKind::Failed) {
      why.fault = !got.error.empty();
      why.reason = why.fault ? std::move(got.error) : std::string("el servidor cerró la conexión");
      break;
    }
    if (got.kind == WsConnection::ReadKind::Binary) continue;  // never parsed
    auto msg = deserialize_server_msg(got.text);
    if (!msg) {
      log::warn(kTarget, "ServerMsg inválido", {{"error", msg.error().display()}});
      continue;
    }
    if (!inbound.push(std::move(*msg))) {
      why.reason = "nadie lee los mensajes del servidor";
      break;
    }
  }
  // The link is over: close the socket so the writer does not keep a dead
  // connection, and let it stop waiting.
  conn->close_socket();
  conn->mark_link_closed();
  if (end) end->set(std::move(why));
  inbound.reset();
}

void send_audit_event(const AsyncSender<ClientMsg>& outbound, std::string_view session_id, AuditKind kind,
                      std::string_view detail) {
  outbound.push(ClientMsg(ClientMsg::AuditEvent{std::string(session_id), kind, std::string(detail)}));
}

}  // namespace tarvo
