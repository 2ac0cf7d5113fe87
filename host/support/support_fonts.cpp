#include "host/support/support_fonts.h"

#include <imgui.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/utf8.h"
#include "host/support/embedded_assets.h"

namespace tarvo {
namespace {

// Latin-1, the punctuation the window's texts use (dashes, typographic
// quotes, bullet, ellipsis), the status dot, the check mark and the
// replacement character.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x25CF, 0x25CF,
                                0x2713, 0x2713, 0xFFFD, 0xFFFD, 0};

// Characters above U+FFFF and the private-use code points of their glyphs.
struct CustomGlyph {
  char32_t character;
  ImWchar stand_in;
};
constexpr std::array<CustomGlyph, 1> kCustomGlyphs = {{{U'\U0001F4CB', 0xE000}}};  // clipboard

// The clipboard sign in a box of `w` x `h` pixels: a board with rounded
// corners drawn as an outline, the clip on its top edge, and two text lines.
float clipboard_coverage_at(float x, float y, float w, float h) {
  const float t = std::max(1.2f, w / 9.0f);  // stroke width
  auto in_rect = [](float px, float py, float x0, float y0, float x1, float y1) {
    return px >= x0 && px <= x1 && py >= y0 && py <= y1;
  };
  const float bx0 = 0.5f, by0 = h * 0.14f, bx1 = w - 0.5f, by1 = h - 0.5f;
  const bool board = in_rect(x, y, bx0, by0, bx1, by1) && !in_rect(x, y, bx0 + t, by0 + t, bx1 - t, by1 - t);
  const bool clip = in_rect(x, y, w * 0.3f, 0.0f, w * 0.7f, by0 + t * 1.2f);
  const bool line1 = in_rect(x, y, w * 0.28f, h * 0.45f, w * 0.72f, h * 0.45f + t * 0.9f);
  const bool line2 = in_rect(x, y, w * 0.28f, h * 0.68f, w * 0.6f, h * 0.68f + t * 0.9f);
  return board || clip || line1 || line2 ? 1.0f : 0.0f;
}

void paint_clipboard_glyph(uint8_t* atlas, int atlas_width, const ImFontAtlasCustomRect& r) {
  constexpr int kSamples = 4;
  for (int j = 0; j < r.Height; ++j) {
    for (int i = 0; i < r.Width; ++i) {
      float sum = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx)
          sum += clipboard_coverage_at(i + (sx + 0.5f) / kSamples, j + (sy + 0.5f) / kSamples,
                                       static_cast<float>(r.Width), static_cast<float>(r.Height));
      atlas[(r.Y + j) * atlas_width + (r.X + i)] =
          static_cast<uint8_t>(std::lround(255.0f * sum / (kSamples * kSamples)));
    }
  }
}

ImFont* add_font(ImGuiIO& io, std::span<const uint8_t> ttf, float size) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // the bytes live in the executable
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  return io.Fonts->AddFontFromMemoryTTF(const_cast<uint8_t*>(ttf.data()), static_cast<int>(ttf.size()), size,
                                        &cfg, kGlyphRanges);
}

// Reserves a custom glyph of `font` for every stand-in code point; returns
// the atlas rectangle ids.
std::vector<int> reserve_custom_glyphs(ImFontAtlas& atlas, ImFont* font, float size) {
  std::vector<int> ids;
  const int h = static_cast<int>(std::lround(size * 0.85f));
  const int w = static_cast<int>(std::lround(h * 0.78f));
  for (const auto& g : kCustomGlyphs) {
    ids.push_back(atlas.AddCustomRectFontGlyph(font, g.stand_in, w, h, static_cast<float>(w) + size * 0.2f,
                                               ImVec2(size * 0.05f, std::floor((size - h) * 0.5f) + 1.0f)));
  }
  return ids;
}

}  // namespace

SupportFonts load_support_fonts(ImGuiIO& io) {
  ImFontAtlas& atlas = *io.Fonts;
  atlas.Clear();
  SupportFonts f;
  f.body = add_font(io, sans_font_ttf(), kBodyTextSize);
  f.strong = add_font(io, sans_bold_font_ttf(), kBodyTextSize);
  f.title = add_font(io, sans_bold_font_ttf(), 18.0f);
  f.subtitle = add_font(io, sans_font_ttf(), 13.0f);
  f.caption = add_font(io, sans_bold_font_ttf(), 12.0f);
  f.button = add_font(io, sans_font_ttf(), 15.0f);
  f.id = add_font(io, mono_bold_font_ttf(), 34.0f);
  f.code = add_font(io, mono_bold_font_ttf(), 30.0f);
  io.FontDefault = f.body;

  std::vector<int> rects = reserve_custom_glyphs(atlas, f.body, kBodyTextSize);
  for (int id : reserve_custom_glyphs(atlas, f.button, 15.0f)) rects.push_back(id);
  atlas.Build();

  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  for (int id : rects) paint_clipboard_glyph(pixels, width, *atlas.GetCustomRectByIndex(id));
  return f;
}

std::string displayable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Only four-byte sequences can lie above U+FFFF.
    if ((b & 0xF8) == 0xF0 && i + 4 <= text.size()) {
      const char32_t c = (char32_t(b & 0x07) << 18) | (char32_t(text[i + 1] & 0x3F) << 12) |
                         (char32_t(text[i + 2] & 0x3F) << 6) | char32_t(text[i + 3] & 0x3F);
      bool replaced = false;
      for (const auto& g : kCustomGlyphs) {
        if (g.character == c) {
          utf8_append(out, g.stand_in);
          replaced = true;
        }
      }
      if (!replaced) out.append(text.substr(i, 4));
      i += 4;
      continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

}  // namespace tarvo
