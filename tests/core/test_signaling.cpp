/*
 * Checks the signaling client from the URL it is given to the end of its connection. Pure tests
 * cover which URLs are allowed and how they are taken apart; the others connect over a real socket
 * to a test server inside the process. There a link is a pair of queues: what a test pushes to
 * outbound reaches the server as text frames, and what the server sends comes out of inbound. The
 * fixture's runtime drives the link in the background, so tests wait for an event or for the end
 * of a queue. The TLS tests reuse that fixture with their own certificate authorities.
 */
#include "core/signaling.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "tests/support/eventually.h"
#include "tests/support/scratch.h"
#include "tests/support/ws_test_server.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::ScratchDir;
using test::TestPki;
using test::WsTestConnection;
using test::WsTestServer;

// ---- URL rule ---------------------------------------------------------------------

struct UrlCase {
  const char* url;
  // No value means the variable is unset.
  std::optional<const char*> insecure_switch;  // TARVO_ALLOW_INSECURE_WS
  bool allowed;
};
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UrlCase. Without it a failing case is printed as raw bytes.
void PrintTo(const UrlCase& c, std::ostream* os) {
  *os << c.url << (c.insecure_switch ? std::string(" with TARVO_ALLOW_INSECURE_WS=") + *c.insecure_switch : "");
}

class ServerUrlAllowed : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ServerUrlAllowed, JudgesTheHostTheConnectionUses) {
  const UrlCase& c = GetParam();
  ScopedEnv env;
  if (c.insecure_switch) {
    env.set("TARVO_ALLOW_INSECURE_WS", *c.insecure_switch);
  } else {
    // Unset on purpose and not just left alone, since the machine running the tests may have the
    // variable.
    env.unset("TARVO_ALLOW_INSECURE_WS");
  }
  EXPECT_EQ(server_url_allowed(c.url), c.allowed) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerUrlAllowed,
    ::testing::Values(
        UrlCase{"wss://", std::nullopt, true}, UrlCase{"wss://signal.example/ws", std::nullopt, true},
        UrlCase{"ws://localhost:8080/signal", std::nullopt, true}, UrlCase{"ws://127.0.0.1", std::nullopt, true},
        UrlCase{"ws://[::1]:9000/", std::nullopt, true}, UrlCase{"ws://[::1]/", std::nullopt, true},
        UrlCase{"ws://127.0.0.1?x=1", std::nullopt, true}, UrlCase{"ws://user@localhost/", std::nullopt, true},
        UrlCase{"ws://LOCALHOST/", std::nullopt, false}, UrlCase{"ws://127.0.0.2/", std::nullopt, false},
        UrlCase{"ws://localhost#x", std::nullopt, false},
        // The host really connected to is the one after the user information.
        UrlCase{"ws://127.0.0.1:80@elsewhere.example/", std::nullopt, false},
        UrlCase{"ws://localhost@elsewhere.example:80/", std::nullopt, false},
        UrlCase{"ws://elsewhere.example\\@localhost/", std::nullopt, false},
        UrlCase{"ws://192.168.1.20:8080", std::nullopt, false}, UrlCase{"ws://192.168.1.20:8080", "1", true},
        UrlCase{"ws://127.0.0.1:80@elsewhere.example/", "1", true},
        UrlCase{"ws://192.168.1.20:8080", "true", false}, UrlCase{"ws://192.168.1.20:8080", "01", false},
        UrlCase{"ws://192.168.1.20:8080", " 1", false}, UrlCase{"http://localhost/", "1", false},
        UrlCase{"WSS://host/", "1", false}, UrlCase{"WS://localhost/", "1", false}, UrlCase{"", "1", false}));

TEST(ParseWsUrl, ReadsWhatTheConnectionUses) {
  struct Case {
    const char* url;
    WsUrl want;
  };
  // What the URL leaves out is filled in: port 443 or 80 by scheme, also after a colon with no
  // digits, and "/" for the path, put in front of a bare query as well. The brackets of an IPv6
  // address and the user information are not part of the host.
  const Case cases[] = {
      {"wss://signal.example", {true, "signal.example", 443, "/"}},
      {"ws://localhost:8080/signal?a=b", {false, "localhost", 8080, "/signal?a=b"}},
      {"ws://[::1]:9000", {false, "::1", 9000, "/"}},
      {"ws://u:p@127.0.0.1:81?q", {false, "127.0.0.1", 81, "/?q"}},
      {"ws://127.0.0.1:/x", {false, "127.0.0.1", 80, "/x"}},
  };
  for (const auto& c : cases) {
    auto got = parse_ws_url(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.url;
  }
  // Each is malformed in one way: no host, a port outside 1 to 65535 or with a letter in it, a
  // bracket left open, an IPv6 address without brackets, a space in the host, a fragment, another
  // scheme.
  for (const char* bad : {"wss://", "ws://:80/", "ws://host:0/", "ws://host:65536/", "ws://host:8x/", "ws://[::1/",
                          "ws://::1/", "ws://ho st/", "ws://host/#frag", "ftp://host/"}) {
    EXPECT_FALSE(parse_ws_url(bad)) << bad;
  }
}

// ---- Link tasks against the test server ----------------------------------------------

enum class Got { Item, Ended, Timeout };

// Takes the next value within `limit` (no value is lost when the limit wins).
template <class T>
Got recv_within(Runtime& rt, AsyncReceiver<T>& rx, std::optional<T>& out, std::chrono::milliseconds limit = 5s) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The inputs are parameters and not captures, so the coroutine's own frame keeps them. The
  // references stay good because block_on returns only when the coroutine is done.
  auto task = [](AsyncReceiver<T>& rx, std::optional<T>& out, std::chrono::milliseconds limit) -> asio::awaitable<Got> {
    // One timer for the whole call, so going round the loop again does not extend the limit.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    for (;;) {
      // Looks for a value before asking for the end: a queue that has ended may still hold values,
      // and those come first.
      if ((out = rx.try_recv())) co_return Got::Item;
      if (rx.ended()) co_return Got::Ended;
      // Whichever finishes first cancels the other. Index 0 is the queue and leads back to the top
      // of the loop; index 1 is the timer.
      auto r = co_await (rx.wait_ready() || timer.async_wait(asio::use_awaitable));
      if (r.index() == 1) {
        // A value may have arrived just as the timer fired. Taking it here keeps it from turning
        // up in the next call.
        if ((out = rx.try_recv())) co_return Got::Item;
        co_return Got::Timeout;
      }
    }
  };
  // The runtime has two threads, and the strand keeps the handlers of the queue wait and of the
  // timer from running at the same time.
  return rt.block_on(asio::co_spawn(asio::make_strand(rt.executor()), task(rx, out, limit), asio::use_awaitable));
}

class SignalingLinkTest : public ::testing::Test {
 protected:
  // The link's reader and writer run on these threads, so they go on while the test body sleeps or
  // waits on the server.
  std::unique_ptr<Runtime> rt = Runtime::multi_thread(2);

  Result<SignalingLink> connect(const std::string& url, SignalingTimings t = {}) {
    return rt->block_on(connect_signaling(url, t));
  }
  // Connects to `server` and takes its side of the connection.
  SignalingLink open(WsTestServer& server, std::shared_ptr<WsTestConnection>& conn, SignalingTimings t = {},
                     std::string_view path = "/") {
    auto link = connect(server.url("127.0.0.1", path), t);
    // ASSERT cannot be used in a function that returns a value. The checks here only record a
    // failure, which is why the callers assert conn again before using it.
    EXPECT_TRUE(link) << link.error().display();
    conn = server.accept();
    EXPECT_NE(conn, nullptr);
    return std::move(*link);
  }
  size_t count_of(const std::vector<std::string>& texts, std::string_view text) {
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
  }
};

TEST_F(SignalingLinkTest, RefusedUrlFailsWithItsTextAndOpensNothing) {
  ScopedEnv env;
  env.unset("TARVO_ALLOW_INSECURE_WS");
  WsTestServer server;
  // The test server's address stands where the user information goes, and the host is
  // elsewhere.example. A client that misread the URL would land on this server, and the connection
  // count below would show it.
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "@elsewhere.example/";
  auto link = connect(url);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().display(),
            "el servidor tiene que ser wss:// (cifrado); '" + url +
                "' no lo es. Para pruebas en LAN definí TARVO_ALLOW_INSECURE_WS=1");
  EXPECT_EQ(server.tcp_connections(), 0u);
}

TEST_F(SignalingLinkTest, RefusedPortGivesTheClientsError) {
  uint16_t port;
  {
    // Takes a port that was free a moment ago and lets the server go, so nothing listens there
    // when the client tries.
    WsTestServer gone;
    port = gone.port();
  }
  auto link = connect("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(link);
  // rfind with position 0 tests the beginning only. The rest of the text comes from the system and
  // may vary.
  EXPECT_EQ(link.error().message().rfind("connect: ", 0), 0u) << link.error().display();
}

TEST_F(SignalingLinkTest, HandshakeCarriesOnlyTheStandardHeaders) {
  WsTestServer server;
  std::shared_ptr<WsTestConnection> conn;
  auto link = open(server, conn, {}, "/signal?x=1");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->handshake_target(), "/signal?x=1");
  auto headers = conn->handshake_headers();
  // Sorted because their order does not matter. The whole list is compared, so an added header
  // such as Origin or User-Agent fails the test.
  std::sort(headers.begin(), headers.end());
  EXPECT_EQ(headers, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                               "upgrade"}));
}

TEST_F(SignalingLinkTest, EachMessageIsOneTextFrameInQueueOrder) {
  WsTestServer server;
  std::shared_ptr<WsTestConnection> conn;
  auto link = open(server, conn);
  ASSERT_NE(conn, nullptr);
  // Pushed before the threads start, so it has to be the first frame the server sees.
  send_audit_event(link.outbound, "s1", AuditKind::FilePut, "informe.pdf");
  // Two producers: each keeps its own order.
  auto a = link.outbound;
  auto b = link.outbound;
  std::thread ta([a] {
    for (int i = 0; i < 50; ++i) a.push(ClientMsg::ConnectDecision{"a" + std::to_string(i), true, std::nullopt});
  });
  std::thread tb([b] {
    for (int i = 0; i < 50; ++i) b.push(ClientMsg::ConnectDecision{"b" + std::to_string(i), false, "no"});
  });
  ta.join();
  tb.join();
  EXPECT_EQ(conn->next_text(),
            R"({"type":"audit_event","session":"s1","kind":"file_put","detail":"informe.pdf"})");
  // The two producers may interleave in any way, so each has its own counter. A session "a17" must
  // arrive when next_a is 17; a lost, repeated or overtaken message breaks the match.
  int next_a = 0;
  int next_b = 0;
  for (int i = 0; i < 100; ++i) {
    auto msg = conn->next_msg();
    ASSERT_TRUE(msg);
    auto* d = msg->get_if<ClientMsg::ConnectDecision>();
    ASSERT_NE(d, nullptr);
    int& next = d->session[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(d->session.substr(1), std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next_a, 50);
  EXPECT_EQ(next_b, 50);
}

TEST_F(SignalingLinkTest, PingsFollowTheScheduleAndStopWithTheQueue) {
  log::Capture cap;
  WsTestServer server;
  std::shared_ptr<WsTestConnection> conn;
  SignalingTimings t;
  // Short enough to see several pings within the test.
  t.ping_interval = 60ms;
  // The reader's silence ends the link ten ping periods after the server's
  // last frame: the end of what the client sends, behind any late ping.
  t.read_timeout = 600ms;
  auto link = open(server, conn, t);
  ASSERT_NE(conn, nullptr);
  link.outbound.push(ClientMsg::ConnectDecision{"x", true, std::nullopt});
  // No ping at start: the first frame is the queued message.
  auto first = conn->next_msg();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is<ClientMsg::ConnectDecision>());
  ASSERT_TRUE(conn->wait_for_type("ping"));
  ASSERT_TRUE(conn->wait_for_type("ping"));
  EXPECT_EQ(conn->texts().back(), R"({"type":"ping"})");

  // Every sender gone: the writer ends and sends no further ping.
  link.outbound.reset();
  // The reader goes on: it takes a message sent after that end.
  conn->send_text(R"({"type":"pong"})");
  std::optional<ServerMsg> msg;
  ASSERT_EQ(recv_within(*rt, link.inbound, msg), Got::Item);
  // Taken once the pong has come through, when the writer is already finished. The same count
  // after the close shows that no ping slipped in during the silence.
  const size_t settled = conn->texts().size();
  EXPECT_FALSE(conn->closed());
  // Silence from then on: the reader ends the link and closes the socket,
  // and nothing came from the client in between.
  EXPECT_EQ(recv_within(*rt, link.inbound, msg), Got::Ended);
  EXPECT_TRUE(cap.contains({"señalización sin respuesta"}));
  ASSERT_TRUE(conn->wait_closed());
  EXPECT_EQ(conn->texts().size(), settled);
}

TEST_F(SignalingLinkTest, ReaderSkipsInvalidTextsAndBinaryAndKeepsOrder) {
  log::Capture cap;
  WsTestServer server;
  std::shared_ptr<WsTestConnection> conn;
  auto link = open(server, conn);
  ASSERT_NE(conn, nullptr);
  // The unknown type, the empty text and the stray x after the object each give one warning, hence
  // the count of 3 below. The binary frame is passed over without one. White space after the
  // object is allowed, so "registered" is the first item out.
  conn->send_text(R"({"type":"no_such_type"})");
  conn->send_text("");
  conn->send_text(R"({"type":"pong"} x)");
  conn->send_binary("\x01\x02");
  conn->send_text(R"({"type":"registered","id":"1","conn":"c","reclaim":null})" " \t\r\n");
  conn->send_text(R"({"type":"pong"})");
  std::optional<ServerMsg> msg;
  ASSERT_EQ(recv_within(*rt, link.inbound, msg), Got::Item);
  EXPECT_EQ(*msg, ServerMsg(ServerMsg::Registered{"1", "c", std::nullopt}));
  ASSERT_EQ(recv_within(*rt, link.inbound, msg), Got::Item);
  EXPECT_TRUE(msg->is<ServerMsg::Pong>());
  EXPECT_EQ(cap.count("ServerMsg inválido"), 3u);
  EXPECT_TRUE(cap.contains({"WARN", "tarvo_core::signaling", "ServerMsg inválido", "error="}));
}

TEST_F(SignalingLinkTest, SilenceEndsTheLinkAndClosesTheSocket) {
  log::Capture cap;
  WsTestServer server;
  std::shared_ptr<WsTestConnection> conn;
  SignalingTimings t;
  // The server sends nothing after the handshake, so this limit runs out on its own.
  t.read_timeout = 150ms;
  auto link = open(server, conn, t);
  ASSERT_NE(conn, nullptr);
  std::optional<ServerMsg> msg;
  EXPECT_EQ(recv_within(*rt, link.inbound, msg), Got::Ended);
  EXPECT_TRUE(cap.contains({"WARN", "tarvo_core::signaling", "señalización sin respuesta 90 s: se da por caída"}));
  // The connection is really gone and the writer has stopped with it.
  EXPECT_TRUE(conn->wait_closed());
  // The writer stops a little after the reader, on another thread, so this is polled. From then on
  // a push is refused instead of being queued for nobody.
  EXPECT_TRUE(test::eventually([&] { return !link.outbound.is_open(); }, 1s));
  EXPECT_FALSE(link.outbound.push(ClientMsg::Ping{}));
}

TEST_F(SignalingLinkTest, WebSocketPingsKeepTheReaderAlive) {
  log::Capture cap;
  WsTestServer server;
  std::shared_ptr<WsTestConnection> conn;
  SignalingTimings t;
  t.read_timeout = 500ms;  // five ping gaps: room for a late wake-up on a busy machine
  auto link = open(server, conn, t);
  ASSERT_NE(conn, nullptr);
  // Pings every 100 ms for well over the limit. These waits stay: time
  // passing beyond the limit with only pings from the server is the case.
  for (int i = 0; i < 12; ++i) {
    // Twelve rounds of 100 ms are 1200 ms, more than twice the limit, so the link survives only if
    // a ping restarts the reader's wait.
    conn->send_ping();
    std::this_thread::sleep_for(100ms);
  }
  // A message after the pings: once the reader has taken it, it had read
  // them all without giving up.
  conn->send_text(R"({"type":"pong"})");
  std::optional<ServerMsg> msg;
  ASSERT_EQ(recv_within(*rt, link.inbound, msg), Got::Item);
  EXPECT_EQ(cap.count("señalización sin respuesta"), 0u);
  EXPECT_FALSE(link.inbound.ended());
  // Then silence: the reader gives up.
  EXPECT_EQ(recv_within(*rt, link.inbound, msg), Got::Ended);
  // Counted over the whole test, so the one warning is that of the final silence.
  EXPECT_EQ(cap.count("señalización sin respuesta"), 1u);
}

TEST_F(SignalingLinkTest, ServerCloseEndsTheInboundQueueAfterEarlierMessages) {
  log::Capture cap;
  WsTestServer server;
  std::shared_ptr<WsTestConnection> conn;
  auto link = open(server, conn);
  ASSERT_NE(conn, nullptr);
  // Sent right before the close, so the message and the end may reach the client together. The
  // message must still come out first.
  conn->send_text(R"({"type":"pong"})");
  conn->close();
  std::optional<ServerMsg> msg;
  ASSERT_EQ(recv_within(*rt, link.inbound, msg), Got::Item);
  EXPECT_EQ(recv_within(*rt, link.inbound, msg), Got::Ended);
  EXPECT_TRUE(conn->wait_closed());
  // A close by the server is a normal end and logs nothing, unlike the silence that ends other
  // links.
  EXPECT_EQ(cap.count("tarvo_core::signaling"), 0u);
}

TEST_F(SignalingLinkTest, ReaderEndsAtTheNextValidMessageAfterTheConsumerLeft) {
  WsTestServer server;
  std::shared_ptr<WsTestConnection> conn;
  auto link = open(server, conn);
  ASSERT_NE(conn, nullptr);
  // The reader does not notice this at once. It finds out when it has a valid message to hand
  // over, so the invalid text and the ping that follow leave the connection open.
  link.inbound.close();
  conn->send_text("not json");
  conn->send_ping();
  // The client's pong: its reader has read past the invalid text and the
  // ping, and the connection is still there.
  ASSERT_TRUE(conn->wait_for_pongs(1));
  EXPECT_FALSE(conn->closed());
  // The first message the reader tries to deliver: the queue refuses it, and the reader ends and
  // takes the connection with it.
  conn->send_text(R"({"type":"pong"})");
  EXPECT_TRUE(conn->wait_closed());
}

TEST_F(SignalingLinkTest, ConnectLimitCoversAServerThatNeverAnswers) {
  WsTestServer::Options o;
  // The server takes the TCP connection but does not answer the WebSocket handshake.
  o.stall_handshake = true;
  WsTestServer server(o);
  SignalingTimings t;
  t.connect_timeout = 150ms;
  auto link = connect(server.url(), t);
  ASSERT_FALSE(link);
  // The text gives the limit from the timings used, here 150 ms. The single TCP connection below
  // shows that the limit spans the handshake and not just the TCP connect.
  EXPECT_EQ(link.error().message(), "el servidor de señalización no respondió en 150 ms");
  EXPECT_EQ(server.tcp_connections(), 1u);
}

// ---- TLS ---------------------------------------------------------------------------

class SignalingTlsTest : public SignalingLinkTest {
 protected:
  // Members are built in this order, and both authorities keep their files under dir, so it has to
  // stay first.
  ScratchDir dir;
  TestPki pki{dir / "pki"};
  // A second authority that the client is not told about.
  TestPki other_pki{dir / "other", "otra CA"};
  ScopedEnv env;
  // OpenSSL's default paths read the trusted authorities from this variable, so it has to be set
  // before a test connects.
  void SetUp() override { env.set("SSL_CERT_FILE", pki.ca_file().string()); }

  // Once the server is done with every connection that reached it, none of
  // them is left to accept.
  static void expect_every_handshake_failed(WsTestServer& server) {
    // The client may return before the server has seen its side fail, so the counts are polled.
    // Without the check for more than zero, 0 == 0 would pass before a connection had arrived.
    EXPECT_TRUE(test::eventually(
        [&] { return server.tcp_connections() > 0 && server.failed_handshakes() == server.tcp_connections(); }))
        << server.failed_handshakes() << " of " << server.tcp_connections();
    EXPECT_EQ(server.accept(0ms), nullptr);
  }
};

TEST_F(SignalingTlsTest, TrustedCertificateByNameAndByAddress) {
  WsTestServer::Options o;
  // The name and the address are separate entries in the certificate, since an address is matched
  // against the address entries and not against the names.
  o.tls = pki.issue("server", {"localhost"}, {"127.0.0.1"});
  WsTestServer server(o);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto link = connect(server.url(host, "/ws"));
    ASSERT_TRUE(link) << host << ": " << link.error().display();
    auto conn = server.accept();
    ASSERT_NE(conn, nullptr);
    // One message each way shows that both directions work through the encrypted stream, not just
    // the handshake.
    link->outbound.push(ClientMsg::Ping{});
    EXPECT_EQ(conn->next_text(), R"({"type":"ping"})");
    conn->send_text(R"({"type":"pong"})");
    std::optional<ServerMsg> msg;
    EXPECT_EQ(recv_within(*rt, link->inbound, msg), Got::Item);
  }
}

TEST_F(SignalingTlsTest, UntrustedCertificateIsRefused) {
  WsTestServer::Options o;
  // The names are right and only the authority is unknown, so the refusal can come from nothing
  // but the chain of trust.
  o.tls = other_pki.issue("server", {"localhost"}, {"127.0.0.1"});
  WsTestServer server(o);
  auto link = connect(server.url("localhost"));
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().display().find("certificate verify failed"), std::string::npos) << link.error().display();
  expect_every_handshake_failed(server);
}

TEST_F(SignalingTlsTest, CertificateForAnotherHostIsRefused) {
  WsTestServer::Options o;
  // The opposite case: a trusted authority, but neither the name nor the address the client asks
  // for. It has to fail both ways.
  o.tls = pki.issue("elsewhere", {"elsewhere.example"}, {});
  WsTestServer server(o);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto link = connect(server.url(host));
    ASSERT_FALSE(link) << host;
    // The host is checked as part of the certificate verification, so a mismatch carries the same
    // text as an unknown authority.
    EXPECT_NE(link.error().display().find("certificate verify failed"), std::string::npos)
        << link.error().display();
  }
  expect_every_handshake_failed(server);
}

}  // namespace
}  // namespace tarvo
