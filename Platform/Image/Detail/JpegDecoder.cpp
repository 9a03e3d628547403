/*
 * Decodes a JPEG from memory or an open file into 8-bit RGBA. decodeJpeg installs error and
 * message handlers that record a JpegFailure and a message in a JpegRun, then longjmp back to the
 * setjmp in readJpeg. readJpeg reads the header, checks the size, asks libjpeg for RGBA or CMYK
 * output and reads scanlines straight into the image buffer. When readJpeg returns false,
 * decodeJpeg turns the recorded failure into an ImageDecodeError. The Destroy guard releases the
 * decompressor on every exit.
 */
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <string>

#include "Platform/Image/Detail/ImageCodecs.h"

namespace platform::detail {

namespace {

// libjpeg is a fatal library error that carries libjpeg's own message. truncated and corrupt come
// from warnings that onMessage promotes. size and layout come from readJpeg's own checks and carry
// no message.
enum class JpegFailure { none, libjpeg, truncated, corrupt, size, layout };

// Shared by decodeJpeg, readJpeg and the libjpeg callbacks, which reach it through client_data.
// width and height stay set after a failure, so the error text can name them.
struct JpegRun {
  jpeg_error_mgr errors;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  JpegFailure failure = JpegFailure::none;
  const ImageSource* source = nullptr;
  std::uint64_t maxPixels = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::uint8_t>* pixels = nullptr;
};

JpegRun& runOf(j_common_ptr info) { return *static_cast<JpegRun*>(info->client_data); }

void onError(j_common_ptr info) {
  JpegRun& run = runOf(info);
  // Only the first failure keeps its kind and message; a later error still jumps back but
  // overwrites neither.
  if (run.failure == JpegFailure::none) {
    run.failure = JpegFailure::libjpeg;
    (*info->err->format_message)(info, run.message);
  }
  std::longjmp(run.jump, 1);
}

// libjpeg reports damaged entropy data and a premature end as warnings and
// goes on with made-up pixels; those images are refused. Other warnings
// (unknown JFIF revision, bad ICC marker) leave the pixels sound.
void onMessage(j_common_ptr info, int level) {
  if (level != -1) return;
  JpegRun& run = runOf(info);
  const int code = info->err->msg_code;
  JpegFailure failure = JpegFailure::none;
  if (code == JWRN_JPEG_EOF) {
    failure = JpegFailure::truncated;
  } else if (code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE || code == JWRN_ARITH_BAD_CODE ||
             code == JWRN_MUST_RESYNC || code == JWRN_NOT_SEQUENTIAL || code == JWRN_BOGUS_PROGRESSION) {
    failure = JpegFailure::corrupt;
  }
  if (failure == JpegFailure::none) return;
  run.failure = failure;
  (*info->err->format_message)(info, run.message);
  std::longjmp(run.jump, 1);
}

// CMYK rows to RGBA in place. Adobe files (the usual writers) store the inks
// inverted, 255 meaning none.
void cmykToRgba(std::uint8_t* row, std::size_t width, bool inverted) {
  for (std::size_t x = 0; x < width; ++x, row += 4) {
    unsigned c = row[0], m = row[1], y = row[2], k = row[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    // Each channel is the ink's complement scaled by the key's complement, rounded to nearest:
    // inverted c = 200 and k = 128 give (200 * 128 + 127) / 255 = 100.
    row[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    row[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    row[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    row[3] = 255;
  }
}

// libjpeg leaves this function by longjmp on any error: only trivially
// destructible locals here. Returns false with run.failure set.
bool readJpeg(JpegRun& run, jpeg_decompress_struct& info) {
  if (setjmp(run.jump)) return false;
  jpeg_create_decompress(&info);
  info.client_data = &run;
  const ImageSource& source = *run.source;
  if (source.file) {
    jpeg_stdio_src(&info, source.file);
  } else {
    jpeg_mem_src(&info, source.data, static_cast<unsigned long>(source.size));
  }
  jpeg_read_header(&info, TRUE);
  run.width = info.image_width;
  run.height = info.image_height;
  // A zero side or too many pixels is reported by decodeJpeg through checkImageSize.
  if (run.width == 0 || run.height == 0 || run.width * run.height > run.maxPixels) {
    run.failure = JpegFailure::size;
    return false;
  }
  // Progressive images keep every coefficient: about 2 bytes per sample per component.
  info.mem->max_memory_to_use = static_cast<long>(run.width * run.height * 8 + (std::uint64_t(64) << 20));

  // CMYK and YCCK are read as four inks and turned into RGBA row by row; every other colour space
  // is requested as RGBA directly.
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  const std::size_t width = info.output_width;
  const std::size_t stride = width * 4;
  // The buffer and stride assume exactly four bytes per pixel at the header's size, so any other
  // output is refused.
  if (info.output_components != 4 || info.output_width != run.width || info.output_height != run.height) {
    run.failure = JpegFailure::layout;
    return false;
  }
  run.pixels->resize(stride * info.output_height);  // std::bad_alloc leaves normally, past no libjpeg frame
  std::uint8_t* base = run.pixels->data();
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = base + std::size_t(info.output_scanline) * stride;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) {
      run.failure = JpegFailure::truncated;
      return false;
    }
    if (cmyk) cmykToRgba(row, width, info.saw_Adobe_marker);
  }
  return true;
}

}  // namespace

DecodedImage decodeJpeg(const ImageSource& source, std::uint64_t maxPixels) {
  JpegRun run;
  run.source = &source;
  run.maxPixels = maxPixels;
  DecodedImage image;
  run.pixels = &image.rgba;

  jpeg_decompress_struct info;
  std::memset(&info, 0, sizeof info);
  info.err = jpeg_std_error(&run.errors);
  run.errors.error_exit = onError;
  run.errors.emit_message = onMessage;
  info.client_data = &run;
  struct Destroy {
    jpeg_decompress_struct& info;
    ~Destroy() { jpeg_destroy_decompress(&info); }
  } destroy{info};

  bool ok = false;
  try {
    ok = readJpeg(run, info);
  } catch (const std::bad_alloc&) {
    throwOutOfMemory("JPEG", run.width, run.height);
  }
  if (!ok) {
    switch (run.failure) {
      case JpegFailure::truncated:
        throw ImageDecodeError("Truncated JPEG image: the data ends early");
      case JpegFailure::size:
        // checkImageSize tests the same zero and pixel-limit conditions as readJpeg, so it throws
        // for every size failure.
        checkImageSize("JPEG", run.width, run.height, maxPixels);
        break;
      case JpegFailure::layout:
        throw ImageDecodeError("Cannot decode JPEG image: unexpected output layout");
      default:
        break;
    }
    // libjpeg and corrupt failures end here with the message libjpeg formatted.
    throw ImageDecodeError(std::string("Corrupt JPEG image: ") + run.message);
  }
  image.width = static_cast<int>(run.width);
  image.height = static_cast<int>(run.height);
  return image;
}

}  // namespace platform::detail
