#pragma once
// A WebSocket signalling server for tests, on 127.0.0.1 and an ephemeral port,
// plain (ws://) or TLS (wss://) with certificates made at run time.
//
// The server runs on a thread of its own. A test scripts it from the test
// thread: take the next client connection, send server messages, wait for
// client messages, close. Every text the client sends is recorded in order.
//
//   WsTestServer server;
//   auto conn = server.accept();
//   auto reg = conn->wait_for_type("register");        // skips pings
//   conn->send_msg(ServerMsg::Registered{"123", "c1", std::nullopt});
//   conn->close();
//
// For wss://, make a TestPki in a scratch folder, issue a server certificate,
// start the server with it, and point SSL_CERT_FILE at pki.ca_file() before
// the client connects.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proto/messages.h"

namespace tarvo::test {

using namespace std::chrono_literals;

// A certificate authority made at run time (EC P-256 keys, SHA-256).
class TestPki {
 public:
  struct ServerCert {
    std::filesystem::path cert_file;  // PEM: the server certificate, then the CA's
    std::filesystem::path key_file;   // PEM private key
  };

  // Creates the CA's key and self-signed certificate in `dir`.
  explicit TestPki(std::filesystem::path dir, std::string ca_name = "tarvo test CA");
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The CA certificate (PEM): what a client must trust.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // A server certificate signed by this CA for the given DNS names and IP
  // addresses (subjectAltName), valid from an hour ago for 30 days.
  ServerCert issue(const std::string& file_stem, const std::vector<std::string>& dns_names,
                   const std::vector<std::string>& ip_addresses);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
};

// One client connection as the server sees it. Every member is safe to call
// from any thread.
class WsTestConnection {
 public:
  struct Impl;
  explicit WsTestConnection(std::shared_ptr<Impl> impl);
  ~WsTestConnection();

  // One text frame.
  void send_text(std::string text);
  void send_msg(const ServerMsg& msg);
  void send_binary(std::string data);
  // A WebSocket ping frame.
  void send_ping();
  // The close handshake (normal closure).
  void close();
  // Closes the TCP connection without a close frame.
  void drop();

  // The next client text not yet taken by next_text/next_msg/wait_for_type;
  // none after the timeout or once the connection ended with nothing left.
  std::optional<std::string> next_text(std::chrono::milliseconds timeout = 10s);
  // The same, parsed as a ClientMsg (none too when it does not parse).
  std::optional<ClientMsg> next_msg(std::chrono::milliseconds timeout = 10s);
  // The next client message whose `type` is `tag`, skipping the others.
  std::optional<ClientMsg> wait_for_type(std::string_view tag, std::chrono::milliseconds timeout = 10s);

  // Calls `handler` on the server's thread with this connection and every
  // client text that arrives from now on (after it is recorded), e.g. to
  // answer or relay messages automatically. The handler may call the send
  // members; it must not block. Texts still go to next_text as well.
  void on_text(std::function<void(WsTestConnection&, const std::string&)> handler);

  // Every text the client has sent so far, in order.
  std::vector<std::string> texts() const;
  size_t binary_count() const;
  // The client's answers to send_ping so far. Its reader answers a ping when
  // it reads it, so a pong also says it has read everything sent before.
  size_t pong_count() const;
  bool wait_for_pongs(size_t n, std::chrono::milliseconds timeout = 10s) const;

  // The header names of the client's opening handshake, lower-case, in order.
  std::vector<std::string> handshake_headers() const;
  std::string handshake_target() const;

  // True once the connection has ended (closed by either side or broken).
  bool closed() const;
  bool wait_closed(std::chrono::milliseconds timeout = 10s) const;

 private:
  std::shared_ptr<Impl> impl_;
};

class WsTestServer {
 public:
  struct Options {
    // wss:// with this certificate when set, ws:// otherwise.
    std::optional<TestPki::ServerCert> tls;
    // Accept TCP connections but never answer the handshakes.
    bool stall_handshake = false;
    // Installed on every connection before its first message is read (see
    // WsTestConnection::on_text): a scripted server without a test thread.
    std::function<void(WsTestConnection&, const std::string&)> on_text;
    // The address it listens on: another one than loopback only for a
    // client in another network namespace, over a link of its own.
    std::string address = "127.0.0.1";
  };

  WsTestServer();
  explicit WsTestServer(Options options);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  uint16_t port() const;
  bool tls() const;
  // "ws://127.0.0.1:PORT/" or, for TLS, "wss://HOST:PORT/PATH"; pass the
  // name the certificate should be checked against (e.g. "localhost").
  std::string url(std::string_view host = "127.0.0.1", std::string_view path = "/") const;

  // The next client connection that completed its handshake; none after the
  // timeout.
  std::shared_ptr<WsTestConnection> accept(std::chrono::milliseconds timeout = 10s);
  // Connections that reached the server at TCP level (handshake or not).
  size_t tcp_connections() const;
  // Connections whose TLS or WebSocket handshake failed: they never reach
  // accept().
  size_t failed_handshakes() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvo::test
