/*
 * Defers the hand-over of the session's frame receiver until the channel opens, then runs the
 * sender detached on the channel's strand.
 */
#include "host/channels/video_channel.h"

#include "host/session_base/serve_channel.h"
#include "host/video/video.h"

namespace tarvo {

void serve_video_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                         const asio::any_io_executor& ex) {
  serve_channel(
      ex, channel, "video_open_handler",
      [slot = ctx.video_rx_slot, video = ctx.video, channel](const asio::any_io_executor& strand) {
        // Taken at open, not at set-up: a channel that never opens leaves the receiver in the
        // slot.
        spawn_detached(strand, video_channel_sender(slot->take(), video_channel_port(channel), video),
                       "video_channel_sender");
      },
      {}, ctx.channel_budget);
}

}  // namespace tarvo
