#pragma once
// The technician's side of the demonstration: one WebRTC test viewer that
// authenticates with the host's password, rebuilds the screen from the video
// channel, moves the pointer and measures the round trip of the config
// channel, noting the session's figures as it goes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tools/session_demo/local_host.h"
#include "tools/session_demo/received_picture.h"

namespace tarvo::demo {

struct SessionFigures {
  std::chrono::milliseconds until_bound{0};               // request sent to authenticated
  std::chrono::milliseconds first_frame_after_request{0};  // request sent to the first tile
  std::chrono::milliseconds first_frame_after_bound{0};    // authenticated to the first tile
  std::chrono::milliseconds whole_picture_after_bound{0};  // authenticated to every cell painted
  size_t tiles = 0;
  size_t frames = 0;          // distinct frame numbers among the tiles
  uint64_t video_bytes = 0;   // every message of the video channel
  uint64_t jpeg_bytes = 0;
  std::vector<std::chrono::microseconds> round_trips;  // config Ping to Pong
  std::pair<int, int> pointer_sent{0, 0};              // where the move should put it
  std::optional<std::pair<int, int>> pointer_on_screen;
  std::optional<std::pair<int, int>> pointer_in_video;  // the last Cursor message
};

// The pointer is where the viewer moved it, both on the X server and in
// the video channel's last pointer report.
bool pointer_arrived(const SessionFigures& figures);

// Runs the session on `host` (started and registered) and leaves the
// received screen in `picture`. The viewer is closed before it returns.
Result<SessionFigures> run_viewer_session(LocalHost& host, ReceivedPicture& picture);

}  // namespace tarvo::demo
