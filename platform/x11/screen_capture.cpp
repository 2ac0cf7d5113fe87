// The capture back ends on an X server: the Desktop Duplication model over
// MIT-SHM, DAMAGE, XFIXES and XQueryPointer, and the whole-monitor capture
// over XGetImage.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
// Xlib names its status type with a macro that would hide ours.
#undef Status
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/x11/display_connection.h"
#include "platform/x11/randr_monitors.h"
#include "platform/x11/screen_capture.h"
#include "platform/x11/x_error_trap.h"

namespace tarvo {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Protocol errors are dropped unless a trap waits for them (x_error_trap.h):
// only the requests whose failure changes what happens next run under one.

using DisplayPtr = std::shared_ptr<Display>;

DisplayPtr open_display(const std::optional<std::string>& name) {
  Display* d = open_x_display(name ? name->c_str() : nullptr);
  if (d == nullptr) return nullptr;
  return DisplayPtr(d, [](Display* p) { close_x_display(p); });
}

// Whether images of the screen are 32-bit pixels laid out B, G, R, X in
// memory, the layout of a B8G8R8A8 texture.
bool screen_is_bgrx(Display* d) {
  const int screen = DefaultScreen(d);
  Visual* v = DefaultVisual(d, screen);
  if (v == nullptr || ImageByteOrder(d) != LSBFirst) return false;
  if (v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 || v->blue_mask != 0xFF) return false;
  const int depth = DefaultDepth(d, screen);
  int n = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(d, &n);
  bool ok32 = false;
  for (int i = 0; i < n; ++i) {
    if (formats[i].depth == depth) ok32 = formats[i].bits_per_pixel == 32;
  }
  if (formats != nullptr) XFree(formats);
  return ok32;
}

uint32_t dxgi_rotation(MonitorRotation r) {
  switch (r) {
    case MonitorRotation::Identity: return gfx::kRotationIdentity;
    case MonitorRotation::Rotate90: return gfx::kRotation90;
    case MonitorRotation::Rotate180: return gfx::kRotation180;
    case MonitorRotation::Rotate270: return gfx::kRotation270;
  }
  return gfx::kRotationUnspecified;
}

struct ScreenRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  bool operator==(const ScreenRect&) const = default;
};

}  // namespace

// ---------------------------------------------------------------- screen and faults

// What every object of one graphics system shares: the display its devices
// connect to, the monitor source its outputs come from, and the faults tests injected.
struct X11GraphicsSystem::ScreenAndFaults {
  std::optional<std::string> display;
  std::shared_ptr<MonitorSource> monitor_source;

  std::mutex mu;
  HResult acquire_fault = 0;
  uint32_t acquire_fault_times = 0;

  std::optional<HResult> take(HResult& code, uint32_t& times) {
    std::lock_guard lock(mu);
    if (times == 0) return std::nullopt;
    --times;
    return code;
  }
};

namespace {

using ScreenAndFaults = X11GraphicsSystem::ScreenAndFaults;

// ---------------------------------------------------------------- textures

// The desktop image of one output, as an acquired frame hands it out; its
// pixels are read from the screen when it is copied.
class X11DesktopTexture final : public GfxTexture {
 public:
  X11DesktopTexture(ScreenRect rect) : rect_(rect) {}
  TextureDesc get_desc() override {
    TextureDesc d;
    d.width = rect_.w;
    d.height = rect_.h;
    d.bind_flags = gfx::kBindRenderTarget | gfx::kBindShaderResource;
    return d;
  }
  const ScreenRect& rect() const { return rect_; }

 private:
  ScreenRect rect_;
};

// An image of the screen's format in a shared-memory segment attached to
// the server: XShmGetImage then copies the screen straight into it, with no
// allocation and no transfer through the socket. None where the server
// refuses shared memory (another IPC namespace, limits).
class ShmImage {
 public:
  static std::unique_ptr<ShmImage> create(Display* d, uint32_t width, uint32_t height) {
    std::unique_ptr<ShmImage> out(new ShmImage(d));
    if (!out->attach(width, height)) return nullptr;
    return out;
  }
  ~ShmImage() {
    if (image_ != nullptr) {
      if (attached_) XShmDetach(d_, &shm_);
      XSync(d_, False);
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
  }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  // The root window's pixels at (x, y) into the image; false when the
  // server refused.
  bool read_root(int32_t x, int32_t y) {
    XErrorTrap trap(d_);
    XShmGetImage(d_, DefaultRootWindow(d_), image_, x, y, AllPlanes);
    return !trap.first_error_and_disable();
  }
  XImage* image() const { return image_; }
  uint32_t width() const { return static_cast<uint32_t>(image_->width); }
  uint32_t height() const { return static_cast<uint32_t>(image_->height); }

 private:
  explicit ShmImage(Display* d) : d_(d) {}

  bool attach(uint32_t width, uint32_t height) {
    if (!XShmQueryExtension(d_)) return false;
    const int screen = DefaultScreen(d_);
    XErrorTrap trap(d_);
    image_ = XShmCreateImage(d_, DefaultVisual(d_, screen), static_cast<unsigned>(DefaultDepth(d_, screen)), ZPixmap,
                             nullptr, &shm_, width, height);
    if (image_ == nullptr || image_->bits_per_pixel != 32) return false;
    const size_t bytes = static_cast<size_t>(image_->bytes_per_line) * static_cast<size_t>(image_->height);
    shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return false;
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr != reinterpret_cast<char*>(-1)) {
      image_->data = shm_.shmaddr;
      shm_.readOnly = False;
      attached_ = XShmAttach(d_, &shm_) != 0 && !trap.first_error_and_disable();
    } else {
      shm_.shmaddr = nullptr;
    }
    // Removed once every attachment is gone.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    return attached_;
  }

  Display* d_;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
};

class X11StagingTexture final : public GfxTexture {
 public:
  X11StagingTexture(DisplayPtr d, const TextureDesc& desc) : d_(std::move(d)), desc_(desc) {}

  // Sets up the shared-memory image; without it, copies go through
  // XGetImage into a plain buffer.
  void init() {
    shm_ = ShmImage::create(d_.get(), desc_.width, desc_.height);
    if (!shm_) plain_.assign(static_cast<size_t>(desc_.width) * desc_.height * 4, 0);
  }

  TextureDesc get_desc() override { return desc_; }

  void copy_from(const X11DesktopTexture& src) {
    const ScreenRect& r = src.rect();
    if (r.w != desc_.width || r.h != desc_.height) return;  // a copy needs equal sizes
    if (shm_) {
      (void)shm_->read_root(r.x, r.y);
      return;
    }
    Display* d = d_.get();
    XImage* img = XGetImage(d, DefaultRootWindow(d), r.x, r.y, r.w, r.h, AllPlanes, ZPixmap);
    if (img == nullptr) return;
    if (img->bits_per_pixel == 32) {
      const size_t row = static_cast<size_t>(r.w) * 4;
      for (uint32_t y = 0; y < r.h; ++y) {
        std::memcpy(plain_.data() + y * row, img->data + static_cast<size_t>(y) * img->bytes_per_line, row);
      }
    }
    XDestroyImage(img);
  }

  MappedTexture mapped() const {
    if (shm_) {
      const XImage* image = shm_->image();
      return MappedTexture{reinterpret_cast<const uint8_t*>(image->data), static_cast<uint32_t>(image->bytes_per_line),
                           static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height)};
    }
    return MappedTexture{plain_.data(), desc_.width * 4, plain_.size()};
  }

 private:
  // Declared first: the shared image detaches on the connection.
  DisplayPtr d_;
  TextureDesc desc_;
  std::unique_ptr<ShmImage> shm_;
  std::vector<uint8_t> plain_;
};

class X11Context final : public GfxContext {
 public:
  void copy_resource(GfxTexture& destination, GfxTexture& source) override {
    auto* dst = dynamic_cast<X11StagingTexture*>(&destination);
    auto* src = dynamic_cast<X11DesktopTexture*>(&source);
    if (dst != nullptr && src != nullptr) dst->copy_from(*src);
  }
  HrResult<MappedTexture> map(GfxTexture& texture, uint32_t subresource, uint32_t map_type, uint32_t) override {
    auto* t = dynamic_cast<X11StagingTexture*>(&texture);
    if (t == nullptr || subresource != 0 || map_type != gfx::kMapRead) return hr_fail(hr::kEInvalidArg);
    return t->mapped();
  }
  void unmap(GfxTexture&, uint32_t) override {}
};

// ---------------------------------------------------------------- adapter, factory, outputs

class X11Adapter;

class X11Factory final : public DxgiFactory {
 public:
  explicit X11Factory(std::shared_ptr<ScreenAndFaults> s) : s_(std::move(s)) {}
  HrResult<std::shared_ptr<DxgiAdapter>> enum_adapters1(uint32_t index) override;

 private:
  std::shared_ptr<ScreenAndFaults> s_;
};

class X11Device;

class X11Duplication final : public OutputDuplication {
 public:
  X11Duplication(std::shared_ptr<ScreenAndFaults> s, DisplayPtr d, MonitorHandle monitor, ScreenRect rect)
      : s_(std::move(s)), d_(std::move(d)), monitor_(monitor), rect_(rect) {}
  ~X11Duplication() override {
    if (damage_ != None) XDamageDestroy(d_.get(), damage_);
    if (region_ != None) XFixesDestroyRegion(d_.get(), region_);
    XSync(d_.get(), False);
  }

  // Damage tracking, cursor and screen-change notification on this
  // duplication's own connection; false when the server lacks them.
  bool init() {
    Display* d = d_.get();
    int error_base = 0;
    if (!XDamageQueryExtension(d, &damage_event_, &error_base)) return false;
    if (!XFixesQueryExtension(d, &fixes_event_, &error_base)) return false;
    int major = 0;
    int minor = 0;
    XDamageQueryVersion(d, &major, &minor);
    if (!XFixesQueryVersion(d, &major, &minor) || major < 2) return false;
    if (!XRRQueryExtension(d, &randr_event_, &error_base)) randr_event_ = -1;
    XErrorTrap trap(d);
    root_ = DefaultRootWindow(d);
    damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d, nullptr, 0);
    XFixesSelectCursorInput(d, root_, XFixesDisplayCursorNotifyMask);
    if (randr_event_ >= 0) XRRSelectInput(d, root_, RRScreenChangeNotifyMask);
    if (trap.first_error_and_disable()) return false;
    select_raw_motion();
    return true;
  }

  DuplicationDesc get_desc() override { return DuplicationDesc{rect_.w, rect_.h}; }

  HrResult<AcquiredFrame> acquire_next_frame(uint32_t timeout_ms) override {
    if (holding_) return hr_fail(hr::kDxgiInvalidCall);
    if (auto f = s_->take(s_->acquire_fault, s_->acquire_fault_times)) return hr_fail(*f);
    if (lost_) return hr_fail(hr::kDxgiAccessLost);
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    // Whether the socket may hold something unread: at entry, and after a
    // wait that saw it readable; not after a wait that timed out.
    bool read_socket = true;
    for (;;) {
      pump_events(read_socket);
      if (output_gone()) {
        lost_ = true;
        return hr_fail(hr::kDxgiAccessLost);
      }
      if (auto frame = take_frame()) return std::move(*frame);
      const auto now = SteadyClock::now();
      if (now >= deadline) return hr_fail(hr::kDxgiWaitTimeout);
      read_socket = wait_for_server(deadline, now);
    }
  }

  HrResult<uint32_t> get_frame_move_rects(std::span<uint8_t>) override {
    if (!holding_) return hr_fail(hr::kDxgiInvalidCall);
    return uint32_t{0};  // the X server reports no moves
  }

  HrResult<uint32_t> get_frame_dirty_rects(std::span<uint8_t> buffer) override {
    if (!holding_) return hr_fail(hr::kDxgiInvalidCall);
    const size_t need = frame_rects_.size() * gfx::kDirtyRectBytes;
    if (buffer.size() < need) return hr_fail(hr::kDxgiMoreData);
    for (size_t i = 0; i < frame_rects_.size(); ++i) write_dirty_rect(buffer.data() + i * gfx::kDirtyRectBytes, frame_rects_[i]);
    return static_cast<uint32_t>(need);
  }

  HrResult<PointerShapeResult> get_frame_pointer_shape(std::span<uint8_t> buffer) override {
    if (!holding_) return hr_fail(hr::kDxgiInvalidCall);
    if (buffer.size() < shape_bytes_.size()) return hr_fail(hr::kDxgiMoreData);
    std::copy(shape_bytes_.begin(), shape_bytes_.end(), buffer.begin());
    return PointerShapeResult{static_cast<uint32_t>(shape_bytes_.size()), shape_info_};
  }

  HResult release_frame() override {
    if (!holding_) return hr::kDxgiInvalidCall;
    holding_ = false;
    frame_rects_.clear();
    return hr::kOk;
  }

 private:
  class Resource final : public DesktopResource {
   public:
    explicit Resource(ScreenRect r) : texture_(std::make_shared<X11DesktopTexture>(r)) {}
    HrResult<std::shared_ptr<GfxTexture>> query_texture2d() override { return std::shared_ptr<GfxTexture>(texture_); }

   private:
    std::shared_ptr<X11DesktopTexture> texture_;
  };

  struct PointerSample {
    int32_t x = 0;  // top-left of the shape, output pixels
    int32_t y = 0;
    bool visible = false;
  };

  // Pointer motion sends no ordinary event to this client; raw motion
  // events of the input extension do, so the pointer is asked for only when
  // it may have moved. Without the extension the wait looks every few
  // milliseconds instead.
  void select_raw_motion() {
    Display* d = d_.get();
    int event = 0;
    int error = 0;
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error)) return;
    int major = 2;
    int minor = 0;
    if (XIQueryVersion(d, &major, &minor) != Success) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
    XErrorTrap trap(d);
    XISelectEvents(d, root_, &mask, 1);
    raw_motion_ = !trap.first_error_and_disable();
  }

  // The pointer is asked for when it may have moved, and now and then in
  // any case: a warp by another client moves it without raw motion.
  bool pointer_due(SteadyClock::time_point now) const {
    return !raw_motion_ || pointer_hint_ || now - last_pointer_query_ >= kPointerRecheck;
  }

  // Handles the events in Xlib's queue, first reading what the socket holds
  // when `read_socket` (a system call even when it holds nothing).
  void pump_events(bool read_socket) {
    Display* d = d_.get();
    while (XEventsQueued(d, read_socket ? QueuedAfterFlush : QueuedAlready) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_) {
        pointer_hint_ = true;
      } else if (ev.type == damage_event_ + XDamageNotify) {
        damage_pending_ = true;
      } else if (ev.type == fixes_event_ + XFixesCursorNotify) {
        cursor_changed_ = true;
      } else if (randr_event_ >= 0 && ev.type == randr_event_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&ev);
        geometry_changed_ = true;
      }
    }
  }

  // A new mode or a vanished monitor makes this duplication invalid, as a
  // mode change does on Windows.
  bool geometry_still_valid() {
    auto info = s_->monitor_source->monitor_info(monitor_);
    if (!info) return false;
    return ScreenRect{info->x, info->y, info->width, info->height} == rect_;
  }

  // Whether the owner must recreate this duplication: the server went away
  // (the output is gone as surely as when it is unplugged), or the output
  // has another mode now or vanished.
  bool output_gone() {
    if (x_display_lost(d_.get())) return true;
    if (!geometry_changed_) return false;
    geometry_changed_ = false;
    return !geometry_still_valid();
  }

  // A frame when something changed since the last one (the first frame
  // always comes): the screen, or the pointer's shape, place or visibility.
  std::optional<AcquiredFrame> take_frame() {
    std::vector<RectL> rects = changed_rects();
    const bool shape_changed = first_ || cursor_changed_;
    if (shape_changed) fetch_cursor();
    cursor_changed_ = false;
    const PointerSample p = sample_pointer(shape_changed);
    const bool mouse = shape_changed || p.visible != last_visible_ ||
                       (p.visible && (p.x != last_x_ || p.y != last_y_));
    if (!first_ && rects.empty() && !mouse) return std::nullopt;
    return hand_out(std::move(rects), p, shape_changed, mouse);
  }

  // The whole output in the first frame; then what DAMAGE reported.
  std::vector<RectL> changed_rects() {
    if (first_) return {RectL{0, 0, static_cast<int32_t>(rect_.w), static_cast<int32_t>(rect_.h)}};
    if (damage_pending_) return take_damage();
    return {};
  }

  // The pointer as the server has it when it is due a look (see
  // pointer_due), else as last seen.
  PointerSample sample_pointer(bool shape_changed) {
    const auto asked_at = SteadyClock::now();
    if (!first_ && !shape_changed && !pointer_due(asked_at)) return last_pointer_;
    const PointerSample p = query_pointer();
    pointer_hint_ = false;
    last_pointer_query_ = asked_at;
    last_pointer_ = p;
    return p;
  }

  // The frame of these changes, held from now until release_frame.
  AcquiredFrame hand_out(std::vector<RectL> rects, const PointerSample& p, bool shape_changed, bool mouse) {
    const int64_t ticks =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 SteadyClock::now().time_since_epoch()).count() / 100);
    AcquiredFrame f;
    f.info.last_present_time = (first_ || !rects.empty()) ? ticks : 0;
    f.info.last_mouse_update_time = mouse ? ticks : 0;
    f.info.pointer_x = p.x;
    f.info.pointer_y = p.y;
    f.info.pointer_visible = p.visible;
    f.info.pointer_shape_buffer_size = shape_changed ? static_cast<uint32_t>(shape_bytes_.size()) : 0;
    if (!shape_changed) shape_bytes_.clear();
    f.info.total_metadata_buffer_size = static_cast<uint32_t>(rects.size()) * gfx::kDirtyRectBytes;
    f.resource = std::make_shared<Resource>(rect_);
    frame_rects_ = std::move(rects);
    last_visible_ = p.visible;
    if (p.visible) {
      last_x_ = p.x;
      last_y_ = p.y;
    }
    first_ = false;
    holding_ = true;
    return f;
  }

  // Waits until the server says something, the pointer is due a look or the
  // deadline passes; returns whether the socket may hold something unread.
  // Without raw motion the pointer is looked at every few milliseconds;
  // with it the wait lasts until the server says something. The time left
  // is rounded up, so that a quiet wait is one poll and not a poll and a
  // few short ones to cover the fraction of a millisecond left. Nothing
  // is left to flush here: the pump and every round trip before flushed.
  bool wait_for_server(SteadyClock::time_point deadline, SteadyClock::time_point now) {
    Display* d = d_.get();
    // A round trip may have read events into Xlib's queue, where the socket
    // no longer shows them: those are handled before any wait.
    if (XEventsQueued(d, QueuedAlready) > 0) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int64_t longest = raw_motion_ ? left : kPointerPollMs;
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(std::clamp<int64_t>(left, 1, longest))) != 0;
  }

  std::vector<RectL> take_damage() {
    damage_pending_ = false;
    Display* d = d_.get();
    XDamageSubtract(d, damage_, None, region_);
    int n = 0;
    XRectangle* list = XFixesFetchRegion(d, region_, &n);
    std::vector<RectL> out;
    for (int i = 0; i < n; ++i) {
      const int64_t l = std::max<int64_t>(list[i].x, rect_.x);
      const int64_t t = std::max<int64_t>(list[i].y, rect_.y);
      const int64_t r = std::min<int64_t>(int64_t{list[i].x} + list[i].width, int64_t{rect_.x} + rect_.w);
      const int64_t b = std::min<int64_t>(int64_t{list[i].y} + list[i].height, int64_t{rect_.y} + rect_.h);
      if (r <= l || b <= t) continue;  // another output's change
      out.push_back(RectL{static_cast<int32_t>(l - rect_.x), static_cast<int32_t>(t - rect_.y),
                          static_cast<int32_t>(r - rect_.x), static_cast<int32_t>(b - rect_.y)});
    }
    if (list != nullptr) XFree(list);
    return out;
  }

  // The cursor image as a colour pointer shape: B, G, R, A with straight
  // alpha (XFIXES hands out premultiplied ARGB).
  void fetch_cursor() {
    shape_bytes_.clear();
    XFixesCursorImage* img = XFixesGetCursorImage(d_.get());
    if (img == nullptr) return;
    const uint32_t w = img->width;
    const uint32_t h = img->height;
    shape_bytes_.resize(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
      const auto p = static_cast<uint32_t>(img->pixels[i]);  // an unsigned long per pixel
      const uint32_t a = p >> 24;
      auto straight = [a](uint32_t c) -> uint8_t {
        if (a == 0) return 0;
        return static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
      };
      shape_bytes_[i * 4 + 0] = straight(p & 0xFF);
      shape_bytes_[i * 4 + 1] = straight((p >> 8) & 0xFF);
      shape_bytes_[i * 4 + 2] = straight((p >> 16) & 0xFF);
      shape_bytes_[i * 4 + 3] = static_cast<uint8_t>(a);
    }
    shape_info_ = PointerShapeInfo{gfx::kPointerColor, w, h, w * 4, img->xhot, img->yhot};
    XFree(img);
  }

  PointerSample query_pointer() {
    Display* d = d_.get();
    Window root_ret = None;
    Window child = None;
    int rx = 0;
    int ry = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    PointerSample p;
    if (!XQueryPointer(d, root_, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return p;  // another screen
    p.visible = rx >= rect_.x && ry >= rect_.y && int64_t{rx} < int64_t{rect_.x} + rect_.w &&
                int64_t{ry} < int64_t{rect_.y} + rect_.h;
    p.x = rx - rect_.x - shape_info_.hot_x;
    p.y = ry - rect_.y - shape_info_.hot_y;
    return p;
  }

  std::shared_ptr<ScreenAndFaults> s_;
  DisplayPtr d_;
  MonitorHandle monitor_;
  ScreenRect rect_;
  Window root_ = None;
  Damage damage_ = None;
  XserverRegion region_ = None;
  static constexpr int64_t kPointerPollMs = 4;
  static constexpr auto kPointerRecheck = std::chrono::milliseconds(100);

  int damage_event_ = 0;
  int fixes_event_ = 0;
  int xi_opcode_ = -1;
  bool raw_motion_ = false;
  bool pointer_hint_ = false;
  SteadyClock::time_point last_pointer_query_{};
  PointerSample last_pointer_;
  int randr_event_ = -1;

  bool first_ = true;
  bool holding_ = false;
  bool lost_ = false;
  bool damage_pending_ = false;
  bool cursor_changed_ = false;
  bool geometry_changed_ = false;
  bool last_visible_ = false;
  int32_t last_x_ = 0;
  int32_t last_y_ = 0;
  std::vector<RectL> frame_rects_;
  std::vector<uint8_t> shape_bytes_;
  PointerShapeInfo shape_info_;
};

class X11Device final : public GfxDevice {
 public:
  X11Device(std::shared_ptr<ScreenAndFaults> s, DisplayPtr d, std::shared_ptr<DxgiAdapter> adapter)
      : s_(std::move(s)), d_(std::move(d)), adapter_(std::move(adapter)) {}

  HrResult<std::shared_ptr<DxgiDevice>> query_dxgi_device() override;

  HrResult<std::shared_ptr<GfxTexture>> create_texture2d(const TextureDesc& desc) override {
    if (desc.usage != gfx::kUsageStaging || (desc.cpu_access_flags & gfx::kCpuAccessRead) == 0 ||
        desc.bind_flags != 0 || desc.format != gfx::kFormatB8G8R8A8Unorm || desc.width == 0 || desc.height == 0) {
      return hr_fail(hr::kEInvalidArg);
    }
    if (!screen_is_bgrx(d_.get())) return hr_fail(hr::kDxgiUnsupported);
    auto t = std::make_shared<X11StagingTexture>(d_, desc);
    t->init();
    return std::shared_ptr<GfxTexture>(std::move(t));
  }

 private:
  std::shared_ptr<ScreenAndFaults> s_;
  DisplayPtr d_;
  std::shared_ptr<DxgiAdapter> adapter_;
};

class X11Output1 final : public DxgiOutput1 {
 public:
  X11Output1(std::shared_ptr<ScreenAndFaults> s, MonitorHandle m) : s_(std::move(s)), monitor_(m) {}
  HrResult<std::shared_ptr<OutputDuplication>> duplicate_output(GfxDevice& device) override {
    auto* x = dynamic_cast<X11Device*>(&device);
    if (x == nullptr) return hr_fail(hr::kEInvalidArg);
    auto info = s_->monitor_source->monitor_info(monitor_);
    if (!info) return hr_fail(hr::kDxgiNotCurrentlyAvailable);
    if (info->width == 0 || info->height == 0) return hr_fail(hr::kDxgiNotCurrentlyAvailable);
    auto d = open_display(s_->display);
    if (!d) return hr_fail(hr::kDxgiSessionDisconnected);
    auto dup = std::make_shared<X11Duplication>(s_, std::move(d), monitor_,
                                                ScreenRect{info->x, info->y, info->width, info->height});
    if (!dup->init()) return hr_fail(hr::kDxgiUnsupported);
    return std::shared_ptr<OutputDuplication>(std::move(dup));
  }

 private:
  std::shared_ptr<ScreenAndFaults> s_;
  MonitorHandle monitor_;
};

class X11Output final : public DxgiOutput {
 public:
  X11Output(std::shared_ptr<ScreenAndFaults> s, MonitorHandle m) : s_(std::move(s)), monitor_(m) {}
  HrResult<OutputDesc> get_desc() override {
    auto info = s_->monitor_source->monitor_info(monitor_);
    if (!info) return hr_fail(hr::kEFail);
    OutputDesc desc;
    auto name = s_->monitor_source->monitor_device_name(monitor_);
    if (name) desc.device_name = *name;
    desc.desktop_coordinates = RectL{info->x, info->y, static_cast<int32_t>(int64_t{info->x} + info->width),
                                     static_cast<int32_t>(int64_t{info->y} + info->height)};
    desc.attached_to_desktop = info->width > 0 && info->height > 0;
    desc.rotation = dxgi_rotation(info->rotation);
    return desc;
  }
  HrResult<std::shared_ptr<DxgiOutput1>> query_output1() override {
    return std::shared_ptr<DxgiOutput1>(std::make_shared<X11Output1>(s_, monitor_));
  }

 private:
  std::shared_ptr<ScreenAndFaults> s_;
  MonitorHandle monitor_;
};

// The one adapter of an X server: its outputs are the monitor source's monitors.
class X11Adapter final : public DxgiAdapter {
 public:
  explicit X11Adapter(std::shared_ptr<ScreenAndFaults> s) : s_(std::move(s)) {}
  HrResult<std::shared_ptr<DxgiFactory>> get_parent_factory() override {
    return std::shared_ptr<DxgiFactory>(std::make_shared<X11Factory>(s_));
  }
  HrResult<std::shared_ptr<DxgiOutput>> enum_outputs(uint32_t index) override {
    auto list = s_->monitor_source->monitors_enumerate();
    if (!list || index >= list->size()) return hr_fail(hr::kDxgiNotFound);
    return std::shared_ptr<DxgiOutput>(std::make_shared<X11Output>(s_, (*list)[index]));
  }

 private:
  std::shared_ptr<ScreenAndFaults> s_;
};

HrResult<std::shared_ptr<DxgiAdapter>> X11Factory::enum_adapters1(uint32_t index) {
  if (index != 0) return hr_fail(hr::kDxgiNotFound);
  return std::shared_ptr<DxgiAdapter>(std::make_shared<X11Adapter>(s_));
}

class X11DxgiDevice final : public DxgiDevice {
 public:
  explicit X11DxgiDevice(std::shared_ptr<DxgiAdapter> a) : adapter_(std::move(a)) {}
  HrResult<std::shared_ptr<DxgiAdapter>> get_adapter() override { return adapter_; }

 private:
  std::shared_ptr<DxgiAdapter> adapter_;
};

HrResult<std::shared_ptr<DxgiDevice>> X11Device::query_dxgi_device() {
  return std::shared_ptr<DxgiDevice>(std::make_shared<X11DxgiDevice>(adapter_));
}

}  // namespace

// ---------------------------------------------------------------- the system

X11GraphicsSystem::X11GraphicsSystem(std::optional<std::string> display, std::shared_ptr<MonitorSource> monitor_source)
    : screen_and_faults_(std::make_shared<ScreenAndFaults>()) {
  screen_and_faults_->display = display;
  screen_and_faults_->monitor_source = monitor_source ? std::move(monitor_source) : std::make_shared<XrandrMonitorSource>(std::move(display));
}

X11GraphicsSystem::~X11GraphicsSystem() = default;

uint32_t X11GraphicsSystem::load_library(std::string_view, uint32_t) { return 0; }

bool X11GraphicsSystem::find_entry_point(std::string_view) { return true; }

HrResult<DeviceAndContext> X11GraphicsSystem::create_device(const std::shared_ptr<DxgiAdapter>& adapter,
                                                            uint32_t driver_type, uint32_t, uint32_t sdk_version) {
  if (sdk_version != gfx::kSdkVersion) return hr_fail(hr::kEInvalidArg);
  // As D3D11CreateDevice: an explicit adapter goes with the unknown driver
  // type, the default adapter with a hardware driver.
  if (adapter ? driver_type != gfx::kDriverTypeUnknown : driver_type != gfx::kDriverTypeHardware) {
    return hr_fail(hr::kEInvalidArg);
  }
  if (adapter && dynamic_cast<X11Adapter*>(adapter.get()) == nullptr) return hr_fail(hr::kEInvalidArg);
  auto d = open_display(screen_and_faults_->display);
  if (!d) return hr_fail(hr::kDxgiUnsupported);
  std::shared_ptr<DxgiAdapter> a = adapter ? adapter : std::make_shared<X11Adapter>(screen_and_faults_);
  DeviceAndContext out;
  out.device = std::make_shared<X11Device>(screen_and_faults_, std::move(d), std::move(a));
  out.context = std::make_shared<X11Context>();
  return out;
}

void X11GraphicsSystem::inject_acquire_failure(HResult code, uint32_t times) {
  std::lock_guard lock(screen_and_faults_->mu);
  screen_and_faults_->acquire_fault = code;
  screen_and_faults_->acquire_fault_times = times;
}

// ---------------------------------------------------------------- whole-monitor capture

namespace {

// Position and width of a channel's mask.
struct ChannelMask {
  int shift = 0;
  int bits = 0;
};

ChannelMask channel_of(unsigned long mask) {
  ChannelMask c;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++c.shift;
  }
  while ((mask & 1) != 0) {
    mask >>= 1;
    ++c.bits;
  }
  return c;
}

uint8_t scale_channel(unsigned long v, ChannelMask c) {
  if (c.bits <= 0) return 0;
  const unsigned long max = (1ul << c.bits) - 1;
  return static_cast<uint8_t>(((v >> c.shift) & max) * 255 / max);
}

// Any XImage into R, G, B, A rows of width x 4 bytes with A = 255: B, G, R, X
// pixels (the usual 24-bit screen) by bytes, anything else pixel by pixel.
void convert_to_rgba(XImage* img, uint32_t w, uint32_t h, uint8_t* out) {
  const bool bgrx = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
                    img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
  const ChannelMask r = channel_of(img->red_mask);
  const ChannelMask g = channel_of(img->green_mask);
  const ChannelMask b = channel_of(img->blue_mask);
  for (uint32_t row = 0; row < h; ++row) {
    uint8_t* dst = out + static_cast<size_t>(row) * w * 4;
    if (bgrx) {
      const auto* src = reinterpret_cast<const uint8_t*>(img->data) + static_cast<size_t>(row) * img->bytes_per_line;
      for (uint32_t col = 0; col < w; ++col) {
        dst[col * 4 + 0] = src[col * 4 + 2];
        dst[col * 4 + 1] = src[col * 4 + 1];
        dst[col * 4 + 2] = src[col * 4 + 0];
        dst[col * 4 + 3] = 255;
      }
      continue;
    }
    for (uint32_t col = 0; col < w; ++col) {
      const unsigned long p = XGetPixel(img, static_cast<int>(col), static_cast<int>(row));
      dst[col * 4 + 0] = scale_channel(p, r);
      dst[col * 4 + 1] = scale_channel(p, g);
      dst[col * 4 + 2] = scale_channel(p, b);
      dst[col * 4 + 3] = 255;
    }
  }
}

struct GrabArea {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
};

// The monitor's rectangle, or `region` of it, on the root window.
Result<GrabArea> grab_area(MonitorSource& monitor_source, MonitorHandle monitor, const std::optional<CaptureRegion>& region) {
  auto info = monitor_source.monitor_info(monitor);
  if (!info) return fail(info.error());
  int64_t x = info->x;
  int64_t y = info->y;
  int64_t w = info->width;
  int64_t h = info->height;
  if (region) {
    const int64_t rx = std::min<int64_t>(region->x, w);
    const int64_t ry = std::min<int64_t>(region->y, h);
    w = std::min<int64_t>(region->width, w - rx);
    h = std::min<int64_t>(region->height, h - ry);
    x += rx;
    y += ry;
  }
  if (w <= 0 || h <= 0) return fail("captura de pantalla: el monitor no tiene área visible");
  if (w > 32767 || h > 32767) return fail("captura de pantalla: monitor demasiado grande");
  return GrabArea{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

}  // namespace

// What the grabber keeps between captures: its connection and, where the
// server allows it, a shared-memory image of the last size captured.
struct X11ScreenGrabber::ConnectionAndImage {
  DisplayPtr display;
  std::unique_ptr<ShmImage> shm;  // declared last: goes before the connection it is attached on
};

X11ScreenGrabber::X11ScreenGrabber(std::optional<std::string> display, std::shared_ptr<MonitorSource> monitor_source)
    : display_(std::move(display)),
      monitor_source_(monitor_source ? std::move(monitor_source) : std::make_shared<XrandrMonitorSource>(display_)),
      connection_and_image_(std::make_unique<ConnectionAndImage>()) {}

X11ScreenGrabber::~X11ScreenGrabber() = default;

bool X11ScreenGrabber::uses_shared_memory() const {
  std::lock_guard lock(mu_);
  return connection_and_image_->shm != nullptr;
}

// A connection that lost its server is replaced, with its shared image.
Display* X11ScreenGrabber::connection() {
  if (connection_and_image_->display && x_display_lost(connection_and_image_->display.get())) {
    connection_and_image_->shm.reset();
    connection_and_image_->display.reset();
  }
  if (!connection_and_image_->display) connection_and_image_->display = open_display(display_);
  return connection_and_image_->display.get();
}

Status X11ScreenGrabber::gdi_capture_monitor(MonitorHandle monitor, RgbaImage& into,
                                            std::optional<CaptureRegion> region) {
  auto area = grab_area(*monitor_source_, monitor, region);
  if (!area) return fail(area.error());
  std::lock_guard lock(mu_);
  Display* d = connection();
  if (d == nullptr) return fail("no se pudo abrir el display X11 para capturar la pantalla");
  into.width = area->w;
  into.height = area->h;
  // Same size, same buffer: resize keeps the allocation.
  into.pixels.resize(static_cast<size_t>(area->w) * area->h * 4);

  ShmImage* shm = connection_and_image_->shm.get();
  if (shm == nullptr || shm->width() != area->w || shm->height() != area->h) {
    connection_and_image_->shm.reset();
    connection_and_image_->shm = ShmImage::create(d, area->w, area->h);
    shm = connection_and_image_->shm.get();
  }
  if (shm != nullptr && shm->read_root(area->x, area->y)) {
    convert_to_rgba(shm->image(), area->w, area->h, into.pixels.data());
    return ok();
  }
  XErrorTrap trap(d);
  XImage* img = XGetImage(d, DefaultRootWindow(d), area->x, area->y, area->w, area->h, AllPlanes, ZPixmap);
  if (img == nullptr || trap.first_error_and_disable()) {
    if (img != nullptr) XDestroyImage(img);
    return fail("XGetImage: no se pudo leer la pantalla del monitor");
  }
  convert_to_rgba(img, area->w, area->h, into.pixels.data());
  XDestroyImage(img);
  return ok();
}

}  // namespace tarvo
