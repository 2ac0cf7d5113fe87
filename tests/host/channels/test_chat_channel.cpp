// The chat channel's message handler and outgoing task.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "host/channels/chat_channel.h"
#include "host/session/session_state.h"
#include "host/session_base/chat_lists.h"
#include "tests/host/channels/channel_rig.h"
#include "tests/support/chat_test.h"
#include "tests/support/test_viewer.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::ChatTest;
using test::eventually;
using Texts = std::vector<std::string>;

using OnChatMessage = ChatTest;

TEST_F(OnChatMessage, StoresAuthenticatedTextsAndLogsOnlyTheirLength) {
  log::Capture cap;
  auto auth = make_flag();
  // A text that comes before authentication is lost, not kept for later: "antes" does not turn up
  // in the second take_all either.
  on_chat_message(auth, encode_chat_text("antes"));
  EXPECT_TRUE(chat_inbox().take_all().empty());
  auth->store(true);
  on_chat_message(auth, encode_chat_text("hola, ¿me ves?"));
  on_chat_message(auth, encode_chat_text(""));
  // An empty text counts as a message of its own and is stored.
  EXPECT_EQ(chat_inbox().take_all(), (Texts{"hola, ¿me ves?", ""}));
  EXPECT_TRUE(chat_active().load());
  // The length is in UTF-8 bytes: the text has 14 characters and "¿" takes two bytes, which gives
  // 15.
  EXPECT_TRUE(cap.contains({"INFO", "tarvo_host::session_host", "chat recibido del técnico", "len=15"}));
  EXPECT_EQ(cap.count("me ves"), 0u);
}

TEST_F(OnChatMessage, DropsWhatDoesNotDecode) {
  auto auth = make_flag();
  auth->store(true);
  // In order: fewer bytes than the 8-byte length that starts a message, a length of 5 with only 2
  // bytes after it, and a byte that is not valid UTF-8.
  on_chat_message(auth, Bytes(7, 0));
  on_chat_message(auth, Bytes{5, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'});
  on_chat_message(auth, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0xFF});
  EXPECT_TRUE(chat_inbox().take_all().empty());
}

struct ChatOutRig {
  explicit ChatOutRig(bool authenticated = true) {
    auth->store(authenticated);
    tasks.spawn(chat_out_task(channel.port(), auth, 1ms));
  }
  Texts sent() {
    Texts out;
    for (const auto& b : channel.messages()) out.push_back(*decode_chat_text(b));
    return out;
  }
  test::FakeChannel channel;
  SharedFlag auth = make_flag();
  // Declared last so that it is destroyed first: its run time goes while the channel, whose
  // address the port's functions hold, still exists.
  test::TaskRig tasks;
};

using ChatOutTask = ChatTest;

TEST_F(ChatOutTask, SendsQueuedTextsInOrderOnceAuthenticated) {
  for (const char* t : {"uno", "dos", "tres"}) chat_outbox().push(t);
  ChatOutRig r(false);
  // Not yet authenticated: several passes, and the texts wait in the outbox.
  ASSERT_TRUE(eventually([&] { return r.channel.closed_reads >= 3; }));
  EXPECT_EQ(r.channel.count(), 0u);
  r.auth->store(true);
  ASSERT_TRUE(eventually([&] { return r.channel.count() == 3; }));
  EXPECT_EQ(r.sent(), (Texts{"uno", "dos", "tres"}));
  EXPECT_TRUE(chat_outbox().take_all().empty());
}

TEST_F(ChatOutTask, EndsOnceTheChannelHasClosedNotWhileItCloses) {
  ChatOutRig r;
  // The task ends on is_closed, not on a channel that is merely no longer open, so the text pushed
  // now is still sent.
  r.channel.open = false;  // closing
  chat_outbox().push("todavía");
  ASSERT_TRUE(eventually([&] { return r.channel.count() == 1; }));
  r.channel.closed = true;
  ASSERT_TRUE(eventually([&] { return r.tasks.ended->load(); }));
  chat_outbox().push("después");
  // With the task gone nothing empties the outbox, so the text stays there.
  EXPECT_EQ(chat_outbox().take_all(), Texts{"después"});
}

TEST_F(ChatOutTask, TextsNotSentGoBackToTheHeadOfTheOutbox) {
  for (const char* t : {"a", "b"}) chat_outbox().push(t);
  // Starts unauthenticated, so that the refusal is in place before the first send is tried.
  ChatOutRig r(false);
  r.channel.refuse_sends = true;
  r.auth->store(true);
  ASSERT_TRUE(eventually([&] { return r.tasks.ended->load(); }));
  chat_outbox().push("c");
  // A failed send ends the task without losing texts or changing their order: "a" and "b" stand
  // ahead of "c", which was pushed later.
  EXPECT_EQ(chat_outbox().take_all(), (Texts{"a", "b", "c"}));
}

TEST_F(ChatOutTask, ATextTooLargeForTheChannelIsDroppedWithAWarning) {
  log::Capture cap;
  ChatOutRig r(false);
  // A message is 8 bytes plus the text, so 9 characters make 17 and 8 make 16. The limit itself
  // still fits.
  r.channel.max_message = 16;
  chat_outbox().push(std::string(9, 'x'));  // 17 bytes as a message
  chat_outbox().push(std::string(8, 'y'));  // 16 bytes
  r.auth->store(true);
  ASSERT_TRUE(eventually([&] { return r.channel.count() == 1; }));
  EXPECT_EQ(r.sent(), Texts{std::string(8, 'y')});
  EXPECT_TRUE(cap.contains({"WARN", "texto de chat demasiado largo para el canal: no se envía", "bytes=17", "max=16"}));
  // Unlike a refused send, a text that is too large does not end the task.
  EXPECT_FALSE(r.tasks.ended->load());
}

}  // namespace
}  // namespace tarvo
