#pragma once
// Image files to 8-bit RGBA pixels: PNG (any bit depth and colour type,
// interlaced or not) and JPEG (grayscale, YCbCr/RGB, CMYK/YCCK), told apart by
// their signature, never by the file name. Bad input throws ImageDecodeError;
// the image size is checked against a pixel limit before any pixel buffer is
// allocated.

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

namespace platform {

enum class ImageFormat { unknown, png, jpeg, gif, bmp, webp, tiff, heif };

// The format whose signature starts `head` (16 bytes are enough).
ImageFormat detectImageFormat(std::span<const std::uint8_t> head);
// "PNG", "JPEG", ...; "unknown" for ImageFormat::unknown.
const char* imageFormatName(ImageFormat format);

// width × height pixels of R, G, B, A (straight alpha), rows top to bottom.
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct ImageDecodeLimits {
  // 2^28 pixels: 1 GiB of RGBA.
  std::uint64_t maxPixels = std::uint64_t(1) << 28;
};

class ImageDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

DecodedImage decodeImage(std::span<const std::uint8_t> bytes, const ImageDecodeLimits& limits = {});
// Reads the file as it decodes; the file is not loaded whole first.
DecodedImage decodeImageFile(const std::filesystem::path& path, const ImageDecodeLimits& limits = {});

}  // namespace platform
