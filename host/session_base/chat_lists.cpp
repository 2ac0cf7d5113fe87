/*
 * Keeps texts in order under a mutex with a running byte total, so that push can trim the front
 * without walking the list. Texts leave through take_all and may return through put_back, which
 * does no trimming and leaves an over-full list to the next push. One static holds both lists and
 * the flag that is set before a text is queued.
 */
#include "host/session_base/chat_lists.h"

#include "base/log.h"
#include "host/session_base/session_context.h"

namespace tarvo {
namespace {

struct ChatState {
  ChatList inbox{kChatInboxMaxTexts, kChatInboxMaxBytes};
  ChatList outbox;
  std::atomic<bool> active{false};
};

ChatState& chat_state() {
  static ChatState state;
  return state;
}

}  // namespace

void ChatList::push(std::string text) {
  bool filled_up = false;
  {
    std::lock_guard lock(mu_);
    bytes_ += text.size();
    items_.push_back(std::move(text));
    filled_up = drop_oldest_beyond_bounds();
  }
  // Logged after the lock is released, so that slow logging cannot hold up the list's other users.
  if (filled_up) {
    log::warn(kSessionHostTarget, "chat: demasiados textos sin leer, se descartan los más antiguos",
              {{"max", max_texts_}});
  }
}

std::vector<std::string> ChatList::take_all() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(items_);
    bytes_ = 0;
    warned_full_ = false;
  }
  return std::vector<std::string>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
}

void ChatList::put_back(std::vector<std::string> texts) {
  std::lock_guard lock(mu_);
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    bytes_ += it->size();
    items_.push_front(std::move(*it));
  }
}

bool ChatList::drop_oldest_beyond_bounds() {
  size_t dropped = 0;
  // With a bound of 1000 texts, the 1001st drops one; a lone text over the byte bound stays.
  while (items_.size() > 1 && (items_.size() > max_texts_ || bytes_ > max_bytes_)) {
    bytes_ -= items_.front().size();
    items_.pop_front();
    ++dropped;
  }
  if (dropped == 0 || warned_full_) return false;
  warned_full_ = true;
  return true;
}

ChatList& chat_inbox() { return chat_state().inbox; }
ChatList& chat_outbox() { return chat_state().outbox; }
std::atomic<bool>& chat_active() { return chat_state().active; }

void receive_chat_text(std::string text) {
  chat_active().store(true);
  chat_inbox().push(std::move(text));
}

void queue_chat_text(std::string text) {
  chat_active().store(true);
  chat_outbox().push(std::move(text));
}

}  // namespace tarvo
