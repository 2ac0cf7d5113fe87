// One session of the host against an in-process viewer (a second peer
// connection that offers and opens the channels), with the signalling server
// played by the test: it reads the session's outbound queue and routes the
// viewer's payloads into the session's inbox. Run inside a private network
// namespace with only loopback up.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "core/viewer_auth.h"
#include "host/channels/auth_channel.h"
#include "host/config/access_codes.h"
#include "host/config/host_config.h"
#include "host/session/channel_dispatch.h"
#include "host/session/rtc_factory.h"
#include "host/session/session.h"
#include "host/session/session_state.h"
#include "host/session_base/serve_channel.h"
#include "host/video/video.h"
#include "proto/token.h"
#include "tests/fakes/virtual_monitor_source.h"
#include "tests/support/cap_token_signer.h"
#include "tests/support/eventually.h"
#include "tests/support/srp_client.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;

// ---- dispatch table ------------------------------------------------------------------------

TEST(DispatchPlan, LabelsAndPermissionsDecideWhatIsInstalled) {
  using S = ChannelSetup;
  const CapBytes all{1, 1, 1, 1, 1};
  const CapBytes none{};
  struct Case {
    std::string label;
    CapBytes caps;
    S want;
    std::vector<std::string_view> log;  // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"auth", none, S::Auth, {}},
      {"video", none, S::Video, {}},
      {"config", none, S::Config, {}},
      {"control", all, S::Control, {}},
      {"control", none, S::ControlViewOnly, {"sesión de solo-observación: el input del viewer será ignorado"}},
      {"chat", all, S::Chat, {}},
      {"chat", none, S::ChatDenied, {"chat deshabilitado para esta sesión (permiso)"}},
      {"files", all, S::Files, {}},
      {"files", none, S::FilesDenied, {"transferencia de archivos deshabilitada para esta sesión (permiso)"}},
      {"clipboard", all, S::Clipboard, {}},
      {"clipboard", none, S::ClipboardDenied, {"portapapeles deshabilitado para esta sesión (permiso)"}},
      {"Auth", all, S::Unknown, {"DataChannel sin handler", "channel=Auth"}},
      {"Video", all, S::Unknown, {"DataChannel sin handler", "channel=Video"}},
      {"auth ", all, S::Unknown, {"DataChannel sin handler", "channel=auth "}},
      {"", all, S::Unknown, {"DataChannel sin handler", "channel="}},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    std::atomic<bool> taken{false};
    EXPECT_EQ(plan_data_channel(c.label, c.caps, taken), c.want) << c.label;
    if (c.log.empty()) {
      EXPECT_TRUE(cap.lines().empty()) << c.label;
    } else {
      ASSERT_EQ(cap.lines().size(), 1u) << c.label;
      for (auto piece : c.log) EXPECT_NE(cap.lines()[0].find(piece), std::string::npos) << c.label << ": " << piece;
      EXPECT_NE(cap.lines()[0].find(" INFO tarvo_host::session_host"), std::string::npos) << cap.lines()[0];
    }
  }
  // Only the first auth channel of a session gets the exchange, also when
  // several are dispatched at once.
  log::Capture cap;
  std::atomic<bool> taken{false};
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (plan_data_channel("auth", all, taken) == S::Auth) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(cap.count("esta sesión ya tiene un canal auth: se ignora el duplicado"), 7u);
}

TEST(DispatchPlan, CapabilityBytesFollowTheCheck) {
  Capabilities caps;
  caps.control = true;
  caps.power = true;
  EXPECT_EQ(cap_bytes(caps), (CapBytes{1, 0, 0, 1, 0}));
  caps = Capabilities{std::nullopt, false, true, true, false, true};
  EXPECT_EQ(cap_bytes(caps), (CapBytes{0, 1, 1, 0, 1}));
}

TEST(VideoSlot, OnlyTheFirstVideoChannelGetsTheFrames) {
  auto [tx, rx] = async_queue<VideoOut>(kFramesQueueCapacity);
  VideoRxSlot slot;
  slot.rx = std::move(rx);
  auto first = slot.take();
  ASSERT_TRUE(first);
  EXPECT_FALSE(slot.take());
  EXPECT_TRUE(tx.is_open());
  first.reset();  // the channel's end releases it: the video thread's queue closes
  EXPECT_FALSE(tx.is_open());
}

TEST(SessionIce, ServersKeepTheirOrderAndGetEmptyCredentialsWhenAbsent) {
  const auto out = rtc_ice_servers({IceServer{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt},
                                    IceServer{{"turn:127.0.0.1:3478", "turns:127.0.0.1:5349"}, "u", "p"}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(out[0].username, "");
  EXPECT_EQ(out[0].credential, "");
  EXPECT_EQ(out[1].urls.size(), 2u);
  EXPECT_EQ(out[1].username, "u");
  EXPECT_EQ(out[1].credential, "p");
}

// ---- sessions against an in-process viewer --------------------------------------------------

constexpr const char* kPassword = "K7M2P9Q4R8T3";

using Signer = test::CapTokenSigner;

// Counts the input thread's facility: made when the thread starts, released
// when it ends.
struct InjectorLog {
  std::atomic<int> alive{0};
  std::atomic<int> made{0};
  std::mutex mu;
  std::vector<std::pair<int32_t, int32_t>> moves;
};

class FakeInjector final : public InputInjector {
 public:
  explicit FakeInjector(std::shared_ptr<InjectorLog> log) : log_(std::move(log)) {
    ++log_->alive;
    ++log_->made;
  }
  ~FakeInjector() override { --log_->alive; }
  InputStatus move_mouse(int32_t x, int32_t y) override {
    std::lock_guard lock(log_->mu);
    log_->moves.emplace_back(x, y);
    return std::nullopt;
  }
  InputStatus button(PointerButton, KeyDirection) override { return std::nullopt; }
  InputStatus scroll(int32_t, ScrollAxis) override { return std::nullopt; }
  InputStatus key(Key, KeyDirection) override { return std::nullopt; }
  InputStatus text(std::string_view) override { return std::nullopt; }

 private:
  std::shared_ptr<InjectorLog> log_;
};

// The viewer: opens the channels, offers, and keeps what each channel got.
struct Viewer {
  struct ChannelSeen {
    std::mutex mu;
    std::vector<Bytes> messages;
    std::atomic<bool> closed{false};
  };
  std::shared_ptr<rtc::PeerConnection> pc;
  std::mutex mu;
  std::vector<rtc::IceCandidate> candidates;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
  std::map<std::string, std::shared_ptr<ChannelSeen>> seen;

  Viewer(rtc::Factory& factory, const std::vector<std::string>& labels) {
    auto created = factory.create_peer_connection({});
    EXPECT_TRUE(created.has_value());
    pc = *created;
    pc->set_on_ice_candidate([this](std::optional<rtc::IceCandidate> c) {
      if (!c) return;
      std::lock_guard lock(mu);
      candidates.push_back(*c);
    });
    for (const auto& l : labels) {
      auto ch = pc->create_data_channel(l);
      EXPECT_TRUE(ch.has_value()) << l;
      auto s = std::make_shared<ChannelSeen>();
      (*ch)->set_on_message([s](std::vector<uint8_t> data, bool) {
        std::lock_guard lock(s->mu);
        s->messages.push_back(std::move(data));
      });
      (*ch)->set_on_close([s] { s->closed = true; });
      channels[l] = *ch;
      seen[l] = s;
    }
  }
  ~Viewer() {
    if (pc) pc->close();
  }
  std::string offer() {
    auto o = pc->create_offer();
    EXPECT_TRUE(o.has_value());
    return o ? o->sdp : "";
  }
  std::vector<rtc::IceCandidate> take_candidates() {
    std::lock_guard lock(mu);
    return std::exchange(candidates, {});
  }
  bool open(const std::string& label) { return channels.at(label)->ready_state() == rtc::ReadyState::Open; }
  bool all_open() {
    for (auto& [l, ch] : channels) {
      if (ch->ready_state() != rtc::ReadyState::Open) return false;
    }
    return true;
  }
  bool all_closed() {
    for (auto& [l, s] : seen) {
      if (!s->closed) return false;
    }
    return true;
  }
  void send(const std::string& label, const Bytes& b) { EXPECT_TRUE(channels.at(label)->send(b)) << label; }
  std::vector<Bytes> got(const std::string& label) {
    auto& s = *seen.at(label);
    std::lock_guard lock(s.mu);
    return s.messages;
  }
  std::vector<ConfigMsg> config_msgs() {
    std::vector<ConfigMsg> out;
    for (const auto& b : got("config")) {
      if (auto m = decode_config_msg(b)) out.push_back(*m);
    }
    return out;
  }
};

// Runs sessions on a multi-threaded run time, as the host loop does, and plays
// the signalling server between them and their viewers.
class SessionTest : public ::testing::Test {
 protected:
  struct Running {
    std::string id;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::optional<Status>> result = std::make_shared<std::optional<Status>>();
    std::shared_ptr<std::shared_ptr<rtc::PeerConnection>> pc = std::make_shared<std::shared_ptr<rtc::PeerConnection>>();
    Viewer* viewer = nullptr;
  };

  void SetUp() override {
    auto f = rtc::Factory::create();
    ASSERT_TRUE(f.has_value()) << f.error().display();
    viewer_factory = *f;
    auto [tx, rx] = async_queue<ClientMsg>();
    out_tx = tx;
    out_rx = std::move(rx);
    verifier = make_srp_verifier(kPassword);
    auth_attempts().clear();  // the process-wide limit would refuse repeated runs
    no_rbac_saved = env_var("TARVO_NO_RBAC");
    env_unset("TARVO_NO_RBAC");
  }
  void TearDown() override {
    // Every session of the test ends; none may be left running.
    for (auto& r : running) end_by_server(r.id);
    for (auto& r : running) EXPECT_TRUE(eventually([&] { return r.done->load(); })) << r.id;
    viewers.clear();
    rt.reset();
    if (no_rbac_saved) env_set("TARVO_NO_RBAC", *no_rbac_saved);
  }

  // What the host loop's registry does when the server forgets a session: the
  // entry goes, and with it the session's inbox.
  static void end_by_server(const std::string& id) {
    auto replaced = signal_inbox_registry(id);
    SessionRegistry::instance().remove_own(id, replaced);
  }

  SessionOptions options() {
    SessionOptions o;
    o.timings.metrics_period = 50ms;
    o.timings.keepalive_period = 30ms;
    o.timings.auth_poll = 5ms;
    o.config.list_monitors = [] { return std::vector<MonitorInfo>{{0, "Virtual-1", 1280, 800, true}}; };
    o.input.injector = [log = injector] {
      return std::variant<std::unique_ptr<InputInjector>, InputError>(std::make_unique<FakeInjector>(log));
    };
    o.input.monitor_source = std::make_shared<VirtualMonitorSource>(
        std::vector<VirtualMonitor>{VirtualMonitor{.name = "Virtual-1", .width = 1280, .height = 800, .primary = true, .info_calls_ok = std::nullopt}});
    return o;
  }

  HostConfig config(bool with_key = true) {
    HostConfig c;
    c.server_url = "ws://127.0.0.1:9";
    c.srp_salt = verifier.salt;
    c.srp_verifier = verifier.verifier;
    if (with_key) c.server_pubkey = signer.public_key();
    return c;
  }

  Running& start(const std::string& id, std::string token, HostConfig cfg, SessionOptions opts,
                 AsyncSender<ClientMsg> outbound = {}, std::vector<IceServer> ice = {}) {
    SessionParams p;
    p.session_id = id;
    p.inbox = signal_inbox_registry(id);
    p.ice_servers = std::move(ice);
    p.server_pubkey = cfg.server_pubkey;
    p.device_id = cfg.device_id;
    p.credentials = share_srp_credentials(cfg);
    p.caps_token = std::move(token);
    p.outbound = outbound.valid() ? outbound : out_tx;
    running.emplace_back();
    Running& r = running.back();
    r.id = id;
    auto pc_slot = r.pc;
    opts.on_peer_connection = [pc_slot](const std::shared_ptr<rtc::PeerConnection>& pc) { *pc_slot = pc; };
    asio::co_spawn(asio::make_strand(rt->executor()), run_session(std::move(p), std::move(opts)),
                   [done = r.done, result = r.result](std::exception_ptr e, Status st) {
                     EXPECT_FALSE(e);
                     *result = std::move(st);
                     done->store(true);
                   });
    return r;
  }

  std::string token(const std::string& id, const std::string& op = "Ana", CapFlags caps = {true, true, true, true, true}) {
    return signer.mint(Signer::claims_for(id, "", caps, op));
  }

  Viewer& viewer_for(Running& r, const std::vector<std::string>& labels) {
    viewers.push_back(std::make_unique<Viewer>(*viewer_factory, labels));
    r.viewer = viewers.back().get();
    route_signal_to_session(r.id, SignalPayload::Sdp{"offer", r.viewer->offer()});
    return *r.viewer;
  }

  // The server's part: every message the sessions queued goes to the log; the
  // answers and candidates to the viewers, the viewers' candidates to the sessions.
  void pump() {
    while (auto m = out_rx.try_recv()) {
      if (auto* sig = m->get_if<ClientMsg::Signal>()) {
        for (auto& r : running) {
          if (r.id != sig->session || !r.viewer) continue;
          if (auto* sdp = sig->payload.get_if<SignalPayload::Sdp>()) {
            auto st = r.viewer->pc->set_remote_description(sdp->sdp_type, sdp->sdp);
            EXPECT_TRUE(st.has_value()) << st.error().display();
          } else if (auto* c = sig->payload.get_if<SignalPayload::IceCandidate>()) {
            auto st = r.viewer->pc->add_remote_candidate(rtc::IceCandidate{c->candidate, c->sdp_mid, c->sdp_mline_index});
            EXPECT_TRUE(st.has_value()) << st.error().display();
          }
        }
      }
      std::lock_guard lock(log_mu);
      log.push_back(std::move(*m));
    }
    for (auto& r : running) {
      if (!r.viewer) continue;
      for (auto& c : r.viewer->take_candidates()) {
        route_signal_to_session(r.id, SignalPayload::IceCandidate{c.candidate, c.sdp_mid, c.sdp_mline_index});
      }
    }
  }
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    return eventually(
        [&] {
          pump();
          return pred();
        },
        limit);
  }

  std::vector<ClientMsg> sent(const std::string& id, std::string_view tag) {
    std::lock_guard lock(log_mu);
    std::vector<ClientMsg> out;
    for (const auto& m : log) {
      if (client_msg_tag(m) != tag) continue;
      std::string session;
      if (auto* d = m.get_if<ClientMsg::ConnectDecision>()) session = d->session;
      if (auto* s = m.get_if<ClientMsg::Signal>()) session = s->session;
      if (auto* s = m.get_if<ClientMsg::SessionMetrics>()) session = s->session;
      if (auto* s = m.get_if<ClientMsg::AuditEvent>()) session = s->session;
      if (session == id) out.push_back(m);
    }
    return out;
  }

  // The viewer's SRP proof and binding on its `auth` channel.
  void authenticate(Viewer& v) {
    testing::SrpClient client(kPassword);
    v.send("auth", encode_auth_msg(AuthMsg::Hello{client.client_public()}));
    auto reply = [&](size_t n) -> std::optional<AuthMsg> {
      if (!pump_until([&] { return v.got("auth").size() >= n; })) return std::nullopt;
      auto m = decode_auth_msg(v.got("auth").at(n - 1));
      if (!m) return std::nullopt;
      return *m;
    };
    auto challenge = reply(1);
    ASSERT_TRUE(challenge && challenge->is<AuthMsg::Challenge>());
    const auto& ch = *challenge->get_if<AuthMsg::Challenge>();
    auto m1 = client.respond(ch.salt, ch.server_public);
    ASSERT_TRUE(m1);
    v.send("auth", encode_auth_msg(AuthMsg::Proof{*m1}));
    auto verdict = reply(2);
    ASSERT_TRUE(verdict && verdict->is<AuthMsg::Verdict>());
    ASSERT_TRUE(verdict->get_if<AuthMsg::Verdict>()->granted);
    const auto offerer = sdp_sha256_fingerprint(v.pc->local_description()->sdp);
    const auto answerer = sdp_sha256_fingerprint(v.pc->remote_description()->sdp);
    ASSERT_TRUE(offerer && answerer);
    const auto mac = client.viewer_mac(*offerer, *answerer);
    v.send("auth", encode_auth_msg(AuthMsg::Bind{Bytes(mac.begin(), mac.end())}));
    auto bind = reply(3);
    ASSERT_TRUE(bind && bind->is<AuthMsg::Bind>());
    EXPECT_TRUE(client.verify_host_mac(*offerer, *answerer, bind->get_if<AuthMsg::Bind>()->mac));
  }

  std::unique_ptr<Runtime> rt = Runtime::multi_thread(2);
  std::shared_ptr<rtc::Factory> viewer_factory;
  AsyncSender<ClientMsg> out_tx;
  AsyncReceiver<ClientMsg> out_rx;
  std::mutex log_mu;
  std::vector<ClientMsg> log;
  std::deque<Running> running;
  std::vector<std::unique_ptr<Viewer>> viewers;
  Signer signer;
  SrpVerifier verifier;
  std::shared_ptr<InjectorLog> injector = std::make_shared<InjectorLog>();
  std::optional<std::string> no_rbac_saved;
};

const std::vector<std::string> kAllLabels = {"auth", "config", "control", "video", "files", "clipboard", "chat"};

TEST_F(SessionTest, AcceptedSessionNegotiatesAndServesItsChannels) {
  log::Capture cap;
  const uint64_t active_before = active_sessions().load();
  Running& r = start("s-full", token("s-full", "Ana", {true, false, false, false, false}), config(), options());
  std::vector<std::string> labels = kAllLabels;
  labels.push_back("Video");
  Viewer& v = viewer_for(r, labels);
  ASSERT_TRUE(pump_until([&] { return v.all_open(); }));

  auto decisions = sent("s-full", "connect_decision");
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0], ClientMsg(ClientMsg::ConnectDecision{"s-full", true, std::nullopt}));
  EXPECT_EQ(active_sessions().load(), active_before + 1);
  EXPECT_EQ(session_operator(), "Ana");

  // One answer; every host candidate with an empty mid and index 0.
  auto signals = sent("s-full", "signal");
  size_t answers = 0, candidates = 0;
  for (const auto& m : signals) {
    const auto& p = m.get_if<ClientMsg::Signal>()->payload;
    if (auto* sdp = p.get_if<SignalPayload::Sdp>()) {
      EXPECT_EQ(sdp->sdp_type, "answer");
      ++answers;
    } else {
      const auto& c = *p.get_if<SignalPayload::IceCandidate>();
      EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
      EXPECT_EQ(c.sdp_mid, std::optional<std::string>(""));
      EXPECT_EQ(c.sdp_mline_index, std::optional<uint16_t>(0));
      ++candidates;
    }
  }
  EXPECT_EQ(answers, 1u);
  EXPECT_GE(candidates, 1u);

  EXPECT_TRUE(pump_until([&] {
    return cap.contains({"INFO", "DataChannel sin handler", "channel=Video"}) &&
           cap.contains({"transferencia de archivos deshabilitada para esta sesión (permiso)"}) &&
           cap.contains({"portapapeles deshabilitado para esta sesión (permiso)"}) &&
           cap.contains({"chat deshabilitado para esta sesión (permiso)"});
  }));

  // Before the proof: Ping is answered, input and settings are dropped, and
  // the config channel gets no monitor list.
  v.send("config", encode_config_msg(ConfigMsg::Ping{4242}));
  v.send("config", encode_config_msg(ConfigMsg::SetQuality{QualityPreset::Fast}));
  v.send("control", encode_input_msg(InputMsg::MouseMove{0.5f, 0.5f}));
  ASSERT_TRUE(pump_until([&] { return !v.config_msgs().empty(); }));
  EXPECT_EQ(v.config_msgs().at(0), ConfigMsg(ConfigMsg::Pong{4242}));
  // Two metrics periods later (each longer than the open handler's polls)
  // a second ping: its pong comes after anything the handler had sent.
  const size_t reports = sent("s-full", "session_metrics").size();
  ASSERT_TRUE(pump_until([&] { return sent("s-full", "session_metrics").size() >= reports + 2; }));
  v.send("config", encode_config_msg(ConfigMsg::Ping{4343}));
  ASSERT_TRUE(pump_until([&] { return v.config_msgs().size() >= 2; }));
  EXPECT_EQ(v.config_msgs(), (std::vector<ConfigMsg>{ConfigMsg::Pong{4242}, ConfigMsg::Pong{4343}}));

  authenticate(v);
  ASSERT_TRUE(pump_until([&] { return cap.contains({"sesión autenticada y atada al canal DTLS"}); }));

  // After it: the monitor list, then keep-alive and ping pairs; input reaches
  // the input thread; settings apply.
  ASSERT_TRUE(pump_until([&] { return v.config_msgs().size() >= 5; })) << [&] {
    std::string all;
    for (auto& l : cap.lines()) all += l;
    return all + " config msgs: " + std::to_string(v.config_msgs().size());
  }();
  const auto cfg = v.config_msgs();
  ASSERT_TRUE(cfg[2].is<ConfigMsg::Monitors>());
  EXPECT_EQ(cfg[2].get_if<ConfigMsg::Monitors>()->monitors,
            (std::vector<MonitorInfo>{{0, "Virtual-1", 1280, 800, true}}));
  EXPECT_EQ(cfg[3], ConfigMsg(ConfigMsg::HostReady{}));
  EXPECT_TRUE(cfg[4].is<ConfigMsg::Ping>());
  // A move to another place, behind the one sent before the proof on the
  // same channel: once it is in, the earlier one would be too.
  v.send("control", encode_input_msg(InputMsg::MouseMove{0.25f, 0.75f}));
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(injector->mu);
    return !injector->moves.empty();
  })) << injector->made << " " << injector->alive;
  {
    std::lock_guard lock(injector->mu);
    EXPECT_EQ(injector->moves, (std::vector<std::pair<int32_t, int32_t>>{{320, 600}}));
  }
  v.send("config", encode_config_msg(ConfigMsg::Power{PowerAction::Restart}));  // no power permission
  ASSERT_TRUE(pump_until([&] { return cap.contains({"WARN", "acción de energía DENEGADA por permiso"}); }));

  // Metrics every period, transport known once the pair is selected.
  ASSERT_TRUE(pump_until([&] {
    auto m = sent("s-full", "session_metrics");
    return !m.empty() && m.back().get_if<ClientMsg::SessionMetrics>()->metrics.transport == "directo";
  }));
  const auto metrics = sent("s-full", "session_metrics").back().get_if<ClientMsg::SessionMetrics>()->metrics;
  EXPECT_EQ(metrics.side, "host");
  EXPECT_EQ(metrics.codec, "tiles");
  EXPECT_EQ(metrics.target_fps, 30);
  EXPECT_EQ(metrics.quality, 60);

  // The server ends the session by taking its inbox away: it closes its peer
  // connection, the viewer loses every channel, the input thread ends, and
  // the metrics stop.
  end_by_server("s-full");
  ASSERT_TRUE(pump_until([&] { return r.done->load(); }));
  ASSERT_TRUE(r.result->has_value());
  EXPECT_TRUE(r.result->value().has_value());
  EXPECT_TRUE(pump_until([&] { return v.all_closed(); }));
  EXPECT_TRUE(pump_until([&] { return injector->alive.load() == 0; }));
  EXPECT_EQ(injector->made.load(), 1);
  EXPECT_EQ(active_sessions().load(), active_before);
  EXPECT_EQ(session_operator(), std::nullopt);
  EXPECT_FALSE(session_registered("s-full"));
  EXPECT_EQ((*r.pc)->state(), rtc::PeerState::Closed);
  // The metrics loop holds the connection while it runs: once the test's is
  // the only one left, the loop has ended and no report can follow.
  EXPECT_TRUE(pump_until([&] { return r.pc->use_count() == 1; })) << r.pc->use_count();
  pump();
  const size_t final_reports = sent("s-full", "session_metrics").size();
  pump();
  EXPECT_EQ(sent("s-full", "session_metrics").size(), final_reports);
}

TEST_F(SessionTest, ChannelsBeyondTheBoundAreClosedAndFloodsBeforeTheProofAreDiscarded) {
  log::Capture cap;
  Running& r = start("s-flood", token("s-flood"), config(), options());
  std::vector<std::string> labels = kAllLabels;
  for (int i = 0; i < 40; ++i) labels.push_back("extra-" + std::to_string(i));
  Viewer& v = viewer_for(r, labels);
  const size_t refused = labels.size() - kMaxSessionChannels;
  auto closed_count = [&] {
    size_t n = 0;
    for (auto& [l, seen] : v.seen) n += seen->closed ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(pump_until([&] { return cap.count(kTooManyChannelsLog) == refused && closed_count() == refused; }))
      << cap.count(kTooManyChannelsLog) << " " << closed_count();
  EXPECT_TRUE(cap.contains({"INFO", kTooManyChannelsLog, "max=32"}));
  for (const auto& l : kAllLabels) ASSERT_TRUE(v.open(l)) << l;

  // Before the proof, a flood on every channel the host keeps open (`video`
  // and the refused `files` among them, which nobody reads) is discarded
  // instead of kept: what waits stays within the bounds.
  const Bytes big(64 * 1024, 7);
  for (int i = 0; i < 64; ++i) {
    for (const auto& l : labels) {
      if (v.seen.at(l)->closed || l == "auth" || l == "config") continue;
      ASSERT_TRUE(pump_until([&] { return v.channels.at(l)->buffered_amount() < 1024 * 1024; }));
      v.send(l, big);
    }
  }
  // The Pong comes after everything sent on `config` before it.
  v.send("config", encode_config_msg(ConfigMsg::Ping{77}));
  ASSERT_TRUE(pump_until([&] {
    for (const auto& m : v.config_msgs()) {
      if (m == ConfigMsg(ConfigMsg::Pong{77})) return true;
    }
    return false;
  }));
  EXPECT_LE((*r.pc)->pending_message_bytes(), 4u * 1024 * 1024);
  {
    std::lock_guard lock(injector->mu);
    EXPECT_TRUE(injector->moves.empty());
  }
  // The session still works.
  authenticate(v);
  v.send("control", encode_input_msg(InputMsg::MouseMove{0.5f, 0.5f}));
  EXPECT_TRUE(pump_until([&] {
    std::lock_guard lock(injector->mu);
    return !injector->moves.empty();
  }));
}

TEST_F(SessionTest, NothingIsInjectedOnceTheSessionHasEnded) {
  Running& r = start("s-typing", token("s-typing"), config(), options());
  Viewer& v = viewer_for(r, {"auth", "control"});
  ASSERT_TRUE(pump_until([&] { return v.all_open(); }));
  authenticate(v);
  for (int i = 0; i < 200; ++i) v.send("control", encode_input_msg(InputMsg::MouseMove{0.25f, 0.25f}));
  end_by_server("s-typing");
  ASSERT_TRUE(pump_until([&] { return r.done->load(); }));
  // The session's task returns only once its input thread has ended.
  EXPECT_EQ(injector->alive.load(), 0);
  size_t moves = 0;
  {
    std::lock_guard lock(injector->mu);
    moves = injector->moves.size();
  }
  EXPECT_LE(moves, 200u);
  // With the thread gone nothing can add to it; the run time's other work
  // (a round of the metrics loop's period) changes nothing either.
  std::lock_guard lock(injector->mu);
  EXPECT_EQ(injector->moves.size(), moves);
}

TEST_F(SessionTest, RejectionQueuesOneRefusalAndChangesNothing) {
  Running& first = start("s-run", token("s-run", "Bea"), config(), options());
  ASSERT_TRUE(pump_until([&] { return sent("s-run", "connect_decision").size() == 1; }));
  const uint64_t active = active_sessions().load();
  const auto current = current_session();

  struct Case {
    std::string id;
    std::string token;
    bool with_key;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"s-rej-1", token("another-session"), true, std::string(kCapsOtherSession)},
      {"s-rej-2", "", true, std::string(kCapsBadToken)},
      {"s-rej-3", "", false, std::string(kCapsNoServerKey)},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    Running& r = start(c.id, c.token, config(c.with_key), options());
    ASSERT_TRUE(eventually([&] { return r.done->load(); })) << c.id;
    pump();
    EXPECT_TRUE(r.result->value().has_value()) << c.id;
    const auto decisions = sent(c.id, "connect_decision");
    ASSERT_EQ(decisions.size(), 1u) << c.id;
    EXPECT_EQ(decisions[0], ClientMsg(ClientMsg::ConnectDecision{c.id, false, c.reason}));
    EXPECT_TRUE(cap.contains({"WARN", "sesión rechazada", "why=" + c.reason})) << c.id;
    EXPECT_FALSE(*r.pc);  // no peer connection
    EXPECT_EQ(sent(c.id, "signal").size(), 0u);
    EXPECT_EQ(active_sessions().load(), active);
    EXPECT_EQ(session_operator(), "Bea");
    EXPECT_EQ(current_session(), current);
    EXPECT_FALSE(session_registered(c.id));
  }
  EXPECT_FALSE(first.done->load());  // the running session goes on
}

TEST_F(SessionTest, ANewerSessionEndsTheFirstOneAndClosesItsConnection) {
  log::Capture cap;
  const uint64_t active_before = active_sessions().load();
  const size_t auth_tasks_before = host_auth_tasks_running();
  Running& a = start("s-old", token("s-old", "Ana"), config(), options());
  Viewer& va = viewer_for(a, kAllLabels);
  ASSERT_TRUE(pump_until([&] { return va.all_open(); }));
  // An auth exchange waiting for its Hello, and the input thread running.
  ASSERT_TRUE(pump_until([&] { return host_auth_tasks_running() == auth_tasks_before + 1; }));
  ASSERT_TRUE(pump_until([&] { return injector->alive.load() == 1; }));

  Running& b = start("s-new", token("s-new", "Bruno"), config(), options());
  ASSERT_TRUE(pump_until([&] { return a.done->load(); }));
  EXPECT_TRUE(a.result->value().has_value());  // a normal end
  // The old viewer loses every channel; the old session's tasks and threads end.
  EXPECT_TRUE(pump_until([&] { return va.all_closed(); }));
  EXPECT_EQ((*a.pc)->state(), rtc::PeerState::Closed);
  EXPECT_TRUE(pump_until([&] { return host_auth_tasks_running() == auth_tasks_before; }));
  EXPECT_FALSE(session_registered("s-old"));

  Viewer& vb = viewer_for(b, {"config", "control"});
  ASSERT_TRUE(pump_until([&] { return vb.all_open(); }));
  EXPECT_TRUE(pump_until([&] { return injector->alive.load() == 1 && injector->made.load() == 2; }));
  EXPECT_FALSE(b.done->load());
  EXPECT_EQ(active_sessions().load(), active_before + 1);
  EXPECT_EQ(session_operator(), "Bruno");  // the old teardown leaves the newer name
  // The new session is untouched: its config channel still answers.
  vb.send("config", encode_config_msg(ConfigMsg::Ping{7}));
  EXPECT_TRUE(pump_until([&] { return !vb.config_msgs().empty(); }));
}

TEST_F(SessionTest, AStackCallThatHangsHoldsUpNeitherTheRunTimeNorTheNextSession) {
  // One run-time thread, as in the support mode: a session that waited on
  // the stack there would hold up everything else.
  rt = Runtime::multi_thread(1);
  struct Latch {
    std::promise<void> p;
    std::shared_future<void> f = p.get_future().share();
    bool set = false;
    void open() {
      if (!set) p.set_value();
      set = true;
    }
    ~Latch() { open(); }
  } latch;
  SessionOptions hanging = options();
  hanging.factory = [f = latch.f] {
    f.wait();  // the stack takes as long as the test wants
    return session_rtc_factory();
  };
  Running& a = start("s-hangs", token("s-hangs"), config(), hanging);
  ASSERT_TRUE(pump_until([&] { return !sent("s-hangs", "connect_decision").empty(); }));

  // A newer session is accepted, negotiates and serves its channel, and the
  // hanging one ends on its replacement, while its stack call still hangs.
  Running& b = start("s-after", token("s-after"), config(), options());
  Viewer& vb = viewer_for(b, {"config"});
  ASSERT_TRUE(pump_until([&] { return vb.all_open(); }));
  ASSERT_TRUE(pump_until([&] { return a.done->load(); }));
  EXPECT_TRUE(a.result->value().has_value());  // a normal end
  EXPECT_FALSE(session_registered("s-hangs"));
  vb.send("config", encode_config_msg(ConfigMsg::Ping{9}));
  EXPECT_TRUE(pump_until([&] { return !vb.config_msgs().empty(); }));
  latch.open();
  EXPECT_FALSE(b.done->load());
}

TEST_F(SessionTest, SignallingErrorsEndTheSessionAfterItsAcceptance) {
  struct Case {
    std::string id;
    std::vector<IceServer> ice;
    std::vector<SignalPayload> payloads;
    bool close_outbound;
    std::optional<std::string> error;  // none: any stack error
  };
  const std::vector<Case> cases = {
      {"s-e1", {}, {SignalPayload::Sdp{"pranswer", "v=0"}}, false, "sdp_type inválido"},
      {"s-e2", {}, {SignalPayload::IceCandidate{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0}}, false, {}},
      {"s-e3", {}, {SignalPayload::Sdp{"offer", "esto no es SDP"}}, false, {}},
      {"s-e4", {IceServer{{"turn:127.0.0.1:3478"}, std::nullopt, std::nullopt}}, {}, false, {}},
      {"s-e5", {}, {}, true, "channel closed"},
  };
  for (const auto& c : cases) {
    const uint64_t active_before = active_sessions().load();
    auto [tx, rx] = async_queue<ClientMsg>();
    Running& r = start(c.id, token(c.id), config(), options(), tx, c.ice);
    ASSERT_TRUE(eventually([&] { return rx.has_pending() || r.done->load(); })) << c.id;
    auto decision = rx.try_recv();  // accepted first, whatever follows
    ASSERT_TRUE(decision) << c.id;
    EXPECT_EQ(*decision, ClientMsg(ClientMsg::ConnectDecision{c.id, true, std::nullopt})) << c.id;
    if (c.close_outbound) {
      auto viewer = std::make_unique<Viewer>(*viewer_factory, std::vector<std::string>{"config"});
      rx.close();
      route_signal_to_session(c.id, SignalPayload::Sdp{"offer", viewer->offer()});
      viewers.push_back(std::move(viewer));
    }
    for (const auto& p : c.payloads) route_signal_to_session(c.id, p);
    ASSERT_TRUE(eventually([&] { return r.done->load(); })) << c.id;
    ASSERT_TRUE(r.result->has_value());
    const Status& st = **r.result;
    ASSERT_FALSE(st.has_value()) << c.id;
    if (c.error) {
      EXPECT_EQ(st.error().display(), *c.error) << c.id;
    }
    EXPECT_EQ(active_sessions().load(), active_before) << c.id;
    EXPECT_FALSE(session_registered(c.id)) << c.id;
    if (*r.pc) {
      EXPECT_EQ((*r.pc)->state(), rtc::PeerState::Closed) << c.id;
    }
  }
}

TEST_F(SessionTest, AnOfferIsAnsweredAtOnceAndALaterOfferToo) {
  Running& r = start("s-twice", token("s-twice"), config(), options());
  Viewer& v = viewer_for(r, {"config"});
  ASSERT_TRUE(pump_until([&] { return v.all_open(); }));
  // A renegotiation from the same viewer gets its own answer.
  route_signal_to_session("s-twice", SignalPayload::Sdp{"offer", v.offer()});
  ASSERT_TRUE(pump_until([&] {
    size_t answers = 0;
    for (const auto& m : sent("s-twice", "signal")) {
      if (m.get_if<ClientMsg::Signal>()->payload.is<SignalPayload::Sdp>()) ++answers;
    }
    return answers == 2;
  }));
  EXPECT_FALSE(r.done->load());
}

TEST_F(SessionTest, RunTimeShutdownTearsARunningSessionDown) {
  const uint64_t active_before = active_sessions().load();
  Running& r = start("s-shut", token("s-shut"), config(), options());
  Viewer& v = viewer_for(r, {"auth", "config", "control"});
  ASSERT_TRUE(pump_until([&] { return v.all_open(); }));
  ASSERT_EQ(active_sessions().load(), active_before + 1);
  // As at the end of the process: the run time goes, and every task with it.
  rt.reset();
  EXPECT_EQ(active_sessions().load(), active_before);
  EXPECT_FALSE(session_registered("s-shut"));
  EXPECT_TRUE(eventually([&] { return v.all_closed(); }));
  EXPECT_TRUE(eventually([&] { return injector->alive.load() == 0; }));
  running.clear();  // destroyed, never finished
  rt = Runtime::multi_thread(2);
}

TEST(SessionFactory, EverySessionSharesOneFactory) {
  auto a = session_rtc_factory();
  auto b = session_rtc_factory();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->get(), b->get());
}

}  // namespace
}  // namespace tarvo
