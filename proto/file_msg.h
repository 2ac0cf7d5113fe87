#pragma once
// Messages of the `files` data channel: uploads from the viewer, downloads the
// viewer pulls from the host, and directory listings.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "proto/binary.h"

namespace tarvo {

// One item of a directory listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;  // a file's size in bytes
  bool operator==(const DirEntry&) const = default;
};

struct FileMsg : WireEnum<FileMsg> {
  // Starts a transfer: from the viewer an upload (into the host folder
  // `extra`, empty for the default); from the host the answer to a Get.
  struct Offer {
    uint32_t id = 0;
    std::string name;
    uint64_t size = 0;
    std::string extra;
    bool operator==(const Offer&) const = default;
  };
  // The next piece of transfer `id`.
  struct Chunk {
    uint32_t id = 0;
    Bytes data;
    bool operator==(const Chunk&) const = default;
  };
  // Transfer `id` is complete.
  struct End {
    uint32_t id = 0;
    bool operator==(const End&) const = default;
  };
  // The viewer asks for the host file at `path`, to be sent under `id`.
  struct Get {
    uint32_t id = 0;
    std::string path;
    bool operator==(const Get&) const = default;
  };
  // The viewer asks for the listing of the folder `path`.
  struct List {
    std::string path;
    bool operator==(const List&) const = default;
  };
  // The host's answer to List.
  struct Listing {
    std::string path;
    std::vector<DirEntry> entries;
    bool operator==(const Listing&) const = default;
  };

  using Value = std::variant<Offer, Chunk, End, Get, List, Listing>;
  static constexpr uint32_t kVariants = std::variant_size_v<Value>;
  Value value;
  TARVO_WIRE_ENUM_CTORS(FileMsg)
};

// Exact encoded size of a message (what encode_file_msg allocates).
size_t file_msg_size(const FileMsg& msg);
// Encodes into one buffer of exactly file_msg_size(msg) bytes.
Bytes encode_file_msg(const FileMsg& msg);
// Decodes one message; bytes after its last field are ignored.
Result<FileMsg> decode_file_msg(ByteView data);

}  // namespace tarvo
