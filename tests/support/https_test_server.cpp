/*
 * Runs a TLS server on loopback that answers each request path with a prepared raw response and
 * records the request heads. One thread accepts, and each connection gets a thread of its own that
 * handles a single request. One mutex guards the answers, the recorded requests and the stop flag,
 * which tests and connection threads share. Shutdown depends on its order: raise the flag, release
 * stalled connections, end the accept thread, then join the connections.
 */
#include "tests/support/https_test_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace tarvo::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct HttpsTestServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread accept_thread;
  std::vector<std::thread> connections;

  mutable std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::string, std::optional<std::string>> answers;  // none: stall
  std::vector<std::string> requests;

  void serve(tcp::socket socket) {
    boost::system::error_code ec;
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;  // a client that refused our certificate
    asio::streambuf buf;
    asio::read_until(stream, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    // The path is the second word of the request line, so a query string is part of the key: "GET
    // /a?x=1 HTTP/1.1" looks up "/a?x=1".
    std::istringstream line(head);
    std::string method, path;
    line >> method >> path;
    std::optional<std::string> answer = std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    {
      std::unique_lock lock(mu);
      // Recorded before answering, so a client that has its reply finds its request listed, and
      // stalled requests are listed too. The cut drops bytes that read_until may have buffered
      // past the blank line.
      requests.push_back(head.substr(0, head.find("\r\n\r\n")));
      if (auto it = answers.find(path); it != answers.end()) answer = it->second;
      if (!answer) {
        // Waiting releases the mutex, so other connections are still served. On shutdown the
        // connection closes without a response.
        stopping_cv.wait(lock, [&] { return stopping; });
        return;
      }
    }
    asio::write(stream, asio::buffer(*answer), ec);
    stream.shutdown(ec);
  }
};

HttpsTestServer::HttpsTestServer(const TestPki::ServerCert& cert) : impl_(std::make_shared<Impl>()) {
  impl_->tls.use_certificate_chain_file(cert.cert_file.string());
  impl_->tls.use_private_key_file(cert.key_file.string(), ssl::context::pem);
  // Port 0 makes the system pick a free port, which is read back below once bound. Listening
  // starts before the constructor returns, so a client can connect at once.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(impl->io);
      impl->acceptor.accept(socket, ec);
      if (ec) return;
      // Checking the flag and adding the thread under one lock means that no connection thread
      // starts after the destructor has raised the flag.
      std::lock_guard lock(impl->mu);
      if (impl->stopping) return;
      impl->connections.emplace_back([impl, s = std::move(socket)]() mutable { impl->serve(std::move(s)); });
    }
  });
}

HttpsTestServer::~HttpsTestServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  boost::system::error_code ec;
  impl_->acceptor.cancel(ec);
  // Wake the blocking accept with a connection of our own.
  {
    tcp::socket poke(impl_->io);
    // The accept thread takes this connection, sees the stop flag already set and returns, which
    // lets the join finish.
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
    impl_->accept_thread.join();
  }
  impl_->acceptor.close(ec);
  // With the accept thread joined nothing can add to the list any more, so it is walked without
  // the lock. The lock must not be held here, as connection threads need it to finish.
  for (auto& t : impl_->connections) t.join();
}

uint16_t HttpsTestServer::port() const { return impl_->port; }

std::string HttpsTestServer::url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(impl_->port) + path;
}

void HttpsTestServer::respond(const std::string& path, std::string raw_response) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier answer or stall for the path; requests already past their lookup keep what
  // they found.
  impl_->answers[path] = std::move(raw_response);
}

void HttpsTestServer::stall(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[path] = std::nullopt;
}

std::vector<std::string> HttpsTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::string HttpsTestServer::sized(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sizes are written in hexadecimal, as chunked encoding requires: a piece of 26 bytes is announced
// as "1a". A body of 7 bytes with chunk 3 becomes pieces of 3, 3 and 1, then the closing zero
// chunk; an empty body gives only that last one. The chunk size must be above zero for the loop to
// advance.
std::string HttpsTestServer::chunked(const std::string& body, size_t chunk) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += chunk) {
    const std::string piece = body.substr(at, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string HttpsTestServer::redirect(uint16_t status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace tarvo::test
