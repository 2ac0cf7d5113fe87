/*
 * Draws textured triangles into a 32-bit frame buffer on the CPU. rasterise_mesh turns the mesh's
 * clip rectangle into pixels and passes each index triple to rasterise_triangle, which
 * interpolates colour and texture coordinates per pixel, samples the texture and blends the
 * result. Colours stay premultiplied by opacity throughout, so vertices and textures both have to
 * arrive that way. Triangles are painted in index order without a depth test, so later ones cover
 * earlier ones.
 */
#include "host/support/soft_raster.h"

#include <algorithm>
#include <cmath>

#include "base/saturate.h"

namespace tarvo {
namespace {

struct Rgba {
  float r, g, b, a;
};

// Texels hold red in the low byte and opacity in the high one, unlike frame buffer pixels, which
// hold red at bits 16 to 23.
Rgba unpack(uint32_t t) {
  return {float(t & 0xFF), float((t >> 8) & 0xFF), float((t >> 16) & 0xFF), float(t >> 24)};
}

Rgba lerp(const Rgba& p, const Rgba& q, float f) {
  return {p.r + (q.r - p.r) * f, p.g + (q.g - p.g) * f, p.b + (q.b - p.b) * f, p.a + (q.a - p.a) * f};
}

// Bilinear sample with clamped edges at texture coordinate (u, v).
Rgba sample(const SoftTexture& t, float u, float v) {
  // Needs a width and height of at least 1, or the subtraction would wrap; rasterise_mesh drops
  // empty textures beforehand.
  const float max_x = float(t.width - 1), max_y = float(t.height - 1);
  // Texel centres lie at half positions, hence the 0.5: u = 0.5 in a texture 4 wide gives x = 1.5,
  // an even mix of texels 1 and 2.
  const float x = std::clamp(u * float(t.width) - 0.5f, 0.0f, max_x);
  const float y = std::clamp(v * float(t.height) - 0.5f, 0.0f, max_y);
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  const uint32_t x0 = saturating_cast<uint32_t>(fx0), y0 = saturating_cast<uint32_t>(fy0);
  // On the last column or row the neighbour is the texel itself, which keeps the read inside the
  // texture.
  const uint32_t x1 = std::min(x0 + 1, t.width - 1), y1 = std::min(y0 + 1, t.height - 1);
  auto texel = [&](uint32_t tx, uint32_t ty) { return unpack(t.pixels[size_t{ty} * t.width + tx]); };
  const Rgba top = lerp(texel(x0, y0), texel(x1, y0), x - fx0);
  const Rgba bottom = lerp(texel(x0, y1), texel(x1, y1), x - fx0);
  return lerp(top, bottom, y - fy0);
}

// Blends a premultiplied source over the pixel; a source whose opacity is
// 0.5 or less (out of 255) leaves it.
void blend(uint32_t& dst, const Rgba& src) {
  if (src.a <= 0.5f) return;
  // The source already carries its opacity, so only the destination is scaled: s = 100, a = 128
  // over d = 200 gives about 199.6.
  const float k = 1.0f - src.a / 255.0f;
  auto channel = [&](float s, uint32_t shift) {
    const float d = float((dst >> shift) & 0xFF);
    return saturating_cast<uint32_t>(std::min(255.0f, s + k * d));
  };
  dst = channel(src.r, 16) << 16 | channel(src.g, 8) << 8 | channel(src.b, 0);
}

struct PixelRect {
  uint32_t x0, y0, x1, y1;  // exclusive ends
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Rounds outwards, so partly covered pixels stay in: 3 to 5 points at ppp 1.5 becomes pixels 4 to
// 7. Capping the ends at the frame size is what keeps the later pixel writes within the buffer.
PixelRect clip_rect(const FrameBuffer& fb, const SoftMesh& m, float ppp) {
  return {saturating_cast<uint32_t>(std::max(0.0f, std::floor(m.clip_min_x * ppp))),
          saturating_cast<uint32_t>(std::max(0.0f, std::floor(m.clip_min_y * ppp))),
          std::min(fb.width, saturating_cast<uint32_t>(std::ceil(m.clip_max_x * ppp))),
          std::min(fb.height, saturating_cast<uint32_t>(std::ceil(m.clip_max_y * ppp)))};
}

void rasterise_triangle(FrameBuffer& fb, const PixelRect& clip, const SoftVertex* v[3], const SoftTexture* tex,
                        float ppp) {
  const float x0 = v[0]->x * ppp, y0 = v[0]->y * ppp;
  const float x1 = v[1]->x * ppp, y1 = v[1]->y * ppp;
  const float x2 = v[2]->x * ppp, y2 = v[2]->y * ppp;
  // Twice the signed area. Its sign follows the winding and cancels when the weights are divided
  // by it, so both windings are drawn.
  const float area = (y2 - y0) * (x1 - x0) - (y1 - y0) * (x2 - x0);
  // A triangle collapsed to a line or point covers nothing and would make the weights divide by
  // almost zero.
  if (std::fabs(area) < 1e-6f) return;

  const PixelRect box{
      std::max(clip.x0, saturating_cast<uint32_t>(std::floor(std::min({x0, x1, x2})))),
      std::max(clip.y0, saturating_cast<uint32_t>(std::floor(std::min({y0, y1, y2})))),
      std::min(clip.x1, saturating_cast<uint32_t>(std::ceil(std::max({x0, x1, x2})))),
      std::min(clip.y1, saturating_cast<uint32_t>(std::ceil(std::max({y0, y1, y2})))),
  };
  if (box.empty()) return;

  for (uint32_t py = box.y0; py < box.y1; ++py) {
    for (uint32_t px = box.x0; px < box.x1; ++px) {
      // Coverage is decided at the pixel's centre. For corners (0,0), (4,0), (0,4) the area is 16,
      // and pixel (0,0) gets weights 0.75, 0.125 and 0.125.
      const float cx = float(px) + 0.5f, cy = float(py) + 0.5f;
      // Each weight is the edge function of the opposite edge over the area.
      const float w0 = ((x2 - x1) * (cy - y1) - (y2 - y1) * (cx - x1)) / area;
      const float w1 = ((x0 - x2) * (cy - y2) - (y0 - y2) * (cx - x2)) / area;
      const float w2 = 1.0f - w0 - w1;
      if (w0 < 0 || w1 < 0 || w2 < 0) continue;

      Rgba c{w0 * v[0]->r + w1 * v[1]->r + w2 * v[2]->r, w0 * v[0]->g + w1 * v[1]->g + w2 * v[2]->g,
             w0 * v[0]->b + w1 * v[1]->b + w2 * v[2]->b, w0 * v[0]->a + w1 * v[1]->a + w2 * v[2]->a};
      if (tex) {
        const Rgba s = sample(*tex, w0 * v[0]->u + w1 * v[1]->u + w2 * v[2]->u,
                              w0 * v[0]->v + w1 * v[1]->v + w2 * v[2]->v);
        // Both factors are premultiplied, so their product is too; dividing by 255 brings it back
        // to the 0 to 255 range.
        c = {c.r * s.r / 255.0f, c.g * s.g / 255.0f, c.b * s.b / 255.0f, c.a * s.a / 255.0f};
      }
      blend(fb.pixels[size_t{py} * fb.width + px], c);
    }
  }
}

}  // namespace

// An unchanged size keeps the pixels as they are; any other size sets them all to 0.
void FrameBuffer::resize(uint32_t w, uint32_t h) {
  if (w == width && h == height) return;
  width = w;
  height = h;
  pixels.assign(size_t{w} * h, 0);
}

void FrameBuffer::clear(uint32_t rgb) { std::fill(pixels.begin(), pixels.end(), rgb); }

SoftTexture colour_texture(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  SoftTexture t{width, height, std::vector<uint32_t>(size_t{width} * height)};
  // Stops at the last whole four-byte pixel; texels that short input does not reach stay 0, fully
  // transparent.
  for (size_t i = 0; i < t.pixels.size() && i * 4 + 3 < rgba.size(); ++i) {
    const uint32_t a = rgba[i * 4 + 3];
    auto pm = [a](uint32_t c) { return static_cast<uint8_t>((c * a + 127) / 255); };
    t.pixels[i] = pack_rgba(pm(rgba[i * 4]), pm(rgba[i * 4 + 1]), pm(rgba[i * 4 + 2]), static_cast<uint8_t>(a));
  }
  return t;
}

SoftTexture coverage_texture(uint32_t width, uint32_t height, std::span<const uint8_t> coverage) {
  SoftTexture t{width, height, std::vector<uint32_t>(size_t{width} * height)};
  for (size_t i = 0; i < t.pixels.size() && i < coverage.size(); ++i) {
    const float c = float(coverage[i]) / 255.0f;
    // The exponent lifts partial coverage, so thin glyph edges look stronger: 64 becomes 119,
    // while 0 and 255 stay put. The same value in all four channels is premultiplied white, which
    // the vertex colour then tints.
    const auto v = static_cast<uint8_t>(std::clamp(std::pow(c, 0.55f) * 255.0f + 0.5f, 0.0f, 255.0f));
    t.pixels[i] = pack_rgba(v, v, v, v);
  }
  return t;
}

void SoftTextureStore::update(SoftTextureId id, uint32_t x, uint32_t y, const SoftTexture& patch) {
  auto it = textures_.find(id);
  if (it == textures_.end()) return;
  SoftTexture& t = it->second;
  for (uint32_t j = 0; j < patch.height; ++j) {
    for (uint32_t i = 0; i < patch.width; ++i) {
      // Summed in 64 bits so a large offset cannot wrap back into the texture; patch texels beyond
      // its edges are skipped.
      const uint64_t tx = uint64_t{x} + i, ty = uint64_t{y} + j;
      if (tx >= t.width || ty >= t.height) continue;
      t.pixels[ty * t.width + tx] = patch.pixels[size_t{j} * patch.width + i];
    }
  }
}

const SoftTexture* SoftTextureStore::find(SoftTextureId id) const {
  auto it = textures_.find(id);
  return it == textures_.end() ? nullptr : &it->second;
}

// Every index must be below the vertex count, as none is checked here. One or two indices left
// after the last full triple are ignored.
void rasterise_mesh(FrameBuffer& fb, const SoftMesh& mesh, const SoftTexture* texture, float ppp) {
  const PixelRect clip = clip_rect(fb, mesh, ppp);
  if (clip.empty() || mesh.indices.size() < 3) return;
  // A missing or empty texture counts as opaque white: no sampling at all.
  if (texture && (texture->width == 0 || texture->height == 0)) texture = nullptr;
  for (size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
    const SoftVertex* v[3] = {&mesh.vertices[mesh.indices[i]], &mesh.vertices[mesh.indices[i + 1]],
                              &mesh.vertices[mesh.indices[i + 2]]};
    rasterise_triangle(fb, clip, v, texture, ppp);
  }
}

}  // namespace tarvo
