#pragma once
// Scripted capture back ends for tests.
//
// FakeGraphicsSystem plays d3d11.dll and DXGI: adapters with outputs at
// given desktop coordinates and rotations, each output with a desktop image
// (B, G, R, A bytes at a row pitch) and a queue of scripted frame events
// that its duplications take in order (an empty queue is a wait time-out).
// Any call can be made to fail with an HRESULT, or to report success with
// an empty object, for a number of times (see FakeCall). Every object it
// hands out is counted while alive, so a test can check that nothing leaks
// on a failure path.
//
// FakeScreenGrabber plays the whole-monitor capture over a monitor source: each
// capture is an image of the monitor's current size filled with a value
// that changes from one capture to the next.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.h"

namespace tarvo {

// Calls that can be made to fail. For the calls that hand back an object, an
// HRESULT of 0 makes them report success with no object.
namespace fake_call {
inline constexpr const char* kCreateDevice = "D3D11CreateDevice";
inline constexpr const char* kCreateDeviceContext = "D3D11CreateDevice(context)";  // 0: success without a context
inline constexpr const char* kQueryDxgiDevice = "QueryInterface(IDXGIDevice)";
inline constexpr const char* kGetAdapter = "GetAdapter";
inline constexpr const char* kGetParent = "GetParent";
inline constexpr const char* kEnumAdapters = "EnumAdapters1";
inline constexpr const char* kEnumOutputs = "EnumOutputs";
inline constexpr const char* kOutputGetDesc = "GetDesc";
inline constexpr const char* kQueryOutput1 = "QueryInterface(IDXGIOutput1)";
inline constexpr const char* kDuplicateOutput = "DuplicateOutput";
inline constexpr const char* kAcquireNextFrame = "AcquireNextFrame";
inline constexpr const char* kGetMoveRects = "GetFrameMoveRects";
inline constexpr const char* kGetDirtyRects = "GetFrameDirtyRects";
inline constexpr const char* kGetPointerShape = "GetFramePointerShape";
inline constexpr const char* kQueryTexture = "QueryInterface(ID3D11Texture2D)";
inline constexpr const char* kCreateTexture = "CreateTexture2D";
inline constexpr const char* kMap = "Map";
inline constexpr const char* kReleaseFrame = "ReleaseFrame";
}  // namespace fake_call

struct FakeOutput {
  std::string name;
  int32_t left = 0;
  int32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool attached = true;
  uint32_t rotation = gfx::kRotationIdentity;
  // The duplication's mode size when it differs from width x height.
  std::optional<uint32_t> mode_width = std::nullopt;
  std::optional<uint32_t> mode_height = std::nullopt;
  // The desktop texture's size when it differs from the mode.
  std::optional<uint32_t> texture_width = std::nullopt;
  std::optional<uint32_t> texture_height = std::nullopt;
  // Row pitch of the desktop image and of a mapped staging copy; 0 means
  // width x 4.
  uint32_t row_pitch = 0;
};

struct FakePointer {
  int32_t x = 0;
  int32_t y = 0;
  bool visible = true;
};

struct FakePointerShape {
  PointerShapeInfo info;
  std::vector<uint8_t> bytes;
  // PointerShapeBufferSize announced by the frame; none: bytes.size().
  std::optional<uint32_t> announced_size = std::nullopt;
  // The byte count GetFramePointerShape reports; none: bytes.size().
  // May be made larger than what was written (a lying driver).
  std::optional<uint32_t> reported_bytes = std::nullopt;
};

// A rectangle of the desktop image set to one B, G, R, A value before the
// frame is handed out.
struct FakePaint {
  RectL rect;
  std::array<uint8_t, 4> bgra{};
};

struct FakeFrame {
  bool present = true;   // LastPresentTime != 0
  bool resource = true;  // a desktop resource comes with the frame
  std::vector<MoveRect> moves;
  std::vector<RectL> dirty;
  std::vector<FakePaint> paints;
  std::optional<FakePointer> pointer = std::nullopt;  // LastMouseUpdateTime != 0
  std::optional<FakePointerShape> shape = std::nullopt;
  // TotalMetadataBufferSize when it differs from the records' size.
  std::optional<uint32_t> metadata_size = std::nullopt;
};

// One scripted AcquireNextFrame: a frame, or a failure (kDxgiWaitTimeout
// included).
struct FakeAcquire {
  HResult failure = hr::kOk;  // kOk: `frame` is delivered
  FakeFrame frame;
  static FakeAcquire fail(HResult h) { return FakeAcquire{h, {}}; }
  static FakeAcquire deliver(FakeFrame f) { return FakeAcquire{hr::kOk, std::move(f)}; }
};

class FakeGraphicsSystem final : public GraphicsSystem {
 public:
  // Adapters in enumeration order, each with its outputs; the default
  // adapter (a device created without one) is the first.
  explicit FakeGraphicsSystem(std::vector<std::vector<FakeOutput>> adapters = {});
  ~FakeGraphicsSystem() override;

  uint32_t load_library(std::string_view name, uint32_t flags) override;
  bool find_entry_point(std::string_view name) override;
  HrResult<DeviceAndContext> create_device(const std::shared_ptr<DxgiAdapter>& adapter, uint32_t driver_type,
                                           uint32_t flags, uint32_t sdk_version) override;

  // ---- script

  // The library load fails with this last error (0: loads); the entry
  // point is missing.
  void set_library(uint32_t load_error, bool has_entry_point = true);
  // The next `times` calls of `call` fail with `code` (times < 0: all of
  // them); 0 as the code: success without an object.
  void fail_call(const std::string& call, HResult code, int times = 1);
  void clear_failures();
  // Appends an event to the queue of the output named `output`.
  void push(const std::string& output, FakeAcquire event);
  void push_frames(const std::string& output, size_t count);
  // Replaces an output's description (rotation, position, ...), by name;
  // the desktop image is resized to match.
  void set_output(const FakeOutput& output);
  // Fills the whole desktop image of `output`.
  void fill(const std::string& output, std::array<uint8_t, 4> bgra);
  void paint(const std::string& output, const FakePaint& p);

  // ---- observation

  size_t calls(const std::string& call) const;
  size_t load_attempts() const;
  // The wait of every AcquireNextFrame, in order.
  std::vector<uint32_t> acquire_timeouts() const;
  size_t pending(const std::string& output) const;
  // Objects handed out and not yet released.
  size_t live_objects() const;
  // Duplications alive.
  size_t live_duplications() const;
  struct DeviceCall {
    bool with_adapter = false;
    uint32_t driver_type = 0;
    uint32_t flags = 0;
    uint32_t sdk_version = 0;
  };
  std::vector<DeviceCall> device_calls() const;
  // The desktop image bytes of an output (B, G, R, A at its row pitch).
  std::vector<uint8_t> desktop(const std::string& output) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class FakeScreenGrabber final : public ScreenGrabber {
 public:
  explicit FakeScreenGrabber(std::shared_ptr<MonitorSource> monitor_source);
  Status gdi_capture_monitor(MonitorHandle monitor, RgbaImage& into, std::optional<CaptureRegion> region) override;

  // The next `times` captures fail with `text` (times < 0: all of them).
  void fail(std::string text, int times = 1);
  size_t captures() const;
  std::vector<MonitorHandle> captured() const;
  // The value the pixels of capture number n (from 1) carry: R = n mod 256,
  // G = monitor handle mod 256, B = 0x5A, A = 255.
  static std::array<uint8_t, 4> pixel_of(size_t capture, MonitorHandle monitor);

 private:
  std::shared_ptr<MonitorSource> monitor_source_;
  mutable std::mutex mu_;
  std::string fail_text_;
  int fail_times_ = 0;
  std::vector<MonitorHandle> captured_;
};

}  // namespace tarvo
