// PNG files to and from RGBA, and the refusal of images too large to decode.
#include <gtest/gtest.h>
#include <spng.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/png.h"
#include "tests/platform/allocation_peak.h"

namespace tarvo {
namespace {

RgbaBitmap gradient(uint32_t w, uint32_t h) {
  RgbaBitmap img{w, h, {}};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      img.pixels.insert(img.pixels.end(), {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 13),
                                           static_cast<uint8_t>(x ^ y), static_cast<uint8_t>(255 - x)});
    }
  }
  return img;
}

// A PNG in another colour type and depth, written by libspng directly.
std::vector<uint8_t> encode_other(uint32_t w, uint32_t h, uint8_t color_type, uint8_t depth,
                                  const std::vector<uint8_t>& raw, const spng_plte* plte = nullptr) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{w, h, depth, color_type, 0, 0, 0};
  spng_set_ihdr(ctx, &ihdr);
  if (plte != nullptr) spng_set_plte(ctx, const_cast<spng_plte*>(plte));
  EXPECT_EQ(spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  size_t len = 0;
  int err = 0;
  auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

uint32_t crc32_of(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  out.insert(out.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                         static_cast<uint8_t>(v)});
}

void put_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put_be32(out, crc32_of(body.data(), body.size()));
}

// A well-formed header for a 1-bit grey image of w x h pixels, with a token
// image stream behind it: a few hundred bytes in all.
std::vector<uint8_t> bomb(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});  // depth 1, grey, deflate, no filter, no interlace
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", std::vector<uint8_t>(200, 0));
  put_chunk(out, "IEND", {});
  return out;
}

TEST(Png, RoundTripKeepsEveryPixel) {
  const RgbaBitmap img = gradient(37, 5);
  auto file = encode_png(img);
  ASSERT_TRUE(file) << file.error().display();
  auto back = decode_png(*file);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, img);
}

TEST(Png, EncodingUsesOnlyTheImagesBytesAndRefusesTooFew) {
  RgbaBitmap img = gradient(4, 4);
  std::vector<uint8_t> longer = img.pixels;
  longer.resize(longer.size() + 9, 0xEE);
  auto file = encode_png(4, 4, longer);
  ASSERT_TRUE(file);
  EXPECT_EQ(decode_png(*file)->pixels, img.pixels);

  std::vector<uint8_t> shorter(img.pixels.begin(), img.pixels.end() - 1);
  EXPECT_FALSE(encode_png(4, 4, shorter));
  EXPECT_FALSE(encode_png(0, 4, {}));
}

TEST(Png, OtherColourTypesAndDepthsBecomeRgba8) {
  // 2 x 1 grey 16-bit (samples in the machine's byte order for the
  // encoder): 0x1234 and 0xFF00 -> their high bytes.
  auto grey16 = encode_other(2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 16, {0x34, 0x12, 0x00, 0xFF});
  auto g = decode_png(grey16);
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_EQ(g->pixels, (std::vector<uint8_t>{0x12, 0x12, 0x12, 255, 0xFF, 0xFF, 0xFF, 255}));

  // 8 x 1 grey 1-bit: 10100000.
  auto grey1 = decode_png(encode_other(8, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1, {0xA0}));
  ASSERT_TRUE(grey1);
  EXPECT_EQ(grey1->pixels[0], 255);
  EXPECT_EQ(grey1->pixels[4], 0);
  EXPECT_EQ(grey1->pixels[8], 255);

  // 2 x 1 indexed: palette red, blue.
  spng_plte plte{};
  plte.n_entries = 2;
  plte.entries[0] = {255, 0, 0, 0};
  plte.entries[1] = {0, 0, 255, 0};
  auto idx = decode_png(encode_other(2, 1, SPNG_COLOR_TYPE_INDEXED, 8, {1, 0}, &plte));
  ASSERT_TRUE(idx) << idx.error().display();
  EXPECT_EQ(idx->pixels, (std::vector<uint8_t>{0, 0, 255, 255, 255, 0, 0, 255}));
}

TEST(Png, NotAPngIsAnError) {
  EXPECT_FALSE(decode_png(std::vector<uint8_t>{}));
  EXPECT_FALSE(decode_png(std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}));
  auto file = *encode_png(gradient(8, 8));
  file.resize(file.size() / 2);
  EXPECT_FALSE(decode_png(file));
}

TEST(Png, AHugeImageInAFewHundredBytesIsRefusedFromItsHeader) {
  const std::vector<uint8_t> file = bomb(100000, 100000);  // 40 GB as RGBA
  ASSERT_LT(file.size(), 400u);
  test::AllocationPeak peak;
  auto r = decode_png(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "imagen PNG demasiado grande");
  EXPECT_LT(peak.largest(), size_t{1} << 20);
}

// Sizes whose 32-bit product would wrap to something small are refused too.
TEST(Png, PixelCountsThatWouldWrapIn32BitsAreRefused) {
  // 65536 x 16384 x 4 = 2^32: 0 in 32 bits.
  auto r = decode_png(bomb(65536, 16384));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "imagen PNG demasiado grande");
}

struct LimitCase {
  const char* name;
  uint32_t w, h;
  uint8_t color_type, depth;
  uint64_t limit;
  bool decodes;
};

class PngLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PngLimit, HoldsForDecodedAndOwnFormat) {
  const auto& c = GetParam();
  const size_t samples = c.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4 : 1;
  std::vector<uint8_t> raw(size_t{c.w} * c.h * samples * c.depth / 8, 0x5A);
  auto r = decode_png(encode_other(c.w, c.h, c.color_type, c.depth, raw), c.limit);
  EXPECT_EQ(r.has_value(), c.decodes) << (r ? "" : r.error().display());
}

// 16 x 16 RGBA8 decodes to 1024 bytes; 16 x 16 RGBA16 takes 16 x 128 = 2048
// bytes in its own format.
INSTANTIATE_TEST_SUITE_P(
    Cases, PngLimit,
    ::testing::Values(LimitCase{"AtTheLimit", 16, 16, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, 1024, true},
                      LimitCase{"OneBelowRgba", 16, 16, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, 1023, false},
                      LimitCase{"OwnFormatAtLimit", 16, 16, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, 2048, true},
                      LimitCase{"OwnFormatOneOver", 16, 16, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, 2047, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo
