#include "host/video/duplication_backend.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// The object of a call that hands one back: a failure is its code; a
// success without an object is the empty error (code 0), or E_POINTER for
// an interface query.
enum class Kind { Call, Query };
template <class T>
WinResult<std::shared_ptr<T>> take(HrResult<std::shared_ptr<T>> r, Kind kind = Kind::Call) {
  if (!r) return win_error(r.hr());
  if (!*r) return win_error(kind == Kind::Query ? hr::kEPointer : hr::kOk);
  return std::move(*r);
}

// The text of a set-up step's failure; the set-up falls back to GDI
// whatever the code, so only the text goes on.
template <class T>
Unexpected fail_with(const WinResult<T>& r) {
  return fail(r.error());
}

// Frames above this many pixels would overflow the 32-bit size arithmetic of
// the image.
constexpr uint64_t kMaxFramePixels = uint64_t{1} << 30;

}  // namespace

// ---------------------------------------------------------------- library and device

Status D3d11Library::load(GraphicsSystem& system) {
  std::call_once(once_, [&] {
    if (uint32_t err = system.load_library("d3d11.dll", gfx::kLoadLibrarySearchSystem32); err != 0) {
      error_ = fmt::format("d3d11.dll: {}", windows_error_text(hresult_from_win32(err)));
      return;
    }
    if (!system.find_entry_point("D3D11CreateDevice")) error_ = "sin D3D11CreateDevice";
  });
  if (error_) return fail(*error_);
  return ok();
}

Result<DeviceAndContext> create_d3d11_device(CaptureEnv& env, const std::shared_ptr<DxgiAdapter>& adapter) {
  if (auto s = env.d3d11->load(*env.graphics); !s) return fail(s.error());
  auto r = env.graphics->create_device(adapter, adapter ? gfx::kDriverTypeUnknown : gfx::kDriverTypeHardware,
                                       gfx::kCreateDeviceBgraSupport, gfx::kSdkVersion);
  if (!r) return fail(win_error("D3D11CreateDevice", r.hr()).error);
  if (!r->device || !r->context) return fail("D3D11CreateDevice devolvió nulo");
  return std::move(*r);
}

// ---------------------------------------------------------------- set-up

namespace {

struct DesktopOrigin {
  int32_t x = 0;
  int32_t y = 0;
};

// The monitor's origin, each coordinate from a reading of its own, as the
// system's calls give them; an unreadable one is a failure, never (0, 0).
Result<DesktopOrigin> monitor_origin(CaptureEnv& env, MonitorHandle monitor) {
  auto for_x = env.monitor_source->monitor_info(monitor);
  if (!for_x) return fail(Error("no se pudo leer la posición del monitor").caused_by(for_x.error().display()));
  auto for_y = env.monitor_source->monitor_info(monitor);
  if (!for_y) return fail(Error("no se pudo leer la posición del monitor").caused_by(for_y.error().display()));
  return DesktopOrigin{for_x->x, for_y->y};
}

// The DXGI factory is reached only through a first device; the device itself
// is not kept.
Result<std::shared_ptr<DxgiFactory>> reach_dxgi_factory(CaptureEnv& env) {
  auto first = create_d3d11_device(env, nullptr);
  if (!first) return fail(first.error());
  first->context.reset();
  auto dxgi_device = take(first->device->query_dxgi_device(), Kind::Query);
  if (!dxgi_device) return fail_with(dxgi_device);
  auto adapter = take((*dxgi_device)->get_adapter());
  if (!adapter) return fail_with(adapter);
  auto factory = take((*adapter)->get_parent_factory());
  if (!factory) return fail_with(factory);
  return std::move(*factory);
}

struct FoundOutput {
  std::shared_ptr<DxgiAdapter> adapter;
  std::shared_ptr<DxgiOutput> output;
  OutputDesc desc;
};

// The output attached to the desktop at `origin`, on any adapter.
Result<FoundOutput> find_output_at(DxgiFactory& factory, DesktopOrigin origin) {
  for (uint32_t a = 0;; ++a) {
    auto adapter = factory.enum_adapters1(a);
    if (!adapter) break;  // no more adapters
    if (!*adapter) return fail(win_error(hr::kOk).error);
    for (uint32_t o = 0;; ++o) {
      auto output = (*adapter)->enum_outputs(o);
      if (!output) break;  // no more outputs on this adapter
      if (!*output) return fail(win_error(hr::kOk).error);
      auto desc = (*output)->get_desc();
      if (!desc) return fail(win_error(desc.hr()).error);
      const RectL& at = desc->desktop_coordinates;
      if (desc->attached_to_desktop && at.left == origin.x && at.top == origin.y) {
        return FoundOutput{*adapter, *output, *desc};
      }
    }
  }
  return fail(fmt::format("no se encontró la salida DXGI del monitor en ({},{})", origin.x, origin.y));
}

struct Duplicated {
  DeviceAndContext device;
  std::shared_ptr<OutputDuplication> duplication;
};

// The duplication, on a device of the output's own adapter, which the back
// end keeps.
Result<Duplicated> duplicate_on_own_adapter(CaptureEnv& env, const FoundOutput& found) {
  auto device = create_d3d11_device(env, found.adapter);
  if (!device) return fail(device.error());
  auto output1 = take(found.output->query_output1(), Kind::Query);
  if (!output1) return fail_with(output1);
  auto dup = (*output1)->duplicate_output(*device->device);
  if (!dup) return fail(win_error("DuplicateOutput", dup.hr()).error);
  if (!*dup) return fail(win_error("DuplicateOutput", hr::kOk).error);
  return Duplicated{std::move(*device), std::move(*dup)};
}

// The duplication's mode, which sizes the persistent image.
Result<DuplicationDesc> usable_mode(OutputDuplication& dup) {
  const DuplicationDesc mode = dup.get_desc();
  if (mode.width == 0 || mode.height == 0) return fail("Desktop Duplication sin modo de video");
  if (uint64_t{mode.width} * mode.height >= kMaxFramePixels) {
    return fail(fmt::format("Desktop Duplication: modo de video demasiado grande ({}x{})", mode.width, mode.height));
  }
  return mode;
}

}  // namespace

// Whatever was obtained on the way and not kept in the state is released
// when its last reference goes, on every way out.
Result<DuplicationState> open_desktop_duplication(CaptureEnv& env, MonitorHandle monitor) {
  auto origin = monitor_origin(env, monitor);
  if (!origin) return fail(origin.error());
  auto factory = reach_dxgi_factory(env);
  if (!factory) return fail(factory.error());
  auto found = find_output_at(**factory, *origin);
  if (!found) return fail(found.error());
  // Desktop Duplication hands out the unrotated image: a rotated output is
  // left to GDI.
  if (found->desc.rotation != gfx::kRotationIdentity) {
    return fail("salida rotada: no soportada por Desktop Duplication acá");
  }
  auto duplicated = duplicate_on_own_adapter(env, *found);
  if (!duplicated) return fail(duplicated.error());
  auto mode = usable_mode(*duplicated->duplication);
  if (!mode) return fail(mode.error());

  DuplicationState s;
  s.d3d_device = std::move(duplicated->device.device);
  s.d3d_context = std::move(duplicated->device.context);
  s.output_duplication = std::move(duplicated->duplication);
  s.width = mode->width;
  s.height = mode->height;
  s.frame.assign(static_cast<size_t>(mode->width) * mode->height * 4, 0);
  return s;
}

// ---------------------------------------------------------------- pointer shapes

std::optional<PointerShapeRgba> convert_pointer_shape(const PointerShapeInfo& info, std::span<const uint8_t> bytes) {
  const uint64_t w = info.width;
  const uint64_t h = info.height;
  const uint64_t pitch = info.pitch;
  const uint64_t n = bytes.size();
  if (w == 0 || pitch == 0) return std::nullopt;
  PointerShapeRgba out;
  if (info.type == gfx::kPointerColor || info.type == gfx::kPointerMaskedColor) {
    // Every row is read in full: it must fit in the pitch, and every row in
    // what the call returned.
    if (pitch < w * 4 || h * pitch > n) return std::nullopt;
    out.width = info.width;
    out.height = info.height;
    out.rgba.resize(static_cast<size_t>(w * h * 4));
    const bool masked = info.type == gfx::kPointerMaskedColor;
    for (uint64_t r = 0; r < h; ++r) {
      const uint8_t* src = bytes.data() + r * pitch;
      uint8_t* dst = out.rgba.data() + r * w * 4;
      for (uint64_t c = 0; c < w; ++c) {
        const uint8_t b = src[c * 4 + 0];
        const uint8_t g = src[c * 4 + 1];
        const uint8_t rr = src[c * 4 + 2];
        const uint8_t a = src[c * 4 + 3];
        if (!masked) {
          dst[c * 4 + 0] = rr;
          dst[c * 4 + 1] = g;
          dst[c * 4 + 2] = b;
          dst[c * 4 + 3] = a;
        } else if (a == 0) {
          dst[c * 4 + 0] = rr;
          dst[c * 4 + 1] = g;
          dst[c * 4 + 2] = b;
          dst[c * 4 + 3] = 255;
        } else {
          dst[c * 4 + 0] = static_cast<uint8_t>(255 - rr);
          dst[c * 4 + 1] = static_cast<uint8_t>(255 - g);
          dst[c * 4 + 2] = static_cast<uint8_t>(255 - b);
          dst[c * 4 + 3] = 255;
        }
      }
    }
    return out;
  }
  if (info.type == gfx::kPointerMonochrome) {
    const uint64_t rows = h / 2;
    if (pitch < (w + 7) / 8 || rows * pitch * 2 > n) return std::nullopt;
    out.width = info.width;
    out.height = static_cast<uint32_t>(rows);
    out.rgba.resize(static_cast<size_t>(w * rows * 4));
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t c = 0; c < w; ++c) {
        const int bit = 7 - static_cast<int>(c % 8);
        const bool and_bit = ((bytes[r * pitch + c / 8] >> bit) & 1) != 0;
        const bool xor_bit = ((bytes[(r + rows) * pitch + c / 8] >> bit) & 1) != 0;
        uint8_t* dst = out.rgba.data() + (r * w + c) * 4;
        const uint8_t v = (!and_bit && xor_bit) ? 255 : 0;
        dst[0] = dst[1] = dst[2] = v;
        dst[3] = (and_bit && !xor_bit) ? 0 : 255;
      }
    }
    return out;
  }
  return std::nullopt;
}

DirtyRect dirty_rect_of(const RectL& r) {
  const int64_t x = std::max<int32_t>(r.left, 0);
  const int64_t y = std::max<int32_t>(r.top, 0);
  const int64_t w = std::max<int64_t>(int64_t{std::max<int32_t>(r.right, 0)} - x, 0);
  const int64_t h = std::max<int64_t>(int64_t{std::max<int32_t>(r.bottom, 0)} - y, 0);
  return DirtyRect{static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(w),
                   static_cast<uint32_t>(h)};
}

// ---------------------------------------------------------------- frame acquisition

namespace {

// Releases the acquired frame when the acquisition step ends, whatever way
// it ends; declared before the frame's resource and texture so those are
// released first.
class FrameRelease {
 public:
  explicit FrameRelease(OutputDuplication& d) : d_(d) {}
  ~FrameRelease() { (void)d_.release_frame(); }
  FrameRelease(const FrameRelease&) = delete;
  FrameRelease& operator=(const FrameRelease&) = delete;

 private:
  OutputDuplication& d_;
};

void update_pointer(DuplicationState& s, const FrameInfo& info) {
  const bool v = info.pointer_visible;
  if (v != s.cursor_visible) {
    s.cursor_visible = v;
    if (v) {
      s.cursor_x = info.pointer_x;
      s.cursor_y = info.pointer_y;
    }
    ++s.pos_counter;
  } else if (v && (info.pointer_x != s.cursor_x || info.pointer_y != s.cursor_y)) {
    s.cursor_x = info.pointer_x;
    s.cursor_y = info.pointer_y;
    ++s.pos_counter;
  }
  if (info.pointer_shape_buffer_size == 0) return;
  if (s.shape_buffer.size() < info.pointer_shape_buffer_size) s.shape_buffer.resize(info.pointer_shape_buffer_size, 0);
  auto r = s.output_duplication->get_frame_pointer_shape(
      std::span<uint8_t>(s.shape_buffer.data(), info.pointer_shape_buffer_size));
  if (!r) return;  // the previous shape stays
  // Only what the call can have written counts, whatever byte count it
  // reports.
  const uint32_t n = std::min(r->bytes, info.pointer_shape_buffer_size);
  auto converted = convert_pointer_shape(r->info, std::span<const uint8_t>(s.shape_buffer.data(), n));
  if (!converted) return;
  s.shape = std::move(converted->rgba);
  s.shape_w = converted->width;
  s.shape_h = converted->height;
  s.hot_x = r->info.hot_x;
  s.hot_y = r->info.hot_y;
  ++s.shape_counter;
}

}  // namespace

namespace {

using Acquired = WinResult<std::optional<DirtyRegion>>;

Acquired nothing_new() { return std::optional<DirtyRegion>(); }

// The move destinations, then the dirty rectangles, of the frame held; an
// empty list when the frame lists none.
WinResult<DirtyRegion> listed_rects(DuplicationState& s, uint32_t total) {
  DirtyRegion rects;
  if (total == 0) return rects;
  if (s.metadata.size() < total) s.metadata.resize(total, 0);
  auto moves = s.output_duplication->get_frame_move_rects(std::span<uint8_t>(s.metadata.data(), total));
  if (!moves) return win_error("GetFrameMoveRects", moves.hr());
  const uint32_t m = std::min(*moves, total);
  for (uint32_t i = 0; i < m / gfx::kMoveRectBytes; ++i) {
    rects.push_back(dirty_rect_of(read_move_rect(s.metadata.data() + i * gfx::kMoveRectBytes).destination));
  }
  auto dirty = s.output_duplication->get_frame_dirty_rects(std::span<uint8_t>(s.metadata.data() + m, total - m));
  if (!dirty) return win_error("GetFrameDirtyRects", dirty.hr());
  const uint32_t d = std::min(*dirty, total - m);
  for (uint32_t i = 0; i < d / gfx::kDirtyRectBytes; ++i) {
    rects.push_back(dirty_rect_of(read_dirty_rect(s.metadata.data() + m + i * gfx::kDirtyRectBytes)));
  }
  return rects;
}

// The first frame of a back end is whole, whatever the system lists.
WinResult<DirtyRegion> changed_rects(DuplicationState& s, const FrameInfo& info) {
  if (!s.has_frame) return DirtyRegion{DirtyRect{0, 0, s.width, s.height}};
  return listed_rects(s, info.total_metadata_buffer_size);
}

// The CPU-readable copy target, made once with the desktop texture's
// description.
std::optional<WinError> ensure_staging(DuplicationState& s, const TextureDesc& desktop_desc) {
  if (s.staging) return std::nullopt;
  TextureDesc sd = desktop_desc;
  sd.usage = gfx::kUsageStaging;
  sd.bind_flags = 0;
  sd.cpu_access_flags = gfx::kCpuAccessRead;
  sd.misc_flags = 0;
  auto staging = s.d3d_device->create_texture2d(sd);
  if (!staging) return win_error("CreateTexture2D(staging)", staging.hr());
  if (!*staging) return win_error("CreateTexture2D(staging)", hr::kOk);
  s.staging = std::move(*staging);
  return std::nullopt;
}

// B, G, R, A rows of the mapped copy into the R, G, B, A image, clamped to
// the image and never past the mapped bytes, whatever pitch the driver
// reports.
void copy_rect(DuplicationState& s, const MappedTexture& mt, const DirtyRect& r) {
  const uint64_t x0 = std::min<uint64_t>(r.x, s.width);
  const uint64_t x1 = std::min<uint64_t>(uint64_t{r.x} + r.w, s.width);
  const uint64_t y1 = std::min<uint64_t>(uint64_t{r.y} + r.h, s.height);
  for (uint64_t row = r.y; row < y1; ++row) {
    const uint64_t base = row * mt.row_pitch;
    if (mt.data == nullptr || base + x0 * 4 + 4 > mt.size) continue;
    const uint64_t end = std::min<uint64_t>(x1, (mt.size - base) / 4);
    const uint8_t* src = mt.data + base;
    uint8_t* dst = s.frame.data() + row * s.width * 4;
    for (uint64_t col = x0; col < end; ++col) {
      dst[col * 4 + 0] = src[col * 4 + 2];
      dst[col * 4 + 1] = src[col * 4 + 1];
      dst[col * 4 + 2] = src[col * 4 + 0];
      dst[col * 4 + 3] = 255;
    }
  }
}

// The image is sized for the mode found at set-up; a desktop texture of
// another size means the mode changed underneath, which the system reports
// as lost access: the caller rebuilds.
std::optional<WinError> copy_into_frame(DuplicationState& s, GfxTexture& texture, const DirtyRegion& rects) {
  const TextureDesc desktop_desc = texture.get_desc();
  if (desktop_desc.width != s.width || desktop_desc.height != s.height) {
    return WinError{hr::kDxgiAccessLost,
                    Error(fmt::format("el escritorio mide {}x{} y no {}x{}: {}", desktop_desc.width,
                                      desktop_desc.height, s.width, s.height, windows_error_text(hr::kDxgiAccessLost)))};
  }
  if (auto e = ensure_staging(s, desktop_desc)) return e;
  s.d3d_context->copy_resource(*s.staging, texture);
  auto mapped = s.d3d_context->map(*s.staging, 0, gfx::kMapRead, 0);
  if (!mapped) return win_error("Map(staging)", mapped.hr());
  for (const DirtyRect& r : rects) copy_rect(s, *mapped, r);
  s.d3d_context->unmap(*s.staging, 0);
  s.has_frame = true;
  return std::nullopt;
}

}  // namespace

WinResult<std::optional<DirtyRegion>> ddup_acquire(DuplicationState& s, uint32_t timeout_ms) {
  auto acquired = s.output_duplication->acquire_next_frame(timeout_ms);
  if (!acquired) {
    if (acquired.hr() == hr::kDxgiWaitTimeout) return nothing_new();
    return win_error("AcquireNextFrame", acquired.hr());
  }
  FrameRelease release(*s.output_duplication);
  const FrameInfo info = acquired->info;
  std::shared_ptr<DesktopResource> resource = std::move(acquired->resource);

  if (info.last_mouse_update_time != 0) update_pointer(s, info);
  const bool desktop_unchanged = !resource || (s.has_frame && info.last_present_time == 0);
  if (desktop_unchanged) return nothing_new();

  auto texture = take(resource->query_texture2d(), Kind::Query);
  if (!texture) return texture.failure();
  auto rects = changed_rects(s, info);
  if (!rects) return rects.failure();
  if (rects->empty()) return nothing_new();
  if (auto e = copy_into_frame(s, **texture, *rects)) return std::move(*e);
  // The list as built, unclamped.
  return std::optional<DirtyRegion>(std::move(*rects));
}

}  // namespace tarvo
