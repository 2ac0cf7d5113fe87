#pragma once
// One finished clipboard item as it passes between the clipboard channel and
// the session's clipboard thread, and the limits of the clipboard channel.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "proto/binary.h"

namespace tarvo {

// Log target of the clipboard thread.
inline constexpr std::string_view kClipboardTarget = "tarvo_core::clipboard";

// Every chunk of an image but the last holds exactly this many bytes.
inline constexpr size_t kClipboardChunkBytes = 16384;
// The longest text taken from the viewer.
inline constexpr size_t kClipboardMaxTextBytes = 4194304;
// The most chunks an incoming image may announce.
inline constexpr uint16_t kClipboardMaxChunks = 769;
// The longest PNG file, either way.
inline constexpr size_t kClipboardMaxImageBytes = 12582912;

struct ClipboardPayload : WireEnum<ClipboardPayload> {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // A whole PNG file and the image's size in pixels.
  struct Image {
    Bytes png_file;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Image&) const = default;
  };
  using Value = std::variant<Text, Image>;
  Value value;
  TARVO_WIRE_ENUM_CTORS(ClipboardPayload)
};

}  // namespace tarvo
