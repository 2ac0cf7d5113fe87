/*
 * Sizes, writes and reads the messages of the video channel, all three following one byte layout.
 * The exact size is worked out first from the fixed constants and the payload lengths, then the
 * writer is built with it and the fields go out in wire order behind a variant index. An H.264
 * access unit takes a shorter path: it is cut into views that are encoded directly, without
 * building a VideoMsg. A field added to a message has to change its constant, its writer and its
 * reader together.
 */
#include "proto/video_msg.h"

#include <algorithm>
#include <limits>

namespace tarvo {

namespace {

// Bytes of each message apart from its variable-length payload, for which EncodedSize::bytes adds
// the count and the data: a Tile with 100 JPEG bytes takes 20 + 8 + 100 = 128.
constexpr size_t kTileFixed = kWireVariant + kWireU32 + 6 * kWireU16;                         // 20
constexpr size_t kChunkFixed = kWireVariant + kWireU32 + 4 * kWireU16 + kWireBool;            // 17
// The tag of the optional shape is counted here because it is written whether or not a shape
// follows.
constexpr size_t kCursorFixed = kWireVariant + 2 * kWireI32 + kWireBool + kWireU8 + kWireTag;  // 15
constexpr size_t kShapeFixed = 4 * kWireU16;                                                  // 8

// Shared by both chunk encoders, so a piece gives the same bytes whether it comes from a VideoMsg
// or from a view. The 1 is the position of H264Chunk in VideoMsg::Value.
void write_chunk(BinaryWriter& w, uint32_t seq, uint16_t frame_w, uint16_t frame_h, uint16_t index,
                 uint16_t count, bool keyframe, ByteView data) {
  w.write_variant(1).write_u32(seq).write_u16(frame_w).write_u16(frame_h).write_u16(index).write_u16(count);
  w.write_bool(keyframe).write_bytes(data);
}

// Reads the fields in the order the shape lambda in encode_video_msg writes them.
Result<CursorShape> read_shape(BinaryReader& r) {
  CursorShape s;
  TARVO_TRY_ASSIGN(s.w, r.read_u16());
  TARVO_TRY_ASSIGN(s.h, r.read_u16());
  TARVO_TRY_ASSIGN(s.hot_x, r.read_u16());
  TARVO_TRY_ASSIGN(s.hot_y, r.read_u16());
  TARVO_TRY_ASSIGN(s.pixels, r.read_bytes());
  return s;
}

}  // namespace

size_t video_msg_size(const VideoMsg& msg) {
  return std::visit(overloaded{
                        [](const VideoMsg::Tile& m) -> size_t { return EncodedSize(kTileFixed).bytes(m.jpeg); },
                        [](const VideoMsg::H264Chunk& m) -> size_t {
                          return EncodedSize(kChunkFixed).bytes(m.data);
                        },
                        [](const VideoMsg::Cursor& m) -> size_t {
                          EncodedSize s(kCursorFixed);
                          if (m.shape) s.fixed(kShapeFixed).bytes(m.shape->pixels);
                          return s;
                        },
                    },
                    msg.value);
}

Bytes encode_video_msg(const VideoMsg& msg) {
  BinaryWriter w(video_msg_size(msg));
  std::visit(overloaded{
                 [&](const VideoMsg::Tile& m) {
                   w.write_variant(0).write_u32(m.seq).write_u16(m.frame_w).write_u16(m.frame_h);
                   w.write_u16(m.x).write_u16(m.y).write_u16(m.w).write_u16(m.h).write_bytes(m.jpeg);
                 },
                 [&](const VideoMsg::H264Chunk& m) {
                   write_chunk(w, m.seq, m.frame_w, m.frame_h, m.index, m.count, m.keyframe, m.data);
                 },
                 [&](const VideoMsg::Cursor& m) {
                   w.write_variant(2).write_i32(m.x).write_i32(m.y).write_bool(m.visible).write_u8(m.scale);
                   w.write_optional(m.shape, [](BinaryWriter& w, const CursorShape& s) {
                     w.write_u16(s.w).write_u16(s.h).write_u16(s.hot_x).write_u16(s.hot_y).write_bytes(s.pixels);
                   });
                 },
             },
             msg.value);
  return std::move(w).finish();
}

size_t h264_chunk_count(size_t len) {
  if (len == 0) return 1;
  // Rounds up by the remainder instead of adding kH264ChunkSize - 1 first, which could overflow
  // for a huge len: 40000 gives 2 + 1 = 3.
  return len / kH264ChunkSize + (len % kH264ChunkSize != 0 ? 1 : 0);
}

Bytes encode_h264_chunk(uint32_t seq, uint16_t frame_w, uint16_t frame_h, uint16_t index, uint16_t count,
                        bool keyframe, ByteView data) {
  BinaryWriter w(EncodedSize(kChunkFixed).bytes(data));
  write_chunk(w, seq, frame_w, frame_h, index, count, keyframe, data);
  return std::move(w).finish();
}

std::vector<Bytes> encode_h264_access_unit(uint32_t seq, uint16_t frame_w, uint16_t frame_h, bool keyframe,
                                           ByteView access_unit) {
  const size_t count = h264_chunk_count(access_unit.size());
  std::vector<Bytes> out;
  // Checked before the reserve and before the casts below, which would otherwise truncate index
  // and count.
  if (count > std::numeric_limits<uint16_t>::max()) return out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t off = i * kH264ChunkSize;
    // 40000 bytes give pieces of 16384, 16384 and 7232; for an empty unit the single pass has n =
    // 0.
    const size_t n = std::min(kH264ChunkSize, access_unit.size() - off);
    out.push_back(encode_h264_chunk(seq, frame_w, frame_h, static_cast<uint16_t>(i), static_cast<uint16_t>(count),
                                    keyframe, access_unit.subspan(off, n)));
  }
  return out;
}

Result<VideoMsg> decode_video_msg(ByteView data) {
  BinaryReader r(data);
  TARVO_TRY_ASSIGN(const uint32_t index, r.read_variant(VideoMsg::kVariants));
  switch (index) {
    case 0: {
      VideoMsg::Tile m;
      TARVO_TRY_ASSIGN(m.seq, r.read_u32());
      TARVO_TRY_ASSIGN(m.frame_w, r.read_u16());
      TARVO_TRY_ASSIGN(m.frame_h, r.read_u16());
      TARVO_TRY_ASSIGN(m.x, r.read_u16());
      TARVO_TRY_ASSIGN(m.y, r.read_u16());
      TARVO_TRY_ASSIGN(m.w, r.read_u16());
      TARVO_TRY_ASSIGN(m.h, r.read_u16());
      TARVO_TRY_ASSIGN(m.jpeg, r.read_bytes());
      return VideoMsg(std::move(m));
    }
    case 1: {
      VideoMsg::H264Chunk m;
      TARVO_TRY_ASSIGN(m.seq, r.read_u32());
      TARVO_TRY_ASSIGN(m.frame_w, r.read_u16());
      TARVO_TRY_ASSIGN(m.frame_h, r.read_u16());
      TARVO_TRY_ASSIGN(m.index, r.read_u16());
      TARVO_TRY_ASSIGN(m.count, r.read_u16());
      TARVO_TRY_ASSIGN(m.keyframe, r.read_bool());
      TARVO_TRY_ASSIGN(m.data, r.read_bytes());
      return VideoMsg(std::move(m));
    }
    // Index 2, the Cursor; as default rather than a case it leaves no path without a return.
    default: {
      VideoMsg::Cursor m;
      TARVO_TRY_ASSIGN(m.x, r.read_i32());
      TARVO_TRY_ASSIGN(m.y, r.read_i32());
      TARVO_TRY_ASSIGN(m.visible, r.read_bool());
      TARVO_TRY_ASSIGN(m.scale, r.read_u8());
      TARVO_TRY_ASSIGN(m.shape, r.read_optional(read_shape));
      return VideoMsg(std::move(m));
    }
  }
}

}  // namespace tarvo
