// Cutting clipboard items into channel messages and gluing them together.
#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/clipboard_chunks.h"

namespace tarvo {
namespace {

// 31 is odd, so 256 bytes in a row are all different, and i / 256 shifts each following block by
// one. Chunks next to each other therefore differ: byte 0 is 0, while byte 16384, where the second
// chunk starts, is 64. Swapped neighbours would break the comparison with the file.
Bytes file_of(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + i / 256);
  return b;
}

// The fill byte marks which chunk a stretch of the joined result came from.
ClipboardMsg chunk(uint32_t id, uint16_t index, uint16_t total, size_t bytes, uint8_t fill = 0x11,
                   uint32_t w = 640, uint32_t h = 480) {
  return ClipboardMsg::Image{id, index, total, w, h, Bytes(bytes, fill)};
}

// std::get throws when the message holds a text, so a message of the wrong kind fails the test
// instead of being misread.
const ClipboardMsg::Image& image_msg(const ClipboardMsg& m) { return std::get<ClipboardMsg::Image>(m.value); }

// ---- splitting

TEST(SplitClipboard, ChunkCountsAndSizes) {
  struct Case {
    size_t file;
    std::vector<size_t> chunks;
  };
  // A chunk holds up to 16384 bytes and the last one takes the rest: 20000 gives 16384 + 3616, and
  // 16385 leaves a chunk of one byte. An empty file gives no message at all. The largest image,
  // 12,582,912 bytes, is exactly 768 full chunks with no empty one behind.
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{16384, {16384}}, Case{16385, {16384, 1}},
                        Case{20000, {16384, 3616}}, Case{kClipboardMaxImageBytes, std::vector<size_t>(768, 16384)}}) {
    const Bytes file = file_of(c.file);
    auto msgs = split_clipboard_payload(ClipboardPayload::Image{file, 800, 600}, 42);
    // Asserted, because the loop indexes c.chunks by the message number.
    ASSERT_EQ(msgs.size(), c.chunks.size()) << c.file;
    Bytes joined;
    for (size_t k = 0; k < msgs.size(); ++k) {
      const auto& m = image_msg(msgs[k]);
      EXPECT_EQ(m.id, 42u);
      EXPECT_EQ(m.index, k);
      EXPECT_EQ(m.total, c.chunks.size());
      EXPECT_EQ(m.width, 800u);
      EXPECT_EQ(m.height, 600u);
      EXPECT_EQ(m.data.size(), c.chunks[k]);
      joined.insert(joined.end(), m.data.begin(), m.data.end());
    }
    EXPECT_EQ(joined, file) << c.file;
  }
}

TEST(SplitClipboard, ATextIsOneMessageWhateverItsLength) {
  // Ten bytes over the text limit and still one whole message: splitting does not apply that
  // limit. clipboard_send_limit_broken does so before sending and reassemble_clipboard on arrival.
  const std::string big(kClipboardMaxTextBytes + 10, 'x');
  auto msgs = split_clipboard_payload(ClipboardPayload::Text{big}, 3);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], ClipboardMsg(ClipboardMsg::Text{big}));
}

// ---- reassembly

struct Step {
  ClipboardMsg msg;
  // What the step yields: none, or the joined bytes of an image.
  std::optional<Bytes> yields = std::nullopt;
};

// One assembly lives through all the steps, so each step sees what the earlier ones left behind. A
// failed ASSERT leaves just this helper, and the caller goes on with its next sequence.
void run_steps(const char* what, const std::vector<Step>& steps) {
  ClipboardAssembly a;
  for (size_t i = 0; i < steps.size(); ++i) {
    auto out = reassemble_clipboard(a, steps[i].msg);
    ASSERT_EQ(out.has_value(), steps[i].yields.has_value()) << what << ", step " << i;
    if (out) {
      EXPECT_EQ(std::get<ClipboardPayload::Image>(out->value).png_file, *steps[i].yields) << what << ", step " << i;
    }
  }
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ReassembleClipboard, Table) {
  const Bytes a(16384, 0xA), b(16384, 0xB), c(5, 0xC);
  auto piece = [](uint32_t id, uint16_t index, uint16_t total, const Bytes& data) -> ClipboardMsg {
    return ClipboardMsg::Image{id, index, total, 10, 20, data};
  };
  // A step without a second value must yield nothing. The parts are joined by index and not by
  // arrival, and the image comes out at the step that fills the last free slot.
  run_steps("order 2, 0, 1", {{piece(1, 2, 3, c)}, {piece(1, 0, 3, a)}, {piece(1, 1, 3, b), concat({a, b, c})}});
  // The first arrival for a slot wins, so the result starts with a and not b.
  run_steps("duplicate chunk is dropped",
            {{piece(1, 0, 2, a)}, {piece(1, 0, 2, b)}, {piece(1, 1, 2, c), concat({a, c})}});
  run_steps("total 0 is one slot", {{piece(7, 0, 0, c), c}});
  run_steps("index past the slots is dropped", {{piece(1, 2, 2, c)}, {piece(1, 0, 2, a)}, {piece(1, 1, 2, b), concat({a, b})}});
  // Id 8 throws away what 7 had, and the late chunk of 7 throws away 8 in turn. Image 7 then needs
  // its index 0 again, and the last step yields nothing because the first half of 8 is gone.
  run_steps("a new id discards the image in progress; a late chunk starts it afresh",
            {{piece(7, 0, 2, a)}, {piece(8, 0, 2, b)}, {piece(7, 1, 2, c)}, {piece(7, 0, 2, a), concat({a, c})},
             {piece(8, 1, 2, c)}});
  run_steps("after completion the same id starts a new image",
            {{piece(5, 0, 1, c), c}, {piece(5, 0, 1, c), c}});
  run_steps("total 769 accepted", {{piece(1, 768, 769, c)}});
  // The third step shows the reset: had the first a survived, c at index 1 would complete the
  // image there. It opens a new one instead, which waits for index 0.
  run_steps("total 770 resets the image in progress",
            {{piece(1, 0, 2, a)}, {piece(1, 1, 770, b)}, {piece(1, 1, 2, c)}, {piece(1, 0, 2, a), concat({a, c})}});
  run_steps("a chunk of 16385 bytes resets the image in progress",
            {{piece(1, 0, 2, a)}, {piece(1, 1, 2, Bytes(16385, 1))}, {piece(1, 1, 2, c)}, {piece(1, 0, 2, a), concat({a, c})}});
  // The number of slots was fixed at 2 by the first chunk, so the 769 in the second does not make
  // it wait for more.
  run_steps("a later chunk's total, width and height do not count",
            {{piece(1, 0, 2, a)}, {ClipboardMsg::Image{1, 1, 769, 1, 1, c}, concat({a, c})}});
}

TEST(ReassembleClipboard, TheFirstChunksSizeIsKept) {
  ClipboardAssembly a;
  EXPECT_FALSE(reassemble_clipboard(a, chunk(1, 0, 2, 10, 1, 640, 480)));
  auto out = reassemble_clipboard(a, chunk(1, 1, 2, 10, 2, 800, 600));
  ASSERT_TRUE(out);
  const auto& img = std::get<ClipboardPayload::Image>(out->value);
  EXPECT_EQ(img.width, 640u);
  EXPECT_EQ(img.height, 480u);
  // A finished image leaves the assembly empty, which lets the same id begin again.
  EXPECT_FALSE(a.current_id);
  EXPECT_TRUE(a.parts.empty());
}

TEST(ReassembleClipboard, ImageSizeLimitHoldsToTheByte) {
  // 768 full chunks add up to the limit exactly.
  ClipboardAssembly at;
  for (uint16_t k = 0; k < 767; ++k) ASSERT_FALSE(reassemble_clipboard(at, chunk(9, k, 768, 16384)));
  auto out = reassemble_clipboard(at, chunk(9, 767, 768, 16384));
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<ClipboardPayload::Image>(out->value).png_file.size(), kClipboardMaxImageBytes);

  // A 769th chunk of one byte would cross it: the image is discarded there.
  ClipboardAssembly past;
  for (uint16_t k = 0; k < 768; ++k) ASSERT_FALSE(reassemble_clipboard(past, chunk(9, k, 769, 16384)));
  // All 768 full chunks are in and the total stands exactly at the limit, which is still allowed.
  // One slot is left open.
  EXPECT_EQ(past.received_bytes, kClipboardMaxImageBytes);
  // This chunk would fill the last slot, but 12,582,912 + 1 crosses the limit, and the size check
  // goes before completion.
  EXPECT_FALSE(reassemble_clipboard(past, chunk(9, 768, 769, 1)));
  EXPECT_FALSE(past.current_id);
  EXPECT_EQ(past.received_bytes, 0u);
  EXPECT_TRUE(past.parts.empty());
}

TEST(ReassembleClipboard, TextLimitAndTextsBetweenChunks) {
  ClipboardAssembly a;
  // The text limit is inclusive: exactly the maximum passes, one byte more is dropped.
  EXPECT_TRUE(reassemble_clipboard(a, ClipboardMsg::Text{std::string(kClipboardMaxTextBytes, 't')}));
  EXPECT_FALSE(reassemble_clipboard(a, ClipboardMsg::Text{std::string(kClipboardMaxTextBytes + 1, 't')}));
  // Leaves an image half done, so that the text coming next shows it passes through without
  // disturbing the assembly.
  EXPECT_FALSE(reassemble_clipboard(a, chunk(3, 0, 2, 4, 1)));
  auto text = reassemble_clipboard(a, ClipboardMsg::Text{"entre medio"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, ClipboardPayload(ClipboardPayload::Text{"entre medio"}));
  auto out = reassemble_clipboard(a, chunk(3, 1, 2, 4, 2));
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<ClipboardPayload::Image>(out->value).png_file, (Bytes{1, 1, 1, 1, 2, 2, 2, 2}));
}

TEST(ReassembleClipboard, SplitThenReassembleGivesTheFileBackInAnyOrder) {
  const Bytes file = file_of(20000);
  auto msgs = split_clipboard_payload(ClipboardPayload::Image{file, 3, 4}, 1);
  ClipboardAssembly a;
  EXPECT_FALSE(reassemble_clipboard(a, msgs[1]));
  auto out = reassemble_clipboard(a, msgs[0]);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, ClipboardPayload(ClipboardPayload::Image{file, 3, 4}));
}

// ---- what can be sent

TEST(ClipboardSendLimit, TextsOverTheViewersLimitAndMessagesOverTheChannelsAreCaught) {
  auto check = [](const ClipboardPayload& item, size_t max) {
    return clipboard_send_limit_broken(item, split_clipboard_payload(item, 1), max);
  };
  EXPECT_FALSE(check(ClipboardPayload::Text{std::string(1000, 'a')}, 262144));
  // A text message costs 12 bytes beyond the text here: 262132 + 12 just fits into 262144, and one
  // character more makes 262145. The result holds the size reached and then the limit it broke.
  EXPECT_EQ(check(ClipboardPayload::Text{std::string(262144 - 12, 'a')}, 262144), std::nullopt);
  EXPECT_EQ(check(ClipboardPayload::Text{std::string(262144 - 11, 'a')}, 262144),
            (ClipboardSendLimit{262145, 262144}));
  // With SIZE_MAX the channel's limit cannot be the one reached, so this result comes from the
  // text limit.
  EXPECT_EQ(check(ClipboardPayload::Text{std::string(kClipboardMaxTextBytes + 1, 'a')}, SIZE_MAX),
            (ClipboardSendLimit{kClipboardMaxTextBytes + 1, kClipboardMaxTextBytes}));
  // 100000 bytes make six full chunks and one of 1696. A full chunk takes 16384 + 28 = 16412 bytes
  // as a message, so that limit fits and one byte less does not.
  EXPECT_FALSE(check(ClipboardPayload::Image{file_of(100000), 1, 1}, 16384 + 28));
  EXPECT_EQ(check(ClipboardPayload::Image{file_of(100000), 1, 1}, 16384 + 27), (ClipboardSendLimit{16412, 16411}));
}

}  // namespace
}  // namespace tarvo
