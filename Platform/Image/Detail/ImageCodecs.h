#pragma once
// The PNG and JPEG decoders behind decodeImage. libpng and libjpeg report
// errors by longjmp: each decoder keeps the jump inside a function that holds
// only trivially destructible locals and turns it into ImageDecodeError.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Platform/Image/ImageDecoder.h"

namespace platform::detail {

// Compressed bytes from memory, or from an open file positioned at its start.
struct ImageSource {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::FILE* file = nullptr;
};

DecodedImage decodePng(const ImageSource& source, std::uint64_t maxPixels);
DecodedImage decodeJpeg(const ImageSource& source, std::uint64_t maxPixels);

// Refuses empty or over-limit dimensions before anything is allocated.
void checkImageSize(const char* format, std::uint64_t width, std::uint64_t height, std::uint64_t maxPixels);
[[noreturn]] void throwOutOfMemory(const char* format, std::uint64_t width, std::uint64_t height);

}  // namespace platform::detail
