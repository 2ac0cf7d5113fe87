#pragma once
// PNG files to and from 8-bit RGBA pixels (libspng).
//
// Pixels are four bytes per pixel in the order red, green, blue, opacity,
// rows from top to bottom with no gaps: width x height x 4 bytes.
//
// A PNG file is untrusted input: its header alone can announce an image of
// gigabytes in a file of a few hundred bytes. decode_png reads the header
// first and refuses, before anything of the image's size is allocated, an
// image whose pixels would take more than the given limit, both as decoded
// 8-bit RGBA and in the file's own colour type and bit depth (sizes computed
// in 64 bits, so no product can wrap).
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tarvo {

struct RgbaBitmap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width x height x 4 bytes
  bool operator==(const RgbaBitmap&) const = default;
};

// The default limit of decode_png: 512 MiB of decoded pixels.
inline constexpr uint64_t kPngMaxDecodedBytes = 536870912;

// width x height x 4 in 64 bits: never wraps for 32-bit sizes.
constexpr uint64_t rgba_size(uint32_t width, uint32_t height) {
  return uint64_t{width} * uint64_t{height} * 4;
}

// A PNG file of colour type RGBA, 8 bits per sample, not interlaced, from
// the first rgba_size(width, height) bytes of `pixels`; an error when fewer
// are given or the encoder fails.
Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> pixels);
inline Result<std::vector<uint8_t>> encode_png(const RgbaBitmap& image) {
  return encode_png(image.width, image.height, image.pixels);
}

// A PNG file of any colour type and bit depth, converted to 8-bit RGBA.
// Images larger than `max_decoded_bytes` (see the top of this file) are
// refused from their header.
Result<RgbaBitmap> decode_png(std::span<const uint8_t> file, uint64_t max_decoded_bytes = kPngMaxDecodedBytes);

}  // namespace tarvo
