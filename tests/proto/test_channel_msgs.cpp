// FileMsg, ConfigMsg and VideoMsg: exact sizes and bytes, round trips, and
// every refusal of the decoders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proto/config_msg.h"
#include "proto/file_msg.h"
#include "proto/video_msg.h"

namespace tarvo {
namespace {

using ::testing::HasSubstr;

// Ints are cut to their low 8 bits, so numbers and characters can share a list.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Spells out the low byte first: 0x1122 becomes 22 11 and six zeros. It does not use the writer,
// so the expected bytes stay independent of the code under test.
Bytes u64le(uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The wire form of a text: "ab" is 2, seven zeros, 'a', 'b', ten bytes in all.
Bytes counted(std::string_view s) { return cat(u64le(s.size()), str(s)); }

// Gives 1, 8, 15 and so on, modulo 256. As 7 is odd, all 256 values appear before the run repeats,
// so a lost or shifted byte shows up in a comparison.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// One message of any of the three channels, with how to encode and decode it.
struct Codec {
  // Takes no argument because the closure owns its message.
  std::function<Bytes()> encode;
  std::function<bool(ByteView)> decodes_back;  // decodes and equals the original
};

// Hides the message type behind two closures, so that rows of the three channels can share one
// table. Both capture the message by value, which lets them outlive the call that made them.
template <class Msg>
Codec codec(Msg msg, Bytes (*enc)(const Msg&), Result<Msg> (*dec)(ByteView)) {
  return Codec{[=] { return enc(msg); },
               [=](ByteView data) {
                 // False means either a refusal or a different message. The truncation test relies
                 // on getting false, not a crash, for bad input.
                 auto d = dec(data);
                 return d.has_value() && *d == msg;
               }};
}

// Taking the whole message type lets a row pass just one alternative, such as FileMsg::End, and
// have it converted.
Codec file(FileMsg m) { return codec(std::move(m), encode_file_msg, decode_file_msg); }
Codec config(ConfigMsg m) { return codec(std::move(m), encode_config_msg, decode_config_msg); }
Codec video(VideoMsg m) { return codec(std::move(m), encode_video_msg, decode_video_msg); }

// One message with its expected size and, for the smaller ones, its expected bytes.
struct SizeCase {
  const char* name;
  Codec codec;
  // Written in the table as fixed part plus variable part, so the cost of each text can be seen.
  size_t size;
  Bytes bytes;  // the exact encoding when not empty
};

// The table shared by the round-trip, trailing-byte and truncation tests; a new row is covered by
// all three.
std::vector<SizeCase> size_cases() {
  const std::string path = "C:\\Users";  // 8 bytes
  // How the fixed parts add up: an Offer is 4 (index) + 4 + 8 (count) + 8 + 8 (count) = 32, a
  // Listing entry 8 + 1 + 8 = 17, an H264Chunk 4 + 4 + 4 * 2 + 1 + 8 = 25. A Cursor without shape
  // is 4 + 4 + 4 + 1 + 1 + 1 = 15, and a shape adds 4 * 2 + 8 = 16 before its pixels. Signed
  // values are two's complement, so -3 is fd ff ff ff.
  std::vector<SizeCase> v = {
      // FileMsg
      {"Offer empty", file(FileMsg::Offer{7, "", 0, ""}), 32, {}},
      {"Offer layout", file(FileMsg::Offer{0x01020304, "ab", 0x1122, "xyz"}), 32 + 2 + 3,
       cat(cat(cat(cat(B({0, 0, 0, 0, 4, 3, 2, 1}), counted("ab")), u64le(0x1122)), counted("xyz")), {})},
      {"Chunk 16384", file(FileMsg::Chunk{1, pattern(16384)}), 16400, {}},
      {"Chunk empty", file(FileMsg::Chunk{1, {}}), 16, cat(B({1, 0, 0, 0, 1, 0, 0, 0}), u64le(0))},
      {"End", file(FileMsg::End{9}), 8, B({2, 0, 0, 0, 9, 0, 0, 0})},
      {"Get", file(FileMsg::Get{3, path}), 16 + 8, cat(B({3, 0, 0, 0, 3, 0, 0, 0}), counted(path))},
      {"List", file(FileMsg::List{path}), 12 + 8, cat(B({4, 0, 0, 0}), counted(path))},
      {"Listing empty", file(FileMsg::Listing{path, {}}), 20 + 8,
       cat(cat(B({5, 0, 0, 0}), counted(path)), u64le(0))},
      {"Listing two entries",
       file(FileMsg::Listing{path, {DirEntry{"docs", true, 0}, DirEntry{"a.txt", false, 1234}}}),
       20 + 8 + (17 + 4) + (17 + 5),
       cat(cat(cat(cat(cat(cat(B({5, 0, 0, 0}), counted(path)), u64le(2)), counted("docs")), B({1})),
               cat(u64le(0), counted("a.txt"))),
           cat(B({0}), u64le(1234)))},

      // ConfigMsg
      {"SetQuality", config(ConfigMsg::SetQuality{QualityPreset::Quality}), 8, B({0, 0, 0, 0, 3, 0, 0, 0})},
      {"SelectMonitor", config(ConfigMsg::SelectMonitor{2}), 8, B({1, 0, 0, 0, 2, 0, 0, 0})},
      {"Monitors none", config(ConfigMsg::Monitors{}), 12, cat(B({2, 0, 0, 0}), u64le(0))},
      {"Monitors one", config(ConfigMsg::Monitors{{MonitorInfo{1, "DISPLAY1", 1920, 1080, true}}}), 37,
       cat(cat(cat(B({2, 0, 0, 0}), u64le(1)), cat(B({1, 0, 0, 0}), counted("DISPLAY1"))),
           B({0x80, 0x07, 0x38, 0x04, 1}))},
      {"ViewerStats", config(ConfigMsg::ViewerStats{5, 0x0102030405060708ull}), 16,
       B({3, 0, 0, 0, 5, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1})},
      {"Power", config(ConfigMsg::Power{PowerAction::LogOff}), 8, B({4, 0, 0, 0, 2, 0, 0, 0})},
      {"ViewerCaps", config(ConfigMsg::ViewerCaps{true}), 5, B({5, 0, 0, 0, 1})},
      {"HostReady", config(ConfigMsg::HostReady{}), 4, B({6, 0, 0, 0})},
      {"Ping", config(ConfigMsg::Ping{0xfffffffe}), 8, B({7, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff})},
      {"Pong", config(ConfigMsg::Pong{1}), 8, B({8, 0, 0, 0, 1, 0, 0, 0})},
      {"Reserved", config(ConfigMsg::Reserved{2, true, "ab", "c"}), 25 + 3,
       cat(cat(B({9, 0, 0, 0, 2, 0, 0, 0, 1}), counted("ab")), counted("c"))},
      {"RequestRefresh", config(ConfigMsg::RequestRefresh{}), 4, B({10, 0, 0, 0})},
      {"Sas", config(ConfigMsg::Sas{}), 4, B({11, 0, 0, 0})},

      // VideoMsg
      {"Tile 1000", video(VideoMsg::Tile{1, 1920, 1080, 128, 256, 128, 64, pattern(1000)}), 1028, {}},
      {"Tile layout", video(VideoMsg::Tile{0x0a0b0c0d, 1, 2, 3, 4, 5, 6, B({0xff, 0xd8})}), 30,
       cat(B({0, 0, 0, 0, 0x0d, 0x0c, 0x0b, 0x0a, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}),
           cat(u64le(2), B({0xff, 0xd8})))},
      {"H264Chunk 16384", video(VideoMsg::H264Chunk{4, 1280, 720, 0, 2, true, pattern(16384)}), 16409, {}},
      {"H264Chunk layout", video(VideoMsg::H264Chunk{2, 10, 20, 1, 3, true, B({0, 0, 1})}), 28,
       cat(B({1, 0, 0, 0, 2, 0, 0, 0, 10, 0, 20, 0, 1, 0, 3, 0, 1}), cat(u64le(3), B({0, 0, 1})))},
      {"Cursor without shape", video(VideoMsg::Cursor{-3, 70000, true, 66, std::nullopt}), 15,
       B({2, 0, 0, 0, 0xfd, 0xff, 0xff, 0xff, 0x70, 0x11, 0x01, 0x00, 1, 66, 0})},
      {"Cursor 32x32", video(VideoMsg::Cursor{10, 20, true, 100, CursorShape{32, 32, 1, 2, pattern(4096)}}),
       31 + 4096, {}},
      {"Cursor shape layout", video(VideoMsg::Cursor{0, 0, false, 100, CursorShape{1, 1, 0, 0, B({1, 2, 3, 4})}}),
       35,
       cat(B({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 1, 1, 0, 1, 0, 0, 0, 0, 0}),
           cat(u64le(4), B({1, 2, 3, 4})))},
  };
  return v;
}

TEST(ChannelMsgs, ExactSizeBytesAndRoundTrip) {
  for (const auto& c : size_cases()) {
    Bytes enc = c.codec.encode();
    EXPECT_EQ(enc.size(), c.size) << c.name;
    // Spare capacity would mean that the size was not known before the encoding began.
    EXPECT_EQ(enc.capacity(), enc.size()) << c.name << ": not allocated at its exact size";
    // Rows with large payloads leave the bytes empty and are checked by size and round trip only.
    if (!c.bytes.empty()) {
      EXPECT_EQ(enc, c.bytes) << c.name;
    }
    EXPECT_TRUE(c.codec.decodes_back(enc)) << c.name;
  }
}

TEST(ChannelMsgs, BytesAfterTheLastFieldAreIgnored) {
  for (const auto& c : size_cases()) {
    // The added bytes start with 0xff, which is neither a valid bool nor a valid tag, so a decoder
    // that read on as if another field followed would be likely to fail.
    Bytes enc = cat(c.codec.encode(), B({0xff, 0x00, 0x02}));
    EXPECT_TRUE(c.codec.decodes_back(enc)) << c.name;
  }
}

TEST(ChannelMsgs, EveryTruncationIsRefused) {
  for (const auto& c : size_cases()) {
    Bytes enc = c.codec.encode();
    // The work grows with the square of the size. The limit leaves out the 16 KiB chunks and the
    // 32x32 cursor, which is 31 + 4096 bytes long.
    if (enc.size() > 4096) continue;  // the large payload rows add nothing here
    // Runs from no bytes at all up to one byte short of the whole message.
    for (size_t n = 0; n < enc.size(); ++n) {
      // A view of the first n bytes, so the encoding is not copied for each cut.
      EXPECT_FALSE(c.codec.decodes_back(ByteView(enc.data(), n))) << c.name << " cut at " << n;
    }
  }
}

// The size functions are called directly here, apart from the encoders that have to agree with
// them.
TEST(ChannelMsgs, SizeFunctionsMatchEncoders) {
  // 20 fixed, 1 for "x", then one entry of 17 + 2: 40 bytes.
  EXPECT_EQ(file_msg_size(FileMsg::Listing{"x", {DirEntry{"ab", false, 1}}}), 20u + 1 + 17 + 2);
  EXPECT_EQ(config_msg_size(ConfigMsg::Reserved{0, false, "", ""}), 25u);
  // A default cursor has no shape, so only the tag byte stands for it.
  EXPECT_EQ(video_msg_size(VideoMsg::Cursor{}), 15u);
}

// Tells decode_on which of the three decoders a refusal row is meant for.
enum class Channel { Files, Config, Video };

// Bytes that one decoder must refuse. Only part of the message is compared, so a row can name the
// limit that was broken without repeating the whole text.
struct RefusalCase {
  const char* name;
  Channel channel;
  Bytes data;
  const char* error;  // expected within the error text
};

// Runs the decoder of the channel and keeps only success or its error, since the three results
// have different types.
Status decode_on(Channel ch, ByteView data) {
  switch (ch) {
    case Channel::Files: {
      auto r = decode_file_msg(data);
      if (!r) return r.error();
      return ok();
    }
    case Channel::Config: {
      auto r = decode_config_msg(data);
      if (!r) return r.error();
      return ok();
    }
    case Channel::Video: {
      auto r = decode_video_msg(data);
      if (!r) return r.error();
      return ok();
    }
  }
  // Each enumerator returns inside the switch; this line only gives the function a value on the
  // remaining path.
  return ok();
}

TEST(ChannelMsgs, DecodersRefuseViolations) {
  constexpr const char* kEof = "unexpected end of data";
  constexpr const char* kBool = "invalid u8 while decoding bool, expected 0 or 1, found 2";
  // A count far beyond the data behind it. The decoders must answer with the end-of-data error
  // instead of trying to allocate for it.
  const Bytes forged_count = u64le(1ull << 62);
  // An index is tested at the first value past the end: 6 for files, 12 for config, 3 for video,
  // and likewise for the nested enums. In the other rows the fields before the bad one are valid,
  // so the decoder really gets as far as the field being tested.
  const RefusalCase cases[] = {
      {"files index 6", Channel::Files, B({6, 0, 0, 0, 0, 0, 0, 0}), "variant index 0 <= i < 6"},
      {"files nothing", Channel::Files, {}, kEof},
      {"files 3 bytes", Channel::Files, B({2, 0, 0}), kEof},
      {"DirEntry is_dir 2", Channel::Files,
       cat(cat(cat(B({5, 0, 0, 0}), counted("p")), u64le(1)), cat(counted("f"), cat(B({2}), u64le(1)))), kBool},
      {"Offer name not UTF-8", Channel::Files,
       cat(cat(B({0, 0, 0, 0, 1, 0, 0, 0}), cat(u64le(1), B({0xfe}))), cat(u64le(0), u64le(0))),
       "string is not valid utf8"},
      {"Chunk count 2^62 in 20 bytes", Channel::Files, cat(cat(B({1, 0, 0, 0, 1, 0, 0, 0}), forged_count), B({1, 2, 3, 4})),
       kEof},
      {"Listing count 2^62", Channel::Files, cat(cat(B({5, 0, 0, 0}), counted("")), cat(forged_count, B({0, 0, 0, 0}))),
       kEof},
      {"config index 12", Channel::Config, B({12, 0, 0, 0}), "variant index 0 <= i < 12"},
      {"SetQuality mode 4", Channel::Config, B({0, 0, 0, 0, 4, 0, 0, 0}), "variant index 0 <= i < 4"},
      {"Power action 3", Channel::Config, B({4, 0, 0, 0, 3, 0, 0, 0}), "variant index 0 <= i < 3"},
      {"ViewerCaps h264 2", Channel::Config, B({5, 0, 0, 0, 2}), kBool},
      {"Reserved kind 3", Channel::Config, cat(B({9, 0, 0, 0, 3, 0, 0, 0, 0}), cat(u64le(0), u64le(0))),
       "variant index 0 <= i < 3"},
      {"Reserved flag 2", Channel::Config, cat(B({9, 0, 0, 0, 1, 0, 0, 0, 2}), cat(u64le(0), u64le(0))), kBool},
      {"Monitor primary 2", Channel::Config,
       cat(cat(B({2, 0, 0, 0}), u64le(1)), cat(cat(B({0, 0, 0, 0}), counted("m")), B({1, 0, 1, 0, 2}))), kBool},
      {"Monitors count 2^62 in 20 bytes", Channel::Config, cat(cat(B({2, 0, 0, 0}), forged_count), B({0, 0, 0, 0, 0, 0, 0, 0})),
       kEof},
      {"ViewerStats count cut", Channel::Config, B({3, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3}), kEof},
      {"video index 3", Channel::Video, B({3, 0, 0, 0}), "variant index 0 <= i < 3"},
      {"Cursor shape tag 2", Channel::Video, B({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 100, 2}),
       "invalid optional tag, expected 0 or 1, found 2"},
      {"Cursor visible 2", Channel::Video, B({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 100, 0}), kBool},
      {"H264Chunk keyframe 2", Channel::Video, cat(B({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 2}), u64le(0)),
       kBool},
      {"Tile jpeg 2^62 in 20 bytes", Channel::Video,
       cat(B({0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0}), forged_count), kEof},
  };
  for (const auto& c : cases) {
    Status s = decode_on(c.channel, c.data);
    // Stops at the first row that is accepted, because the next line needs an error to look at.
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_THAT(s.error().message(), HasSubstr(c.error)) << c.name;
  }
}

// The counterpart of the "Reserved kind 3" refusal: 0, 1 and 2 must pass.
TEST(ChannelMsgs, ReservedWithAValidKindDecodes) {
  for (uint32_t kind = 0; kind < 3; ++kind) {
    // Index 9, the kind as a u32, the flag 0, then two counted texts. The cast is needed because a
    // uint32_t variable does not convert to int inside braces without narrowing.
    Bytes data = cat(cat(B({9, 0, 0, 0, static_cast<int>(kind), 0, 0, 0, 0}), counted("a")), counted(""));
    auto m = decode_config_msg(data);
    ASSERT_TRUE(m.has_value()) << kind;
    ASSERT_TRUE(m->is<ConfigMsg::Reserved>());
    // The kind is kept as the plain number from the wire.
    EXPECT_EQ(m->get_if<ConfigMsg::Reserved>()->kind, kind);
  }
}

TEST(ChannelMsgs, EnumNamesAndIndexes) {
  EXPECT_EQ(ConfigMsg(ConfigMsg::KeepAlive{}).index(), 6u);
  // The index is the first u32 on the wire, as in the bytes 11, 0, 0, 0 of the size table, so
  // reordering the alternatives would change the format.
  EXPECT_EQ(ConfigMsg(ConfigMsg::Sas{}).index(), 11u);
  EXPECT_EQ(FileMsg(FileMsg::Listing{}).index(), 5u);
  EXPECT_EQ(VideoMsg(VideoMsg::Cursor{}).index(), 2u);
  EXPECT_EQ(quality_preset_name(QualityPreset::Balanced), "Balanced");
  EXPECT_EQ(power_action_name(PowerAction::LogOff), "LogOff");
  for (uint32_t q = 0; q < 4; ++q) {
    // Decodes raw numbers, so the values of the enum itself are held to the wire values 0 to 3.
    auto m = decode_config_msg(B({0, 0, 0, 0, static_cast<int>(q), 0, 0, 0}));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(static_cast<uint32_t>(m->get_if<ConfigMsg::SetQuality>()->mode), q);
  }
}

// Covers both sides of the 16384-byte limit, and checks that the pieces can be put together again
// from their own fields.
TEST(H264Pieces, AccessUnitIsCutIntoPiecesOf16KiB) {
  struct Row {
    size_t len;
    std::vector<size_t> pieces;
  };
  // An empty unit still gives one piece, with no data. An exact multiple gets no empty piece at
  // the end: 32768 is two pieces, 32769 is three, the last with 1 byte.
  const Row rows[] = {
      {0, {0}}, {1, {1}}, {16384, {16384}}, {16385, {16384, 1}}, {32768, {16384, 16384}}, {32769, {16384, 16384, 1}},
  };
  for (const auto& row : rows) {
    const Bytes au = pattern(row.len);
    auto msgs = encode_h264_access_unit(77, 1280, 720, true, au);
    ASSERT_EQ(msgs.size(), row.pieces.size()) << row.len;
    // The count function must agree with the encoder, since the count is also written into the
    // pieces.
    EXPECT_EQ(h264_chunk_count(row.len), row.pieces.size());
    Bytes joined;
    for (size_t i = 0; i < msgs.size(); ++i) {
      // 25 bytes of header in front of the data, so a full piece is 16409 bytes long.
      EXPECT_EQ(msgs[i].size(), 25 + row.pieces[i]);
      EXPECT_EQ(msgs[i].capacity(), msgs[i].size());
      auto m = decode_video_msg(msgs[i]);
      ASSERT_TRUE(m.has_value());
      const auto* c = m->get_if<VideoMsg::H264Chunk>();
      // Stops here when the message is of another kind, as the pointer is used below.
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->seq, 77u);
      // The index starts at 0 and follows the order of the returned messages.
      EXPECT_EQ(c->index, i);
      // Every piece carries the total, so whichever arrives first tells how many to expect.
      EXPECT_EQ(c->count, row.pieces.size());
      // The flag is repeated in each piece, not only in the first.
      EXPECT_TRUE(c->keyframe);
      joined.insert(joined.end(), c->data.begin(), c->data.end());
    }
    // Joining the data in index order must give back the access unit without gaps or repeats.
    EXPECT_EQ(joined, au) << row.len;
  }
}

// There are two ways to encode a chunk: from separate fields and a view of the data, or from a
// message that holds its own copy. The bytes must be the same, or the decoder would see two
// formats.
TEST(H264Pieces, ViewEncoderMatchesTheMessageEncoder) {
  const Bytes data = pattern(300);
  EXPECT_EQ(encode_h264_chunk(5, 640, 480, 1, 2, false, data),
            encode_video_msg(VideoMsg::H264Chunk{5, 640, 480, 1, 2, false, data}));
}

}  // namespace
}  // namespace tarvo
