#pragma once
// The capturer: the screen-capture object of one video thread (or of the
// capture self-test). It captures one monitor with Desktop Duplication when
// that can be set up, else with whole-monitor GDI captures, retrying Desktop
// Duplication every 15 s while frames are asked for, and hides the choice
// from its callers: each grab_frame is a GrabResult.
//
// The tile pipeline's state (grid, fingerprints, scaled image, rolling
// refresh, force_full, jpeg_quality, scale_percent) is the TileState part of
// the record (host/video/tile_pipeline.h); capture_tiles (declared there) is grab_frame
// followed by the pipeline's tile_tick.
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/error.h"
#include "host/video/duplication_backend.h"
#include "host/video/tile_pipeline.h"
#include "platform/capture.h"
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
    std::vector<DirtyRect> rects;
  };
  // A whole image captured with GDI (R, G, B, A; stride width x 4).
  struct Full {
    Bytes rgba;
    uint32_t width = 0;
    uint32_t height = 0;
  };
  std::variant<Unchanged, Dirty, Full> value;
};

struct Capturer : TileState {
  CaptureEnv env;
  // All display monitors in the kit's order, taken once at creation.
  std::vector<MonitorHandle> monitors;
  // The captured monitor's position in `monitors`.
  uint32_t monitor_index = 0;
  // Present while Desktop Duplication is in use; absent means GDI.
  std::optional<DuplicationState> duplication;
  // In GDI: when grab_frame tries Desktop Duplication again.
  std::optional<Clock::time_point> gdi_retry_at;
  // Kept by the H.264 path: the last GDI image, the size of the frame it
  // last prepared (0: none), and whether that frame was `scaled`.
  std::optional<Bytes> gdi_frame;
  uint32_t prepared_w = 0;
  uint32_t prepared_h = 0;
  bool scaled_active = false;
  // How capture_tiles encodes (tests set it; the default is production).
  TileEncodeOptions tile_encode;
};

// A capturer of the primary monitor (the first one the kit reports as
// primary, else the first), on Desktop Duplication when it can be set up.
// Fails only with the kit's enumeration error or "no se encontró ningún
// monitor".
Result<Capturer> capturer_new();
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
// returned; the only error is a failed GDI capture (the kit's text).
Result<GrabResult> grab_frame(Capturer& capturer, uint32_t timeout_ms);

// Whether the Desktop Duplication back end is in use.
inline bool uses_desktop_duplication(const Capturer& c) { return c.duplication.has_value(); }

// The video thread's monitor choice: when `index` names another monitor of
// the capturer's list, drops the back end, moves to that monitor, makes the
// grid rebuild and sets up Desktop Duplication again. True when it moved.
bool capturer_select_monitor(Capturer& capturer, uint32_t index);

// A new capture scale: when it differs from the current one it is stored and
// the next capture is whole at the new size (the grid and the H.264 frame are
// rebuilt). True when it changed.
bool capturer_set_scale(Capturer& capturer, uint8_t scale_percent);

// The video thread's handling of consecutive capture failures: the pause
// after the k-th one in a row (250 ms x 2^min(k, 4): 500, 1000, 2000, then
// 4000 ms), and whether it is logged (the first, then every fourth).
std::chrono::milliseconds capture_failure_backoff(uint32_t failures);
bool capture_failure_logged(uint32_t failures);

}  // namespace tarvo
