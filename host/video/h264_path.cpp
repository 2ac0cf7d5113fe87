#include "host/video/h264_path.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "base/saturate.h"
#include "host/session_base/session_context.h"
#include "host/video/tile_pipeline.h"

namespace tarvo {
namespace {

using Clock = H264Stream::Clock;
using namespace std::chrono_literals;

constexpr uint8_t kRepeatsAfterNewFrame = 2;
constexpr auto kRepeatInterval = 40ms;
constexpr auto kStillRepeatInterval = 1s;
constexpr auto kMinEncoderAgeForRecreate = 2s;
constexpr double kRecreateBitrateStep = 0.4;

double elapsed_ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// What the grab brought: a new frame to prepare (and its changed part), or
// nothing new.
struct Grabbed {
  bool new_frame = false;
  bool whole = false;  // no usable rectangle list: convert the whole frame
  DirtyRegion rects;
};

Grabbed take_grab(Capturer& c, GrabResult& g) {
  Grabbed out;
  if (std::holds_alternative<GrabResult::Unchanged>(g.value)) {
    if (c.force_full && c.duplication) {
      out.new_frame = true;
      out.whole = true;
      c.gdi_frame.reset();
    }
  } else if (auto* d = std::get_if<GrabResult::Dirty>(&g.value)) {
    out.new_frame = true;
    out.whole = c.force_full;
    out.rects = std::move(d->rects);
    c.gdi_frame.reset();
  } else {
    const auto& full = std::get<GrabResult::Full>(g.value);
    c.gdi_frame = Bytes(full.rgba.begin(), full.rgba.end());
    out.new_frame = true;
    out.whole = true;
    out.rects = {DirtyRect{0, 0, full.width, full.height}};
  }
  return out;
}

// The frame the capturer just delivered, as captured.
FrameView captured_view(const Capturer& c) {
  if (c.gdi_frame) {
    // Only the GDI image's size says how the copy is laid out.
    return packed_frame(*c.gdi_frame, c.gdi_image.width, c.gdi_image.height);
  }
  const DuplicationState& d = *c.duplication;
  return packed_frame(d.frame, d.width, d.height);
}

// Scales the new frame into the stream's buffer (only what changed while
// the size and the source stay) and records the prepared size.
void prepare(H264Stream& s, Capturer& c, uint8_t scale_percent, Grabbed& g) {
  const FrameView src = captured_view(c);
  c.force_full = false;
  if (scale_percent >= 100) {
    c.scaled_active = false;
    c.prepared_w = src.width;
    c.prepared_h = src.height;
    return;
  }
  const ScaledSize sz = scaled_size(src.width, src.height, scale_percent);
  const bool resized = sz.w != s.scaled_w || sz.h != s.scaled_h;
  if (resized) {
    s.scaled.assign(static_cast<size_t>(sz.w) * sz.h * 4, 0);
    s.scaled_w = sz.w;
    s.scaled_h = sz.h;
  }
  if (resized || g.whole || c.gdi_frame || !c.scaled_active) {
    downscale_rect(src, s.scaled.data(), sz.w, sz.h, DirtyRect{0, 0, sz.w, sz.h});
    g.whole = true;
    g.rects = {DirtyRect{0, 0, sz.w, sz.h}};
  } else {
    for (DirtyRect& r : g.rects) {
      r = scale_dirty_rect(r, src.width, src.height, sz.w, sz.h);
      downscale_rect(src, s.scaled.data(), sz.w, sz.h, r);
    }
  }
  c.scaled_active = true;
  c.prepared_w = sz.w;
  c.prepared_h = sz.h;
}

// The prepared frame, when there is one.
std::optional<FrameView> prepared_source(const H264Stream& s, const Capturer& c) {
  if (c.prepared_w == 0 || c.prepared_h == 0) return std::nullopt;
  if (c.scaled_active) {
    if (s.scaled_w != c.prepared_w || s.scaled_h != c.prepared_h) return std::nullopt;
    return packed_frame(s.scaled, s.scaled_w, s.scaled_h);
  }
  if (c.gdi_frame) return captured_view(c);
  if (c.duplication && c.duplication->has_frame && c.duplication->width == c.prepared_w &&
      c.duplication->height == c.prepared_h) {
    return packed_frame(c.duplication->frame, c.duplication->width, c.duplication->height);
  }
  return std::nullopt;
}

enum class EncoderStep { Ready, FallBack };

Result<H264Encoder> make_encoder(const H264TickDeps& deps, EvenSize size, uint32_t f, uint32_t kbps) {
  return deps.create_encoder(size.w, size.h, f, kbps);
}

EncoderStep create_fresh(H264Stream& s, const H264TickDeps& deps, EvenSize size, uint32_t f, uint32_t kbps) {
  auto made = make_encoder(deps, size, f, kbps);
  if (!made) {
    log::warn(kSessionHostTarget, "sin encoder H.264 por hardware — cayendo a tiles",
              {{"error", made.error().display()}});
    s.current_encoder.reset();
    return EncoderStep::FallBack;
  }
  log::info(kSessionHostTarget, "encoder H.264 por hardware",
            {{"encoder", made->name}, {"w", made->width}, {"h", made->height}, {"kbps", made->kbps},
             {"bitrate_dinamico", made->dynamic_bitrate}});
  s.current_encoder = std::move(*made);
  s.encoder_created_at = deps.now();
  return EncoderStep::Ready;
}

// A bitrate change on an encoder of the right size: live when it can, else a
// new encoder for a big step on one that has run a while.
void retune(H264Stream& s, const H264TickDeps& deps, uint32_t f, uint32_t kbps) {
  H264Encoder& e = *s.current_encoder;
  if (e.dynamic_bitrate && e.codec_api && set_encoder_bitrate(e, kbps)) return;
  const double diff = std::abs(static_cast<double>(kbps) - static_cast<double>(e.kbps));
  if (diff <= kRecreateBitrateStep * e.kbps || deps.now() - s.encoder_created_at < kMinEncoderAgeForRecreate) return;
  auto made = make_encoder(deps, EvenSize{e.width, e.height}, f, kbps);
  if (!made) {
    log::warn(kSessionHostTarget, "no se pudo recrear el encoder H.264", {{"error", made.error().display()}});
    return;
  }
  log::debug(kSessionHostTarget, "encoder H.264 recreado por bitrate", {{"kbps", kbps}});
  s.current_encoder = std::move(*made);
  s.encoder_created_at = deps.now();
}

EncoderStep ensure_encoder(H264Stream& s, const H264TickDeps& deps, EvenSize size, uint32_t f, uint32_t kbps,
                           bool force_keyframe) {
  const H264Encoder* e = s.current_encoder ? &*s.current_encoder : nullptr;
  // Without the codec interface a key frame cannot be asked for; a new
  // encoder starts with one.
  const bool key_needs_new = e != nullptr && force_keyframe && !e->codec_api;
  if (e == nullptr || e->width != size.w || e->height != size.h || key_needs_new) {
    return create_fresh(s, deps, size, f, kbps);
  }
  if (kbps != e->kbps) retune(s, deps, f, kbps);
  return EncoderStep::Ready;
}

void count_output(H264Stream& s, uint32_t w, uint32_t h, Bytes bytes, const H264TickDeps& deps) {
  ++s.frames;
  s.bytes += bytes.size();
  s.max_bytes = std::max<uint64_t>(s.max_bytes, bytes.size());
  if (deps.send_unit(w, h, std::move(bytes))) ++s.keyframes;
}

// Output the encoder delivered after its frame's wait.
void pick_up_late_output(H264Stream& s, const H264TickDeps& deps) {
  if (!s.current_encoder || !s.current_encoder->output_pending) return;
  H264Encoder& e = *s.current_encoder;
  Bytes late;
  auto n = pump_encoder_events(e, late);
  if (!n || late.empty()) return;
  e.output_pending = false;
  count_output(s, e.width, e.height, std::move(late), deps);
}


// Grabs the screen and prepares a new frame; the grab's time goes to the
// statistics. Nothing when the capture failed (`out` says why).
std::optional<Grabbed> grab_and_prepare(H264Stream& s, Capturer& c, uint8_t scale_percent, const H264TickInputs& in,
                                        const H264TickDeps& deps, H264TickOutcome& out) {
  const auto grab_start = deps.now();
  // A key frame is a whole picture, and so is the first one after the
  // prepared frame was forgotten (a new scale or monitor): the capture must
  // not wait for the screen to change.
  if (in.force_keyframe || c.prepared_w == 0 || c.prepared_h == 0) c.force_full = true;
  auto grabbed = grab_frame(c, c.force_full ? 0 : in.timeout_ms);
  if (!grabbed) {
    out.kind = H264TickOutcome::Kind::CaptureError;
    out.error = grabbed.error();
    return std::nullopt;
  }
  Grabbed g = take_grab(c, *grabbed);
  if (g.new_frame) {
    prepare(s, c, scale_percent, g);
    s.repeat_budget = kRepeatsAfterNewFrame;
    out.new_frame = true;
    out.capture_done = deps.now();
  }
  s.cap_ms_sum += elapsed_ms(grab_start, deps.now());
  return g;
}

// Whether the tick encodes, and what changed: a new frame always (its
// rectangles, or none listed when it is whole), a repeat of the last one
// when one is due (nothing changed).
struct EncodeChoice {
  bool encode = false;
  std::optional<std::vector<DirtyRect>> rects;
};

EncodeChoice choose_encode(H264Stream& s, Grabbed& g, const H264TickDeps& deps) {
  EncodeChoice choice;
  if (g.new_frame) {
    choice.encode = true;
    if (!g.whole) choice.rects = std::move(g.rects);
    return choice;
  }
  const auto since = deps.now() - s.last_encode_at;
  if (s.repeat_budget > 0 && since >= kRepeatInterval) {
    --s.repeat_budget;
    choice.encode = true;
  } else if (since >= kStillRepeatInterval) {
    choice.encode = true;
  }
  choice.rects = std::vector<DirtyRect>{};
  return choice;
}

// Sizes the bitrate, makes sure of a fitting encoder and encodes the
// prepared frame; its output goes on to the frames queue. An encoder that
// cannot be made or fails makes `out` a fall-back.
void encode_prepared(H264Stream& s, const FrameView& source, const EncodeChoice& choice, const H264TickInputs& in,
                     const H264TickDeps& deps, H264TickOutcome& out) {
  const EvenSize size = encoder_size(source.width, source.height);
  const uint32_t f = std::max<uint32_t>(in.fps, 1);
  const uint32_t kbps = h264_target_kbps(size.w, size.h, in.q, in.fps, in.scale);
  if (ensure_encoder(s, deps, size, f, kbps, in.force_keyframe) == EncoderStep::FallBack) {
    out.kind = H264TickOutcome::Kind::FallBack;
    return;
  }

  H264Encoder& e = *s.current_encoder;
  const auto enc_start = deps.now();
  auto bytes = h264_encode(e, source, choice.rects, in.force_keyframe);
  s.enc_ms_sum += elapsed_ms(enc_start, deps.now());
  if (!bytes) {
    log::warn(kSessionHostTarget, "fallo de encode H.264 (hardware) — cayendo a tiles",
              {{"error", bytes.error().display()}});
    s.current_encoder.reset();
    out.kind = H264TickOutcome::Kind::FallBack;
    return;
  }
  s.last_encode_at = deps.now();
  out.encoded = true;
  if (bytes->empty()) {
    ++s.vacios;
  } else {
    count_output(s, e.width, e.height, std::move(*bytes), deps);
  }
}

}  // namespace

uint32_t h264_target_kbps(uint32_t w, uint32_t h, uint32_t q, uint32_t fps, uint32_t scale) {
  const double f_eff = fps <= 20 ? static_cast<double>(fps) : 20.0 * std::sqrt(fps / 20.0);
  const double d = scale >= 61 ? 100.0 : 50.0;
  const double kbps = (scale / d) * (0.02 + 0.12 * q / 100.0) * static_cast<double>(w) * h * f_eff / 1000.0;
  return saturating_cast<uint32_t>(std::clamp(kbps, 150.0, 12000.0));
}

H264Stream h264_stream_at(Clock::time_point now) {
  H264Stream s;
  s.encoder_created_at = now;
  s.last_encode_at = now;
  s.window_start = now;
  return s;
}

H264TickOutcome h264_tick(H264Stream& s, Capturer& c, uint8_t scale_percent, const H264TickInputs& in,
                          const H264TickDeps& deps) {
  H264TickOutcome out;
  std::optional<Grabbed> g = grab_and_prepare(s, c, scale_percent, in, deps, out);
  if (!g) return out;
  const EncodeChoice choice = choose_encode(s, *g, deps);
  const auto source = prepared_source(s, c);
  if (!source || !choice.encode) {
    pick_up_late_output(s, deps);
    return out;
  }
  encode_prepared(s, *source, choice, in, deps, out);
  return out;
}

void h264_statistics(H264Stream& s, Clock::time_point now) {
  if (now - s.window_start < 1s) return;
  const double dt = std::chrono::duration<double>(now - s.window_start).count();
  const double n = std::max<uint32_t>(s.frames + s.vacios, 1);
  log::debug(kSessionHostTarget, "captura h264",
             {{"fps", saturating_cast<uint32_t>(s.frames / dt)},
              {"kbps", saturating_cast<uint32_t>(static_cast<double>(s.bytes) * 8 / 1000 / dt)},
              {"cap_ms", saturating_cast<uint32_t>(s.cap_ms_sum / n)},
              {"enc_ms", saturating_cast<uint32_t>(s.enc_ms_sum / n)},
              {"vacios", s.vacios},
              {"keyframes", s.keyframes},
              {"max_bytes", s.max_bytes}});
  s.window_start = now;
  s.frames = s.vacios = s.keyframes = 0;
  s.bytes = s.max_bytes = 0;
  s.cap_ms_sum = s.enc_ms_sum = 0;
}

}  // namespace tarvo
