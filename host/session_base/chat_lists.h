#pragma once
// The chat lists between the technician and the support window: the texts
// received on the session's `chat` channel wait in the inbox for the window,
// and the texts typed in the window wait in the outbox for the channel.
//
// They are process-wide, created together on the first use of any of them
// (function-local statics), and live until the process ends: the window and
// the sessions that come and go share them. Each list's mutex is held for
// one short step.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo {

// A mutex-guarded list of texts, oldest first. A bounded list (the inbox,
// which nothing empties in the unattended modes) drops its oldest texts to
// make room, with one warning each time it fills up.
class ChatList {
 public:
  ChatList() = default;
  ChatList(size_t max_texts, size_t max_bytes) : max_texts_(max_texts), max_bytes_(max_bytes) {}

  void push(std::string text);
  // The whole list at once, leaving it empty.
  std::vector<std::string> take_all();
  // Texts taken and not delivered go back to the head, in their order.
  void put_back(std::vector<std::string> texts);

 private:
  // Drops the oldest texts beyond the bounds (never the newest one); true
  // when this is the first drop since the list was last emptied.
  bool drop_oldest_beyond_bounds();

  const size_t max_texts_ = SIZE_MAX;
  const size_t max_bytes_ = SIZE_MAX;
  std::mutex mu_;
  std::deque<std::string> items_;
  size_t bytes_ = 0;
  bool warned_full_ = false;  // since the list was last emptied
};

// The bounds of chat_inbox.
inline constexpr size_t kChatInboxMaxTexts = 1000;
inline constexpr size_t kChatInboxMaxBytes = size_t{4} << 20;

// Created together on the first use of any of them.
ChatList& chat_inbox();   // texts from the technician, for the support window
ChatList& chat_outbox();  // texts typed in the support window, for the session
std::atomic<bool>& chat_active();

// A chat text received from the technician: sets chat_active, appends to chat_inbox.
void receive_chat_text(std::string text);
// A (trimmed, non-empty) text typed in the support window: sets chat_active,
// appends to chat_outbox.
void queue_chat_text(std::string text);

}  // namespace tarvo
