// The config channel's handlers against a fake channel, and the pure pieces
// of the peer events and metrics.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "host/channels/config_channel.h"
#include "host/machine/machine_actions.h"
#include "host/session/peer_events.h"
#include "host/session/session_state.h"
#include "host/session_base/serve_channel.h"
#include "tests/support/eventually.h"
#include "tests/support/test_viewer.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;

// A channel that records what is sent on it. Every port made from it holds
// a share of `in_use`, so a test sees when the last task using the channel
// has let its port go; `open_checks` counts the looks at whether it is open.
struct FakeChannel {
  std::mutex mu;
  std::vector<Bytes> sent;
  std::atomic<bool> open{true};
  std::atomic<int> open_checks{0};
  // The value it points to is not used; only the share count matters, and it falls when a port's
  // functions are destroyed.
  std::shared_ptr<int> in_use = std::make_shared<int>(0);
  std::atomic<bool> refuse_sends{false};
  // Called with `mu` held, so it must not call messages() or count(), which lock the same mutex.
  std::function<bool(const Bytes&)> refuse;  // refuses the sends it returns true for

  ChannelPort port() {
    // Only the send and is_open functions are given; the other members of ChannelPort keep their
    // defaults. Both functions hold `this`, so the channel has to outlive each port made from it.
    return ChannelPort{[this, share = in_use](ByteView b) {
                         Bytes copy(b.begin(), b.end());
                         std::lock_guard lock(mu);
                         // `refuse` is asked only while refuse_sends is off, which matters when it
                         // counts its calls. A refused message is not recorded, so count() gives
                         // accepted sends.
                         if (refuse_sends || (refuse && refuse(copy))) return false;
                         sent.push_back(std::move(copy));
                         return true;
                       },
                       [this, share = in_use] {
                         ++open_checks;
                         return open.load();
                       }};
  }
  std::vector<ConfigMsg> messages() {
    std::lock_guard lock(mu);
    std::vector<ConfigMsg> out;
    for (const auto& b : sent) out.push_back(*decode_config_msg(b));
    return out;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
};

// Work the handler starts on threads of its own has ended once the process
// is back to its threads of before.
bool detached_work_done(int threads_before) {
  // Less than or equal, because a thread that was counted before may have ended in the meantime.
  return eventually([&] { return test::process_thread_count() <= threads_before; });
}

// What the fake services were asked to do. The worker threads write here while the test reads,
// hence the mutex, and it is held by shared_ptr so that a late call still finds it.
struct Calls {
  std::mutex mu;
  std::vector<PowerAction> power;
  int sas = 0;
  // One entry for each power or SAS call, naming the thread it ran on. Listing the monitors adds
  // none.
  std::vector<std::thread::id> threads;
  int monitors = 0;
};

// One config channel's handler with fake services and a clock the test moves.
struct Fixture {
  FakeChannel channel;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  // Two clocks that move separately: `ms` stamps the pings and gives the round trips, while `now`
  // times the viewer's statistics and the limits on machine actions. `ms` is atomic because the
  // keep-alive task reads it from a run-time thread.
  std::atomic<uint32_t> ms{1000};
  Clock::time_point now = Clock::time_point{} + 100s;
  AsyncSender<ClientMsg> out_tx;
  AsyncReceiver<ClientMsg> out_rx;
  // Declared last, so destroyed first: its port and its clocks point back into the members above.
  ConfigHandler h;

  Fixture() {
    auto [tx, rx] = async_queue<ClientMsg>();
    out_tx = tx;
    out_rx = std::move(rx);
    h.session_id = "cfg-1";
    h.authenticated = make_flag();
    h.video_settings = std::make_shared<VideoSettings>();
    h.net_stats = std::make_shared<NetStats>();
    h.baseline = new_viewer_stats_baseline(now);
    h.outbound = out_tx;
    h.channel = channel.port();
    h.refresh_requested = make_flag();
    h.power = 1;
    h.services = with_default_services(services());
    // Reads the fixture's own `now`, so a test opens the next interval by moving that member. The
    // lambda holds `this`, so the fixture must stay where it was built.
    h.machine_actions = std::make_shared<MachineActions>(MachineActionLimits{}, [this] { return now; });
  }
  ConfigServices services() {
    ConfigServices s;
    // A copy of the shared_ptr for the lambdas, so that each holds a share of its own and does not
    // go through the fixture to reach the record.
    auto calls_ = calls;
    s.list_monitors = [calls_] {
      std::lock_guard lock(calls_->mu);
      ++calls_->monitors;
      return std::vector<MonitorInfo>{{0, "HDMI-1", 1920, 1080, false}, {1, "eDP-1", 2560, 1440, true}};
    };
    s.run_power_action = [calls_](PowerAction a) {
      std::lock_guard lock(calls_->mu);
      calls_->power.push_back(a);
      calls_->threads.push_back(std::this_thread::get_id());
    };
    s.request_sas = [calls_] {
      std::lock_guard lock(calls_->mu);
      ++calls_->sas;
      calls_->threads.push_back(std::this_thread::get_id());
    };
    s.ms_clock = [this] { return ms.load(); };
    s.now = [this] { return now; };
    return s;
  }
  // Goes through the encoded form, so that decoding is part of each test. The handler runs on the
  // calling thread, which lets the tests compare thread ids to see what was handed to another one.
  void send(const ConfigMsg& msg) { on_config_message(h, encode_config_msg(msg)); }
  void send_raw(const Bytes& raw) { on_config_message(h, raw); }
  void authenticate() { h.authenticated->store(true); }
  // Empties the queue without waiting, so a message is returned by one call only. A test that
  // polls with it has to keep what each call gives.
  std::vector<ClientMsg> outbound() {
    std::vector<ClientMsg> out;
    while (auto m = out_rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }
};

// A copy of the settings taken under their lock, so that a test can compare them all at once after
// the lock has been let go.
struct VideoSnapshot {
  uint8_t q, q_max, fps, fps_max, scale, scale_max;
  int32_t monitor;
  bool viewer_h264;
  bool operator==(const VideoSnapshot&) const = default;
};
VideoSnapshot snapshot(VideoSettings& v) {
  return with_lock(v, [](VideoSettings& s) {
    return VideoSnapshot{s.q, s.q_max, s.fps, s.fps_max, s.scale, s.scale_max, s.monitor, s.viewer_h264};
  });
}
// The settings before any message has had an effect: the Auto preset's 60, 30 and 100, with -1 for
// the monitor.
const VideoSnapshot kInitialVideo{60, 60, 30, 30, 100, 100, -1, false};

TEST(ConfigChannel, PresetsSetBothCurrentValuesAndMaxima) {
  struct Case {
    QualityPreset preset;
    const char* name;
    PresetSettings want;
  };
  const Case cases[] = {
      {QualityPreset::Fast, "Fast", {35, 30, 66}},
      {QualityPreset::Balanced, "Balanced", {55, 25, 85}},
      {QualityPreset::Quality, "Quality", {80, 20, 100}},
      {QualityPreset::Auto, "Auto", {60, 30, 100}},  // the starting settings
  };
  Fixture f;
  f.authenticate();
  for (const auto& c : cases) {
    log::Capture cap;
    EXPECT_EQ(preset_settings(c.preset), c.want) << c.name;
    f.send(ConfigMsg::SetQuality{c.preset});
    const auto v = snapshot(*f.h.video_settings);
    // Each number stands twice, as the current value and as its maximum: Balanced has to give 55
    // and 55, 25 and 25, 85 and 85. The monitor and the H.264 flag are left as they were.
    EXPECT_EQ(v, (VideoSnapshot{c.want.quality, c.want.quality, c.want.fps, c.want.fps, c.want.scale,
                                c.want.scale, -1, false}))
        << c.name;
    EXPECT_TRUE(cap.contains({"INFO", "tarvo_host::session_host", "calidad de video cambiada por el viewer",
                              std::string("mode=") + c.name}));
  }
  // Mode 4 does not decode: nothing changes.
  f.send(ConfigMsg::SetQuality{QualityPreset::Fast});
  // The loop ended on Auto, whose quality is 60. Fast is set again just before this, so a mode 4
  // wrongly taken for Auto would show as 60 instead of 35.
  f.send_raw({0, 0, 0, 0, 4, 0, 0, 0});
  EXPECT_EQ(snapshot(*f.h.video_settings).q, 35);
}

TEST(ConfigChannel, BeforeAuthenticationOnlyCapsPingAndPongTakeEffect) {
  Fixture f;
  log::Capture cap;
  const std::vector<ConfigMsg> dropped = {
      ConfigMsg::SetQuality{QualityPreset::Fast}, ConfigMsg::SelectMonitor{1}, ConfigMsg::ViewerStats{7, 5000},
      ConfigMsg::Power{PowerAction::Shutdown},     ConfigMsg::RequestRefresh{},   ConfigMsg::Sas{},
  };
  // Counted before the first send, so that the wait near the end can tell whether a thread started
  // for a power or SAS request is still running.
  const int threads_before = test::process_thread_count();
  for (const auto& m : dropped) f.send(m);
  EXPECT_EQ(snapshot(*f.h.video_settings), kInitialVideo);
  EXPECT_FALSE(f.h.refresh_requested->load());
  EXPECT_EQ(with_lock(*f.h.net_stats, [](NetStats& n) { return n.acked_seq; }), 0u);
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_TRUE(f.outbound().empty());

  f.send(ConfigMsg::ViewerCaps{true});
  f.send(ConfigMsg::Ping{42});
  f.ms = 1250;
  // The viewer echoes 1000 while the clock reads 1250, which makes a round trip of 250 ms.
  f.send(ConfigMsg::Pong{1000});
  EXPECT_TRUE(snapshot(*f.h.video_settings).viewer_h264);
  EXPECT_TRUE(cap.contains({"INFO", "capacidades del visor", "h264=true"}));
  EXPECT_EQ(f.channel.messages(), std::vector<ConfigMsg>{ConfigMsg::Pong{42}});
  EXPECT_EQ(with_lock(*f.h.net_stats, [](NetStats& n) { return n.last_rtt_ms; }), 250.0);

  // What came before is lost, not applied later.
  f.authenticate();
  f.send(ConfigMsg::SelectMonitor{1});
  const auto v = snapshot(*f.h.video_settings);
  // Still the starting quality: a kept SetQuality would have made it 35. The monitor is 1 only
  // because SelectMonitor was sent again after authentication.
  EXPECT_EQ(v.q, 60);
  EXPECT_EQ(v.monitor, 1);
  // Power and SAS would run on threads of their own: wait until none is left.
  ASSERT_TRUE(detached_work_done(threads_before));
  std::lock_guard lock(f.calls->mu);
  EXPECT_TRUE(f.calls->power.empty());
  EXPECT_EQ(f.calls->sas, 0);
}

TEST(ConfigChannel, UndecodableMessagesAreDroppedSilently) {
  Fixture f;
  f.authenticate();
  log::Capture cap;
  // The first two are shorter than the 4-byte tag that starts a message. The others carry a whole
  // tag but do not decode.
  const std::vector<Bytes> bad = {
      {}, {7, 0, 0}, {12, 0, 0, 0}, {5, 0, 0, 0, 2}, {4, 0, 0, 0, 3, 0, 0, 0}, {9, 0, 0, 0, 3, 0, 0, 0},
  };
  for (const auto& b : bad) f.send_raw(b);
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_EQ(f.channel.count(), 0u);
  EXPECT_EQ(snapshot(*f.h.video_settings), kInitialVideo);
  // Extra bytes after the fields are ignored: a 12-byte Ping is answered.
  f.send_raw({7, 0, 0, 0, 9, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD});
  // Tag 7 with the value 9, both little-endian; the four bytes after them play no part in the
  // answer.
  EXPECT_EQ(f.channel.messages(), std::vector<ConfigMsg>{ConfigMsg::Pong{9}});
  // Monitors, HostReady and the reserved variant are ignored.
  f.send(ConfigMsg::Monitors{{{0, "x", 1, 1, true}}});
  f.send(ConfigMsg::HostReady{});
  f.send(ConfigMsg::Reserved{2, true, "a", "b"});
  // The one message is still the Pong from above, so none of these three was answered.
  EXPECT_EQ(f.channel.count(), 1u);
  EXPECT_TRUE(cap.lines().empty());
}

TEST(ConfigChannel, PongRoundTripsWrapAndKeepTheNewestSixty) {
  struct Case {
    uint32_t now;
    uint32_t echoed;
    std::optional<uint32_t> rtt;
  };
  // The difference is taken modulo 2^32, so 5 - 4294967295 gives 6 across the wrap, while 100 -
  // 200 gives 4294967196. Anything from 60000 ms up is discarded, which also catches echoes from
  // the future; 59999 is the largest value kept.
  const Case cases[] = {
      {60000, 1, 59999},
      {60001, 1, std::nullopt},                  // exactly 60000: discarded
      {5, 4294967295u, 6},                       // the clock wrapped between ping and pong
      {100, 200, std::nullopt},                  // an echo from the future wraps to a huge value
      {7, 7, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pong_rtt(c.now, c.echoed), c.rtt) << c.now << " " << c.echoed;

  Fixture f;
  f.ms = 100000;
  for (uint32_t i = 0; i < 61; ++i) f.send(ConfigMsg::Pong{100000 - i});  // rtt i
  // A discarded echo must leave no trace: it neither enters the window nor replaces last_rtt_ms,
  // which stays at 60.
  f.send(ConfigMsg::Pong{100000 - 60000});                                 // discarded
  with_lock(*f.h.net_stats, [](NetStats& n) {
    // The 61 accepted samples are the round trips 0 to 60, one more than the window holds. A
    // failed ASSERT leaves only this lambda, which is enough to keep front() and back() from being
    // called on an empty window.
    ASSERT_EQ(n.rtt_window.size(), 60u);
    EXPECT_EQ(n.rtt_window.front(), 1.0);  // the first sample (0) was evicted
    EXPECT_EQ(n.rtt_window.back(), 60.0);
    EXPECT_EQ(n.last_rtt_ms, 60.0);
  });
}

TEST(ConfigChannel, ViewerStatsGiveTheReceiveRateAndTheAcknowledgedFrame) {
  const auto t0 = Clock::time_point{} + 10s;
  struct Case {
    const char* what;
    uint64_t prev_bytes;
    Clock::duration gap;
    uint64_t bytes;
    double want;
  };
  // The rate is the bytes gained times 8, divided by the elapsed seconds, with at least 0.001 s
  // assumed: 10 bytes in 200 µs give 80 / 0.001 = 80000. A clock that went backwards gets the same
  // minimum, and a byte count that shrank gives 0 instead of a negative or wrapped rate.
  const Case cases[] = {
      {"one second", 1000, 1s, 2000, 8000.0},
      {"half a second", 0, 500ms, 1000, 16000.0},
      {"under a millisecond divides by 0.001 s", 0, 200us, 10, 80000.0},
      {"same instant", 0, 0s, 1, 8000.0},
      {"clock earlier than the baseline", 0, -5s, 1, 8000.0},
      {"smaller count", 5000, 1s, 100, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(viewer_receive_bps(c.prev_bytes, t0, c.bytes, t0 + c.gap), c.want) << c.what;
  }

  Fixture f;
  f.authenticate();
  f.now += 2s;
  // 4000 bytes in 2 s are 2000 bytes, or 16000 bits, per second.
  f.send(ConfigMsg::ViewerStats{5, 4000});  // from the set-up baseline {0, 2 s ago}
  with_lock(*f.h.net_stats, [](NetStats& n) {
    EXPECT_DOUBLE_EQ(n.recv_bps, 16000.0);
    EXPECT_EQ(n.acked_seq, 5u);
  });
  f.now += 1s;
  f.send(ConfigMsg::ViewerStats{6, 1000});  // smaller: rate 0, and the new baseline
  f.now += 1s;
  f.send(ConfigMsg::ViewerStats{7, 2000});
  with_lock(*f.h.net_stats, [](NetStats& n) {
    // Measured from the smaller count: (2000 - 1000) * 8 over 1 s is 8000. Had the baseline stayed
    // at 4000, this message would have given 0 as well.
    EXPECT_DOUBLE_EQ(n.recv_bps, 8000.0);
    EXPECT_EQ(n.acked_seq, 7u);
  });
}

TEST(ConfigChannel, MonitorChoiceIsStoredUncheckedAndRefreshIsRequested) {
  Fixture f;
  f.authenticate();
  log::Capture cap;
  f.send(ConfigMsg::SelectMonitor{7});
  // The fake service lists only monitors 0 and 1. The handler stores 7 all the same, so whoever
  // reads the setting cannot take it for a monitor that exists.
  EXPECT_EQ(snapshot(*f.h.video_settings).monitor, 7);
  EXPECT_TRUE(cap.contains({"INFO", "monitor seleccionado por el viewer", "monitor=7"}));
  f.send(ConfigMsg::SelectMonitor{4294967295u});
  // The largest 32-bit value becomes -1 in the signed setting, which is the value it starts with.
  EXPECT_EQ(snapshot(*f.h.video_settings).monitor, -1);
  f.send(ConfigMsg::RequestRefresh{});
  EXPECT_TRUE(f.h.refresh_requested->load());
}

TEST(ConfigChannel, PowerNeedsThePermissionAndRunsOffTheCallersThreadBeforeItsAudit) {
  {
    Fixture f;
    f.authenticate();
    // The viewer is authenticated, so it is the missing permission alone that stops the request.
    f.h.power = 0;
    log::Capture cap;
    const int threads_before = test::process_thread_count();
    f.send(ConfigMsg::Power{PowerAction::Restart});
    EXPECT_TRUE(cap.contains({"WARN", "tarvo_host::session_host",
                              "acción de energía DENEGADA por permiso (rol sin energía)", "action=Restart"}));
    // Waited for before the checks, so that a call wrongly started on another thread would have
    // had the time to be recorded.
    ASSERT_TRUE(detached_work_done(threads_before));
    EXPECT_TRUE(f.outbound().empty());
    std::lock_guard lock(f.calls->mu);
    EXPECT_TRUE(f.calls->power.empty());
  }
  Fixture f;
  f.authenticate();
  log::Capture cap;
  // The tool's start must not hold the handler: the call waits until the
  // handler has returned, which it cannot do when it runs inside it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto released_in_time = std::make_shared<std::atomic<bool>>(false);
  // The recording service is kept and called last by the wrapper, so the action counts as done
  // only after the release.
  auto inner = f.h.services.run_power_action;
  f.h.services.run_power_action = [inner, release, released_in_time](PowerAction a) {
    // The limit of 2 s keeps the test from hanging if the action did run inside the handler. The
    // release would then come too late and released_in_time would be false.
    eventually([&] { return release->load(); }, 2s);
    released_in_time->store(release->load());
    inner(a);
  };
  f.send(ConfigMsg::Power{PowerAction::LogOff});
  release->store(true);
  EXPECT_TRUE(cap.contains({"INFO", "acción de energía solicitada por el viewer", "action=LogOff"}));
  std::vector<ClientMsg> out;
  ASSERT_TRUE(eventually([&] {
    // outbound() empties the queue, so the messages found by each poll are gathered in `out`.
    for (auto& m : f.outbound()) out.push_back(std::move(m));
    return !out.empty();
  }));
  EXPECT_EQ(out.at(0), ClientMsg(ClientMsg::AuditEvent{"cfg-1", AuditKind::Power, "LogOff"}));
  EXPECT_TRUE(released_in_time->load());
  std::lock_guard lock(f.calls->mu);
  // Read without a further wait: the audit event has arrived, and it is sent only after the action
  // has run.
  EXPECT_EQ(f.calls->power, std::vector<PowerAction>{PowerAction::LogOff});
  EXPECT_NE(f.calls->threads.at(0), std::this_thread::get_id());
}

TEST(ConfigChannel, SasNeedsNoCapabilityButAuthentication) {
  Fixture f;
  // With this value a power action is refused, as the test above shows; SAS does not look at it.
  f.h.power = 0;
  f.authenticate();
  log::Capture cap;
  f.send(ConfigMsg::Sas{});
  EXPECT_TRUE(cap.contains({"INFO", "Ctrl+Alt+Supr (SAS) solicitado por el viewer"}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(f.calls->mu);
    return f.calls->sas == 1;
  }));
  std::lock_guard lock(f.calls->mu);
  EXPECT_NE(f.calls->threads.at(0), std::this_thread::get_id());
}

TEST(ConfigChannel, AFloodOfSasAndPowerRequestsRunsABoundedNumberOfTimesOnOneWorker) {
  Fixture f;
  f.authenticate();
  log::Capture cap;
  // The clock stands still: within one interval only the first of each kind runs.
  for (int i = 0; i < 5000; ++i) {
    f.send(ConfigMsg::Sas{});
    f.send(ConfigMsg::Power{PowerAction::Restart});
  }
  auto both_ran = [&] {
    std::lock_guard lock(f.calls->mu);
    return f.calls->sas == 1 && f.calls->power.size() == 1;
  };
  ASSERT_TRUE(eventually(both_ran));
  EXPECT_TRUE(cap.contains({"WARN", kSasFloodLog, "suprimidos=0"}));
  EXPECT_TRUE(cap.contains({"WARN", kPowerFloodLog, "action=Restart", "suprimidos=0"}));
  // The line for an accepted request appears once in 5000 tries. Refused ones are reported under
  // the flood texts instead.
  EXPECT_EQ(cap.count("Ctrl+Alt+Supr (SAS) solicitado por el viewer"), 1u);
  EXPECT_EQ(cap.count("acción de energía solicitada por el viewer"), 1u);

  // Once the interval has passed, one more of each is accepted.
  f.now += MachineActionLimits{}.power_interval;
  // The single step of the power interval has to free both kinds: if SAS were not due again by
  // now, the wait for two of each would fail.
  for (int i = 0; i < 100; ++i) {
    f.send(ConfigMsg::Sas{});
    f.send(ConfigMsg::Power{PowerAction::Shutdown});
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(f.calls->mu);
    return f.calls->sas == 2 && f.calls->power.size() == 2;
  }));
  // The worker has nothing left: stopping it is the barrier after which no
  // call can come.
  f.h.machine_actions->stop();
  std::lock_guard lock(f.calls->mu);
  // Two calls of each kind out of 5100 requests, one for each interval.
  EXPECT_EQ(f.calls->sas, 2);
  EXPECT_EQ(f.calls->power, (std::vector<PowerAction>{PowerAction::Restart, PowerAction::Shutdown}));
  // Every call on the one worker thread, never on the handler's.
  for (const auto id : f.calls->threads) {
    EXPECT_EQ(id, f.calls->threads.at(0));
    EXPECT_NE(id, std::this_thread::get_id());
  }
  size_t audits = 0;
  for (const auto& m : f.outbound()) audits += m.is<ClientMsg::AuditEvent>() ? 1 : 0;
  // Only power actions leave an audit event, so the two SAS calls add none to the count.
  EXPECT_EQ(audits, 2u);
}

// A gate the worker's first request waits at, so the test decides when it ends.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  // Runs on the worker: it announces that the request has begun, then blocks until release(). The
  // flags are set under the mutex and checked by each wait, so a signal that comes before the wait
  // is not lost.
  void pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Once this returns, the request is running and no longer waiting. The tests need that
  // certainty, because a later request is treated differently when an earlier one is still in the
  // queue.
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(MachineActions, RequestsWhileOneRunsAreCoalescedAndStopDropsWhatWaits) {
  // An atomic tick count rather than a time_point, so that the clock can be read from another
  // thread while the test moves it.
  auto now = std::make_shared<std::atomic<Clock::rep>>(0);
  MachineActionLimits limits;
  limits.sas_interval = 1s;
  MachineActions actions(limits, [now] { return Clock::time_point(Clock::duration(now->load())); });
  // Creating the object starts no thread; the worker is there once a request has been accepted.
  EXPECT_FALSE(actions.worker_started());
  Gate gate;
  std::mutex mu;
  std::vector<int> ran;
  // Makes a request that notes its number. `n` is copied because it ends when record returns,
  // while `mu` and `ran` are locals of the test and can be held by reference.
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      ran.push_back(n);
    };
  };
  // An ASSERT, because without a queued request nothing would reach the gate and wait_entered()
  // would wait for ever.
  ASSERT_EQ(actions.submit(MachineActionKind::Sas, [&] { gate.pass(); record(1)(); }),
            MachineActions::Admission::Queued);
  gate.wait_entered();
  EXPECT_TRUE(actions.worker_started());
  struct Step {
    int n;
    Clock::duration advance;
    MachineActions::Admission expected;
  };
  // The interval runs from the last accepted request, and request 1 was accepted at 0 s. So 2 is
  // refused at 0 s, 3 is accepted at 1 s, 4 is refused at 1.5 s, and 5 is due at 2.5 s and takes
  // the place of 3, which is still waiting.
  const Step steps[] = {
      {2, 0s, MachineActions::Admission::Refused},       // within the interval
      {3, 1s, MachineActions::Admission::Queued},        // waits for the running one
      {4, 500ms, MachineActions::Admission::Refused},
      {5, 1s, MachineActions::Admission::Coalesced},     // replaces 3
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.n);
    *now += step.advance.count();
    EXPECT_EQ(actions.submit(MachineActionKind::Sas, record(step.n)), step.expected);
  }
  gate.release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return ran.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    // Five requests led to two runs: 2 and 4 were refused, and 3 was replaced by 5 before the
    // worker came to it.
    EXPECT_EQ(ran, (std::vector<int>{1, 5}));
  }

  // A request still waiting when the worker stops is never run.
  Gate second;
  *now += std::chrono::duration_cast<Clock::duration>(2s).count();
  ASSERT_EQ(actions.submit(MachineActionKind::Power, [&] { second.pass(); }), MachineActions::Admission::Queued);
  second.wait_entered();
  *now += std::chrono::duration_cast<Clock::duration>(10s).count();
  // The clock has moved far enough for SAS to be due again, so the request is accepted and waits
  // behind the power request, which is still held at its gate.
  ASSERT_EQ(actions.submit(MachineActionKind::Sas, record(6)), MachineActions::Admission::Queued);
  // stop() waits for the running request, which in turn waits for the gate. It needs a thread of
  // its own, or the test would never get to opening the gate.
  std::thread stopper([&] { actions.stop(); });
  ASSERT_TRUE(eventually([&] { return actions.stopped(); }));
  // Opened only after the stop has been noted; otherwise the worker could finish the power request
  // and go on to 6 first.
  second.release();
  stopper.join();  // the worker has ended
  EXPECT_EQ(actions.submit(MachineActionKind::Sas, record(7)), MachineActions::Admission::Refused);
  std::lock_guard lock(mu);
  // Neither 6, which was waiting at the stop, nor 7, which came after it, has run.
  EXPECT_EQ(ran, (std::vector<int>{1, 5}));
}

// ---- open handler and keep-alive ------------------------------------------------------

SessionTimings fast_timings() {
  // Periods of a few milliseconds, so that several rounds pass within one wait of a test.
  SessionTimings t;
  t.keepalive_period = 20ms;
  t.auth_poll = 5ms;
  t.metrics_period = 20ms;
  return t;
}

TEST(ConfigOpen, WaitsForAuthenticationThenSendsMonitorsAndKeepsAlive) {
  auto rt = Runtime::multi_thread(2);
  Fixture f;
  // The channel itself and the port in f.h hold shares too, so the end of the task shows as a
  // return to this count and not to 1.
  const long idle = f.channel.in_use.use_count();  // no task holds a port yet
  spawn_detached(asio::make_strand(rt->executor()),
                 on_config_open(f.h.authenticated, f.channel.port(), fast_timings(), f.services()), "open");
  // Several rounds of the handler's wait for the proof, and nothing sent.
  ASSERT_TRUE(eventually([&] { return f.channel.open_checks.load() >= 5; }));
  EXPECT_EQ(f.channel.count(), 0u);
  // Set before the authentication, so that the first ping already carries 777.
  f.ms = 777;
  f.authenticate();
  ASSERT_TRUE(eventually([&] { return f.channel.count() >= 5; }));
  const auto msgs = f.channel.messages();
  ASSERT_TRUE(msgs[0].is<ConfigMsg::Monitors>());
  EXPECT_EQ(msgs[0].get_if<ConfigMsg::Monitors>()->monitors.size(), 2u);
  // The monitors go out once at the start. After that each round is a HostReady followed by a
  // Ping, which puts the next HostReady at index 3.
  EXPECT_EQ(msgs[1], ConfigMsg(ConfigMsg::HostReady{}));
  EXPECT_EQ(msgs[2], ConfigMsg(ConfigMsg::Ping{777}));
  EXPECT_EQ(msgs[3], ConfigMsg(ConfigMsg::HostReady{}));
  EXPECT_EQ(encode_config_msg(ConfigMsg::HostReady{}), (Bytes{6, 0, 0, 0}));
  {
    std::lock_guard lock(f.calls->mu);
    // The list is asked for once, not on each round of the keep-alive.
    EXPECT_EQ(f.calls->monitors, 1);
  }
  // Once the channel is no longer open the loop ends: it lets its port go,
  // so nothing can be sent on it any more.
  f.channel.open = false;
  ASSERT_TRUE(eventually([&] { return f.channel.in_use.use_count() == idle; })) << f.channel.in_use.use_count();
}

TEST(ConfigOpen, ChannelClosedBeforeAuthenticationGetsNothing) {
  auto rt = Runtime::multi_thread(1);
  Fixture f;
  const long idle = f.channel.in_use.use_count();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The completion handler runs when the coroutine ends, whether it returns or throws, so `done`
  // covers both.
  asio::co_spawn(rt->executor(), on_config_open(f.h.authenticated, f.channel.port(), fast_timings(), f.services()),
                 [done](std::exception_ptr) { done->store(true); });
  ASSERT_TRUE(eventually([&] { return f.channel.open_checks.load() >= 1; }));  // waiting for the proof
  f.channel.open = false;
  ASSERT_TRUE(eventually([&] { return done->load(); }));
  // Authentication that comes after the channel has closed must not set anything going again.
  f.authenticate();
  // No task is left holding the channel: nothing can come any more.
  EXPECT_TRUE(eventually([&] { return f.channel.in_use.use_count() == idle; })) << f.channel.in_use.use_count();
  EXPECT_EQ(f.channel.count(), 0u);
}

TEST(ConfigOpen, KeepAliveEndsOnAFailedKeepAliveAndIgnoresAFailedPing) {
  auto rt = Runtime::multi_thread(1);
  FakeChannel ch;
  int pings_refused = 0;
  // A Ping is told by its size: 8 bytes for the tag and its value, against the 4 of a HostReady.
  // The size test comes first, so that only pings raise the counter.
  ch.refuse = [&](const Bytes& b) { return b.size() == 8 && ++pings_refused <= 2; };  // the first two pings
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Six below 2^32 and raised by 3 on each read: the first ping gets 4294967293, the second 0 and
  // the third 3. The first two are refused, so Ping{3} is the first to be recorded.
  std::atomic<uint32_t> clock{4294967290u};
  asio::co_spawn(rt->executor(),
                 config_keepalive_loop(encode_config_msg(ConfigMsg::HostReady{}), ch.port(), 5ms,
                                       [&clock] { return clock += 3; }),
                 [done](std::exception_ptr) { done->store(true); });
  ASSERT_TRUE(eventually([&] { return ch.count() >= 5; }));
  // From here on the HostReady fails as well, and that is what ends the loop.
  ch.refuse_sends = true;
  // `ch` and `clock` are destroyed before `rt`, so the loop must have ended before the test
  // returns.
  ASSERT_TRUE(eventually([&] { return done->load(); }));
  const auto msgs = ch.messages();
  EXPECT_EQ(msgs[0], ConfigMsg(ConfigMsg::HostReady{}));
  EXPECT_EQ(msgs[1], ConfigMsg(ConfigMsg::HostReady{}));  // the refused pings are skipped, the loop goes on
  EXPECT_EQ(msgs[2], ConfigMsg(ConfigMsg::HostReady{}));
  EXPECT_EQ(msgs[3], ConfigMsg(ConfigMsg::Ping{3}));       // the clock wrapped past 0
}

// ---- peer events and metrics -------------------------------------------------------------

TEST(PeerEvents, OnlyFailedOrClosedEndTheSession) {
  using S = rtc::PeerState;
  struct Case {
    S state;
    bool fires;
  };
  for (const Case& c : {Case{S::New, false}, Case{S::Connecting, false}, Case{S::Connected, false},
                        Case{S::Disconnected, false}, Case{S::Failed, true}, Case{S::Closed, true}}) {
    auto cancel = make_notify();
    handle_peer_state(cancel, c.state);
    // try_take tells whether the state raised the cancel signal. Disconnected does not, since a
    // connection can recover from it, while Failed and Closed do.
    EXPECT_EQ(cancel->try_take(), c.fires) << rtc::peer_state_name(c.state);
  }
}

TEST(PeerEvents, LocalCandidatesCarryTheStacksLineAnEmptyMidAndIndexZero) {
  EXPECT_FALSE(local_candidate_signal("s", std::nullopt));  // end of gathering
  // A candidate with an empty line gives no message either, just like the missing one above.
  EXPECT_FALSE(local_candidate_signal("s", rtc::IceCandidate{"", "0", 0}));
  const std::string line = "candidate:1 1 udp 2122260223 127.0.0.1 40001 typ host generation 0";
  // The line is given once with its "candidate:" prefix and once without; the message must carry
  // the full line in both cases.
  for (const std::string& given : {line, line.substr(std::string("candidate:").size())}) {
    auto msg = local_candidate_signal("sess-9", rtc::IceCandidate{given, "data", 3});
    ASSERT_TRUE(msg);
    // The mid "data" and the index 3 that were given do not get through: the message has an empty
    // mid and index 0.
    EXPECT_EQ(*msg, ClientMsg(ClientMsg::Signal{
                        "sess-9", SignalPayload(SignalPayload::IceCandidate{line, std::string(), uint16_t{0}})}));
  }
  auto [tx, rx] = async_queue<ClientMsg>();
  send_local_candidate(tx, "s", std::nullopt);
  EXPECT_FALSE(rx.try_recv());
  rx.close();
  send_local_candidate(tx, "s", rtc::IceCandidate{line, "0", 0});  // closed queue: dropped silently
}

TEST(PeerEvents, CandidatesGatheredBeforeTheAnswerFollowIt) {
  auto [tx, rx] = async_queue<ClientMsg>();
  LocalCandidateRelay relay(tx, "s");
  auto cand = [](int n) {
    return rtc::IceCandidate{"candidate:" + std::to_string(n) + " 1 udp 1 127.0.0.1 9 typ host", "0", 0};
  };
  auto tags = [&rx] {
    std::vector<std::string> out;
    while (auto m = rx.try_recv()) {
      const auto& p = m->get_if<ClientMsg::Signal>()->payload;
      // "candidate:" is 10 characters long, so this picks the digit after it. It tells the
      // candidates apart as long as their numbers have one digit.
      out.push_back(p.is<SignalPayload::Sdp>() ? "answer"
                                               : p.get_if<SignalPayload::IceCandidate>()->candidate.substr(10, 1));
    }
    return out;
  };
  const ClientMsg answer = ClientMsg::Signal{"s", SignalPayload(SignalPayload::Sdp{"answer", "v=0"})};
  relay.on_candidate(cand(1));  // nothing goes out before the first answer
  EXPECT_TRUE(tags().empty());
  relay.hold();
  relay.on_candidate(cand(2));
  relay.on_candidate(std::nullopt);
  ASSERT_TRUE(relay.send_answer(answer));
  relay.on_candidate(cand(3));
  // Candidate 1 came before hold() and 2 during it. Both were kept and follow the answer in the
  // order they were gathered, the end of gathering adds nothing, and 3 goes straight out because
  // the answer has been sent.
  EXPECT_EQ(tags(), (std::vector<std::string>{"answer", "1", "2", "3"}));
  relay.hold();  // a later offer
  relay.on_candidate(cand(4));
  EXPECT_TRUE(tags().empty());
  ASSERT_TRUE(relay.send_answer(answer));
  // hold() started a new wait, so 4 was kept back until the second answer. What went out after the
  // first one is not repeated.
  EXPECT_EQ(tags(), (std::vector<std::string>{"answer", "4"}));
  rx.close();
  // With the receiving end closed the answer cannot be queued, and the caller learns it from the
  // result.
  EXPECT_FALSE(relay.send_answer(answer));
}

TEST(SessionMetrics, FieldsFollowTheRecords) {
  struct Case {
    const char* what;
    double send_bps;
    double rtt;
    uint64_t buffered;
    uint32_t kbps, rtt_ms, buffered_kb;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values are cut down and not rounded: 37.9 gives 37, and 1048575 / 1024 gives 1023. Negative
  // rates and NaN become 0, and huge ones stop at the 32-bit maximum. The buffered amount is not
  // held at that maximum: (2^42 + 5 * 2^10) / 1024 is 2^32 + 5, of which the low 32 bits leave 5.
  const Case cases[] = {
      {"plain", 2'500'000, 37.9, 1'048'575, 2500, 37, 1023},
      {"negative and NaN", -5, nan, 1024, 0, 0, 1},
      {"huge", 1e300, 1e300, (uint64_t{1} << 42) + (uint64_t{5} << 10), 4294967295u, 4294967295u, 5},
  };
  for (const auto& c : cases) {
    MetricsInputs in{"directo", "tiles", 25, 55, 85, c.rtt, c.buffered, c.send_bps};
    const SessionMetrics m = build_session_metrics(in);
    EXPECT_EQ(m.side, "host") << c.what;
    EXPECT_EQ(m.transport, "directo");
    EXPECT_EQ(m.codec, "tiles");
    EXPECT_EQ(m.kbps, c.kbps) << c.what;
    EXPECT_EQ(m.rtt_ms, c.rtt_ms) << c.what;
    EXPECT_EQ(m.buffered_kb, c.buffered_kb) << c.what;
    EXPECT_EQ(m.fps, 25.0f);
    EXPECT_EQ(m.target_fps, 25);
    EXPECT_EQ(m.quality, 55);
    EXPECT_EQ(m.scale, 85);
  }
  // Without a candidate pair the kind of connection is not known, and the label says so with "?".
  EXPECT_EQ(transport_label(std::nullopt), "?");
  EXPECT_EQ(transport_label(rtc::CandidatePair{"(local) udp host 127.0.0.1:1 <-> (remote) udp host 127.0.0.1:2"}),
            "directo");
  // Only the remote end is a relay here, and that is enough for the label.
  EXPECT_EQ(transport_label(rtc::CandidatePair{"(local) udp host 127.0.0.1:1 <-> (remote) udp relay 127.0.0.1:3"}),
            "relay");

  VideoSettings v;
  NetStats n;
  n.send_bps = 8000;
  n.last_rtt_ms = 12;
  n.buffered = 4096;
  v.codec = std::string(kCodecH264Hw);
  const MetricsInputs in = read_metrics_inputs("relay", n, v);
  EXPECT_EQ(in.codec, "H.264 hw");
  // This and the next two are the starting values of VideoSettings, since only the codec was set
  // above.
  EXPECT_EQ(in.fps, 30);
  EXPECT_EQ(in.quality, 60);
  EXPECT_EQ(in.scale, 100);
  EXPECT_EQ(in.buffered, 4096u);
}

}  // namespace
}  // namespace tarvo
