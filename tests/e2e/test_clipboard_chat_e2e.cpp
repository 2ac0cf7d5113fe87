// Clipboard and chat through a whole session: the test viewer sends and
// receives ClipboardMsg and chat texts over a real WebRTC connection to the
// host loop in this process, whose clipboard thread works on the CLIPBOARD
// selection of a private Xvfb, where xclip plays the other program. Run
// inside a private network namespace with only lo up.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/clipboard_chunks.h"
#include "host/session/session_state.h"
#include "host/session_base/chat_lists.h"
#include "platform/png.h"
#include "proto/clipboard_msg.h"
#include "tests/support/bitmaps.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/xclip.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::TestViewer;

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// What another program pastes from the host's clipboard now.
bool host_pastes(const std::string& expected) {
  auto got = test::xclip_read("UTF8_STRING", 5s);
  return got && *got == expected;
}

class ClipboardChatE2E : public test::HostE2ETest {
 protected:
  void SetUp() override {
    HostE2ETest::SetUp();
    if (HasFatalFailure()) return;
    chat_inbox().take_all();
    chat_outbox().take_all();
    viewer = make_viewer("clip-1");
    ASSERT_NO_FATAL_FAILURE(open_and_bind(*viewer, token("clip-1")));
    // The viewer is bound once the host's Bind has left; the host takes the
    // session for authenticated a moment later, and says so with HostReady.
    ASSERT_TRUE(eventually([&] { return !viewer->config_of<ConfigMsg::HostReady>().empty(); }));
  }
  void TearDown() override {
    owner.reset();
    viewer.reset();
    HostE2ETest::TearDown();
  }

  // The clipboard messages the viewer received, decoded and reassembled.
  std::vector<ClipboardPayload> received() {
    ClipboardAssembly assembly;
    std::vector<ClipboardPayload> out;
    for (const auto& m : viewer->messages("clipboard")) {
      auto msg = decode_clipboard_msg(m.data);
      if (!msg) continue;
      if (auto item = reassemble_clipboard(assembly, std::move(*msg))) out.push_back(std::move(*item));
    }
    return out;
  }
  bool viewer_received(const ClipboardPayload& item) {
    return eventually([&] {
      for (const auto& r : received()) {
        if (r == item) return true;
      }
      return false;
    });
  }
  std::optional<ClipboardPayload::Image> received_image() {
    for (auto& r : received()) {
      if (auto* img = r.get_if<ClipboardPayload::Image>()) return *img;
    }
    return std::nullopt;
  }

  // Another program on the host copies `data`.
  void host_user_copies(const std::string& data, const std::string& target = "UTF8_STRING") {
    owner.reset();
    auto o = test::XclipOwner::start(data, target);
    ASSERT_TRUE(o) << o.error().display();
    owner = std::move(*o);
  }

  bool viewer_sends(const ClipboardMsg& m) { return viewer->send("clipboard", encode_clipboard_msg(m)); }

  std::unique_ptr<TestViewer> viewer;
  std::unique_ptr<test::XclipOwner> owner;
};

TEST_F(ClipboardChatE2E, TextCrossesBothWays) {
  ASSERT_TRUE(viewer_sends(ClipboardMsg::Text{"copiado por el técnico"}));
  ASSERT_TRUE(eventually([] { return host_pastes("copiado por el técnico"); }));

  host_user_copies("copiado en el equipo");
  ASSERT_TRUE(viewer_received(ClipboardPayload::Text{"copiado en el equipo"}));
  // The viewer's own text never came back to it.
  for (const auto& r : received()) EXPECT_NE(r, ClipboardPayload(ClipboardPayload::Text{"copiado por el técnico"}));
}

TEST_F(ClipboardChatE2E, LargeTextsGoThroughIncrAndWhatCannotCrossIsSkipped) {
  // Near the channel's largest message: the host serves it to xclip through INCR.
  std::string big(200 << 10, 'a');
  for (size_t i = 0; i < big.size(); i += 101) big[i] = static_cast<char>('b' + i % 23);
  ASSERT_TRUE(viewer_sends(ClipboardMsg::Text{big}));
  ASSERT_TRUE(eventually([&] { return host_pastes(big); }));

  // 1 MiB copied on the host is read through INCR but cannot cross the
  // channel in one message: skipped with a warning, and sync goes on.
  log::Capture cap;
  host_user_copies(std::string(1 << 20, 'm'));
  ASSERT_TRUE(eventually([&] { return cap.count("portapapeles demasiado grande para el canal: no se sincroniza") == 1; }));
  host_user_copies("después del grande");
  ASSERT_TRUE(viewer_received(ClipboardPayload::Text{"después del grande"}));
}

TEST_F(ClipboardChatE2E, AnImageReachesTheHostClipboard) {
  const RgbaBitmap img = test::noise_bitmap(96, 64, 7);  // about 24 KiB of PNG: two chunks
  const Bytes png = *encode_png(img);
  auto msgs = split_clipboard_payload(ClipboardPayload::Image{png, img.width, img.height}, 1);
  ASSERT_EQ(msgs.size(), 2u);
  ASSERT_TRUE(viewer_sends(msgs[1]));
  ASSERT_TRUE(viewer_sends(msgs[0]));
  std::optional<RgbaBitmap> pasted;
  ASSERT_TRUE(eventually([&] {
    auto file = test::xclip_read("image/png", 5s);
    if (!file) return false;
    auto decoded = decode_png(Bytes(file->begin(), file->end()));
    if (decoded) pasted = *decoded;
    return decoded.has_value();
  }));
  EXPECT_EQ(*pasted, img);
}

TEST_F(ClipboardChatE2E, TheNewestItemWinsWhenTheHostFallsBehind) {
  // A large image keeps the clipboard thread busy (decoding it, taking the
  // selection) while six texts arrive at once behind it: the worker's queue
  // overflows, and what the user pastes in the end is the last text.
  const RgbaBitmap img = test::noise_bitmap(1200, 1200, 11);
  const Bytes png = *encode_png(img);
  for (const auto& m : split_clipboard_payload(ClipboardPayload::Image{png, img.width, img.height}, 1)) {
    ASSERT_TRUE(viewer_sends(m));
  }
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(viewer_sends(ClipboardMsg::Text{"texto " + std::to_string(i)}));
  EXPECT_TRUE(eventually([] { return host_pastes("texto 6"); }));
}

TEST_F(ClipboardChatE2E, AnImageCopiedOnTheHostReachesTheViewer) {
  const RgbaBitmap img = test::noise_bitmap(120, 80, 9);
  host_user_copies(as_text(*encode_png(img)), "image/png");
  std::optional<ClipboardPayload::Image> got;
  ASSERT_TRUE(eventually([&] { return (got = received_image()).has_value(); }));
  EXPECT_EQ(got->width, 120u);
  EXPECT_EQ(got->height, 80u);
  EXPECT_EQ(*decode_png(got->png_file), img);
}

TEST_F(ClipboardChatE2E, ChatCrossesBothWays) {
  ASSERT_TRUE(viewer->send("chat", encode_chat_text("hola, soy tu técnico")));
  std::vector<std::string> inbox;
  ASSERT_TRUE(eventually([&] {
    for (auto& t : chat_inbox().take_all()) inbox.push_back(std::move(t));
    return !inbox.empty();
  }));
  EXPECT_EQ(inbox, std::vector<std::string>{"hola, soy tu técnico"});
  EXPECT_TRUE(chat_active().load());

  queue_chat_text("gracias");
  queue_chat_text("¿ves mi pantalla?");
  ASSERT_TRUE(eventually([&] { return viewer->message_count("chat") == 2; }));
  auto sent = viewer->messages("chat");
  EXPECT_EQ(*decode_chat_text(sent[0].data), "gracias");
  EXPECT_EQ(*decode_chat_text(sent[1].data), "¿ves mi pantalla?");
}

}  // namespace
}  // namespace tarvo
