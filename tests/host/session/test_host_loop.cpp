/*
 * Runs the host's signalling loop against a WebSocket server played by the test, mostly inside
 * this process and once as the real worker executable. The fixture points the program at a scratch
 * folder and the local server through environment variables and runs the loop on another thread,
 * while the test body takes the server's part: accept, read the register, send messages, close.
 * The end of the link is what normally ends the loop, so a test brings it about before it calls
 * finish(). Results are read from the stored configuration, the captured log and the session
 * parameters handed to a recorder.
 */
#include "host/session/host_loop.h"

#include <gtest/gtest.h>


#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "host/session/session.h"
#include "host/session/session_state.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/scratch.h"
#include "tests/support/ws_test_server.h"


namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::ScratchDir;
using test::WsTestConnection;
using test::WsTestServer;

// Compared as text, so field order and the explicit nulls count. `desired_id` and `reclaim` are
// null because a first run has nothing saved, `display_name` is the fixture's COMPUTERNAME, and
// the version must follow the program's.
constexpr const char* kFirstRegister =
    R"({"type":"register","role":"host","desired_id":null,"display_name":"PC-PRUEBA","version":"1.0.7",)"
    R"("reclaim":null,"consent":null})";

// Sessions started by the loop, as the loop handed them over.
struct SessionRecorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SessionParams> started;

  // The hook is called from the running loop and keeps a pointer to this recorder, so the loop
  // must have ended before the recorder goes. It only stores the parameters: no session runs.
  std::function<void(SessionParams)> hook() {
    return [this](SessionParams p) {
      {
        std::lock_guard lock(mu);
        started.push_back(std::move(p));
      }
      cv.notify_all();
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started.size() >= n; });
  }
  // No session task ran that would take its own entry out of the process-wide registry, so it is
  // done here; left in, the ids would still count as registered in later tests.
  ~SessionRecorder() {
    for (auto& p : started) SessionRegistry::instance().remove_own(p.session_id, p.inbox);
  }
};

class HostLoopTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  ScopedEnv env;
  WsTestServer server;
  std::unique_ptr<Runtime> rt;
  // Declared last, so destroyed first: the future of std::async waits in its destructor for the
  // thread, which still uses `rt` and the members above.
  std::future<Status> loop;

  void SetUp() override {
    // The loop would otherwise pick up the values of the machine it runs on. A test that needs
    // others changes `env` before start(), as the loop reads them when it begins.
    env.set("PROGRAMDATA", dir.path().string())
        .set("SystemRoot", (dir / "windows").string())
        .set("COMPUTERNAME", "PC-PRUEBA")
        .set("TARVO_SERVER", server.url())
        .unset("TARVO_SERVER_PUBKEY")
        .unset("TARVO_NO_RBAC")
        .unset("TARVO_ALLOW_INSECURE_WS");
    rt = Runtime::multi_thread(2);
  }
  void TearDown() override {
    if (loop.valid()) loop.wait_for(10s);
  }

  void start(HostLoopOptions options = {}) {
    // launch::async gives the loop its own thread at once; a deferred one would start only at
    // get(), and accept() in the test would wait for nothing. The lambda is mutable so that the
    // options can be moved out of it.
    loop = std::async(std::launch::async, [this, options = std::move(options)]() mutable {
      return rt->block_on(run_host_loop(std::move(options)));
    });
  }
  // Good for one call per start(), as get() empties the future. A loop still running after 10 s
  // becomes a failed Status here instead of an endless wait.
  Status finish() {
    if (loop.wait_for(10s) != std::future_status::ready) return fail("el bucle no terminó");
    return loop.get();
  }
  HostConfig stored() {
    auto c = read_host_config_file(host_config_path());
    EXPECT_TRUE(c) << c.error().display();
    return c ? *c : HostConfig{};
  }
  // A host.json as a previous run left it.
  HostConfig write_initial_config(const std::string& server_url, std::optional<std::string> id, std::optional<std::string> reclaim) {
    ScopedEnv quiet;
    quiet.unset("TARVO_SERVER");
    auto c = load_host_config();
    EXPECT_TRUE(c);
    c->server_url = server_url;
    c->device_id = std::move(id);
    c->reclaim = std::move(reclaim);
    c->clear_password.reset();
    EXPECT_TRUE(save_host_config(*c));
    return *c;
  }
};

TEST_F(HostLoopTest, FirstStartRegistersSavesTheRegistrationAndEndsWithTheLink) {
  log::Capture cap;
  start();
  auto conn = server.accept();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->next_text(), kFirstRegister);
  conn->send_msg(ServerMsg::Registered{"123456789", "c-1", std::string("reclamo-1")});
  // The close comes behind Registered on the same connection, so the loop has the registration to
  // handle before it sees the end. An orderly close is a success for finish().
  conn->close();
  ASSERT_TRUE(finish());

  const HostConfig c = stored();
  EXPECT_EQ(c.device_id, "123456789");
  EXPECT_EQ(c.reclaim, "reclamo-1");
  EXPECT_TRUE(cap.contains({"INFO", "tarvo_host:", "conectando al servidor de señalización", "server=" + server.url()}));
  EXPECT_TRUE(cap.contains({"INFO", "registrado — este equipo se controla con este ID", "id=123456789"}));
}

TEST_F(HostLoopTest, LaterRunSendsTheSavedIdAndSavesTheRecordItRunsWith) {
  // The file names another server and key; the environment overrides them
  // for this run, and the registration saves the record with them.
  const HostConfig before = write_initial_config("wss://produccion.example/ws", "111222333", "reclamo-viejo");
  env.set("TARVO_SERVER_PUBKEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  start();
  auto conn = server.accept();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->next_text(),
            R"({"type":"register","role":"host","desired_id":"111222333","display_name":"PC-PRUEBA",)"
            R"("version":"1.0.7","reclaim":"reclamo-viejo","consent":null})");
  // A null reclaim keeps the stored token.
  conn->send_msg(ServerMsg::Registered{"444555666", "c-2", std::nullopt});
  conn->close();
  ASSERT_TRUE(finish());

  HostConfig expected = before;
  expected.device_id = "444555666";
  expected.server_url = server.url();
  expected.server_pubkey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_EQ(stored(), expected);
}

TEST_F(HostLoopTest, RegistrationThatCannotBeSavedEndsTheLoopWithoutRecreatingTheFile) {
  start();
  auto conn = server.accept();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->wait_for_type("register"));
  // The register has been sent, so the loop has read its configuration and it is the save that
  // fails now. That failure ends the loop; the test never closes the link.
  std::filesystem::remove(host_config_path());
  conn->send_msg(ServerMsg::Registered{"123", "c", std::string("r")});
  const Status st = finish();
  EXPECT_FALSE(st);
  EXPECT_FALSE(std::filesystem::exists(host_config_path()));
}

TEST_F(HostLoopTest, SessionsGetTheStateCurrentAtTheirIncoming) {
  SessionRecorder rec;
  HostLoopOptions o;
  o.start_session = rec.hook();
  start(std::move(o));
  auto conn = server.accept();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->wait_for_type("register"));
  conn->send_msg(ServerMsg::Registered{"777", "c", std::nullopt});
  conn->send_msg(ServerMsg::Incoming{"loop-s1", "tecnico", "auth", "token-1"});
  // These lists arrive after the first `incoming`, so loop-s1 has none. The second list replaces
  // the first: loop-s2 gets {b}, not {a, b}.
  const IceServer a{{"stun:a.example:3478"}, std::nullopt, std::nullopt};
  const IceServer b{{"turn:b.example:3478"}, std::string("u"), std::string("p")};
  conn->send_msg(ServerMsg::IceServers{{a}});
  conn->send_msg(ServerMsg::IceServers{{b}});
  conn->send_msg(ServerMsg::Incoming{"loop-s2", "tecnico", "auth", "token-2"});
  // A signal right after `incoming` already finds the inbox.
  conn->send_msg(ServerMsg::Signal{"loop-s2", SignalPayload::Sdp{"offer", "v=0"}});
  conn->send_msg(ServerMsg::Pong{});
  ASSERT_TRUE(rec.wait_for(2));

  {
    std::lock_guard lock(rec.mu);
    const SessionParams& s1 = rec.started[0];
    EXPECT_EQ(s1.session_id, "loop-s1");
    EXPECT_EQ(s1.caps_token, "token-1");
    EXPECT_TRUE(s1.ice_servers.empty());
    EXPECT_EQ(s1.device_id, "777");
    const SessionParams& s2 = rec.started[1];
    EXPECT_EQ(s2.session_id, "loop-s2");
    EXPECT_EQ(s2.ice_servers, std::vector<IceServer>{b});
    // Both sessions share the one copy of the stored salt and verifier.
    const HostConfig disk = stored();
    ASSERT_TRUE(s1.credentials);
    EXPECT_EQ(s1.credentials, s2.credentials);
    EXPECT_EQ(s1.credentials->salt(), disk.srp_salt);
    EXPECT_EQ(s1.credentials->verifier(), disk.srp_verifier);
    // The session's outbound is the link's.
    s2.outbound.push(ClientMsg::ConnectDecision{"loop-s2", true, std::nullopt});
  }
  EXPECT_EQ(conn->next_text(), R"({"type":"connect_decision","session":"loop-s2","accepted":true,"reason":null})");
  // Two started sessions say nothing about the signal that follows the second `incoming`, so its
  // arrival is waited for apart.
  test::eventually(
      [&] {
        std::lock_guard lock(rec.mu);
        return rec.started[1].inbox.has_pending();
      },
      1s);
  {
    std::lock_guard lock(rec.mu);
    auto got = rec.started[1].inbox.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, SignalPayload(SignalPayload::Sdp{"offer", "v=0"}));
  }
  conn->close();
  EXPECT_TRUE(finish());
}

TEST_F(HostLoopTest, ServerErrorsAndUnknownSignalsAreLoggedAndTheLoopGoesOn) {
  log::Capture cap;
  // A server scripted on its own thread: it answers the register.
  WsTestServer::Options o;
  // Answers the register alone and leaves other texts be. Registered is sent last, so an id of 5
  // on disk means that the three messages before it did not end the loop.
  o.on_text = [](WsTestConnection& conn, const std::string& text) {
    if (text.find(R"("type":"register")") == std::string::npos) return;
    conn.send_msg(ServerMsg::Error{ServerErrorCode::RateLimited, "más despacio"});
    conn.send_msg(ServerMsg::Signal{"loop-nadie", SignalPayload::Sdp{"offer", "v=0"}});
    conn.send_msg(ServerMsg::Updates{{"x.y"}});
    conn.send_msg(ServerMsg::Registered{"5", "c", std::nullopt});
    conn.close();
  };
  WsTestServer scripted(o);
  env.set("TARVO_SERVER", scripted.url());
  start();
  ASSERT_TRUE(finish());
  EXPECT_TRUE(cap.contains({"ERROR", "tarvo_host:", "error del servidor", "code=RateLimited", "message=más despacio"}));
  EXPECT_TRUE(cap.contains({"WARN", "signal para sesión desconocida", "session=loop-nadie"}));
  EXPECT_EQ(stored().device_id, "5");  // handled after the others
}

TEST_F(HostLoopTest, TheLogSaysWhyTheLinkEnded) {
  struct Case {
    const char* name;
    std::function<void(WsTestConnection&)> end;
    const char* level;
    const char* reason;
    std::chrono::milliseconds silence = 30s;  // the reader's limit
  };
  // The first two cases end the link from the server's side, with and without a close; the third
  // does nothing and lets the 300 ms limit run out; the last sends 16777217 bytes, one more than
  // 16 MiB. Each time the loop returns success, and only the level and reason in the log tell the
  // cases apart.
  const Case cases[] = {
      {"close", [](WsTestConnection& c) { c.close(); }, "INFO", "motivo=el servidor cerró la conexión"},
      {"drop", [](WsTestConnection& c) { c.drop(); }, "WARN", "motivo=la conexión se cortó sin cierre"},
      {"silence", [](WsTestConnection&) {}, "WARN", "motivo=sin mensajes del servidor durante 300 ms", 300ms},
      {"too large", [](WsTestConnection& c) { c.send_text(std::string(16 * 1024 * 1024 + 1, ' ')); }, "WARN",
       "motivo=mensaje del servidor demasiado grande"},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    HostLoopOptions options;
    options.timings.read_timeout = c.silence;
    options.timings.ping_interval = 1h;  // nothing the server must answer
    start(std::move(options));
    auto conn = server.accept();
    ASSERT_NE(conn, nullptr) << c.name;
    ASSERT_TRUE(conn->next_text()) << c.name;  // the register
    c.end(*conn);
    ASSERT_TRUE(finish()) << c.name;
    EXPECT_TRUE(cap.contains({c.level, "tarvo_host:", "conexión con el servidor de señalización terminada", c.reason}))
        << c.name;
    EXPECT_EQ(cap.count("conexión con el servidor de señalización terminada"), 1u) << c.name;
  }
}

TEST_F(HostLoopTest, IncomingStartsTheSessionTaskWhoseFailureIsLogged) {
  // The session is accepted (no key, TARVO_NO_RBAC=1) and then cannot make
  // its peer connection: the task logs the failure, the loop goes on.
  env.set("TARVO_NO_RBAC", "1");
  HostLoopOptions o;
  // Called after the acceptance, which is why the server still sees a `connect_decision` before
  // the error is logged.
  o.session.factory = []() -> Result<std::shared_ptr<rtc::Factory>> { return fail("fábrica de prueba rota"); };
  log::Capture cap;
  start(std::move(o));
  auto conn = server.accept();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->wait_for_type("register"));
  conn->send_msg(ServerMsg::Incoming{"loop-broken", "tecnico", "auth", "tok"});
  EXPECT_EQ(conn->wait_for_type("connect_decision").has_value(), true);
  test::eventually([&] { return cap.contains({"sesión entrante falló"}); }, 2s);
  EXPECT_TRUE(cap.contains({"INFO", "solicitud de conexión entrante", "session=loop-broken"}));
  EXPECT_TRUE(cap.contains({"ERROR", "tarvo_host:", "sesión entrante falló", "error=fábrica de prueba rota"}));
  EXPECT_FALSE(session_registered("loop-broken"));
  conn->send_msg(ServerMsg::Pong{});
  conn->close();
  EXPECT_TRUE(finish());
}

TEST_F(HostLoopTest, MissingServerKeyIsReportedUnlessRbacIsOffAndARefusedUrlEndsTheLoop) {
  constexpr const char* kNoKey =
      "falta la clave pública del servidor (TARVO_SERVER_PUBKEY / server_pubkey): las sesiones se van a rechazar";
  const std::string refused = "ws://elsewhere.example:9000/";
  env.set("TARVO_SERVER", refused);
  struct Case {
    std::optional<const char*> no_rbac;
    bool reported;
  };
  // Of these values only 1 turns the check off: with "true" the missing key is still reported.
  for (const Case& c : {Case{std::nullopt, true}, Case{"true", true}, Case{"1", false}}) {
    ScopedEnv local;
    if (c.no_rbac) {
      local.set("TARVO_NO_RBAC", *c.no_rbac);
    } else {
      local.unset("TARVO_NO_RBAC");
    }
    log::Capture cap;
    // Runs on the test's own thread: a refused address makes the loop return by itself, so there
    // is no link to close. The line about connecting is logged even so.
    const Status st = rt->block_on(run_host_loop());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "el servidor tiene que ser wss:// (cifrado); '" + refused +
                                        "' no lo es. Para pruebas en LAN definí TARVO_ALLOW_INSECURE_WS=1");
    EXPECT_EQ(cap.contains({"ERROR", kNoKey}), c.reported) << c.no_rbac.value_or("(sin definir)");
    EXPECT_TRUE(cap.contains({"conectando al servidor de señalización", "server=" + refused}));
  }
  EXPECT_EQ(server.tcp_connections(), 0u);
}

TEST_F(HostLoopTest, UnreadableConfigurationEndsTheLoopBeforeConnecting) {
  std::filesystem::create_directories(host_config_path().parent_path());
  // Broken JSON must end the loop and not pass for a first run, which starts without a file and
  // succeeds.
  test::write_file(host_config_path(), "{ esto no es json");
  log::Capture cap;
  const Status st = rt->block_on(run_host_loop());
  EXPECT_FALSE(st);
  EXPECT_EQ(cap.count("conectando al servidor"), 0u);
  EXPECT_EQ(server.tcp_connections(), 0u);
}

// ---- The real executable --------------------------------------------------------------

TEST_F(HostLoopTest, WorkerProcessRegistersSavesAndExitsWhenTheServerCloses) {
  const std::string stderr_path = (dir / "worker.stderr").string();
  test::ChildProcess child;
  ASSERT_TRUE(child.start(TARVO_EXE, {"--worker"}, stderr_path));

  std::shared_ptr<WsTestConnection> conn;
  // Up to 100 waits of 100 ms, about 10 s. Between them the child is looked at without waiting, so
  // one that died early fails the test at once with its exit code and stderr.
  for (int i = 0; i < 100 && conn == nullptr; ++i) {
    conn = server.accept(100ms);
    if (conn != nullptr) break;
    if (auto code = child.wait(0ms)) {
      FAIL() << "the worker ended before connecting; exit " << *code << ", stderr: " << test::read_file(stderr_path);
    }
  }
  ASSERT_NE(conn, nullptr) << "the worker never connected";
  EXPECT_EQ(conn->next_text(), kFirstRegister);
  conn->send_msg(ServerMsg::Registered{"999888777", "c-w", std::string("reclamo-w")});
  conn->close();
  EXPECT_EQ(child.wait(10s), 0) << test::read_file(stderr_path);
  // The child got its folder and server from the fixture's environment, so its configuration is
  // the one stored() reads.
  const HostConfig c = stored();
  EXPECT_EQ(c.device_id, "999888777");
  EXPECT_EQ(c.reclaim, "reclamo-w");
  EXPECT_EQ(c.server_url, server.url());
  const std::string log = test::read_file(dir / "tarvo" / "worker.log");
  EXPECT_NE(log.find("registrado — este equipo se controla con este ID id=999888777"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarvo
