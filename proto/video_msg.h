#pragma once
// Messages of the `video` data channel (host to viewer only): JPEG tiles of a
// frame, pieces of an H.264 access unit, and pointer updates.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "proto/binary.h"

namespace tarvo {

// A pointer image: w x h RGBA pixels, rows top to bottom without padding.
struct CursorShape {
  uint16_t w = 0;
  uint16_t h = 0;
  uint16_t hot_x = 0;
  uint16_t hot_y = 0;
  Bytes pixels;
  bool operator==(const CursorShape&) const = default;
};

struct VideoMsg : WireEnum<VideoMsg> {
  // One JPEG tile (a cell of the 128 x 128 grid) of frame `seq`.
  struct Tile {
    uint32_t seq = 0;
    uint16_t frame_w = 0;
    uint16_t frame_h = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t w = 0;
    uint16_t h = 0;
    Bytes jpeg;
    bool operator==(const Tile&) const = default;
  };
  // Piece `index` of `count` of the Annex B access unit of frame `seq`.
  struct H264Chunk {
    uint32_t seq = 0;
    uint16_t frame_w = 0;
    uint16_t frame_h = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    bool keyframe = false;
    Bytes data;
    bool operator==(const H264Chunk&) const = default;
  };
  // Pointer position in the sent frame's pixels; `shape` only when the image
  // changed since the last one sent.
  struct Cursor {
    int32_t x = 0;
    int32_t y = 0;
    bool visible = false;
    uint8_t scale = 100;  // the frame's scale in percent
    std::optional<CursorShape> shape;
    bool operator==(const Cursor&) const = default;
  };

  using Value = std::variant<Tile, H264Chunk, Cursor>;
  static constexpr uint32_t kVariants = std::variant_size_v<Value>;
  Value value;
  TARVO_WIRE_ENUM_CTORS(VideoMsg)
};

// Encoded sizes: a Tile is 28 + JPEG bytes, an H264Chunk 25 + data bytes, a
// Cursor 15 without a shape and 31 + pixel bytes with one.
size_t video_msg_size(const VideoMsg& msg);
// One allocation of exactly video_msg_size(msg) bytes; the payload is copied
// straight behind its count.
Bytes encode_video_msg(const VideoMsg& msg);

// Largest H.264 piece on the channel.
inline constexpr size_t kH264ChunkSize = 16384;
// Number of pieces of an access unit of `len` bytes (at least 1).
size_t h264_chunk_count(size_t len);
// The H264Chunk message for one piece, encoded straight from a view into the
// access unit (no copy of the piece into a message value first).
Bytes encode_h264_chunk(uint32_t seq, uint16_t frame_w, uint16_t frame_h, uint16_t index, uint16_t count,
                        bool keyframe, ByteView data);
// A whole access unit cut into pieces of kH264ChunkSize bytes, the last one
// shorter, each encoded as an H264Chunk; an empty unit gives one empty piece.
// A unit of more than 65535 pieces (1 GiB) does not fit the u16 `count`: it
// gives no message at all.
std::vector<Bytes> encode_h264_access_unit(uint32_t seq, uint16_t frame_w, uint16_t frame_h, bool keyframe,
                                           ByteView access_unit);

// Decodes one message (the viewer's side); bytes after its last field are ignored.
Result<VideoMsg> decode_video_msg(ByteView data);

}  // namespace tarvo
