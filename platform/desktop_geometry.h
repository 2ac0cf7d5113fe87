#pragma once
// Rectangles and frames as plain values, shared by whoever produces a
// captured image (the capture back ends) and whoever consumes it (the tile
// and H.264 paths) without either knowing the other.
#include <cstdint>
#include <span>
#include <vector>

namespace tarvo {

// A rectangle in the pixels of the image it refers to; w or h may be 0 (an
// empty rectangle).
struct DirtyRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  bool operator==(const DirtyRect&) const = default;
};

// The changed part of an image: rectangles that may overlap and are not
// clamped to the image.
using DirtyRegion = std::vector<DirtyRect>;

// A read-only view of an RGBA frame: pixels in byte order R, G, B, A, rows
// top to bottom, `stride` bytes from one row to the next (at least width x 4).
// Only bytes 0..2 of a pixel are ever read. `pixels` must hold the whole
// frame (stride x (height - 1) + width x 4 bytes at least); consumers refuse
// a view that does not.
struct FrameView {
  std::span<const uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
};

// A view of a tightly packed RGBA image (stride = width x 4).
inline FrameView packed_frame(std::span<const uint8_t> pixels, uint32_t width, uint32_t height) {
  return FrameView{pixels, width, height, width * 4};
}

// What a capture step changed in the frame it hands on.
enum class FrameUpdate {
  None,    // nothing new: the frame is the one handed on last time
  Region,  // the rectangles of `region` were refreshed
  All,     // a whole new image: any pixel may have changed
};

// One capture as its consumers see it. `restarted`: the source started over
// (a new back end or monitor), so nothing a consumer kept of earlier frames
// can be trusted: it must pass the whole frame on.
struct CapturedFrame {
  FrameView frame;
  FrameUpdate update = FrameUpdate::None;
  std::span<const DirtyRect> region;  // FrameUpdate::Region only
  bool restarted = false;
};

}  // namespace tarvo
