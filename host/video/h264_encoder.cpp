/*
 * Loads Media Foundation once, takes the first hardware H.264 encoder and drives it by its events.
 * Creation configures the transform and starts streaming; h264_encode then converts changed pixels
 * into e.nv12, feeds that image when input is requested and gathers the output that arrives.
 * Requests and output share one event queue, so each wait loop must also handle the other's event:
 * requests met while draining are banked in input_credits, output met while waiting for a request
 * is appended to the caller's bytes. H264Encoder keeps this state without a lock, so calls on one
 * encoder must not overlap.
 */
#include "host/video/h264_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/utf8.h"

namespace tarvo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// MfLoader::library checks these before startup, so a library lacking one is reported by the name
// of the missing export.
constexpr const char* kExports[] = {"MFStartup", "MFTEnumEx", "MFCreateMediaType", "MFCreateSample",
                                    "MFCreateMemoryBuffer"};
// Counted in pictures, not time: at 30 fps a group lasts 20 s unless a key frame is forced.
constexpr uint32_t kGopSize = 600;

Error win_text(HResult h) { return Error(windows_error_text(h)); }
Error win_text(std::string_view prefix, HResult h) { return win_error(prefix, h).error; }

// Strict UTF-16 to UTF-8: none for an unpaired surrogate.
std::optional<std::string> utf8_of(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return std::nullopt;
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i consumes the
      // low half, which the loop would otherwise reject as unpaired.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    utf8_append(out, c);
  }
  return out;
}

// The name serves logs and messages, so an unreadable or malformed one becomes empty instead of
// failing the caller.
std::string name_of(EncoderActivator& a) {
  auto raw = a.friendly_name();
  if (!raw) return {};
  return utf8_of(*raw).value_or("");
}

// Black gives (128 >> 8) + 16 = 16 and white (56228 >> 8) + 16 = 235, so the result always fits
// the byte.
uint8_t luma(uint32_t r, uint32_t g, uint32_t b) { return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }

// Each row of weights sums to zero, so any grey gives 128, 128. Pure blue gives U = (28688 >> 8) +
// 128 = 240 and V = (-4462 >> 8) + 128 = 110.
void chroma(int32_t r, int32_t g, int32_t b, uint8_t* uv) {
  // >> on a negative int is an arithmetic shift in C++20: floor division.
  uv[0] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
  uv[1] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Takes one output from the transform. Empty bytes mean that nothing was ready, which callers must
// not treat as a failure.
Result<Bytes> collect_output(H264Encoder& e) {
  auto info = e.transform->output_stream_info();
  if (!info) return win_text(info.hr());
  std::optional<size_t> supplied;
  // A transform that cannot provide its own samples needs a buffer from the caller; the size is
  // kept at 1 or more even when it reports 0.
  if ((info->flags & (mf::kOutputProvidesSamples | mf::kOutputCanProvideSamples)) == 0) {
    supplied = std::max<size_t>(info->size, 1);
  }
  auto out = e.transform->process_output(supplied);
  if (!out) {
    if (out.hr() == mf::kTransformNeedMoreInput) return Bytes{};
    return win_text("ProcessOutput", out.hr());
  }
  return out->value_or(Bytes{});
}

Status feed_nv12(H264Encoder& e) {
  EncoderSample sample{e.nv12.data(), e.nv12.size(), e.next_sample_time, e.frame_duration};
  // The time moves on before the input is handed over, whatever follows.
  e.next_sample_time += static_cast<int64_t>(e.frame_duration);
  if (HResult h = e.transform->process_input(sample); hr_failed(h)) return fail(win_text(h));
  return ok();
}

// Converts what changed since the last frame into the NV12 image.
void convert_changes(H264Encoder& e, const FrameView& f, const std::optional<std::vector<DirtyRect>>& rects) {
  // Without a list anything may have changed. The first conversion is whole too, because the image
  // starts zero-filled and a partial one would leave the rest unset.
  if (!rects || !e.converted_once) {
    rgba_to_nv12(f, e.width, e.height, e.nv12.data(), 0, 0, e.width, e.height);
  } else {
    for (const DirtyRect& r : *rects) {
      // Chroma is shared by 2 x 2 blocks, so edges move outward to even positions: x = 3, w = 4
      // becomes 2 to 8. The 64-bit sums cannot wrap, and a rectangle beyond the picture collapses
      // to an empty region, which rgba_to_nv12 skips.
      const auto even = [](uint64_t v) { return v & ~uint64_t{1}; };
      const uint64_t x0 = std::min<uint64_t>(even(r.x), e.width);
      const uint64_t y0 = std::min<uint64_t>(even(r.y), e.height);
      const uint64_t x1 = std::min<uint64_t>(even(uint64_t{r.x} + r.w + 1), e.width);
      const uint64_t y1 = std::min<uint64_t>(even(uint64_t{r.y} + r.h + 1), e.height);
      rgba_to_nv12(f, e.width, e.height, e.nv12.data(), static_cast<uint32_t>(x0), static_cast<uint32_t>(y0),
                   static_cast<uint32_t>(x1), static_cast<uint32_t>(y1));
    }
  }
  e.converted_once = true;
}

// Feeds the image once the transform has asked for input. A transform that
// does not ask within the limit fails the call: the video thread must not
// hang on it.
Status feed_when_asked(H264Encoder& e, Bytes& out) {
  // A banked request has already left the event queue, so it must be spent here; waiting for
  // another could run into the deadline.
  if (e.input_credits > 0) {
    --e.input_credits;
    return feed_nv12(e);
  }
  const auto deadline = Clock::now() + e.options.input_wait_limit;
  for (;;) {
    auto ev = e.transform->get_event_no_wait();
    if (!ev) {
      // Only an empty queue leads to the deadline check and the sleep; queued events are still
      // handled after the limit has passed.
      if (ev.hr() != mf::kNoEventsAvailable) return fail(win_text("GetEvent", ev.hr()));
      if (Clock::now() >= deadline) {
        return fail(fmt::format("el encoder no pidió entrada en {} ms", e.options.input_wait_limit.count()));
      }
      std::this_thread::sleep_for(1ms);
      continue;
    }
    // This output belongs to earlier frames. Appending it now keeps the stream in order ahead of
    // what the new frame produces.
    if (*ev == mf::kEventHaveOutput) {
      auto bytes = collect_output(e);
      if (!bytes) return fail(bytes.error());
      out.insert(out.end(), bytes->begin(), bytes->end());
    } else if (*ev == mf::kEventNeedInput) {
      // The request is used at once, so it is not added to input_credits.
      return feed_nv12(e);
    }
  }
}

// Waits up to the output wait for the frame's output; after kMaxMissedWaits
// misses in a row it stops waiting for good.
Status wait_for_frame_output(H264Encoder& e, Bytes& out) {
  const auto deadline = Clock::now() + e.options.output_wait;
  for (;;) {
    // Pumping comes before both exits, so output that is already queued is taken even when waiting
    // is switched off.
    auto n = pump_encoder_events(e, out);
    if (!n) return fail(n.error());
    // Any output ends the wait, even that of an earlier frame, and restarts the count of misses.
    if (*n > 0) {
      e.missed_waits = 0;
      e.output_pending = false;
      return ok();
    }
    if (!e.wait_for_output) {
      e.output_pending = true;
      return ok();
    }
    if (Clock::now() >= deadline) {
      // Lateness is not an error: the flag tells the caller to pump later for this output.
      e.output_pending = true;
      if (++e.missed_waits == kMaxMissedWaits) {
        e.wait_for_output = false;
        log::info(kH264LogTarget, "el encoder no entrega cada frame al instante: se deja de esperar la salida",
                  {{"encoder", e.name}});
      }
      return ok();
    }
    std::this_thread::sleep_for(1ms);
  }
}

Result<H264Encoder> create_on(MediaFoundationLibrary& lib, uint32_t width, uint32_t height, uint32_t fps,
                              uint32_t kbps, H264EncoderOptions options) {
  auto list = enum_h264_encoders(lib);
  if (!list) return list.error();
  // Only the first is used; the list (and its references) goes at the end.
  EncoderActivator& first = *list->front();
  H264Encoder e;
  e.options = options;
  e.name = name_of(first);
  auto transform = first.activate();
  if (!transform) return win_text(fmt::format("ActivateObject ({})", e.name), transform.hr());
  // A call can succeed and still yield no object; this must be caught before the dereference
  // below.
  if (!*transform) return win_text(fmt::format("ActivateObject ({})", e.name), hr::kOk);
  e.transform = std::move(*transform);
  EncoderTransform& t = *e.transform;
  // An asynchronous transform refuses further use until unlocked, so this comes first and its
  // failure is fatal, while low latency is only a preference.
  if (HResult h = t.set_attribute(TransformAttribute::AsyncUnlock, 1); hr_failed(h)) return win_text("async unlock", h);
  (void)t.set_attribute(TransformAttribute::LowLatency, 1);

  VideoMediaType out{VideoSubtype::H264, kbps * 1000, width, height, fps, mf::kInterlaceProgressive,
                     mf::kProfileBaseline};
  // Media Foundation encoders expect the output type before the input type, so these two steps
  // must keep their order.
  if (HResult h = t.set_output_type(out); hr_failed(h)) return win_text("SetOutputType", h);
  VideoMediaType in{VideoSubtype::NV12, 0, width, height, fps, mf::kInterlaceProgressive, 0};
  if (HResult h = t.set_input_type(in); hr_failed(h)) return win_text("SetInputType", h);

  // The codec interface is optional and its settings are best effort. Without it, encoding works
  // but key frames cannot be forced nor the bitrate changed live.
  e.codec_api = t.codec_api();
  if (e.codec_api) {
    (void)e.codec_api->set_value(CodecProperty::BPictureCount, 0);
    (void)e.codec_api->set_value(CodecProperty::GopSize, kGopSize);
    (void)e.codec_api->set_value(CodecProperty::RateControlMode, 0);
    (void)e.codec_api->set_value(CodecProperty::LowLatencyMode, 1);
    // Compared with kOk rather than tested for failure, because "not modifiable" is also reported
    // by a success code.
    e.dynamic_bitrate = e.codec_api->is_modifiable(CodecProperty::MeanBitRate) == hr::kOk;
  }
  // Input requests arrive as events, so the generator must be in place before streaming starts.
  if (HResult h = t.query_event_generator(); hr_failed(h)) return win_text(h);
  if (HResult h = t.process_message(mf::kMessageBeginStreaming); hr_failed(h)) return win_text(h);
  if (HResult h = t.process_message(mf::kMessageStartOfStream); hr_failed(h)) return win_text(h);

  // One luma byte per pixel plus half as many chroma bytes: 1280 x 720 takes 1382400.
  e.nv12.assign(static_cast<size_t>(width) * height * 3 / 2, 0);
  // In units of 100 ns, rounded down: 30 fps gives 333333. The division requires fps to be at
  // least 1.
  e.frame_duration = 10000000 / fps;
  e.width = width;
  e.height = height;
  e.kbps = kbps;
  return e;
}

}  // namespace

Result<std::shared_ptr<MediaFoundationLibrary>> MfLoader::library() {
  // The outcome is settled once: each early return leaves failed_ set, and library_ is filled only
  // after startup succeeds, so a half-prepared library is never handed out.
  std::call_once(once_, [this] {
    ++loads_;
    auto loaded = load_media_foundation(switches_);
    if (!loaded) {
      failed_ = Error(fmt::format("mfplat.dll no disponible (¿Windows Server sin Media Foundation / Windows N?): {}",
                                  windows_error_text(loaded.hr())));
      return;
    }
    for (const char* name : kExports) {
      if (!(*loaded)->has_export(name)) {
        failed_ = Error(fmt::format("mfplat.dll sin {}", name));
        return;
      }
    }
    if (HResult h = (*loaded)->startup(); hr_failed(h)) {
      failed_ = win_text("MFStartup", h);
      return;
    }
    library_ = std::move(*loaded);
  });
  if (failed_) return *failed_;
  return library_;
}

MfLoader& process_mf_loader() {
  static MfLoader loader(process_encoder_switches());
  return loader;
}

// Success guarantees a non-empty list without nulls; create_on and probe_h264_encoder rely on that
// when they take front() unchecked.
Result<std::vector<std::shared_ptr<EncoderActivator>>> enum_h264_encoders(MediaFoundationLibrary& library) {
  auto all = library.enum_h264_encoders();
  if (!all) return win_text("MFTEnumEx", all.hr());
  if (all->empty()) return Error(kNoHardwareEncoderText);
  std::vector<std::shared_ptr<EncoderActivator>> usable;
  for (auto& a : *all) {
    if (a) usable.push_back(std::move(a));
  }
  if (usable.empty()) return Error(kNullActivatorsText);
  return usable;
}

Result<std::string> probe_h264_encoder(MfLoader& loader) {
  auto lib = loader.library();
  if (!lib) return lib.error();
  auto list = enum_h264_encoders(**lib);
  if (!list) return list.error();
  return name_of(*list->front());
}

Result<std::string> probe_h264_encoder() { return probe_h264_encoder(process_mf_loader()); }

void rgba_to_nv12(const FrameView& f, uint32_t width, uint32_t height, uint8_t* nv12, uint32_t x0, uint32_t y0,
                  uint32_t x1, uint32_t y1) {
  if (x0 >= x1 || y0 >= y1) return;
  const uint8_t* px = f.pixels.data();
  for (uint32_t y = y0; y < y1; ++y) {
    const uint8_t* row = px + static_cast<size_t>(y) * f.stride;
    uint8_t* out = nv12 + static_cast<size_t>(y) * width;
    for (uint32_t x = x0; x < x1; ++x) {
      const uint8_t* p = row + static_cast<size_t>(x) * 4;
      out[x] = luma(p[0], p[1], p[2]);
    }
  }
  const size_t luma_size = static_cast<size_t>(width) * height;
  const size_t plane_end = luma_size + luma_size / 2;
  // Steps start at x0, y0, so these must be even for the sample to be the block's top-left pixel;
  // convert_changes sees to that.
  for (uint32_t y = y0; y < y1; y += 2) {
    const uint8_t* row = px + static_cast<size_t>(y) * f.stride;
    for (uint32_t x = x0; x < x1; x += 2) {
      // Chroma rows follow the luma plane, one per two picture rows, with U and V interleaved. In
      // a 4 x 4 picture, pixel (2, 2) writes bytes 16 + 4 + 2 = 22 and 23.
      const size_t at = luma_size + static_cast<size_t>(y / 2) * width + (x & ~1u);
      // With an odd height the last chroma row is cut short: in a 4 x 3 picture the plane ends at
      // 18, so the pair for pixel (2, 2), at 18, is dropped.
      if (at + 1 >= plane_end) continue;
      const uint8_t* p = row + static_cast<size_t>(x) * 4;
      chroma(p[0], p[1], p[2], nv12 + at);
    }
  }
}

bool contains_idr(std::span<const uint8_t> b) {
  size_t i = 0;
  // Four bytes are needed, the start code and the header after it; a start code at the very end
  // does not count.
  while (i + 3 < b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // The low five bits hold the type: 0x65 gives 5, 0x67 gives 7. A four-byte start code
      // matches too, from its second zero.
      if ((b[i + 3] & 0x1F) == 5) return true;
      i += 3;
    } else {
      ++i;
    }
  }
  return false;
}

EvenSize encoder_size(uint32_t w, uint32_t h) {
  return EvenSize{std::max<uint32_t>(w & ~1u, 2), std::max<uint32_t>(h & ~1u, 2)};
}

Result<H264Encoder> create_h264_encoder(MfLoader& loader, uint32_t width, uint32_t height, uint32_t fps,
                                        uint32_t kbps, H264EncoderOptions options) {
  auto lib = loader.library();
  if (!lib) return lib.error();
  return create_on(**lib, width, height, fps, kbps, options);
}

Result<H264Encoder> create_h264_encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t kbps) {
  return create_h264_encoder(process_mf_loader(), width, height, fps, kbps);
}

Result<Bytes> h264_encode(H264Encoder& e, const FrameView& f, const std::optional<std::vector<DirtyRect>>& rects,
                          bool force_keyframe) {
  // The last row needs only its pixels, not the full stride: width 3, stride 16, height 2 needs 16
  // + 12 = 28 bytes. Height 0 is set apart because height - 1 would wrap.
  const size_t need = f.height == 0 ? 0 : static_cast<size_t>(f.stride) * (f.height - 1) + size_t{f.width} * 4;
  if (f.width < e.width || f.height < e.height || f.stride < f.width * 4 || f.pixels.size() < need) {
    return Error(fmt::format("frame RGBA más chico que {}x{}", e.width, e.height));
  }
  const bool ask_key = force_keyframe && e.codec_api;
  // Must be set before the image is fed, so that it applies to this frame.
  if (ask_key) (void)e.codec_api->set_value(CodecProperty::ForceKeyFrame, 1);
  convert_changes(e, f, rects);
  Bytes out;
  Status fed = feed_when_asked(e, out);
  Status waited = fed ? wait_for_frame_output(e, out) : fed;
  // Cleared before the error check, so a failed call does not leave the request standing for later
  // frames.
  if (ask_key) (void)e.codec_api->set_value(CodecProperty::ForceKeyFrame, 0);
  if (!waited) return waited.error();
  return out;
}

Result<uint32_t> pump_encoder_events(H264Encoder& e, Bytes& out) {
  uint32_t count = 0;
  for (;;) {
    auto ev = e.transform->get_event_no_wait();
    // An empty queue arrives as an error result and is the normal end of the drain; any other
    // fetch error ends it the same way, with the count so far.
    if (!ev) return count;
    if (*ev == mf::kEventHaveOutput) {
      auto bytes = collect_output(e);
      if (!bytes) return bytes.error();
      if (!bytes->empty()) {
        out.insert(out.end(), bytes->begin(), bytes->end());
        ++count;
      }
    } else if (*ev == mf::kEventNeedInput) {
      // Banked for feed_when_asked. Dropping it would lose the request, since the event is already
      // consumed.
      ++e.input_credits;
    }
  }
}

bool set_encoder_bitrate(H264Encoder& e, uint32_t kbps) {
  if (e.codec_api && !hr_failed(e.codec_api->set_value(CodecProperty::MeanBitRate, kbps * 1000))) {
    e.kbps = kbps;
    return true;
  }
  // kbps keeps its old value, so retune measures the next step from the rate in force, and with
  // the flag cleared it stops trying live changes on this encoder.
  e.dynamic_bitrate = false;
  return false;
}

}  // namespace tarvo
