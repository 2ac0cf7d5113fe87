// Fuzz target: the PNG reader behind clipboard images, with a limit small
// enough for the fuzzer. What it reads has exactly width x height x 4 bytes
// within the limit, and written as PNG reads back to the same pixels.
#include "platform/png.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
constexpr uint64_t kLimit = 4 * 1024 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo;
  auto image = decode_png({data, size}, kLimit);
  if (!image) return 0;
  FUZZ_CHECK(image->pixels.size() == rgba_size(image->width, image->height));
  FUZZ_CHECK(image->pixels.size() <= kLimit);
  auto file = encode_png(*image);
  FUZZ_CHECK(file.has_value());
  auto again = decode_png(*file, kLimit);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *image);
  return 0;
}
