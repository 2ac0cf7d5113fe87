// The chat lists the chat channel and the support window share: what they
// hold, in what order, their bounds, and the flag that says a chat has begun.
#include "host/session_base/chat_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/chat_test.h"

namespace tarvo {
namespace {

using test::ChatTest;
using Texts = std::vector<std::string>;

TEST(Chat, ListsAreTakenWholeAndTheFlagStays) {
  // Both lists are shared by the whole process, so texts left by an earlier test are thrown away
  // first.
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

using ChatInbox = ChatTest;

TEST_F(ChatInbox, DropsTheOldestTextsBeyondItsBoundsWithOneWarning) {
  log::Capture cap;
  // The texts are numbered from 0 and five too many, so 0 to 4 are dropped, "5" becomes the oldest
  // and the five drops share one warning.
  for (size_t i = 0; i < kChatInboxMaxTexts + 5; ++i) receive_chat_text(std::to_string(i));
  auto texts = chat_inbox().take_all();
  ASSERT_EQ(texts.size(), kChatInboxMaxTexts);
  EXPECT_EQ(texts.front(), "5");
  EXPECT_EQ(texts.back(), std::to_string(kChatInboxMaxTexts + 4));
  EXPECT_EQ(cap.count("chat: demasiados textos sin leer, se descartan los más antiguos"), 1u);

  // Two halves fit within the byte bound and the third pushes the first out. This overflow comes
  // after the list was emptied and adds a warning of its own.
  const std::string big(kChatInboxMaxBytes / 2, 'b');
  for (int i = 0; i < 3; ++i) receive_chat_text(big);
  EXPECT_EQ(chat_inbox().take_all().size(), 2u);
  EXPECT_EQ(cap.count("chat: demasiados textos sin leer, se descartan los más antiguos"), 2u);
}

TEST(ChatList, PutBackGoesToTheHeadInOrder) {
  ChatList list;
  list.push("c");
  // Texts put back go ahead of "c", which was pushed before the call, and keep their own order.
  list.put_back({"a", "b"});
  EXPECT_EQ(list.take_all(), (Texts{"a", "b", "c"}));
}

}  // namespace
}  // namespace tarvo
