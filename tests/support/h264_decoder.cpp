/*
 * Turns H.264 access units into RGB pictures through libavcodec and measures how far a picture
 * lies from a reference image. One codec context serves the decoder's whole life, so units must be
 * fed in stream order: later pictures may refer to earlier ones. The constructor reports no
 * failure itself; decode finds the missing piece and returns the error.
 */
#include "tests/support/h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdlib>

namespace tarvo::test {
namespace {

uint8_t clamp_byte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Fixed-point arithmetic scaled by 256, where the 128 rounds to nearest. White at Y 235 with
// neutral chroma gives c = 219, and (298 * 219 + 128) >> 8 = 255. Rows are reached through
// linesize because they may be padded beyond the width.
DecodedPicture to_rgb(const AVFrame& f) {
  DecodedPicture p{f.width, f.height, std::vector<uint8_t>(static_cast<size_t>(f.width) * f.height * 3)};
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const int c = f.data[0][y * f.linesize[0] + x] - 16;
      // Chroma has half the resolution both ways: pixels (4, 6) and (5, 7) both read column 2 of
      // row 3.
      const int d = f.data[1][(y / 2) * f.linesize[1] + x / 2] - 128;
      const int e = f.data[2][(y / 2) * f.linesize[2] + x / 2] - 128;
      uint8_t* out = &p.rgb[(static_cast<size_t>(y) * f.width + x) * 3];
      out[0] = clamp_byte((298 * c + 409 * e + 128) >> 8);
      out[1] = clamp_byte((298 * c - 100 * d - 208 * e + 128) >> 8);
      out[2] = clamp_byte((298 * c + 516 * d + 128) >> 8);
    }
  }
  return p;
}

}  // namespace

struct H264Decoder::State {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
};

H264Decoder::H264Decoder() : s_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return;
  s_->ctx = avcodec_alloc_context3(codec);
  // Freeing also nulls the pointer, which is how decode recognises a failed open.
  if (s_->ctx != nullptr && avcodec_open2(s_->ctx, codec, nullptr) < 0) avcodec_free_context(&s_->ctx);
  s_->packet = av_packet_alloc();
  s_->frame = av_frame_alloc();
}

H264Decoder::~H264Decoder() {
  av_frame_free(&s_->frame);
  av_packet_free(&s_->packet);
  avcodec_free_context(&s_->ctx);
}

Result<std::vector<DecodedPicture>> H264Decoder::decode(const Bytes& unit) {
  if (s_->ctx == nullptr || s_->packet == nullptr || s_->frame == nullptr) return fail("sin decodificador H.264");
  // The decoder reads a little past the data: it gets padded bytes.
  std::vector<uint8_t> padded(unit.begin(), unit.end());
  padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  s_->packet->data = padded.data();
  // The size leaves out the padding. The packet only borrows the vector, so freeing the packet
  // later does not free these bytes.
  s_->packet->size = static_cast<int>(unit.size());
  if (int rc = avcodec_send_packet(s_->ctx, s_->packet); rc < 0) return fail("avcodec_send_packet: " + std::to_string(rc));
  std::vector<DecodedPicture> out;
  // A unit may complete no picture, which gives an empty list and not an error.
  while (avcodec_receive_frame(s_->ctx, s_->frame) == 0) {
    if (s_->frame->format != AV_PIX_FMT_YUV420P && s_->frame->format != AV_PIX_FMT_YUVJ420P) {
      return fail("formato de imagen inesperado");
    }
    out.push_back(to_rgb(*s_->frame));
    av_frame_unref(s_->frame);
  }
  return out;
}

std::optional<double> mean_difference(const DecodedPicture& p, const std::vector<uint8_t>& rgb, int w, int h) {
  if (p.w != w || p.h != h || rgb.size() != p.rgb.size()) return std::nullopt;
  uint64_t total = 0;
  // Both samples become int before the subtraction so that it can go negative: {10, 20} against
  // {13, 19} sums to 4, a mean of 2.0.
  for (size_t i = 0; i < rgb.size(); ++i) total += static_cast<uint64_t>(std::abs(int(rgb[i]) - int(p.rgb[i])));
  return rgb.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(rgb.size());
}

}  // namespace tarvo::test
