#pragma once
// The Desktop Duplication back end of the capturer: its set-up on one
// monitor (device, output search by desktop position, duplication), the
// one-time load of the graphics library, and the acquisition of one frame,
// which keeps a persistent RGBA image of the desktop up to date by copying
// only the rectangles the system reports as changed, and tracks the
// pointer's position, visibility and shape.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/capture.h"
#include "platform/desktop_geometry.h"
#include "platform/monitors.h"
#include "proto/binary.h"

namespace tarvo {

// The one-time load of d3d11.dll and its D3D11CreateDevice entry point. The
// first caller loads; callers that arrive meanwhile wait for it; afterwards
// every caller gets the stored outcome, and a failed load is never tried
// again.
class D3d11Library {
 public:
  // ok, or the stored text: "d3d11.dll: {}" with the Windows error text of
  // the load's last error, or "sin D3D11CreateDevice".
  Status load(GraphicsSystem& system);

 private:
  std::once_flag once_;
  std::optional<std::string> error_;
};

// What a capturer captures through. Tests give fakes and a manual clock.
struct CaptureEnv {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<MonitorSource> monitor_source;
  std::shared_ptr<ScreenGrabber> grabber;
  std::shared_ptr<GraphicsSystem> graphics;
  std::shared_ptr<D3d11Library> d3d11;
  std::function<Clock::time_point()> now;
};

// The Desktop Duplication back end; dropping it releases every object it
// holds and frees its buffers.
struct DuplicationState {
  // Declared so that the duplication and the staging copy go before the
  // device they were made on.
  std::shared_ptr<GfxDevice> d3d_device;
  std::shared_ptr<GfxContext> d3d_context;
  std::shared_ptr<OutputDuplication> output_duplication;
  std::shared_ptr<GfxTexture> staging;  // created by the first frame copy
  uint32_t width = 0;                   // the duplication's mode size
  uint32_t height = 0;
  Bytes frame;         // RGBA, width x height x 4 bytes, A = 255 where copied
  Bytes metadata;      // move and dirty records; grows, never shrinks
  Bytes shape_buffer;  // the raw pointer shape; grows, never shrinks
  std::optional<Bytes> shape;  // RGBA of the last pointer shape
  uint32_t shape_w = 0;
  uint32_t shape_h = 0;
  int32_t hot_x = 0;
  int32_t hot_y = 0;
  int32_t cursor_x = 0;  // last pointer position, this output's pixels
  int32_t cursor_y = 0;
  bool cursor_visible = false;
  uint32_t pos_counter = 0;    // + 1 (wrapping) on each position or visibility change
  uint32_t shape_counter = 0;  // + 1 (wrapping) on each new shape
  bool has_frame = false;      // a first frame has been copied into `frame`

  DuplicationState() = default;
  DuplicationState(DuplicationState&&) = default;
  DuplicationState& operator=(DuplicationState&&) = default;
  DuplicationState(const DuplicationState&) = delete;
  DuplicationState& operator=(const DuplicationState&) = delete;
};

// D3D11CreateDevice on `adapter` (none: the default adapter with a hardware
// driver), after the one-time load. Errors: the load's stored text
// unchanged, "D3D11CreateDevice: {}", "D3D11CreateDevice devolvió nulo".
Result<DeviceAndContext> create_d3d11_device(CaptureEnv& env, const std::shared_ptr<DxgiAdapter>& adapter);

// Sets up a Desktop Duplication back end for `monitor`: finds the output
// attached to the desktop at the monitor's position, refuses a rotated one,
// duplicates it on a device of its own adapter. Every object obtained on the
// way and not kept is released, on failure too. A monitor whose position
// cannot be read is a failure (it must not be taken for the monitor at
// (0, 0)).
Result<DuplicationState> open_desktop_duplication(CaptureEnv& env, MonitorHandle monitor);

// Takes at most one frame: the changed rectangles, copied into `frame`, or
// none (nothing within the wait, only the pointer changed, or no rectangle
// listed). The pointer fields are brought up to date either way. Errors
// carry the failing call's HRESULT, as a code and in their texts:
// "AcquireNextFrame: {}",
// "GetFrameMoveRects: {}", "GetFrameDirtyRects: {}",
// "CreateTexture2D(staging): {}", "Map(staging): {}", or the bare text of a
// failed texture query. A desktop texture whose size is not the
// duplication's (the mode changed underneath) is reported as access lost,
// so the caller rebuilds the back end. Every acquired frame is released
// exactly once.
WinResult<std::optional<DirtyRegion>> ddup_acquire(DuplicationState& state, uint32_t timeout_ms);

// A pointer shape in the RGBA layout of frames.
struct PointerShapeRgba {
  Bytes rgba;  // width x height x 4
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PointerShapeRgba&) const = default;
};

// Converts a raw shape (`bytes`: exactly what the call returned) of one of
// the three types; none for another type, a zero width or pitch, a pitch
// too short for a row of the width (4 bytes per pixel for the colour types,
// one bit for monochrome), or fewer bytes than the rows need. Monochrome
// shapes are an AND mask and an XOR mask of height / 2 rows each and give
// width x (height / 2) pixels.
std::optional<PointerShapeRgba> convert_pointer_shape(const PointerShapeInfo& info, std::span<const uint8_t> bytes);

// The DirtyRect of a RECT: negative edges clipped to 0, an inverted
// rectangle is empty.
DirtyRect dirty_rect_of(const RectL& r);

}  // namespace tarvo
