#pragma once
// The session's input thread, which turns the viewer's InputMsg events from
// the session's input queue into synthetic mouse and keyboard input on this
// machine's desktop.
//
// Coordinates are physical pixels of the virtual desktop (the same pixels
// screen capture sees); the primary monitor's top-left corner is (0, 0).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/log_throttle.h"
#include "core/async.h"
#include "host/session_base/input_queue.h"
#include "host/session_base/session_records.h"
#include "platform/input.h"
#include "platform/monitors.h"
#include "proto/binary.h"
#include "proto/input_msg.h"

namespace tarvo {

inline constexpr const char* kInputFailureMessage =
    "fallo al inyectar input (¿el Soporte necesita ejecutarse como administrador?)";
// At most one failure line in this interval.
inline constexpr std::chrono::seconds kInputFailureLogInterval{3};

// ---------------------------------------------------------------------------
// The input thread's building blocks, exposed for tests

// A monitor's place on the virtual desktop and its size in pixels.
struct MonitorRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const MonitorRect&) const = default;
};

// Where pointer positions land when no monitor can be used.
inline constexpr MonitorRect kDefaultMonitorRect{0, 0, 1920, 1080};

// The monitors as the input thread saw them when it started.
struct MonitorSnapshot {
  // One per monitor in enumeration order, from its current display mode; a
  // monitor whose mode cannot be read is 0, 0, 0, 0. Empty when the
  // enumeration fails.
  std::vector<MonitorRect> rects;
  // The index of the first monitor of the monitor list marked primary, 0
  // when none is.
  uint32_t primary_index = 0;
};

MonitorSnapshot take_monitor_snapshot(MonitorSource& monitor_source);

// Maps the viewer's normalised pointer positions onto the selected monitor.
class PointerMapper {
 public:
  explicit PointerMapper(MonitorSnapshot snapshot);

  // The monitors as they are now, for the positions that follow; the
  // rectangle in use stays until the next map().
  void set_snapshot(MonitorSnapshot snapshot) { snapshot_ = std::move(snapshot); }

  // `monitor` -1 selects the primary monitor, any other value is an index
  // into the snapshot; an index outside it keeps the rectangle in use. Each
  // fraction is clamped to 0..1 (NaN counts as 0), multiplied by the size in
  // single precision, truncated and saturated, and added (saturating) to the
  // rectangle's left or top edge.
  std::pair<int32_t, int32_t> map(int32_t monitor, float x, float y);

  const MonitorRect& current_rect() const { return current_; }

 private:
  MonitorSnapshot snapshot_;
  MonitorRect current_;
};

// The facility's scroll amounts for one InputMsg::Wheel.
struct WheelScroll {
  // Notches on the vertical axis (positive: down), when dy is not 0.
  std::optional<int32_t> vertical;
  // Notches on the horizontal axis (positive: right), when dx is not 0.
  std::optional<int32_t> horizontal;
  bool operator==(const WheelScroll&) const = default;
};

// Each amount truncated toward zero and saturated to 32 bits (NaN: 0); the
// vertical one negated, the most negative value becoming the largest, so
// nothing overflows. A NaN counts as not 0, so it still gives an event.
WheelScroll wheel_scroll(float dx, float dy);

// The facility's key for each key of the key table.
Key facility_key(InputKey key);
PointerButton facility_button(MouseButton button);

using InputClock = std::function<std::chrono::steady_clock::time_point()>;

// Logs facility failures at most once per kInputFailureLogInterval, counting
// the ones it leaves out.
class InputFailureThrottle {
 public:
  explicit InputFailureThrottle(InputClock clock);
  void report(const InputError& error);
  uint64_t suppressed() const { return throttle_.suppressed(); }

 private:
  LogThrottle throttle_;
};

// ---------------------------------------------------------------------------
// The input thread

// A facility whose connection to the desktop is lost is made anew at the
// next event, at most once in this interval, so that input works again once
// the X server is back (as capture does) without trying on every event while
// it is away.
inline constexpr std::chrono::seconds kInputReopenInterval{1};

// A text is handed to the facility in pieces of at most this many
// characters, so that the end of the session is not held up by typing for
// longer than one piece takes (under a second at a desktop's pace).
inline constexpr size_t kTextPieceCodePoints = 64;

// The pieces of `text` (valid UTF-8) of at most `max_code_points` characters
// each, never splitting a character or a CR LF pair. A text holding a NUL
// is one piece, so the facility refuses it as a whole.
std::vector<std::string_view> text_pieces(std::string_view text, size_t max_code_points);

struct InputThreadOptions {
  // Makes the facility's instance; none: XTest on DISPLAY.
  InputInjectorFactory injector;
  // The monitors; none: no monitor is known.
  std::shared_ptr<MonitorSource> monitor_source;
  // The monotonic clock of the failure throttle and of the reopening; none:
  // steady_clock.
  InputClock clock;
};

// The thread body: takes a monitor snapshot, creates the facility's
// instance, then injects each event in order and wakes the video thread
// (send_state->signal_input()) after every one, whatever its outcome. A
// ReleaseHeldInput releases what the events before it left pressed (keys and
// mouse buttons) and has the facility put back the keyboard mapping it
// changed; later events are injected as before. The monitor snapshot is
// taken again before a pointer move whenever the monitor source's layout serial
// has changed since the last one, so that the pointer lands on the picture
// the viewer has after monitors are resized, added or removed. A facility
// that reports itself lost is made anew before an event, at most once per
// kInputReopenInterval (what it held went with its server).
// Returns when every sender of the queue is gone, or at once when one
// abandons it (what is still queued is never injected, and a text being
// typed stops within kTextPieceCodePoints characters), after releasing what
// its events left pressed (keys and mouse buttons) and the facility's
// instance. A facility that cannot be created makes every event fail.
void input_thread(BlockingReceiver<InputEvent> receiver, std::shared_ptr<VideoSettings> video_settings,
                  std::shared_ptr<SendState> send_state, InputThreadOptions options = {});

// Starts input_thread on a thread of its own, named "tarvo-input".
std::thread spawn_input_thread(BlockingReceiver<InputEvent> receiver, std::shared_ptr<VideoSettings> video_settings,
                               std::shared_ptr<SendState> send_state, InputThreadOptions options = {});

}  // namespace tarvo
