#include "host/support/soft_raster.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

constexpr uint32_t kBackground = 0xF6F4F1;  // rgb(246, 244, 241)

SoftVertex vert(float x, float y, uint32_t rgba, float u = 0, float v = 0) {
  return {x, y, u, v, uint8_t(rgba >> 24), uint8_t(rgba >> 16), uint8_t(rgba >> 8), uint8_t(rgba)};
}

// Two triangles covering the rectangle (x0, y0)-(x1, y1) in one colour (0xRRGGBBAA).
SoftMesh quad(float x0, float y0, float x1, float y1, uint32_t rgba, float u0 = 0, float v0 = 0, float u1 = 1,
              float v1 = 1) {
  SoftMesh m;
  m.clip_max_x = m.clip_max_y = 1000;
  m.vertices = {vert(x0, y0, rgba, u0, v0), vert(x1, y0, rgba, u1, v0), vert(x1, y1, rgba, u1, v1),
                vert(x0, y1, rgba, u0, v1)};
  m.indices = {0, 1, 2, 0, 2, 3};
  return m;
}

FrameBuffer buffer(uint32_t w, uint32_t h) {
  FrameBuffer fb;
  fb.resize(w, h);
  fb.clear(kBackground);
  return fb;
}

// The buffer as text, one character per pixel, for readable expectations.
std::string picture(const FrameBuffer& fb, const std::map<uint32_t, char>& legend) {
  std::string s;
  for (uint32_t y = 0; y < fb.height; ++y) {
    for (uint32_t x = 0; x < fb.width; ++x) {
      auto it = legend.find(fb.at(x, y));
      s += it == legend.end() ? '?' : it->second;
    }
    s += '\n';
  }
  return s;
}

TEST(SoftRaster, CoverageEdgesAndClipping) {
  struct Case {
    const char* name;
    SoftMesh mesh;
    float ppp;
    std::string expected;
  };
  SoftMesh clipped = quad(0, 0, 6, 4, 0xFF0000FF);
  clipped.clip_min_x = 1.2f;  // floor: from pixel 1
  clipped.clip_max_x = 3.5f;  // ceil: up to pixel 3
  clipped.clip_max_y = 2;
  SoftMesh triangle;
  triangle.clip_max_x = triangle.clip_max_y = 100;
  triangle.vertices = {vert(0, 0, 0xFF0000FF), vert(4, 0, 0xFF0000FF), vert(0, 4, 0xFF0000FF)};
  triangle.indices = {0, 1, 2, 0};  // a trailing index is ignored
  SoftMesh collinear;
  collinear.clip_max_x = collinear.clip_max_y = 100;
  collinear.vertices = {vert(0, 0, 0xFF0000FF), vert(2, 2, 0xFF0000FF), vert(4, 4, 0xFF0000FF)};
  collinear.indices = {0, 1, 2};
  const std::vector<Case> cases = {
      {"quad on pixel edges", quad(1, 1, 4, 3, 0xFF0000FF), 1, "......\n.rrr..\n.rrr..\n......\n"},
      {"half pixels: centres decide", quad(0.4f, 0.6f, 2.6f, 2.4f, 0xFF0000FF), 1,
       "......\nrrr...\n......\n......\n"},
      {"clip rectangle", clipped, 1, ".rrr..\n.rrr..\n......\n......\n"},
      {"pixels per point", quad(0, 0, 1, 1, 0xFF0000FF), 2, "rr....\nrr....\n......\n......\n"},
      {"triangle and its diagonal", triangle, 1, "rrrr..\nrrr...\nrr....\nr.....\n"},
      {"collinear draws nothing", collinear, 1, "......\n......\n......\n......\n"},
      {"outside the buffer", quad(-3, -3, 1, 1, 0xFF0000FF), 1, "r.....\n......\n......\n......\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBuffer fb = buffer(6, 4);
    rasterise_mesh(fb, c.mesh, nullptr, c.ppp);
    // The three weights sum to 1 only within float rounding, so a truncated
    // interpolated 255 may come out as 254.
    EXPECT_EQ(picture(fb, {{kBackground, '.'}, {0xFF0000, 'r'}, {0xFE0000, 'r'}}), c.expected);
  }
}

// The colour left at one pixel by a 4 x 1 quad over the background (no
// pixel centre of it lies on the quad's diagonal, where both triangles draw).
uint32_t paint_one(uint32_t rgba, const SoftTexture* tex) {
  FrameBuffer fb = buffer(4, 1);
  rasterise_mesh(fb, quad(0, 0, 4, 1, rgba), tex, 1);
  return fb.at(1, 0);
}

TEST(SoftRaster, ColoursBlendPremultiplied) {
  struct Case {
    const char* name;
    uint32_t rgba;  // premultiplied
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"opaque replaces", 0x102030FF, 0x102030},
      {"transparent leaves", 0x00000000, kBackground},
      // k = 1 - 128/255; 246 * k = 122.52 -> 64 + 122.52 = 186
      {"half over background", 0x40404080, (186u << 16) | (185u << 8) | 184u},
      {"additive saturates", 0xFFFFFF01, 0xFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paint_one(c.rgba, nullptr), c.expected);
  }
}

TEST(SoftRaster, VertexColoursInterpolateLinearly) {
  FrameBuffer fb = buffer(4, 1);
  SoftMesh m;
  m.clip_max_x = m.clip_max_y = 10;
  // Red 0 at x = 0 rising to 255 at x = 4, opaque.
  m.vertices = {vert(0, 0, 0x000000FF), vert(4, 0, 0xFF0000FF), vert(4, 1, 0xFF0000FF), vert(0, 1, 0x000000FF)};
  m.indices = {0, 1, 2, 0, 2, 3};
  rasterise_mesh(fb, m, nullptr, 1);
  // Centres 0.5, 1.5, 2.5, 3.5 of 4: 31.875, 95.625, 159.375, 223.125.
  EXPECT_EQ(fb.at(0, 0) >> 16, 31u);
  EXPECT_EQ(fb.at(1, 0) >> 16, 95u);
  EXPECT_EQ(fb.at(2, 0) >> 16, 159u);
  EXPECT_EQ(fb.at(3, 0) >> 16, 223u);
}

TEST(SoftRaster, TextureSamplingAndClampedEdges) {
  // 2 x 1 texture: black, white, opaque.
  const SoftTexture tex{2, 1, {pack_rgba(0, 0, 0, 255), pack_rgba(255, 255, 255, 255)}};
  struct Case {
    const char* name;
    float u0, u1;
    std::vector<uint32_t> blue;  // expected blue channel per pixel of a 4-pixel row
  };
  const std::vector<Case> cases = {
      // Texel centres at u = 0.25 and 0.75; pixel centres sample u = 1/8, 3/8, 5/8, 7/8.
      {"across the texture", 0, 1, {0, 63, 191, 255}},
      {"outside 0..1 clamps to edge texels", -2, -1, {0, 0, 0, 0}},
      {"beyond the right edge", 2, 3, {255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBuffer fb = buffer(4, 1);
    rasterise_mesh(fb, quad(0, 0, 4, 1, 0xFFFFFFFF, c.u0, 0, c.u1, 1), &tex, 1);
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(fb.at(x, 0) & 0xFF, c.blue[x]) << "pixel " << x;
  }
}

TEST(SoftRaster, EmptyTextureSamplesWhiteAndColourModulates) {
  const SoftTexture empty{};
  const SoftTexture half{1, 1, {pack_rgba(128, 128, 128, 128)}};
  const SoftTexture almost_clear{1, 1, {pack_rgba(127, 127, 127, 127)}};
  EXPECT_EQ(paint_one(0x336699FF, &empty), 0x336699u);
  // Red 255 x 128/255 = 128 over background with k = 1 - 128/255.
  EXPECT_EQ(paint_one(0xFF0000FF, &half), (250u << 16) | (121u << 8) | 120u);
  // Opacity 1 x 127/255 = 0.498: at most 0.5, the pixel is left.
  EXPECT_EQ(paint_one(0x01010101, &almost_clear), kBackground);
}

TEST(SoftTextures, ConversionsAndPartialUpdates) {
  const std::vector<uint8_t> coverage = {0, 255, 128};
  const SoftTexture font = coverage_texture(3, 1, coverage);
  EXPECT_EQ(font.pixels[0], 0u);
  EXPECT_EQ(font.pixels[1], 0xFFFFFFFFu);
  EXPECT_EQ(font.pixels[2], pack_rgba(175, 175, 175, 175));  // (128/255)^0.55 x 255 + 0.5

  const std::vector<uint8_t> rgba = {255, 0, 0, 128, 10, 20, 30, 255};
  const SoftTexture logo = colour_texture(2, 1, rgba);
  EXPECT_EQ(logo.pixels[0], pack_rgba(128, 0, 0, 128));
  EXPECT_EQ(logo.pixels[1], pack_rgba(10, 20, 30, 255));

  SoftTextureStore store;
  store.update(1, 0, 0, logo);  // unknown id: ignored
  EXPECT_EQ(store.find(1), nullptr);
  store.put(1, SoftTexture{3, 2, std::vector<uint32_t>(6, 0)});
  store.update(1, 2, 1, logo);  // the second texel falls outside
  const SoftTexture* t = store.find(1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->pixels, (std::vector<uint32_t>{0, 0, 0, 0, 0, pack_rgba(128, 0, 0, 128)}));
  store.remove(1);
  EXPECT_EQ(store.find(1), nullptr);
}

TEST(SoftRaster, FrameBufferKeepsItsPixelsUntilTheSizeChanges) {
  FrameBuffer fb = buffer(2, 2);
  fb.resize(2, 2);
  EXPECT_EQ(fb.at(1, 1), kBackground);
  fb.resize(3, 1);
  EXPECT_EQ(fb.pixels, std::vector<uint32_t>(3, 0));
}

}  // namespace
}  // namespace tarvo
