#pragma once
// The screen as the viewer rebuilds it from the `video` channel's JPEG
// tiles: each tile is painted where it belongs, later tiles over earlier
// ones, and a frame of another size starts the picture afresh.
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "platform/png.h"
#include "proto/video_msg.h"

namespace tarvo::demo {

class ReceivedPicture {
 public:
  // Paints one tile; an error when its JPEG does not decode or it does not
  // lie inside its frame.
  Status paint(const VideoMsg::Tile& tile);

  // Every cell of the 128 x 128 grid has been painted at least once.
  bool complete() const;
  const RgbaBitmap& bitmap() const { return bitmap_; }

 private:
  void start_frame(uint32_t width, uint32_t height);
  void mark_cells(const VideoMsg::Tile& tile);

  RgbaBitmap bitmap_;
  uint32_t columns_ = 0;
  std::vector<bool> painted_;  // one flag per grid cell, row by row
};

// Mean absolute difference of the colour channels of two pictures of the
// same size (0 identical, 255 opposite); an error for different sizes.
Result<double> mean_difference(const RgbaBitmap& a, const RgbaBitmap& b);

}  // namespace tarvo::demo
