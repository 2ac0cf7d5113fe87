/*
 * Runs a real WebSocket server on a loopback-style endpoint for tests, with a small certificate
 * authority that can issue the files it needs for TLS. One thread runs the io_context; an accept
 * loop there starts a coroutine per TCP connection, which does the optional TLS handshake, the
 * HTTP upgrade, and then a reader and a writer side by side. What the reader receives is stored in
 * a shared connection state under its mutex, and test threads wait on that state's condition
 * variable. In the other direction, test threads queue actions and wake the writer through the
 * io_context. A connection reaches accept() once its upgrade has succeeded.
 */
#include "tests/support/ws_test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace tarvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------
// TestPki

namespace {

[[noreturn]] void pki_fail(const char* what) { throw std::runtime_error(std::string("TestPki: ") + what); }

// Builds an extension from OpenSSL's text form, such as "critical,CA:TRUE", and appends it to
// cert. The context names issuer and subject because some values are computed from them: "hash"
// for the subject key identifier digests the subject's public key, so the key has to be set on
// cert first. Extensions are covered by the signature, so this must come before X509_sign.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) pki_fail("X509V3_EXT_nconf_nid");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the one built here still has to be freed.
  X509_EXTENSION_free(ext);
}

// Makes an unsigned certificate holding key, subject and validity. The issuer is left unset: the
// caller sets it, adds extensions and signs last. The caller owns the result and must free it or
// hand it to an owner.
X509* new_cert(EVP_PKEY* subject_key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  if (cert == nullptr) pki_fail("X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity starts an hour in the past, which tolerates a small clock difference, and ends 30
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, subject_key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  return cert;
}

void write_pem_cert(FILE* f, X509* cert) {
  if (PEM_write_X509(f, cert) != 1) pki_fail("PEM_write_X509");
}

}  // namespace

// Owns the authority's key and certificate. Both free functions accept null, so a constructor that
// throws halfway still cleans up through this destructor.
struct TestPki::Impl {
  EVP_PKEY* ca_key = nullptr;
  X509* ca_cert = nullptr;
  // Serial 1 goes to the authority itself, so issued certificates count from 2 and stay distinct
  // under the same issuer.
  long next_serial = 2;
  ~Impl() {
    X509_free(ca_cert);
    EVP_PKEY_free(ca_key);
  }
};

// Creates the directory, generates a P-256 key and writes a self-signed authority certificate to
// ca.pem, the file a client can load as its trust root. The private key stays in memory, so later
// certificates can be signed only through issue() on this object. Failures checked through
// pki_fail throw std::runtime_error.
TestPki::TestPki(std::filesystem::path dir, std::string ca_name)
    : impl_(std::make_unique<Impl>()), dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  impl_->ca_key = EVP_EC_gen("P-256");
  if (impl_->ca_key == nullptr) pki_fail("EVP_EC_gen");
  impl_->ca_cert = new_cert(impl_->ca_key, ca_name, 1);
  // Issuer equal to subject is what makes this a root; it is signed with its own key below.
  X509_set_issuer_name(impl_->ca_cert, X509_get_subject_name(impl_->ca_cert));
  add_ext(impl_->ca_cert, impl_->ca_cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(impl_->ca_cert, impl_->ca_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(impl_->ca_cert, impl_->ca_cert, NID_subject_key_identifier, "hash");
  if (X509_sign(impl_->ca_cert, impl_->ca_key, EVP_sha256()) == 0) pki_fail("X509_sign");
  ca_file_ = dir_ / "ca.pem";
  FILE* f = std::fopen(ca_file_.c_str(), "wb");
  if (f == nullptr) pki_fail("fopen");
  write_pem_cert(f, impl_->ca_cert);
  std::fclose(f);
}

TestPki::~TestPki() = default;

// Issues a server certificate for the given names and addresses and writes it and its key under
// file_stem. Reusing a stem overwrites the earlier pair, since the files are opened with "wb".
TestPki::ServerCert TestPki::issue(const std::string& file_stem, const std::vector<std::string>& dns_names,
                                   const std::vector<std::string>& ip_addresses) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) pki_fail("EVP_EC_gen");
  // The common name is the first DNS name, else the first address, else "server".
  const std::string cn = dns_names.empty() ? (ip_addresses.empty() ? "server" : ip_addresses[0]) : dns_names[0];
  X509* cert = new_cert(key, cn, impl_->next_serial++);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->ca_cert));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  add_ext(cert, impl_->ca_cert, NID_basic_constraints, "CA:FALSE");
  add_ext(cert, impl_->ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert, impl_->ca_cert, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add_ext(cert, impl_->ca_cert, NID_subject_alt_name, san);
  if (X509_sign(cert, impl_->ca_key, EVP_sha256()) == 0) pki_fail("X509_sign");

  ServerCert out{dir_ / (file_stem + ".crt.pem"), dir_ / (file_stem + ".key.pem")};
  FILE* f = std::fopen(out.cert_file.c_str(), "wb");
  if (f == nullptr) pki_fail("fopen");
  // The server's own certificate must come first and its issuer after it, the order
  // use_certificate_chain_file expects.
  write_pem_cert(f, cert);
  write_pem_cert(f, impl_->ca_cert);
  std::fclose(f);
  f = std::fopen(out.key_file.c_str(), "wb");
  if (f == nullptr) pki_fail("fopen");
  // With no cipher given the key is written unencrypted, so the server can load it without a
  // password callback.
  if (PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) pki_fail("PEM_write_PrivateKey");
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// ---------------------------------------------------------------------------
// Connections

namespace {

// Posts to the server's io_context while it exists.
struct Poster {
  // Held during the whole post as well as when the server clears io, so the context cannot go away
  // between the null check and asio::post. Connections share this object and may outlive the
  // server; their posts then do nothing.
  std::mutex mu;
  asio::io_context* io = nullptr;
  template <class F>
  void post(F&& f) {
    std::lock_guard lock(mu);
    if (io != nullptr) asio::post(*io, std::forward<F>(f));
  }
};

enum class ActionKind { Text, Binary, Ping, Close, Drop };
struct Action {
  ActionKind kind;
  std::string data;
};

}  // namespace

struct WsTestConnection::Impl : std::enable_shared_from_this<WsTestConnection::Impl> {
  std::shared_ptr<Poster> poster;

  // Guards the fields from texts to text_handler, which the io thread and test threads share. The
  // wake timer is left out because one thread alone touches it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> texts;
  // Index of the next text that next_text hands out. Texts are never removed, so texts() still
  // returns the ones already taken.
  size_t taken = 0;
  size_t binaries = 0;
  size_t pongs = 0;
  bool closed = false;
  std::vector<std::string> headers;
  std::string target;
  std::deque<Action> actions;
  // Shared so the reader can keep the current handler alive while calling it without the lock,
  // even if on_text replaces it meanwhile.
  std::shared_ptr<std::function<void(WsTestConnection&, const std::string&)>> text_handler;

  // io thread only
  asio::steady_timer* wake_timer = nullptr;

  // Appends an action for the writer and returns without waiting for it to be carried out. The
  // push must precede the post, so that the woken writer finds the action.
  void queue(Action a) {
    {
      std::lock_guard lock(mu);
      actions.push_back(std::move(a));
    }
    // Cancelling the timer ends the writer's idle wait. If the writer is busy sending, the cancel
    // has no effect and none is needed, since it looks at the queue again before it waits. The
    // weak pointer keeps a posted wake-up from prolonging the connection state's life.
    poster->post([weak = weak_from_this()]() {
      auto self = weak.lock();
      if (self && self->wake_timer != nullptr) self->wake_timer->cancel();
    });
  }
};

WsTestConnection::WsTestConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsTestConnection::~WsTestConnection() = default;

void WsTestConnection::send_text(std::string text) { impl_->queue({ActionKind::Text, std::move(text)}); }
void WsTestConnection::send_msg(const ServerMsg& msg) { send_text(serialize_server_msg(msg)); }
void WsTestConnection::send_binary(std::string data) { impl_->queue({ActionKind::Binary, std::move(data)}); }
void WsTestConnection::send_ping() { impl_->queue({ActionKind::Ping, {}}); }
void WsTestConnection::close() { impl_->queue({ActionKind::Close, {}}); }
void WsTestConnection::drop() { impl_->queue({ActionKind::Drop, {}}); }

// Takes the oldest text not yet taken, waiting for one if necessary. Texts that arrived before the
// connection closed are still handed out afterwards; nullopt means the timeout passed or the
// connection closed with none left.
std::optional<std::string> WsTestConnection::next_text(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->taken < impl_->texts.size() || impl_->closed; });
  if (impl_->taken >= impl_->texts.size()) return std::nullopt;
  return impl_->texts[impl_->taken++];
}

// A text that does not parse is consumed too and gives nullopt, the same result as a timeout or a
// closed connection.
std::optional<ClientMsg> WsTestConnection::next_msg(std::chrono::milliseconds timeout) {
  auto text = next_text(timeout);
  if (!text) return std::nullopt;
  auto msg = deserialize_client_msg(*text);
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

// Consumes texts until one parses and carries the tag. Those skipped on the way are not offered
// again by next_text, though texts() keeps them.
std::optional<ClientMsg> WsTestConnection::wait_for_type(std::string_view tag, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each pass gets just what remains of the total: with a 500 ms timeout, an unwanted text after
    // 200 ms leaves 300 ms for the next. A timeout of zero returns nullopt even when a text is
    // queued.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto text = next_text(left);
    if (!text) return std::nullopt;
    auto msg = deserialize_client_msg(*text);
    if (msg && client_msg_tag(*msg) == tag) return std::move(*msg);
  }
}

// Replaces the handler for texts read from now on; earlier ones are not replayed. To miss none
// from the start, set on_text in the server's options, which is installed before reading begins.
void WsTestConnection::on_text(std::function<void(WsTestConnection&, const std::string&)> handler) {
  auto shared = std::make_shared<std::function<void(WsTestConnection&, const std::string&)>>(std::move(handler));
  std::lock_guard lock(impl_->mu);
  impl_->text_handler = std::move(shared);
}

std::vector<std::string> WsTestConnection::texts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->texts;
}

size_t WsTestConnection::binary_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->binaries;
}

size_t WsTestConnection::pong_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pongs;
}

// Here n is the total since the connection began, not a number of further pongs. Closing does not
// end this wait early.
bool WsTestConnection::wait_for_pongs(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->pongs >= n; });
}

std::vector<std::string> WsTestConnection::handshake_headers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->headers;
}

std::string WsTestConnection::handshake_target() const {
  std::lock_guard lock(impl_->mu);
  return impl_->target;
}

bool WsTestConnection::closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

bool WsTestConnection::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

// ---------------------------------------------------------------------------
// Server

struct WsTestServer::Impl {
  Options options;
  asio::io_context io;
  ssl::context tls_ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::shared_ptr<Poster> poster = std::make_shared<Poster>();
  std::thread thread;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<WsTestConnection>> accepted;
  // Counts accepted TCP connections, including those that later fail or are stalled before their
  // handshake.
  size_t tcp_count = 0;
  size_t failed_handshakes = 0;
  std::vector<std::shared_ptr<tcp::socket>> stalled;  // io thread only

  // Wraps the state in a connection handle and queues it for accept().
  void publish(std::shared_ptr<WsTestConnection::Impl> conn) {
    {
      std::lock_guard lock(mu);
      accepted.push_back(std::make_shared<WsTestConnection>(std::move(conn)));
    }
    cv.notify_all();
  }

  // Covers a failed TLS handshake, an unreadable HTTP request and a refused upgrade. It wakes no
  // waiter, so a test has to poll failed_handshakes().
  void count_failed_handshake() {
    std::lock_guard lock(mu);
    ++failed_handshakes;
  }

  // Counts the client's pongs; read by the reader's async_read.
  template <class Ws>
  static void count_pongs(Ws& ws, const std::shared_ptr<WsTestConnection::Impl>& c) {
    std::weak_ptr<WsTestConnection::Impl> weak = c;
    // Beast calls this for ping, pong and close frames while a read is in progress, so pongs are
    // noticed because run_reader always has a read pending between messages.
    ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto conn = weak.lock();
      if (!conn || kind != websocket::frame_type::pong) return;
      {
        std::lock_guard lock(conn->mu);
        ++conn->pongs;
      }
      conn->cv.notify_all();
    });
  }

  template <class Ws>
  asio::awaitable<void> run_writer(Ws& ws, std::shared_ptr<WsTestConnection::Impl> c) {
    // Sends the queued actions in order. Keeping all of them in this one coroutine matters because
    // a Beast stream allows one write at a time. The loop has no exit of its own: when the reader
    // returns, serve_ws cancels it.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    c->wake_timer = &timer;
    // The timer lives in this coroutine's frame, so the shared pointer to it must be cleared
    // however the coroutine ends, cancellation included.
    struct Unhook {
      WsTestConnection::Impl* c;
      ~Unhook() { c->wake_timer = nullptr; }
    } unhook{c.get()};
    for (;;) {
      std::optional<Action> next;
      {
        std::lock_guard lock(c->mu);
        if (!c->actions.empty()) {
          next = std::move(c->actions.front());
          c->actions.pop_front();
        }
      }
      if (!next) {
        // An expiry that is never reached turns the timer into a plain wake-up signal. No wake-up
        // is lost: an action pushed after the check above posts its cancel to this same thread,
        // which runs it once the wait has begun.
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      switch (next->kind) {
        case ActionKind::Text:
        case ActionKind::Binary:
          // Selects the frame type of the next message: text when true, binary when false.
          ws.text(next->kind == ActionKind::Text);
          co_await ws.async_write(asio::buffer(next->data), asio::as_tuple(asio::use_awaitable));
          break;
        case ActionKind::Ping:
          co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
          break;
        case ActionKind::Close:
          co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
          break;
        // Closes the TCP socket underneath without a WebSocket close frame, so the client sees an
        // abrupt loss. The pending read then fails and the connection winds down through
        // run_reader.
        case ActionKind::Drop: {
          boost::system::error_code ignored;
          beast::get_lowest_layer(ws).close(ignored);
          break;
        }
      }
    }
  }

  template <class Ws>
  asio::awaitable<void> run_reader(Ws& ws, std::shared_ptr<WsTestConnection::Impl> c) {
    for (;;) {
      beast::flat_buffer buffer;
      // Completes with one whole message. With as_tuple an error is returned instead of thrown, so
      // a normal close and a lost connection both leave the loop here.
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::shared_ptr<std::function<void(WsTestConnection&, const std::string&)>> handler;
      std::string text;
      const bool is_text = ws.got_text();
      {
        std::lock_guard lock(c->mu);
        if (is_text) {
          text = beast::buffers_to_string(buffer.data());
          c->texts.push_back(text);
          handler = c->text_handler;
        } else {
          ++c->binaries;
        }
      }
      c->cv.notify_all();
      // The handler runs after mu is released because it may call methods such as send_text, which
      // lock it again. It runs on the io thread, so a blocking wait such as next_text inside it
      // would hold up the reads it waits for.
      if (handler && *handler) {
        // A temporary handle on the same shared state, so replies sent through it join the same
        // action queue.
        WsTestConnection self(c);
        (*handler)(self, text);
      }
    }
  }

  template <class Ws, class Handshake>
  asio::awaitable<void> serve_ws(Ws& ws, Handshake& next_layer) {
    // Carries one connection from the HTTP upgrade to its end. The state is created here and
    // shared with the test's handle, so recorded messages outlast the stream.
    auto c = std::make_shared<WsTestConnection::Impl>();
    c->poster = poster;
    if (options.on_text) {
      c->text_handler = std::make_shared<std::function<void(WsTestConnection&, const std::string&)>>(options.on_text);
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The request is read here rather than by async_accept, so that its header names and target
    // can be recorded; it is then passed on for the upgrade.
    auto [rec, rn] = co_await http::async_read(next_layer, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      count_failed_handshake();
      co_return;
    }
    {
      std::lock_guard lock(c->mu);
      for (const auto& field : req) {
        std::string name(field.name_string());
        // HTTP header names ignore case, so they are stored in lower case for simple comparison.
        // The values are not kept.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        c->headers.push_back(std::move(name));
      }
      c->target = std::string(req.target());
    }
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) {
      count_failed_handshake();
      co_return;
    }
    count_pongs(ws, c);
    // Published once headers, target and handler are in place, so a test sees them as soon as
    // accept() returns.
    publish(c);
    using namespace boost::asio::experimental::awaitable_operators;
    // The first of the two to finish cancels the other. In practice that is the reader, because
    // the writer loops until cancelled.
    co_await (run_reader(ws, c) || run_writer(ws, c));
    {
      std::lock_guard lock(c->mu);
      // Set after both coroutines are done, so no text is added once a test sees closed.
      c->closed = true;
    }
    c->cv.notify_all();
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (options.tls) {
      // The stream lives in this frame, and serve_ws takes it by reference; awaiting serve_ws
      // rather than spawning it keeps the stream alive throughout.
      websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), tls_ctx);
      auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server,
                                                            asio::as_tuple(asio::use_awaitable));
      if (hec) {
        count_failed_handshake();
        co_return;
      }
      co_await serve_ws(ws, ws.next_layer());
    } else {
      websocket::stream<tcp::socket> ws(std::move(socket));
      co_await serve_ws(ws, ws.next_layer());
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // An aborted accept or a closed acceptor ends the loop; other errors concern a single
        // attempt, and the loop goes on.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lock(mu);
        ++tcp_count;
      }
      cv.notify_all();
      if (options.stall_handshake) {
        // Holding the socket keeps the TCP connection open without an answer, so the client's
        // handshake hangs instead of failing. Letting it go out of scope would close it.
        stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        continue;
      }
      // Spawned separately, so a slow handshake does not delay the next accept.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

WsTestServer::WsTestServer() : WsTestServer(Options{}) {}

// Binds, listens and starts the io thread, so clients can connect once the constructor returns.
// Setup errors such as an unreadable certificate file or an invalid address are thrown as
// exceptions.
WsTestServer::WsTestServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->tls_ctx.use_certificate_chain_file(impl_->options.tls->cert_file.string());
    impl_->tls_ctx.use_private_key_file(impl_->options.tls->key_file.string(), ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, so servers can run in parallel; the actual number
  // is read back after bind.
  const tcp::endpoint ep(asio::ip::make_address(impl_->options.address), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->poster->io = &impl_->io;
  // The accept loop is queued before the thread starts, because io.run() returns at once when
  // there is no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

WsTestServer::~WsTestServer() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->io.stop();
  // Joining comes before the cleanup below, so no handler is running while the shared state is
  // taken apart.
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    std::lock_guard lock(impl_->poster->mu);
    // From here on, actions queued on connections the test still holds are stored but no longer
    // posted. This has to happen before the io_context is destroyed.
    impl_->poster->io = nullptr;
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->accepted.clear();
  }
  // Connections the test still holds stay readable; their coroutines go
  // with the io_context when impl_ is destroyed here.
  impl_.reset();
}

uint16_t WsTestServer::port() const { return impl_->port; }
bool WsTestServer::tls() const { return impl_->options.tls.has_value(); }

std::string WsTestServer::url(std::string_view host, std::string_view path) const {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return std::string(tls() ? "wss://" : "ws://") + h + ":" + std::to_string(port()) + std::string(path);
}

// Hands out connections in the order their upgrades finished, which can differ from the order of
// their TCP connects. Returns null when none is ready within the timeout.
std::shared_ptr<WsTestConnection> WsTestServer::accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->accepted.empty(); })) return nullptr;
  auto c = std::move(impl_->accepted.front());
  impl_->accepted.pop_front();
  return c;
}

size_t WsTestServer::tcp_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tcp_count;
}

size_t WsTestServer::failed_handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failed_handshakes;
}

}  // namespace tarvo::test
