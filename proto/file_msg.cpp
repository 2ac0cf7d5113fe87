/*
 * Turns file-channel messages into a compact binary form and back. The form is the variant index
 * followed by the alternative's fields in a fixed order, without names. Encoding takes two passes
 * over the same alternative: file_msg_size adds up the bytes, then encode_file_msg writes them
 * into a buffer of that size. Decoding reads the index first, and that decides which fields
 * follow. Size, write and read steps must therefore agree field by field.
 */
#include "proto/file_msg.h"

namespace tarvo {

namespace {

// Mirrors the three writes per entry in encode_file_msg. A name of 5 bytes gives 8 for its length,
// 5 for the text, 1 for the bool and 8 for the size: 22 bytes.
EncodedSize dir_entry_size(const DirEntry& e) {
  return EncodedSize().text(e.name).fixed(kWireBool).fixed(kWireU64);
}

Result<DirEntry> read_dir_entry(BinaryReader& r) {
  DirEntry e;
  TARVO_TRY_ASSIGN(e.name, r.read_text());
  TARVO_TRY_ASSIGN(e.is_dir, r.read_bool());
  TARVO_TRY_ASSIGN(e.size, r.read_u64());
  return e;
}

}  // namespace

size_t file_msg_size(const FileMsg& msg) {
  EncodedSize s;
  s.variant();
  // A field added to an alternative must be counted here as well as written and read below. End,
  // for example, is 4 bytes of index plus 4 of id.
  std::visit(overloaded{
                 [&](const FileMsg::Offer& m) { s.fixed(kWireU32).text(m.name).fixed(kWireU64).text(m.extra); },
                 [&](const FileMsg::Chunk& m) { s.fixed(kWireU32).bytes(m.data); },
                 [&](const FileMsg::End&) { s.fixed(kWireU32); },
                 [&](const FileMsg::Get& m) { s.fixed(kWireU32).text(m.path); },
                 [&](const FileMsg::List& m) { s.text(m.path); },
                 [&](const FileMsg::Listing& m) {
                   s.text(m.path).count();
                   for (const auto& e : m.entries) s.add(dir_entry_size(e));
                 },
             },
             msg.value);
  return s;
}

Bytes encode_file_msg(const FileMsg& msg) {
  BinaryWriter w(file_msg_size(msg));
  w.write_variant(msg.index());
  std::visit(overloaded{
                 [&](const FileMsg::Offer& m) { w.write_u32(m.id).write_text(m.name).write_u64(m.size).write_text(m.extra); },
                 [&](const FileMsg::Chunk& m) { w.write_u32(m.id).write_bytes(m.data); },
                 [&](const FileMsg::End& m) { w.write_u32(m.id); },
                 [&](const FileMsg::Get& m) { w.write_u32(m.id).write_text(m.path); },
                 [&](const FileMsg::List& m) { w.write_text(m.path); },
                 [&](const FileMsg::Listing& m) {
                   w.write_text(m.path).write_seq(m.entries, [](BinaryWriter& w, const DirEntry& e) {
                     w.write_text(e.name).write_bool(e.is_dir).write_u64(e.size);
                   });
                 },
             },
             msg.value);
  return std::move(w).finish();
}

Result<FileMsg> decode_file_msg(ByteView data) {
  BinaryReader r(data);
  TARVO_TRY_ASSIGN(const uint32_t index, r.read_variant(FileMsg::kVariants));
  // Case numbers are positions in FileMsg::Value, so reordering that list changes the wire format.
  // An index of kVariants or more has already failed, which leaves 5, Listing, for the default; a
  // new alternative needs its own case or it would be read as a Listing.
  switch (index) {
    case 0: {
      FileMsg::Offer m;
      TARVO_TRY_ASSIGN(m.id, r.read_u32());
      TARVO_TRY_ASSIGN(m.name, r.read_text());
      TARVO_TRY_ASSIGN(m.size, r.read_u64());
      TARVO_TRY_ASSIGN(m.extra, r.read_text());
      return FileMsg(std::move(m));
    }
    case 1: {
      FileMsg::Chunk m;
      TARVO_TRY_ASSIGN(m.id, r.read_u32());
      TARVO_TRY_ASSIGN(m.data, r.read_bytes());
      return FileMsg(std::move(m));
    }
    case 2: {
      FileMsg::End m;
      TARVO_TRY_ASSIGN(m.id, r.read_u32());
      return FileMsg(m);
    }
    case 3: {
      FileMsg::Get m;
      TARVO_TRY_ASSIGN(m.id, r.read_u32());
      TARVO_TRY_ASSIGN(m.path, r.read_text());
      return FileMsg(std::move(m));
    }
    case 4: {
      FileMsg::List m;
      TARVO_TRY_ASSIGN(m.path, r.read_text());
      return FileMsg(std::move(m));
    }
    default: {
      FileMsg::Listing m;
      TARVO_TRY_ASSIGN(m.path, r.read_text());
      TARVO_TRY_ASSIGN(m.entries, r.read_seq(read_dir_entry));
      return FileMsg(std::move(m));
    }
  }
}

}  // namespace tarvo
