#pragma once
// The software window's renderer: the toolkit's tessellated triangles drawn
// by the CPU into a 32-bit frame buffer, with textures kept in a store of
// our own. Pure code: no window, no toolkit state.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace tarvo {

// Pixels R << 16 | G << 8 | B with the top byte 0, rows top to bottom: the
// layout a window takes as it is (platform/window_blit.h).
struct FrameBuffer {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;

  // Reallocates (zero-filled) only when the size changes.
  void resize(uint32_t w, uint32_t h);
  void clear(uint32_t rgb);
  uint32_t at(uint32_t x, uint32_t y) const { return pixels[size_t{y} * width + x]; }
};

// A texel: the bytes R, G, B, A in that order in memory, with R, G and B
// already multiplied by A.
struct SoftTexture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
};

inline constexpr uint32_t pack_rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return uint32_t{r} | uint32_t{g} << 8 | uint32_t{b} << 16 | uint32_t{a} << 24;
}

// A texture from unmultiplied 8-bit RGBA bytes (the logo).
SoftTexture colour_texture(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);
// A texture from one coverage byte per pixel (the font atlas): coverage c
// becomes v = c^0.55 x 255 + 0.5 in all four channels, which keeps small
// text as legible as the GPU painters' filtered text.
SoftTexture coverage_texture(uint32_t width, uint32_t height, std::span<const uint8_t> coverage);

using SoftTextureId = uint64_t;

class SoftTextureStore {
 public:
  void put(SoftTextureId id, SoftTexture texture) { textures_[id] = std::move(texture); }
  // Copies `patch` into the texture at (x, y), skipping what falls outside;
  // ignored when there is no texture under `id`.
  void update(SoftTextureId id, uint32_t x, uint32_t y, const SoftTexture& patch);
  void remove(SoftTextureId id) { textures_.erase(id); }
  const SoftTexture* find(SoftTextureId id) const;

 private:
  std::map<SoftTextureId, SoftTexture> textures_;
};

struct SoftVertex {
  float x = 0, y = 0;  // points
  float u = 0, v = 0;  // 0..1 across the texture
  uint8_t r = 0, g = 0, b = 0, a = 0;  // R, G, B premultiplied by A
};

struct SoftMesh {
  float clip_min_x = 0, clip_min_y = 0, clip_max_x = 0, clip_max_y = 0;  // points
  SoftTextureId texture = 0;
  std::vector<uint32_t> indices;  // every one below vertices.size()
  std::vector<SoftVertex> vertices;
};

// Draws the mesh's triangles over `fb` (premultiplied source-over) at
// `ppp` pixels per point. A missing or empty texture samples opaque white.
void rasterise_mesh(FrameBuffer& fb, const SoftMesh& mesh, const SoftTexture* texture, float ppp);

}  // namespace tarvo
