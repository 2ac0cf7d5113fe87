// The clipboard on a private X server, with xclip and small X clients of the
// test's own as the other programs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/png.h"
#include "platform/x11/display_connection.h"
#include "platform/x11/x11_clipboard.h"
#include "tests/support/test_viewer.h"
#include "tests/support/bitmaps.h"
#include "tests/support/xclip.h"
#include "tests/support/xvfb.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Another program on the clipboard that misbehaves on purpose: it owns
// CLIPBOARD and never answers, or answers every request with an INCR
// transfer that never ends; or it asks for the selection and stops taking
// the chunks of an INCR transfer after the first.
class RudePeer {
 public:
  // The first two modes own the selection and wait for requests; the third makes a request itself,
  // so something must already be on the clipboard when it is built.
  enum class Mode { Silent, EndlessIncr, StallingRequestor };

  // Does all its own X calls before the thread starts; from then until the join only the thread
  // uses the connection. That leaves d_ to one thread at a time.
  explicit RudePeer(Mode mode) : mode_(mode) {
    d_ = XOpenDisplay(nullptr);
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    incr_ = XInternAtom(d_, "INCR", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    prop_ = XInternAtom(d_, "_RUDE", False);
    if (mode_ == Mode::StallingRequestor) {
      // The answer is to be stored in prop_ on win_ and announced by a SelectionNotify, which
      // run() picks up later.
      XConvertSelection(d_, clipboard_, utf8_, prop_, win_, CurrentTime);
    } else {
      XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
    }
    // Waits until the server has handled the requests, so the selection is taken, or asked for,
    // when the constructor returns.
    XSync(d_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~RudePeer() {
    // The order matters: the thread still uses the connection until it is joined. Closing it
    // destroys the window, and with it the ownership of the selection.
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }
  // StallingRequestor: the INCR transfer has begun.
  bool incr_started() const { return incr_started_; }

 private:
  void run() {
    std::vector<Window> feeding;
    while (!stop_) {
      // XNextEvent would block when nothing is queued and the loop would not see stop_, so events
      // are taken only while some are pending.
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev, feeding);
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  void handle(const XEvent& ev, std::vector<Window>& feeding) {
    if (mode_ == Mode::StallingRequestor) {
      // A property of None means that the owner refused the conversion, so there is nothing to
      // read.
      if (ev.type == SelectionNotify && ev.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // Read the INCR header without deleting it: the transfer stalls.
        XGetWindowProperty(d_, win_, prop_, 0, 16, False, AnyPropertyType, &type, &format, &n, &after, &data);
        if (data != nullptr) XFree(data);
        // The type tells how the owner sends: INCR announces a transfer in chunks, while data sent
        // whole would have the type of the text and leave this false.
        incr_started_ = type == incr_;
      }
      return;
    }
    // Silent gets this far and drops the request, so the requestor receives no SelectionNotify at
    // all.
    if (mode_ != Mode::EndlessIncr) return;
    if (ev.type == SelectionRequest) {
      const XSelectionRequestEvent& req = ev.xselectionrequest;
      // Must come before the header is written: the requestor asks for each chunk by deleting the
      // property, and a deletion before this selection would go unseen.
      XSelectInput(d_, req.requestor, PropertyChangeMask);
      // Xlib takes format 32 data as an array of long, whatever the width of long, so a 32-bit
      // integer would be wrong here. The announced size is 1048576 bytes.
      long size = 1 << 20;
      XChangeProperty(d_, req.requestor, req.property, incr_, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = req.requestor;
      reply.xselection.selection = req.selection;
      reply.xselection.target = req.target;
      reply.xselection.property = req.property;
      reply.xselection.time = req.time;
      XSendEvent(d_, req.requestor, False, NoEventMask, &reply);
      XFlush(d_);
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete && ev.xproperty.window != win_) {
      // An INCR transfer ends with an empty chunk. This one has 4096 bytes every time, so each
      // deletion brings another and the end does not come.
      std::vector<unsigned char> chunk(4096, 'x');
      XChangeProperty(d_, ev.xproperty.window, ev.xproperty.atom, utf8_, 8, PropModeReplace, chunk.data(),
                      static_cast<int>(chunk.size()));
      XFlush(d_);
    }
  }

  Mode mode_;
  Display* d_ = nullptr;
  Window win_ = 0;
  Atom clipboard_ = 0, incr_ = 0, utf8_ = 0, prop_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> incr_started_{false};
  std::thread thread_;
};

// One X server serves the whole suite, while each test gets a clipboard of its own.
class X11ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed start leaves xvfb_ null, and SetUp then fails each test with a message.
    auto x = test::XvfbServer::start(320, 200);
    if (x) xvfb_ = std::move(*x);
  }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr) << "Xvfb did not start";
    clip_ = open_clipboard({});
  }
  // Closes the clipboard while the server it is connected to still runs.
  void TearDown() override { clip_.reset(); }

  static std::shared_ptr<X11Clipboard> open_clipboard(X11ClipboardOptions options) {
    auto c = X11Clipboard::open(std::move(options));
    EXPECT_TRUE(c) << c.error().display();
    return c ? *c : nullptr;
  }

  // Another program takes the selection with `data`; true once it serves
  // it and this clipboard has seen the change.
  bool other_program_copies(const std::string& data, const std::string& target = "UTF8_STRING") {
    owner_.reset();
    // Taken before the new owner starts, so that its change cannot slip by unnoticed.
    const uint32_t before = clip_->sequence_number();
    auto owner = test::XclipOwner::start(data, target);
    if (!owner) return false;
    owner_ = std::move(*owner);
    // Both conditions are needed: xclip and this clipboard have separate connections, so xclip may
    // already serve the data before the change has been seen here.
    return eventually([&] {
      auto served = test::xclip_read(target);
      return served && *served == data && clip_->sequence_number() != before;
    });
  }

  static inline std::unique_ptr<test::XvfbServer> xvfb_;
  std::shared_ptr<X11Clipboard> clip_;
  std::unique_ptr<test::XclipOwner> owner_;
};

TEST_F(X11ClipboardTest, ATextSetHereIsPastedElsewhereInEveryTextForm) {
  ASSERT_TRUE(clip_->set_text("año 2024 € ok"));
  EXPECT_EQ(*test::xclip_read("UTF8_STRING"), "año 2024 € ok");
  EXPECT_EQ(*test::xclip_read("TEXT"), "año 2024 € ok");
  // STRING is Latin-1: ñ becomes the single byte F1, and the euro sign, which Latin-1 lacks,
  // becomes a question mark.
  EXPECT_EQ(*test::xclip_read("STRING"), "a\xF1o 2024 ? ok");
  auto targets = test::xclip_read("TARGETS");
  ASSERT_TRUE(targets);
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT", "STRING"}) {
    EXPECT_NE(targets->find(t), std::string::npos) << *targets;
  }
  EXPECT_EQ(targets->find("image/png"), std::string::npos);
  EXPECT_FALSE(test::xclip_read("image/png"));
}

TEST_F(X11ClipboardTest, ALargeTextIsServedThroughIncr) {
  std::string big(1 << 20, 'a');
  // Marks every 997th byte with a letter from b to u, so a chunk lost, repeated or swapped changes
  // the text: byte 0 becomes b, byte 997 becomes s because 997 % 20 is 17.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('b' + i % 20);
  ASSERT_TRUE(clip_->set_text(big));
  auto got = test::xclip_read("UTF8_STRING");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, big);
  EXPECT_EQ(clip_->incr_transfers_served(), 1u);
}

TEST_F(X11ClipboardTest, AnImageSetHereIsPastedElsewhereAsPng) {
  const RgbaBitmap small = test::noise_bitmap(7, 3, 1);
  ASSERT_TRUE(clip_->set_image(small));
  auto targets = test::xclip_read("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("image/png"), std::string::npos);
  // An image is offered as an image alone, with no text beside it.
  EXPECT_EQ(targets->find("UTF8_STRING"), std::string::npos);
  auto file = test::xclip_read("image/png");
  ASSERT_TRUE(file);
  auto back = decode_png(std::vector<uint8_t>(file->begin(), file->end()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, small);
  EXPECT_FALSE(test::xclip_read("UTF8_STRING"));

  // Noise does not compress: about 1 MiB of PNG, served through INCR.
  const RgbaBitmap large = test::noise_bitmap(512, 512, 2);
  ASSERT_TRUE(clip_->set_image(large));
  file = test::xclip_read("image/png");
  ASSERT_TRUE(file);
  back = decode_png(std::vector<uint8_t>(file->begin(), file->end()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, large);
  EXPECT_GE(clip_->incr_transfers_served(), 1u);
}

TEST_F(X11ClipboardTest, WhatItHoldsItselfIsReadBack) {
  ASSERT_TRUE(clip_->set_text("propio"));
  EXPECT_EQ(*clip_->get_text(), "propio");
  // One kind is held at a time: a text leaves no image to read, and the image set next removes the
  // text.
  EXPECT_FALSE(clip_->get_image());
  const RgbaBitmap img = test::noise_bitmap(4, 4, 3);
  ASSERT_TRUE(clip_->set_image(img));
  EXPECT_EQ(*clip_->get_image(), img);
  EXPECT_FALSE(clip_->get_text());
}

TEST_F(X11ClipboardTest, EveryChangeMovesTheSequenceNumberOnBeforeTheCallReturns) {
  uint32_t s0 = clip_->sequence_number();
  ASSERT_TRUE(clip_->set_text("uno"));
  uint32_t s1 = clip_->sequence_number();
  // Compared without waiting, since a caller must be able to note its own change as soon as
  // set_text returns.
  EXPECT_NE(s1, s0);
  ASSERT_TRUE(clip_->set_text("dos"));
  EXPECT_NE(clip_->sequence_number(), s1);
  ASSERT_TRUE(other_program_copies("de xclip"));
  // The selection went to xclip: what this clipboard held is gone.
  EXPECT_EQ(*clip_->get_text(), "de xclip");
}

TEST_F(X11ClipboardTest, ReadsTextAndImagesOfAnotherProgram) {
  ASSERT_TRUE(other_program_copies("hola ñandú"));
  EXPECT_EQ(*clip_->get_text(), "hola ñandú");
  EXPECT_FALSE(clip_->get_image());

  const RgbaBitmap img = test::noise_bitmap(9, 5, 4);
  // Both encoded results are temporaries that live to the end of the full expression, so the
  // pointer is valid while the string copies from it. The size comes from the second encoding of
  // the same bitmap.
  ASSERT_TRUE(other_program_copies(std::string(reinterpret_cast<const char*>(encode_png(img)->data()),
                                               encode_png(img)->size()),
                                   "image/png"));
  auto got = clip_->get_image();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, img);
  EXPECT_FALSE(clip_->get_text());
}

TEST_F(X11ClipboardTest, ReadsALargeTextThatAnotherProgramSendsThroughIncr) {
  const std::string big(2 << 20, 'z');
  ASSERT_TRUE(other_program_copies(big));
  auto got = clip_->get_text();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->size(), big.size());
  EXPECT_EQ(*got, big);
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersCostsOneReadAndNothingMore) {
  // The short limit bounds the wait on a silent owner; each of the two reads below runs into it.
  clip_ = open_clipboard({.read_limit = 300ms});
  {
    RudePeer silent(RudePeer::Mode::Silent);
    auto r = clip_->get_text();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("no respondió a tiempo"), std::string::npos) << r.error().display();
    EXPECT_FALSE(clip_->get_image());
  }
  // Setting a text takes the selection back and must work after the failed reads.
  ASSERT_TRUE(clip_->set_text("sigue"));
  EXPECT_EQ(*test::xclip_read(), "sigue");
}

TEST_F(X11ClipboardTest, AnEndlessIncrTransferIsGivenUp) {
  struct Case {
    X11ClipboardOptions options;
    const char* why;
  };
  // Each case lets a different limit strike. The first runs out of time after 400 ms. The second
  // has 20 s, so size decides: 262144 bytes are allowed, less than the 1 MiB announced and as much
  // as 64 chunks of 4096.
  for (const Case& c : {Case{{.read_limit = 400ms}, "no terminó de enviarlo a tiempo"},
                        Case{{.read_limit = 20s, .max_read_bytes = 256 << 10}, "demasiado grande"}}) {
    clip_ = open_clipboard(c.options);
    RudePeer endless(RudePeer::Mode::EndlessIncr);
    auto r = clip_->get_text();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find(c.why), std::string::npos) << r.error().display();
  }
  ASSERT_TRUE(other_program_copies("después"));
  EXPECT_EQ(*clip_->get_text(), "después");
}

TEST_F(X11ClipboardTest, ARequestorThatStopsTakingChunksIsDroppedAfterItsLimit) {
  // With a single slot, one stalled transfer holds up every other large one until the 300 ms are
  // over.
  clip_ = open_clipboard({.transfer_limit = 300ms, .max_transfers = 1});
  const std::string big(300 << 10, 'q');
  ASSERT_TRUE(clip_->set_text(big));
  RudePeer staller(RudePeer::Mode::StallingRequestor);
  // Makes sure the slot is really taken; otherwise the read below could succeed without anything
  // having expired.
  ASSERT_TRUE(eventually([&] { return staller.incr_started(); }));
  // The one transfer slot is taken until the stalled transfer expires; then
  // another program gets the whole text.
  ASSERT_TRUE(eventually([&] {
    auto got = test::xclip_read("UTF8_STRING", 5s);
    return got && *got == big;
  }));
}

TEST(X11ClipboardOpen, FailsWithoutADisplay) {
  // Names a display explicitly, so the result does not depend on the environment; no server is
  // expected there.
  auto c = X11Clipboard::open({.display = ":4321"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "no se pudo abrir el portapapeles");
}

}  // namespace
}  // namespace tarvo
