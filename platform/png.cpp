/*
 * Converts between RGBA pixels and PNG files held in memory, with one libspng context per call
 * that is freed on every return path. Encoding checks the pixel count, describes the image,
 * encodes it in one go and copies the result out. Decoding sets the memory limits, reads the
 * header, checks both sizes it implies and only then allocates the pixels and decodes into them.
 * Library failures come back as an error whose cause names the call that failed.
 */
#include "platform/png.h"

#include <spng.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace tarvo {
namespace {

// Ancillary chunks (texts, colour profiles) are kept by the decoder in
// memory, some of them inflated: bound what a file can make it hold.
constexpr size_t kChunkSizeLimit = 16u << 20;
constexpr size_t kChunkCacheLimit = 32u << 20;

struct CtxDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxDeleter>;

Error spng_error(const char* call, int code) { return call_error(call, spng_strerror(code)); }

// Samples per pixel of a PNG colour type.
uint64_t channels_of(uint8_t color_type) {
  switch (color_type) {
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return 3;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      return 4;
    default:  // grayscale, indexed
      return 1;
  }
}

// The decoded pixel data in the file's own colour type and bit depth, each
// row rounded up to whole bytes.
uint64_t own_format_size(const spng_ihdr& h) {
  // A 10-pixel row of 1-bit grayscale has 10 bits and takes 2 bytes; 10 pixels of 16-bit RGBA have
  // 640 bits and take 80 bytes.
  const uint64_t bits_per_row = uint64_t{h.width} * channels_of(h.color_type) * h.bit_depth;
  return (bits_per_row / 8 + (bits_per_row % 8 != 0 ? 1 : 0)) * h.height;
}

Status check_decoded_size(const spng_ihdr& h, uint64_t max_decoded_bytes) {
  // Both sizes count, since either can be the larger: 16-bit RGBA takes 8 bytes per pixel in the
  // file's format against 4 as RGBA8, while 1-bit grayscale takes far less than its RGBA8 form.
  if (rgba_size(h.width, h.height) <= max_decoded_bytes && own_format_size(h) <= max_decoded_bytes) return ok();
  return Error("imagen PNG demasiado grande")
      .caused_by(std::to_string(h.width) + " x " + std::to_string(h.height) + " píxeles");
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> pixels) {
  const uint64_t need = rgba_size(width, height);
  // The encoder is told to read `need` bytes, so a shorter span would be read past its end. Extra
  // bytes are ignored.
  if (pixels.size() < need) return Error("no se pudo codificar el PNG").caused_by("faltan píxeles");
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return Error("no se pudo codificar el PNG").caused_by("spng_ctx_new: sin memoria");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // Zeroed, so the fields not set below, interlacing among them, stay 0.
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int r = spng_set_ihdr(ctx.get(), &ihdr); r != 0) {
    return Error("no se pudo codificar el PNG").caused_by(spng_error("spng_set_ihdr", r).message());
  }
  // SPNG_FMT_PNG means the pixels already have the layout the header announces; FINALIZE also
  // writes the closing chunk, without which the file is incomplete.
  if (int r = spng_encode_image(ctx.get(), pixels.data(), static_cast<size_t>(need), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE);
      r != 0) {
    return Error("no se pudo codificar el PNG").caused_by(spng_error("spng_encode_image", r).message());
  }
  size_t len = 0;
  int err = 0;
  // The buffer passes from the context to the caller and comes from malloc, hence std::free.
  std::unique_ptr<uint8_t, decltype(&std::free)> buf(static_cast<uint8_t*>(spng_get_png_buffer(ctx.get(), &len, &err)),
                                                     &std::free);
  if (!buf) return Error("no se pudo codificar el PNG").caused_by(spng_error("spng_get_png_buffer", err).message());
  return std::vector<uint8_t>(buf.get(), buf.get() + len);
}

Result<RgbaBitmap> decode_png(std::span<const uint8_t> file, uint64_t max_decoded_bytes) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return Error("no se pudo decodificar el PNG").caused_by("spng_ctx_new: sin memoria");
  // Set before anything is read, so that the limits hold for every chunk of the file.
  spng_set_chunk_limits(ctx.get(), kChunkSizeLimit, kChunkCacheLimit);
  if (int r = spng_set_png_buffer(ctx.get(), file.data(), file.size()); r != 0) {
    return Error("no se pudo decodificar el PNG").caused_by(spng_error("spng_set_png_buffer", r).message());
  }
  spng_ihdr ihdr{};
  if (int r = spng_get_ihdr(ctx.get(), &ihdr); r != 0) {
    return Error("no se pudo decodificar el PNG").caused_by(spng_error("spng_get_ihdr", r).message());
  }
  // Has to stay ahead of the resize below: the header alone decides how much memory that takes.
  if (auto st = check_decoded_size(ihdr, max_decoded_bytes); !st) return st.error();
  size_t len = 0;
  if (int r = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &len); r != 0) {
    return Error("no se pudo decodificar el PNG").caused_by(spng_error("spng_decoded_image_size", r).message());
  }
  // The library's size has to agree with the one checked against the limit, as it sets both the
  // allocation and the decoder's output length.
  if (len != rgba_size(ihdr.width, ihdr.height)) return Error("no se pudo decodificar el PNG");
  RgbaBitmap image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  image.pixels.resize(len);
  // SPNG_DECODE_TRNS turns a tRNS chunk into opacity; without it, transparency stored that way
  // would be lost.
  if (int r = spng_decode_image(ctx.get(), image.pixels.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); r != 0) {
    return Error("no se pudo decodificar el PNG").caused_by(spng_error("spng_decode_image", r).message());
  }
  return image;
}

}  // namespace tarvo
