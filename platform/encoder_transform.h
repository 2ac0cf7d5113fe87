#pragma once
// The hardware H.264 encoder as the video path drives it: a small model of
// the Media Foundation library (loaded on demand, then started), its
// enumeration of encoder activators, and the asynchronous encoder transform
// with its event queue, media types, input and output samples and the
// optional codec interface (bitrate, key frames, B-frames, GOP). Every call
// reports the HRESULT the Windows call would, so the callers' credit, wait,
// retune and fall-back logic runs unchanged on any implementation.
//
// Here (platform/x264/) the one encoder the enumeration reports is x264
// (baseline profile, zero latency, no B-frames, one slice per frame) behind
// an event queue of its own. EncoderSwitches turn the machine into one
// without the library, without encoders, with only null activators, with a
// transform that lacks the codec interface, one that hands out its output
// late, never asks for input or fails on a given input, so that every path
// of the callers can be exercised.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/system_error.h"

namespace tarvo {

namespace mf {
// Event types of the transform's queue.
inline constexpr uint32_t kEventNeedInput = 601;   // METransformNeedInput
inline constexpr uint32_t kEventHaveOutput = 602;  // METransformHaveOutput
// Failures the callers react to by their code.
inline constexpr HResult kNoEventsAvailable = 0xC00D3E80;     // MF_E_NO_EVENTS_AVAILABLE
inline constexpr HResult kTransformNeedMoreInput = 0xC00D6D72;  // MF_E_TRANSFORM_NEED_MORE_INPUT
inline constexpr HResult kInvalidMediaType = 0xC00D36B4;      // MF_E_INVALIDMEDIATYPE
inline constexpr HResult kTransformTypeNotSet = 0xC00D6D60;   // MF_E_TRANSFORM_TYPE_NOT_SET
// ProcessMessage.
inline constexpr uint32_t kMessageBeginStreaming = 0x10000000;  // MFT_MESSAGE_NOTIFY_BEGIN_STREAMING
inline constexpr uint32_t kMessageStartOfStream = 0x10000003;   // MFT_MESSAGE_NOTIFY_START_OF_STREAM
// GetOutputStreamInfo flags.
inline constexpr uint32_t kOutputProvidesSamples = 0x100;     // MFT_OUTPUT_STREAM_PROVIDES_SAMPLES
inline constexpr uint32_t kOutputCanProvideSamples = 0x200;   // MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES
inline constexpr uint32_t kProfileBaseline = 66;              // eAVEncH264VProfile_Base
inline constexpr uint32_t kInterlaceProgressive = 2;          // MFVideoInterlace_Progressive
}  // namespace mf

// The subtypes a video media type may carry.
enum class VideoSubtype : uint8_t { H264, NV12 };

// An IMFMediaType of major type video, with the attributes the encoder is
// given.
struct VideoMediaType {
  VideoSubtype subtype = VideoSubtype::NV12;
  uint32_t avg_bitrate = 0;  // bits per second (output type only)
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;  // frames per second, over 1
  uint32_t interlace = mf::kInterlaceProgressive;
  uint32_t profile = 0;  // output type only
};

// The transform attributes the encoder is given.
enum class TransformAttribute : uint8_t { AsyncUnlock, LowLatency };

// The ICodecAPI properties the encoder is set up and steered through.
enum class CodecProperty : uint8_t {
  BPictureCount,    // CODECAPI_AVEncMPVDefaultBPictureCount
  GopSize,          // CODECAPI_AVEncMPVGOPSize
  RateControlMode,  // CODECAPI_AVEncCommonRateControlMode
  LowLatencyMode,   // CODECAPI_AVLowLatencyMode (VT_BOOL; 1 = VARIANT_TRUE)
  MeanBitRate,      // CODECAPI_AVEncCommonMeanBitRate (bits per second)
  ForceKeyFrame,    // CODECAPI_AVEncVideoForceKeyFrame
};

// ICodecAPI. IsModifiable reports S_OK (0) for a property that can change
// while encoding, S_FALSE (1) or a failure otherwise.
class CodecApi {
 public:
  virtual ~CodecApi() = default;
  virtual HResult set_value(CodecProperty property, uint32_t value) = 0;
  virtual HResult is_modifiable(CodecProperty property) = 0;
};

// One NV12 input sample: the image, its time and duration in 100-ns units.
struct EncoderSample {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int64_t time = 0;
  uint64_t duration = 0;
};

struct OutputStreamInfo {
  uint32_t flags = 0;
  uint32_t size = 0;  // cbSize: the size of a sample the caller supplies
};

// IMFTransform with its IMFMediaEventGenerator, used in asynchronous mode:
// input only after a NeedInput event, output after HaveOutput events.
class EncoderTransform {
 public:
  virtual ~EncoderTransform() = default;
  virtual HResult set_attribute(TransformAttribute attribute, uint32_t value) = 0;
  virtual HResult set_output_type(const VideoMediaType& type) = 0;
  virtual HResult set_input_type(const VideoMediaType& type) = 0;
  // QueryInterface for ICodecAPI: null when the transform does not offer it.
  virtual std::shared_ptr<CodecApi> codec_api() = 0;
  // QueryInterface for IMFMediaEventGenerator: false when it is missing.
  virtual HResult query_event_generator() = 0;
  virtual HResult process_message(uint32_t message) = 0;
  // GetEvent with MF_EVENT_FLAG_NO_WAIT: the next event's type, or
  // kNoEventsAvailable when none is queued.
  virtual HrResult<uint32_t> get_event_no_wait() = 0;
  virtual HResult process_input(const EncoderSample& sample) = 0;
  virtual HrResult<OutputStreamInfo> output_stream_info() = 0;
  // ProcessOutput: one output sample's bytes, none when the result held no
  // sample, or kTransformNeedMoreInput. `supplied` is the capacity of the
  // caller's sample, when the transform does not provide its own.
  virtual HrResult<std::optional<std::vector<uint8_t>>> process_output(std::optional<size_t> supplied) = 0;
};

// IMFActivate of one encoder.
class EncoderActivator {
 public:
  virtual ~EncoderActivator() = default;
  // MFT_FRIENDLY_NAME_Attribute as UTF-16 units; none when it is missing.
  virtual std::optional<std::u16string> friendly_name() = 0;
  virtual HrResult<std::shared_ptr<EncoderTransform>> activate() = 0;
};

// The loaded mfplat.dll: its exports and the calls the encoder needs.
class MediaFoundationLibrary {
 public:
  virtual ~MediaFoundationLibrary() = default;
  // GetProcAddress: whether the library exports `name`.
  virtual bool has_export(const std::string& name) = 0;
  virtual HResult startup() = 0;
  // MFTEnumEx over hardware video encoders, NV12 in, H.264 out, sorted: the
  // array as returned (null entries included; an empty array is none).
  virtual HrResult<std::vector<std::shared_ptr<EncoderActivator>>> enum_h264_encoders() = 0;
};

// How this machine's encoder layer behaves; the defaults are production.
struct EncoderSwitches {
  bool no_library = false;       // mfplat.dll cannot be loaded
  std::string missing_export;    // this export is missing from the library
  bool no_encoder = false;       // the enumeration finds nothing
  bool null_activators = false;  // the enumeration finds only null entries
  bool no_codec_api = false;     // the transform offers no ICodecAPI
  bool fixed_bitrate = false;    // the bitrate cannot change while encoding
  // Output becomes available only once this many further inputs have been
  // given, and no earlier than this long after its input.
  uint32_t output_lag_frames = 0;
  std::chrono::milliseconds output_delay{0};
  bool never_needs_input = false;  // no NeedInput event ever arrives
  // ProcessInput of this input (counted from 1 on each transform) fails
  // with E_FAIL; 0: never.
  uint32_t fail_input_at = 0;
};

// The switches named by an environment text: comma-separated words "none"
// (no encoder), "sin-biblioteca", "nulos", "sin-codecapi", "bitrate-fijo",
// "sin-entrada", "retraso=N" (frames), "demora=N" (ms), "falla=N"; unknown
// words are ignored.
EncoderSwitches parse_encoder_switches(const std::string& text);

// This machine's library (LoadLibraryExW of mfplat.dll from the system
// folder); when it cannot be loaded, the last Win32 error as an HRESULT.
HrResult<std::shared_ptr<MediaFoundationLibrary>> load_media_foundation(const EncoderSwitches& switches);

// The switches of the process: TARVO_ENCODER_SWITCHES, read once.
const EncoderSwitches& process_encoder_switches();

}  // namespace tarvo
