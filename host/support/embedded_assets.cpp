#include "host/support/embedded_assets.h"

// Each file is pulled into read-only data by the assembler, so no build step
// has to turn it into source text first. TARVO_SUPPORT_ASSETS is the absolute
// path of the assets folder beside this file.
#define TARVO_EMBED(sym, file)                                      \
  asm(".section .rodata\n"                                          \
      ".balign 16\n"                                                \
      ".global " #sym "_begin\n" #sym "_begin:\n"                   \
      ".incbin \"" TARVO_SUPPORT_ASSETS "/" file "\"\n"             \
      ".global " #sym "_end\n" #sym "_end:\n"                       \
      ".previous\n");                                               \
  extern "C" const uint8_t sym##_begin[];                           \
  extern "C" const uint8_t sym##_end[];

TARVO_EMBED(tarvo_logo_png, "logo.png")
TARVO_EMBED(tarvo_icon_png, "icon.png")
TARVO_EMBED(tarvo_sans_ttf, "DejaVuSans.ttf")
TARVO_EMBED(tarvo_sans_bold_ttf, "DejaVuSans-Bold.ttf")
TARVO_EMBED(tarvo_mono_bold_ttf, "DejaVuSansMono-Bold.ttf")

namespace tarvo {
namespace {
std::span<const uint8_t> between(const uint8_t* begin, const uint8_t* end) {
  return {begin, static_cast<size_t>(end - begin)};
}
}  // namespace

std::span<const uint8_t> support_logo_png() { return between(tarvo_logo_png_begin, tarvo_logo_png_end); }
std::span<const uint8_t> support_icon_png() { return between(tarvo_icon_png_begin, tarvo_icon_png_end); }
std::span<const uint8_t> sans_font_ttf() { return between(tarvo_sans_ttf_begin, tarvo_sans_ttf_end); }
std::span<const uint8_t> sans_bold_font_ttf() {
  return between(tarvo_sans_bold_ttf_begin, tarvo_sans_bold_ttf_end);
}
std::span<const uint8_t> mono_bold_font_ttf() {
  return between(tarvo_mono_bold_ttf_begin, tarvo_mono_bold_ttf_end);
}

}  // namespace tarvo
