#pragma once
// Messages of the `clipboard` data channel (both ways), one ClipboardMsg per
// message.
//
// Wire forms (sizes include the 4-byte variant index; bytes after the last
// field are ignored):
//   0 Text  {text}                                        12 bytes + the text
//   1 Image {id u32, index u16, total u16, width u32,     28 bytes + the data
//            height u32, data}
// An image travels as its PNG file cut into chunks (see core/clipboard_chunks.h).
#include <cstdint>
#include <string>
#include <variant>

#include "proto/binary.h"

namespace tarvo {

struct ClipboardMsg : WireEnum<ClipboardMsg> {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // One chunk of a PNG file.
  struct Image {
    uint32_t id = 0;      // the image's number, the same in all its chunks
    uint16_t index = 0;   // the chunk's position, from 0
    uint16_t total = 0;   // the image's number of chunks
    uint32_t width = 0;   // the image's size in pixels, repeated in every chunk
    uint32_t height = 0;
    Bytes data;
    bool operator==(const Image&) const = default;
  };

  using Value = std::variant<Text, Image>;
  static constexpr uint32_t kVariants = std::variant_size_v<Value>;
  Value value;
  TARVO_WIRE_ENUM_CTORS(ClipboardMsg)
};

// Encoded sizes of a text of n bytes and of a chunk of n bytes.
inline constexpr size_t kClipboardTextOverhead = 12;
inline constexpr size_t kClipboardImageOverhead = 28;

size_t clipboard_msg_size(const ClipboardMsg& msg);
// The encoding of one message, in a buffer of exactly its size.
Bytes encode_clipboard_msg(const ClipboardMsg& msg);
// Fewer than 4 bytes, a variant index of 2 or more, fields cut short, or a
// text that is not valid UTF-8 are errors.
Result<ClipboardMsg> decode_clipboard_msg(ByteView data);

}  // namespace tarvo
