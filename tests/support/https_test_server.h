#pragma once
// An HTTPS server for tests on 127.0.0.1 and an ephemeral port, with a
// certificate of a TestPki. Each request path is answered with raw response
// bytes written as they are (head and body, so tests choose the framing),
// and then the connection is closed; an unknown path gets a 404. A path can
// instead stall: the server takes the request and then sends nothing until
// it is destroyed.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ws_test_server.h"

namespace tarvo::test {

class HttpsTestServer {
 public:
  explicit HttpsTestServer(const TestPki::ServerCert& cert);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  uint16_t port() const;
  // "https://HOST:PORT" + path.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

  // The answer to GET `path` (set before the client asks).
  void respond(const std::string& path, std::string raw_response);
  void stall(const std::string& path);

  // The request heads received so far, in order.
  std::vector<std::string> requests() const;

  // Raw responses: a sized 200, a chunked 200 in pieces of `chunk` bytes,
  // and a redirect.
  static std::string sized(const std::string& body);
  static std::string chunked(const std::string& body, size_t chunk);
  static std::string redirect(uint16_t status, const std::string& location);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvo::test
