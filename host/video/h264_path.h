#pragma once
// The H.264 path of the video thread: one tick grabs the screen, prepares
// the frame for the encoder (scaled below 100 %), decides between a new
// frame, a repeat of the last one or nothing, sizes the bitrate, creates,
// retunes or re-creates the encoder, encodes, hands the output on, picks up
// output the encoder delivered late and keeps per-second statistics.
//
// Repeats: after a new frame the last one is encoded again at most twice,
// 40 ms apart or more (an encoder sharpens a still picture over a few
// frames), then once a second while the screen stands still.
//
// When the encoder cannot be made or fails, the tick reports a fall-back and
// the thread stays with tiles for the rest of the session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "host/video/capturer.h"
#include "host/video/h264_encoder.h"

namespace tarvo {

// Makes an encoder for (width, height, fps, kbps).
using H264EncoderFactory = std::function<Result<H264Encoder>(uint32_t, uint32_t, uint32_t, uint32_t)>;
// Hands one output on to the frames queue as an access unit of the given
// picture size; returns whether it held a key frame.
using H264UnitSink = std::function<bool(uint32_t w, uint32_t h, Bytes data)>;

// The target bitrate in kbit/s for a w x h prepared frame at the viewer's
// quality, frame rate and scale (settings values, not the capture scale):
// (scale / d) x (0.02 + 0.12 x q / 100) x w x h x f_eff / 1000, with d 100
// from scale 61 up and 50 below, f_eff = fps up to 20 and 20 x sqrt(fps / 20)
// above; clamped to 150..12000.
uint32_t h264_target_kbps(uint32_t w, uint32_t h, uint32_t q, uint32_t fps, uint32_t scale);

struct H264Stream {
  using Clock = std::chrono::steady_clock;

  std::optional<H264Encoder> current_encoder;
  Clock::time_point encoder_created_at{};
  uint8_t repeat_budget = 0;
  Clock::time_point last_encode_at{};
  // The prepared frame when the capture is scaled (stride scaled_w x 4).
  Bytes scaled;
  uint32_t scaled_w = 0;
  uint32_t scaled_h = 0;
  // Statistics of the current window.
  Clock::time_point window_start{};
  uint32_t frames = 0;
  uint32_t vacios = 0;
  uint32_t keyframes = 0;
  uint64_t bytes = 0;
  uint64_t max_bytes = 0;
  double cap_ms_sum = 0;
  double enc_ms_sum = 0;
};

// A stream at `now` (thread start): no encoder, empty window.
H264Stream h264_stream_at(H264Stream::Clock::time_point now);

struct H264TickInputs {
  uint32_t timeout_ms = 0;
  uint8_t q = 60;
  uint8_t fps = 30;
  uint8_t scale = 100;  // the viewer's setting
  bool force_keyframe = false;
};

struct H264TickDeps {
  std::function<H264Stream::Clock::time_point()> now;
  H264EncoderFactory create_encoder;
  H264UnitSink send_unit;
};

struct H264TickOutcome {
  enum class Kind { Done, FallBack, CaptureError };
  Kind kind = Kind::Done;
  std::optional<Error> error;  // CaptureError
  bool new_frame = false;
  H264Stream::Clock::time_point capture_done{};
  bool encoded = false;  // an encode completed
};

H264TickOutcome h264_tick(H264Stream& stream, Capturer& capturer, uint8_t scale_percent, const H264TickInputs& in,
                          const H264TickDeps& deps);

// The statistics line ("captura h264", debug), once a second; the window
// starts over at every call that is due.
void h264_statistics(H264Stream& stream, H264Stream::Clock::time_point now);

}  // namespace tarvo
