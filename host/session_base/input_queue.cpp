#include "host/session_base/input_queue.h"

namespace tarvo {

size_t input_text_bytes(const InputMsg& msg) {
  const auto* text = std::get_if<InputMsg::Text>(&msg.value);
  return text ? text->text.size() : 0;
}

namespace {

size_t event_cost(const InputEvent& event) {
  const auto* msg = std::get_if<InputMsg>(&event);
  return msg ? input_text_bytes(*msg) : 0;
}

}  // namespace

std::pair<BlockingSender<InputEvent>, BlockingReceiver<InputEvent>> input_queue() {
  return blocking_queue<InputEvent>(
      BlockingQueueBounds<InputEvent>{kInputQueueMaxEvents, kInputQueueMaxTextBytes, event_cost});
}

void release_held_input(const BlockingSender<InputEvent>& input_tx) {
  // A viewer that filled the queue and left must not keep its keys pressed.
  (void)input_tx.push_past_bounds(ReleaseHeldInput{});
}

}  // namespace tarvo
