// The chat lists the chat channel and the support window share: what they
// hold, in what order, and the flag that says a chat has begun.
#include "host/session_base/chat_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

TEST(Chat, ListsAreTakenWholeAndTheFlagStays) {
  chat_inbox().take_all();
  chat_outbox().take_all();
  receive_chat_text("hola");
  receive_chat_text("¿me ves?");
  EXPECT_TRUE(chat_active().load());
  EXPECT_EQ(chat_inbox().take_all(), (std::vector<std::string>{"hola", "¿me ves?"}));
  EXPECT_TRUE(chat_inbox().take_all().empty());
  queue_chat_text("escrito sin sesión");
  EXPECT_EQ(chat_outbox().take_all(), (std::vector<std::string>{"escrito sin sesión"}));
  EXPECT_TRUE(chat_active().load());
}

}  // namespace
}  // namespace tarvo
