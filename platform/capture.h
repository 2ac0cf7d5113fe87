#pragma once
// Screen capture back ends.
//
// 1. A small model of the Direct3D 11 / DXGI objects that Desktop
//    Duplication is driven through: the graphics library and its device
//    creation, adapters and their outputs, the output duplication that
//    hands out desktop frames (with changed and moved rectangles and the
//    pointer's position and shape), and the CPU-readable staging copy of a
//    frame. Every call reports the HRESULT that the Windows call would, so
//    the capturer's recovery logic (rebuild on access lost, GDI fall-back)
//    runs unchanged on any implementation. Objects are released by dropping
//    the last reference. A call may report success with an empty object
//    (a null pointer), as a COM call can; the caller decides what it means.
//
//    Here (platform/x11/screen_capture.cpp) the model is served by the X server: outputs are
//    the RandR monitors of the monitor source, frames come through MIT-SHM
//    (XShmGetImage, plain XGetImage when shared memory is refused),
//    changed rectangles from DAMAGE, the pointer shape from XFIXES and its
//    position from XQueryPointer. tests/fakes/fake_capture.h scripts every call.
//
// 2. The GDI-like whole-monitor capture of the monitor source (MIT-SHM here,
//    XGetImage where shared memory is refused).
//
// Pixel layouts: a mapped staging texture holds B, G, R, A (A undefined)
// per pixel with the row pitch it reports, as DXGI_FORMAT_B8G8R8A8_UNORM;
// the whole-monitor capture delivers R, G, B, A rows of exactly width x 4
// bytes.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/monitors.h"
#include "platform/system_error.h"

namespace tarvo {

// ---- constants of the Windows interfaces that the model keeps

namespace gfx {
inline constexpr uint32_t kDriverTypeUnknown = 0;   // D3D_DRIVER_TYPE_UNKNOWN
inline constexpr uint32_t kDriverTypeHardware = 1;  // D3D_DRIVER_TYPE_HARDWARE
inline constexpr uint32_t kCreateDeviceBgraSupport = 0x20;
inline constexpr uint32_t kSdkVersion = 7;
inline constexpr uint32_t kLoadLibrarySearchSystem32 = 0x800;

// DXGI_MODE_ROTATION
inline constexpr uint32_t kRotationUnspecified = 0;
inline constexpr uint32_t kRotationIdentity = 1;
inline constexpr uint32_t kRotation90 = 2;
inline constexpr uint32_t kRotation180 = 3;
inline constexpr uint32_t kRotation270 = 4;

inline constexpr uint32_t kFormatB8G8R8A8Unorm = 87;
inline constexpr uint32_t kUsageDefault = 0;
inline constexpr uint32_t kUsageStaging = 3;
inline constexpr uint32_t kBindShaderResource = 0x8;
inline constexpr uint32_t kBindRenderTarget = 0x20;
inline constexpr uint32_t kCpuAccessRead = 0x20000;
inline constexpr uint32_t kMapRead = 1;

// DXGI_OUTDUPL_POINTER_SHAPE_TYPE
inline constexpr uint32_t kPointerMonochrome = 1;
inline constexpr uint32_t kPointerColor = 2;
inline constexpr uint32_t kPointerMaskedColor = 4;

// Byte sizes of the metadata records.
inline constexpr uint32_t kMoveRectBytes = 24;   // DXGI_OUTDUPL_MOVE_RECT
inline constexpr uint32_t kDirtyRectBytes = 16;  // RECT
}  // namespace gfx

// A RECT: right and bottom exclusive.
struct RectL {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const RectL&) const = default;
};

// DXGI_OUTDUPL_MOVE_RECT.
struct MoveRect {
  int32_t source_x = 0;
  int32_t source_y = 0;
  RectL destination;
  bool operator==(const MoveRect&) const = default;
};

// Metadata records in their Windows byte layout (little-endian 32-bit
// fields), as GetFrameMoveRects / GetFrameDirtyRects fill the buffer.
void write_move_rect(uint8_t* out, const MoveRect& m);
void write_dirty_rect(uint8_t* out, const RectL& r);
MoveRect read_move_rect(const uint8_t* in);
RectL read_dirty_rect(const uint8_t* in);

// DXGI_OUTPUT_DESC.
struct OutputDesc {
  std::string device_name;
  RectL desktop_coordinates;
  bool attached_to_desktop = false;
  uint32_t rotation = gfx::kRotationUnspecified;
};

// DXGI_OUTDUPL_DESC.ModeDesc.
struct DuplicationDesc {
  uint32_t width = 0;
  uint32_t height = 0;
};

// DXGI_OUTDUPL_FRAME_INFO.
struct FrameInfo {
  int64_t last_present_time = 0;       // 0: no new desktop image
  int64_t last_mouse_update_time = 0;  // 0: no pointer update
  // Top-left corner of the pointer shape in the output's desktop pixels
  // (the hot spot is Position + HotSpot), and whether the pointer is shown
  // on this output.
  int32_t pointer_x = 0;
  int32_t pointer_y = 0;
  bool pointer_visible = false;
  uint32_t total_metadata_buffer_size = 0;
  uint32_t pointer_shape_buffer_size = 0;  // 0: the shape did not change
};

// DXGI_OUTDUPL_POINTER_SHAPE_INFO.
struct PointerShapeInfo {
  uint32_t type = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;
  int32_t hot_x = 0;
  int32_t hot_y = 0;
};

struct PointerShapeResult {
  uint32_t bytes = 0;  // bytes written into the buffer
  PointerShapeInfo info;
};

// D3D11_TEXTURE2D_DESC.
struct TextureDesc {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mip_levels = 1;
  uint32_t array_size = 1;
  uint32_t format = gfx::kFormatB8G8R8A8Unorm;
  uint32_t sample_count = 1;
  uint32_t sample_quality = 0;
  uint32_t usage = gfx::kUsageDefault;
  uint32_t bind_flags = 0;
  uint32_t cpu_access_flags = 0;
  uint32_t misc_flags = 0;
};

// D3D11_MAPPED_SUBRESOURCE, with the number of readable bytes: nothing at
// or beyond data + size may be read.
struct MappedTexture {
  const uint8_t* data = nullptr;
  uint32_t row_pitch = 0;
  size_t size = 0;
};

class GfxDevice;
class GfxContext;
class GfxTexture;
class DxgiAdapter;
class DxgiFactory;
class DxgiOutput;
class DxgiOutput1;
class DxgiDevice;
class OutputDuplication;
class DesktopResource;

// ID3D11Texture2D.
class GfxTexture {
 public:
  virtual ~GfxTexture() = default;
  virtual TextureDesc get_desc() = 0;
};

// ID3D11DeviceContext: the copy of a whole texture and the CPU mapping of a
// staging texture.
class GfxContext {
 public:
  virtual ~GfxContext() = default;
  virtual void copy_resource(GfxTexture& destination, GfxTexture& source) = 0;
  virtual HrResult<MappedTexture> map(GfxTexture& texture, uint32_t subresource, uint32_t map_type,
                                      uint32_t flags) = 0;
  virtual void unmap(GfxTexture& texture, uint32_t subresource) = 0;
};

// ID3D11Device.
class GfxDevice {
 public:
  virtual ~GfxDevice() = default;
  // QueryInterface for IDXGIDevice.
  virtual HrResult<std::shared_ptr<DxgiDevice>> query_dxgi_device() = 0;
  // CreateTexture2D without initial data.
  virtual HrResult<std::shared_ptr<GfxTexture>> create_texture2d(const TextureDesc& desc) = 0;
};

// IDXGIDevice.
class DxgiDevice {
 public:
  virtual ~DxgiDevice() = default;
  virtual HrResult<std::shared_ptr<DxgiAdapter>> get_adapter() = 0;
};

// IDXGIAdapter1.
class DxgiAdapter {
 public:
  virtual ~DxgiAdapter() = default;
  // GetParent for IDXGIFactory1.
  virtual HrResult<std::shared_ptr<DxgiFactory>> get_parent_factory() = 0;
  // EnumOutputs: kDxgiNotFound past the last output.
  virtual HrResult<std::shared_ptr<DxgiOutput>> enum_outputs(uint32_t index) = 0;
};

// IDXGIFactory1.
class DxgiFactory {
 public:
  virtual ~DxgiFactory() = default;
  // EnumAdapters1: kDxgiNotFound past the last adapter.
  virtual HrResult<std::shared_ptr<DxgiAdapter>> enum_adapters1(uint32_t index) = 0;
};

// IDXGIOutput.
class DxgiOutput {
 public:
  virtual ~DxgiOutput() = default;
  virtual HrResult<OutputDesc> get_desc() = 0;
  // QueryInterface for IDXGIOutput1.
  virtual HrResult<std::shared_ptr<DxgiOutput1>> query_output1() = 0;
};

// IDXGIOutput1.
class DxgiOutput1 {
 public:
  virtual ~DxgiOutput1() = default;
  virtual HrResult<std::shared_ptr<OutputDuplication>> duplicate_output(GfxDevice& device) = 0;
};

// IDXGIResource of an acquired frame.
class DesktopResource {
 public:
  virtual ~DesktopResource() = default;
  // QueryInterface for ID3D11Texture2D.
  virtual HrResult<std::shared_ptr<GfxTexture>> query_texture2d() = 0;
};

struct AcquiredFrame {
  FrameInfo info;
  std::shared_ptr<DesktopResource> resource;  // may be empty
};

// IDXGIOutputDuplication. One frame at a time: a frame acquired must be
// released before the next one is acquired (kDxgiInvalidCall otherwise);
// the metadata and the pointer shape are those of the frame held.
class OutputDuplication {
 public:
  virtual ~OutputDuplication() = default;
  virtual DuplicationDesc get_desc() = 0;
  // kDxgiWaitTimeout when nothing arrived within timeout_ms.
  virtual HrResult<AcquiredFrame> acquire_next_frame(uint32_t timeout_ms) = 0;
  // The records written, in bytes; kDxgiMoreData when the buffer is too small.
  virtual HrResult<uint32_t> get_frame_move_rects(std::span<uint8_t> buffer) = 0;
  virtual HrResult<uint32_t> get_frame_dirty_rects(std::span<uint8_t> buffer) = 0;
  virtual HrResult<PointerShapeResult> get_frame_pointer_shape(std::span<uint8_t> buffer) = 0;
  virtual HResult release_frame() = 0;
};

struct DeviceAndContext {
  std::shared_ptr<GfxDevice> device;    // may be empty on success
  std::shared_ptr<GfxContext> context;  // may be empty on success
};

// What d3d11.dll and its D3D11CreateDevice stand for.
class GraphicsSystem {
 public:
  virtual ~GraphicsSystem() = default;
  // LoadLibraryExW: 0 when loaded, else the last error (Win32).
  virtual uint32_t load_library(std::string_view name, uint32_t flags) = 0;
  // GetProcAddress in the loaded library: whether the entry point exists.
  virtual bool find_entry_point(std::string_view name) = 0;
  // D3D11CreateDevice on `adapter` (none: the default adapter).
  virtual HrResult<DeviceAndContext> create_device(const std::shared_ptr<DxgiAdapter>& adapter,
                                                   uint32_t driver_type, uint32_t flags,
                                                   uint32_t sdk_version) = 0;
};

// ---- whole-monitor capture

// An RGBA image: rows of exactly width x 4 bytes, R, G, B, A.
struct RgbaImage {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A part of a monitor, in the monitor's pixels.
struct CaptureRegion {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // The monitor at the size of its current mode (or `region` of it) into
  // `into`, whose buffer is reused when it already has that size: a caller
  // that keeps one image between captures allocates nothing per capture.
  // An error (the monitor source's text) when it cannot be read; `into` is then
  // unspecified.
  virtual Status gdi_capture_monitor(MonitorHandle monitor, RgbaImage& into,
                                     std::optional<CaptureRegion> region = std::nullopt) = 0;
};

}  // namespace tarvo
