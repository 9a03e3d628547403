/*
 * Chooses a decoder from the leading bytes of the data and reports other known formats by name.
 * detectImageFormat matches fixed signatures at fixed offsets. decodeImage and decodeImageFile
 * both fill an ImageSource, from memory or from an open file rewound to its start, and pass it to
 * decodeFrom, which calls the PNG or JPEG decoder or throws. checkImageSize and throwOutOfMemory
 * build the size and memory errors the decoders raise.
 */
#include "Platform/Image/ImageDecoder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "Platform/Image/Detail/ImageCodecs.h"

namespace platform {

namespace {

bool startsWith(std::span<const std::uint8_t> head, std::size_t at, const char* magic, std::size_t length) {
  // False when head is too short for the signature, so a short input never matches a longer one.
  return head.size() >= at + length && std::memcmp(head.data() + at, magic, length) == 0;
}

[[noreturn]] void refuseFormat(ImageFormat format) {
  if (format == ImageFormat::unknown) throw ImageDecodeError("Not a PNG or JPEG image: unrecognised file signature");
  throw ImageDecodeError(std::string("Unsupported image format: ") + imageFormatName(format) +
                         " (PNG and JPEG images are read)");
}

DecodedImage decodeFrom(ImageFormat format, const detail::ImageSource& source, const ImageDecodeLimits& limits) {
  switch (format) {
    case ImageFormat::png:
      return detail::decodePng(source, limits.maxPixels);
    case ImageFormat::jpeg:
      return detail::decodeJpeg(source, limits.maxPixels);
    default:
      // refuseFormat never returns, so no return value is needed on this path.
      refuseFormat(format);
  }
}

}  // namespace

ImageFormat detectImageFormat(std::span<const std::uint8_t> head) {
  if (startsWith(head, 0, "\x89PNG\r\n\x1a\n", 8)) return ImageFormat::png;
  if (startsWith(head, 0, "\xff\xd8\xff", 3)) return ImageFormat::jpeg;
  if (startsWith(head, 0, "GIF87a", 6) || startsWith(head, 0, "GIF89a", 6)) return ImageFormat::gif;
  // A head starting with BM but shorter than 14 bytes stays unknown.
  if (startsWith(head, 0, "BM", 2) && head.size() >= 14) return ImageFormat::bmp;
  if (startsWith(head, 0, "RIFF", 4) && startsWith(head, 8, "WEBP", 4)) return ImageFormat::webp;
  if (startsWith(head, 0, "II*\0", 4) || startsWith(head, 0, "MM\0*", 4)) return ImageFormat::tiff;
  // In ISO base media files, the four bytes after ftyp at offset 8 are the major brand; only the
  // listed brands count as HEIF.
  if (startsWith(head, 4, "ftyp", 4)) {
    for (const char* brand : {"heic", "heix", "heif", "mif1", "msf1", "avif"}) {
      if (startsWith(head, 8, brand, 4)) return ImageFormat::heif;
    }
  }
  return ImageFormat::unknown;
}

const char* imageFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::png: return "PNG";
    case ImageFormat::jpeg: return "JPEG";
    case ImageFormat::gif: return "GIF";
    case ImageFormat::bmp: return "BMP";
    case ImageFormat::webp: return "WebP";
    case ImageFormat::tiff: return "TIFF";
    case ImageFormat::heif: return "HEIF";
    case ImageFormat::unknown: break;
  }
  return "unknown";
}

DecodedImage decodeImage(std::span<const std::uint8_t> bytes, const ImageDecodeLimits& limits) {
  if (bytes.empty()) throw ImageDecodeError("Not a PNG or JPEG image: no data");
  detail::ImageSource source;
  source.data = bytes.data();
  source.size = bytes.size();
  return decodeFrom(detectImageFormat(bytes), source, limits);
}

DecodedImage decodeImageFile(const std::filesystem::path& path, const ImageDecodeLimits& limits) {
  std::error_code ec;
  // The error_code overload keeps a missing path from throwing here, so fopen then reports it with
  // errno.
  if (std::filesystem::is_directory(path, ec)) throw ImageDecodeError("Cannot read image file " + path.string() + ": it is a folder");
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw ImageDecodeError("Cannot open image file " + path.string() + ": " + std::strerror(errno));
  // Closes the file on every exit, including throws from the decoders.
  struct Close {
    std::FILE* file;
    ~Close() { std::fclose(file); }
  } close{file};
  std::uint8_t head[16];
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  // Zero bytes means either a read error or an empty file; ferror tells the two apart.
  if (got == 0) {
    if (std::ferror(file)) throw ImageDecodeError("Cannot read image file " + path.string() + ": " + std::strerror(errno));
    throw ImageDecodeError("Not a PNG or JPEG image: " + path.string() + " is empty");
  }
  // The decoders read the file from its start, so the signature bytes are read again after this
  // rewind.
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    throw ImageDecodeError("Cannot read image file " + path.string() + ": " + std::strerror(errno));
  }
  detail::ImageSource source;
  source.file = file;
  // A file shorter than 16 bytes is still matched on the bytes read; a file holding only a
  // signature reaches its decoder, which reports truncation.
  return decodeFrom(detectImageFormat({head, got}), source, limits);
}

namespace detail {

void checkImageSize(const char* format, std::uint64_t width, std::uint64_t height, std::uint64_t maxPixels) {
  if (width == 0 || height == 0) {
    throw ImageDecodeError(std::string("Corrupt ") + format + " image: it has no pixels (" + std::to_string(width) +
                           " x " + std::to_string(height) + ")");
  }
  // side is 2147483647 / 4 = 536870911, so a row of four bytes per pixel stays within int. The
  // sides are tested first, so the product, below 2^58, cannot overflow.
  constexpr std::uint64_t side = static_cast<std::uint64_t>(std::numeric_limits<int>::max()) / 4;
  if (width > side || height > side || width * height > maxPixels) {
    throw ImageDecodeError(std::string(format) + " image too large: " + std::to_string(width) + " x " +
                           std::to_string(height) + " pixels, at most " + std::to_string(maxPixels) + " are read");
  }
}

void throwOutOfMemory(const char* format, std::uint64_t width, std::uint64_t height) {
  throw ImageDecodeError(std::string("Not enough memory to decode a ") + std::to_string(width) + " x " +
                         std::to_string(height) + " " + format + " image");
}

}  // namespace detail

}  // namespace platform
