// The update download: URL and head parsing, chunked decoding, and whole
// downloads from a loopback HTTPS server with a test CA.
#include <gtest/gtest.h>

#include <string>

#include "core/async.h"
#include "core/update/http_download.h"
#include "tests/support/https_test_server.h"
#include "tests/support/scratch.h"
#include "tests/support/ws_test_server.h"

using namespace tarvo;
using namespace std::chrono_literals;
using tarvo::test::HttpsTestServer;
using tarvo::test::ScratchDir;
using tarvo::test::TestPki;

// Small tables drive the URL, head and chunk parsers directly; a table row holds either the
// expected value or the exact error text, which is Spanish and compared as a whole. The
// incremental chunk decoder is then fed the same bytes cut in different ways, since the result
// must not depend on where a read ends. The last group runs whole downloads through a fixture that
// owns a CA, a certificate and a server, and whose options each test may change before it calls
// download. A parser rule checked in the first tables often shows up again there as the outcome of
// a full request.
TEST(UpdateUrl, Parsing) {
  struct Case {
    const char* url;
    std::optional<UpdateUrl> parsed;
    const char* error;
  };
  // The path keeps both query and fragment, and an absent path becomes "/". Text after the colon
  // is not always taken as a port: "x1" stays in the host with the default 443, while an empty
  // port and 70000, above the 65535 a port can hold, are errors. The scheme is matched by case, so
  // "HTTPS" is refused.
  const Case cases[] = {
      {"https://h.example", UpdateUrl{"h.example", 443, true, "/"}, ""},
      {"https://h.example:8443/a/b?q=1#f", UpdateUrl{"h.example", 8443, true, "/a/b?q=1#f"}, ""},
      {"http://h.example/x", UpdateUrl{"h.example", 80, false, "/x"}, ""},
      {"https://h.example:x1/", UpdateUrl{"h.example:x1", 443, true, "/"}, ""},
      {"https://h.example:/", std::nullopt, "no se puede leer un número de un texto vacío"},
      {"https://h.example:70000/", std::nullopt, "número demasiado grande"},
      {"/relativo", std::nullopt, "URL sin esquema"},
      {"ftp://h.example/", std::nullopt, "esquema no soportado: ftp"},
      {"HTTPS://h.example/", std::nullopt, "esquema no soportado: HTTPS"},
  };
  for (const auto& c : cases) {
    auto got = parse_update_url(c.url);
    if (c.parsed) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value. ASSERT rather than EXPECT keeps the next line from
      // dereferencing a failed result.
      ASSERT_TRUE(got) << c.url << ": " << got.error().display();
      EXPECT_EQ(*got, *c.parsed) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), c.error) << c.url;
    }
  }
}

TEST(UpdateHead, HeadersAndTheirValues) {
  // The head comes without its closing blank line, so the last header ends at the end of the
  // string and not at a CRLF.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length : 5\r\ncontent-LENGTH:  +12 \r\nTransfer-Encoding: gzip, Chunked\r\n"
      "X: 1\r\nX: 2";
  EXPECT_EQ(find_http_header(head, "content-length"), "+12");  // the blank before ':' is another name
  // With a repeated header the first match wins.
  EXPECT_EQ(find_http_header(head, "x"), "1");
  EXPECT_EQ(find_http_header(head, "location"), std::nullopt);
  // The coding is found inside a comma-separated list and whatever its case.
  EXPECT_TRUE(is_chunked_transfer(find_http_header(head, "transfer-encoding")));
  EXPECT_FALSE(is_chunked_transfer(std::nullopt));
  EXPECT_FALSE(is_chunked_transfer("gzip"));
  EXPECT_EQ(parse_content_length("+12"), 12u);
  // An unreadable length is no error but counts as no length, which is why the "diez" download
  // below reads up to the close.
  EXPECT_EQ(parse_content_length("12x"), std::nullopt);
  EXPECT_EQ(parse_content_length(std::nullopt), std::nullopt);
}

TEST(UpdateChunked, Decoding) {
  struct Case {
    std::string data;
    std::optional<std::string> body;
    const char* error;
  };
  // Sizes are hexadecimal: "+a" announces 10 bytes. In "8\r\nWiki\r\n" only 6 of 8 bytes follow,
  // so the chunk is truncated; with "0\r\n\r\n" added, the 8 bytes are "Wiki\r\n0\r" and what
  // follows is "\n\r" instead of CRLF, hence invalid. Seventeen f digits overflow 64 bits, while
  // sixteen still fit and fail later. The zero chunk is required, but the blank line after it is
  // not, as the "Wikipedia" row shows.
  const Case cases[] = {
      {"4\r\nWiki\r\n0\r\n\r\n", "Wiki", ""},
      {"4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\n", "Wikipedia", ""},
      {"+a\r\n0123456789\r\n0\r\ntrailer: ignored\r\n\r\n", "0123456789", ""},
      {"8\r\nWiki\r\n", std::nullopt, "chunk truncado"},
      {"8\r\nWiki\r\n0\r\n\r\n", std::nullopt, "chunk inválido"},  // the size swallows the last chunk
      {"4\r\nWiki\r\n", std::nullopt, "chunk inválido"},
      {"4", std::nullopt, "chunk inválido"},
      {"zz\r\nWiki\r\n", std::nullopt, "dígito inválido en el número"},
      {"\r\nWiki\r\n", std::nullopt, "no se puede leer un número de un texto vacío"},
      {"fffffffffffffffff\r\n", std::nullopt, "número demasiado grande"},
      {"ffffffffffffffff\r\n", std::nullopt, "chunk inválido"},
      {"c800001\r\n", std::nullopt, "descarga demasiado grande"},  // one byte over 200 MiB
      // A size line over 64 KiB is refused even when it arrives whole.
      {"1;" + std::string(65535, 'x') + "\r\nW\r\n0\r\n\r\n", std::nullopt, "chunk inválido"},
      {"1;" + std::string(65534, 'x') + "\r\nW\r\n0\r\n\r\n", "W", ""},
  };
  for (const auto& c : cases) {
    auto got = decode_chunked_body(c.data);
    if (c.body) {
      ASSERT_TRUE(got) << c.data << ": " << got.error().display();
      EXPECT_EQ(*got, *c.body);
    } else {
      ASSERT_FALSE(got) << c.data;
      EXPECT_EQ(got.error().message(), c.error) << c.data;
    }
  }
  // Fed in single bytes it decodes the same.
  ChunkedDecoder decoder(100);
  for (char ch : std::string("4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n")) ASSERT_TRUE(decoder.feed(std::string(1, ch)));
  // finish() is called on the moved decoder, so this is its last use.
  auto body = std::move(decoder).finish();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "Wikipedia");
}

TEST(UpdateChunked, TheSizeLineLimitDoesNotDependOnHowTheBytesArrive) {
  for (size_t extension : {size_t{65534}, size_t{65535}}) {
    const std::string raw = "1;" + std::string(extension, 'x') + "\r\nW\r\n0\r\n\r\n";
    const bool fits = extension == 65534;  // the line is then exactly 64 KiB
    // Pieces that end right after the line's CR, and single bytes.
    const size_t cr = raw.find('\r') + 1;
    // The second split leaves the LF as the first byte of the next piece, so the decoder has to
    // hold a line that ends in a bare CR without counting that CR against the limit: 2 + 65534
    // bytes fit, 2 + 65535 do not.
    for (size_t piece : {raw.size(), cr, size_t{1}}) {
      ChunkedDecoder decoder(100);
      bool failed = false;
      // Feeding stops at the first refusal. The last piece may be shorter, as substr clamps the
      // length to what is left.
      for (size_t at = 0; at < raw.size() && !failed; at += piece) {
        failed = !decoder.feed(std::string_view(raw).substr(at, piece));
      }
      EXPECT_EQ(failed, !fits) << extension << " in pieces of " << piece;
      if (fits) {
        auto body = std::move(decoder).finish();
        ASSERT_TRUE(body) << piece;
        EXPECT_EQ(*body, "W") << piece;
      }
    }
  }
}

TEST(UpdateChunked, ManySmallChunksDecodeAlikeWholeAndInPiecesOfAnySize) {
  std::string raw;
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    // Every third chunk carries an extension, so chunks take 10 or 6 bytes on the wire and their
    // boundaries drift against the fixed piece sizes.
    raw += i % 3 == 0 ? "1;x=y\r\n" : "1\r\n";
    raw += c;
    raw += "\r\n";
    expected += c;
  }
  raw += "0\r\n\r\n";
  for (size_t piece : {raw.size(), size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
    // The limit equals the decoded size exactly, 100000 bytes, while the raw stream has 733341. It
    // passes only if framing is not counted and the limit itself is still allowed.
    ChunkedDecoder decoder(expected.size());
    for (size_t at = 0; at < raw.size(); at += piece) {
      ASSERT_TRUE(decoder.feed(std::string_view(raw).substr(at, piece))) << piece;
    }
    // Has to be asked before finish(), which gives up the decoder.
    EXPECT_TRUE(decoder.complete()) << piece;
    auto body = std::move(decoder).finish();
    ASSERT_TRUE(body) << piece;
    EXPECT_EQ(*body, expected) << piece;
  }
}

class UpdateDownload : public ::testing::Test {
 protected:
  UpdateDownload()
      : pki(dir.path(), "tarvo update CA"),
        cert(pki.issue("servidor", {"localhost"}, {"127.0.0.1"})),
        server(cert) {
    // Makes the client trust the CA that signed the server's certificate; without it the handshake
    // would fail.
    options.ca_file = pki.ca_file();
    options.inactivity_limit = 5s;
  }

  // Each call builds its own runtime and blocks until the download ends. The options are read at
  // the call, so a test has to change them beforehand.
  Result<std::string> download(const std::string& url, unsigned redirects = 1) {
    auto rt = Runtime::single_thread();
    return rt->block_on(http_download(url, redirects, options));
  }

  // Members are built in this order, whatever the initializer list says: the CA needs the
  // directory, the certificate the CA, and the server the certificate. Moving one would use
  // another before it exists. Destruction runs backwards, so the server goes before the directory.
  ScratchDir dir;
  TestPki pki;
  TestPki::ServerCert cert;
  HttpsTestServer server;
  DownloadOptions options;
};

TEST_F(UpdateDownload, BodiesAndTheirFraming) {
  const std::string big(300000, 'x');  // several reads
  struct Case {
    const char* name;
    std::string response;
    std::optional<std::string> body;
    std::string error;
  };
  // A body longer than its announced length fails just like a short one; it is not cut to 10
  // bytes. The truncated chunk announces hexadecimal 10, that is 16 bytes, and gets 3. Among
  // success codes 206 is refused, since a partial body is not the file. A relative Location meets
  // the same URL parser as the first table and fails with its message.
  const Case cases[] = {
      {"sized", HttpsTestServer::sized("hola mundo"), "hola mundo", ""},
      {"sized, several reads", HttpsTestServer::sized(big), big, ""},
      {"chunked", HttpsTestServer::chunked(big, 70001), big, ""},
      {"no length: up to the close", "HTTP/1.1 200 OK\r\n\r\nhasta el cierre", "hasta el cierre", ""},
      {"unreadable length ignored", "HTTP/1.1 200 OK\r\nContent-Length: diez\r\n\r\nabc", "abc", ""},
      {"longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n123456789012", std::nullopt,
       "descarga incompleta (12 de 10 bytes)"},
      {"shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345678", std::nullopt,
       "descarga incompleta (8 de 10 bytes)"},
      {"truncated chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", std::nullopt,
       "chunk truncado"},
      {"nothing at all", "", std::nullopt, "respuesta HTTP sin cabeceras"},
      {"no status code", "HTTP/1.1\r\n\r\n", std::nullopt, "línea de estado HTTP inválida"},
      {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", std::nullopt, "HTTP 404 al descargar"},
      {"partial content", "HTTP/1.1 206 Partial\r\n\r\nab", std::nullopt, "HTTP 206 al descargar"},
      {"redirect without location", "HTTP/1.1 302 Found\r\n\r\n", std::nullopt, "redirección sin Location"},
      {"relative location", HttpsTestServer::redirect(302, "/otro"), std::nullopt, "URL sin esquema"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A path of its own for each case keeps an earlier response from answering a later request.
    const std::string path = "/caso" + std::to_string(n++);
    server.respond(path, c.response);
    auto got = download(server.url(path));
    if (c.body) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_EQ(*got, *c.body) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(UpdateDownload, RequestAndRedirects) {
  server.respond("/final", HttpsTestServer::sized("nuevo"));
  server.respond("/una", HttpsTestServer::redirect(301, server.url("/final", "localhost")));
  // Reaching the body from here takes two hops, /dos to /una to /final, one more than the default
  // of download() allows.
  server.respond("/dos", HttpsTestServer::redirect(307, server.url("/una")));

  server.respond("/una?v=1", HttpsTestServer::redirect(302, server.url("/final", "localhost")));
  auto one = download(server.url("/una?v=1"));
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(*one, "nuevo");
  auto two = download(server.url("/dos"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "demasiadas redirecciones");
  // With no redirects left, even the single hop from /una is refused.
  auto none_left = download(server.url("/una"), 0);
  ASSERT_FALSE(none_left);
  EXPECT_EQ(none_left.error().message(), "demasiadas redirecciones");

  // The request: path and query as given, the bare host name, no port.
  const auto heads = server.requests();
  ASSERT_FALSE(heads.empty());
  bool seen = false;
  for (const auto& h : heads) {
    // Only the first download gets as far as /final; the other two stop at their redirect limit.
    if (h.starts_with("GET /final HTTP/1.1\r\n")) {
      EXPECT_EQ(h,
                "GET /final HTTP/1.1\r\nHost: localhost\r\nUser-Agent: tarvo-update\r\nAccept: */*\r\n"
                "Connection: close");
      seen = true;
    }
  }
  // Without this check the loop would pass even if no request for /final had been recorded.
  EXPECT_TRUE(seen);
}

TEST_F(UpdateDownload, TrustAndNames) {
  server.respond("/x", HttpsTestServer::sized("x"));
  // By name, against the name in the certificate.
  auto by_name = download(server.url("/x", "localhost"));
  EXPECT_TRUE(by_name) << by_name.error().display();

  // A certificate that names neither the address nor the name asked for.
  TestPki::ServerCert other = pki.issue("otro", {"otro.example"}, {});
  HttpsTestServer wrong_name(other);
  wrong_name.respond("/x", HttpsTestServer::sized("x"));
  auto by_ip = download(wrong_name.url("/x"));
  ASSERT_FALSE(by_ip);
  EXPECT_NE(by_ip.error().display().find("TLS"), std::string::npos) << by_ip.error().display();
  auto by_other_name = download(wrong_name.url("/x", "localhost"));
  EXPECT_FALSE(by_other_name);

  // A server of a CA the client does not trust.
  ScratchDir other_dir;
  TestPki stranger(other_dir.path(), "otra CA");
  // The reverse case: the names are right and only the issuer is unknown to the client.
  HttpsTestServer untrusted(stranger.issue("s", {"localhost"}, {"127.0.0.1"}));
  untrusted.respond("/x", HttpsTestServer::sized("x"));
  auto got = download(untrusted.url("/x"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().display().find("TLS"), std::string::npos) << got.error().display();
  EXPECT_TRUE(untrusted.requests().empty());  // nothing was asked of it
}

TEST_F(UpdateDownload, LimitsOfTimeAndSize) {
  server.stall("/quieto");
  options.inactivity_limit = 200ms;
  auto stalled = download(server.url("/quieto"));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "la descarga no avanza: el servidor no responde");

  // Raised again so that the overall limit of 200ms runs out first; the two limits are told apart
  // by their messages.
  options.inactivity_limit = 5s;
  options.overall_limit = 200ms;
  auto slow = download(server.url("/quieto"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "la descarga superó su tiempo máximo");

  // The limit bounds the body, not the framing around it.
  options.overall_limit = 1min;
  // The bound is inclusive: 1000 bytes pass and 1001 fail.
  options.body_limit = 1000;
  const std::string exact(1000, 'y');
  server.respond("/justo", HttpsTestServer::sized(exact));
  server.respond("/justo-chunked", HttpsTestServer::chunked(exact, 10));
  server.respond("/grande", HttpsTestServer::sized(exact + "y"));
  server.respond("/grande-sin-largo", "HTTP/1.1 200 OK\r\n\r\n" + exact + "y");
  server.respond("/grande-chunked", HttpsTestServer::chunked(exact + "y", 100));
  for (const char* path : {"/justo", "/justo-chunked"}) {
    auto got = download(server.url(path));
    ASSERT_TRUE(got) << path << ": " << got.error().display();
    EXPECT_EQ(*got, exact);
  }
  // The same error is expected whether the size is announced up front, known only as bytes arrive,
  // or added up from chunks.
  for (const char* path : {"/grande", "/grande-sin-largo", "/grande-chunked"}) {
    auto got = download(server.url(path));
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), "descarga demasiado grande") << path;
  }
}
