#pragma once
// The `video` data channel: when it opens, the channel's sender takes the
// session's frames (host/video/video.h) and sends them on it.
#include <memory>

#include "core/async.h"
#include "host/session_base/session_context.h"
#include "rtc/rtc.h"

namespace tarvo {

// The channel's open handler: takes the frames receiver out of the slot and
// runs the channel's sender with it on the channel's strand. Only the first
// `video` channel of the session finds the receiver; the sender of a later
// one ends at once and sends nothing.
void serve_video_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                         const asio::any_io_executor& ex);

}  // namespace tarvo
