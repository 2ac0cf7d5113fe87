#pragma once
// The session's input queue: what the `control` channel hands to the input
// thread, with the bounds that keep a viewer from queueing more typing than
// a session can use.
#include <chrono>
#include <cstddef>
#include <utility>
#include <variant>

#include "core/async.h"
#include "proto/input_msg.h"

namespace tarvo {

inline constexpr const char* kInputLogTarget = "tarvo_host::input";

// What the input thread may have waiting, so that a viewer cannot queue
// more typing than a session can use: every event counts, and a text counts
// its bytes. A text longer than kMaxInputTextBytes is refused outright:
// pasting as typing needs a few lines, and at the pace a desktop takes typed
// keys (about a hundred characters a second) more would keep typing long
// after the technician stopped.
inline constexpr size_t kInputQueueMaxEvents = 256;
inline constexpr size_t kInputQueueMaxTextBytes = 16 * 1024;
inline constexpr size_t kMaxInputTextBytes = 4 * 1024;

// The order to let go of every key and button the session's input holds
// pressed and to put back the keyboard mapping that typing changed: given
// when a `control` channel closes, so that nothing stays pressed on the
// user's machine once the viewer that pressed it has gone.
struct ReleaseHeldInput {
  bool operator==(const ReleaseHeldInput&) const = default;
};

// What the input thread takes from its queue, in order: the viewer's events
// and the session's releases.
using InputEvent = std::variant<InputMsg, ReleaseHeldInput>;

// The bytes of a text event, what it counts for in the queue's text bound;
// 0 for every other event.
size_t input_text_bytes(const InputMsg& msg);

// The session's input queue with the bounds above (a release counts for
// nothing and always finds room).
std::pair<BlockingSender<InputEvent>, BlockingReceiver<InputEvent>> input_queue();

// Queues a ReleaseHeldInput behind what the queue holds, full or not.
void release_held_input(const BlockingSender<InputEvent>& input_tx);

}  // namespace tarvo
