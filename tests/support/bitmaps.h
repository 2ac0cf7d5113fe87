#pragma once
// Pictures for the tests of images that cross the clipboard.
#include <cstdint>
#include <vector>

#include "platform/png.h"

namespace tarvo::test {

// Pixels from a small linear congruential generator: the same for the same
// starting value, and incompressible, so that the PNG file is about as large as the
// pixels.
inline RgbaBitmap noise_bitmap(uint32_t width, uint32_t height, uint32_t start) {
  RgbaBitmap img{width, height, std::vector<uint8_t>(rgba_size(width, height))};
  uint32_t x = start;
  for (auto& b : img.pixels) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return img;
}

// Every pixel's four bytes the same value.
inline RgbaBitmap solid_bitmap(uint32_t width, uint32_t height, uint8_t value) {
  return RgbaBitmap{width, height, std::vector<uint8_t>(rgba_size(width, height), value)};
}

}  // namespace tarvo::test
