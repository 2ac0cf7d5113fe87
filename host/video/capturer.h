#pragma once
// The capturer: the screen-capture object of one video thread (or of the
// capture self-test). It captures one monitor with Desktop Duplication when
// that can be set up, else with whole-monitor GDI captures, retrying Desktop
// Duplication every 15 s while frames are asked for, and hides the choice
// from its callers: each grab_frame is a GrabResult.
//
// It knows nothing of what its frames become: captured_frame() hands a grab
// on as a frame and the region of it that changed, and whoever consumes it
// (the tile path, host/video/tile_capture.h) keeps its own state.
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/error.h"
#include "host/video/duplication_backend.h"
#include "platform/capture.h"
#include "platform/desktop_geometry.h"
#include "platform/monitors.h"

namespace tarvo {

inline constexpr const char* kCaptureLogTarget = "tarvo_host::capture";
// How long GDI stays in use after Desktop Duplication failed.
inline constexpr std::chrono::seconds kGdiRetryInterval{15};
// The longest wait for the first frame of a new Desktop Duplication back end.
inline constexpr uint32_t kFirstFrameWaitMs = 100;

// The result of one grab_frame.
struct GrabResult {
  // Desktop Duplication is active and nothing new arrived: the image in
  // duplication->frame is still current.
  struct Unchanged {};
  // The listed rectangles of duplication->frame were refreshed (never
  // empty). Coordinates are that image's pixels and are not clamped to it.
  struct Dirty {
    DirtyRegion rects;
  };
  // A whole image captured with GDI (R, G, B, A; stride width x 4): the
  // capturer's gdi_image, valid until its next grab.
  struct Full {
    ByteView rgba;
    uint32_t width = 0;
    uint32_t height = 0;
  };
  std::variant<Unchanged, Dirty, Full> value;
};

struct Capturer {
  using Clock = CaptureEnv::Clock;

  CaptureEnv env;
  // All display monitors in the monitor source's order, taken once at creation.
  std::vector<MonitorHandle> monitors;
  // The captured monitor's position in `monitors`.
  uint32_t monitor_index = 0;
  // The primary monitor's position in `monitors` (the first captured).
  uint32_t primary_index = 0;
  // Present while Desktop Duplication is in use; absent means GDI.
  std::optional<DuplicationState> duplication;
  // In GDI: when grab_frame tries Desktop Duplication again.
  std::optional<Clock::time_point> gdi_retry_at;
  // The last GDI capture; its buffer is reused by the next one of the same
  // size.
  RgbaImage gdi_image;
  // Kept by the H.264 path: the last GDI image, the size of the frame it
  // last prepared (0: none), and whether that frame was `scaled`.
  std::optional<Bytes> gdi_frame;
  uint32_t prepared_w = 0;
  uint32_t prepared_h = 0;
  bool scaled_active = false;
  // The next capture must deliver the whole frame: set when the back end or
  // the monitor changes and by a caller that wants a whole frame; cleared by
  // the consumer once it has taken a frame in as restarted.
  bool force_full = true;
};

// A capturer of the primary monitor (the first one the monitor source reports as
// primary, else the first), on Desktop Duplication when it can be set up.
// Fails only with the monitor source's enumeration error, "no se encontró ningún
// monitor", or "no hay pantalla para capturar" for an environment without
// its screen.
Result<Capturer> capturer_new(CaptureEnv env);

// Sets up Desktop Duplication for monitors[monitor_index], replacing any
// previous back end: afterwards `duplication` is present, or absent with
// `gdi_retry_at` 15 s ahead (the failure logged). Either way the next
// capture is whole (force_full) and the H.264 path's frame is forgotten.
void init_desktop_duplication(Capturer& capturer);

// One capture step. `timeout_ms` is the longest wait for a new Desktop
// Duplication frame once the back end has delivered its first one (100 ms
// until then, 0 while force_full is set). Desktop Duplication errors are
// handled here (rebuild on access lost, GDI for 15 s otherwise) and never
// returned; the only error is a failed GDI capture (the monitor source's text).
Result<GrabResult> grab_frame(Capturer& capturer, uint32_t timeout_ms);

// The grab as a frame and its changed region: the Desktop Duplication image
// (Unchanged, Dirty) or the GDI image (Full), restarted while force_full is
// set. The view refers to the capturer's image or to `grabbed`, and is valid
// while both stay unchanged.
CapturedFrame captured_frame(const Capturer& capturer, const GrabResult& grabbed);

// Whether the Desktop Duplication back end is in use.
inline bool uses_desktop_duplication(const Capturer& c) { return c.duplication.has_value(); }

// The video thread's monitor choice: when `index` names another monitor of
// the capturer's list, drops the back end, moves to that monitor and sets up
// Desktop Duplication again. True when it moved.
bool capturer_select_monitor(Capturer& capturer, uint32_t index);

// The video thread's handling of consecutive capture failures: the pause
// after the k-th one in a row (250 ms x 2^min(k, 4): 500, 1000, 2000, then
// 4000 ms), and whether it is logged (the first, then every fourth).
std::chrono::milliseconds capture_failure_backoff(uint32_t failures);
bool capture_failure_logged(uint32_t failures);

}  // namespace tarvo
