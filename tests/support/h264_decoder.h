#pragma once
// A real H.264 decoder (libavcodec) for tests: what a viewer would see of an
// Annex B stream the host produced.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "proto/binary.h"

namespace tarvo::test {

// A decoded picture as RGB (BT.601 limited range back to full range).
struct DecodedPicture {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> rgb;  // w x h x 3
  const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
};

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Feeds one access unit; the pictures it completed, in order.
  Result<std::vector<DecodedPicture>> decode(const Bytes& access_unit);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Mean absolute difference per sample between a picture and an RGB image of
// the same size; none when the sizes differ.
std::optional<double> mean_difference(const DecodedPicture& picture, const std::vector<uint8_t>& rgb, int w, int h);

}  // namespace tarvo::test
