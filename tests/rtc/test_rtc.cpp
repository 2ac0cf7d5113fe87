// Two peer connections in one process: the offerer plays the viewer, the
// answerer the host. Descriptions and candidates go from one to the other
// directly, candidates through a mailbox pumped by the test thread (as the
// session posts them to its run time: a handler must not call back into the
// stack's blocking operations). Run inside a private network namespace with
// only loopback up.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "rtc/internal.h"
#include "rtc/rtc.h"
#include "tests/support/eventually.h"

using namespace tarvo;
using namespace std::chrono_literals;
using tarvo::test::eventually;

namespace {

const std::vector<std::string> kLabels = {"auth", "video", "config", "control", "clipboard", "files", "chat"};

int thread_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Waits for a condition without asserting how long it takes.
std::vector<uint8_t> pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * 31 + (i >> 8));
  return v;
}

// What a channel's handlers saw.
struct ChannelLog {
  std::mutex mu;
  std::vector<std::pair<std::vector<uint8_t>, bool>> messages;
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<bool> on_test_thread{false};

  size_t count() {
    std::lock_guard lock(mu);
    return messages.size();
  }
  std::pair<std::vector<uint8_t>, bool> at(size_t i) {
    std::lock_guard lock(mu);
    return messages.at(i);
  }
};

std::shared_ptr<ChannelLog> watch(const std::shared_ptr<rtc::DataChannel>& ch, bool messages = true) {
  auto log = std::make_shared<ChannelLog>();
  const auto test_thread = std::this_thread::get_id();
  ch->set_on_open([log, test_thread] {
    if (std::this_thread::get_id() == test_thread) log->on_test_thread = true;
    ++log->opens;
  });
  if (messages) {
    ch->set_on_message([log](std::vector<uint8_t> data, bool is_text) {
      std::lock_guard lock(log->mu);
      log->messages.emplace_back(std::move(data), is_text);
    });
  }
  ch->set_on_close([log] { ++log->closes; });
  return log;
}

// One side of the pair and what its connection's handlers saw.
struct Endpoint {
  struct Seen {
    std::mutex mu;
    std::vector<rtc::IceCandidate> candidates;  // not yet handed to the other side
    std::vector<rtc::IceCandidate> all_candidates;
    int gathering_done = 0;
    std::vector<rtc::PeerState> states;
    std::vector<std::shared_ptr<rtc::DataChannel>> channels;
    bool on_test_thread = false;
  };
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  void install() {
    auto s = seen;
    const auto test_thread = std::this_thread::get_id();
    pc->set_on_ice_candidate([s, test_thread](std::optional<rtc::IceCandidate> c) {
      std::lock_guard lock(s->mu);
      if (std::this_thread::get_id() == test_thread) s->on_test_thread = true;
      if (!c) {
        ++s->gathering_done;
        return;
      }
      s->candidates.push_back(*c);
      s->all_candidates.push_back(*c);
    });
    pc->set_on_state_change([s](rtc::PeerState st) {
      std::lock_guard lock(s->mu);
      s->states.push_back(st);
    });
    pc->set_on_data_channel([s](std::shared_ptr<rtc::DataChannel> ch) {
      std::lock_guard lock(s->mu);
      s->channels.push_back(std::move(ch));
    });
  }

  std::vector<rtc::IceCandidate> take_candidates() {
    std::lock_guard lock(seen->mu);
    return std::exchange(seen->candidates, {});
  }
  size_t channel_count() {
    std::lock_guard lock(seen->mu);
    return seen->channels.size();
  }
  std::shared_ptr<rtc::DataChannel> channel(const std::string& label) {
    std::lock_guard lock(seen->mu);
    for (auto& c : seen->channels) {
      if (c->label() == label) return c;
    }
    return nullptr;
  }
  std::vector<rtc::PeerState> states() {
    std::lock_guard lock(seen->mu);
    return seen->states;
  }
  bool has_state(rtc::PeerState st) {
    auto v = states();
    return std::find(v.begin(), v.end(), st) != v.end();
  }
};

struct Pair {
  std::shared_ptr<rtc::Factory> factory;
  Endpoint viewer;  // offerer
  Endpoint host;    // answerer
  // How the host's side rewrites each viewer candidate before adding it.
  std::function<rtc::IceCandidate(rtc::IceCandidate)> to_host = [](rtc::IceCandidate c) { return c; };

  explicit Pair(std::shared_ptr<rtc::Factory> f, const std::vector<rtc::IceServer>& servers = {})
      : factory(std::move(f)) {
    auto v = factory->create_peer_connection(servers);
    auto h = factory->create_peer_connection(servers);
    EXPECT_TRUE(v.has_value() && h.has_value());
    viewer.pc = *v;
    host.pc = *h;
    viewer.install();
    host.install();
  }

  std::vector<std::shared_ptr<rtc::DataChannel>> open(const std::vector<std::string>& labels) {
    std::vector<std::shared_ptr<rtc::DataChannel>> out;
    for (const auto& l : labels) {
      auto ch = viewer.pc->create_data_channel(l);
      EXPECT_TRUE(ch.has_value()) << l;
      if (ch) out.push_back(*ch);
    }
    return out;
  }

  // Offer, answer, and the candidates both ways until `done`.
  void negotiate(const std::function<void(std::string&)>& edit_offer = {},
                 const std::function<void(std::string&)>& edit_answer = {}) {
    auto offer = viewer.pc->create_offer();
    ASSERT_TRUE(offer.has_value()) << offer.error().display();
    EXPECT_EQ(offer->type, "offer");
    std::string offer_sdp = offer->sdp;
    if (edit_offer) edit_offer(offer_sdp);
    auto st = host.pc->set_remote_description("offer", offer_sdp);
    ASSERT_TRUE(st.has_value()) << st.error().display();
    auto answer = host.pc->create_answer();
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(answer->type, "answer");
    std::string answer_sdp = answer->sdp;
    if (edit_answer) edit_answer(answer_sdp);
    st = viewer.pc->set_remote_description("answer", answer_sdp);
    ASSERT_TRUE(st.has_value()) << st.error().display();
  }

  // Which candidates are handed over at all (both ways).
  std::function<bool(const rtc::IceCandidate&)> forward = [](const rtc::IceCandidate&) { return true; };

  void pump() {
    for (auto& c : viewer.take_candidates()) {
      if (!forward(c)) continue;
      auto st = host.pc->add_remote_candidate(to_host(c));
      EXPECT_TRUE(st.has_value()) << st.error().display();
    }
    for (auto& c : host.take_candidates()) {
      if (!forward(c)) continue;
      auto st = viewer.pc->add_remote_candidate(c);
      EXPECT_TRUE(st.has_value()) << st.error().display();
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

  // Negotiates and waits until the host has every channel and all are open.
  std::vector<std::shared_ptr<rtc::DataChannel>> connect(const std::vector<std::string>& labels) {
    auto channels = open(labels);
    negotiate();
    EXPECT_TRUE(pump_until([&] {
      if (host.channel_count() < labels.size()) return false;
      for (auto& c : channels) {
        if (c->ready_state() != rtc::ReadyState::Open) return false;
      }
      for (auto& l : labels) {
        if (host.channel(l)->ready_state() != rtc::ReadyState::Open) return false;
      }
      return true;
    }));
    return channels;
  }
};

class Rtc : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = rtc::Factory::create();
    ASSERT_TRUE(f.has_value()) << f.error().display();
    factory = *f;
  }
  std::shared_ptr<rtc::Factory> factory;
};

// A coturn TURN server on 127.0.0.1 for the relay test, stopped by its pid.
class TurnServer {
 public:
  static constexpr const char* kUser = "tarvo";
  static constexpr const char* kPassword = "secreto";

  bool start() {
    if (access("/usr/bin/turnserver", X_OK) != 0) return false;
    port_ = free_udp_port();
    if (port_ == 0) return false;
    const std::string port = std::to_string(port_);
    const std::string user = std::string(kUser) + ":" + kPassword;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl("/usr/bin/turnserver", "turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "-L", "127.0.0.1", "-E",
            "127.0.0.1", "-p", port.c_str(), "--min-port", "49152", "--max-port", "49500",
            "--allow-loopback-peers", "-a", "-u", user.c_str(), "-r", "tarvo", "--no-stdout-log", "-l",
            "/dev/null", static_cast<char*>(nullptr));
      _exit(127);
    }
    return eventually([&] { return udp_port_bound(port_); }, 10s);
  }
  ~TurnServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

 private:
  static uint16_t free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
  }
  static bool udp_port_bound(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if (local.size() > 5 && local.substr(local.size() - 5) == want) return true;
    }
    return false;
  }
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

log::Filter info_filter() { return log::Filter({{"", log::Level::Info}}); }

}  // namespace

TEST_F(Rtc, OneChannelOneMessageEachWay) {
  Pair p(factory);
  auto channels = p.connect({"auth"});
  ASSERT_EQ(channels.size(), 1u);
  auto viewer_ch = channels[0];
  auto host_ch = p.host.channel("auth");
  ASSERT_TRUE(host_ch);
  EXPECT_EQ(host_ch->label(), "auth");
  auto host_log = watch(host_ch);
  auto viewer_log = watch(viewer_ch);

  const auto hello = pattern(100, 1);
  ASSERT_TRUE(viewer_ch->send(hello));
  ASSERT_TRUE(eventually([&] { return host_log->count() == 1; }));
  EXPECT_EQ(host_log->at(0), std::make_pair(hello, false));

  const auto reply = pattern(45, 9);
  ASSERT_TRUE(host_ch->send(reply));
  ASSERT_TRUE(eventually([&] { return viewer_log->count() == 1; }));
  EXPECT_EQ(viewer_log->at(0), std::make_pair(reply, false));

  // The open handlers were set after the channels opened: they ran anyway,
  // once, on a stack thread.
  EXPECT_TRUE(eventually([&] { return host_log->opens == 1 && viewer_log->opens == 1; }));
  EXPECT_FALSE(host_log->on_test_thread);
  // A second round trip on the channel: a repeated open would have come
  // before its messages.
  ASSERT_TRUE(viewer_ch->send(hello));
  ASSERT_TRUE(eventually([&] { return host_log->count() == 2; }));
  ASSERT_TRUE(host_ch->send(reply));
  ASSERT_TRUE(eventually([&] { return viewer_log->count() == 2; }));
  EXPECT_EQ(host_log->opens, 1);
  EXPECT_EQ(viewer_log->opens, 1);
}

// What `then` does is seen by the handler of any message that arrived after
// the send, even the peer's immediate answer, and even when `then` is slow.
TEST_F(Rtc, SendThenRunsBeforeAnythingThatArrivesAfterTheSend) {
  Pair p(factory);
  auto channels = p.connect({"auth"});
  ASSERT_EQ(channels.size(), 1u);
  auto viewer_ch = channels[0];
  auto host_ch = p.host.channel("auth");
  ASSERT_TRUE(host_ch);
  // The viewer answers every message at once.
  viewer_ch->set_on_message([viewer_ch](std::vector<uint8_t> data, bool) { (void)viewer_ch->send(data); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto answered = std::make_shared<std::atomic<int>>(0);  // 1: after `then`, -1: before
  host_ch->set_on_message([done, answered](std::vector<uint8_t>, bool) { answered->store(done->load() ? 1 : -1); });

  host_ch->send_then(pattern(64, 3), [done] {
    // A slow `then` is the case: the answer has time to arrive during it,
    // and its handler must still wait. Nothing is inferred from the wait.
    std::this_thread::sleep_for(50ms);
    done->store(true);
  });
  ASSERT_TRUE(eventually([&] { return answered->load() != 0; }));
  EXPECT_EQ(answered->load(), 1);

  // A message too large is not sent, and `then` still runs.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  host_ch->send_then(pattern(host_ch->max_message_size() + 1, 4), [ran] { ran->store(true); });
  EXPECT_TRUE(eventually([&] { return ran->load(); }));
}

TEST_F(Rtc, StatesGoThroughConnectingToConnected) {
  Pair p(factory);
  EXPECT_EQ(p.host.pc->state(), rtc::PeerState::New);
  p.connect({"config"});
  for (Endpoint* e : {&p.viewer, &p.host}) {
    ASSERT_TRUE(eventually([&] { return e->pc->state() == rtc::PeerState::Connected; }));
    auto states = e->states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], rtc::PeerState::Connecting);
    EXPECT_EQ(states.back(), rtc::PeerState::Connected);
  }
  EXPECT_EQ(rtc::peer_state_name(rtc::PeerState::Disconnected), "disconnected");
  EXPECT_EQ(rtc::ready_state_name(rtc::ReadyState::Closing), "closing");

  // Both sides use a host (loopback) pair, not a relay.
  auto pair = p.viewer.pc->selected_candidate_pair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_FALSE(pair->relayed);
  EXPECT_TRUE(pair->text.starts_with("(local) udp host ")) << pair->text;
  EXPECT_NE(pair->text.find(" <-> (remote) udp host "), std::string::npos) << pair->text;
}

TEST_F(Rtc, SevenChannelsCarryMessagesBothWays) {
  Pair p(factory);
  auto channels = p.connect(kLabels);
  ASSERT_EQ(channels.size(), kLabels.size());
  std::vector<std::shared_ptr<ChannelLog>> host_logs, viewer_logs;
  for (size_t i = 0; i < kLabels.size(); ++i) {
    auto host_ch = p.host.channel(kLabels[i]);
    ASSERT_TRUE(host_ch) << kLabels[i];
    host_logs.push_back(watch(host_ch));
    viewer_logs.push_back(watch(channels[i]));
  }
  for (size_t i = 0; i < kLabels.size(); ++i) {
    ASSERT_TRUE(channels[i]->send(pattern(10 + i, static_cast<uint8_t>(i))));
    ASSERT_TRUE(p.host.channel(kLabels[i])->send(pattern(20 + i, static_cast<uint8_t>(i))));
  }
  for (size_t i = 0; i < kLabels.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return host_logs[i]->count() == 1 && viewer_logs[i]->count() == 1; }));
    EXPECT_EQ(host_logs[i]->at(0).first, pattern(10 + i, static_cast<uint8_t>(i))) << kLabels[i];
    EXPECT_EQ(viewer_logs[i]->at(0).first, pattern(20 + i, static_cast<uint8_t>(i))) << kLabels[i];
  }
}

TEST_F(Rtc, MessageSizesAndTextFlag) {
  Pair p(factory);
  auto channels = p.connect({"files"});
  auto host_log = watch(p.host.channel("files"));
  auto viewer_log = watch(channels[0]);
  const std::vector<size_t> sizes = {0, 1, 16384, 65536, rtc::kMaxMessageSize};
  for (size_t n : sizes) {
    ASSERT_TRUE(channels[0]->send(pattern(n, 3))) << n;
    ASSERT_TRUE(p.host.channel("files")->send(pattern(n, 5))) << n;
  }
  ASSERT_TRUE(channels[0]->send_text("hola ñ"));
  ASSERT_TRUE(eventually([&] { return host_log->count() == sizes.size() + 1 && viewer_log->count() == sizes.size(); }));
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(host_log->at(i), std::make_pair(pattern(sizes[i], 3), false)) << sizes[i];
    EXPECT_EQ(viewer_log->at(i), std::make_pair(pattern(sizes[i], 5), false)) << sizes[i];
  }
  const std::string text = "hola ñ";
  EXPECT_EQ(host_log->at(sizes.size()), std::make_pair(std::vector<uint8_t>(text.begin(), text.end()), true));
}

// A batch arrives whole and in order; a message too large for the channel is
// refused as a single send would be, and the ones after it still go.
TEST_F(Rtc, ABatchArrivesInOrderAndSkipsOnlyWhatIsTooLarge) {
  log::Capture cap(info_filter());
  Pair p(factory);
  auto channels = p.connect({"video"});
  auto host_ch = p.host.channel("video");
  auto viewer_log = watch(channels[0]);
  std::vector<std::vector<uint8_t>> messages;
  for (uint8_t i = 0; i < 40; ++i) messages.push_back(pattern(1000 + i * 100, i));
  messages[7] = pattern(rtc::kMaxMessageSize + 1, 7);
  const auto sent = host_ch->send_each(messages);
  ASSERT_EQ(sent.size(), messages.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], i != 7) << i;
  EXPECT_EQ(cap.count("mensaje demasiado grande para el DataChannel: no se envía"), 1u);
  ASSERT_TRUE(eventually([&] { return viewer_log->count() == messages.size() - 1; }));
  for (size_t i = 0, at = 0; i < messages.size(); ++i) {
    if (i == 7) continue;
    EXPECT_EQ(viewer_log->at(at++).first, messages[i]) << i;
  }
  EXPECT_EQ(host_ch->ready_state(), rtc::ReadyState::Open);

  // Once the channel has closed nothing of a batch is queued.
  host_ch->close();
  ASSERT_TRUE(eventually([&] { return host_ch->ready_state() == rtc::ReadyState::Closed; }));
  const auto after = host_ch->send_each(messages);
  EXPECT_EQ(std::count(after.begin(), after.end(), true), 0);
}

TEST_F(Rtc, OversizeMessageIsRefusedWithAWarningAndTheChannelLives) {
  log::Capture cap(info_filter());
  Pair p(factory);
  auto channels = p.connect({"video"});
  auto host_ch = p.host.channel("video");
  auto viewer_log = watch(channels[0]);
  EXPECT_EQ(host_ch->max_message_size(), rtc::kMaxMessageSize);
  EXPECT_FALSE(host_ch->send(pattern(rtc::kMaxMessageSize + 1, 0)));
  EXPECT_FALSE(host_ch->send_text(std::string(rtc::kMaxMessageSize + 1, 'x')));
  EXPECT_EQ(cap.count("mensaje demasiado grande para el DataChannel: no se envía"), 2u);
  EXPECT_TRUE(cap.contains({" WARN tarvo_rtc: mensaje demasiado grande para el DataChannel: no se envía",
                            "channel=video", "bytes=262145", "max=262144"}));
  // Still open and usable on both sides.
  EXPECT_EQ(host_ch->ready_state(), rtc::ReadyState::Open);
  ASSERT_TRUE(host_ch->send(pattern(7, 7)));
  ASSERT_TRUE(eventually([&] { return viewer_log->count() == 1; }));
  EXPECT_EQ(viewer_log->at(0).first, pattern(7, 7));
  EXPECT_EQ(channels[0]->ready_state(), rtc::ReadyState::Open);
}

TEST_F(Rtc, PeerAnnouncedMaximumIsHonoured) {
  log::Capture cap(info_filter());
  Pair p(factory);
  auto channels = p.open({"files"});
  auto rewrite = [](std::string& sdp) {
    const std::string from = "a=max-message-size:262144";
    auto at = sdp.find(from);
    ASSERT_NE(at, std::string::npos);
    sdp.replace(at, from.size(), "a=max-message-size:65536");
  };
  p.negotiate(rewrite);
  ASSERT_TRUE(p.pump_until([&] {
    auto h = p.host.channel("files");
    return h && h->ready_state() == rtc::ReadyState::Open;
  }));
  auto host_ch = p.host.channel("files");
  auto viewer_log = watch(channels[0]);
  EXPECT_EQ(p.host.pc->max_message_size(), 65536u);
  EXPECT_EQ(host_ch->max_message_size(), 65536u);
  EXPECT_FALSE(host_ch->send(pattern(65537, 1)));
  EXPECT_TRUE(cap.contains({"mensaje demasiado grande", "bytes=65537", "max=65536"}));
  ASSERT_TRUE(host_ch->send(pattern(65536, 1)));
  ASSERT_TRUE(eventually([&] { return viewer_log->count() == 1; }));
  EXPECT_EQ(host_ch->ready_state(), rtc::ReadyState::Open);
}

TEST_F(Rtc, BufferedAmountRisesAndDrains) {
  Pair p(factory);
  auto channels = p.connect({"video"});
  auto host_ch = p.host.channel("video");
  auto viewer_log = watch(channels[0]);
  // Nothing once the channel's own opening reply has been acknowledged.
  EXPECT_TRUE(eventually([&] { return host_ch->buffered_amount() == 0; }));
  constexpr int kCount = 32;
  const auto chunk = pattern(rtc::kMaxMessageSize, 2);
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(host_ch->send(chunk));
  // 8 MiB cannot leave at once: part of it is still queued.
  EXPECT_GT(host_ch->buffered_amount(), 0u);
  EXPECT_LE(host_ch->buffered_amount(), static_cast<uint64_t>(kCount) * chunk.size());
  ASSERT_TRUE(eventually([&] { return viewer_log->count() == kCount; }));
  EXPECT_TRUE(eventually([&] { return host_ch->buffered_amount() == 0; }));
  EXPECT_EQ(viewer_log->at(kCount - 1).first, chunk);
}

// A private network namespace whose loopback is a slow link: a token bucket
// of 1 Mbit/s in front of lo. Made before the factory, whose threads open
// their sockets in the namespace of the thread that started them.
class RtcShapedLink : public Rtc {
 protected:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << std::strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up && ip link set lo mtu 1500 && "
                          "tc qdisc add dev lo root tbf rate 1mbit burst 32kb latency 300ms"),
              0);
    Rtc::SetUp();
  }

  // What the tests send: 4 s of data at 1 Mbit/s.
  static constexpr size_t kMessage = 16384;
  static constexpr size_t kCount = 32;
  template <class Channel>
  static void flood(Channel& channel) {
    for (size_t i = 0; i < kCount; ++i) ASSERT_TRUE(channel->send(pattern(kMessage, static_cast<uint8_t>(i))));
  }
};

size_t received_bytes(ChannelLog& log) {
  std::lock_guard lock(log.mu);
  size_t n = 0;
  for (const auto& m : log.messages) n += m.first.size();
  return n;
}

// On a link slower than the sender, the buffered amount counts what the SCTP
// layer holds too, what it has sent and not yet seen acknowledged included:
// it follows every send while the link is saturated, then falls as the
// viewer receives, never far from what is really still to go.
TEST_F(RtcShapedLink, BufferedAmountFollowsWhatTheLinkHasYetToCarry) {
  Pair p(factory);
  auto channels = p.connect({"video"});
  auto host_ch = p.host.channel("video");
  auto viewer_log = watch(channels[0]);
  constexpr size_t kTotal = kMessage * kCount;
  // What may be out of the host's sight: what waits in the stream's share of
  // the SCTP socket, not yet sent (its cap and the message that went in
  // last), the part of a message acknowledged before the rest of it has
  // arrived, and one message arriving between the two reads. A figure that
  // left out what SCTP has in flight would hide well over 100 KiB on this
  // link.
  constexpr size_t kHidden = rtc::internal::kSctpSendBuffer + 3 * kMessage;
  static_assert(kHidden < 100 * 1024);
  // What the viewer may have received before its acknowledgement reaches the
  // host: a SACK waits for a second packet or up to 200 ms.
  constexpr size_t kAckLag = 32 * 1024;
  // A message moving from the channel's queue into SCTP is counted by both
  // for a moment: the two figures are kept on different threads.
  constexpr size_t kMoving = rtc::internal::kSctpSendBuffer + kMessage;
  uint64_t last = 0;
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(host_ch->send(pattern(kMessage, static_cast<uint8_t>(i))));
    const uint64_t now = host_ch->buffered_amount();
    // The bucket's burst lets the first messages through at once.
    EXPECT_GE(received_bytes(*viewer_log) + now + kHidden, (i + 1) * kMessage) << i;
    last = now;
  }
  ASSERT_GT(last, kTotal / 2);
  // Draining: the figure does not rise, passes through the middle, and stays
  // within kHidden of the bytes the viewer has yet to receive.
  bool halfway = false;
  ASSERT_TRUE(eventually([&] {
    const size_t received = received_bytes(*viewer_log);
    const uint64_t now = host_ch->buffered_amount();
    EXPECT_LE(now, last + kMoving);
    EXPECT_LE(received + now, kTotal + kAckLag + kMoving);
    EXPECT_GE(received + now + kHidden, kTotal) << "received " << received << " now " << now;
    last = std::min(now, last);
    if (now > 0 && now < kTotal / 2) halfway = true;
    return received == kTotal;
  }));
  EXPECT_TRUE(halfway);
  EXPECT_TRUE(eventually([&] { return host_ch->buffered_amount() == 0; }));
}

// A channel that floods the link leaves room for the others: a small
// message on a second channel, sent once the first has seconds of data
// queued, arrives while most of that data is still on its way, not after it.
TEST_F(RtcShapedLink, AFloodedChannelDoesNotHoldUpTheOthers) {
  Pair p(factory);
  auto channels = p.connect({"video", "config"});
  auto video = p.host.channel("video");
  auto config = p.host.channel("config");
  auto video_log = watch(channels[0]);
  auto config_log = watch(channels[1]);
  flood(video);
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(config->send(pattern(20, i)));
  size_t video_when_config_arrived = 0;
  ASSERT_TRUE(eventually([&] {
    video_when_config_arrived = video_log->count();
    return config_log->count() == 3;
  }));
  EXPECT_LT(video_when_config_arrived, kCount / 2);
  ASSERT_TRUE(eventually([&] { return video_log->count() == kCount; }));
}

// Packets the namespace's loopback lost: dropped by the token bucket, or
// refused by a UDP socket's send or receive buffer, IPv4 and IPv6.
uint64_t link_losses() {
  uint64_t lost = 0;
  if (FILE* tc = popen("tc -s qdisc show dev lo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, tc)) {
      if (const char* d = std::strstr(line, "dropped ")) lost += std::strtoull(d + 8, nullptr, 10);
    }
    pclose(tc);
  }
  std::ifstream v6("/proc/self/net/snmp6");
  for (std::string name; v6 >> name;) {
    uint64_t value = 0;
    v6 >> value;
    if (name == "Udp6SndbufErrors" || name == "Udp6RcvbufErrors") lost += value;
  }
  // Two "Udp:" lines, names then values.
  std::ifstream v4("/proc/self/net/snmp");
  std::vector<std::vector<std::string>> udp;
  for (std::string line; std::getline(v4, line);) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream words(line);
    udp.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
  }
  if (udp.size() == 2 && udp[0].size() == udp[1].size()) {
    for (size_t i = 1; i < udp[0].size(); ++i) {
      if (udp[0][i] == "SndbufErrors" || udp[0][i] == "RcvbufErrors") lost += std::stoull(udp[1][i]);
    }
  }
  return lost;
}

// A flood on a slow link with a shallow queue gets through without a packet
// lost: SCTP alone would grow its window until the bucket's queue overflowed
// and then resend, every later message of the channel waiting behind each
// loss.
TEST_F(RtcShapedLink, AFloodFillsTheLinkWithoutOverflowingItsQueue) {
  Pair p(factory);
  auto channels = p.connect({"video"});
  auto video = p.host.channel("video");
  auto log = watch(channels[0]);
  const uint64_t lost_before = link_losses();
  flood(video);
  ASSERT_TRUE(eventually([&] { return log->count() == kCount; }));
  EXPECT_EQ(link_losses(), lost_before);
}

TEST_F(Rtc, MessagesBeforeTheHandlerWaitForItInOrder) {
  Pair p(factory);
  auto channels = p.connect({"auth"});
  auto host_ch = p.host.channel("auth");
  for (uint8_t i = 0; i < 20; ++i) ASSERT_TRUE(channels[0]->send(pattern(100, i)));
  // They have all arrived with nobody listening: every byte waits.
  ASSERT_TRUE(eventually([&] { return p.host.pc->pending_message_bytes() == 20 * 100; }));
  auto host_log = watch(host_ch);
  for (uint8_t i = 20; i < 40; ++i) ASSERT_TRUE(channels[0]->send(pattern(100, i)));
  ASSERT_TRUE(eventually([&] { return host_log->count() == 40; }));
  for (uint8_t i = 0; i < 40; ++i) EXPECT_EQ(host_log->at(i).first, pattern(100, i)) << int(i);
}

TEST_F(Rtc, WhatWaitsForHandlersIsBoundedPerConnection) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  constexpr size_t kMessage = 16 * 1024;
  std::vector<std::string> labels;
  for (int i = 0; i < 8; ++i) labels.push_back("flood-" + std::to_string(i));
  Pair p(factory);
  auto channels = p.connect(labels);
  // Each channel alone stays below the bound; together they are twice it.
  const size_t per_channel = 2 * kLimit / kMessage / labels.size();
  size_t peak = 0;
  for (size_t n = 0; n < per_channel; ++n) {
    for (auto& ch : channels) {
      ASSERT_TRUE(eventually([&] { return ch->buffered_amount() < 1024 * 1024; }));
      ASSERT_TRUE(ch->send(pattern(kMessage, static_cast<uint8_t>(n))));
    }
    peak = std::max(peak, p.host.pc->pending_message_bytes());
  }
  ASSERT_TRUE(eventually([&] {
    peak = std::max(peak, p.host.pc->pending_message_bytes());
    return p.host.pc->pending_message_bytes() == kLimit;
  }));
  EXPECT_LE(peak, kLimit);
  // What was kept goes to the handlers; a last message on each channel, after
  // the flood in its order, tells when everything sent has arrived.
  std::vector<std::shared_ptr<ChannelLog>> logs;
  for (auto& l : labels) logs.push_back(watch(p.host.channel(l)));
  for (auto& ch : channels) ASSERT_TRUE(ch->send(pattern(3, 255)));
  for (auto& log : logs) {
    ASSERT_TRUE(eventually([&] { return log->count() > 0 && log->at(log->count() - 1).first == pattern(3, 255); }));
  }
  // At least what was kept; whether some of the flood was still on its way
  // when the handlers came depends on the transport, not on us.
  size_t delivered = 0;
  for (auto& log : logs) delivered += (log->count() - 1) * kMessage;
  EXPECT_GE(delivered, kLimit);
  EXPECT_EQ(p.host.pc->pending_message_bytes(), 0u);
}

TEST_F(Rtc, CloseWatchersRunBesideTheCloseHandlerAndOutliveTheHandle) {
  Pair p(factory);
  auto channels = p.connect({"a", "b"});
  std::atomic<int> watched{0};
  auto host_a = p.host.channel("a");
  auto log_a = watch(host_a);
  host_a->add_close_watcher([&] { ++watched; });
  host_a->add_close_watcher([&] { ++watched; });
  // A dropped handle keeps its watcher.
  p.host.channel("b")->add_close_watcher([&] { ++watched; });
  {
    std::lock_guard lock(p.host.seen->mu);
    std::erase_if(p.host.seen->channels, [](auto& c) { return c->label() == "b"; });
  }
  channels[0]->close();
  channels[1]->close();
  ASSERT_TRUE(eventually([&] { return watched == 3 && log_a->closes == 1; }));
  // One added once closed runs at once.
  host_a->add_close_watcher([&] { ++watched; });
  EXPECT_TRUE(eventually([&] { return watched == 4; }));
}

TEST_F(Rtc, ClosingTheConnectionClosesThePeersChannels) {
  Pair p(factory);
  auto channels = p.connect(kLabels);
  std::vector<std::shared_ptr<ChannelLog>> host_logs, viewer_logs;
  for (size_t i = 0; i < kLabels.size(); ++i) {
    host_logs.push_back(watch(p.host.channel(kLabels[i])));
    viewer_logs.push_back(watch(channels[i]));
  }
  p.viewer.pc->close();
  EXPECT_EQ(p.viewer.pc->state(), rtc::PeerState::Closed);
  for (size_t i = 0; i < kLabels.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return host_logs[i]->closes == 1; })) << kLabels[i];
    EXPECT_EQ(p.host.channel(kLabels[i])->ready_state(), rtc::ReadyState::Closed);
    EXPECT_TRUE(eventually([&] { return viewer_logs[i]->closes == 1; })) << kLabels[i];
    EXPECT_EQ(channels[i]->ready_state(), rtc::ReadyState::Closed);
  }
  // Nothing more goes through, and a second close is harmless.
  EXPECT_FALSE(channels[0]->send(pattern(3, 3)));
  EXPECT_FALSE(p.host.channel("auth")->send(pattern(3, 3)));
  p.viewer.pc->close();
  // The closed connection refuses further work with an error.
  auto st = p.viewer.pc->set_remote_description("answer", "v=0\r\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().display(), "SetRemoteDescription: la conexión WebRTC está cerrada");
  // A close handler set on an already closed channel still runs once.
  std::atomic<int> late{0};
  channels[1]->set_on_close([&] { ++late; });
  EXPECT_TRUE(eventually([&] { return late == 1; }));
}

TEST_F(Rtc, ClosingOneChannelClosesItsPeerOnly) {
  Pair p(factory);
  auto channels = p.connect({"chat", "control"});
  auto host_chat = watch(p.host.channel("chat"));
  auto host_control = watch(p.host.channel("control"));
  channels[0]->close();
  ASSERT_TRUE(eventually([&] { return host_chat->closes == 1; }));
  EXPECT_EQ(p.host.channel("chat")->ready_state(), rtc::ReadyState::Closed);
  EXPECT_EQ(host_control->closes, 0);
  ASSERT_TRUE(channels[1]->send(pattern(5, 5)));
  EXPECT_TRUE(eventually([&] { return host_control->count() == 1; }));
}

// The peer ending its association closes every channel at once; the
// connection reports closed then, not when ICE gives up seconds later.
TEST_F(Rtc, EveryChannelClosedByThePeerClosesTheConnection) {
  struct Case {
    const char* name;
    bool whole_connection;  // the viewer closes its connection, else each channel
  };
  for (const Case c : {Case{"the peer closes its connection", true}, Case{"the peer closes each channel", false}}) {
    SCOPED_TRACE(c.name);
    Pair p(factory);
    auto channels = p.connect({"auth", "control"});
    ASSERT_TRUE(eventually([&] { return p.host.pc->state() == rtc::PeerState::Connected; }));
    if (c.whole_connection) {
      p.viewer.pc->close();
    } else {
      channels[0]->close();
      // The ordering barrier: the first channel's close has reached the host,
      // whose connection is still open with one channel left.
      ASSERT_TRUE(eventually([&] { return p.host.channel("auth")->ready_state() == rtc::ReadyState::Closed; }));
      EXPECT_EQ(p.host.pc->state(), rtc::PeerState::Connected);
      channels[1]->close();
    }
    ASSERT_TRUE(eventually([&] { return p.host.pc->state() == rtc::PeerState::Closed; }));
    const auto states = p.host.states();
    EXPECT_EQ(states.back(), rtc::PeerState::Closed);
    EXPECT_EQ(std::count(states.begin(), states.end(), rtc::PeerState::Closed), 1);
  }
}

TEST_F(Rtc, ChannelsClosedByThisSideLeaveTheConnectionOpen) {
  Pair p(factory);
  p.connect({"auth", "control"});
  ASSERT_TRUE(eventually([&] { return p.host.pc->state() == rtc::PeerState::Connected; }));
  p.host.channel("auth")->close();
  p.host.channel("control")->close();
  // The viewer's side saw its peer close them all; the host closed them itself.
  ASSERT_TRUE(eventually([&] { return p.viewer.pc->state() == rtc::PeerState::Closed; }));
  // The ordering barrier: a watcher added once the host's channels are
  // closed runs on the stack's thread after their closes were handled.
  for (const char* label : {"auth", "control"}) {
    ASSERT_TRUE(eventually([&] { return p.host.channel(label)->ready_state() == rtc::ReadyState::Closed; }));
    std::atomic<bool> barrier{false};
    p.host.channel(label)->add_close_watcher([&] { barrier = true; });
    ASSERT_TRUE(eventually([&] { return barrier.load(); }));
  }
  EXPECT_EQ(p.host.pc->state(), rtc::PeerState::Connected);
  EXPECT_FALSE(p.host.has_state(rtc::PeerState::Closed));
}

TEST_F(Rtc, DescriptionGettersPendingThenCurrent) {
  Pair p(factory);
  EXPECT_FALSE(p.viewer.pc->local_description());
  EXPECT_FALSE(p.host.pc->remote_description());
  p.open({"auth"});
  auto offer = p.viewer.pc->create_offer();
  ASSERT_TRUE(offer.has_value());
  auto local = p.viewer.pc->local_description();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->type, "offer");
  EXPECT_NE(local->sdp.find("a=fingerprint:sha-256 "), std::string::npos);
  EXPECT_NE(local->sdp.find("m=application"), std::string::npos);

  ASSERT_TRUE(p.host.pc->set_remote_description("offer", offer->sdp).has_value());
  auto remote = p.host.pc->remote_description();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->type, "offer");
  EXPECT_EQ(remote->sdp.substr(0, remote->sdp.find("a=candidate")), offer->sdp.substr(0, offer->sdp.find("a=candidate")));
  EXPECT_FALSE(p.host.pc->local_description());

  auto answer = p.host.pc->create_answer();
  ASSERT_TRUE(answer.has_value());
  auto host_local = p.host.pc->local_description();
  ASSERT_TRUE(host_local);
  EXPECT_EQ(host_local->type, "answer");
  EXPECT_NE(host_local->sdp.find("a=fingerprint:sha-256 "), std::string::npos);
  ASSERT_TRUE(p.viewer.pc->set_remote_description("answer", answer->sdp).has_value());
  EXPECT_EQ(p.viewer.pc->remote_description()->type, "answer");
  EXPECT_EQ(p.viewer.pc->local_description()->type, "offer");  // now the current one
}

TEST_F(Rtc, CandidatesAndEndOfGathering) {
  Pair p(factory);
  // The host is given the viewer's candidates without "candidate:" and
  // without sdp_mid, as some viewers send them.
  p.to_host = [](rtc::IceCandidate c) {
    EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
    c.candidate = c.candidate.substr(std::string_view("candidate:").size());
    c.sdp_mid.reset();
    return c;
  };
  auto channels = p.connect({"auth"});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(p.host.seen->mu);
    return p.host.seen->gathering_done == 1;
  }));
  {
    std::lock_guard lock(p.host.seen->mu);
    ASSERT_FALSE(p.host.seen->all_candidates.empty());
    for (const auto& c : p.host.seen->all_candidates) {
      EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
      EXPECT_NE(c.candidate.find(" typ host"), std::string::npos) << c.candidate;
      EXPECT_TRUE(c.sdp_mid.has_value());
      EXPECT_EQ(c.sdp_mline_index, std::optional<uint16_t>(0));
    }
    EXPECT_FALSE(p.host.seen->on_test_thread);
  }
  // The end of the peer's candidates, then malformed ones.
  EXPECT_TRUE(p.host.pc->add_remote_candidate({"", std::string("0"), 0}).has_value());
  auto bad = p.host.pc->add_remote_candidate({"candidate:garbage", std::nullopt, 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().display().starts_with("AddIceCandidate: ")) << bad.error().display();
}

TEST_F(Rtc, CandidateBeforeAnyRemoteDescriptionFails) {
  auto pc = factory->create_peer_connection({});
  ASSERT_TRUE(pc.has_value());
  const std::string line = "candidate:2537744200 1 udp 2122194687 127.0.0.1 37826 typ host generation 0";
  for (const std::string& text : {line, std::string()}) {
    auto st = (*pc)->add_remote_candidate({text, std::string("0"), 0});
    ASSERT_FALSE(st.has_value()) << text;
    // The empty one (end of candidates) fails with the stack's own text.
    EXPECT_EQ(st.error().display(), "AddIceCandidate: The remote description was null");
  }
}

TEST_F(Rtc, BadDescriptionsFail) {
  auto pc = factory->create_peer_connection({});
  ASSERT_TRUE(pc.has_value());
  auto st = (*pc)->set_remote_description("offer", "esto no es SDP");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().display().starts_with("SetRemoteDescription: ")) << st.error().display();
  st = (*pc)->set_remote_description("oferta", "v=0\r\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().display(), "SetRemoteDescription: tipo de descripción desconocido: oferta");
  // An answer without any offer.
  auto other = factory->create_peer_connection({});
  ASSERT_TRUE(other.has_value());
  auto ch = (*other)->create_data_channel("auth");
  ASSERT_TRUE(ch.has_value());
  auto offer = (*other)->create_offer();
  ASSERT_TRUE(offer.has_value());
  st = (*pc)->set_remote_description("answer", offer->sdp);
  EXPECT_FALSE(st.has_value());
  auto answer = (*pc)->create_answer();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().display().starts_with("CreateAnswer: ")) << answer.error().display();
}

TEST_F(Rtc, IceServerConfigurations) {
  struct Case {
    std::vector<rtc::IceServer> servers;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt}}, true},
      {{{{"stun:127.0.0.1:3478", "stun:[::1]:3478"}, std::nullopt, std::nullopt}}, true},
      {{{{"turn:127.0.0.1:3478?transport=udp"}, std::string("u"), std::string("p")}}, true},
      {{{{"turns:localhost:5349"}, std::string("u"), std::string("p")}}, true},
      {{{{"turn:127.0.0.1:3478"}, std::nullopt, std::nullopt}}, false},
      {{{{"turn:127.0.0.1:3478"}, std::string("u"), std::string("")}}, false},
      {{{{"turns:127.0.0.1:5349"}, std::string(""), std::string("p")}}, false},
      {{{{"http://127.0.0.1/"}, std::nullopt, std::nullopt}}, false},
      {{{{"stun:"}, std::nullopt, std::nullopt}}, false},
  };
  for (const auto& c : cases) {
    auto pc = factory->create_peer_connection(c.servers);
    const std::string url = c.servers.empty() ? "(none)" : c.servers[0].urls[0];
    EXPECT_EQ(pc.has_value(), c.ok) << url;
    if (!c.ok && !pc.has_value()) {
      EXPECT_TRUE(pc.error().display().starts_with("CreatePeerConnection: ")) << pc.error().display();
    }
  }
}

TEST_F(Rtc, WrongFingerprintInTheAnswerFailsTheConnection) {
  Pair p(factory);
  auto channels = p.open({"auth"});
  auto flip = [](std::string& sdp) {
    const std::string key = "a=fingerprint:sha-256 ";
    auto at = sdp.find(key);
    ASSERT_NE(at, std::string::npos);
    char& c = sdp[at + key.size()];
    c = c == 'A' ? 'B' : 'A';
  };
  p.negotiate({}, flip);
  ASSERT_TRUE(p.pump_until([&] { return p.viewer.pc->state() == rtc::PeerState::Failed; }));
  EXPECT_NE(channels[0]->ready_state(), rtc::ReadyState::Open);
  EXPECT_FALSE(p.viewer.has_state(rtc::PeerState::Connected));
}

TEST_F(Rtc, BlockingCallsFromAHandlerAreRefused) {
  Pair p(factory);
  std::mutex mu;
  std::optional<Status> from_handler;
  p.host.pc->set_on_data_channel([&, pc = p.host.pc.get()](std::shared_ptr<rtc::DataChannel> ch) {
    auto st = pc->add_remote_candidate({"", std::nullopt, std::nullopt});
    std::lock_guard lock(mu);
    from_handler = st;
    (void)ch;
  });
  p.open({"auth"});
  p.negotiate();
  ASSERT_TRUE(p.pump_until([&] {
    std::lock_guard lock(mu);
    return from_handler.has_value();
  }));
  std::lock_guard lock(mu);
  ASSERT_FALSE(from_handler->has_value());
  EXPECT_EQ(from_handler->error().display(), "AddIceCandidate: llamada bloqueante desde un handler de WebRTC");
}

TEST_F(Rtc, HandlersCapturingTheirOwnObjectsDoNotOutliveTheClose) {
  Pair p(factory);
  auto channels = p.connect({"auth"});
  auto host_ch = p.host.channel("auth");
  std::weak_ptr<rtc::DataChannel> weak_host_ch = host_ch;
  std::weak_ptr<rtc::PeerConnection> weak_host_pc = p.host.pc;
  // Cycles on purpose: each handler holds its own object.
  host_ch->set_on_message([host_ch](std::vector<uint8_t> data, bool) { host_ch->send(data); });
  p.host.pc->set_on_state_change([pc = p.host.pc](rtc::PeerState) {});
  auto viewer_log = watch(channels[0]);
  ASSERT_TRUE(channels[0]->send(pattern(9, 9)));
  ASSERT_TRUE(eventually([&] { return viewer_log->count() == 1; }));
  host_ch.reset();
  p.host.pc->close();
  {
    std::lock_guard lock(p.host.seen->mu);
    p.host.seen->channels.clear();
  }
  p.host.pc.reset();
  EXPECT_TRUE(weak_host_pc.expired());
  EXPECT_TRUE(eventually([&] { return weak_host_ch.expired(); }));
}

TEST_F(Rtc, StackLogRecordsReachOurLogger) {
  factory.reset();  // the bridge picks its level when the first factory starts
  log::Capture cap(info_filter());
  auto f = rtc::Factory::create();
  ASSERT_TRUE(f.has_value());
  {
    Pair p(*f);
    p.connect({"auth"});
    p.viewer.pc->close();
    p.host.pc->close();
  }
  EXPECT_GT(cap.count(" webrtc::p2p: "), 0u);
  EXPECT_GT(cap.count(" webrtc: "), 0u);
  EXPECT_TRUE(cap.contains({" INFO webrtc::p2p: ", " file=", ".cc:"}));
  for (const auto& line : cap.lines()) {
    EXPECT_EQ(line.find("DEBUG"), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

// The stack formats every one of its records while they are handed to us, so
// they are only while the filter asks for some of them; then only those
// asked for reach the log.
TEST_F(Rtc, StackRecordsAreTakenOnlyWhenTheFilterAsksForThem) {
  struct Case {
    const char* what;
    log::Filter filter;
    bool streaming;
  };
  const Case cases[] = {
      {"the host modes' filter", log::Filter({{"tarvo_host", log::Level::Info}}), false},
      {"warnings of everything", log::Filter({{"", log::Level::Warn}}), true},
      {"the ICE layer at info", log::Filter({{"webrtc::p2p", log::Level::Info}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    factory.reset();  // the bridge picks its level when the first factory starts
    log::Capture cap(c.filter);
    auto f = rtc::Factory::create();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(rtc::internal::log_bridge_streaming(), c.streaming);
    {
      Pair p(*f);
      p.connect({"auth"});
      p.viewer.pc->close();
      p.host.pc->close();
    }
    EXPECT_EQ(cap.count(" INFO webrtc: "), 0u);
    EXPECT_EQ(cap.count(" DEBUG webrtc"), 0u);
  }
}

TEST(RtcThreads, NoThreadOutlivesTheSessionOrTheFactory) {
  const int before = thread_count();
  ASSERT_GT(before, 0);
  {
    auto f = rtc::Factory::create();
    ASSERT_TRUE(f.has_value());
    const int with_factory = thread_count();
    EXPECT_EQ(with_factory, before + 2);
    {
      Pair p(*f);
      auto channels = p.connect(kLabels);
      auto log = watch(p.host.channel("video"));
      ASSERT_TRUE(channels[1]->send(pattern(1000, 1)));
      ASSERT_TRUE(eventually([&] { return log->count() == 1; }));
      p.viewer.pc->close();
      p.host.pc->close();
    }
    EXPECT_TRUE(eventually([&] { return thread_count() == with_factory; })) << thread_count();
  }
  EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count();
}

TEST(RtcThreads, ChannelsAndConnectionsKeepTheFactoryThreadsAlive) {
  const int before = thread_count();
  std::shared_ptr<rtc::DataChannel> kept;
  {
    auto f = rtc::Factory::create();
    ASSERT_TRUE(f.has_value());
    Pair p(*f);
    auto channels = p.connect({"auth"});
    kept = channels[0];
    p.viewer.pc->close();
    p.host.pc->close();
  }
  // The factory handle is gone, the channel still answers.
  EXPECT_EQ(kept->ready_state(), rtc::ReadyState::Closed);
  EXPECT_FALSE(kept->send(pattern(1, 1)));
  EXPECT_EQ(thread_count(), before + 2);
  kept.reset();
  EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count();
}

TEST_F(Rtc, RelayedPairThroughTurn) {
  TurnServer turn;
  if (!turn.start()) GTEST_SKIP() << "no TURN server (coturn) available";
  Pair p(factory, {{{turn.url()}, std::string(TurnServer::kUser), std::string(TurnServer::kPassword)}});
  // Only relay candidates are exchanged, so the pair must go through TURN.
  p.forward = [](const rtc::IceCandidate& c) { return c.candidate.find(" typ relay") != std::string::npos; };
  auto channels = p.connect({"auth"});
  auto host_log = watch(p.host.channel("auth"));
  ASSERT_TRUE(channels[0]->send(pattern(500, 4)));
  ASSERT_TRUE(eventually([&] { return host_log->count() == 1; }));
  for (Endpoint* e : {&p.viewer, &p.host}) {
    auto pair = e->pc->selected_candidate_pair();
    ASSERT_TRUE(pair.has_value());
    EXPECT_TRUE(pair->relayed) << pair->text;
    EXPECT_NE(pair->text.find("relay"), std::string::npos) << pair->text;
  }
}

TEST_F(Rtc, CloseFromInsideAHandler) {
  Pair p(factory);
  auto host_pc = p.host.pc.get();
  p.host.pc->set_on_state_change([host_pc](rtc::PeerState s) {
    if (s == rtc::PeerState::Connected) host_pc->close();
  });
  auto channels = p.open({"auth"});
  auto viewer_log = watch(channels[0]);
  p.negotiate();
  ASSERT_TRUE(p.pump_until([&] { return p.host.pc->state() == rtc::PeerState::Closed; }));
  // The viewer's side sees its channel end.
  EXPECT_TRUE(eventually([&] { return channels[0]->ready_state() == rtc::ReadyState::Closed; }));
  EXPECT_FALSE(p.host.pc->local_description());
}

TEST_F(Rtc, DroppingTheLastChannelHandleInsideItsHandler) {
  log::Capture cap(info_filter());
  Pair p(factory);
  auto channels = p.connect({"chat", "control"});
  // Held by the test, so it outlives the handler's clearing of the list.
  auto host_probe = p.host.channel("control");
  auto probe_log = watch(host_probe);
  std::atomic<int> received{0};
  {
    auto host_ch = p.host.channel("chat");
    host_ch->set_on_message([seen = p.host.seen, &received](std::vector<uint8_t>, bool) {
      ++received;
      std::lock_guard lock(seen->mu);
      seen->channels.clear();  // the last handle of this very channel
    });
  }
  ASSERT_TRUE(channels[0]->send(pattern(4, 4)));
  ASSERT_TRUE(eventually([&] { return received == 1; }));
  EXPECT_EQ(p.host.channel_count(), 0u);
  // Nobody serves the channel any more: what arrives is dropped, however
  // much (the stack itself would close a channel after 16 MiB unread).
  const auto chunk = pattern(rtc::kMaxMessageSize, 5);
  for (int i = 0; i < 80; ++i) {
    ASSERT_TRUE(eventually([&] { return channels[0]->buffered_amount() < 4 * 1024 * 1024; }));
    ASSERT_TRUE(channels[0]->send(chunk)) << i;
  }
  ASSERT_TRUE(eventually([&] { return channels[0]->buffered_amount() == 0; }));
  // The flood has left the channel's queue: below it wait at most the SCTP
  // send buffer's worth and the last message, and the stack takes turns
  // between channels only at message ends. A message on another channel may
  // overtake that last one; a second, sent once the first has arrived, comes
  // behind the whole flood.
  for (uint8_t probe = 1; probe <= 2; ++probe) {
    ASSERT_TRUE(channels[1]->send(pattern(8, probe)));
    ASSERT_TRUE(eventually([&] { return probe_log->count() == probe; }));
  }
  EXPECT_EQ(received, 1);
  EXPECT_EQ(cap.count("Queued received data exceeds the max buffer size"), 0u);
  EXPECT_EQ(channels[0]->ready_state(), rtc::ReadyState::Open);
}
