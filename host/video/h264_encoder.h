#pragma once
// The hardware H.264 encoder: the one-time load of the encoder library, the
// discovery of hardware encoders (probe_h264_encoder), and H264Encoder, which
// turns RGBA frames into an Annex B stream through the asynchronous encoder
// transform of platform/encoder_transform.h.
//
// Encoding a frame converts the changed part of it into the encoder's NV12
// image, waits for the transform to ask for input (bounded: a transform that
// never asks fails the call instead of holding the video thread), feeds the
// image and waits up to 40 ms for its output. A transform that keeps
// delivering late (eight misses in a row) is not waited for again: its
// output is picked up by the next calls or by pump_encoder_events.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/desktop_geometry.h"
#include "platform/encoder_transform.h"
#include "proto/binary.h"

namespace tarvo {

inline constexpr const char* kH264LogTarget = "tarvo_host::h264mf";
inline constexpr const char* kNoHardwareEncoderText = "no hay encoder H.264 por hardware (¿sesión RDP, VM o GPU sin encoder?)";
inline constexpr const char* kNullActivatorsText = "MFTEnumEx devolvió activadores nulos";
// After this many consecutive frames without output in time, the encoder is
// no longer waited for.
inline constexpr uint32_t kMaxMissedWaits = 8;

// The encoder library, loaded once: the library, or the text of why it
// could not be (kept: the load is not tried again).
class MfLoader {
 public:
  explicit MfLoader(EncoderSwitches switches) : switches_(std::move(switches)) {}
  // Loads on the first call; a second thread arriving meanwhile waits.
  Result<std::shared_ptr<MediaFoundationLibrary>> library();
  // How many times the load really ran (0 or 1).
  uint32_t loads() const { return loads_; }

 private:
  EncoderSwitches switches_;
  std::once_flag once_;
  uint32_t loads_ = 0;
  std::shared_ptr<MediaFoundationLibrary> library_;
  std::optional<Error> failed_;
};

// The process's loader, over the process's encoder switches.
MfLoader& process_mf_loader();

// The non-null activators of the hardware H.264 encoders, in enumeration
// order; an error when there are none.
Result<std::vector<std::shared_ptr<EncoderActivator>>> enum_h264_encoders(MediaFoundationLibrary& library);

// The friendly name of the first hardware H.264 encoder (empty when it has
// none), or why there is no usable encoder. Activates nothing.
Result<std::string> probe_h264_encoder(MfLoader& loader);
Result<std::string> probe_h264_encoder();

// Converts the region x0 <= x < x1, y0 <= y < y1 of an RGBA frame into the
// NV12 image of a width x height picture (BT.601 limited range; the chroma of
// each 2 x 2 block from its top-left pixel). The frame may be wider than the
// picture (its stride says); the region must lie inside both.
void rgba_to_nv12(const FrameView& rgba, uint32_t width, uint32_t height, uint8_t* nv12, uint32_t x0, uint32_t y0,
                  uint32_t x1, uint32_t y1);

// Whether Annex B bytes hold an IDR NAL unit (type 5 after 00 00 01).
bool contains_idr(std::span<const uint8_t> bytes);

// The even picture size the encoder works at for a frame: each side rounded
// down to even, at least 2 (4:2:0 chroma covers 2 x 2 blocks, and encoders
// refuse odd sides).
struct EvenSize {
  uint32_t w = 0;
  uint32_t h = 0;
  bool operator==(const EvenSize&) const = default;
};
EvenSize encoder_size(uint32_t w, uint32_t h);

struct H264EncoderOptions {
  // The longest wait for the transform to ask for input.
  std::chrono::milliseconds input_wait_limit{2000};
  // The wait for a frame's output.
  std::chrono::milliseconds output_wait{40};
};

struct H264Encoder {
  Bytes nv12;
  std::string name;
  std::shared_ptr<EncoderTransform> transform;
  std::shared_ptr<CodecApi> codec_api;
  int64_t next_sample_time = 0;
  uint64_t frame_duration = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t input_credits = 0;
  uint32_t kbps = 0;
  uint32_t missed_waits = 0;
  bool dynamic_bitrate = false;
  bool converted_once = false;
  bool wait_for_output = true;
  bool output_pending = false;
  H264EncoderOptions options;
};

// The encoder for width x height pictures (even, at least 2) at `fps` and
// `kbps`.
Result<H264Encoder> create_h264_encoder(MfLoader& loader, uint32_t width, uint32_t height, uint32_t fps, uint32_t kbps,
                                        H264EncoderOptions options = {});
Result<H264Encoder> create_h264_encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t kbps);

// Encodes one frame of at least the encoder's size (larger frames are cut
// at its right and bottom edges). `rects` (frame pixels) limits the
// conversion once the first frame has been converted whole; an empty list
// encodes the previous image again. With `force_keyframe` the frame is asked
// for as an IDR picture (only through the codec interface). Returns the
// output collected during the call, possibly empty.
Result<Bytes> h264_encode(H264Encoder& encoder, const FrameView& rgba, const std::optional<std::vector<DirtyRect>>& rects,
                          bool force_keyframe);

// Drains the transform's queued events without waiting: output appended to
// `out`, input requests counted as credits. The number of output samples.
Result<uint32_t> pump_encoder_events(H264Encoder& encoder, Bytes& out);

// The live bitrate change: true (and `kbps` stored) when the transform took
// it; false clears `dynamic_bitrate`.
bool set_encoder_bitrate(H264Encoder& encoder, uint32_t kbps);

}  // namespace tarvo
