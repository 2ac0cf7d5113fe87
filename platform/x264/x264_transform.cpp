// The encoder layer over x264: one library, one activator ("x264 H.264
// (baseline)"), and a transform that runs x264 synchronously inside
// ProcessInput and hands the result out through its own event queue, the
// way an asynchronous hardware transform does.
#include <cstdint>

#include <x264.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "platform/encoder_transform.h"

namespace tarvo {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Both names are what callers look up: friendly_name() returns the first, and has_export()
// searches the second by exact match.
constexpr const char16_t* kEncoderName = u"x264 H.264 (baseline)";
constexpr const char* kExports[] = {"MFStartup", "MFTEnumEx", "MFCreateMediaType", "MFCreateSample",
                                    "MFCreateMemoryBuffer"};

class X264CodecApi;

// Calls have an order: output type, input type, the BeginStreaming message (which opens the
// encoder), then StartOfStream, and AsyncUnlock at some point before the first input. An encoded
// unit goes from pending_ to ready_, and each move queues one HaveOutput event. Nothing here
// locks, so calls, including those through the codec interface, must not overlap.
class X264Transform final : public EncoderTransform, public std::enable_shared_from_this<X264Transform> {
 public:
  explicit X264Transform(EncoderSwitches switches) : switches_(std::move(switches)) {}
  ~X264Transform() override {
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
  }

  // Attributes other than AsyncUnlock are accepted and ignored.
  HResult set_attribute(TransformAttribute attribute, uint32_t value) override {
    if (attribute == TransformAttribute::AsyncUnlock) unlocked_ = value != 0;
    return hr::kOk;
  }

  HResult set_output_type(const VideoMediaType& t) override {
    if (t.subtype != VideoSubtype::H264 || t.fps == 0 || t.avg_bitrate == 0) return mf::kInvalidMediaType;
    // 4:2:0 needs even sides; a hardware encoder refuses odd ones just so.
    if (t.width < 2 || t.height < 2 || t.width % 2 != 0 || t.height % 2 != 0) return mf::kInvalidMediaType;
    output_ = t;
    return hr::kOk;
  }

  // The output type must be set first, because the input is checked against its size: this
  // transform does not scale.
  HResult set_input_type(const VideoMediaType& t) override {
    if (!output_) return mf::kTransformTypeNotSet;
    if (t.subtype != VideoSubtype::NV12 || t.width != output_->width || t.height != output_->height) {
      return mf::kInvalidMediaType;
    }
    input_set_ = true;
    return hr::kOk;
  }

  std::shared_ptr<CodecApi> codec_api() override;

  HResult query_event_generator() override { return hr::kOk; }

  // Messages not handled here succeed without effect. StartOfStream queues the first request for
  // input; after that each accepted input queues the next one.
  HResult process_message(uint32_t message) override {
    if (message == mf::kMessageBeginStreaming) return open();
    if (message == mf::kMessageStartOfStream) {
      if (encoder_ == nullptr) return mf::kTransformTypeNotSet;
      if (!switches_.never_needs_input) events_.push_back(mf::kEventNeedInput);
    }
    return hr::kOk;
  }

  HrResult<uint32_t> get_event_no_wait() override {
    // Outputs held back by output_delay come due with time alone, so polling for events must
    // release them even when no further input arrives.
    release_due_outputs();
    if (events_.empty()) return hr_fail(mf::kNoEventsAvailable);
    const uint32_t type = events_.front();
    events_.pop_front();
    return type;
  }

  HResult process_input(const EncoderSample& sample) override {
    if (encoder_ == nullptr || !unlocked_) return mf::kTransformTypeNotSet;
    // Counted before the checks below, so a rejected sample still uses up a number. fail_input_at
    // is 1-based: 3 fails the third call alone, and 0 turns the failure off.
    ++inputs_;
    if (switches_.fail_input_at != 0 && inputs_ == switches_.fail_input_at) return hr::kEFail;
    // NV12 with no row padding: a full luma plane, then interleaved chroma half its size. For
    // 1280x720, luma is 921600 bytes and the sample needs at least 1382400.
    const size_t luma = static_cast<size_t>(output_->width) * output_->height;
    if (sample.size < luma + luma / 2) return hr::kEInvalidArg;

    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = const_cast<uint8_t*>(sample.data);
    // Chroma rows hold width/2 two-byte pairs, so their stride equals the luma stride.
    in.img.plane[1] = const_cast<uint8_t*>(sample.data) + luma;
    in.img.i_stride[0] = static_cast<int>(output_->width);
    in.img.i_stride[1] = static_cast<int>(output_->width);
    in.i_pts = sample.time;
    // Otherwise the type stays at the automatic value from x264_picture_init, and x264 picks the
    // frame type.
    if (force_keyframe_) in.i_type = X264_TYPE_IDR;

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size < 0) return hr::kEFail;
    // Zero means that x264 gave no frame for this call, which is not an error. The payloads belong
    // to the encoder and last only until its next call, hence the copy into unit.
    if (size > 0) {
      // With annexb the payloads of one call are contiguous.
      Bytes unit(nals[0].p_payload, nals[0].p_payload + size);
      // inputs_ already includes this sample. With a lag of 0 and no delay the unit is released a
      // few lines below; with a lag of 2, the unit of input 5 waits until input 7.
      pending_.push_back(Pending{std::move(unit), inputs_ + switches_.output_lag_frames,
                                 Clock::now() + switches_.output_delay});
    }
    release_due_outputs();
    if (!switches_.never_needs_input) events_.push_back(mf::kEventNeedInput);
    return hr::kOk;
  }

  HrResult<OutputStreamInfo> output_stream_info() override {
    return OutputStreamInfo{mf::kOutputProvidesSamples, 0};
  }

  // One unit per call, in encoding order. The supplied size is not used, since
  // output_stream_info() says that the transform provides the samples.
  HrResult<std::optional<Bytes>> process_output(std::optional<size_t> supplied) override {
    if (ready_.empty()) return hr_fail(mf::kTransformNeedMoreInput);
    std::optional<Bytes> unit = std::move(ready_.front());
    ready_.pop_front();
    return unit;
  }

  // ---- the codec interface
  HResult set_codec_value(CodecProperty p, uint32_t value) {
    switch (p) {
      case CodecProperty::ForceKeyFrame: force_keyframe_ = value != 0; return hr::kOk;
      case CodecProperty::MeanBitRate: return set_bitrate(value);
      case CodecProperty::BPictureCount: return value == 0 ? hr::kOk : hr::kEInvalidArg;
      case CodecProperty::GopSize: gop_ = value; return hr::kOk;
      case CodecProperty::RateControlMode: return value == 0 ? hr::kOk : hr::kEInvalidArg;
      // Any value will do: open() tunes for zero latency regardless.
      case CodecProperty::LowLatencyMode: return hr::kOk;
    }
    return hr::kEInvalidArg;
  }
  // The 1 is a success code distinct from kOk, and means "not modifiable".
  HResult codec_modifiable(CodecProperty p) const {
    if (p == CodecProperty::MeanBitRate) return switches_.fixed_bitrate ? 1 : hr::kOk;
    return p == CodecProperty::ForceKeyFrame ? hr::kOk : 1;
  }

 private:
  struct Pending {
    Bytes unit;
    uint64_t after_inputs;
    Clock::time_point at;
  };

  void params_for(x264_param_t& p, uint32_t bps) const {
    // x264 takes kilobits per second: 2500000 becomes 2500, while anything under 1000 would divide
    // to 0 and is raised to 1.
    const int kbps = static_cast<int>(std::max<uint32_t>(bps / 1000, 1));
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = kbps;
    // About one second of buffer: near-constant rate without starving a
    // key frame.
    p.rc.i_vbv_buffer_size = kbps;
  }

  HResult open() {
    if (!output_ || !input_set_) return mf::kTransformTypeNotSet;
    // A repeated BeginStreaming keeps the running encoder and its state.
    if (encoder_ != nullptr) return hr::kOk;
    x264_param_t p;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return hr::kEFail;
    p.i_width = static_cast<int>(output_->width);
    p.i_height = static_cast<int>(output_->height);
    p.i_csp = X264_CSP_NV12;
    p.i_fps_num = output_->fps;
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 10000000;  // sample times are 100-ns units
    // Rate control goes by the frame rate, not by the sample times.
    p.b_vfr_input = 0;
    p.i_threads = 1;
    // The zerolatency tune turns sliced threads on; with one thread and one slice, each picture is
    // encoded whole on the calling thread.
    p.b_sliced_threads = 0;
    p.i_slice_count = 1;
    p.i_bframe = 0;
    // Read only here, so a GopSize set after opening does not reach the running encoder. The
    // default of 600 is 20 seconds at 30 fps.
    p.i_keyint_max = static_cast<int>(gop_);
    p.b_repeat_headers = 1;  // SPS and PPS before every IDR: a viewer may join at any key frame
    p.b_annexb = 1;
    p.i_log_level = X264_LOG_NONE;
    params_for(p, output_->avg_bitrate);
    // Applied last, because it restricts the settings made above to what the profile allows.
    if (x264_param_apply_profile(&p, "baseline") < 0) return hr::kEFail;
    encoder_ = x264_encoder_open(&p);
    if (encoder_ == nullptr) return hr::kEFail;
    params_ = p;
    return hr::kOk;
  }

  HResult set_bitrate(uint32_t bps) {
    if (switches_.fixed_bitrate) return hr::kEFail;
    // Before opening, the rate is stored in the output type, where open() reads it.
    if (encoder_ == nullptr) {
      if (output_) output_->avg_bitrate = bps;
      return hr::kOk;
    }
    // Changed on a copy, so a refused reconfiguration leaves params_ describing what the encoder
    // runs with.
    x264_param_t p = params_;
    params_for(p, bps);
    if (x264_encoder_reconfig(encoder_, &p) < 0) return hr::kEFail;
    params_ = p;
    return hr::kOk;
  }

  void release_due_outputs() {
    const auto now = Clock::now();
    // Stops at the first unit not yet due, even if later ones are: units must leave in encoding
    // order, as later frames refer to earlier ones. Both the input count and the time must be
    // reached.
    while (!pending_.empty() && inputs_ >= pending_.front().after_inputs && now >= pending_.front().at) {
      ready_.push_back(std::move(pending_.front().unit));
      pending_.pop_front();
      events_.push_back(mf::kEventHaveOutput);
    }
  }

  EncoderSwitches switches_;
  std::optional<VideoMediaType> output_;
  bool input_set_ = false;
  bool unlocked_ = false;
  bool force_keyframe_ = false;
  uint32_t gop_ = 600;
  x264_t* encoder_ = nullptr;
  x264_param_t params_{};
  uint64_t inputs_ = 0;
  std::deque<uint32_t> events_;
  std::deque<Pending> pending_;
  std::deque<Bytes> ready_;
};

// Shares ownership of the transform, which therefore outlives its other holders while a codec
// interface exists.
class X264CodecApi final : public CodecApi {
 public:
  explicit X264CodecApi(std::shared_ptr<X264Transform> t) : t_(std::move(t)) {}
  HResult set_value(CodecProperty p, uint32_t value) override { return t_->set_codec_value(p, value); }
  HResult is_modifiable(CodecProperty p) override { return t_->codec_modifiable(p); }

 private:
  std::shared_ptr<X264Transform> t_;
};

std::shared_ptr<CodecApi> X264Transform::codec_api() {
  if (switches_.no_codec_api) return nullptr;
  // shared_from_this() needs a transform already owned by a shared_ptr, as activate() creates it.
  return std::make_shared<X264CodecApi>(shared_from_this());
}

class X264Activator final : public EncoderActivator {
 public:
  explicit X264Activator(EncoderSwitches s) : switches_(std::move(s)) {}
  std::optional<std::u16string> friendly_name() override { return std::u16string(kEncoderName); }
  // Each call makes a new transform with its own copy of the switches, so encoders share no state.
  HrResult<std::shared_ptr<EncoderTransform>> activate() override {
    return std::shared_ptr<EncoderTransform>(std::make_shared<X264Transform>(switches_));
  }

 private:
  EncoderSwitches switches_;
};

class X264Library final : public MediaFoundationLibrary {
 public:
  explicit X264Library(EncoderSwitches s) : switches_(std::move(s)) {}
  bool has_export(const std::string& name) override {
    if (name == switches_.missing_export) return false;
    return std::find(std::begin(kExports), std::end(kExports), name) != std::end(kExports);
  }
  HResult startup() override { return hr::kOk; }
  HrResult<std::vector<std::shared_ptr<EncoderActivator>>> enum_h264_encoders() override {
    std::vector<std::shared_ptr<EncoderActivator>> list;
    // An empty list is still a success: the caller has to check for it.
    if (switches_.no_encoder) return list;
    if (switches_.null_activators) {
      // Two null entries, for exercising callers that must check each activator before use.
      list.resize(2);
      return list;
    }
    list.push_back(std::make_shared<X264Activator>(switches_));
    return list;
  }

 private:
  EncoderSwitches switches_;
};

}  // namespace

HrResult<std::shared_ptr<MediaFoundationLibrary>> load_media_foundation(const EncoderSwitches& switches) {
  if (switches.no_library) return hr_fail(hresult_from_win32(win32::kErrorModNotFound));
  return std::shared_ptr<MediaFoundationLibrary>(std::make_shared<X264Library>(switches));
}

}  // namespace tarvo
