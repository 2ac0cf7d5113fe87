#include "host/session_base/session_context.h"

namespace tarvo {

CapBytes cap_bytes(const Capabilities& caps) {
  return CapBytes{static_cast<uint8_t>(caps.control ? 1 : 0), static_cast<uint8_t>(caps.files ? 1 : 0),
                  static_cast<uint8_t>(caps.clipboard ? 1 : 0), static_cast<uint8_t>(caps.power ? 1 : 0),
                  static_cast<uint8_t>(caps.chat ? 1 : 0)};
}

VideoRecords make_video_records() {
  return VideoRecords{make_flag(), make_flag(), std::make_shared<VideoSettings>(), std::make_shared<NetStats>(),
                      std::make_shared<SendState>()};
}

// The default copy is the one wanted: the shared records gain a reference,
// the senders a sender, the configuration and the ID are copied.
SessionContext copy_session_context(const SessionContext& ctx) { return ctx; }

}  // namespace tarvo
