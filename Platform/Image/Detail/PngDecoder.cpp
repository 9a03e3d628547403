/*
 * Decodes a PNG from memory or an open file into 8-bit RGBA. decodePng creates the libpng read and
 * info structs and passes a PngRun as the error pointer. It then calls readPng, whose setjmp
 * catches every longjmp from onError, including the one onRead causes on short input. readPng
 * checks the header size, sets the transforms that turn any colour type and depth into RGBA,
 * verifies the row size and reads every pass into the buffer. decodePng maps the recorded failure
 * to an ImageDecodeError, and PngHandles frees the libpng structs on every exit.
 */
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <string>

#include "Platform/Image/Detail/ImageCodecs.h"

namespace platform::detail {

namespace {

enum class PngFailure { none, libpng, truncated, size, layout };

// Shared by decodePng, readPng and the callbacks. offset is the read position in memory input and
// is not used for file input.
struct PngRun {
  std::jmp_buf jump;
  char message[256] = {};
  PngFailure failure = PngFailure::none;
  const ImageSource* source = nullptr;
  std::size_t offset = 0;
  std::uint64_t maxPixels = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::uint8_t>* pixels = nullptr;
};

void onError(png_structp png, png_const_charp message) {
  auto* run = static_cast<PngRun*>(png_get_error_ptr(png));
  // Only the first failure is recorded. onRead sets truncated before calling png_error, so that
  // kind survives here and is not replaced by libpng.
  if (run->failure == PngFailure::none) {
    run->failure = PngFailure::libpng;
    std::strncpy(run->message, message ? message : "unknown error", sizeof run->message - 1);
  }
  std::longjmp(run->jump, 1);
}

// Ancillary-chunk problems (bad text chunks, unknown profiles) do not spoil the pixels.
void onWarning(png_structp, png_const_charp) {}

void onRead(png_structp png, png_bytep out, png_size_t count) {
  auto* run = static_cast<PngRun*>(png_get_io_ptr(png));
  const ImageSource& source = *run->source;
  std::size_t got = 0;
  if (source.file) {
    got = std::fread(out, 1, count, source.file);
  } else {
    // Copies what is left of the memory input, up to count, so offset never passes size.
    got = std::min(count, source.size - run->offset);
    std::memcpy(out, source.data + run->offset, got);
    run->offset += got;
  }
  if (got < count) {
    run->failure = PngFailure::truncated;
    png_error(png, "unexpected end of data");
  }
}

// libpng leaves this function by longjmp on any error: only trivially
// destructible locals here. Returns false with run.failure set.
bool readPng(PngRun& run, png_structp png, png_infop info) {
  // Nonzero means onError jumped back; run.failure is already set.
  if (setjmp(run.jump)) return false;
  png_set_read_fn(png, &run, onRead);
  // The pixel limit decides the size, not libpng's default side limit.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  run.width = width;
  run.height = height;
  if (width == 0 || height == 0 || std::uint64_t(width) * height > run.maxPixels) {
    run.failure = PngFailure::size;
    return false;
  }

  // Every colour type and depth becomes 8-bit RGBA.
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // Example: a 2-bit palette image with tRNS becomes 8-bit RGB, takes alpha from tRNS and needs no
  // filler. A 16-bit grey image without alpha is scaled to 8 bits, copied to RGB and given an
  // opaque alpha byte.
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (transparency) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(colour & PNG_COLOR_MASK_ALPHA) && !transparency) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  // libpng gives 7 passes for Adam7 interlaced images and 1 otherwise.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const std::size_t stride = std::size_t(width) * 4;
  // If the transforms did not give four bytes per pixel, the rows read below would not fit the
  // buffer, so the image is refused.
  if (png_get_rowbytes(png, info) != stride) {
    run.failure = PngFailure::layout;
    return false;
  }
  run.pixels->resize(stride * height);  // std::bad_alloc leaves normally, past no libpng frame
  std::uint8_t* base = run.pixels->data();
  // Interlaced images: each pass fills in its pixels of every row.
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, base + y * stride, nullptr);
  }
  // Reads the chunks after the image data, so damage there also fails the decode.
  png_read_end(png, nullptr);
  return true;
}

struct PngHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngHandles() {
    // info is passed for destruction only when it was created.
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

}  // namespace

DecodedImage decodePng(const ImageSource& source, std::uint64_t maxPixels) {
  PngRun run;
  run.source = &source;
  run.maxPixels = maxPixels;
  DecodedImage image;
  run.pixels = &image.rgba;

  PngHandles handles;
  // &run becomes the error pointer that onError reads back through png_get_error_ptr.
  handles.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &run, onError, onWarning);
  if (handles.png) handles.info = png_create_info_struct(handles.png);
  if (!handles.png || !handles.info) throw ImageDecodeError("Cannot decode PNG image: libpng could not start");

  bool ok = false;
  try {
    ok = readPng(run, handles.png, handles.info);
  } catch (const std::bad_alloc&) {
    // Names the dimensions read so far, or 0 x 0 if the header was never reached.
    throwOutOfMemory("PNG", run.width, run.height);
  }
  if (!ok) {
    switch (run.failure) {
      case PngFailure::truncated:
        throw ImageDecodeError("Truncated PNG image: the data ends early");
      case PngFailure::size:
        checkImageSize("PNG", run.width, run.height, maxPixels);
        break;
      case PngFailure::layout:
        throw ImageDecodeError("Cannot decode PNG image: unexpected row layout");
      default:
        break;
    }
    throw ImageDecodeError(std::string("Corrupt PNG image: ") + run.message);
  }
  image.width = static_cast<int>(run.width);
  image.height = static_cast<int>(run.height);
  return image;
}

}  // namespace platform::detail
