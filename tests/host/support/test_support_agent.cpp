// The support agent against the signalling test server: its register, the
// identity it keeps between connections, the listening window, reconnection,
// and the update check with its failures.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "host/config/host_config.h"
#include "host/session/session_state.h"
#include "host/support/support_agent.h"
#include "host/support/update_staging.h"
#include "tests/support/cap_token_signer.h"
#include "tests/support/eventually.h"
#include "tests/support/https_test_server.h"
#include "tests/support/scratch.h"
#include "tests/support/ws_test_server.h"

using namespace tarvo;
using namespace std::chrono_literals;
using tarvo::test::CapTokenSigner;
using tarvo::test::eventually;
using tarvo::test::HttpsTestServer;
using tarvo::test::ScopedEnv;
using tarvo::test::ScratchDir;
using tarvo::test::TestPki;
using tarvo::test::WsTestConnection;
using tarvo::test::WsTestServer;

namespace {

// The register test compares this record whole with the consent the agent sends.
const Consent kConsent{"2026-08-20", 1'790'000'000};

// The agent's loop on its own single-threaded run time, ended by the test.
class AgentRun {
 public:
  // The thread starts last because its lambda captures `this` and reads config_, state_ and stop_,
  // so those must be ready first. The agent is therefore already running when the constructor
  // returns.
  AgentRun(const std::string& url, std::shared_ptr<SupportState> state, AgentOptions options)
      : state_(std::move(state)) {
    config_ = new_support_config(url, std::nullopt);
    options.keep_running = [this] { return !stop_.load(); };
    // Exactly 1500 ms is taken as "not chosen by the test" and cut to 300 ms to keep runs short.
    // Another value passes through unchanged, such as the 20 s of the listening test.
    options.listen_window = options.listen_window == std::chrono::milliseconds(1500) ? 300ms : options.listen_window;
    options.reconnect_pause = 50ms;
    // Called from the loop's thread. It only records the parameters, so no real session starts,
    // and the lock pairs with the one in take_sessions on the test's thread.
    options.start_session = [this](SessionParams p) {
      std::lock_guard lock(mu_);
      sessions_.push_back(std::move(p));
    };
    // launch::async forces a real thread; a deferred task would not run until waited on. The loop
    // gets a clone of the configuration, so config() can still be read from the test meanwhile.
    done_ = std::async(std::launch::async, [this, options = std::move(options)]() mutable {
      auto rt = Runtime::single_thread();
      rt->block_on(support_connection_loop(clone_host_config(config_), state_, std::move(options)));
    });
  }
  // Ends the loop after the current connection, which `conn` then ends.
  ~AgentRun() { stop_ = true; }
  // The flag goes up before the close: were it the other way round, the loop could see the closed
  // connection first and connect again. Pass null when there is no connection to end.
  void stop(WsTestConnection* conn) {
    stop_ = true;
    if (conn) conn->close();
    EXPECT_EQ(done_.wait_for(20s), std::future_status::ready);
  }
  // Moving the vector out leaves the member empty, so a call returns only the sessions recorded
  // since the previous one. Callers that wait for several must add them up.
  std::vector<SessionParams> take_sessions() {
    std::lock_guard lock(mu_);
    return std::move(sessions_);
  }
  const HostConfig& config() const { return config_; }

 private:
  HostConfig config_;
  std::shared_ptr<SupportState> state_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<SessionParams> sessions_;
  // Must stay the last member. Members are destroyed in reverse order, and the destructor of a
  // future from std::async blocks until its task ends, so the loop finishes while the flag, the
  // mutex and the list it uses still exist.
  std::future<void> done_;
};

// The consent is captured by value, so the reader doesn't depend on the caller's variable.
AgentOptions with_consent(std::optional<Consent> consent) {
  AgentOptions o;
  o.read_consent = [consent] { return consent; };
  return o;
}

}  // namespace

TEST(SupportAgent, RegistersAndKeepsItsIdentityAcrossConnections) {
  ScopedEnv env;
  env.set("COMPUTERNAME", "PC-SOPORTE");
  WsTestServer server;
  auto state = make_support_state("ABCDEFGH");
  std::optional<Consent> consent = kConsent;
  auto options = with_consent(consent);
  // Atomic because the agent calls the reader on its own thread. Both captured variables are
  // declared before the agent, so they outlive it even when an ASSERT returns early.
  std::atomic<int> consent_reads{0};
  options.read_consent = [&]() -> std::optional<Consent> {
    // Reads 1 and 2 give the consent and read 3 gives none. The three expected registers match
    // only if the agent reads the record once per connection, not once at the start.
    return ++consent_reads > 2 ? std::nullopt : consent;  // the file goes away before the third
  };
  AgentRun agent(server.url(), state, std::move(options));

  auto conn = server.accept();
  ASSERT_NE(conn, nullptr);
  auto first = conn->wait_for_type("register");
  ASSERT_TRUE(first);
  // Starts without a desired ID or reclaim token, as a first register must. The same object is
  // then adjusted for the later connections, so fields that should not change are compared again
  // each time.
  ClientMsg::Register expected;
  expected.role = RegisterRole::Host;
  expected.display_name = "PC-SOPORTE";
  expected.version = "1.0.7";
  expected.consent = kConsent;
  ASSERT_NE(first->get_if<ClientMsg::Register>(), nullptr);
  EXPECT_EQ(*first->get_if<ClientMsg::Register>(), expected);

  conn->send_msg(ServerMsg::Registered{"123456789", "c1", "reclamo-1"});
  // The reply is handled on the agent's thread, so the state has to be polled before its fields
  // are read.
  ASSERT_TRUE(eventually([&] { return state->snapshot().registered; }));
  auto fields = state->snapshot();
  EXPECT_EQ(fields.device_id, "123456789");
  EXPECT_EQ(fields.reclaim, "reclamo-1");
  EXPECT_EQ(fields.code, "ABCDEFGH");

  // The server goes away: no error shown, and the next connection asks for
  // the same identity.
  conn->close();
  conn = server.accept();
  ASSERT_NE(conn, nullptr);
  auto second = conn->wait_for_type("register");
  ASSERT_TRUE(second);
  expected.desired_id = "123456789";
  expected.reclaim = "reclamo-1";
  ASSERT_NE(second->get_if<ClientMsg::Register>(), nullptr);
  EXPECT_EQ(*second->get_if<ClientMsg::Register>(), expected);
  // This connection has not been answered yet, so `registered` can only be left over from the
  // first one: a plain close doesn't reset it.
  EXPECT_TRUE(state->snapshot().registered);
  EXPECT_EQ(state->snapshot().last_error, std::nullopt);

  // A `registered` without a reclaim token clears it for the next register.
  conn->send_msg(ServerMsg::Registered{"123456789", "c2", std::nullopt});
  // Waiting here makes sure the reply has been taken in before the connection is closed; the third
  // register depends on it.
  ASSERT_TRUE(eventually([&] { return !state->snapshot().reclaim.has_value(); }));
  conn->close();
  conn = server.accept();
  ASSERT_NE(conn, nullptr);
  auto third = conn->wait_for_type("register");
  ASSERT_TRUE(third);
  // The desired ID stays in the expectation: losing the token doesn't make the agent forget its
  // ID.
  expected.reclaim = std::nullopt;
  expected.consent = std::nullopt;
  ASSERT_NE(third->get_if<ClientMsg::Register>(), nullptr);
  EXPECT_EQ(*third->get_if<ClientMsg::Register>(), expected);
  agent.stop(conn.get());
}

TEST(SupportAgent, AFailedConnectionIsShownAndRetried) {
  // A port nobody listens on: every attempt fails.
  uint16_t dead_port = 0;
  { WsTestServer gone; dead_port = gone.port(); }
  auto state = make_support_state("ABCDEFGH");
  // Set to true beforehand, so that the false found at the end shows that the failed attempt
  // cleared it.
  state->update([](SupportStateFields& f) { f.registered = true; });
  // Capturing begins before the agent exists, so the warning of the very first attempt is counted
  // too.
  log::Capture cap;
  {
    AgentRun agent("ws://127.0.0.1:" + std::to_string(dead_port) + "/", state, with_consent(std::nullopt));
    // Each poll counts from zero over all the lines captured so far. One warning would only prove
    // a failure; the second proves another attempt after the pause.
    ASSERT_TRUE(eventually([&] {
      int warnings = 0;
      for (const auto& l : cap.lines()) warnings += l.find("conexión con el servidor caída — reintentando") != std::string::npos;
      return warnings >= 2;  // and it tried again
    }));
    agent.stop(nullptr);
  }
  const auto fields = state->snapshot();
  EXPECT_FALSE(fields.registered);
  ASSERT_TRUE(fields.last_error);
  EXPECT_FALSE(fields.last_error->empty());
}

TEST(SupportAgent, ListeningWindowAndServing) {
  WsTestServer server;
  auto state = make_support_state("ABCDEFGH");
  AgentOptions options = with_consent(std::nullopt);
  options.listen_window = 20s;  // only an `updates` (or the end) closes it early
  AgentRun agent(server.url(), state, std::move(options));
  auto conn = server.accept();
  ASSERT_NE(conn, nullptr);

  // Two different lists, so each session shows which one was in force when its `incoming` was
  // handled.
  const std::vector<IceServer> before{{{"stun:antes.example"}, std::nullopt, std::nullopt}};
  const std::vector<IceServer> after{{{"turn:despues.example"}, "u", "c"}};
  conn->send_msg(ServerMsg::IceServers{before});
  // An `updates` without a token is enough to close the 20 s window early.
  conn->send_msg(ServerMsg::Updates{{}});
  conn->send_msg(ServerMsg::Incoming{"s-1", "tec", "a", "tok-1"});  // before the register, served after it
  conn->send_msg(ServerMsg::IceServers{after});
  ASSERT_TRUE(conn->wait_for_type("register"));
  log::Capture cap;
  conn->send_msg(ServerMsg::Registered{"987654321", "c", std::nullopt});
  conn->send_msg(ServerMsg::Error{ServerErrorCode::Internal, "algo falló"});
  conn->send_msg(ServerMsg::Incoming{"s-2", "tec", "a", "tok-2"});
  ASSERT_TRUE(eventually([&] { return state->snapshot().registered; }));
  std::vector<SessionParams> sessions;
  // take_sessions empties the record, so the sessions are gathered across polls, whether they come
  // together or apart.
  ASSERT_TRUE(eventually([&] {
    for (auto& s : agent.take_sessions()) sessions.push_back(std::move(s));
    return sessions.size() == 2;
  }));
  // Served in order: the error before the second session.
  EXPECT_TRUE(cap.contains({" ERROR tarvo_host::soporte: error del servidor code=", "message=algo falló"}));
  EXPECT_EQ(sessions[0].session_id, "s-1");
  EXPECT_EQ(sessions[0].ice_servers, before);       // taken in the window
  EXPECT_EQ(sessions[0].device_id, std::nullopt);   // no ID yet
  EXPECT_EQ(sessions[0].caps_token, "tok-1");
  EXPECT_EQ(sessions[1].session_id, "s-2");
  EXPECT_EQ(sessions[1].ice_servers, after);
  EXPECT_EQ(sessions[1].device_id, "987654321");
  ASSERT_TRUE(sessions[1].credentials);
  // The salt ties the credentials to the configuration that AgentRun cloned for the loop.
  EXPECT_EQ(sessions[1].credentials->salt(), agent.config().srp_salt);
  agent.stop(conn.get());
}

TEST(SupportAgent, UpdateChecksThatEndInRegistering) {
  ScratchDir dir;
  ScopedEnv env;
  CapTokenSigner update_key;
  // Set before the agent starts: its update check has to accept tokens signed with this test's
  // key, and its log has to land in the scratch directory, where it is read at the end.
  env.set("TARVO_UPDATE_PUBKEY", update_key.public_key()).set("TEMP", dir.path().string());
  TestPki pki(dir / "pki");
  HttpsTestServer files(pki.issue("s", {"localhost"}, {"127.0.0.1"}));
  files.respond("/corto", HttpsTestServer::sized("demasiado corto"));
  files.respond("/otro", HttpsTestServer::sized("otros bytes"));
  // The agent runs inside the test program, so "this program" is the test binary itself.
  const auto own = current_exe_sha256();
  ASSERT_TRUE(own);

  // Signs a claim for a file on the test server, dated ten seconds back. Path, hash and size are
  // free, so a case can make just one of them wrong.
  auto token_for = [&](std::string version, std::string path, std::string sha, uint64_t size) {
    UpdateClaims c{"soporte", std::move(version), files.url(path), std::move(sha), size, unix_now_secs() - 10};
    return update_key.token(kUpdateTokenTag, encode_update_claims(c));
  };
  // The hash is put in upper case to show that the comparison ignores letter case. The cast
  // matters because toupper is undefined for negative char values.
  std::string own_upper = *own;
  for (char& c : own_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::string> lines;
  };
  // Each case stops at a different check. "demasiado corto" has 15 bytes against the 100 claimed,
  // so the size fails; "otros bytes" has the 11 claimed, so only the hash can fail.
  const Case cases[] = {
      {"the published program is this one",
       token_for("1.0.8", "/nada", own_upper, 5),
       {" INFO tarvo_host::soporte: el binario publicado es este mismo: nada que actualizar version=1.0.8"}},
      {"a body of another size",
       token_for("1.0.8", "/corto", std::string(64, 'a'), 100),
       {" INFO tarvo_host::soporte: actualización del Soporte disponible version=1.0.8 url=" + files.url("/corto"),
        " WARN tarvo_host::soporte: no se pudo descargar la actualización error=tamaño inesperado: 15 bytes "
        "(esperados 100)"}},
      {"a body with another hash",
       token_for("1.0.9", "/otro", std::string(64, 'a'), 11),
       {" WARN tarvo_host::soporte: no se pudo descargar la actualización error=SHA-256 no coincide con el "
        "manifiesto"}},
  };
  WsTestServer server;
  auto state = make_support_state("ABCDEFGH");
  AgentOptions options = with_consent(std::nullopt);
  options.download.ca_file = pki.ca_file();
  options.end_process = [] { ADD_FAILURE() << "nothing may be started"; };
  AgentRun agent(server.url(), state, std::move(options));
  // One agent serves all the cases, since it connects again after each close. The capture is new
  // each time, so a line from an earlier case can't satisfy a later one.
  for (const auto& c : cases) {
    log::Capture cap;
    auto conn = server.accept();
    ASSERT_NE(conn, nullptr) << c.name;
    conn->send_msg(ServerMsg::Updates{{c.token}});
    // The register must still arrive: an update that fails doesn't keep the agent from serving.
    ASSERT_TRUE(conn->wait_for_type("register")) << c.name;
    for (const auto& line : c.lines) EXPECT_TRUE(cap.contains({line})) << c.name << "\n" << line;
    EXPECT_EQ(state->snapshot().update_status, std::nullopt) << c.name;
    conn->close();
  }
  // While a technician is in session no update is even looked at.
  {
    log::Capture cap;
    // The counter is process-wide and is raised before the connection is accepted, so the agent
    // finds it raised when the token arrives.
    active_sessions().fetch_add(1);
    auto conn = server.accept();
    ASSERT_NE(conn, nullptr);
    conn->send_msg(ServerMsg::Updates{{token_for("1.0.9", "/otro", std::string(64, 'a'), 11)}});
    // The result is stored and checked only after the counter is lowered, because a failing ASSERT
    // leaves the function at once and would keep the session counted for later tests.
    const bool registered = conn->wait_for_type("register").has_value();
    active_sessions().fetch_sub(1);
    ASSERT_TRUE(registered);
    EXPECT_TRUE(cap.contains({" INFO tarvo_host::soporte: actualización pospuesta: hay una sesión activa"}));
    // The same claim got as far as its download in the third case, so here only the active session
    // holds it back.
    EXPECT_FALSE(cap.contains({"actualización del Soporte disponible"}));
    conn->close();
  }
  const std::string log = tarvo::test::read_file(dir / "tarvo-soporte.log");
  EXPECT_NE(log.find("actualizacion: 1.0.8 desde " + files.url("/corto")), std::string::npos) << log;
  EXPECT_NE(log.find("actualizacion descarga fallo: tamaño inesperado: 15 bytes (esperados 100)"), std::string::npos)
      << log;
  // The one whose program is this one was never fetched.
  for (const auto& h : files.requests()) EXPECT_EQ(h.find("/nada"), std::string::npos);
  // The agent has connected again after the last close; accepting that connection gives stop
  // something to end.
  auto conn = server.accept();
  agent.stop(conn.get());
}
