/*
 * Checks decodeImage and decodeImageFile, which turn PNG or JPEG bytes into a width, a height and
 * RGBA8 pixels, and report each failure as an ImageDecodeError whose message is checked. PNG
 * inputs are written from seeded random samples for every colour type, depth and interlace mode,
 * and expectedRgba computes the pixels independently for a byte-for-byte comparison. JPEG inputs
 * use a smooth gradient and are compared within a tolerance for lossy coding. The remaining tests
 * patch headers with valid CRCs, cut and damage files, and expect clear errors and no crash.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Platform/Image/ImageDecoder.h"
#include "Tests/Platform/Image/ImageTestFiles.h"

namespace fs = std::filesystem;
using imagetest::Bytes;
using platform::DecodedImage;
using platform::ImageDecodeError;

namespace {

std::vector<std::uint16_t> randomSamples(std::size_t count, unsigned maxValue, unsigned seed) {
  // A fixed seed makes every case reproducible; values are uniform over 0..maxValue inclusive.
  std::mt19937 random(seed);
  std::uniform_int_distribution<unsigned> pick(0, maxValue);
  std::vector<std::uint16_t> out(count);
  for (auto& v : out) v = static_cast<std::uint16_t>(pick(random));
  return out;
}

// The RGBA8 a PNG's samples stand for: low depths stretched to 0..255, 16 bits
// rounded to 8, gray repeated, palette looked up, missing alpha opaque.
Bytes expectedRgba(const imagetest::PngSpec& spec) {
  const std::size_t pixels = static_cast<std::size_t>(spec.width) * spec.height;
  // top is the largest sample value at this depth: 1 for 1 bit, 255 for 8 bits, 65535 for 16 bits.
  const unsigned top = (1u << spec.depth) - 1;
  auto to8 = [&](unsigned v) {
    // Adding top / 2 before dividing rounds to nearest. For example, depth 2 with v = 1 gives (255
    // + 1) / 3 = 85, and depth 16 with v = 32768 gives (8355840 + 32767) / 65535 = 128.
    return static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) * 255 + top / 2) / top);
  };
  Bytes out(pixels * 4);
  for (std::size_t p = 0; p < pixels; ++p) {
    std::uint8_t* px = &out[p * 4];
    switch (spec.colourType) {
      case PNG_COLOR_TYPE_GRAY:
        px[0] = px[1] = px[2] = to8(spec.samples[p]);
        px[3] = 255;
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        px[0] = px[1] = px[2] = to8(spec.samples[2 * p]);
        px[3] = to8(spec.samples[2 * p + 1]);
        break;
      case PNG_COLOR_TYPE_RGB:
        for (int c = 0; c < 3; ++c) px[c] = to8(spec.samples[3 * p + c]);
        px[3] = 255;
        break;
      case PNG_COLOR_TYPE_RGB_ALPHA:
        for (int c = 0; c < 4; ++c) px[c] = to8(spec.samples[4 * p + c]);
        break;
      case PNG_COLOR_TYPE_PALETTE: {
        // Palette samples are indices into paletteRgb, not levels, so they are not scaled.
        const unsigned index = spec.samples[p];
        for (int c = 0; c < 3; ++c) px[c] = spec.paletteRgb[3 * index + c];
        px[3] = index < spec.paletteAlpha.size() ? spec.paletteAlpha[index] : 255;
        break;
      }
    }
  }
  return out;
}

imagetest::PngSpec pngSpec(int colourType, int depth, bool interlaced, unsigned seed) {
  imagetest::PngSpec spec;
  spec.width = 13;  // odd sizes leave partial blocks in every interlace pass
  spec.height = 11;
  spec.depth = depth;
  spec.colourType = colourType;
  spec.interlaced = interlaced;
  // Gray and palette images have one sample per pixel.
  const int channels = colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : colourType == PNG_COLOR_TYPE_RGB      ? 3
                       : colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                                                : 1;
  const std::size_t count = static_cast<std::size_t>(spec.width) * spec.height * channels;
  if (colourType == PNG_COLOR_TYPE_PALETTE) {
    const unsigned entries = 1u << depth;
    // The palette is full, with 2^depth deterministic entries, so every random index has a colour.
    for (unsigned k = 0; k < entries * 3; ++k) spec.paletteRgb.push_back(static_cast<std::uint8_t>((k * 97 + 13) & 255));
    spec.samples = randomSamples(count, entries - 1, seed);
  } else {
    spec.samples = randomSamples(count, (1u << depth) - 1, seed);
  }
  return spec;
}

fs::path scratchDir() {
  // A folder named per process keeps parallel test processes from sharing files.
  fs::path dir = fs::temp_directory_path() / ("burnix-image-tests-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// Returns the message, or "(decoded)" when decoding succeeds, so callers can compare plain
// strings.
std::string decodeError(const Bytes& bytes, const platform::ImageDecodeLimits& limits = {}) {
  try {
    platform::decodeImage(bytes, limits);
  } catch (const ImageDecodeError& e) {
    return e.what();
  }
  return "(decoded)";
}

// Chunk `type`'s data offset in a PNG; its CRC follows the data.
std::size_t chunkData(const Bytes& png, const char* type) {
  // After the 8-byte signature, each chunk is a 4-byte big-endian length, a 4-byte type, the data
  // and a 4-byte CRC, hence the step of 12 + length. Returns 0 if the type is never found.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::size_t length = (std::size_t(png[at]) << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    if (std::memcmp(&png[at + 4], type, 4) == 0) return at + 8;
    at += 12 + length;
  }
  return 0;
}

void putBigEndian(Bytes& bytes, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

// IHDR rewritten with other dimensions and a valid CRC.
Bytes withPngSize(Bytes png, std::uint32_t width, std::uint32_t height) {
  const std::size_t data = chunkData(png, "IHDR");
  putBigEndian(png, data, width);
  putBigEndian(png, data + 4, height);
  // The CRC covers the type and the 13 IHDR data bytes, which start 4 bytes before the data;
  // crc32(0, nullptr, 0) yields zlib's initial value.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), &png[data - 4], 4 + 13));
  putBigEndian(png, data + 13, crc);
  return png;
}

Bytes gradient(int width, int height, int components) {
  Bytes out(static_cast<std::size_t>(width) * height * components);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < components; ++c) {
        out[(static_cast<std::size_t>(y) * width + x) * components + c] =
            static_cast<std::uint8_t>((x * 5 + y * 3 + c * 60) % 200 + 20);
      }
    }
  }
  return out;
}

// Largest and mean absolute difference between decoded RGB and expected RGB.
std::pair<int, double> rgbError(const DecodedImage& image, const Bytes& expectedRgb) {
  int worst = 0;
  double sum = 0;
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  for (std::size_t p = 0; p < pixels; ++p) {
    for (int c = 0; c < 3; ++c) {
      const int d = std::abs(int(image.rgba[p * 4 + c]) - int(expectedRgb[p * 3 + c]));
      worst = std::max(worst, d);
      sum += d;
    }
  }
  // The mean is taken over all pixels times three channels.
  return {worst, sum / static_cast<double>(pixels * 3)};
}

TEST(ImageDecoder, EveryPngColourTypeAndDepthBecomesRgba8) {
  struct Case {
    int colourType;
    int depth;
  };
  const std::vector<Case> cases = {
      {PNG_COLOR_TYPE_GRAY, 1},       {PNG_COLOR_TYPE_GRAY, 2},       {PNG_COLOR_TYPE_GRAY, 4},
      {PNG_COLOR_TYPE_GRAY, 8},       {PNG_COLOR_TYPE_GRAY, 16},      {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {PNG_COLOR_TYPE_PALETTE, 1},   {PNG_COLOR_TYPE_PALETTE, 2},
      {PNG_COLOR_TYPE_PALETTE, 4},    {PNG_COLOR_TYPE_PALETTE, 8},    {PNG_COLOR_TYPE_RGB, 8},
      {PNG_COLOR_TYPE_RGB, 16},       {PNG_COLOR_TYPE_RGB_ALPHA, 8},  {PNG_COLOR_TYPE_RGB_ALPHA, 16},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    for (bool interlaced : {false, true}) {
      // Each case gets its own seed, so the samples differ between cases.
      const imagetest::PngSpec spec = pngSpec(c.colourType, c.depth, interlaced, seed++);
      const DecodedImage image = platform::decodeImage(imagetest::writePng(spec));
      ASSERT_EQ(image.width, spec.width);
      ASSERT_EQ(image.height, spec.height);
      EXPECT_EQ(image.rgba, expectedRgba(spec)) << "colour type " << c.colourType << ", depth " << c.depth
                                                << (interlaced ? ", interlaced" : "");
    }
  }
}

TEST(ImageDecoder, PalettePngTransparencyBecomesAlpha) {
  imagetest::PngSpec spec = pngSpec(PNG_COLOR_TYPE_PALETTE, 4, true, 7);
  // Depth 4 gives 16 entries, so the 11 indices past these five are expected to be opaque.
  spec.paletteAlpha = {0, 40, 128, 255, 7};  // entries past the list stay opaque
  EXPECT_EQ(platform::decodeImage(imagetest::writePng(spec)).rgba, expectedRgba(spec));
}

TEST(ImageDecoder, JpegGrayRgbAndCmykBecomeRgba8) {
  const int width = 40, height = 24;
  struct Case {
    int components;
    bool progressive;
  };
  for (const Case& c : std::vector<Case>{{1, false}, {3, false}, {3, true}, {4, false}}) {
    imagetest::JpegSpec spec;
    spec.width = width;
    spec.height = height;
    spec.components = c.components;
    spec.progressive = c.progressive;
    spec.samples = gradient(width, height, c.components);
    Bytes expectedRgb(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t p = 0; p < expectedRgb.size() / 3; ++p) {
      for (int ch = 0; ch < 3; ++ch) {
        const std::uint8_t* s = &spec.samples[p * c.components];
        // CMYK is written Adobe-style, inverted: the stored value times K's stored value.
        expectedRgb[p * 3 + ch] = c.components == 1   ? s[0]
                                  : c.components == 3 ? s[ch]
                                                      : static_cast<std::uint8_t>((s[ch] * s[3] + 127) / 255);
      }
    }
    const DecodedImage image = platform::decodeImage(imagetest::writeJpeg(spec));
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    const auto [worst, mean] = rgbError(image, expectedRgb);
    // The bounds leave room only for the small per-pixel loss of JPEG coding.
    EXPECT_LE(worst, 6) << c.components << " components";
    EXPECT_LT(mean, 1.5) << c.components << " components";
    // JPEG carries no alpha, so every pixel is expected to be opaque.
    for (std::size_t p = 0; p < image.rgba.size(); p += 4) ASSERT_EQ(image.rgba[p + 3], 255);
  }
}

TEST(ImageDecoder, FilesAreReadByTheirSignatureNotTheirName) {
  const fs::path dir = scratchDir();
  const imagetest::PngSpec spec = pngSpec(PNG_COLOR_TYPE_RGB_ALPHA, 8, false, 3);
  const Bytes png = imagetest::writePng(spec);
  // A PNG named .jpg must still decode as PNG, and a JPEG with no extension must decode the same
  // as from memory.
  imagetest::writeFile(dir / "photo.jpg", png);
  EXPECT_EQ(platform::decodeImageFile(dir / "photo.jpg").rgba, expectedRgba(spec));

  imagetest::JpegSpec jspec;
  jspec.width = 16;
  jspec.height = 8;
  jspec.samples = gradient(16, 8, 3);
  const Bytes jpeg = imagetest::writeJpeg(jspec);
  imagetest::writeFile(dir / "picture", jpeg);
  EXPECT_EQ(platform::decodeImageFile(dir / "picture").rgba, platform::decodeImage(jpeg).rgba);
  fs::remove_all(dir);
}

TEST(ImageDecoder, BadInputGivesAClearError) {
  const Bytes png = imagetest::writePng(pngSpec(PNG_COLOR_TYPE_RGB, 8, false, 5));
  imagetest::JpegSpec jspec;
  jspec.width = 64;
  jspec.height = 64;
  jspec.samples = gradient(64, 64, 3);
  const Bytes jpeg = imagetest::writeJpeg(jspec);

  Bytes badCrc = png;
  // Flipping a byte inside the IDAT data breaks that chunk's CRC; the message is expected to name
  // IDAT.
  badCrc[chunkData(png, "IDAT") + 5] ^= 0x55;
  Bytes jpegSize = jpeg;  // SOF0 height and width fields, set to 65000 x 65000
  // Scans for the baseline start-of-frame marker. Its two-byte height and width begin 3 and 5
  // bytes after the marker's second byte, big-endian.
  for (std::size_t at = 2; at + 9 < jpegSize.size(); ++at) {
    if (jpegSize[at] == 0xff && jpegSize[at + 1] == 0xc0) {
      jpegSize[at + 5] = jpegSize[at + 7] = 0xfd;
      jpegSize[at + 6] = jpegSize[at + 8] = 0xe8;
      break;
    }
  }
  Bytes jpegMarker = jpeg;  // an end-of-image marker in the middle of the scan
  jpegMarker[jpeg.size() / 2] = 0xff;
  jpegMarker[jpeg.size() / 2 + 1] = 0xd9;

  auto prefix = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // the start of the message
  };
  const std::vector<Case> cases = {
      {"empty", {}, "Not a PNG or JPEG image: no data"},
      {"text", {'h', 'e', 'l', 'l', 'o'}, "Not a PNG or JPEG image: unrecognised file signature"},
      {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "Unsupported image format: GIF (PNG and JPEG images are read)"},
      {"png signature only", prefix(png, 8), "Truncated PNG image"},
      {"png cut in its data", prefix(png, png.size() / 2), "Truncated PNG image"},
      {"png without its end", prefix(png, png.size() - 12), "Truncated PNG image"},
      {"png bad checksum", badCrc, "Corrupt PNG image: IDAT: "},
      {"png zero width", withPngSize(png, 0, 11), "Corrupt PNG image: Invalid IHDR data"},
      {"png huge", withPngSize(png, 100000, 100000), "PNG image too large: 100000 x 100000 pixels"},
      {"jpeg markers only", {0xff, 0xd8, 0xff}, "Truncated JPEG image"},
      {"jpeg cut in its scan", prefix(jpeg, jpeg.size() / 2), "Truncated JPEG image"},
      {"jpeg marker in its scan", jpegMarker, "Corrupt JPEG image: Corrupt JPEG data"},
      {"jpeg huge", jpegSize, "JPEG image too large: 65000 x 65000 pixels"},
  };
  for (const Case& c : cases) {
    // Only the start of each message is compared, so the text after it is free to vary.
    EXPECT_EQ(decodeError(c.bytes).substr(0, c.error.size()), c.error) << c.name;
  }
  platform::ImageDecodeLimits small;
  small.maxPixels = 100;
  // 13 x 11 = 143 pixels exceeds the limit of 100, and the JPEG's 64 x 64 = 4096 does too.
  EXPECT_EQ(decodeError(png, small), "PNG image too large: 13 x 11 pixels, at most 100 are read");
  EXPECT_EQ(decodeError(jpeg, small), "JPEG image too large: 64 x 64 pixels, at most 100 are read");

  // Every prefix of a small file fails cleanly, none crashes or succeeds.
  for (const Bytes* file : {&png, &jpeg}) {
    // A step of 7 samples prefixes from one byte up to just short of the whole file.
    for (std::size_t n = 1; n < file->size(); n += 7) {
      EXPECT_NE(decodeError(prefix(*file, n)), "(decoded)") << n;
    }
  }

  const fs::path dir = scratchDir();
  imagetest::writeFile(dir / "empty.png", {});
  // The three paths cover a missing file, a folder and an empty file.
  for (const auto& [path, error] : std::vector<std::pair<fs::path, std::string>>{
           {dir / "missing.png", "Cannot open image file " + (dir / "missing.png").string() + ": "},
           {dir, "Cannot read image file " + dir.string() + ": it is a folder"},
           {dir / "empty.png", "Not a PNG or JPEG image: " + (dir / "empty.png").string() + " is empty"},
       }) {
    try {
      platform::decodeImageFile(path);
      ADD_FAILURE() << path;
    } catch (const ImageDecodeError& e) {
      // Only the start is compared, since the missing-file message goes on after ": ".
      EXPECT_EQ(std::string(e.what()).substr(0, error.size()), error);
    }
  }
  fs::remove_all(dir);
}

TEST(ImageDecoder, DamagedBytesNeverCrash) {
  const Bytes png = imagetest::writePng(pngSpec(PNG_COLOR_TYPE_RGB_ALPHA, 8, true, 9));
  imagetest::JpegSpec jspec;
  jspec.width = 24;
  jspec.height = 16;
  jspec.samples = gradient(24, 16, 3);
  jspec.progressive = true;
  const Bytes jpeg = imagetest::writeJpeg(jspec);
  std::mt19937 random(42);
  for (const Bytes* file : {&png, &jpeg}) {
    for (int trial = 0; trial < 300; ++trial) {
      Bytes damaged = *file;
      std::uniform_int_distribution<std::size_t> where(0, damaged.size() - 1);
      // Each trial overwrites 1 to 4 random bytes, cycling with trial % 4.
      for (int k = 0; k < 1 + trial % 4; ++k) damaged[where(random)] = static_cast<std::uint8_t>(random());
      try {
        const DecodedImage image = platform::decodeImage(damaged);
        // Damaged data may still decode; when it does, the buffer must hold exactly width x height
        // x 4 bytes, and ImageDecodeError is the only failure allowed.
        ASSERT_EQ(image.rgba.size(), std::size_t(image.width) * image.height * 4);
      } catch (const ImageDecodeError&) {
      }
    }
  }
}

}  // namespace
