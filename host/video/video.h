#pragma once
// The picture of a session, from the screen to the `video` data channel.
//
//   video thread ──(frames queue, 4 items, offered to, never waited on)──► sender ──► `video` channel
//                       ▲                                                     │
//                       └──────── SendState, VideoSettings ◄── adaptation ◄───┘
//
// - The video thread (one OS thread per session) idles until the viewer is
//   authenticated and the `video` channel is open, then captures the chosen
//   monitor, turns each capture into the changed 128 x 128 JPEG tiles,
//   reports the pointer, follows the input desktop when asked to, applies
//   the viewer's quality, frame-rate, scale and monitor choices every tick,
//   paces itself and holds back while the channel's buffer is full. What it
//   produces is offered to the frames queue; what does not fit is dropped
//   and made good later (a forced full frame, a retried pointer update).
// - The sender (a task on the run time, started when the `video` channel
//   opens) drops whole frames while the channel is congested and asks for a
//   full frame, numbers the frames it sends, sends one message per tile and
//   the pointer updates as they come, and keeps the SendState counters.
// - The adaptation task steps quality, frame rate and scale down quickly
//   when the link is congested and back up slowly when it is not.
//
// Ending: the thread ends when the frames queue closes, that is when the
// sender lets its receiving end go. The sender lets it go when the queue has
// ended, at the first failed send, and as soon as the channel has closed,
// so a thread held back by a full buffer is never left waiting for a
// channel that is gone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "core/async.h"
#include "host/session_base/session_context.h"
#include "host/session_base/session_records.h"
#include "host/video/capturer.h"
#include "host/video/h264_path.h"
#include "host/video/input_desktop_follower.h"
#include "host/video/screen_services.h"
#include "host/video/tile_capture.h"
#include "host/video/tile_pipeline.h"
#include "proto/video_msg.h"
#include "rtc/rtc.h"

namespace tarvo {

// ---- The frames queue ------------------------------------------------------------------

// One H.264 access unit as the encoder wrote it (Annex B).
struct H264Unit {
  Bytes data;
  uint16_t w = 0;  // the encoded frame's size in pixels
  uint16_t h = 0;
  bool keyframe = false;  // the unit holds an IDR picture
};

// One item of the frames queue.
struct VideoOut {
  // A message passed through unchanged (in practice always a Cursor).
  struct Msg {
    VideoMsg msg;
  };
  struct Tiles {
    TileFrame frame;
  };
  struct H264 {
    H264Unit unit;
  };
  std::variant<Msg, Tiles, H264> value;
};
inline constexpr size_t kFramesQueueCapacity = 4;

// The receiving end of the frames queue until a `video` channel takes it.
struct VideoRxSlot {
  std::mutex mu;
  std::optional<AsyncReceiver<VideoOut>> rx;
  // The receiver, leaving the slot empty; none when it was taken before.
  std::optional<AsyncReceiver<VideoOut>> take() {
    std::lock_guard lock(mu);
    auto out = std::move(rx);
    rx.reset();
    return out;
  }
};

// ---- The video thread ------------------------------------------------------------------

enum class VideoCodec : uint8_t { Tiles, H264 };

// The codec TARVO_CODEC forces: "h264hw" or "H264HW" H.264, "tiles" or
// "TILES" tiles (exact texts); anything else, or no value, forces nothing.
std::optional<VideoCodec> forced_codec(const std::optional<std::string>& value);

// How much may wait in the channel's buffer before the thread captures
// again: twice the average frame, kept within 32 KiB .. 256 KiB.
uint64_t back_pressure_limit(uint64_t avg_frame);

// The pointer step's scaled position: p x scaled / max(full, 1), in 64 bits,
// truncated to 32.
int32_t scale_cursor_coordinate(int32_t p, uint32_t full, uint32_t scaled);

// What the thread is given by its session.
struct VideoThreadContext {
  AsyncSender<VideoOut> frames;  // the only sending end of the frames queue
  SharedFlag authenticated;
  SharedFlag video_open;
  std::shared_ptr<SendState> send_state;
  std::shared_ptr<VideoSettings> video_settings;
  SharedFlag refresh_requested;
};

// What the thread captures through and how it waits; empty members are the
// real ones. Tests give a scripted capturer, simulated desktops and a manual
// clock.
struct VideoThreadOptions {
  using Clock = std::chrono::steady_clock;
  // The screen the defaults below capture and follow.
  ScreenServices screen;
  // Makes a capturer (at start, after capture failures, after a desktop
  // switch); empty: capturer_new() over `screen`.
  std::function<Result<Capturer>()> new_capturer;
  // The desktops the follower moves the thread between; empty: those of
  // `screen`.
  std::shared_ptr<DesktopService> desktops;
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;
  // The pacing wait of GDI capture: until `deadline` or until the input
  // thread reports an event; takes and clears input_pending and tells
  // whether it was set. Empty: SendState::wait_input_until.
  std::function<bool(SendState&, Clock::time_point deadline)> wait_input;
  // Whether a hardware H.264 encoder exists, and its name, and how one is
  // made. Empty: the process's encoder library (probe_h264_encoder,
  // create_h264_encoder).
  std::function<Result<std::string>()> probe_h264;
  H264EncoderFactory create_h264;
};

// Offers one H.264 output to the frames queue as an access unit of w x h
// pixels, without waiting. A unit that does not fit the queue, or that
// needs more pieces than the video message can number, is dropped and a
// refresh is asked for (the next tick forces a key frame). Returns whether
// the data holds a key frame, in every case.
bool send_h264_unit(AsyncSender<VideoOut>& queue, SharedFlag& refresh_requested, uint32_t w, uint32_t h, Bytes data);

// The loop of the video thread, one pass at a time. video_thread_main runs
// it; tests drive it pass by pass with fakes.
class VideoLoop {
 public:
  using Clock = std::chrono::steady_clock;

  VideoLoop(VideoThreadContext ctx, VideoThreadOptions options);
  ~VideoLoop();
  VideoLoop(const VideoLoop&) = delete;
  VideoLoop& operator=(const VideoLoop&) = delete;

  // The start: the codec choice (logged), the capturer (false when it
  // cannot be made: logged, the thread ends), whether to follow the input
  // desktop.
  bool start();
  // One pass of the loop; false once the frames queue is closed.
  bool pass();

  // ---- observation (tests)
  Capturer& capturer() { return capture_->capturer; }
  TileState& tiles() { return capture_->tiles; }
  VideoCodec active_codec() const { return active_codec_; }
  bool refresh_pending() const { return refresh_pending_; }
  bool stream_started() const { return stream_started_; }
  bool h264_refused() const { return h264_refused_; }
  uint32_t capture_failures() const { return capture_failures_; }
  bool following_desktop() const { return follow_desktop_; }

 private:
  enum class TickOutcome { NewFrame, NoFrame, CaptureError };
  bool idle_or_held_back();
  void follow_desktop();
  void maybe_switch_to_h264();
  void take_refresh();
  struct TickSettings {
    uint8_t fps = 30;
    uint8_t q = 60;
    uint8_t scale = 100;
    int32_t monitor = -1;
  };
  TickSettings apply_settings();
  void apply_monitor(int32_t monitor);
  TickOutcome tile_tick(uint32_t timeout_ms, Clock::time_point& capture_done);
  TickOutcome h264_tick(uint32_t timeout_ms, const TickSettings& settings, Clock::time_point& capture_done);
  void cursor_step();
  void on_capture_failure(const Error& error);
  void pace(uint8_t fps, Clock::time_point tick_start, bool new_frame, Clock::time_point capture_done);
  void forget_cursor();

  VideoThreadContext ctx_;
  VideoThreadOptions options_;
  std::optional<VideoCodec> forced_codec_;
  VideoCodec active_codec_ = VideoCodec::Tiles;
  bool h264_refused_ = false;
  bool stream_started_ = false;
  bool refresh_pending_ = false;
  bool force_keyframe_ = false;
  std::optional<TileCapture> capture_;
  H264Stream h264_;
  std::optional<DesktopFollower> follower_;
  bool follow_desktop_ = false;
  uint32_t capture_failures_ = 0;
  bool rolling_pending_ = false;
  Clock::time_point last_changed_{};
  static constexpr uint32_t kNoCounter = 0xFFFFFFFFu;
  uint32_t last_shape_sent_ = kNoCounter;
  uint32_t last_pos_sent_ = kNoCounter;
  Clock::time_point last_cursor_at_{};
};

// The thread body: runs the loop until the frames queue closes (or the
// capturer cannot be made at start), then drops the capturer and its end of
// the queue.
void video_thread_main(VideoThreadContext ctx, VideoThreadOptions options = {});

// Starts the video thread (detached, with a 2 MiB stack); "failed to spawn
// thread" with the system's error when it cannot be created.
Status spawn_video_thread(VideoThreadContext ctx, VideoThreadOptions options = {});

// ---- The `video` channel -----------------------------------------------------------------

// What the sender and the adaptation task use of the `video` channel.
struct VideoChannel {
  // One binary message; false when it was not queued.
  std::function<bool(ByteView)> send;
  // A frame's messages in order, as `send` one by one would (a refused one
  // ends them, except one too large for the channel); for each, whether it
  // was queued.
  std::function<std::vector<bool>(std::vector<Bytes>)> send_each;
  // Bytes queued on the channel and not yet sent.
  std::function<uint64_t()> buffered_amount;
  std::function<bool()> is_open;
  // The largest message the channel sends (a larger one is refused without
  // harm to the channel).
  std::function<size_t()> max_message_size;
  // Fired once when the channel has closed.
  std::shared_ptr<Notify> closed;
};
// The port of a real channel; installs the channel's close handler.
VideoChannel video_channel_port(const std::shared_ptr<rtc::DataChannel>& channel);

// The running average of the frames handed to the channel: the first frame
// itself, then (7 x avg + min(b, 4 x avg)) / 8.
uint64_t next_avg_frame(uint64_t avg_frame, uint64_t frame_bytes);

// Buffered amounts above which a frame is dropped.
inline constexpr uint64_t kTileCongestionBytes = 1048576;  // 1 MiB
inline constexpr uint64_t kH264CongestionBytes = 4194304;  // 4 MiB

// ---- Adaptation ---------------------------------------------------------------------------

struct AdaptationOptions {
  using Clock = std::chrono::steady_clock;
  // How often the buffered amount is sampled (5 ms), and the least time
  // between two decisions (500 ms).
  Clock::duration sample_period = std::chrono::milliseconds(5);
  std::chrono::milliseconds decision_interval{500};
  // Empty: the steady clock and ms_since_start.
  std::function<Clock::time_point()> now;
  std::function<uint32_t()> ms_clock;
};

enum class AdaptChange {
  None,
  Severe,  // scale, fps and q down at once
  LowerQuality,
  LowerFps,
  LowerScale,
  RaiseFps,
  RaiseScale,
  RaiseQuality,
  RaiseHeld,  // a good sample while hold_raise: the raise waits
};

// The task's own state between samples.
struct AdaptationState {
  AdaptationOptions::Clock::time_point last_sample{};
  uint64_t last_bytes = 0;
  double send_bps = 0;  // smoothed; 0: no sample yet
  uint32_t slow_viewer = 0;  // consecutive samples of a clearly slower viewer
  uint32_t long_queue = 0;   // consecutive samples of a buffer slow to leave
  // Steady state: a raise that the link could not carry (a lowering within
  // kOvershootSamples) doubles the good samples the next raise waits for,
  // up to kMaxRaiseAfter; a raise after one that held halves it again.
  // Without this the settings climb into congestion every second or two
  // and fall back, and each climb queues up to a second of picture.
  uint32_t raise_after = 1;           // good samples a raise waits for
  uint32_t good_streak = 0;           // good samples since the last change
  uint32_t since_raise = 1000;        // samples since the last raise
  bool last_raise_overshot = false;
  AdaptChange last_raise = AdaptChange::None;
};
// Three seconds: blocked time right after a big frame (a new scale sends
// every tile) only counts 1.5 s later.
inline constexpr uint32_t kOvershootSamples = 6;
inline constexpr uint32_t kMaxRaiseAfter = 32;

// The measurements one decision is taken from.
struct AdaptationInputs {
  uint64_t buffered = 0;
  uint32_t blocked_ms = 0;
  uint32_t since_big_ms = 0;  // since the last big frame
  uint32_t lag = 0;           // frames sent and not yet acknowledged
  double rtt_ms = 0;          // 0 or NaN: no round trip known
  double base_rtt_ms = 0;     // the smallest of the window; +inf when empty
  uint32_t slow_viewer = 0;
  bool hold_raise = false;  // a good sample does not raise yet
  double send_bps = 0;      // smoothed, bits per second; 0: none yet
  uint32_t long_queue = 0;  // consecutive samples of a buffer slow to leave
  // A raise recent enough that a problem now is its doing: a mild one takes
  // it back first. None: no such raise.
  AdaptChange take_back = AdaptChange::None;
};

// Judges the inputs against the current settings and changes at most one
// step (caller holds the settings' lock). Floors 22 / 10 / 50; a mild
// problem costs quality first, then frame rate, then scale (but takes back
// first a raise that held the video thread back at once); recovery gives
// back frame rate, then scale, then quality, up to the viewer's maxima.
AdaptChange adapt_video_settings(VideoSettings& settings, const AdaptationInputs& in);

// One decision sample at `now` with the buffered amount just read: the send
// rate, the blocked time (taken and reset), lag and round trips, NetStats'
// buffered and send rate written, then the settings changed when their lock
// is free at once. None when the lock was busy (the change is skipped).
std::optional<AdaptChange> adaptation_sample(AdaptationState& state, uint64_t buffered,
                                             AdaptationOptions::Clock::time_point now, uint32_t now_ms,
                                             VideoSettings& settings, NetStats& net, SendState& send);

// Every sample period: ends when the channel is no longer open; stores the
// buffered amount in SendState; at most every decision interval, a sample.
asio::awaitable<void> adaptation_task(VideoChannel channel, std::shared_ptr<VideoSettings> video_settings,
                                      std::shared_ptr<NetStats> net_stats, std::shared_ptr<SendState> send_state,
                                      AdaptationOptions options = {});

// ---- The sender ---------------------------------------------------------------------------

struct VideoSenderOptions {
  // How often the sender, while waiting for the next item, looks whether the
  // channel is still open (besides its close notification).
  std::chrono::steady_clock::duration open_check = std::chrono::milliseconds(250);
  // The millisecond clock of big_frame_ms; empty: ms_since_start.
  std::function<uint32_t()> ms_clock;
  // Whether the sender starts the adaptation task (tests of the sender alone
  // turn it off), and its options.
  bool start_adaptation = true;
  AdaptationOptions adaptation;
};

// The sender of one session's `video` channel. Without a receiver (another
// `video` channel took it) it ends at once and touches nothing. Otherwise it
// marks the channel open for the video thread, logs "canal de video abierto
// — enviando pantalla", starts the adaptation task and sends the items of
// the frames queue until the queue has ended, a send fails or the channel
// has closed; it then lets the receiver go, which closes the queue and ends
// the video thread. Must run on a strand: it races the queue against the
// channel's close.
asio::awaitable<void> video_channel_sender(std::optional<AsyncReceiver<VideoOut>> receiver, VideoChannel channel,
                                           VideoRecords video, VideoSenderOptions options = {});

}  // namespace tarvo
