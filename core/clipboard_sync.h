#pragma once
// The session's clipboard thread: keeps the host's clipboard and the
// viewer's in step, for texts and images.
//
// It watches the local clipboard's sequence number and hands each new local
// text or image to the outgoing queue (for the channel's outgoing task); it
// writes onto the local clipboard what the viewer sent (from the incoming
// queue, filled by the channel's message handler); and it keeps itself from
// sending back what it has just written. Nothing is read or written before
// the session is authenticated, apart from one read of the text at the start,
// so that what is on the clipboard then is never sent.
//
// `last_text` is the text last exchanged in either direction: a local text
// equal to it is not sent, an incoming one equal to it is not written. It
// changes when a text is sent or really written (a failed paste leaves it,
// so the same text can be pasted again later), and it is emptied by every
// image that goes either way.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/async.h"
#include "core/clipboard_payload.h"
#include "platform/clipboard.h"

namespace tarvo {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// One pass of the worker's loop at a time, on the worker's thread (tests
// drive the passes themselves).
class ClipboardSync {
 public:
  ClipboardSync(std::shared_ptr<Clipboard> clipboard, BlockingReceiver<ClipboardPayload> incoming,
                AsyncSender<ClipboardPayload> outgoing, SharedFlag authenticated);

  // Once, before the first pass: `last_text` and `last_sequence` from the
  // clipboard as it is.
  void start();

  enum class Next : uint8_t {
    Sleep,  // the incoming queue was empty: wait one poll period
    Now,    // an incoming item was taken: the next pass at once
    End,    // a queue is finished: the thread ends
  };
  // Takes one incoming item and applies it (when authenticated), or else
  // polls the clipboard (when authenticated).
  Next pass();

  const std::string& last_text() const { return last_text_; }

 private:
  void apply(ClipboardPayload item);
  void apply_text(std::string text);
  void apply_image(const ClipboardPayload::Image& image);
  // False when the outgoing queue is gone.
  bool poll_clipboard();
  bool send_local_image();

  std::shared_ptr<Clipboard> clipboard_;
  BlockingReceiver<ClipboardPayload> incoming_;
  AsyncSender<ClipboardPayload> outgoing_;
  SharedFlag authenticated_;
  std::string last_text_;
  uint32_t last_sequence_ = 0;
};

struct ClipboardWorkerOptions {
  // Makes the worker's clipboard on its thread (empty: none, as if it could
  // not be opened).
  ClipboardFactory clipboard;
  std::chrono::milliseconds poll_period{300};
  // How the worker waits between polls (tests step it); empty: a sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The thread body. Makes its clipboard with `options.clipboard` (a clipboard
// that cannot be opened is logged once and acts as an empty one that refuses
// every write), then runs ClipboardSync's passes until the incoming queue is
// finished (every sender gone, every item taken) or a send on the outgoing
// queue fails.
void clipboard_worker(BlockingReceiver<ClipboardPayload> incoming, AsyncSender<ClipboardPayload> outgoing,
                      SharedFlag authenticated, ClipboardWorkerOptions options);

}  // namespace tarvo
