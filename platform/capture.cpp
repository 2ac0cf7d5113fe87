/*
 * Converts changed and moved rectangles to and from packed metadata bytes, one byte at a time, so
 * neither host byte order nor buffer alignment matters.
 */
#include "platform/capture.h"

#include <cstring>

namespace tarvo {
namespace {

void put_i32(uint8_t* out, int32_t v) {
  // Unsigned shifts keep the two's complement bits: -2 is stored as FE FF FF FF.
  const auto u = static_cast<uint32_t>(v);
  out[0] = static_cast<uint8_t>(u);
  out[1] = static_cast<uint8_t>(u >> 8);
  out[2] = static_cast<uint8_t>(u >> 16);
  out[3] = static_cast<uint8_t>(u >> 24);
}

int32_t get_i32(const uint8_t* in) {
  // Widened before shifting, since a top byte of 0x80 or more would not fit a signed int.
  const uint32_t u = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
                     (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
  return static_cast<int32_t>(u);
}

}  // namespace

// The caller must provide 16 writable bytes; no length is checked.
void write_dirty_rect(uint8_t* out, const RectL& r) {
  put_i32(out, r.left);
  put_i32(out + 4, r.top);
  put_i32(out + 8, r.right);
  put_i32(out + 12, r.bottom);
}

void write_move_rect(uint8_t* out, const MoveRect& m) {
  put_i32(out, m.source_x);
  put_i32(out + 4, m.source_y);
  // The destination follows the 8-byte source point, filling bytes 8 to 23.
  write_dirty_rect(out + 8, m.destination);
}

RectL read_dirty_rect(const uint8_t* in) {
  return RectL{get_i32(in), get_i32(in + 4), get_i32(in + 8), get_i32(in + 12)};
}

MoveRect read_move_rect(const uint8_t* in) {
  return MoveRect{get_i32(in), get_i32(in + 4), read_dirty_rect(in + 8)};
}

}  // namespace tarvo
