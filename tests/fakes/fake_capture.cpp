/*
 * Imitates Direct3D and DXGI desktop duplication in memory, and a whole-monitor grabber that fills
 * images with a recognisable pixel. Tests script frames, failures and layouts on the graphics
 * system; the device, adapter, output, duplication, texture and context objects all share its one
 * locked state and look outputs up there by name. A queued event is consumed by
 * acquire_next_frame, which paints it onto the output's desktop; the pixels reach a caller when
 * copy_resource copies that desktop into a staging texture and map exposes it. An acquired frame
 * has to be released before the next can be acquired. The grabber keeps separate state under its
 * own mutex.
 */
#include "tests/fakes/fake_capture.h"

#include <algorithm>
#include <deque>

namespace tarvo {

// Held by shared_ptr from the system and from every object it hands out, so an object that
// outlives the system still has a valid mutex, counters and outputs. Its member functions take no
// lock themselves; callers hold mu.
struct FakeGraphicsSystem::State {
  // Recursive: objects count themselves in while a call holds the lock.
  mutable std::recursive_mutex mu;
  struct Output {
    FakeOutput layout;
    // Four bytes a pixel in B, G, R, A order, with rows one pitch apart; resize sets the length
    // and apply_paint relies on it.
    std::vector<uint8_t> desktop;
    std::deque<FakeAcquire> queue;
  };
  std::vector<std::vector<Output>> adapters;
  uint32_t load_error = 0;
  bool has_entry_point = true;
  // A positive times counts down to zero, after which calls succeed again; a negative one is never
  // decremented, so the failure lasts until it is replaced or cleared.
  struct Failure {
    HResult code = 0;
    int times = 0;
  };
  std::map<std::string, Failure> failures;
  std::map<std::string, size_t> calls;
  size_t load_attempts = 0;
  std::vector<uint32_t> timeouts;
  std::vector<DeviceCall> device_calls;
  size_t live = 0;
  size_t live_duplications = 0;
  // Advances by one for each frame delivered, so the first gets time 1 and a time of 0 can mean
  // that nothing was presented.
  int64_t clock = 0;

  // Counts the call; the scripted failure for it, if one is due.
  std::optional<HResult> call(const std::string& name) {
    // Counted before the failure lookup, so calls that are made to fail show up in the totals too.
    ++calls[name];
    auto it = failures.find(name);
    if (it == failures.end() || it->second.times == 0) return std::nullopt;
    if (it->second.times > 0) --it->second.times;
    return it->second.code;
  }

  // Returns the first output with this name, or null. The pointer goes into the adapters vectors,
  // which do not change in size after construction; the output's contents may still change once
  // the lock is dropped.
  Output* find(const std::string& name) {
    for (auto& a : adapters) {
      for (auto& o : a) {
        if (o.layout.name == name) return &o;
      }
    }
    return nullptr;
  }

  // An explicit row_pitch wins; otherwise it follows the layout width, not the mode or texture
  // width. Callers therefore take the larger of this and the real row length, so a row always
  // fits.
  static uint32_t pitch_of(const FakeOutput& o) { return o.row_pitch != 0 ? o.row_pitch : o.width * 4; }

  // Reallocates the desktop as zeros, losing what was painted. A texture size wins over a mode
  // size, and that over the layout size. For example, width 100, mode_width 80, height 50 and
  // nothing else set give w = 80, pitch = max(400, 320) = 400 and 20000 bytes.
  static void resize(Output& o) {
    const uint32_t h = o.layout.texture_height.value_or(o.layout.mode_height.value_or(o.layout.height));
    const uint32_t w = o.layout.texture_width.value_or(o.layout.mode_width.value_or(o.layout.width));
    const uint32_t pitch = std::max(pitch_of(o.layout), w * 4);
    o.desktop.assign(static_cast<size_t>(pitch) * h, 0);
  }

  // Must derive width, height and pitch exactly as resize does, or the writes would miss their
  // rows or leave the buffer. The rectangle is clamped to the texture: with w = 8, left -5 and
  // right 10 paint columns 0 to 7. An inverted or fully outside rectangle paints nothing.
  void apply_paint(Output& o, const FakePaint& p) {
    const uint32_t w = o.layout.texture_width.value_or(o.layout.mode_width.value_or(o.layout.width));
    const uint32_t h = o.layout.texture_height.value_or(o.layout.mode_height.value_or(o.layout.height));
    const uint32_t pitch = std::max(pitch_of(o.layout), w * 4);
    const int64_t l = std::clamp<int64_t>(p.rect.left, 0, w);
    const int64_t r = std::clamp<int64_t>(p.rect.right, 0, w);
    const int64_t t = std::clamp<int64_t>(p.rect.top, 0, h);
    const int64_t b = std::clamp<int64_t>(p.rect.bottom, 0, h);
    for (int64_t y = t; y < b; ++y) {
      for (int64_t x = l; x < r; ++x) {
        std::copy(p.bgra.begin(), p.bgra.end(), o.desktop.begin() + static_cast<ptrdiff_t>(y * pitch + x * 4));
      }
    }
  }
};

namespace {

using State = FakeGraphicsSystem::State;

// Counts itself among the live objects of the fake.
class Counted {
 public:
  // The parameter has been moved from by the time the body runs, so the lock goes through s_.
  explicit Counted(std::shared_ptr<State> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    ++s_->live;
  }
  // The guard unlocks at the end of the body, before s_ itself is destroyed, so dropping the last
  // reference never frees a locked mutex.
  virtual ~Counted() {
    std::lock_guard lock(s_->mu);
    --s_->live;
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 protected:
  std::shared_ptr<State> s_;
};

// Turns a scripted result into what an object-returning call reports: no script gives the object,
// an error code gives that error, and a scripted kOk gives success with a null pointer, so that
// callers' null checks can be exercised.
template <class T>
HrResult<std::shared_ptr<T>> object_or_failure(std::optional<HResult> f, std::shared_ptr<T> object) {
  if (f) {
    if (*f == hr::kOk) return std::shared_ptr<T>();  // success without an object
    return hr_fail(*f);
  }
  return object;
}

// Stands for either a duplicated desktop image, which names its output and carries no pixels of
// its own, or a staging texture, whose pixels arrive through copy_resource.
class FakeTexture final : public GfxTexture, Counted {
 public:
  FakeTexture(std::shared_ptr<State> s, TextureDesc desc, std::string output)
      : Counted(std::move(s)), desc_(desc), output_(std::move(output)) {}
  TextureDesc get_desc() override { return desc_; }
  const std::string& output() const { return output_; }
  std::vector<uint8_t> pixels;
  uint32_t row_pitch = 0;

 private:
  TextureDesc desc_;
  std::string output_;
};

class FakeContext final : public GfxContext, Counted {
 public:
  using Counted::Counted;
  // Returns nothing, so a foreign texture, a size mismatch or an unknown output leaves the
  // destination untouched without a sign. The source serves just to name the output: the bytes are
  // the desktop as it is at the moment of the copy, including paints made after the frame was
  // acquired.
  void copy_resource(GfxTexture& destination, GfxTexture& source) override {
    auto* dst = dynamic_cast<FakeTexture*>(&destination);
    auto* src = dynamic_cast<FakeTexture*>(&source);
    if (dst == nullptr || src == nullptr) return;
    const TextureDesc a = dst->get_desc();
    const TextureDesc b = src->get_desc();
    if (a.width != b.width || a.height != b.height) return;
    std::lock_guard lock(s_->mu);
    auto* o = s_->find(src->output());
    if (o == nullptr) return;
    dst->pixels = o->desktop;
    // The same formula as in resize, so that the pitch handed out by map agrees with how the
    // copied rows are laid out.
    dst->row_pitch = std::max(State::pitch_of(o->layout), b.width * 4);
  }
  HrResult<MappedTexture> map(GfxTexture& texture, uint32_t subresource, uint32_t map_type, uint32_t) override {
    {
      std::lock_guard lock(s_->mu);
      // A mapping has no null object to stand for an empty success, so a scripted kOk becomes
      // kEFail. The other calls here that return plain values or a bare code do the same.
      if (auto f = s_->call(fake_call::kMap)) return hr_fail(*f == hr::kOk ? hr::kEFail : *f);
    }
    auto* t = dynamic_cast<FakeTexture*>(&texture);
    if (t == nullptr || subresource != 0 || map_type != gfx::kMapRead ||
        t->get_desc().usage != gfx::kUsageStaging) {
      return hr_fail(hr::kEInvalidArg);
    }
    mapped_ = true;
    // Points straight into the texture's own vector, without a copy. The pointer holds as long as
    // the texture lives and no further copy_resource replaces its pixels; before a first copy the
    // size and pitch are 0.
    return MappedTexture{t->pixels.data(), t->row_pitch, t->pixels.size()};
  }
  void unmap(GfxTexture&, uint32_t) override { mapped_ = false; }

 private:
  bool mapped_ = false;
};

class FakeAdapter;

class FakeFactory final : public DxgiFactory, Counted {
 public:
  using Counted::Counted;
  HrResult<std::shared_ptr<DxgiAdapter>> enum_adapters1(uint32_t index) override;
};

class FakeResource final : public DesktopResource, Counted {
 public:
  FakeResource(std::shared_ptr<State> s, TextureDesc desc, std::string output)
      : Counted(std::move(s)), desc_(desc), output_(std::move(output)) {}
  // The script is consulted under the lock, and the texture is built after it is released. Each
  // successful call makes a new texture object for the same output.
  HrResult<std::shared_ptr<GfxTexture>> query_texture2d() override {
    std::optional<HResult> f;
    {
      std::lock_guard lock(s_->mu);
      f = s_->call(fake_call::kQueryTexture);
    }
    if (f) return object_or_failure<GfxTexture>(f, nullptr);
    return std::shared_ptr<GfxTexture>(std::make_shared<FakeTexture>(s_, desc_, output_));
  }

 private:
  TextureDesc desc_;
  std::string output_;
};

class FakeDuplication final : public OutputDuplication, Counted {
 public:
  // Mode and texture description are fixed here; a later set_output changes the desktop but not
  // what this duplication reports.
  FakeDuplication(std::shared_ptr<State> s, std::string output, DuplicationDesc mode, TextureDesc texture)
      : Counted(std::move(s)), output_(std::move(output)), mode_(mode), texture_(texture) {
    std::lock_guard lock(s_->mu);
    ++s_->live_duplications;
  }
  // Runs before the Counted destructor, while s_ is still there to lock.
  ~FakeDuplication() override {
    std::lock_guard lock(s_->mu);
    --s_->live_duplications;
  }

  DuplicationDesc get_desc() override { return mode_; }

  // Never waits: an empty queue or an unknown output gives kDxgiWaitTimeout at once, and the
  // timeout asked for is merely recorded. A scripted failure comes first, then the check for a
  // frame still held; neither consumes a queued event.
  HrResult<AcquiredFrame> acquire_next_frame(uint32_t timeout_ms) override {
    std::lock_guard lock(s_->mu);
    s_->timeouts.push_back(timeout_ms);
    if (auto f = s_->call(fake_call::kAcquireNextFrame)) return hr_fail(*f == hr::kOk ? hr::kEFail : *f);
    if (holding_) return hr_fail(hr::kDxgiInvalidCall);
    auto* o = s_->find(output_);
    if (o == nullptr || o->queue.empty()) return hr_fail(hr::kDxgiWaitTimeout);
    FakeAcquire ev = std::move(o->queue.front());
    o->queue.pop_front();
    // The event is already off the queue, so a queued failure is reported once. It takes no hold
    // and does not advance the clock.
    if (ev.failure != hr::kOk) return hr_fail(ev.failure);
    FakeFrame& fr = ev.frame;
    // Paints take effect on acquisition, not when the event is pushed, so the desktop changes in
    // step with the frames the caller sees.
    for (const auto& p : fr.paints) s_->apply_paint(*o, p);
    AcquiredFrame out;
    const int64_t t = ++s_->clock;
    out.info.last_present_time = fr.present ? t : 0;
    // A new shape counts as a mouse update even without a movement. The position is kept in
    // pointer_ across frames, so a frame without pointer data repeats the last one beside an
    // update time of 0, unless it brings a shape.
    if (fr.pointer || fr.shape) {
      out.info.last_mouse_update_time = t;
      if (fr.pointer) pointer_ = *fr.pointer;
    }
    out.info.pointer_x = pointer_.x;
    out.info.pointer_y = pointer_.y;
    out.info.pointer_visible = pointer_.visible;
    const uint32_t records = static_cast<uint32_t>(fr.moves.size() * gfx::kMoveRectBytes +
                                                   fr.dirty.size() * gfx::kDirtyRectBytes);
    // A script may announce a size that differs from the records really held, to test how callers
    // size their buffers. Two moves and one dirty rectangle otherwise give 2 x kMoveRectBytes +
    // kDirtyRectBytes.
    out.info.total_metadata_buffer_size = fr.metadata_size.value_or(records);
    out.info.pointer_shape_buffer_size =
        fr.shape ? fr.shape->announced_size.value_or(static_cast<uint32_t>(fr.shape->bytes.size())) : 0;
    if (fr.resource) out.resource = std::make_shared<FakeResource>(s_, texture_, output_);
    // Comes after everything read from fr, as the move empties it. The rectangle and shape getters
    // serve from this copy until the release.
    frame_ = std::move(fr);
    holding_ = true;
    return out;
  }

  HrResult<uint32_t> get_frame_move_rects(std::span<uint8_t> buffer) override {
    std::lock_guard lock(s_->mu);
    if (auto f = s_->call(fake_call::kGetMoveRects)) return hr_fail(*f == hr::kOk ? hr::kEFail : *f);
    if (!holding_) return hr_fail(hr::kDxgiInvalidCall);
    const size_t need = frame_.moves.size() * gfx::kMoveRectBytes;
    // Sized by the real records, not by the announced metadata size. A short buffer gets
    // kDxgiMoreData and nothing is written, while an empty list succeeds with 0 bytes.
    if (buffer.size() < need) return hr_fail(hr::kDxgiMoreData);
    for (size_t i = 0; i < frame_.moves.size(); ++i) write_move_rect(buffer.data() + i * gfx::kMoveRectBytes, frame_.moves[i]);
    return static_cast<uint32_t>(need);
  }

  HrResult<uint32_t> get_frame_dirty_rects(std::span<uint8_t> buffer) override {
    std::lock_guard lock(s_->mu);
    if (auto f = s_->call(fake_call::kGetDirtyRects)) return hr_fail(*f == hr::kOk ? hr::kEFail : *f);
    if (!holding_) return hr_fail(hr::kDxgiInvalidCall);
    const size_t need = frame_.dirty.size() * gfx::kDirtyRectBytes;
    if (buffer.size() < need) return hr_fail(hr::kDxgiMoreData);
    for (size_t i = 0; i < frame_.dirty.size(); ++i) write_dirty_rect(buffer.data() + i * gfx::kDirtyRectBytes, frame_.dirty[i]);
    return static_cast<uint32_t>(need);
  }

  // Without a shape in the held frame this is kDxgiNotFound. The buffer must hold the real bytes
  // even when announced_size told the caller a smaller number.
  HrResult<PointerShapeResult> get_frame_pointer_shape(std::span<uint8_t> buffer) override {
    std::lock_guard lock(s_->mu);
    if (auto f = s_->call(fake_call::kGetPointerShape)) return hr_fail(*f == hr::kOk ? hr::kEFail : *f);
    if (!holding_) return hr_fail(hr::kDxgiInvalidCall);
    if (!frame_.shape) return hr_fail(hr::kDxgiNotFound);
    const auto& sh = *frame_.shape;
    if (buffer.size() < sh.bytes.size()) return hr_fail(hr::kDxgiMoreData);
    std::copy(sh.bytes.begin(), sh.bytes.end(), buffer.begin());
    // reported_bytes can make the returned count differ from the bytes actually copied.
    return PointerShapeResult{sh.reported_bytes.value_or(static_cast<uint32_t>(sh.bytes.size())), sh.info};
  }

  HResult release_frame() override {
    std::lock_guard lock(s_->mu);
    if (auto f = s_->call(fake_call::kReleaseFrame)) {
      // A scripted failure still gives up the hold, so the next acquire is not refused with
      // kDxgiInvalidCall.
      holding_ = false;
      return *f == hr::kOk ? hr::kEFail : *f;
    }
    if (!holding_) return hr::kDxgiInvalidCall;
    holding_ = false;
    frame_ = FakeFrame{};
    return hr::kOk;
  }

 private:
  std::string output_;
  DuplicationDesc mode_;
  TextureDesc texture_;
  bool holding_ = false;
  FakeFrame frame_;
  // Until a frame carries pointer data, the pointer is reported hidden at 0, 0.
  FakePointer pointer_{0, 0, false};
};

class FakeDevice;

// Keeps just the name; the output is looked up when duplicate_output is called, so it reflects the
// layout of that moment.
class FakeOutput1 final : public DxgiOutput1, Counted {
 public:
  FakeOutput1(std::shared_ptr<State> s, std::string name) : Counted(std::move(s)), name_(std::move(name)) {}
  HrResult<std::shared_ptr<OutputDuplication>> duplicate_output(GfxDevice& device) override;

 private:
  std::string name_;
};

class FakeDxgiOutput final : public DxgiOutput, Counted {
 public:
  FakeDxgiOutput(std::shared_ptr<State> s, std::string name) : Counted(std::move(s)), name_(std::move(name)) {}
  HrResult<OutputDesc> get_desc() override {
    std::lock_guard lock(s_->mu);
    if (auto f = s_->call(fake_call::kOutputGetDesc)) return hr_fail(*f == hr::kOk ? hr::kEFail : *f);
    auto* o = s_->find(name_);
    if (o == nullptr) return hr_fail(hr::kDxgiNotFound);
    OutputDesc d;
    d.device_name = o->layout.name;
    // Right and bottom are exclusive: left 1920 and width 1280 give right 3200. The layout size is
    // used here, while the mode and texture sizes show up in the duplication, so a test can make
    // them disagree.
    d.desktop_coordinates = RectL{o->layout.left, o->layout.top, o->layout.left + static_cast<int32_t>(o->layout.width),
                                  o->layout.top + static_cast<int32_t>(o->layout.height)};
    d.attached_to_desktop = o->layout.attached;
    d.rotation = o->layout.rotation;
    return d;
  }
  HrResult<std::shared_ptr<DxgiOutput1>> query_output1() override {
    std::optional<HResult> f;
    {
      std::lock_guard lock(s_->mu);
      f = s_->call(fake_call::kQueryOutput1);
    }
    if (f) return object_or_failure<DxgiOutput1>(f, nullptr);
    return std::shared_ptr<DxgiOutput1>(std::make_shared<FakeOutput1>(s_, name_));
  }

 private:
  std::string name_;
};

class FakeAdapter final : public DxgiAdapter, Counted {
 public:
  FakeAdapter(std::shared_ptr<State> s, size_t index) : Counted(std::move(s)), index_(index) {}
  HrResult<std::shared_ptr<DxgiFactory>> get_parent_factory() override {
    std::optional<HResult> f;
    {
      std::lock_guard lock(s_->mu);
      f = s_->call(fake_call::kGetParent);
    }
    if (f) return object_or_failure<DxgiFactory>(f, nullptr);
    return std::shared_ptr<DxgiFactory>(std::make_shared<FakeFactory>(s_));
  }
  // kDxgiNotFound past the last output is what ends a caller's enumeration loop. It is also the
  // answer when the adapter index itself has no entry, as for a device created on a system without
  // adapters.
  HrResult<std::shared_ptr<DxgiOutput>> enum_outputs(uint32_t index) override {
    std::string name;
    {
      std::lock_guard lock(s_->mu);
      if (auto f = s_->call(fake_call::kEnumOutputs)) return hr_fail(*f == hr::kOk ? hr::kEFail : *f);
      if (index_ >= s_->adapters.size() || index >= s_->adapters[index_].size()) return hr_fail(hr::kDxgiNotFound);
      name = s_->adapters[index_][index].layout.name;
    }
    return std::shared_ptr<DxgiOutput>(std::make_shared<FakeDxgiOutput>(s_, name));
  }
  // Lets create_device tie the new device to this adapter, so that get_adapter later leads back to
  // the same outputs.
  size_t index() const { return index_; }

 private:
  size_t index_;
};

// Defined outside the class because it needs the complete FakeAdapter, which in turn creates
// factories.
HrResult<std::shared_ptr<DxgiAdapter>> FakeFactory::enum_adapters1(uint32_t index) {
  {
    std::lock_guard lock(s_->mu);
    if (auto f = s_->call(fake_call::kEnumAdapters)) return hr_fail(*f == hr::kOk ? hr::kEFail : *f);
    if (index >= s_->adapters.size()) return hr_fail(hr::kDxgiNotFound);
  }
  return std::shared_ptr<DxgiAdapter>(std::make_shared<FakeAdapter>(s_, index));
}

class FakeDxgiDevice final : public DxgiDevice, Counted {
 public:
  FakeDxgiDevice(std::shared_ptr<State> s, size_t adapter) : Counted(std::move(s)), adapter_(adapter) {}
  HrResult<std::shared_ptr<DxgiAdapter>> get_adapter() override {
    std::optional<HResult> f;
    {
      std::lock_guard lock(s_->mu);
      f = s_->call(fake_call::kGetAdapter);
    }
    if (f) return object_or_failure<DxgiAdapter>(f, nullptr);
    return std::shared_ptr<DxgiAdapter>(std::make_shared<FakeAdapter>(s_, adapter_));
  }

 private:
  size_t adapter_;
};

class FakeDevice final : public GfxDevice, Counted {
 public:
  FakeDevice(std::shared_ptr<State> s, size_t adapter) : Counted(std::move(s)), adapter_(adapter) {}
  HrResult<std::shared_ptr<DxgiDevice>> query_dxgi_device() override {
    std::optional<HResult> f;
    {
      std::lock_guard lock(s_->mu);
      f = s_->call(fake_call::kQueryDxgiDevice);
    }
    if (f) return object_or_failure<DxgiDevice>(f, nullptr);
    return std::shared_ptr<DxgiDevice>(std::make_shared<FakeDxgiDevice>(s_, adapter_));
  }
  // Accepts nothing but CPU-readable staging textures without bind flags; other descriptions get
  // kEInvalidArg. The new texture has no pixels until something is copied into it.
  HrResult<std::shared_ptr<GfxTexture>> create_texture2d(const TextureDesc& desc) override {
    std::optional<HResult> f;
    {
      std::lock_guard lock(s_->mu);
      f = s_->call(fake_call::kCreateTexture);
    }
    if (f) return object_or_failure<GfxTexture>(f, nullptr);
    if (desc.usage != gfx::kUsageStaging || desc.bind_flags != 0 || (desc.cpu_access_flags & gfx::kCpuAccessRead) == 0) {
      return hr_fail(hr::kEInvalidArg);
    }
    return std::shared_ptr<GfxTexture>(std::make_shared<FakeTexture>(s_, desc, std::string()));
  }
  size_t adapter() const { return adapter_; }

 private:
  size_t adapter_;
};

// Placed after FakeDevice, since the cast below needs the complete type. The device has to be one
// of this fake's; which adapter it belongs to is not compared.
HrResult<std::shared_ptr<OutputDuplication>> FakeOutput1::duplicate_output(GfxDevice& device) {
  DuplicationDesc mode;
  TextureDesc tex;
  {
    std::lock_guard lock(s_->mu);
    if (auto f = s_->call(fake_call::kDuplicateOutput)) {
      if (*f == hr::kOk) return std::shared_ptr<OutputDuplication>();
      return hr_fail(*f);
    }
    if (dynamic_cast<FakeDevice*>(&device) == nullptr) return hr_fail(hr::kEInvalidArg);
    auto* o = s_->find(name_);
    if (o == nullptr) return hr_fail(hr::kDxgiNotCurrentlyAvailable);
    // The texture falls back to the mode and the mode to the layout, the same order as in resize.
    // Width 800 with mode_width 600 gives 600 for both; adding texture_width 640 changes the
    // texture alone.
    mode.width = o->layout.mode_width.value_or(o->layout.width);
    mode.height = o->layout.mode_height.value_or(o->layout.height);
    tex.width = o->layout.texture_width.value_or(mode.width);
    tex.height = o->layout.texture_height.value_or(mode.height);
    tex.bind_flags = gfx::kBindRenderTarget | gfx::kBindShaderResource;
  }
  return std::shared_ptr<OutputDuplication>(std::make_shared<FakeDuplication>(s_, name_, mode, tex));
}

}  // namespace

// ---------------------------------------------------------------- system

FakeGraphicsSystem::FakeGraphicsSystem(std::vector<std::vector<FakeOutput>> adapters)
    : state_(std::make_shared<State>()) {
  for (auto& a : adapters) {
    std::vector<State::Output> outs;
    for (auto& o : a) {
      State::Output so;
      so.layout = std::move(o);
      // Needs the layout in place, as the buffer size is computed from it.
      State::resize(so);
      outs.push_back(std::move(so));
    }
    state_->adapters.push_back(std::move(outs));
  }
}

FakeGraphicsSystem::~FakeGraphicsSystem() = default;

// Ignores its arguments and returns the scripted error, 0 unless set_library changed it. The
// attempt is counted either way.
uint32_t FakeGraphicsSystem::load_library(std::string_view, uint32_t) {
  std::lock_guard lock(state_->mu);
  ++state_->load_attempts;
  return state_->load_error;
}

bool FakeGraphicsSystem::find_entry_point(std::string_view) {
  std::lock_guard lock(state_->mu);
  return state_->has_entry_point;
}

// Records the arguments first, so refused attempts are listed in device_calls as well. Two scripts
// apply in turn: kCreateDevice with kOk yields neither device nor context, while
// kCreateDeviceContext with kOk yields a device whose context is null. When the first one fires,
// the second is neither counted nor used up.
HrResult<DeviceAndContext> FakeGraphicsSystem::create_device(const std::shared_ptr<DxgiAdapter>& adapter,
                                                             uint32_t driver_type, uint32_t flags,
                                                             uint32_t sdk_version) {
  bool null_context = false;
  {
    std::lock_guard lock(state_->mu);
    state_->device_calls.push_back(DeviceCall{adapter != nullptr, driver_type, flags, sdk_version});
    if (auto f = state_->call(fake_call::kCreateDevice)) {
      if (*f == hr::kOk) return DeviceAndContext{};
      return hr_fail(*f);
    }
    if (auto f = state_->call(fake_call::kCreateDeviceContext)) {
      if (*f != hr::kOk) return hr_fail(*f);
      null_context = true;
    }
    if (state_->adapters.empty() && !adapter) return hr_fail(hr::kDxgiUnsupported);
  }
  // Without an adapter the device lands on the first one, index 0.
  size_t index = 0;
  if (adapter) {
    // An adapter of another implementation has no index into this state and is refused.
    auto* a = dynamic_cast<FakeAdapter*>(adapter.get());
    if (a == nullptr) return hr_fail(hr::kEInvalidArg);
    index = a->index();
  }
  DeviceAndContext out;
  out.device = std::make_shared<FakeDevice>(state_, index);
  if (!null_context) out.context = std::make_shared<FakeContext>(state_);
  return out;
}

void FakeGraphicsSystem::set_library(uint32_t load_error, bool has_entry_point) {
  std::lock_guard lock(state_->mu);
  state_->load_error = load_error;
  state_->has_entry_point = has_entry_point;
}

// Replaces an earlier script for the same call, including its remaining count. Times of 2 fails
// the next two calls, a negative value fails them until cleared, and 0 fails none.
void FakeGraphicsSystem::fail_call(const std::string& call, HResult code, int times) {
  std::lock_guard lock(state_->mu);
  state_->failures[call] = State::Failure{code, times};
}

// Leaves the call counts alone, as well as failures already queued as events on an output.
void FakeGraphicsSystem::clear_failures() {
  std::lock_guard lock(state_->mu);
  state_->failures.clear();
}

// An event for an unknown output is dropped silently; pending tells whether it arrived.
void FakeGraphicsSystem::push(const std::string& output, FakeAcquire event) {
  std::lock_guard lock(state_->mu);
  if (auto* o = state_->find(output)) o->queue.push_back(std::move(event));
}

void FakeGraphicsSystem::push_frames(const std::string& output, size_t count) {
  // The lock is taken anew for each frame, so an acquiring thread may consume some before the last
  // is queued.
  for (size_t i = 0; i < count; ++i) push(output, FakeAcquire::deliver({}));
}

// Matches by name, so it can neither rename nor add an output; an unknown name is ignored. The
// desktop is reset to zeros at the new size, while queued events stay.
void FakeGraphicsSystem::set_output(const FakeOutput& output) {
  std::lock_guard lock(state_->mu);
  if (auto* o = state_->find(output.name)) {
    o->layout = output;
    State::resize(*o);
  }
}

void FakeGraphicsSystem::fill(const std::string& output, std::array<uint8_t, 4> bgra) {
  std::lock_guard lock(state_->mu);
  if (auto* o = state_->find(output)) {
    // The oversized rectangle is clamped to the texture by apply_paint, so the size need not be
    // known here.
    state_->apply_paint(*o, FakePaint{RectL{0, 0, INT32_MAX, INT32_MAX}, bgra});
  }
}

// Changes the desktop at once without queuing a frame, so a duplication gets no new event from it.
void FakeGraphicsSystem::paint(const std::string& output, const FakePaint& p) {
  std::lock_guard lock(state_->mu);
  if (auto* o = state_->find(output)) state_->apply_paint(*o, p);
}

size_t FakeGraphicsSystem::calls(const std::string& call) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->calls.find(call);
  return it == state_->calls.end() ? 0 : it->second;
}

size_t FakeGraphicsSystem::load_attempts() const {
  std::lock_guard lock(state_->mu);
  return state_->load_attempts;
}

std::vector<uint32_t> FakeGraphicsSystem::acquire_timeouts() const {
  std::lock_guard lock(state_->mu);
  return state_->timeouts;
}

// Counts events not yet taken; an acquired frame has already left the queue, even while it is
// held.
size_t FakeGraphicsSystem::pending(const std::string& output) const {
  std::lock_guard lock(state_->mu);
  auto* o = state_->find(output);
  return o == nullptr ? 0 : o->queue.size();
}

size_t FakeGraphicsSystem::live_objects() const {
  std::lock_guard lock(state_->mu);
  return state_->live;
}

size_t FakeGraphicsSystem::live_duplications() const {
  std::lock_guard lock(state_->mu);
  return state_->live_duplications;
}

std::vector<FakeGraphicsSystem::DeviceCall> FakeGraphicsSystem::device_calls() const {
  std::lock_guard lock(state_->mu);
  return state_->device_calls;
}

// A copy of the raw buffer, including padding where the pitch exceeds the row, so index it by
// pitch and not by width x 4. An unknown output gives an empty vector.
std::vector<uint8_t> FakeGraphicsSystem::desktop(const std::string& output) const {
  std::lock_guard lock(state_->mu);
  auto* o = state_->find(output);
  return o == nullptr ? std::vector<uint8_t>() : o->desktop;
}

// ---------------------------------------------------------------- whole-monitor capture

FakeScreenGrabber::FakeScreenGrabber(std::shared_ptr<MonitorSource> monitor_source)
    : monitor_source_(std::move(monitor_source)) {}

// Marks an image with the capture it came from and its monitor. Captures count from 1 and wrap at
// 256: capture 258 of monitor 3 gives 2, 3, 0x5A, 0xFF.
std::array<uint8_t, 4> FakeScreenGrabber::pixel_of(size_t capture, MonitorHandle monitor) {
  return {static_cast<uint8_t>(capture & 0xFF), static_cast<uint8_t>(monitor.value & 0xFF), 0x5A, 0xFF};
}

// A scripted failure returns before the capture is recorded, whereas a failed monitor lookup comes
// after it and so still counts in captures.
Status FakeScreenGrabber::gdi_capture_monitor(MonitorHandle monitor, RgbaImage& img,
                                             std::optional<CaptureRegion> region) {
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    if (fail_times_ != 0) {
      if (fail_times_ > 0) --fail_times_;
      return tarvo::fail(fail_text_);
    }
    captured_.push_back(monitor);
    // Read under the same lock as the push, so that concurrent captures get distinct numbers.
    n = captured_.size();
  }
  auto info = monitor_source_->monitor_info(monitor);
  if (!info) return tarvo::fail(info.error());
  img.width = info->width;
  img.height = info->height;
  if (region) {
    // Cuts the region to the monitor: on a width of 1920, x 1800 with width 400 leaves 120. The
    // inner min keeps the subtraction from going below zero, so a region starting beyond the edge
    // gives an empty image.
    img.width = std::min(region->width, info->width - std::min(region->x, info->width));
    img.height = std::min(region->height, info->height - std::min(region->y, info->height));
  }
  const auto px = pixel_of(n, monitor);
  img.pixels.resize(static_cast<size_t>(img.width) * img.height * 4);
  for (size_t i = 0; i < img.pixels.size(); i += 4) std::copy(px.begin(), px.end(), img.pixels.begin() + static_cast<ptrdiff_t>(i));
  return ok();
}

// Uses the same counting as fail_call: a negative value fails until changed, and 0 ends the
// failures.
void FakeScreenGrabber::fail(std::string text, int times) {
  std::lock_guard lock(mu_);
  fail_text_ = std::move(text);
  fail_times_ = times;
}

size_t FakeScreenGrabber::captures() const {
  std::lock_guard lock(mu_);
  return captured_.size();
}

std::vector<MonitorHandle> FakeScreenGrabber::captured() const {
  std::lock_guard lock(mu_);
  return captured_;
}

}  // namespace tarvo
