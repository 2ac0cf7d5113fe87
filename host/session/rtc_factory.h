#pragma once
// The process's one WebRTC stack instance for sessions.
#include <memory>

#include "base/error.h"
#include "rtc/rtc.h"

namespace tarvo {

// The factory every session builds its peer connection from. Created on the
// first call (which happens in the first accepted session, so after the mode
// has set up logging and the stack's records reach the mode's log), exactly
// once even when several sessions get there together, and kept until the
// process ends. A failed creation is not kept: the next session tries again.
Result<std::shared_ptr<rtc::Factory>> session_rtc_factory();

}  // namespace tarvo
