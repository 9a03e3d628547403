/*
 * Builds small PNG and JPEG files in memory from sample arrays, so image tests can make their
 * inputs without fixture files. writePng packs the samples into rows with packRows, then runs
 * libpng through writePngInto, whose setjmp catches libpng errors; writePng then frees the libpng
 * structs and throws on failure. writeJpeg drives libjpeg straight into a heap buffer and copies
 * the result out. writeFile stores either result on disk.
 */
#include "Tests/Platform/Image/ImageTestFiles.h"

#include <cstdio>
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace imagetest {

namespace {

// libpng write callback: the io pointer is the Bytes given to png_set_write_fn, so each chunk of
// encoded output is appended to it.
void appendPng(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

// The output lives in memory, so there is nothing to flush.
void flushPng(png_structp) {}

// Gray and palette images both take one sample per pixel through the default branch.
int channelsOf(int colourType) {
  switch (colourType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

// Packs the samples into PNG rows: sub-byte samples MSB first, 16-bit big-endian.
std::vector<Bytes> packRows(const PngSpec& spec) {
  // The samples vector must hold height * perRow values.
  const int perRow = spec.width * channelsOf(spec.colourType);
  std::vector<Bytes> rows(spec.height);
  for (int y = 0; y < spec.height; ++y) {
    Bytes& row = rows[y];
    // Rounds up to whole bytes. For example, width 3, gray, depth 2 gives 6 bits, which is one
    // byte.
    row.assign((static_cast<std::size_t>(perRow) * spec.depth + 7) / 8, 0);
    for (int k = 0; k < perRow; ++k) {
      const unsigned v = spec.samples[static_cast<std::size_t>(y) * perRow + k];
      if (spec.depth == 16) {
        row[2 * k] = static_cast<std::uint8_t>(v >> 8);
        row[2 * k + 1] = static_cast<std::uint8_t>(v);
      } else if (spec.depth == 8) {
        row[k] = static_cast<std::uint8_t>(v);
      } else {
        const int bit = k * spec.depth;
        // The first sample sits in the high bits. For depth 2 and k = 1: bit = 2, so the shift is
        // 8 - 2 - 2 = 4.
        row[bit / 8] |= static_cast<std::uint8_t>(v << (8 - spec.depth - bit % 8));
      }
    }
  }
  return rows;
}

// The rows, pointers and output are owned by the caller, so they are still destroyed normally
// after libpng jumps back here.
bool writePngInto(const PngSpec& spec, std::vector<Bytes>& rows, std::vector<png_bytep>& pointers, Bytes& out,
                  png_structp png, png_infop info) {
  // libpng longjmps here on any error, and the function reports it as false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, appendPng, flushPng);
  png_set_IHDR(png, info, spec.width, spec.height, spec.depth, spec.colourType,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  if (!spec.paletteRgb.empty()) {
    // Reads whole RGB triples only, so one or two leftover bytes are ignored.
    for (std::size_t k = 0; k + 2 < spec.paletteRgb.size(); k += 3) {
      palette.push_back({spec.paletteRgb[k], spec.paletteRgb[k + 1], spec.paletteRgb[k + 2]});
    }
    // PLTE and tRNS must be set before png_write_info emits the header chunks.
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  if (!spec.paletteAlpha.empty()) {
    png_set_tRNS(png, info, spec.paletteAlpha.data(), static_cast<int>(spec.paletteAlpha.size()), nullptr);
  }
  png_write_info(png, info);
  // The pointers are taken only after the rows are final, so they stay valid while the image is
  // written.
  for (Bytes& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Bytes writePng(const PngSpec& spec) {
  std::vector<Bytes> rows = packRows(spec);
  std::vector<png_bytep> pointers;
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const bool ok = writePngInto(spec, rows, pointers, out, png, info);
  // Runs on success and on failure alike, before any throw.
  png_destroy_write_struct(&png, &info);
  if (!ok) throw std::runtime_error("test PNG could not be written");
  return out;
}

Bytes writeJpeg(const JpegSpec& spec) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = spec.width;
  info.image_height = spec.height;
  info.input_components = spec.components;
  // Any component count other than 1 or 4 is treated as RGB.
  info.in_color_space = spec.components == 1 ? JCS_GRAYSCALE : spec.components == 4 ? JCS_CMYK : JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so the colour space must be set before it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, spec.quality, TRUE);
  // No chroma subsampling: flat colours come back within a few levels.
  for (int c = 0; c < info.num_components; ++c) {
    // Overrides the default subsampling that jpeg_set_defaults chose.
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  if (spec.progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(spec.width) * spec.components;
  while (info.next_scanline < info.image_height) {
    // libjpeg takes non-const row pointers but only reads them.
    JSAMPROW row = const_cast<JSAMPROW>(spec.samples.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // jpeg_mem_dest allocated the buffer with malloc, so it is copied out and then released with
  // free.
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  // Binary mode keeps the bytes unchanged on every platform.
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace imagetest
