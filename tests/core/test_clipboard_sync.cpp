// The session's clipboard thread against a fake clipboard: what it sends,
// what it writes, and how it keeps from echoing its own writes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "core/clipboard_sync.h"
#include "platform/png.h"
#include "tests/fakes/fake_clipboard.h"
#include "tests/support/bitmaps.h"
#include "tests/support/test_viewer.h"

namespace tarvo {
namespace {

using Next = ClipboardSync::Next;
using namespace std::chrono_literals;


ClipboardPayload text(std::string t) { return ClipboardPayload::Text{std::move(t)}; }
// The width and height are given apart from the bitmap, so a test can send a message whose stated
// size disagrees with its PNG file.
ClipboardPayload image_item(const RgbaBitmap& img, uint32_t w, uint32_t h) {
  return ClipboardPayload::Image{*encode_png(img), w, h};
}

// The worker's state machine, one pass at a time, with the channel's two
// queues in the test's hands.
struct SyncRig {
  // The rig keeps the far end of each queue: it pushes what the viewer would send and receives
  // what the worker sends out. The worker's own ends move into ClipboardSync. clip and auth have
  // their initializers run before this body, so both are ready to be shared with it.
  explicit SyncRig(bool authenticated = true) : auth(std::make_shared<std::atomic<bool>>(authenticated)) {
    auto [itx, irx] = blocking_queue<ClipboardPayload>();
    auto [otx, orx] = async_queue<ClipboardPayload>();
    in = std::move(itx);
    out = std::move(orx);
    sync = std::make_unique<ClipboardSync>(clip, std::move(irx), std::move(otx), auth);
  }
  // Everything on the outgoing queue so far.
  std::vector<ClipboardPayload> sent() {
    // Draining empties the queue, so a second call returns just what came after the first.
    std::vector<ClipboardPayload> all;
    while (auto item = out.try_recv()) all.push_back(std::move(*item));
    return all;
  }
  // Images are taken off the queue as well and dropped, so a test that needs both kinds has to
  // call sent() once instead.
  std::vector<std::string> sent_texts() {
    std::vector<std::string> texts;
    for (auto& p : sent()) {
      if (auto* t = p.get_if<ClipboardPayload::Text>()) texts.push_back(t->text);
    }
    return texts;
  }

  std::shared_ptr<FakeClipboard> clip = std::make_shared<FakeClipboard>();
  // Shared with the worker, so storing to it changes what the next pass sees.
  SharedFlag auth;
  BlockingSender<ClipboardPayload> in;
  AsyncReceiver<ClipboardPayload> out;
  std::unique_ptr<ClipboardSync> sync;
};

using Texts = std::vector<std::string>;

TEST(ClipboardSync, WhatIsOnTheClipboardAtTheStartIsNeverSent) {
  SyncRig r;
  r.clip->copy_text("inicio");
  // The copy has to come before start(), which remembers the text it finds. After start() the same
  // copy would count as a new one.
  r.sync->start();
  EXPECT_EQ(r.sync->pass(), Next::Sleep);
  r.clip->copy_text("inicio");  // the same text again: the sequence number moves, the text does not
  EXPECT_EQ(r.sync->pass(), Next::Sleep);
  EXPECT_TRUE(r.sent().empty());
  r.clip->copy_text("otro");
  r.sync->pass();
  EXPECT_EQ(r.sent_texts(), Texts{"otro"});
}

TEST(ClipboardSync, ANewTextIsSentOnce) {
  SyncRig r;
  r.sync->start();
  r.clip->copy_text("uno");
  r.sync->pass();
  // The sequence number moves, so the clipboard is read again, but the text equals the one last
  // sent and goes no further.
  r.clip->copy_text("uno");
  r.sync->pass();
  r.clip->copy_text("dos");
  r.sync->pass();
  r.clip->copy_text("");  // an empty text is never sent
  r.sync->pass();
  EXPECT_EQ(r.sent_texts(), (Texts{"uno", "dos"}));
}

TEST(ClipboardSync, NothingIsOpenedWhileTheSequenceNumberStands) {
  SyncRig r;
  r.sync->start();
  // Counted after start(), which may open the clipboard itself. The five passes after it must add
  // nothing.
  const size_t opened = r.clip->counts().opened();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.sync->pass(), Next::Sleep);
  EXPECT_EQ(r.clip->counts().opened(), opened);
}

TEST(ClipboardSync, AViewersTextIsWrittenAndNotSentBack) {
  SyncRig r;
  r.sync->start();
  r.in.push(text("abc"));
  // Now asks for another pass without sleeping, because an item was just taken and more may be
  // waiting. The next pass finds the queue empty and no foreign change on the clipboard, so it
  // gives Sleep.
  EXPECT_EQ(r.sync->pass(), Next::Now);
  EXPECT_EQ(r.clip->text(), "abc");
  EXPECT_EQ(r.sync->pass(), Next::Sleep);
  EXPECT_TRUE(r.sent().empty());
  // The same text again is not written again.
  r.in.push(text("abc"));
  r.sync->pass();
  EXPECT_EQ(r.clip->counts().set_text, 1u);
}

TEST(ClipboardSync, ATextSentAndSentBackIsNotWritten) {
  SyncRig r;
  r.sync->start();
  r.clip->copy_text("abc");
  r.sync->pass();
  // Sending a text also makes it the remembered one, which is why its echo from the viewer below
  // is not written.
  EXPECT_EQ(r.sent_texts(), Texts{"abc"});
  r.in.push(text("abc"));
  r.sync->pass();
  EXPECT_EQ(r.clip->counts().set_text, 0u);
}

TEST(ClipboardSync, AnEmptyViewerTextIsWrittenOverADifferentOne) {
  SyncRig r;
  r.sync->start();
  r.clip->copy_text("abc");
  r.sync->pass();
  // An empty text is skipped on the way out but not on the way in: it differs from the remembered
  // "abc" and is written.
  r.in.push(text(""));
  r.sync->pass();
  EXPECT_EQ(r.clip->text(), "");
}

TEST(ClipboardSync, AFailedPasteCanBeRepeated) {
  SyncRig r;
  r.sync->start();
  r.clip->fail_set_text(Error("ocupado"));
  r.in.push(text("otra vez"));
  r.sync->pass();
  // After a failed write the text must not be remembered, or the second try below would look like
  // a duplicate and be skipped.
  EXPECT_EQ(r.sync->last_text(), "");
  r.clip->fail_set_text(std::nullopt);
  r.in.push(text("otra vez"));
  r.sync->pass();
  EXPECT_EQ(r.clip->text(), "otra vez");
  // The counter includes the attempt that failed, so two means the retry reached the clipboard.
  EXPECT_EQ(r.clip->counts().set_text, 2u);
}

TEST(ClipboardSync, TextAndImageTogetherSendTheTextOnly) {
  SyncRig r;
  r.sync->start();
  r.clip->copy_text_and_image("con imagen", test::solid_bitmap(2, 2, 9));
  r.sync->pass();
  // The second copy carries a text already sent. It must not fall through to the image just
  // because the text is skipped, and get_image staying at 0 shows the image is not even read.
  r.clip->copy_text_and_image("con imagen", test::solid_bitmap(2, 2, 9));
  r.sync->pass();
  EXPECT_EQ(r.sent_texts(), Texts{"con imagen"});
  EXPECT_EQ(r.clip->counts().get_image, 0u);
}

TEST(ClipboardSync, TheSameImageCopiedTwiceIsSentTwice) {
  log::Capture cap;
  SyncRig r;
  r.sync->start();
  const RgbaBitmap img = test::solid_bitmap(3, 2, 200);
  // Images are not compared with the one before, unlike texts: each change of the clipboard sends
  // one.
  for (int i = 0; i < 2; ++i) {
    r.clip->copy_image(img);
    r.sync->pass();
  }
  auto sent = r.sent();
  ASSERT_EQ(sent.size(), 2u);
  const auto& first = std::get<ClipboardPayload::Image>(sent[0].value);
  EXPECT_EQ(first.width, 3u);
  EXPECT_EQ(first.height, 2u);
  // Compared as decoded pixels, so the test does not depend on how the encoder compresses.
  EXPECT_EQ(*decode_png(first.png_file), img);
  EXPECT_EQ(cap.count("imagen copiada → par"), 2u);
  // The size is logged in whole kilobytes, and a PNG of six equal pixels is far below one.
  EXPECT_TRUE(cap.contains({"INFO", "tarvo_core::clipboard", "imagen copiada → par", "w=3", "h=2", "kb=0"}));
}

TEST(ClipboardSync, AnImageInBetweenLetsTheSameTextGoAgain) {
  SyncRig r;
  r.sync->start();
  r.clip->copy_text("abc");
  r.sync->pass();
  // Sending an image has to clear the remembered text. Otherwise the second "abc" would be taken
  // for a repeat and the viewer would keep the image.
  r.clip->copy_image(test::solid_bitmap(1, 1, 1));
  r.sync->pass();
  r.clip->copy_text("abc");
  r.sync->pass();
  EXPECT_EQ(r.sent_texts(), (Texts{"abc", "abc"}));
}

TEST(ClipboardSync, LocalImagesThatCannotBeEncodedAreSkippedAndNotTriedAgain) {
  struct Case {
    const char* what;
    RgbaBitmap image;
  };
  // A 2 x 2 bitmap needs 2 x 2 x 4 = 16 bytes, so 15 are refused before encoding could read past
  // the end.
  const Case cases[] = {
      {"pixel buffer one byte short", RgbaBitmap{2, 2, std::vector<uint8_t>(15, 1)}},
      // 65536 x 16384 x 4 is 0 in 32 bits: the size is computed in 64.
      {"size that wraps in 32 bits", RgbaBitmap{65536, 16384, std::vector<uint8_t>(16, 1)}},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    SyncRig r;
    r.sync->start();
    r.clip->copy_image(c.image);
    EXPECT_EQ(r.sync->pass(), Next::Sleep) << c.what;
    // The sequence number was noted although nothing was sent, so the second pass does not fetch
    // the image again.
    EXPECT_EQ(r.sync->pass(), Next::Sleep) << c.what;
    EXPECT_TRUE(r.sent().empty()) << c.what;
    EXPECT_EQ(r.clip->counts().get_image, 1u) << c.what;
    EXPECT_TRUE(cap.lines().empty()) << c.what;
  }
}

TEST(ClipboardSync, AnImageWhosePngIsOver12MiBIsRefusedOncePerChange) {
  log::Capture cap;
  SyncRig r;
  r.sync->start();
  r.clip->copy_image(test::noise_bitmap(1800, 1800, 12345));  // about 12.4 MiB of PNG: noise does not compress
  r.sync->pass();
  // Same sequence number as in the pass before: no second encoding and no second warning.
  r.sync->pass();
  EXPECT_TRUE(r.sent().empty());
  EXPECT_EQ(cap.count("imagen del portapapeles demasiado grande: no se sincroniza"), 1u);
  EXPECT_TRUE(cap.contains({"WARN", "tarvo_core::clipboard", "mb=12"}));
  // A text afterwards still goes.
  r.clip->copy_text("sigue");
  r.sync->pass();
  EXPECT_EQ(r.sent_texts(), Texts{"sigue"});
}

TEST(ClipboardSync, AnIncomingImageTakesTheSizeOfItsPngFile) {
  SyncRig r;
  r.sync->start();
  r.clip->copy_text("abc");
  r.sync->pass();
  // Throws away the "abc" sent above, so the check at the end speaks of the pasted image alone.
  r.sent();
  r.in.push(image_item(test::solid_bitmap(6, 4, 77), 800, 600));
  r.sync->pass();
  ASSERT_TRUE(r.clip->image());
  EXPECT_EQ(r.clip->image()->width, 6u);
  EXPECT_EQ(r.clip->image()->height, 4u);
  // A pasted image replaces the text on the clipboard, so the remembered text goes too.
  EXPECT_EQ(r.sync->last_text(), "");
  EXPECT_EQ(r.sync->pass(), Next::Sleep);  // our own paste is not sent back
  EXPECT_TRUE(r.sent().empty());
}

TEST(ClipboardSync, IncomingImagesThatFailAreLogged) {
  {
    log::Capture cap;
    SyncRig r;
    r.sync->start();
    r.clip->copy_text("queda");
    // These bytes are no PNG. Decoding fails before the clipboard is touched, so "queda" stays
    // there and set_image is not called.
    r.in.push(ClipboardPayload::Image{Bytes{'n', 'o', ' ', 'p', 'n', 'g'}, 1, 1});
    r.sync->pass();
    EXPECT_TRUE(cap.contains({"WARN", "tarvo_core::clipboard", "imagen remota inválida (PNG)"}));
    EXPECT_EQ(r.clip->text(), "queda");
    EXPECT_EQ(r.clip->counts().set_image, 0u);
  }
  {
    log::Capture cap;
    SyncRig r;
    r.sync->start();
    // Gives the worker a remembered text first, so the empty last_text() at the end shows the
    // image cleared it although the paste itself failed.
    r.in.push(text("abc"));
    r.sync->pass();
    r.clip->fail_set_image(Error("sin permiso"));
    r.in.push(image_item(test::solid_bitmap(1, 1, 1), 1, 1));
    r.sync->pass();
    EXPECT_TRUE(cap.contains({"WARN", "no se pudo pegar la imagen remota", "error=sin permiso"}));
    EXPECT_EQ(r.sync->last_text(), "");
  }
}

TEST(ClipboardSync, ItemsBeforeAuthenticationAreLost) {
  SyncRig r(false);
  r.sync->start();
  r.in.push(text("temprano"));
  // The item is taken off the queue and dropped, not kept for later. Once the flag is set, the
  // clipboard still holds the local text.
  EXPECT_EQ(r.sync->pass(), Next::Now);
  r.clip->copy_text("local");
  // Unlike the incoming item, the local change is not used up: its sequence number is left
  // unhandled, so the first pass after authentication sends it.
  EXPECT_EQ(r.sync->pass(), Next::Sleep);
  EXPECT_EQ(r.clip->counts().set_text, 0u);
  EXPECT_TRUE(r.sent().empty());
  r.auth->store(true);
  r.sync->pass();
  EXPECT_EQ(r.sent_texts(), Texts{"local"});
  EXPECT_EQ(r.clip->text(), "local");
}

TEST(ClipboardSync, ALocalChangeJustBeforeAnIncomingItemIsNotSent) {
  SyncRig r;
  r.sync->start();
  r.clip->copy_text("local");
  // Both are waiting when the pass begins. Incoming items go first, and after the write the worker
  // takes the clipboard's state as its own, so "local" is overwritten without being sent.
  r.in.push(text("remoto"));
  EXPECT_EQ(r.sync->pass(), Next::Now);
  EXPECT_EQ(r.sync->pass(), Next::Sleep);
  EXPECT_TRUE(r.sent().empty());
  EXPECT_EQ(r.clip->text(), "remoto");
}

TEST(ClipboardSync, QueuedItemsAreAppliedBackToBack) {
  SyncRig r;
  r.sync->start();
  for (int i = 0; i < 10; ++i) r.in.push(text("t" + std::to_string(i)));
  // The count must not move during the ten passes: a pass that handles an item does not read the
  // clipboard, so ten items cost ten writes and no reads.
  const size_t reads = r.clip->counts().get_text;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.sync->pass(), Next::Now);
  EXPECT_EQ(r.clip->counts().set_text, 10u);
  EXPECT_EQ(r.clip->counts().get_text, reads);
  EXPECT_EQ(r.clip->text(), "t9");
  EXPECT_EQ(r.sync->pass(), Next::Sleep);
}

TEST(ClipboardSync, EndsWhenTheOutgoingTaskHasEndedAtItsNextSendOnly) {
  SyncRig r;
  r.sync->start();
  // The worker notices the closed receiver only when it tries to send. Until then it sleeps as
  // usual and goes on applying incoming texts, and the new local text is what ends it.
  r.out.close();
  EXPECT_EQ(r.sync->pass(), Next::Sleep);
  r.in.push(text("sigue llegando"));
  EXPECT_EQ(r.sync->pass(), Next::Now);
  EXPECT_EQ(r.clip->text(), "sigue llegando");
  r.clip->copy_text("nuevo");
  EXPECT_EQ(r.sync->pass(), Next::End);
}

TEST(ClipboardSync, EndsWhenTheIncomingQueueIsFinishedAfterItsItems) {
  SyncRig r;
  r.sync->start();
  r.in.push(text("último"));
  // Dropping the sender finishes the queue, but the item already in it is still handed over. The
  // pass after that finds the queue empty and finished and gives End.
  r.in.reset();
  EXPECT_EQ(r.sync->pass(), Next::Now);
  EXPECT_EQ(r.clip->text(), "último");
  EXPECT_EQ(r.sync->pass(), Next::End);
}

TEST(ClipboardSync, AnUnreadableTextAtTheStartLeavesLastTextEmpty) {
  SyncRig r;
  r.clip->copy_text("abc");
  // The failure has to be set before start(), which reads the text. It is not fatal: the worker
  // starts with nothing remembered.
  r.clip->fail_get_text(Error("ocupado"));
  r.sync->start();
  EXPECT_EQ(r.sync->last_text(), "");
}

// The thread body: steps through the passes with an injected sleep.
TEST(ClipboardWorker, RunsThePassesAndEndsWithItsIncomingQueue) {
  auto clip = std::make_shared<FakeClipboard>();
  auto [itx, irx] = blocking_queue<ClipboardPayload>();
  auto [otx, orx] = async_queue<ClipboardPayload>();
  auto auth = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int> sleeps{0};
  ClipboardWorkerOptions options;
  // Checks the period the worker asks for but waits 1 ms, so the test does not take the real 300
  // ms per round. The counter is atomic because this runs on the worker's thread.
  options.sleep = [&](std::chrono::milliseconds period) {
    EXPECT_EQ(period, 300ms);
    ++sleeps;
    std::this_thread::sleep_for(1ms);
  };
  // The queue ends move into the thread and then on into the worker, which is why the lambda is
  // mutable. options, auth and sleeps are borrowed by reference, so they have to outlive the join.
  std::thread worker([&, irx = std::move(irx), otx = std::move(otx)]() mutable {
    options.clipboard = [clip]() -> Result<std::shared_ptr<Clipboard>> { return std::shared_ptr<Clipboard>(clip); };
    clipboard_worker(std::move(irx), std::move(otx), auth, options);
  });
  itx.push(text("hola"));
  // Waits for the write before copying "chau". A local change that meets a waiting item is
  // overwritten and not sent, and then the wait below would time out.
  ASSERT_TRUE(test::eventually([&] { return clip->text() == "hola"; }));
  clip->copy_text("chau");
  ASSERT_TRUE(test::eventually([&] { return orx.has_pending(); }));
  EXPECT_EQ(*orx.try_recv(), text("chau"));
  // Ends the worker. Without it the loop would keep sleeping and passing, and join() would not
  // return.
  itx.reset();
  worker.join();
  EXPECT_GT(sleeps.load(), 0);
}

TEST(ClipboardWorker, AClipboardThatCannotBeOpenedIsLoggedAndTheQueuesStillEndIt) {
  log::Capture cap;
  auto [itx, irx] = blocking_queue<ClipboardPayload>();
  auto [otx, orx] = async_queue<ClipboardPayload>();
  std::thread worker([irx = std::move(irx), otx = std::move(otx)]() mutable {
    ClipboardWorkerOptions options;
    options.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); };
    options.clipboard = []() -> Result<std::shared_ptr<Clipboard>> { return Error("sin pantalla"); };
    clipboard_worker(std::move(irx), std::move(otx), std::make_shared<std::atomic<bool>>(true), options);
  });
  // Without a clipboard the worker still has to take this item off the queue and notice the end
  // behind it. If it did not, the join below would hang.
  itx.push(text("se pierde"));
  itx.reset();
  worker.join();
  EXPECT_TRUE(cap.contains({"WARN", "tarvo_core::clipboard", "no se pudo abrir el portapapeles del sistema",
                            "error=sin pantalla"}));
}

}  // namespace
}  // namespace tarvo
