/*
 * Each tile's JPEG is decoded to RGBA and copied row by row into one bitmap, while a grid of flags
 * beside it records which cells have been touched. A tile announcing another frame size resets
 * both together, so the flags describe the current bitmap. Completeness is read from the flags
 * alone, and the comparison of two pictures uses none of this state.
 */
#include "tools/session_demo/received_picture.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <memory>

namespace tarvo::demo {
namespace {

constexpr uint32_t kCell = 128;

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};

Result<RgbaBitmap> decode_jpeg(const Bytes& jpeg) {
  std::unique_ptr<void, TjDeleter> h(tjInitDecompress());
  if (!h) return fail("tjInitDecompress: no se pudo crear el decodificador JPEG");
  int w = 0, ht = 0, sub = 0, cs = 0;
  const auto size = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader3(h.get(), jpeg.data(), size, &w, &ht, &sub, &cs) != 0) {
    return fail(fmt::format("tjDecompressHeader3: {}", tjGetErrorStr2(h.get())));
  }
  RgbaBitmap out{static_cast<uint32_t>(w), static_cast<uint32_t>(ht), {}};
  // The pitch of 0 passed below means rows packed without padding, which is what this size allows
  // for.
  out.pixels.resize(rgba_size(out.width, out.height));
  if (tjDecompress2(h.get(), jpeg.data(), size, out.pixels.data(), w, 0, ht, TJPF_RGBA, 0) != 0) {
    return fail(fmt::format("tjDecompress2: {}", tjGetErrorStr2(h.get())));
  }
  return out;
}

}  // namespace

void ReceivedPicture::start_frame(uint32_t width, uint32_t height) {
  bitmap_ = RgbaBitmap{width, height, std::vector<uint8_t>(rgba_size(width, height), 0)};
  // Rounds up so that a partial cell at the edge has its own flag: a width of 1000 gives (1000 +
  // 127) / 128 = 8 columns.
  columns_ = (width + kCell - 1) / kCell;
  const uint32_t rows = (height + kCell - 1) / kCell;
  painted_.assign(static_cast<size_t>(columns_) * rows, false);
}

void ReceivedPicture::mark_cells(const VideoMsg::Tile& tile) {
  // Touching a cell is enough to mark it. The end is exclusive: x = 128 with w = 128 marks column
  // 1 only, since 2 * 128 < 256 is false. The tile must already be known to fit the frame, or the
  // index would leave the grid.
  for (uint32_t y = tile.y / kCell; y * kCell < uint32_t{tile.y} + tile.h; ++y) {
    for (uint32_t x = tile.x / kCell; x * kCell < uint32_t{tile.x} + tile.w; ++x) {
      painted_[static_cast<size_t>(y) * columns_ + x] = true;
    }
  }
}

Status ReceivedPicture::paint(const VideoMsg::Tile& tile) {
  if (tile.frame_w != bitmap_.width || tile.frame_h != bitmap_.height) start_frame(tile.frame_w, tile.frame_h);
  // Must come before the copy below, which writes at the tile's position with no bounds check of
  // its own.
  if (uint32_t{tile.x} + tile.w > bitmap_.width || uint32_t{tile.y} + tile.h > bitmap_.height) {
    return fail(fmt::format("tesela fuera de su fotograma: {}x{} en ({}, {}) de {}x{}", tile.w, tile.h, tile.x,
                            tile.y, tile.frame_w, tile.frame_h));
  }
  auto img = decode_jpeg(tile.jpeg);
  if (!img) return fail(img.error());
  // The JPEG's own size may differ from the tile's; the smaller of the two keeps the copy inside
  // both the decoded pixels and the tile's rectangle.
  const uint32_t w = std::min<uint32_t>(img->width, tile.w);
  const uint32_t h = std::min<uint32_t>(img->height, tile.h);
  for (uint32_t row = 0; row < h; ++row) {
    const uint8_t* src = img->pixels.data() + static_cast<size_t>(row) * img->width * 4;
    uint8_t* dst = bitmap_.pixels.data() + ((static_cast<size_t>(tile.y) + row) * bitmap_.width + tile.x) * 4;
    std::copy(src, src + static_cast<size_t>(w) * 4, dst);
  }
  mark_cells(tile);
  return ok();
}

bool ReceivedPicture::complete() const {
  // Before the first tile there are no flags, and the loop alone would answer true.
  if (painted_.empty()) return false;
  for (bool p : painted_) {
    if (!p) return false;
  }
  return true;
}

Result<double> mean_difference(const RgbaBitmap& a, const RgbaBitmap& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) {
    return fail(fmt::format("tamaños distintos: {}x{} y {}x{}", a.width, a.height, b.width, b.height));
  }
  uint64_t sum = 0;
  uint64_t n = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    if (i % 4 == 3) continue;  // opacity
    sum += static_cast<uint64_t>(std::abs(int{a.pixels[i]} - int{b.pixels[i]}));
    ++n;
  }
  // Two empty pictures give 0 instead of a division by zero. One pixel differing by 3, 6 and 0
  // gives 9 / 3 = 3.0.
  return n == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(n);
}

}  // namespace tarvo::demo
