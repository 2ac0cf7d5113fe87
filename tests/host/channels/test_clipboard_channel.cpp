// The clipboard channel's message handler and outgoing task.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "host/channels/clipboard_channel.h"
#include "tests/host/channels/channel_rig.h"
#include "tests/support/test_viewer.h"

namespace tarvo {
namespace {

using test::eventually;

// A ClipboardHandler joined to a real incoming queue, with the test in the worker's place. It
// starts authenticated; tests that need the other case clear the flag themselves.
struct HandlerRig {
  HandlerRig() {
    auto [tx, rx] = clipboard_incoming_queue();
    handler.incoming = std::move(tx);
    handler.authenticated = make_flag();
    handler.authenticated->store(true);
    handler.assembly = std::make_shared<SharedClipboardAssembly>();
    // The clock stands still: every drop after the first falls in the same
    // interval.
    handler.drops = std::make_shared<LogThrottle>(kClipboardDropLogInterval, [] {
      return std::chrono::steady_clock::time_point{};
    });
    worker = std::move(rx);
  }
  void receive(const ClipboardMsg& m) { on_clipboard_message(handler, encode_clipboard_msg(m)); }
  // Takes whatever is waiting, without blocking, so a second call returns only what has arrived
  // since the first.
  std::vector<ClipboardPayload> delivered() {
    std::vector<ClipboardPayload> out;
    while (auto item = worker.try_recv()) out.push_back(std::move(*item));
    return out;
  }
  ClipboardHandler handler;
  BlockingReceiver<ClipboardPayload> worker;
};

TEST(OnClipboardMessage, ATextIsLoggedByLengthAndHandedToTheWorker) {
  log::Capture cap;
  HandlerRig r;
  r.receive(ClipboardMsg::Text{"añadido"});
  EXPECT_EQ(r.delivered(), std::vector<ClipboardPayload>{ClipboardPayload::Text{"añadido"}});
  // The length counts UTF-8 bytes: seven letters, of which "ñ" takes two bytes, give 8.
  EXPECT_TRUE(cap.contains({"INFO", "tarvo_host::session_host", "portapapeles recibido del viewer", "len=8"}));
  EXPECT_EQ(cap.count("añadido"), 0u);  // the text itself is not logged
}

TEST(OnClipboardMessage, ImageChunksAreHandedOverOnceComplete) {
  log::Capture cap;
  HandlerRig r;
  // The second chunk of two comes first. The bytes are joined by chunk index and not by arrival,
  // so {3, 4} followed by {1, 2} gives {1, 2, 3, 4}.
  r.receive(ClipboardMsg::Image{4, 1, 2, 640, 480, Bytes{3, 4}});
  EXPECT_TRUE(r.delivered().empty());
  r.receive(ClipboardMsg::Image{4, 0, 2, 640, 480, Bytes{1, 2}});
  const std::vector<ClipboardPayload> expected{ClipboardPayload::Image{Bytes{1, 2, 3, 4}, 640, 480}};
  EXPECT_EQ(r.delivered(), expected);
  EXPECT_TRUE(cap.contains({"INFO", "imagen de portapapeles recibida del viewer", "w=640", "h=480"}));
}

TEST(OnClipboardMessage, DropsBeforeAuthenticationAndWhatDoesNotDecode) {
  log::Capture cap;
  HandlerRig r;
  r.handler.authenticated->store(false);
  r.receive(ClipboardMsg::Text{"antes"});
  // A chunk before authentication does not reach the assembly either.
  r.receive(ClipboardMsg::Image{1, 0, 2, 1, 1, Bytes{1}});
  r.handler.authenticated->store(true);
  // The other half of the image refused above. Had that chunk been kept, the image would be
  // complete now and delivered() would not be empty.
  r.receive(ClipboardMsg::Image{1, 1, 2, 1, 1, Bytes{2}});
  on_clipboard_message(r.handler, Bytes{2, 0, 0, 0});
  on_clipboard_message(r.handler, Bytes{1, 0, 0});
  EXPECT_TRUE(r.delivered().empty());
  // Neither kind of drop, for lack of authentication or for a message that does not decode, leaves
  // a line in the log.
  EXPECT_TRUE(cap.lines().empty());
}

TEST(OnClipboardMessage, AWorkerThatIsBehindLosesTheOldestItemsWithOneWarning) {
  log::Capture cap;
  HandlerRig r;
  // The worker takes nothing meanwhile: each item beyond the first four
  // (a whole image among them) pushes out the oldest one waiting.
  for (size_t i = 0; i < kClipboardIncomingMaxItems; ++i) r.receive(ClipboardMsg::Text{std::to_string(i)});
  r.receive(ClipboardMsg::Image{1, 0, 1, 2, 2, Bytes(16, 7)});
  r.receive(ClipboardMsg::Text{"tarde"});
  r.receive(ClipboardMsg::Text{"más tarde"});
  // Texts 0 to 3 fill the queue of four. The image, "tarde" and "más tarde" then push out 0, 1 and
  // 2, which leaves 3 at the head and the three newcomers behind it in order.
  const auto delivered = r.delivered();
  ASSERT_EQ(delivered.size(), kClipboardIncomingMaxItems);
  EXPECT_EQ(delivered[0], ClipboardPayload(ClipboardPayload::Text{"3"}));
  EXPECT_NE(delivered[1].get_if<ClipboardPayload::Image>(), nullptr);
  EXPECT_EQ(delivered[2], ClipboardPayload(ClipboardPayload::Text{"tarde"}));
  EXPECT_EQ(delivered[3], ClipboardPayload(ClipboardPayload::Text{"más tarde"}));
  EXPECT_EQ(cap.count(kClipboardQueueFullLog), 1u);
  EXPECT_TRUE(cap.contains({"WARN", "tarvo_host::session_host", kClipboardQueueFullLog, "max=4", "suprimidos=0"}));
  // Three items were lost. The first loss was logged at once, and on the standing clock the other
  // two fall in the same interval and are only counted.
  EXPECT_EQ(r.handler.drops->suppressed(), 2u);

  // Once the worker has caught up, new items get through without loss.
  r.receive(ClipboardMsg::Text{"al día"});
  // The delivered() call above emptied the queue, so this item displaces nothing and the warning
  // count stays at one.
  EXPECT_EQ(r.delivered(), std::vector<ClipboardPayload>{ClipboardPayload::Text{"al día"}});
  EXPECT_EQ(cap.count(kClipboardQueueFullLog), 1u);
}

TEST(OnClipboardMessage, AnItemForAWorkerThatHasEndedIsDroppedSilently) {
  log::Capture cap;
  HandlerRig r;
  r.worker.close();
  r.receive(ClipboardMsg::Text{"nadie"});  // no crash, and no queue-full warning
  EXPECT_EQ(cap.count(kClipboardQueueFullLog), 0u);
}

// The opposite direction: the test pushes items as the worker would, and the fake channel records
// the encoded messages the task sends.
struct OutRig {
  OutRig() {
    auto [tx, rx] = async_queue<ClipboardPayload>();
    worker = std::move(tx);
    // The task takes the receiving end with it, so the queue is closed when the task ends.
    // AFailedSendEndsItAndReleasesTheQueue relies on this.
    tasks.spawn(clipboard_out_task(std::move(rx), channel.port()));
  }
  std::vector<ClipboardMsg> sent() {
    std::vector<ClipboardMsg> out;
    for (const auto& b : channel.messages()) out.push_back(*decode_clipboard_msg(b));
    return out;
  }
  test::FakeChannel channel;
  AsyncSender<ClipboardPayload> worker;
  // Last member, so destroyed first, before the channel that the port's functions point to.
  test::TaskRig tasks;
};

TEST(ClipboardOutTask, NumbersEveryItemAndSendsExactlySizedMessagesInOrder) {
  OutRig r;
  r.worker.push(ClipboardPayload::Text{"uno"});
  r.worker.push(ClipboardPayload::Image{Bytes(20000, 7), 3, 4});
  r.worker.push(ClipboardPayload::Image{Bytes{}, 1, 1});  // takes a number, sends nothing
  r.worker.push(ClipboardPayload::Image{Bytes(5, 9), 1, 1});
  ASSERT_TRUE(eventually([&] { return r.channel.count() == 4; }));
  auto raw = r.channel.messages();
  // A text message is 12 bytes plus the text. An image chunk is 28 bytes plus at most 16384 of
  // data, so 20000 bytes go out as 16384 and 3616.
  EXPECT_EQ(raw[0].size(), 12u + 3);
  EXPECT_EQ(raw[1].size(), 28u + 16384);
  EXPECT_EQ(raw[2].size(), 28u + 3616);
  auto sent = r.sent();
  EXPECT_EQ(sent[0], ClipboardMsg(ClipboardMsg::Text{"uno"}));
  const auto& a = std::get<ClipboardMsg::Image>(sent[1].value);
  const auto& b = std::get<ClipboardMsg::Image>(sent[2].value);
  const auto& c = std::get<ClipboardMsg::Image>(sent[3].value);
  // Ids count items and not messages: the text took 1, both chunks of the large image carry 2, the
  // empty image used up 3, and the last image gets 4.
  EXPECT_EQ(a.id, 2u);
  EXPECT_EQ(a.index, 0u);
  EXPECT_EQ(a.total, 2u);
  EXPECT_EQ(b.id, 2u);
  EXPECT_EQ(b.index, 1u);
  EXPECT_EQ(c.id, 4u);
}

TEST(ClipboardOutTask, AnItemTheChannelCannotCarryIsSkippedWithAWarning) {
  log::Capture cap;
  OutRig r;
  // 12 + 262144 = 262156 bytes, which is 12 more than the fake channel's maximum message size.
  r.worker.push(ClipboardPayload::Text{std::string(262144, 'x')});  // 262156 bytes as a message
  r.worker.push(ClipboardPayload::Text{"cabe"});
  ASSERT_TRUE(eventually([&] { return r.channel.count() == 1; }));
  EXPECT_EQ(r.sent()[0], ClipboardMsg(ClipboardMsg::Text{"cabe"}));
  EXPECT_TRUE(cap.contains({"WARN", "tarvo_host::session_host",
                            "portapapeles demasiado grande para el canal: no se sincroniza", "bytes=262156",
                            "max=262144"}));
  // An item that does not fit is passed over, and the task lives on for the next one.
  EXPECT_FALSE(r.tasks.ended->load());
}

TEST(ClipboardOutTask, AFailedSendEndsItAndReleasesTheQueue) {
  OutRig r;
  // Set before the first push: until then the task has had nothing to send.
  r.channel.refuse_sends = true;
  r.worker.push(ClipboardPayload::Text{"falla"});
  ASSERT_TRUE(eventually([&] { return r.tasks.ended->load(); }));
  EXPECT_FALSE(r.worker.push(ClipboardPayload::Text{"tarde"}));  // the worker ends at this send
}

TEST(ClipboardOutTask, EndsWhenTheWorkerHasEnded) {
  OutRig r;
  // This is the only sender left, so dropping it ends the queue and the task with it.
  r.worker.reset();
  ASSERT_TRUE(eventually([&] { return r.tasks.ended->load(); }));
}

TEST(ClipboardOutTask, WaitsForRoomOnTheChannelBeforeEachMessage) {
  OutRig r;
  r.channel.buffered = kClipboardSendHighWater + 1;
  r.worker.push(ClipboardPayload::Text{"espera"});
  // It has looked at the buffer several times, and sent nothing meanwhile.
  ASSERT_TRUE(eventually([&] { return r.channel.buffered_reads >= 3; }));
  EXPECT_EQ(r.channel.count(), 0u);
  // Exactly at the mark the message goes out, while one byte more held it back: the limit itself
  // still counts as room.
  r.channel.buffered = kClipboardSendHighWater;
  ASSERT_TRUE(eventually([&] { return r.channel.count() == 1; }));
}

}  // namespace
}  // namespace tarvo
