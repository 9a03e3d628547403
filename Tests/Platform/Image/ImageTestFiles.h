#pragma once
// PNG and JPEG files written by the tests themselves with libpng and libjpeg.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace imagetest {

using Bytes = std::vector<std::uint8_t>;

struct PngSpec {
  int width = 0;
  int height = 0;
  int depth = 8;
  int colourType = 0;  // PNG_COLOR_TYPE_*
  bool interlaced = false;
  // One value per sample, row-major, channels interleaved (palette: indices).
  std::vector<std::uint16_t> samples;
  std::vector<std::uint8_t> paletteRgb;    // 3 bytes per entry
  std::vector<std::uint8_t> paletteAlpha;  // tRNS for palette images
};

Bytes writePng(const PngSpec& spec);

struct JpegSpec {
  int width = 0;
  int height = 0;
  int components = 3;  // 1 gray, 3 RGB, 4 CMYK (written with the Adobe marker)
  Bytes samples;       // row-major, components interleaved
  int quality = 100;
  bool progressive = false;
};

Bytes writeJpeg(const JpegSpec& spec);

void writeFile(const std::filesystem::path& path, const Bytes& bytes);

}  // namespace imagetest
