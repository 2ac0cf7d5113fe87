// Whole sessions on loopback: the host loop (in this process, or the real
// `tarvo --worker` child) against the signalling test server and a WebRTC
// test viewer that offers, authenticates with SRP and binds to the DTLS
// fingerprints. Run inside a private network namespace with only lo up.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/log.h"
#include "core/capability_check.h"
#include "host/app/screen_setup.h"
#include "host/channels/auth_channel.h"
#include "host/config/access_codes.h"
#include "host/session/channel_dispatch.h"
#include "host/session/session.h"
#include "host/session/session_state.h"
#include "host/session_base/timestamps.h"
#include "host/video/monitor_list.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e_fixture.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::AuthStage;
using test::auth_stage_name;
using test::CapTokenSigner;
using test::eventually;
using test::HostLink;
using test::kE2EDevice;
using test::kE2EOperator;
using test::manual_auth_options;
using test::TestViewer;
using test::ViewerOptions;
using test::x_pointer_position;
using test::x_pointer_text;
using test::x_warp_pointer;

ViewerOptions with_password(std::string password) {
  ViewerOptions o;
  o.password = std::move(password);
  return o;
}
ViewerOptions with_fingerprint_edit(std::function<void(std::string&, std::string&)> edit) {
  ViewerOptions o;
  o.edit_fingerprints = std::move(edit);
  return o;
}

// The host loop in this process with the fixture's short session periods
// (metrics 400 ms, keep-alive 250 ms).
class SessionE2E : public test::HostE2ETest {
 protected:
  void TearDown() override {
    test::HostE2ETest::TearDown();
    own_display.reset();
  }

  // A screen of the test's own; it outlives the host's threads (TearDown).
  std::unique_ptr<test::XvfbServer> own_display;
};

std::optional<SessionMetrics> metrics_of(HostLink& link, const std::string& session, size_t from,
                                         const std::function<bool(const SessionMetrics&)>& pred = {}) {
  auto m = link.wait_for<ClientMsg::SessionMetrics>(
      [&](const ClientMsg::SessionMetrics& m) { return m.session == session && (!pred || pred(m.metrics)); }, 20s,
      from);
  if (!m) return std::nullopt;
  return m->metrics;
}

// The session has run on for two more of its metrics periods (each longer
// than a keep-alive period and the open handler's polls).
bool two_metrics_periods(HostLink& link, const std::string& session) {
  size_t at = 0;
  if (!link.wait_for<ClientMsg::SessionMetrics>(
          [&](const ClientMsg::SessionMetrics& m) { return m.session == session; }, 20s, link.size(), &at)) {
    return false;
  }
  return metrics_of(link, session, at + 1).has_value();
}

// ---------------------------------------------------------------------------

TEST_F(SessionE2E, AcceptedSessionAnswersTricklesCandidatesAndOpensEveryChannel) {
  log::Capture cap;
  auto v = make_viewer("s-accept", manual_auth_options());
  auto decision = v->request(token("s-accept"));
  ASSERT_TRUE(decision) << decision.error().display();
  EXPECT_TRUE(decision->accepted);
  EXPECT_EQ(decision->reason, std::nullopt);
  EXPECT_EQ(active_sessions().load(), 1u);
  EXPECT_EQ(session_operator(), std::optional<std::string>(kE2EOperator));

  ASSERT_TRUE(v->send_offer());
  auto answer = link->wait_for<ClientMsg::Signal>([](const ClientMsg::Signal& s) {
    const auto* sdp = s.payload.get_if<SignalPayload::Sdp>();
    return s.session == "s-accept" && sdp != nullptr;
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload.get_if<SignalPayload::Sdp>()->sdp_type, "answer");
  ASSERT_TRUE(eventually([&] { return v->answer_received(); })) << v->answer_error().value_or("");

  auto cand = link->wait_for<ClientMsg::Signal>([](const ClientMsg::Signal& s) {
    return s.session == "s-accept" && s.payload.get_if<SignalPayload::IceCandidate>() != nullptr;
  });
  ASSERT_TRUE(cand);
  ASSERT_TRUE(eventually([&] { return v->all_open(); }));
  EXPECT_EQ(v->peer_state(), rtc::PeerState::Connected);
  EXPECT_EQ(v->candidate_error(), std::nullopt);

  // Every host candidate: the stack's line with its prefix, mid "" and index 0.
  const auto candidates = link->all<ClientMsg::Signal>([](const ClientMsg::Signal& s) {
    return s.payload.get_if<SignalPayload::IceCandidate>() != nullptr;
  });
  ASSERT_FALSE(candidates.empty());
  for (const auto& s : candidates) {
    const auto& c = *s.payload.get_if<SignalPayload::IceCandidate>();
    EXPECT_EQ(s.session, "s-accept");
    EXPECT_EQ(c.candidate.rfind("candidate:", 0), 0u) << c.candidate;
    EXPECT_EQ(c.sdp_mid, std::optional<std::string>(""));
    EXPECT_EQ(c.sdp_mline_index, std::optional<uint16_t>(0));
  }
  EXPECT_EQ(link->all<ClientMsg::ConnectDecision>().size(), 1u);
  EXPECT_TRUE(cap.contains({"solicitud de conexión entrante", "session=s-accept"}));
  EXPECT_TRUE(cap.contains({"capacidades concedidas por el servidor", "operator=Ana Técnica"}));
}

TEST_F(SessionE2E, RefusedTokensGetARejectingDecisionAndLeaveTheRunningSessionAlone) {
  auto first = make_viewer("s-running");
  ASSERT_NO_FATAL_FAILURE(open_and_bind(*first, token("s-running")));

  CapTokenSigner stranger;
  CapClaims expired = CapTokenSigner::claims_for("s-r-expired", kE2EDevice);
  expired.exp = unix_now_secs() - 1;
  struct Case {
    std::string session;
    std::string token;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"s-r-foreign-key", stranger.mint(CapTokenSigner::claims_for("s-r-foreign-key", kE2EDevice)), kCapsBadToken},
      {"s-r-expired", signer.mint(expired), kCapsBadToken},
      {"s-r-garbage", "esto.no-es-un-token", kCapsBadToken},
      {"s-r-empty", "", kCapsBadToken},
      {"s-r-other-session", signer.mint(CapTokenSigner::claims_for("s-otra", kE2EDevice)), kCapsOtherSession},
      {"s-r-other-device", signer.mint(CapTokenSigner::claims_for("s-r-other-device", "999")), kCapsOtherDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    log::Capture cap;
    auto v = make_viewer(c.session);
    auto d = v->request(c.token);
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_FALSE(d->accepted);
    EXPECT_EQ(d->reason, std::optional<std::string>(std::string(c.reason)));
    EXPECT_TRUE(cap.contains({"sesión rechazada", std::string("why=") + std::string(c.reason)}));
  }
  EXPECT_EQ(link->all<ClientMsg::ConnectDecision>().size(), cases.size() + 1);
  EXPECT_EQ(active_sessions().load(), 1u);
  EXPECT_EQ(session_operator(), std::optional<std::string>(kE2EOperator));
  EXPECT_TRUE(first->all_open());
  EXPECT_EQ(first->peer_state(), rtc::PeerState::Connected);
  // The first session still answers on its config channel.
  ASSERT_TRUE(first->send_config(ConfigMsg::Ping{777}));
  EXPECT_TRUE(eventually([&] {
    for (const auto& p : first->config_of<ConfigMsg::Pong>()) {
      if (p.ms == 777) return true;
    }
    return false;
  }));
}

TEST_F(SessionE2E, RightPasswordAuthenticatesAndBindsToBothFingerprints) {
  log::Capture cap;
  auto v = make_viewer("s-auth");
  ASSERT_NO_FATAL_FAILURE(open_and_bind(*v, token("s-auth")));

  // The host's replies: Challenge with the stored salt, Verdict with M2, Bind.
  const auto raw = v->messages("auth");
  ASSERT_EQ(raw.size(), 3u);
  auto challenge = decode_auth_msg(raw[0].data);
  ASSERT_TRUE(challenge);
  ASSERT_NE(challenge->get_if<AuthMsg::Challenge>(), nullptr);
  EXPECT_EQ(challenge->get_if<AuthMsg::Challenge>()->salt, stored_salt);
  EXPECT_EQ(raw[1].data.size(), 45u);
  EXPECT_EQ(raw[2].data.size(), 44u);
  for (const auto& m : raw) EXPECT_FALSE(m.is_text);

  // Both fingerprints were in the descriptions, and they differ.
  auto fp = v->fingerprints();
  ASSERT_TRUE(fp);
  EXPECT_NE(fp->first, fp->second);
  EXPECT_EQ(fp->first.size(), 95u);  // 32 hexadecimal pairs with colons

  EXPECT_TRUE(cap.contains({"tarvo_core::hostauth", "autenticación SRP correcta; atando al canal DTLS"}));
  EXPECT_TRUE(eventually([&] { return cap.contains({"sesión autenticada y atada al canal DTLS"}); }));
  // Authenticated: the config channel starts serving.
  EXPECT_TRUE(eventually([&] { return !v->config_of<ConfigMsg::Monitors>().empty(); }));
}

TEST_F(SessionE2E, WrongPasswordIsRefusedAndTheSessionStaysInert) {
  log::Capture cap;
  auto v = make_viewer("s-wrong", with_password("ZZZZZZZZZZZZ"));
  ASSERT_NO_FATAL_FAILURE(open(*v, token("s-wrong")));
  ASSERT_EQ(v->wait_auth_settled(), AuthStage::Refused);
  const auto raw = v->messages("auth");
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[1].data.size(), 13u);  // Verdict false, empty proof
  EXPECT_TRUE(eventually([&] { return cap.contains({"autenticación SRP fallida (contraseña incorrecta)"}); }));

  // Nothing past the exchange takes effect: no monitor list, no keep-alive,
  // and a quality change is dropped.
  const size_t from = link->size();
  ASSERT_TRUE(v->send_config(ConfigMsg::SetQuality{QualityPreset::Fast}));
  auto m = metrics_of(*link, "s-wrong", from);
  ASSERT_TRUE(m);
  auto later = metrics_of(*link, "s-wrong", link->size());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->quality, 60);
  EXPECT_EQ(later->scale, 100);
  EXPECT_TRUE(v->config_messages().empty());
  EXPECT_FALSE(cap.contains({"sesión autenticada y atada al canal DTLS"}));
  EXPECT_FALSE(cap.contains({"calidad de video cambiada por el viewer"}));
  EXPECT_TRUE(v->all_open());  // the session goes on, unauthenticated
}

TEST_F(SessionE2E, TamperedFingerprintsAreDetectedAndNeverAuthenticate) {
  struct Case {
    const char* name;
    std::function<void(std::string&, std::string&)> edit;
  };
  auto flip_last = [](std::string& s) { s.back() = s.back() == '0' ? '1' : '0'; };
  const std::vector<Case> cases = {
      {"offerer", [&](std::string& o, std::string&) { flip_last(o); }},
      {"answerer", [&](std::string&, std::string& a) { flip_last(a); }},
      {"swapped", [](std::string& o, std::string& a) { std::swap(o, a); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    const std::string session = "s-tamper-" + std::to_string(n++);
    auto v = make_viewer(session, with_fingerprint_edit(c.edit));
    ASSERT_NO_FATAL_FAILURE(open(*v, token(session)));
    ASSERT_TRUE(eventually([&] {
      return cap.contains({"atadura al canal INVÁLIDA: las huellas DTLS no coinciden (¿alguien en el medio?)"});
    }));
    EXPECT_EQ(v->auth_stage(), AuthStage::BindSent);  // the host sends no Bind back
    const auto msgs = v->auth_messages();
    EXPECT_EQ(msgs.size(), 2u);  // Challenge, Verdict true
    for (const auto& m : msgs) EXPECT_EQ(m.get_if<AuthMsg::Bind>(), nullptr);
    EXPECT_FALSE(cap.contains({"sesión autenticada y atada al canal DTLS"}));
    // Still unauthenticated: a ping is answered, nothing else comes.
    ASSERT_TRUE(v->send_config(ConfigMsg::Ping{31337}));
    ASSERT_TRUE(eventually([&] { return !v->config_of<ConfigMsg::Pong>().empty(); }));
    // Then a round trip behind anything the host could have sent by then.
    ASSERT_TRUE(two_metrics_periods(*link, session));
    ASSERT_TRUE(config_round_trip(*v));
    EXPECT_TRUE(v->config_of<ConfigMsg::Monitors>().empty());
    EXPECT_TRUE(v->config_of<ConfigMsg::HostReady>().empty());
    EXPECT_TRUE(v->config_of<ConfigMsg::Ping>().empty());
  }
}

TEST_F(SessionE2E, BeforeAuthenticationOnlyViewerCapsPingAndPongTakeEffect) {
  log::Capture cap;
  // No video channel: nothing but the config channel touches the settings.
  auto v = make_viewer("s-pre", manual_auth_options({"auth", "config", "control", "clipboard", "files", "chat"}));
  ASSERT_NO_FATAL_FAILURE(open(*v, token("s-pre")));

  // Pongs first: once the pings below are answered, these have been handled.
  // One echo of 1.5 s ago is a plausible round trip and is kept; one from
  // the future wraps past 59999 ms and is discarded. The host's clock counts
  // from its process start, so an echo of 1.5 s ago needs a process at least
  // that old: this wait is for the clock, not for the host.
  if (const uint32_t now = ms_since_start(); now < 1600) std::this_thread::sleep_for(std::chrono::milliseconds(1600 - now));
  ASSERT_TRUE(v->send_config(ConfigMsg::Pong{ms_since_start() - 1500}));
  ASSERT_TRUE(v->send_config(ConfigMsg::Pong{ms_since_start() + 10000}));
  ASSERT_TRUE(v->send_config(ConfigMsg::SetQuality{QualityPreset::Fast}));
  ASSERT_TRUE(v->send_config(ConfigMsg::SelectMonitor{3}));
  ASSERT_TRUE(v->send_config(ConfigMsg::RequestRefresh{}));
  ASSERT_TRUE(v->send_config(ConfigMsg::ViewerCaps{true}));
  ASSERT_TRUE(v->send_config(ConfigMsg::Ping{4242}));
  // A ping with four bytes more than its fields is answered the same way.
  Bytes long_ping = encode_config_msg(ConfigMsg::Ping{4343});
  long_ping.insert(long_ping.end(), {1, 2, 3, 4});
  ASSERT_TRUE(v->send("config", long_ping));

  ASSERT_TRUE(eventually([&] { return v->config_of<ConfigMsg::Pong>().size() == 2; }));
  const auto pongs = v->config_of<ConfigMsg::Pong>();
  EXPECT_EQ(pongs[0].ms, 4242u);
  EXPECT_EQ(pongs[1].ms, 4343u);
  EXPECT_TRUE(eventually([&] { return cap.contains({"capacidades del visor", "h264=true"}); }));

  // The round trip of the plausible echo reaches the metrics.
  auto rtt = metrics_of(*link, "s-pre", 0, [](const SessionMetrics& m) { return m.rtt_ms >= 1500; });
  ASSERT_TRUE(rtt) << "the pong before authentication was not taken";
  EXPECT_LT(rtt->rtt_ms, 60000u);
  // The metrics report the untouched settings.
  auto before = metrics_of(*link, "s-pre", link->size());
  ASSERT_TRUE(before);
  EXPECT_EQ(before->side, "host");
  EXPECT_EQ(before->codec, "tiles");
  EXPECT_EQ(before->quality, 60);
  EXPECT_EQ(before->scale, 100);
  EXPECT_EQ(before->target_fps, 30);
  EXPECT_FALSE(cap.contains({"calidad de video cambiada por el viewer"}));
  EXPECT_FALSE(cap.contains({"monitor seleccionado por el viewer"}));
  // Only the pongs came back: no monitor list and no keep-alive yet.
  EXPECT_EQ(v->config_messages().size(), 2u);

  // A quality change sent before authentication is lost, not applied later.
  v->authenticate();
  ASSERT_TRUE(v->wait_auth(AuthStage::Bound)) << auth_stage_name(v->auth_stage());
  ASSERT_TRUE(eventually([&] { return !v->config_of<ConfigMsg::Monitors>().empty(); }));
  auto after_auth = metrics_of(*link, "s-pre", link->size());
  ASSERT_TRUE(after_auth);
  EXPECT_EQ(after_auth->quality, 60);
  EXPECT_EQ(after_auth->scale, 100);

  // Once authenticated the same message takes effect.
  ASSERT_TRUE(v->send_config(ConfigMsg::SetQuality{QualityPreset::Fast}));
  auto fast = metrics_of(*link, "s-pre", link->size(), [](const SessionMetrics& m) { return m.quality == 35; });
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->scale, 66);
  EXPECT_EQ(fast->target_fps, 30);
  EXPECT_TRUE(cap.contains({"calidad de video cambiada por el viewer", "mode=Fast"}));
}

TEST_F(SessionE2E, MonitorListThenKeepAliveAndPingsOnceAuthenticated) {
  ASSERT_TRUE(xvfb().add_monitor("E2E-IZQ", 0, 0, 640, 800, false, true));
  ASSERT_TRUE(xvfb().add_monitor("E2E-DER", 640, 0, 640, 800, true));
  struct Cleanup {
    ~Cleanup() {
      (void)xvfb().remove_monitor("E2E-IZQ");
      (void)xvfb().remove_monitor("E2E-DER");
    }
  } cleanup;
  const std::vector<MonitorInfo> expected = list_monitors(*x11_screen_services().monitor_source);
  ASSERT_GE(expected.size(), 2u);

  auto v = make_viewer("s-mon", manual_auth_options());
  ASSERT_NO_FATAL_FAILURE(open(*v, token("s-mon")));
  // Nothing before authentication: a round trip behind anything the host
  // could have sent by then brings only its own answer.
  ASSERT_TRUE(two_metrics_periods(*link, "s-mon"));
  ASSERT_TRUE(config_round_trip(*v));
  EXPECT_EQ(v->config_messages().size(), 1u);

  v->authenticate();
  ASSERT_TRUE(v->wait_auth(AuthStage::Bound)) << auth_stage_name(v->auth_stage());
  ASSERT_TRUE(eventually([&] { return v->config_of<ConfigMsg::Ping>().size() >= 3; }));

  auto msgs = v->config_messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(msgs[0].is<ConfigMsg::Pong>());
  msgs.erase(msgs.begin());  // the round trip's answer
  ASSERT_FALSE(msgs.empty());
  const auto* mon = msgs[0].get_if<ConfigMsg::Monitors>();
  ASSERT_NE(mon, nullptr) << "the monitor list comes first";
  EXPECT_EQ(mon->monitors, expected);
  bool left = false;
  bool right_primary = false;
  for (const auto& m : mon->monitors) {
    if (m.name == "E2E-IZQ" && m.width == 640 && m.height == 800) left = true;
    if (m.name == "E2E-DER" && m.primary) right_primary = true;
  }
  EXPECT_TRUE(left);
  EXPECT_TRUE(right_primary);
  EXPECT_EQ(v->config_of<ConfigMsg::Monitors>().size(), 1u);

  // Then keep-alive and ping, in pairs.
  for (size_t i = 1; i < msgs.size(); ++i) {
    if (msgs[i].get_if<ConfigMsg::Ping>() != nullptr) {
      EXPECT_NE(msgs[i - 1].get_if<ConfigMsg::HostReady>(), nullptr) << "message " << i;
    }
  }
  EXPECT_NE(msgs[1].get_if<ConfigMsg::HostReady>(), nullptr);
  // Each HostReady is the four bytes 06 00 00 00.
  for (const auto& raw : v->messages("config")) {
    if (raw.data.size() == 4) {
      EXPECT_EQ(raw.data, (Bytes{6, 0, 0, 0}));
    }
  }
  // The ping timestamps count up from the host's process start.
  const auto pings = v->config_of<ConfigMsg::Ping>();
  for (size_t i = 1; i < pings.size(); ++i) EXPECT_GE(pings[i].ms, pings[i - 1].ms);
}

TEST_F(SessionE2E, SessionMetricsAreReportedPeriodicallyForTheLiveSession) {
  auto v = make_viewer("s-metrics");
  ASSERT_NO_FATAL_FAILURE(open_and_bind(*v, token("s-metrics")));
  const size_t from = link->size();
  auto direct = metrics_of(*link, "s-metrics", from, [](const SessionMetrics& m) { return m.transport == "directo"; });
  ASSERT_TRUE(direct) << "no report with a selected (direct) pair";
  EXPECT_EQ(direct->side, "host");
  EXPECT_EQ(direct->codec, "tiles");
  EXPECT_FLOAT_EQ(direct->fps, 30.0f);
  EXPECT_EQ(direct->target_fps, 30);
  EXPECT_EQ(direct->quality, 60);
  EXPECT_EQ(direct->scale, 100);
  EXPECT_LT(direct->rtt_ms, 60000u);
  // Reports keep coming, for this session only.
  size_t index = 0;
  ASSERT_TRUE(link->wait_for<ClientMsg::SessionMetrics>({}, 20s, from, &index));
  ASSERT_TRUE(link->wait_for<ClientMsg::SessionMetrics>({}, 20s, index + 1, &index));
  ASSERT_TRUE(link->wait_for<ClientMsg::SessionMetrics>({}, 20s, index + 1, &index));
  for (const auto& m : link->all<ClientMsg::SessionMetrics>()) EXPECT_EQ(m.session, "s-metrics");
}

TEST_F(SessionE2E, SecondSessionReplacesTheFirst) {
  auto first = make_viewer("s-first");
  ASSERT_NO_FATAL_FAILURE(open_and_bind(*first, token("s-first", CapTokenSigner::all_caps(), "Primero")));
  EXPECT_EQ(session_operator(), std::optional<std::string>("Primero"));

  auto second = make_viewer("s-second");
  ASSERT_NO_FATAL_FAILURE(open_and_bind(*second, token("s-second", CapTokenSigner::all_caps(), "Segundo")));

  EXPECT_TRUE(eventually([&] { return first->all_closed(); })) << "the first viewer's channels stayed open";
  EXPECT_TRUE(eventually([&] { return !session_registered("s-first"); }));
  EXPECT_TRUE(eventually([&] { return active_sessions().load() == 1; }));
  EXPECT_EQ(session_operator(), std::optional<std::string>("Segundo"));
  EXPECT_TRUE(second->all_open());
  EXPECT_EQ(second->peer_state(), rtc::PeerState::Connected);

  // The first session reports nothing more; the second one does.
  size_t from = link->size();
  auto m = metrics_of(*link, "s-second", from);
  ASSERT_TRUE(m);
  from = link->size();
  ASSERT_TRUE(metrics_of(*link, "s-second", from));
  for (size_t i = from; i < link->size(); ++i) {
    const auto msgs = link->messages();
    if (const auto* sm = msgs[i].get_if<ClientMsg::SessionMetrics>()) {
      EXPECT_NE(sm->session, "s-first");
    }
  }
  // The replaced viewer's input is no longer served: its channels are gone.
  EXPECT_FALSE(first->send_config(ConfigMsg::Ping{1}));
}

// A viewer that leaves ends its session at once, not when ICE gives up on
// its connection seconds later: the registry entry goes, and the count and
// the operator name the support window shows are cleared. A
// viewer that closes every channel but keeps its connection keeps ICE alive
// for good, so there only the channels' closing can end the session.
TEST_F(SessionE2E, AViewerThatLeavesEndsItsSessionPromptly) {
  struct Case {
    const char* name;
    const char* session;
    bool whole_connection;  // else every channel, the connection kept
  };
  const Case cases[] = {
      {"every channel closed, the connection kept", "s-gone-channels", false},
      {"the connection closed", "s-gone-pc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = make_viewer(c.session);
    ASSERT_NO_FATAL_FAILURE(open_and_bind(*v, token(c.session)));
    ASSERT_EQ(active_sessions().load(), 1u);
    if (c.whole_connection) {
      v->close();
    } else {
      for (const auto& label : test::viewer_channel_labels()) v->close_channel(label);
    }
    EXPECT_TRUE(eventually([&] { return !session_registered(c.session); }));
    EXPECT_TRUE(eventually([&] { return active_sessions().load() == 0; }));
    EXPECT_EQ(session_operator(), std::nullopt);
  }
}

TEST_F(SessionE2E, ViewerClosingEndsTheSessionAndEveryThreadItStarted) {
  // The host's WebRTC stack, which lives as long as the process, was made
  // and the count settled before the host loop started (SetUp); every thread
  // the loop starts itself is there before it registers, which SetUp waited
  // for.
  const int baseline = test::process_thread_count();

  log::Capture cap;
  auto v = make_viewer("s-close");
  ASSERT_NO_FATAL_FAILURE(open_and_bind(*v, token("s-close")));
  ASSERT_TRUE(eventually([&] { return !v->config_of<ConfigMsg::Ping>().empty(); }));
  EXPECT_GT(test::process_thread_count(), baseline) << "the session started no thread";
  EXPECT_TRUE(session_registered("s-close"));

  v->close();
  v.reset();
  EXPECT_TRUE(eventually([&] { return !session_registered("s-close"); }, 90s));
  EXPECT_TRUE(eventually([&] { return no_sessions_left(); }, 30s))
      << "active " << active_sessions().load() << ", auth tasks " << host_auth_tasks_running();
  EXPECT_TRUE(eventually([&] { return test::process_thread_count() == baseline; }, 30s))
      << "threads now " << test::process_thread_count() << ", before the session " << baseline;
  EXPECT_FALSE(cap.contains({"sesión entrante falló"}));
  // No more reports for the ended session: a later one, on the same period,
  // reports twice, and nothing of the ended one came meanwhile.
  const size_t from = link->size();
  auto after = make_viewer("s-after-close");
  ASSERT_NO_FATAL_FAILURE(open(*after, token("s-after-close")));
  ASSERT_TRUE(two_metrics_periods(*link, "s-after-close"));
  const auto msgs = link->messages();
  for (size_t i = from; i < msgs.size(); ++i) {
    if (const auto* sm = msgs[i].get_if<ClientMsg::SessionMetrics>()) {
      EXPECT_NE(sm->session, "s-close");
    }
  }
}

// The test's own X server stays up until the host's threads have ended
// (SessionE2E::TearDown): a capture connection whose server goes away still
// ends the whole process (see WorkerOutlivesTheDisplayItCaptures).
TEST_F(SessionE2E, InputReachesTheDesktopOnlyOnceAuthenticatedAndAllowed) {
  // A screen of its own, so the pointer's place says what the host injected.
  auto x = test::XvfbServer::start(800, 600);
  ASSERT_TRUE(x) << x.error().display();
  own_display = std::move(*x);
  struct Case {
    const char* name;
    bool control;
  };
  const std::vector<Case> cases = {{"control", true}, {"view-only", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    x_warp_pointer(10, 10);
    ASSERT_EQ(x_pointer_position(), std::make_pair(10, 10));
    CapFlags caps = CapTokenSigner::all_caps();
    caps.control = c.control;
    const std::string session = "s-input-" + std::to_string(n++);
    auto v = make_viewer(session, manual_auth_options());
    ASSERT_NO_FATAL_FAILURE(open(*v, token(session, caps)));

    // Records what reaches the desktop, the pointer's moves and clicks.
    auto probe = test::XProbeWindow::open(0, 0, 800, 600);
    ASSERT_TRUE(probe) << probe.error().display();

    // Before authentication: dropped.
    ASSERT_TRUE(v->send_input(InputMsg::MouseMove{0.5f, 0.5f}));
    ASSERT_TRUE(v->send_input(InputMsg::Button{MouseButton::Left, true}));
    ASSERT_TRUE(v->send_input(InputMsg::Button{MouseButton::Left, false}));

    v->authenticate();
    ASSERT_TRUE(v->wait_auth(AuthStage::Bound)) << auth_stage_name(v->auth_stage());
    ASSERT_TRUE(v->send_input(InputMsg::MouseMove{0.25f, 0.75f}));
    if (c.control) {
      // The move behind them on the same channel arrives: they would have too.
      EXPECT_TRUE(eventually([&] { return x_pointer_position() == std::make_pair(200, 450); }))
          << "pointer at " << x_pointer_text();
      EXPECT_FALSE(cap.contains({"sesión de solo-observación: el input del viewer será ignorado"}));
    } else {
      // Nothing arrives after them to wait for: the session ends, and with
      // it every thread that could still inject anything.
      v->close();
      EXPECT_TRUE(eventually([&] { return no_sessions_left(); }, 30s));
      EXPECT_EQ(x_pointer_position(), std::make_pair(10, 10));
      EXPECT_EQ(cap.count("sesión de solo-observación: el input del viewer será ignorado"), 1u);
    }
    for (const auto& e : (*probe)->events()) {
      EXPECT_FALSE(e.kind == test::XWindowEvent::Kind::Motion && e.x == 400 && e.y == 300) << test::describe({e});
      EXPECT_NE(e.kind, test::XWindowEvent::Kind::ButtonDown) << test::describe({e});
      EXPECT_NE(e.kind, test::XWindowEvent::Kind::ButtonUp) << test::describe({e});
    }
  }
}

// ---------------------------------------------------------------------------
// The real executable: `tarvo --worker` as the service would start it.

// The worker child, connected to the test server and registered.
class WorkerE2E : public test::E2EBase {
 protected:
  void start_worker() {
    stderr_path = (dir / "worker.stderr").string();
    // The unattended modes log only tarvo_host by default; the exchange logs
    // under tarvo_core.
    env.set("TARVO_LOG", "tarvo_host=info,tarvo_core=info");
    ASSERT_TRUE(child.start(TARVO_EXE, {"--worker"}, stderr_path));

    for (int i = 0; i < 200 && conn == nullptr; ++i) {
      conn = server.accept(100ms);
      if (conn == nullptr) {
        if (auto code = child.wait(0ms)) {
          FAIL() << "the worker ended before connecting; exit " << *code << ", stderr: "
                 << test::read_file(stderr_path);
        }
      }
    }
    ASSERT_NE(conn, nullptr) << "the worker never connected";
    link = std::make_unique<HostLink>(conn);
    ASSERT_TRUE(link->wait_for<ClientMsg::Register>());
    link->send(ServerMsg::Registered{kE2EDevice, "c-w", std::nullopt});
  }

  // Closes the server's side; the worker then ends with exit code 0.
  void stop_worker() {
    conn->close();
    EXPECT_EQ(child.wait(20s), 0) << test::read_file(stderr_path);
    link.reset();
  }

  std::string worker_log() { return test::read_file(dir / "programdata" / "tarvo" / "worker.log"); }

  std::string stderr_path;
  test::ChildProcess child;
  std::shared_ptr<test::WsTestConnection> conn;
};

TEST_F(WorkerE2E, WorkerProcessServesAnAuthenticatedSession) {
  ASSERT_NO_FATAL_FAILURE(start_worker());
  {
    auto v = make_viewer("s-worker");
    ASSERT_NO_FATAL_FAILURE(open_and_bind(*v, token("s-worker")));
    ASSERT_TRUE(eventually([&] { return !v->config_of<ConfigMsg::Monitors>().empty(); }));
    ASSERT_TRUE(v->send_config(ConfigMsg::Ping{99}));
    EXPECT_TRUE(eventually([&] { return !v->config_of<ConfigMsg::Pong>().empty(); }));
    EXPECT_TRUE(eventually([&] { return !v->config_of<ConfigMsg::Ping>().empty(); }));
    // The default period of the metrics (5 s) is short enough to wait for once.
    auto m = metrics_of(*link, "s-worker", 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->side, "host");
  }
  stop_worker();
  const std::string log = worker_log();
  EXPECT_NE(log.find("capacidades concedidas por el servidor"), std::string::npos) << log;
  EXPECT_NE(log.find("sesión autenticada y atada al canal DTLS"), std::string::npos) << log;
}

// The display going away (here: its X server ends) is a capture failure for
// the session, not the end of the host process.
// The X server goes away during the session and a new one comes up on the
// same display: the worker's input works again on it, as its capture does.
TEST_F(WorkerE2E, InputWorksAgainOnceTheXServerIsBack) {
  auto x = test::XvfbServer::start_apart(800, 600);
  ASSERT_TRUE(x) << x.error().display();
  const int number = (*x)->number();
  ASSERT_NO_FATAL_FAILURE(start_worker());
  auto v = make_viewer("s-x-back");
  ASSERT_NO_FATAL_FAILURE(open_and_bind(*v, token("s-x-back")));
  // Sends the move until the pointer of the X server DISPLAY names is there.
  auto lands = [&](float fx, float fy, std::pair<int, int> expected) {
    return eventually([&] { return v->send_input(InputMsg::MouseMove{fx, fy}) && test::x_pointer_position() == expected; });
  };
  ASSERT_TRUE(lands(0.5f, 0.5f, {400, 300})) << test::x_pointer_text();

  x->reset();
  // The ordering barrier: the worker has met the lost server.
  ASSERT_TRUE(eventually([&] { return worker_log().find("fallo de captura") != std::string::npos; }))
      << worker_log();
  auto back = test::XvfbServer::start_on(number, 800, 600);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(lands(0.25f, 0.25f, {200, 150})) << test::x_pointer_text() << worker_log();
  v.reset();  // the viewer uses the link stop_worker ends
  stop_worker();
}

TEST_F(WorkerE2E, WorkerOutlivesTheDisplayItCaptures) {
  auto x = test::XvfbServer::start(800, 600);
  ASSERT_TRUE(x) << x.error().display();
  ASSERT_NO_FATAL_FAILURE(start_worker());
  auto v = make_viewer("s-display");
  ASSERT_NO_FATAL_FAILURE(open_and_bind(*v, token("s-display")));
  // The video thread is capturing once the first frames arrive.
  ASSERT_TRUE(eventually([&] { return v->message_count("video") > 0; })) << "no video from the worker";

  x->reset();
  // The video thread meets the lost display at its next capture and says so
  // once that capture has returned: a process that a lost X connection ends
  // would have ended by then.
  std::optional<int> exit_code;
  ASSERT_TRUE(eventually([&] {
    if (!exit_code) exit_code = child.wait(0ms);
    return exit_code || worker_log().find("fallo de captura") != std::string::npos;
  })) << "the worker never noticed that its display was gone";
  EXPECT_EQ(exit_code, std::nullopt) << "the worker ended with its X server: " << test::read_file(stderr_path)
                                     << worker_log();
  if (child.running()) {
    ASSERT_TRUE(v->send_config(ConfigMsg::Ping{4711}));
    EXPECT_TRUE(eventually([&] {
      for (const auto& p : v->config_of<ConfigMsg::Pong>()) {
        if (p.ms == 4711) return true;
      }
      return false;
    }));
    v.reset();  // the viewer uses the link stop_worker ends
    stop_worker();
  }
}

}  // namespace
}  // namespace tarvo
