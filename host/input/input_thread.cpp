#include "host/input/input_thread.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <variant>

#include "base/log.h"
#include "base/saturate.h"
#include "base/thread.h"
#include "host/video/monitor_list.h"
#include "platform/x11/xtest_input.h"

namespace tarvo {

// ---------------------------------------------------------------------------
// Monitor snapshot and pointer mapping

namespace {

// A rectangle as the mapping uses it: a zero size would put every position
// on one line, so it counts as 1.
MonitorRect usable(MonitorRect r) {
  if (r.width <= 0) r.width = 1;
  if (r.height <= 0) r.height = 1;
  return r;
}

int32_t to_i32(uint32_t v) {
  return static_cast<int32_t>(std::min<uint32_t>(v, std::numeric_limits<int32_t>::max()));
}

float unit_fraction(float v) {
  if (std::isnan(v)) return 0.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

}  // namespace

MonitorSnapshot take_monitor_snapshot(MonitorSource& monitor_source) {
  MonitorSnapshot snap;
  snap.primary_index = primary_monitor_index(list_monitors(monitor_source));
  auto handles = monitor_source.monitors_enumerate();
  if (!handles) return snap;
  snap.rects.reserve(handles->size());
  for (const MonitorHandle h : *handles) {
    MonitorRect r;
    if (auto mode = monitor_source.monitor_info(h)) {
      r.left = mode->x;
      r.top = mode->y;
      r.width = to_i32(mode->width);
      r.height = to_i32(mode->height);
    }
    snap.rects.push_back(r);
  }
  return snap;
}

PointerMapper::PointerMapper(MonitorSnapshot snapshot) : snapshot_(std::move(snapshot)) {
  current_ = snapshot_.primary_index < snapshot_.rects.size() ? usable(snapshot_.rects[snapshot_.primary_index])
                                                              : kDefaultMonitorRect;
}

std::pair<int32_t, int32_t> PointerMapper::map(int32_t monitor, float x, float y) {
  const size_t i = monitor == -1 ? snapshot_.primary_index : static_cast<uint32_t>(monitor);
  if (i < snapshot_.rects.size()) current_ = usable(snapshot_.rects[i]);
  const float cx = unit_fraction(x);
  const float cy = unit_fraction(y);
  const int32_t dx = saturating_cast<int32_t>(static_cast<float>(current_.width) * cx);
  const int32_t dy = saturating_cast<int32_t>(static_cast<float>(current_.height) * cy);
  // A monitor far out on the desktop must not wrap around to the other side.
  return {saturating_add(current_.left, dx), saturating_add(current_.top, dy)};
}

// ---------------------------------------------------------------------------
// Wheel, keys, buttons

WheelScroll wheel_scroll(float dx, float dy) {
  WheelScroll out;
  // `v != 0` is true for NaN, which then scrolls by 0.
  if (dy != 0.0f) {
    const int32_t n = saturating_cast<int32_t>(dy);
    out.vertical = n == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -n;
  }
  if (dx != 0.0f) out.horizontal = saturating_cast<int32_t>(dx);
  return out;
}

Key facility_key(InputKey key) {
  static constexpr Key kTable[kInputKeys] = {
      Key::Backspace, Key::Return,   Key::Tab,   Key::Escape,    Key::Space,    Key::Delete,
      Key::UpArrow,   Key::DownArrow, Key::LeftArrow, Key::RightArrow, Key::Home, Key::End,
      Key::PageUp,    Key::PageDown, Key::Shift, Key::Control,   Key::Alt,      Key::Meta,
      Key::F1,        Key::F2,       Key::F3,    Key::F4,        Key::F5,       Key::F6,
      Key::F7,        Key::F8,       Key::F9,    Key::F10,       Key::F11,      Key::F12,
  };
  const auto i = static_cast<uint32_t>(key);
  return i < kInputKeys ? kTable[i] : Key::Escape;
}

PointerButton facility_button(MouseButton button) {
  switch (button) {
    case MouseButton::Left: return PointerButton::Left;
    case MouseButton::Right: return PointerButton::Right;
    case MouseButton::Middle: return PointerButton::Middle;
  }
  return PointerButton::Left;
}

// ---------------------------------------------------------------------------
// Failure throttle

InputFailureThrottle::InputFailureThrottle(InputClock clock) : throttle_(kInputFailureLogInterval, std::move(clock)) {}

void InputFailureThrottle::report(const InputError& error) {
  auto left_out = throttle_.admit();
  if (!left_out) return;
  log::warn(kInputLogTarget, kInputFailureMessage, {{"error", error.debug_form()}, {"suprimidos", *left_out}});
}

// ---------------------------------------------------------------------------
// Text pieces

std::vector<std::string_view> text_pieces(std::string_view text, size_t max_code_points) {
  if (max_code_points == 0) max_code_points = 1;
  if (text.find('\0') != std::string_view::npos) return {text};
  std::vector<std::string_view> out;
  size_t start = 0;
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // inside a character
    // A CR stays with the LF after it: they type one line break together.
    const bool after_cr = i > 0 && text[i] == '\n' && text[i - 1] == '\r';
    if (count == max_code_points && !after_cr) {
      out.push_back(text.substr(start, i - start));
      start = i;
      count = 0;
    }
    if (!after_cr) ++count;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// ---------------------------------------------------------------------------
// The input thread

namespace {

// Stands in for a facility that could not be set up: every event that would
// inject something fails with the reason.
class UnavailableInjector final : public InputInjector {
 public:
  explicit UnavailableInjector(InputError why) : why_(std::move(why)) {}
  InputStatus move_mouse(int32_t, int32_t) override { return why_; }
  InputStatus button(PointerButton, KeyDirection) override { return why_; }
  InputStatus scroll(int32_t, ScrollAxis) override { return why_; }
  InputStatus key(Key, KeyDirection) override { return why_; }
  InputStatus text(std::string_view) override { return why_; }
  // A facility that could not be set up is as good as lost: it is tried
  // again like one whose server went away.
  bool lost() const override { return true; }

 private:
  InputError why_;
};

std::unique_ptr<InputInjector> make_injector(const InputInjectorFactory& factory) {
  auto made = factory();
  if (auto* err = std::get_if<InputError>(&made)) return std::make_unique<UnavailableInjector>(std::move(*err));
  if (auto& injector = std::get<0>(made)) return std::move(injector);
  return std::make_unique<UnavailableInjector>(
      InputError{InputError::Kind::Establish, "no se pudo crear el inyector de input"});
}

InputClock clock_or_steady(InputClock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

class Injection {
 public:
  Injection(const InputInjectorFactory& factory, std::shared_ptr<MonitorSource> monitor_source, const InputClock& clock)
      : factory_(factory ? factory : default_input_injector_factory()),
        monitor_source_(std::move(monitor_source)),
        // The serial first: a change while the snapshot is taken is caught
        // at the next move.
        layout_serial_(monitor_source_ ? monitor_source_->layout_serial() : 0),
        mapper_(monitor_source_ ? take_monitor_snapshot(*monitor_source_) : MonitorSnapshot{}),
        clock_(clock_or_steady(clock)),
        throttle_(clock_),
        injector_(make_injector(factory_)) {
    // The clock is read only for a facility that is lost.
    if (injector_->lost()) made_at_ = clock_();
  }

  // `stop`: whether the thread is to end, looked at between the pieces of a
  // text.
  void handle(const InputMsg& msg, VideoSettings& settings, const std::function<bool()>& stop) {
    reopen_if_lost();
    if (auto st = inject(msg, settings, stop)) throttle_.report(*st);
  }

  // Releases what the viewer's events left pressed and puts the keyboard
  // mapping back; the facility stays for later events.
  void release_held() {
    // What a lost instance held went with its server: nothing to release.
    if (!injector_->lost()) {
      for (const PointerButton b : held_buttons_) {
        if (auto st = injector_->button(b, KeyDirection::Release)) throttle_.report(*st);
      }
      for (const Key k : held_keys_) {
        if (auto st = injector_->key(k, KeyDirection::Release)) throttle_.report(*st);
      }
      if (auto st = injector_->restore_key_mapping()) throttle_.report(*st);
    }
    held_buttons_.clear();
    held_keys_.clear();
  }

  // release_held(), then the facility goes.
  void finish() {
    release_held();
    injector_.reset();
  }

 private:
  void reopen_if_lost() {
    if (!injector_->lost()) return;
    const auto now = clock_();
    if (made_at_ && now - *made_at_ < kInputReopenInterval) return;
    made_at_ = now;
    // What the old instance held went with its server.
    held_keys_.clear();
    held_buttons_.clear();
    injector_.reset();  // its connection goes before a new one opens
    injector_ = make_injector(factory_);
  }

  // The monitors are read again only when the monitor source says they may have changed.
  void refresh_monitors() {
    if (!monitor_source_) return;
    const uint64_t serial = monitor_source_->layout_serial();
    if (serial == layout_serial_) return;
    layout_serial_ = serial;
    mapper_.set_snapshot(take_monitor_snapshot(*monitor_source_));
  }

  InputStatus inject(const InputMsg& msg, VideoSettings& settings, const std::function<bool()>& stop) {
    InputInjector& inj = *injector_;
    return std::visit(
        overloaded{
            [&](const InputMsg::MouseMove& m) -> InputStatus {
              refresh_monitors();
              const int32_t monitor = with_lock(settings, [](VideoSettings& s) { return s.monitor; });
              const auto [x, y] = mapper_.map(monitor, m.x, m.y);
              return inj.move_mouse(x, y);
            },
            [&](const InputMsg::Button& m) -> InputStatus {
              const PointerButton b = facility_button(m.button);
              const auto dir = m.down ? KeyDirection::Press : KeyDirection::Release;
              auto st = inj.button(b, dir);
              if (!st) track(held_buttons_, b, m.down);
              return st;
            },
            [&](const InputMsg::Wheel& m) -> InputStatus {
              const WheelScroll s = wheel_scroll(m.dx, m.dy);
              if (s.vertical) {
                // A failed vertical scroll skips the horizontal one.
                if (auto st = inj.scroll(*s.vertical, ScrollAxis::Vertical)) return st;
              }
              if (s.horizontal) return inj.scroll(*s.horizontal, ScrollAxis::Horizontal);
              return std::nullopt;
            },
            [&](const InputMsg::Key& m) -> InputStatus {
              const Key k = facility_key(m.key);
              const auto dir = m.down ? KeyDirection::Press : KeyDirection::Release;
              auto st = inj.key(k, dir);
              if (!st) track(held_keys_, k, m.down);
              return st;
            },
            [&](const InputMsg::Text& m) -> InputStatus {
              for (const std::string_view piece : text_pieces(m.text, kTextPieceCodePoints)) {
                if (stop()) return std::nullopt;
                if (auto st = inj.text(piece)) return st;
              }
              return std::nullopt;
            },
            [&](const InputMsg::Reserved&) -> InputStatus { return std::nullopt; },
        },
        msg.value);
  }

  template <class T>
  static void track(std::set<T>& held, T what, bool down) {
    if (down) {
      held.insert(what);
    } else {
      held.erase(what);
    }
  }

  InputInjectorFactory factory_;
  std::shared_ptr<MonitorSource> monitor_source_;
  uint64_t layout_serial_ = 0;
  PointerMapper mapper_;
  InputClock clock_;
  InputFailureThrottle throttle_;
  std::unique_ptr<InputInjector> injector_;
  // When injector_ was made, if it was then or has since been found lost:
  // for the reopening interval.
  std::optional<std::chrono::steady_clock::time_point> made_at_;
  std::set<Key> held_keys_;
  std::set<PointerButton> held_buttons_;
};

}  // namespace

void input_thread(BlockingReceiver<InputEvent> receiver, std::shared_ptr<VideoSettings> video_settings,
                  std::shared_ptr<SendState> send_state, InputThreadOptions options) {
  // Without a monitor source, pointer positions land where no monitor can be used.
  Injection injection(options.injector, std::move(options.monitor_source), options.clock);
  const std::function<bool()> stop = [&receiver] { return receiver.abandoned(); };
  while (auto event = receiver.recv()) {
    if (const auto* msg = std::get_if<InputMsg>(&*event)) {
      injection.handle(*msg, *video_settings, stop);
    } else {
      injection.release_held();
    }
    send_state->signal_input();
  }
  injection.finish();
}

std::thread spawn_input_thread(BlockingReceiver<InputEvent> receiver, std::shared_ptr<VideoSettings> video_settings,
                               std::shared_ptr<SendState> send_state, InputThreadOptions options) {
  return spawn_thread("tarvo-input", [receiver = std::move(receiver), video_settings = std::move(video_settings),
                                      send_state = std::move(send_state),
                                      options = std::move(options)]() mutable {
    input_thread(std::move(receiver), std::move(video_settings), std::move(send_state), std::move(options));
  });
}

}  // namespace tarvo
