/*
 * Turns viewer messages on one data channel into changes of shared session state, and sends the
 * host's monitor list, keep-alives and pings the other way. Setting up the channel fills in the
 * services, builds one handler and hands two callbacks to the channel: one starts the opening
 * task, the other decodes and dispatches each message. The opening task waits for the
 * authenticated flag, sends the monitors and then leaves a periodic loop behind. Both directions
 * share the millisecond clock, because a Pong's round trip is measured against the value an
 * earlier Ping carried. Power and Ctrl+Alt+Del jobs go to the session's worker, so the dispatch
 * never blocks on them.
 */
#include "host/channels/config_channel.h"

#include "base/log.h"
#include "core/signaling.h"
#include "host/machine/ctrl_alt_del_relay.h"
#include "host/machine/power_actions.h"
#include "host/session_base/blocking_work.h"
#include "host/session_base/serve_channel.h"
#include "host/session_base/timestamps.h"
#include "host/video/monitor_list.h"

namespace tarvo {

// Members already set are kept, so a second pass changes nothing: serve_config_channel completes
// the services and on_config_open does it again for callers that start it directly.
ConfigServices with_default_services(ConfigServices services) {
  // No screen was given: there is no monitor to list.
  if (!services.list_monitors) services.list_monitors = [] { return std::vector<MonitorInfo>{}; };
  if (!services.run_power_action) services.run_power_action = [](PowerAction a) { run_power_action(a); };
  if (!services.request_sas) services.request_sas = [] { request_sas(); };
  if (!services.ms_clock) services.ms_clock = [] { return ms_since_start(); };
  if (!services.now) services.now = [] { return std::chrono::steady_clock::now(); };
  return services;
}

PresetSettings preset_settings(QualityPreset preset) {
  switch (preset) {
    case QualityPreset::Auto:
      return {60, 30, 100};
    case QualityPreset::Fast:
      return {35, 30, 66};
    case QualityPreset::Balanced:
      return {55, 25, 85};
    case QualityPreset::Quality:
      return {80, 20, 100};
  }
  // Reached only by a value outside the enumerators, which gets the same settings as Auto.
  return {60, 30, 100};
}

std::shared_ptr<ViewerStatsBaseline> new_viewer_stats_baseline(std::chrono::steady_clock::time_point now) {
  auto b = std::make_shared<ViewerStatsBaseline>();
  b->last_bytes = 0;
  b->at = now;
  return b;
}

double viewer_receive_bps(uint64_t previous_bytes, std::chrono::steady_clock::time_point previous_at,
                          uint64_t bytes, std::chrono::steady_clock::time_point now) {
  // Clamping both differences keeps the rate finite and never negative. From 1000 to 251000 bytes
  // in 2 s gives 250000 * 8 / 2 = 1000000 bit/s; a counter that falls from 5000 to 200 gives 0;
  // 100 bytes at the same instant are divided by 0.001 s and give 800000.
  const auto elapsed = now > previous_at ? now - previous_at : std::chrono::steady_clock::duration::zero();
  const double secs = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  const uint64_t delta = bytes >= previous_bytes ? bytes - previous_bytes : 0;
  return static_cast<double>(delta) * 8.0 / secs;
}

std::optional<uint32_t> pong_rtt(uint32_t now_ms, uint32_t echoed_ms) {
  // The subtraction stays right when the clock passes its 32-bit limit: now 5 and echoed
  // 4294967290 give 11. An echo of 10 at now 5 gives 4294967291, which the limit below rejects.
  const uint32_t rtt = now_ms - echoed_ms;  // unsigned: wraps
  if (rtt > kMaxRttMs) return std::nullopt;
  return rtt;
}

namespace {

void send_config(const ChannelPort& channel, const ConfigMsg& msg) {
  const Bytes bytes = encode_config_msg(msg);
  if (channel.send) channel.send(bytes);
}

void handle_authenticated(const ConfigHandler& handler, const ConfigMsg& msg) {
  if (auto* m = msg.get_if<ConfigMsg::SetQuality>()) {
    const PresetSettings p = preset_settings(m->mode);
    with_lock(*handler.video_settings, [&](VideoSettings& v) {
      // The current value and its maximum get the same number, so Fast leaves q and q_max both at
      // 35. All six fields change under one lock, so code that takes it never sees half of a
      // preset.
      v.q_max = v.q = p.quality;
      v.fps_max = v.fps = p.fps;
      v.scale_max = v.scale = p.scale;
    });
    log::info(kSessionHostTarget, "calidad de video cambiada por el viewer",
              {{"mode", quality_preset_name(m->mode)}});
  } else if (auto* m = msg.get_if<ConfigMsg::SelectMonitor>()) {
    const auto monitor = static_cast<int32_t>(m->monitor);  // 4294967295 is -1: none chosen
    with_lock(*handler.video_settings, [&](VideoSettings& v) { v.monitor = monitor; });
    log::info(kSessionHostTarget, "monitor seleccionado por el viewer", {{"monitor", monitor}});
  } else if (auto* m = msg.get_if<ConfigMsg::ViewerStats>()) {
    const auto now = handler.services.now();
    double bps = 0;
    {
      // Reading the old baseline and storing the new one is a single step under the lock, so each
      // report is measured from the one before it. The lock is released before net_stats is taken;
      // the two are never held together.
      std::lock_guard lock(handler.baseline->mu);
      bps = viewer_receive_bps(handler.baseline->last_bytes, handler.baseline->at, m->recv_bytes, now);
      handler.baseline->last_bytes = m->recv_bytes;
      handler.baseline->at = now;
    }
    with_lock(*handler.net_stats, [&](NetStats& n) {
      n.recv_bps = bps;
      n.acked_seq = m->last_seq;
    });
  } else if (auto* m = msg.get_if<ConfigMsg::Power>()) {
    const std::string action(power_action_name(m->action));
    // Only the exact value 1 grants power; any other value ends here with a warning, before a job
    // or an audit event exists.
    if (handler.power != 1) {
      log::warn(kSessionHostTarget, "acción de energía DENEGADA por permiso (rol sin energía)", {{"action", action}});
      return;
    }
    // Starting the tool blocks (the program is looked up and loaded), so it
    // runs on the session's worker; the audit event follows the attempt
    // there, whether or not the tool started.
    auto run = handler.services.run_power_action;
    // The job owns copies of all it uses, since it runs on another thread and may outlive the
    // handler.
    const auto admitted = handler.machine_actions->submit(
        MachineActionKind::Power,
        [run, act = m->action, outbound = handler.outbound, session = handler.session_id, action] {
          run(act);
          send_audit_event(outbound, session, AuditKind::Power, action);
        },
        action);
    if (admitted == MachineActions::Admission::Refused) return;
    log::info(kSessionHostTarget, "acción de energía solicitada por el viewer", {{"action", action}});
    if (admitted == MachineActions::Admission::NoWorker) {
      // Without a worker the audit event is sent from here instead of depending on the job.
      send_audit_event(handler.outbound, handler.session_id, AuditKind::Power, action);
    }
  } else if (msg.is<ConfigMsg::RequestRefresh>()) {
    // A flag, not a count: requests that arrive before it is next read merge into one.
    handler.refresh_requested->store(true);
  } else if (msg.is<ConfigMsg::Sas>()) {
    auto sas = handler.services.request_sas;
    const auto admitted = handler.machine_actions->submit(MachineActionKind::Sas, [sas] { sas(); });
    if (admitted == MachineActions::Admission::Refused) return;
    log::info(kSessionHostTarget, "Ctrl+Alt+Supr (SAS) solicitado por el viewer");
  }
  // Monitors, HostReady and Reserved: nothing to do.
}

}  // namespace

// The message types accepted before authentication return early, above the flag check. A new type
// that needs a proven password belongs in handle_authenticated, below it.
void on_config_message(const ConfigHandler& handler, ByteView message) {
  auto decoded = decode_config_msg(message);
  if (!decoded) return;
  const ConfigMsg& msg = *decoded;

  if (auto* m = msg.get_if<ConfigMsg::ViewerCaps>()) {
    with_lock(*handler.video_settings, [&](VideoSettings& v) { v.viewer_h264 = m->h264; });
    log::info(kSessionHostTarget, "capacidades del visor", {{"h264", m->h264}});
    return;
  }
  if (auto* m = msg.get_if<ConfigMsg::Pong>()) {
    // The echoed number must come from this same clock, which config_keepalive_loop puts in its
    // Ping: sent at 1000 and back at 1045 is 45 ms. A rejected value leaves both statistics as
    // they were.
    if (auto rtt = pong_rtt(handler.services.ms_clock(), m->ms)) {
      with_lock(*handler.net_stats, [&](NetStats& n) {
        n.last_rtt_ms = static_cast<double>(*rtt);
        n.append_rtt_sample(static_cast<double>(*rtt));
      });
    }
    return;
  }
  if (auto* m = msg.get_if<ConfigMsg::Ping>()) {
    send_config(handler.channel, ConfigMsg::Pong{m->ms});
    return;
  }
  // Everything else only once the viewer has proved the password; what comes
  // before is dropped, not kept for later.
  if (!handler.authenticated->load()) return;
  handle_authenticated(handler, msg);
}

asio::awaitable<void> on_config_open(SharedFlag authenticated, ChannelPort channel, SessionTimings timings,
                                     ConfigServices services) {
  services = with_default_services(std::move(services));
  while (!authenticated->load()) {
    if (!channel.is_open()) co_return;
    co_await sleep_for(timings.auth_poll);
  }
  // An enumeration that yields no result becomes an empty list, so the viewer still gets its
  // Monitors message.
  auto monitors = co_await run_blocking<std::vector<MonitorInfo>>("monitores", services.list_monitors);
  send_config(channel, ConfigMsg::Monitors{monitors.value_or(std::vector<MonitorInfo>{})});
  Bytes keepalive = encode_config_msg(ConfigMsg::HostReady{});
  spawn_detached(co_await asio::this_coro::executor,
                 config_keepalive_loop(std::move(keepalive), std::move(channel), timings.keepalive_period,
                                       services.ms_clock),
                 "config_keepalive_loop");
}

asio::awaitable<void> config_keepalive_loop(Bytes keepalive, ChannelPort channel,
                                            std::chrono::steady_clock::duration period,
                                            std::function<uint32_t()> ms_clock) {
  if (!ms_clock) ms_clock = [] { return ms_since_start(); };
  for (;;) {
    // Sleeping comes before the open check, so a channel that closed during the wait is noticed
    // before anything is sent.
    co_await sleep_for(period);
    if (!channel.is_open()) co_return;
    if (!channel.send(keepalive)) co_return;
    channel.send(encode_config_msg(ConfigMsg::Ping{ms_clock()}));
  }
}

void serve_config_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                          const asio::any_io_executor& ex, const SessionTimings& timings,
                          const ConfigServices& services) {
  const ConfigServices config = with_default_services(services);
  ConfigHandler handler;
  handler.session_id = ctx.session_id;
  handler.authenticated = ctx.authenticated;
  handler.video_settings = ctx.video.settings;
  handler.net_stats = ctx.video.net_stats;
  // The baseline starts on the same clock that later stamps the reports; a different one would
  // make the first elapsed time meaningless.
  handler.baseline = new_viewer_stats_baseline(config.now());
  handler.outbound = ctx.outbound;
  handler.channel = channel_port(channel);
  handler.refresh_requested = ctx.video.refresh_requested;
  handler.power = ctx.caps.power;
  handler.services = config;
  handler.machine_actions = ctx.machine_actions;
  // Built before the handler is moved into on_message below, because it copies the handler's
  // channel port. It captures values, not references to the parameters, as it runs when the
  // channel opens.
  auto on_open = [authenticated = ctx.authenticated, port = handler.channel, timings,
                  config](const asio::any_io_executor& strand) {
    spawn_detached(strand, on_config_open(authenticated, port, timings, config), "on_config_open");
  };
  auto on_message = [handler = std::move(handler)](ByteView data) { on_config_message(handler, data); };
  serve_channel(ex, channel, "config", std::move(on_open), std::move(on_message), ctx.channel_budget);
}

}  // namespace tarvo
