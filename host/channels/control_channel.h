#pragma once
// The `control` data channel: the viewer's InputMsg events, onto the
// session's input queue for the input thread (host/input/input_thread.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/async.h"
#include "host/session_base/input_queue.h"
#include "host/session_base/session_context.h"
#include "proto/binary.h"
#include "rtc/rtc.h"

namespace tarvo {

// At most one line per interval for each kind of dropped input.
inline constexpr std::chrono::seconds kInputDropLogInterval{3};
inline constexpr std::string_view kInputQueueFullLog = "cola de entrada llena: se descartan eventos";
inline constexpr std::string_view kInputTextTooLongLog = "texto demasiado largo para teclearlo: se descarta";

// The `control` channel's message handler: drops the message unless the
// session is authenticated and `control_cap` is 1, decodes it as an InputMsg
// (an undecodable one is dropped without a log), refuses a text longer than
// kMaxInputTextBytes and puts it on the input queue without waiting; a value
// whose input thread has ended is dropped, and one that finds the queue full
// too. Refusals and drops are logged (WARN, target tarvo_host::input) at
// most once per kInputDropLogInterval each, with the count left out.
void on_control_message(ByteView data, const BlockingSender<InputEvent>& input_tx,
                        const std::atomic<bool>& authenticated, uint8_t control_cap);

// Serves a `control` channel: its messages go to on_control_message, the
// ones that arrive before the authentication (or without the control
// permission) dropped on arrival; once it closes, whoever closes it, what
// the session's input holds pressed is let go.
void serve_control_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                           const asio::any_io_executor& ex);

}  // namespace tarvo
