#include "host/video/video.h"

// GCC 12 pairs the coroutine frames' aligned operator new with the sized
// operator delete of asio's awaitable frames and warns; the two match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <pthread.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <source_location>
#include <system_error>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/saturate.h"
#include "base/thread.h"
#include "host/session_base/timestamps.h"
#include "platform/allocator.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kIdleSleep = 150ms;
constexpr auto kBackPressureSleep = 2ms;
constexpr uint64_t kMinBackPressure = 32768;
constexpr uint64_t kMaxBackPressure = 262144;
// A still picture after a change is re-sent tile by tile after this long.
constexpr auto kRollingRefreshAfter = 1500ms;
// Pointer updates without a new shape: at most one per this interval.
constexpr auto kCursorInterval = 8ms;
// With GDI, the capture after an input event waits this long for the
// screen to react.
constexpr auto kInputSettle = 10ms;
// With Desktop Duplication, how long a tick without a new frame takes at
// least (the acquisition usually waited already).
constexpr auto kMinIdleTick = 2ms;
constexpr uint32_t kDuplicationTimeoutMs = 20;
constexpr size_t kVideoThreadStack = 2u * 1024 * 1024;

uint32_t whole_ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  return ms >= std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(ms);
}

VideoThreadOptions with_defaults(VideoThreadOptions o) {
  if (!o.new_capturer) o.new_capturer = [env = capture_env(o.screen)] { return capturer_new(env); };
  if (!o.desktops) o.desktops = o.screen.desktops;
  if (!o.now) o.now = [] { return Clock::now(); };
  if (!o.sleep) o.sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };
  if (!o.wait_input) {
    o.wait_input = [](SendState& s, Clock::time_point deadline) { return s.wait_input_until(deadline); };
  }
  if (!o.probe_h264) o.probe_h264 = [] { return probe_h264_encoder(); };
  if (!o.create_h264) {
    o.create_h264 = [](uint32_t w, uint32_t h, uint32_t fps, uint32_t kbps) {
      return create_h264_encoder(w, h, fps, kbps);
    };
  }
  return o;
}

}  // namespace

// ---- The video thread ----------------------------------------------------------------------

std::optional<VideoCodec> forced_codec(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  if (*value == "h264hw" || *value == "H264HW") return VideoCodec::H264;
  if (*value == "tiles" || *value == "TILES") return VideoCodec::Tiles;
  return std::nullopt;
}

uint64_t back_pressure_limit(uint64_t avg_frame) {
  return std::clamp<uint64_t>(std::min(avg_frame, kMaxBackPressure) * 2, kMinBackPressure, kMaxBackPressure);
}

int32_t scale_cursor_coordinate(int32_t p, uint32_t full, uint32_t scaled) {
  const int64_t v = static_cast<int64_t>(p) * static_cast<int64_t>(scaled) / std::max<int64_t>(full, 1);
  return static_cast<int32_t>(v);
}

VideoLoop::VideoLoop(VideoThreadContext ctx, VideoThreadOptions options)
    : ctx_(std::move(ctx)), options_(with_defaults(std::move(options))) {}

VideoLoop::~VideoLoop() = default;

bool VideoLoop::start() {
  forced_codec_ = forced_codec(env_var("TARVO_CODEC"));
  active_codec_ = forced_codec_ == VideoCodec::H264 ? VideoCodec::H264 : VideoCodec::Tiles;
  log::info(kSessionHostTarget, "codec de video inicial",
            {{"codec", active_codec_ == VideoCodec::H264 ? "h264 (hardware)" : "tiles"},
             {"forzado", forced_codec_.has_value()}});

  auto made = options_.new_capturer();
  if (!made) {
    log::warn(kSessionHostTarget, "no se pudo iniciar la captura", {{"error", made.error().display()}});
    return false;
  }
  capture_.emplace(tile_capture_of(std::move(*made)));
  log::info(kSessionHostTarget, "fuente de captura", {{"desktop_duplication", uses_desktop_duplication(capturer())}});

  // Read once: main sets it before any thread exists.
  follow_desktop_ = env_var("TARVO_FOLLOW_DESKTOP").has_value();
  // Without a desktop service there is no input desktop to follow.
  if (!options_.desktops) follow_desktop_ = false;
  if (follow_desktop_) follower_.emplace(options_.desktops, options_.now);

  const auto now = options_.now();
  last_changed_ = now;
  last_cursor_at_ = now;
  h264_ = h264_stream_at(now);
  stream_started_ = false;
  return true;
}

bool VideoLoop::pass() {
  if (!ctx_.frames.is_open()) return false;
  if (idle_or_held_back()) return true;

  if (follow_desktop_) follow_desktop();
  maybe_switch_to_h264();
  take_refresh();
  const TickSettings settings = apply_settings();
  apply_monitor(settings.monitor);

  const uint32_t timeout = capturer().duplication ? kDuplicationTimeoutMs : 0;
  const auto tick_start = options_.now();
  auto capture_done = tick_start;
  const bool h264 = active_codec_ == VideoCodec::H264;
  const TickOutcome outcome = h264 ? h264_tick(timeout, settings, capture_done) : tile_tick(timeout, capture_done);
  // A failed capture has had its pause; the next pass starts at once.
  if (outcome == TickOutcome::CaptureError) return true;

  if (capturer().duplication) cursor_step();
  if (h264 && active_codec_ == VideoCodec::H264) h264_statistics(h264_, options_.now());
  pace(settings.fps, tick_start, outcome == TickOutcome::NewFrame, capture_done);
  return true;
}

// Idle until the viewer is authenticated and its `video` channel is open;
// hold back while the channel's buffer holds more than about two frames.
// True when the pass ends here.
bool VideoLoop::idle_or_held_back() {
  if (!ctx_.authenticated->load() || !ctx_.video_open->load()) {
    // The first active tick after this starts the stream over.
    stream_started_ = false;
    options_.sleep(kIdleSleep);
    return true;
  }
  SendState& send = *ctx_.send_state;
  if (send.buffered.load() > back_pressure_limit(send.avg_frame.load())) {
    const auto before = options_.now();
    options_.sleep(kBackPressureSleep);
    send.blocked_ms.fetch_add(whole_ms(options_.now() - before));
    return true;
  }
  return false;
}

void VideoLoop::follow_desktop() {
  auto name = follow_input_desktop(*follower_);
  if (!name) return;
  log::info(kSessionHostTarget, "escritorio de entrada activo", {{"desktop", *name}});
  // A capturer made on the old desktop captures nothing of the new one.
  if (auto made = options_.new_capturer()) capture_ = tile_capture_of(std::move(*made));
  h264_.current_encoder.reset();
  stream_started_ = false;
}

void VideoLoop::maybe_switch_to_h264() {
  if (forced_codec_ || active_codec_ != VideoCodec::Tiles || h264_refused_) return;
  const bool viewer_h264 = with_lock(*ctx_.video_settings, [](const VideoSettings& s) { return s.viewer_h264; });
  if (!viewer_h264) return;
  auto probe = options_.probe_h264();
  if (!probe) {
    log::info(kSessionHostTarget, "sin encoder H.264 por hardware: se sigue con tiles",
              {{"motivo", probe.error().display()}});
    h264_refused_ = true;
    return;
  }
  log::info(kSessionHostTarget, "el visor decodifica H.264 y hay encoder por hardware: cambiando a H.264",
            {{"encoder", *probe}});
  active_codec_ = VideoCodec::H264;
}

void VideoLoop::take_refresh() {
  // One swap: any number of requests before this look give one full frame.
  const bool requested = ctx_.refresh_requested->exchange(false);
  if (requested || refresh_pending_ || !stream_started_) {
    force_keyframe_ = true;
    tiles().force_full = true;
    if (!stream_started_) forget_cursor();
    if (requested) refresh_pending_ = true;
  } else {
    force_keyframe_ = false;
    refresh_pending_ = false;
  }
}

VideoLoop::TickSettings VideoLoop::apply_settings() {
  VideoSettings& vs = *ctx_.video_settings;
  std::lock_guard lock(vs.mu);
  const bool h264 = active_codec_ == VideoCodec::H264;
  vs.codec = h264 ? kCodecH264Hw : kCodecTiles;
  tiles().jpeg_quality = std::clamp<uint8_t>(vs.q, 10, 95);
  const uint8_t scale = h264 ? (vs.scale > 60 ? 100 : 50) : std::clamp<uint8_t>(vs.scale, 25, 100);
  capture_set_scale(*capture_, scale);
  return TickSettings{vs.fps, vs.q, vs.scale, vs.monitor};
}

void VideoLoop::apply_monitor(int32_t monitor) {
  // -1 is no choice: the primary monitor, which is also where the input
  // thread maps the viewer's pointer then, so that a click lands on the
  // monitor the viewer sees. Any other negative value names no monitor and
  // keeps the current one, as an index beyond the list does.
  if (monitor < -1) return;
  const uint32_t index = monitor == -1 ? capturer().primary_index : static_cast<uint32_t>(monitor);
  capture_select_monitor(*capture_, index);
}

VideoLoop::TickOutcome VideoLoop::tile_tick(uint32_t timeout_ms, Clock::time_point& capture_done) {
  auto r = capture_tiles(*capture_, timeout_ms);
  capture_done = options_.now();
  if (!r) {
    on_capture_failure(r.error());
    return TickOutcome::CaptureError;
  }
  capture_failures_ = 0;
  if (!r->has_value()) {
    if (rolling_pending_ && capture_done - last_changed_ >= kRollingRefreshAfter) {
      // An upgrade pass gives way: this one re-sends every tile.
      if (!tiles().refresh_active || tiles().refresh_upgrade) {
        tiles().refresh_active = true;
        tiles().refresh_upgrade = false;
        tiles().refresh_cursor = 0;
      }
      rolling_pending_ = false;
    }
    stream_started_ = true;
    return TickOutcome::NoFrame;
  }
  TileFrame frame = std::move(**r);
  if (frame.changed) {
    last_changed_ = capture_done;
    rolling_pending_ = true;
  }
  // Never waits: a frame that does not fit is made good by a full frame.
  refresh_pending_ = ctx_.frames.try_push(VideoOut{VideoOut::Tiles{std::move(frame)}}) != PushResult::Ok;
  stream_started_ = true;
  return TickOutcome::NewFrame;
}

VideoLoop::TickOutcome VideoLoop::h264_tick(uint32_t timeout_ms, const TickSettings& settings,
                                            Clock::time_point& capture_done) {
  const H264TickInputs in{timeout_ms, settings.q, settings.fps, settings.scale, force_keyframe_};
  const H264TickDeps deps{options_.now, options_.create_h264, [this](uint32_t w, uint32_t h, Bytes data) {
                            return send_h264_unit(ctx_.frames, ctx_.refresh_requested, w, h, std::move(data));
                          }};
  const H264TickOutcome out = tarvo::h264_tick(h264_, capturer(), tiles().scale_percent, in, deps);
  switch (out.kind) {
    case H264TickOutcome::Kind::CaptureError:
      on_capture_failure(*out.error);
      return TickOutcome::CaptureError;
    case H264TickOutcome::Kind::FallBack:
      // For the rest of the session; the tiles start with a full frame.
      capture_failures_ = 0;
      h264_refused_ = true;
      active_codec_ = VideoCodec::Tiles;
      stream_started_ = false;
      return TickOutcome::NoFrame;
    case H264TickOutcome::Kind::Done:
      break;
  }
  capture_failures_ = 0;
  stream_started_ = true;
  if (out.encoded) refresh_pending_ = false;
  if (!out.new_frame) return TickOutcome::NoFrame;
  capture_done = out.capture_done;
  return TickOutcome::NewFrame;
}

void VideoLoop::cursor_step() {
  const DuplicationState& d = *capturer().duplication;
  const uint8_t scale = tiles().scale_percent;
  const ScaledSize sent = scaled_size(d.width, d.height, scale);

  std::optional<CursorShape> shape;
  if (d.shape_counter != last_shape_sent_ && d.shape) {
    shape = CursorShape{static_cast<uint16_t>(d.shape_w), static_cast<uint16_t>(d.shape_h),
                        static_cast<uint16_t>(d.hot_x), static_cast<uint16_t>(d.hot_y), *d.shape};
  }
  const auto now = options_.now();
  const bool due = d.pos_counter != last_pos_sent_ && now - last_cursor_at_ >= kCursorInterval;
  if (!shape && !due) return;

  VideoMsg::Cursor cursor;
  cursor.x = scale_cursor_coordinate(d.cursor_x, d.width, sent.w);
  cursor.y = scale_cursor_coordinate(d.cursor_y, d.height, sent.h);
  cursor.visible = d.cursor_visible;
  cursor.scale = std::min<uint8_t>(scale, 100);
  const bool with_shape = shape.has_value();
  cursor.shape = std::move(shape);
  // Not fitting is no loss: the memory stays, so the next tick tries again.
  if (ctx_.frames.try_push(VideoOut{VideoOut::Msg{VideoMsg(std::move(cursor))}}) != PushResult::Ok) return;
  last_cursor_at_ = now;
  last_pos_sent_ = d.pos_counter;
  if (with_shape) last_shape_sent_ = d.shape_counter;
}

void VideoLoop::forget_cursor() {
  last_shape_sent_ = kNoCounter;
  last_pos_sent_ = kNoCounter;
}

void VideoLoop::on_capture_failure(const Error& error) {
  if (!ctx_.frames.is_open()) return;  // the next pass ends the thread
  ++capture_failures_;
  if (capture_failure_logged(capture_failures_)) {
    log::warn(kSessionHostTarget, "fallo de captura — recreando capturer",
              {{"error", error.display()}, {"intentos", capture_failures_}});
  }
  options_.sleep(capture_failure_backoff(capture_failures_));
  if (auto made = options_.new_capturer()) {
    capture_ = tile_capture_of(std::move(*made));
    h264_.current_encoder.reset();
    stream_started_ = false;
  } else {
    stream_started_ = true;
  }
}

void VideoLoop::pace(uint8_t fps, Clock::time_point tick_start, bool new_frame, Clock::time_point capture_done) {
  const Clock::duration period = std::chrono::microseconds(1000000 / std::max<uint32_t>(fps, 1));
  if (!capturer().duplication) {
    // GDI captures whole frames: wait out the period unless the viewer
    // acted, then capture shortly after the input (at most twice a period).
    if (options_.wait_input(*ctx_.send_state, tick_start + period)) {
      options_.sleep(kInputSettle);
      const auto half = tick_start + period / 2;
      const auto now = options_.now();
      if (half > now) options_.sleep(half - now);
    }
    return;
  }
  if (!new_frame) {
    if (options_.now() - tick_start < kMinIdleTick) options_.sleep(kMinIdleTick);
    return;
  }
  const auto elapsed = options_.now() - capture_done;
  if (period > elapsed) options_.sleep(period - elapsed);
}

bool send_h264_unit(AsyncSender<VideoOut>& queue, SharedFlag& refresh_requested, uint32_t w, uint32_t h, Bytes data) {
  const bool keyframe = contains_idr(data);
  if (h264_chunk_count(data.size()) > std::numeric_limits<uint16_t>::max()) {
    // The pieces could not be numbered: the viewer would get a broken unit.
    log::warn(kSessionHostTarget, "unidad H.264 demasiado grande para el canal: se descarta",
              {{"bytes", data.size()}});
    refresh_requested->store(true);
    return keyframe;
  }
  H264Unit unit{std::move(data), static_cast<uint16_t>(w), static_cast<uint16_t>(h), keyframe};
  if (queue.try_push(VideoOut{VideoOut::H264{std::move(unit)}}) != PushResult::Ok) refresh_requested->store(true);
  return keyframe;
}

void video_thread_main(VideoThreadContext ctx, VideoThreadOptions options) {
  VideoLoop loop(std::move(ctx), std::move(options));
  if (!loop.start()) return;
  while (loop.pass()) {
  }
}

namespace {

struct VideoThreadStart {
  VideoThreadContext ctx;
  VideoThreadOptions options;
  std::string location;
};

void* video_thread_entry(void* arg) {
  std::unique_ptr<VideoThreadStart> start(static_cast<VideoThreadStart*>(arg));
  auto body = [&] { video_thread_main(std::move(start->ctx), std::move(start->options)); };
  thread_detail::run_guarded("tarvo-video", start->location, body);
  // The session's frame and tile buffers were freed with its loop: they go
  // back to the system now, not when the next session happens to reuse them.
  platform::release_free_memory();
  return nullptr;
}

}  // namespace

Status spawn_video_thread(VideoThreadContext ctx, VideoThreadOptions options) {
  auto start = std::make_unique<VideoThreadStart>(
      VideoThreadStart{std::move(ctx), std::move(options), panic_location(std::source_location::current())});
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return Error("failed to spawn thread").caused_by(std::system_category().message(rc));
  }
  pthread_attr_setstacksize(&attr, kVideoThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, video_thread_entry, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error("failed to spawn thread").caused_by(std::system_category().message(rc));
  start.release();  // the thread owns it now
  return ok();
}

// ---- The `video` channel ---------------------------------------------------------------------

VideoChannel video_channel_port(const std::shared_ptr<rtc::DataChannel>& channel) {
  VideoChannel port;
  port.send = [channel](ByteView data) { return channel->send(data); };
  port.send_each = [channel](std::vector<Bytes> messages) { return channel->send_each(std::move(messages)); };
  port.buffered_amount = [channel] { return channel->buffered_amount(); };
  port.is_open = [channel] { return channel->ready_state() == rtc::ReadyState::Open; };
  port.max_message_size = [channel] { return channel->max_message_size(); };
  port.closed = make_notify();
  // Only the notification: the channel drops its handlers once closed.
  channel->set_on_close([closed = port.closed] { closed->latch(); });
  return port;
}

uint64_t next_avg_frame(uint64_t avg_frame, uint64_t frame_bytes) {
  if (avg_frame == 0) return frame_bytes;
  return (7 * avg_frame + std::min(frame_bytes, 4 * avg_frame)) / 8;
}

// ---- Adaptation ---------------------------------------------------------------------------------

namespace {

// A round trip above factor x the window's smallest + slack is congestion.
constexpr double kMildRttFactor = 1.5;
constexpr double kMildRttSlackMs = 60;
constexpr double kSevereRttFactor = 3;
constexpr double kSevereRttSlackMs = 300;
// Time the video thread was held back by the channel's buffer, per decision.
constexpr uint32_t kMildBlockedMs = 151;
constexpr uint32_t kSevereBlockedMs = 401;
// Above this a good sample gives nothing back.
constexpr uint32_t kMaxBlockedForRaiseMs = 49;
// How long a big frame takes to drain: blocked time before then is not held
// against the link.
constexpr uint32_t kBigFrameDrainMs = 1500;
constexpr uint64_t kSevereBufferedBytes = 1048576;  // 1 MiB
// A frame captured now waits behind this much picture: long enough to
// notice, and to see, whatever the link's speed. The step-by-step mild rules
// need seconds to bring a link that suddenly fills (a busy screen at full
// quality) down to what it carries, all that while each new frame waits
// behind a second of old ones; and a link that is just full keeps a standing
// queue that neither the round trip nor the blocked time make out.
constexpr double kMildQueuedSeconds = 0.2;
constexpr double kSevereQueuedSeconds = 0.35;
// A long queue is mild once it lasted this many samples: a burst in flight
// on a fast link can look long against a quiet screen's low rate, once.
constexpr uint32_t kLongQueueSamples = 2;
// Frames sent and not acknowledged: seconds' worth at the current frame rate,
// plus some.
constexpr uint64_t kMildLagSeconds = 2;
constexpr uint64_t kMildLagFrames = 5;
constexpr uint64_t kSevereLagSeconds = 4;
constexpr uint64_t kSevereLagFrames = 10;
// Consecutive samples of a clearly slower viewer that count as congestion.
constexpr uint32_t kSlowViewerSamples = 2;
// A viewer is clearly slower when, with something in flight and a send rate
// above this, it receives less than this share of what is sent.
constexpr double kSlowViewerMinSendBps = 400000;
constexpr double kSlowViewerRecvShare = 0.6;

// How one decision moves a setting: a severe problem takes `severe` at
// once, a mild one `mild`, never below `floor`; a good sample gives back
// `raise`, up to the viewer's maximum.
struct SettingSteps {
  int floor;
  int severe;
  int mild;
  int raise;
};
constexpr SettingSteps kQualitySteps{22, 12, 6, 4};
constexpr SettingSteps kFpsSteps{10, 6, 3, 3};
constexpr SettingSteps kScaleSteps{50, 20, 10, 10};

uint8_t step_down(uint8_t v, int step, const SettingSteps& steps) {
  return static_cast<uint8_t>(std::max(std::max(static_cast<int>(v) - step, 0), steps.floor));
}
uint8_t step_up(uint8_t v, const SettingSteps& steps, uint8_t max) {
  return static_cast<uint8_t>(std::min(static_cast<int>(v) + steps.raise, static_cast<int>(max)));
}

// How long the buffered picture takes to leave at the rate the link has been
// taking it: what a frame captured now waits behind. 0 before any rate.
double queued_seconds(uint64_t buffered, double send_bps) {
  return send_bps > 0 ? static_cast<double>(buffered) * 8 / send_bps : 0;
}

// One mild step down of the setting `lowering` names; None when that setting
// is at its floor (or `lowering` names none).
AdaptChange lower_mildly(VideoSettings& s, AdaptChange lowering) {
  auto lower = [&](uint8_t& v, const SettingSteps& steps) {
    if (v <= steps.floor) return AdaptChange::None;
    v = step_down(v, steps.mild, steps);
    return lowering;
  };
  switch (lowering) {
    case AdaptChange::LowerQuality: return lower(s.q, kQualitySteps);
    case AdaptChange::LowerFps: return lower(s.fps, kFpsSteps);
    case AdaptChange::LowerScale: return lower(s.scale, kScaleSteps);
    default: return AdaptChange::None;
  }
}

// The lowering that undoes a raise; None for anything else.
AdaptChange undoing(AdaptChange raise) {
  switch (raise) {
    case AdaptChange::RaiseQuality: return AdaptChange::LowerQuality;
    case AdaptChange::RaiseFps: return AdaptChange::LowerFps;
    case AdaptChange::RaiseScale: return AdaptChange::LowerScale;
    default: return AdaptChange::None;
  }
}

}  // namespace

AdaptChange adapt_video_settings(VideoSettings& s, const AdaptationInputs& in) {
  const uint64_t f = std::max<uint64_t>(s.fps, 1);
  // A round trip of 0 (no Pong yet) or NaN tells nothing; an empty window
  // gives an infinite base, which no round trip exceeds.
  const bool rtt_known = in.rtt_ms > 0;
  const bool rtt_mild = rtt_known && in.rtt_ms > kMildRttFactor * in.base_rtt_ms + kMildRttSlackMs;
  const bool rtt_severe = rtt_known && in.rtt_ms > kSevereRttFactor * in.base_rtt_ms + kSevereRttSlackMs;
  // Blocked time right after a big frame is that frame draining, not congestion.
  const bool drained = in.since_big_ms >= kBigFrameDrainMs;
  const bool blocked_mild = in.blocked_ms >= kMildBlockedMs && drained;
  const bool blocked_severe = in.blocked_ms >= kSevereBlockedMs && drained;
  // A severe queue must also have held the video thread back (as long as a
  // good sample allows): that tells a full link from a burst still in flight.
  const bool held_back = in.blocked_ms > kMaxBlockedForRaiseMs;
  const bool queue_severe = held_back && queued_seconds(in.buffered, in.send_bps) > kSevereQueuedSeconds;
  const bool mild = rtt_mild || blocked_mild || in.lag > kMildLagSeconds * f + kMildLagFrames ||
                    in.slow_viewer >= kSlowViewerSamples || in.long_queue >= kLongQueueSamples;
  const bool severe = rtt_severe || blocked_severe || in.buffered > kSevereBufferedBytes ||
                      in.lag > kSevereLagSeconds * f + kSevereLagFrames || queue_severe;

  if (severe) {
    s.scale = step_down(s.scale, kScaleSteps.severe, kScaleSteps);
    s.fps = step_down(s.fps, kFpsSteps.severe, kFpsSteps);
    s.q = step_down(s.q, kQualitySteps.severe, kQualitySteps);
    return AdaptChange::Severe;
  }
  if (mild) {
    // A mild problem right after a raise undoes that raise first: it is what
    // the link could not carry, and the usual order would spend seconds on
    // steps that do not cut what it added (a lower frame rate sends no fewer
    // frames of a screen that changes ten times a second). Only when the
    // video thread was held back: a round trip alone may be the raise's own
    // big frame passing.
    if (held_back) {
      if (const AdaptChange c = lower_mildly(s, undoing(in.take_back)); c != AdaptChange::None) return c;
    }
    for (AdaptChange c : {AdaptChange::LowerQuality, AdaptChange::LowerFps, AdaptChange::LowerScale}) {
      if (lower_mildly(s, c) != AdaptChange::None) return c;
    }
    return AdaptChange::None;
  }
  if (in.blocked_ms > kMaxBlockedForRaiseMs) return AdaptChange::None;
  const bool below_max = s.fps < s.fps_max || s.scale < s.scale_max || s.q < s.q_max;
  if (in.hold_raise && below_max) return AdaptChange::RaiseHeld;
  if (s.fps < s.fps_max) {
    s.fps = step_up(s.fps, kFpsSteps, s.fps_max);
    return AdaptChange::RaiseFps;
  }
  if (s.scale < s.scale_max) {
    s.scale = step_up(s.scale, kScaleSteps, s.scale_max);
    return AdaptChange::RaiseScale;
  }
  if (s.q < s.q_max) {
    s.q = step_up(s.q, kQualitySteps, s.q_max);
    return AdaptChange::RaiseQuality;
  }
  return AdaptChange::None;
}

namespace {

bool is_lowering(AdaptChange c) {
  return c == AdaptChange::Severe || c == AdaptChange::LowerQuality || c == AdaptChange::LowerFps ||
         c == AdaptChange::LowerScale;
}
bool is_raise(AdaptChange c) {
  return c == AdaptChange::RaiseFps || c == AdaptChange::RaiseScale || c == AdaptChange::RaiseQuality;
}

// Whether a lowering now would show that the last raise overshot the link.
bool raise_on_trial(const AdaptationState& state) {
  return state.since_raise < kOvershootSamples && !state.last_raise_overshot;
}

// How long the next raise waits, after this sample's change.
void note_adapt_change(AdaptationState& state, AdaptChange change) {
  const bool on_trial = raise_on_trial(state);
  state.since_raise = std::min<uint32_t>(state.since_raise + 1, 1000);
  if (is_lowering(change) && on_trial) {
    state.raise_after = std::min(state.raise_after * 2, kMaxRaiseAfter);
    state.last_raise_overshot = true;
  }
  if (is_raise(change)) {
    if (!state.last_raise_overshot) state.raise_after = std::max<uint32_t>(state.raise_after / 2, 1);
    state.since_raise = 0;
    state.last_raise_overshot = false;
    state.last_raise = change;
  }
  state.good_streak = change == AdaptChange::RaiseHeld ? state.good_streak + 1 : 0;
}

// The send rate since the last sample, smoothed.
void update_send_rate(AdaptationState& state, AdaptationOptions::Clock::time_point now, const SendState& send) {
  const double dt = std::chrono::duration<double>(now - state.last_sample).count();
  state.last_sample = now;
  const uint64_t sent = send.bytes_sent.load();
  const uint64_t delta = sent >= state.last_bytes ? sent - state.last_bytes : 0;
  state.last_bytes = sent;
  const double rate = dt > 0 ? static_cast<double>(delta) * 8 / dt : 0;
  state.send_bps = state.send_bps == 0 ? rate : 0.5 * state.send_bps + 0.5 * rate;
}

// The smallest round trip of the window; +inf when it holds none.
double smallest_rtt(const NetStats& net) {
  double base = std::numeric_limits<double>::infinity();
  for (double sample : net.rtt_window) {
    if (!std::isnan(sample) && sample < base) base = sample;
  }
  return base;
}

struct Measured {
  AdaptationInputs in;  // without the counts, hold_raise and take_back
  double recv_bps = 0;  // the viewer's receive rate
};

// This sample's measurements (the blocked time taken and reset); NetStats
// gets the buffered amount and the send rate.
Measured measure(const AdaptationState& state, uint64_t buffered, uint32_t now_ms, NetStats& net, SendState& send) {
  Measured m;
  AdaptationInputs& in = m.in;
  in.buffered = buffered;
  in.send_bps = state.send_bps;
  in.blocked_ms = send.blocked_ms.exchange(0);
  in.since_big_ms = now_ms - send.big_frame_ms.load();
  const uint32_t frames = send.last_seq.load();
  uint32_t acked = 0;
  {
    std::lock_guard lock(net.mu);
    net.buffered = buffered;
    net.send_bps = state.send_bps;
    m.recv_bps = net.recv_bps;
    in.rtt_ms = net.last_rtt_ms;
    acked = net.acked_seq;
    in.base_rtt_ms = smallest_rtt(net);
  }
  in.lag = frames >= acked ? frames - acked : 0;
  return m;
}

// Consecutive samples so far of a viewer clearly slower than the sender.
uint32_t count_slow_viewer(AdaptationState& state, const AdaptationInputs& in, double recv_bps) {
  // The smoothed send rate stays high for a while after a burst, while the
  // viewer's receive rate already shows the quiet that followed: a viewer
  // with nothing in flight has kept up, however the two rates compare.
  const bool in_flight = in.lag > 0 || in.buffered > 0;
  if (in_flight && recv_bps > 0 && state.send_bps > kSlowViewerMinSendBps &&
      kSlowViewerRecvShare * state.send_bps > recv_bps) {
    ++state.slow_viewer;
  } else {
    state.slow_viewer = 0;
  }
  return state.slow_viewer;
}

// Consecutive samples so far whose buffer takes long to leave. Less than the
// video thread ever lets wait is no queue, however low the rate: an idle
// screen's few bytes in flight against its near-zero rate would be seconds.
uint32_t count_long_queue(AdaptationState& state, const AdaptationInputs& in) {
  const bool long_queue =
      in.buffered > kMinBackPressure && queued_seconds(in.buffered, in.send_bps) > kMildQueuedSeconds;
  state.long_queue = long_queue ? state.long_queue + 1 : 0;
  return state.long_queue;
}

// The sample's line (debug), with the settings it is judged against.
void log_sample(const AdaptationState& state, const AdaptationInputs& in, double recv_bps,
                const VideoSettings& settings) {
  log::debug(kSessionHostTarget, "adaptación",
             {{"buffered", in.buffered},
              {"blocked_ms", in.blocked_ms},
              {"lag", in.lag},
              {"rtt", saturating_cast<uint32_t>(in.rtt_ms)},
              {"base_rtt", saturating_cast<uint32_t>(in.base_rtt_ms)},
              {"recv_kbps", saturating_cast<uint64_t>(recv_bps / 1000)},
              {"send_kbps", saturating_cast<uint64_t>(state.send_bps / 1000)},
              {"q", static_cast<unsigned>(settings.q)},
              {"fps", static_cast<unsigned>(settings.fps)},
              {"scale", static_cast<unsigned>(settings.scale)},
              {"raise_after", state.raise_after}});
}

}  // namespace

std::optional<AdaptChange> adaptation_sample(AdaptationState& state, uint64_t buffered,
                                             AdaptationOptions::Clock::time_point now, uint32_t now_ms,
                                             VideoSettings& settings, NetStats& net, SendState& send) {
  update_send_rate(state, now, send);
  Measured m = measure(state, buffered, now_ms, net, send);
  AdaptationInputs& in = m.in;
  in.slow_viewer = count_slow_viewer(state, in, m.recv_bps);
  in.long_queue = count_long_queue(state, in);

  // Never wait on the video thread: a busy lock skips this sample's change.
  std::unique_lock lock(settings.mu, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  log_sample(state, in, m.recv_bps, settings);
  in.hold_raise = state.good_streak + 1 < state.raise_after;
  in.take_back = raise_on_trial(state) ? state.last_raise : AdaptChange::None;
  const AdaptChange change = adapt_video_settings(settings, in);
  note_adapt_change(state, change);
  return change;
}

asio::awaitable<void> adaptation_task(VideoChannel channel, std::shared_ptr<VideoSettings> video_settings,
                                      std::shared_ptr<NetStats> net_stats, std::shared_ptr<SendState> send_state,
                                      AdaptationOptions options) {
  if (!options.now) options.now = [] { return Clock::now(); };
  if (!options.ms_clock) options.ms_clock = [] { return ms_since_start(); };
  using namespace boost::asio::experimental::awaitable_operators;
  AdaptationState state;
  state.last_sample = options.now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  uint64_t buffered = 0;
  for (;;) {
    if (buffered == 0) {
      // Nothing is buffered and only a send can change that: an idle
      // session wakes for its decisions, not two hundred times a second.
      // (What another channel of the connection puts on the link counts
      // too; the next decision or this channel's next frame sees it.)
      if (!send_state->sent->try_take()) {
        timer.expires_at(state.last_sample + options.decision_interval);
        co_await (send_state->sent->wait() || timer.async_wait(asio::use_awaitable));
      }
    }
    timer.expires_after(options.sample_period);
    co_await timer.async_wait(asio::use_awaitable);
    if (!channel.is_open()) co_return;
    buffered = channel.buffered_amount();
    send_state->buffered.store(buffered);
    const auto now = options.now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - state.last_sample) < options.decision_interval) {
      continue;
    }
    adaptation_sample(state, buffered, now, options.ms_clock(), *video_settings, *net_stats, *send_state);
  }
}

// ---- The sender --------------------------------------------------------------------------------

namespace {

enum class SendOutcome { Sent, Skipped, Failed };

// One message. A message larger than the channel takes is refused by the
// channel layer (which logs it) without harm to the channel: it is skipped,
// not taken for a failed channel.
SendOutcome send_message(const VideoChannel& channel, const Bytes& message) {
  if (channel.send(message)) return SendOutcome::Sent;
  const bool too_large = channel.max_message_size && message.size() > channel.max_message_size();
  if (too_large && channel.is_open()) return SendOutcome::Skipped;
  return SendOutcome::Failed;
}

// The messages of one frame, in order: its tiles, or its H.264 unit in chunks.
// A tile's JPEG moves into its message.
std::vector<Bytes> frame_messages(VideoOut& item, uint32_t seq) {
  std::vector<Bytes> messages;
  if (auto* tiles = std::get_if<VideoOut::Tiles>(&item.value)) {
    TileFrame& frame = tiles->frame;
    messages.reserve(frame.encoded_tiles.size());
    for (EncodedTile& tile : frame.encoded_tiles) {
      messages.push_back(
          encode_video_msg(VideoMsg::Tile{seq, frame.w, frame.h, tile.x, tile.y, tile.w, tile.h, std::move(tile.jpeg)}));
    }
    frame.encoded_tiles.clear();
    return messages;
  }
  const H264Unit& unit = std::get<VideoOut::H264>(item.value).unit;
  const size_t count = h264_chunk_count(unit.data.size());
  messages.reserve(count);
  for (size_t i = 0; i < count && !unit.data.empty(); ++i) {
    const size_t at = i * kH264ChunkSize;
    const ByteView piece(unit.data.data() + at, std::min(kH264ChunkSize, unit.data.size() - at));
    messages.push_back(encode_h264_chunk(seq, unit.w, unit.h, static_cast<uint16_t>(i), static_cast<uint16_t>(count),
                                         unit.keyframe, piece));
  }
  return messages;
}

// The frame's messages, handed to the channel together; the encoded bytes of
// those sent, or none after a failed send.
std::optional<uint64_t> send_frame(const VideoChannel& channel, VideoOut& item, uint32_t seq) {
  std::vector<Bytes> messages = frame_messages(item, seq);
  std::vector<size_t> sizes;
  sizes.reserve(messages.size());
  for (const Bytes& message : messages) sizes.push_back(message.size());
  const std::vector<bool> sent = channel.send_each(std::move(messages));
  uint64_t bytes = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i < sent.size() && sent[i]) {
      bytes += sizes[i];
      continue;
    }
    const bool too_large = channel.max_message_size && sizes[i] > channel.max_message_size();
    if (!too_large || !channel.is_open()) return std::nullopt;
  }
  return bytes;
}

// A frame this many times the running average is big: the blocked time
// that follows it is the frame draining.
constexpr uint64_t kBigFrameFactor = 6;

// What the sender's steps share while it runs.
struct SenderRun {
  const VideoChannel& channel;
  SendState& send;
  SharedFlag& refresh_requested;
  const std::function<uint32_t()>& ms_clock;
  uint32_t seq = 0;  // the number of the last frame sent
  bool last_was_big = false;
};

// The next item of the frames queue; none once the video thread has ended
// or the channel is gone: in both cases letting the receiver go is what
// ends the rest.
asio::awaitable<std::optional<VideoOut>> wait_for_item(AsyncReceiver<VideoOut>& receiver, const VideoChannel& channel,
                                                       asio::steady_timer& timer,
                                                       std::chrono::steady_clock::duration open_check) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    std::optional<VideoOut> item = receiver.try_recv();
    if (item) co_return item;
    if (receiver.ended() || !channel.is_open()) co_return std::nullopt;
    if (channel.closed && channel.closed->try_take()) co_return std::nullopt;
    timer.expires_after(open_check);
    if (channel.closed) {
      auto woke = co_await (receiver.wait_ready() || channel.closed->wait() || timer.async_wait(asio::use_awaitable));
      if (woke.index() == 1) co_return std::nullopt;
    } else {
      co_await (receiver.wait_ready() || timer.async_wait(asio::use_awaitable));
    }
  }
}

// The counters of a frame the channel took: its number, the bytes, the
// running average and when the last run of big frames began.
//
// Blocked time after a big frame is not taken as congestion for a while: the
// frame itself is what blocks. Only the first of a run marks the time. When
// the screen turns busy every frame is big for seconds, the average growing
// by at most half a frame at a time, and marking each one would keep the
// adaptation blind to the congestion for as long.
void note_frame_sent(SenderRun& run, uint64_t bytes, bool keyframe) {
  SendState& send = run.send;
  send.last_seq.store(run.seq);
  send.bytes_sent.fetch_add(bytes);
  send.buffered.fetch_add(bytes);
  const uint64_t avg = send.avg_frame.load();
  const bool big = keyframe || (avg != 0 && bytes > kBigFrameFactor * avg);
  if (big && !run.last_was_big) send.big_frame_ms.store(run.ms_clock());
  run.last_was_big = big;
  send.avg_frame.store(next_avg_frame(avg, bytes));
  send.sent->notify_one();
}

// A frame: dropped while the channel is congested, else numbered and sent.
// False after a failed send.
bool send_or_drop_frame(SenderRun& run, VideoOut& item) {
  const auto* h264 = std::get_if<VideoOut::H264>(&item.value);
  if (h264 != nullptr && h264_chunk_count(h264->unit.data.size()) > std::numeric_limits<uint16_t>::max()) {
    return true;  // cannot be numbered in pieces: skipped like any unencodable item
  }
  const uint64_t buffered = run.channel.buffered_amount();
  run.send.buffered.store(buffered);
  const uint64_t limit = h264 != nullptr ? kH264CongestionBytes : kTileCongestionBytes;
  if (buffered > limit) {
    // The viewer's picture now misses an update: ask for a whole one.
    run.refresh_requested->store(true);
    return true;
  }
  ++run.seq;
  const bool keyframe = h264 != nullptr && h264->unit.keyframe;
  const auto sent = send_frame(run.channel, item, run.seq);
  if (!sent) return false;
  note_frame_sent(run, *sent, keyframe);
  return true;
}

// One item of the frames queue; false after a failed send.
bool send_item(SenderRun& run, VideoOut& item) {
  if (auto* msg = std::get_if<VideoOut::Msg>(&item.value)) {
    // Pointer updates bypass the congestion check and carry no number.
    if (send_message(run.channel, encode_video_msg(msg->msg)) == SendOutcome::Failed) return false;
    run.send.sent->notify_one();
    return true;
  }
  return send_or_drop_frame(run, item);
}

}  // namespace

asio::awaitable<void> video_channel_sender(std::optional<AsyncReceiver<VideoOut>> receiver, VideoChannel channel,
                                           VideoRecords video, VideoSenderOptions options) {
  // Another `video` channel of this session has the frames.
  if (!receiver) co_return;
  video.open->store(true);
  log::info(kSessionHostTarget, "canal de video abierto — enviando pantalla");
  const auto executor = co_await asio::this_coro::executor;
  if (options.start_adaptation) {
    spawn_detached(executor,
                   adaptation_task(channel, video.settings, video.net_stats, video.send_state, options.adaptation),
                   "adaptation_task");
  }
  if (!options.ms_clock) options.ms_clock = [] { return ms_since_start(); };

  SenderRun run{channel, *video.send_state, video.refresh_requested, options.ms_clock};
  asio::steady_timer timer(executor);
  for (;;) {
    std::optional<VideoOut> item = co_await wait_for_item(*receiver, channel, timer, options.open_check);
    if (!item || !send_item(run, *item)) break;
  }
  // Dropping the receiver here closes the frames queue: the video thread
  // ends at its next check. The adaptation, woken, finds the channel closed
  // or goes on sampling it.
  receiver.reset();
  video.send_state->sent->notify_one();
}

}  // namespace tarvo
