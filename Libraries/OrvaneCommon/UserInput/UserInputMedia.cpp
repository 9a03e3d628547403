/*
 * Turns the media sources of a user input into usable data: images become RGBA8 CIImage values,
 * videos become assets and audio becomes a float32 sample array. Each conversion switches on the
 * index of its source variant, so the case numbers here must follow the alternative order declared
 * in the header. Failures from the image decoder and the audio file decoder are logged at info
 * level and rethrown as UserInputError, so a caller sees one error type whichever decoder failed.
 */
#include "Libraries/OrvaneCommon/UserInput/UserInputMedia.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "Libraries/OrvaneCommon/UserInput/Detail/AudioFileDecoder.h"
#include "Libraries/OrvaneCommon/UserInput/UserInput.h"
#include "Platform/Array/ops.h"
#include "Platform/Image/ImageDecoder.h"
#include "Platform/Log/Log.h"

namespace orvane {

namespace {

// Formats a shape for error messages; e.g. a shape of 2, 3, 4 becomes "[2, 3, 4]".
std::string shapeText(const mx::Shape& shape) {
  std::string out = "[";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (k) out += ", ";
    out += std::to_string(shape[k]);
  }
  return out + "]";
}

// One logger for every call, built on first use; C++ makes the initialisation of a function-local
// static thread-safe.
const platform::Logger& mediaLog() {
  static const platform::Logger log("orvane-lm", "UserInputMedia");
  return log;
}

// pixels: [H, W, C] or [C, H, W] with C of 3 or 4 -> RGBA8 bytes. Values of at
// most 1 are taken as 0..1 and scaled by 255; every value is rounded and
// clamped to 0..255 before it becomes a byte.
CIImage imageFromArray(mx::array a) {
  if (a.ndim() != 3) throw UserInputError::arrayError("array must have 3 dimensions: " + std::to_string(a.ndim()));
  if (a.size() == 0) throw UserInputError::arrayError("array must not be empty: " + shapeText(a.shape()));
  // The peak is read as float32 so integer arrays compare too; e.g. a float array peaking at 0.8
  // is scaled and its 0.8 becomes 204, while an array holding any value above 1 is left as it is.
  // An all-zero array counts as 0..1 and stays zero.
  if (mx::max(mx::astype(a, mx::float32)).item<float>() <= 1.0f) a = mx::multiply(a, mx::array(255));
  // The leading axis wins: any array whose first size is 3 or 4 is taken as [C, H, W], e.g. a [3,
  // 5, 4] array becomes [5, 4, 3].
  if (a.shape(0) == 3 || a.shape(0) == 4) a = mx::transpose(a, {1, 2, 0});
  if (a.shape(2) == 3) {
    // Three channels get a fourth filled with 255, an opaque alpha, in the array's own dtype.
    a = mx::pad(a, std::vector<std::pair<int, int>>{{0, 0}, {0, 0}, {0, 1}}, mx::array(255, a.dtype()));
  } else if (a.shape(2) != 4) {
    throw UserInputError::arrayError("channel dimension must be last and 3/4: " + shapeText(a.shape()));
  }
  // Values of any other dtype are rounded and clamped first; e.g. 254.6 becomes 255 and -3 becomes
  // 0. A uint8 array skips this step.
  if (a.dtype() != mx::uint8) {
    a = mx::clip(mx::round(mx::astype(a, mx::float32)), mx::array(0.0f), mx::array(255.0f));
    a = mx::astype(a, mx::uint8);
  }
  // Transposing or padding may leave a non-dense view, and the byte copy below reads one plain
  // block in [H, W, 4] order.
  a = mx::contiguous(a);
  CIImage image;
  image.height = a.shape(0);
  image.width = a.shape(1);
  const std::uint8_t* bytes = a.data<std::uint8_t>();
  image.rgba = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + a.size());
  return image;
}

}  // namespace

UserInputImage UserInputImage::ciImage(CIImage image, std::optional<std::string> label) {
  return UserInputImage(Source(std::in_place_index<0>, std::move(image)), std::move(label));
}

UserInputImage UserInputImage::url(std::filesystem::path url, std::optional<std::string> label) {
  return UserInputImage(Source(std::in_place_index<1>, std::move(url)), std::move(label));
}

UserInputImage UserInputImage::array(mx::array pixels, std::optional<std::string> label) {
  return UserInputImage(Source(std::in_place_index<2>, std::move(pixels)), std::move(label));
}

std::optional<char> UserInputImage::labelMarkerCharacter() const {
  if (!label) return std::nullopt;
  // Matched by byte, so a marker followed by a combining mark still counts:
  // the tokenizer sees the same "<" either way.
  const std::size_t at = label->find_first_of(markerCharacters);
  if (at == std::string::npos) return std::nullopt;
  return (*label)[at];
}

std::string UserInputImage::promptText(std::string_view label) {
  std::string out;
  out.reserve(label.size() + 2);
  out += '[';
  out += label;
  out += ']';
  return out;
}

// Case 0 hands back the stored image with its shared pixel buffer, case 1 decodes the file, and
// every other index is the array.
CIImage UserInputImage::asCIImage() const {
  switch (source.index()) {
    case 0:
      return std::get<0>(source);
    case 1: {
      const std::filesystem::path& path = std::get<1>(source);
      try {
        platform::DecodedImage decoded = platform::decodeImageFile(path);
        CIImage image;
        image.width = decoded.width;
        image.height = decoded.height;
        image.rgba = std::make_shared<const std::vector<std::uint8_t>>(std::move(decoded.rgba));
        return image;
      } catch (const platform::ImageDecodeError& e) {
        mediaLog().info(e.what());
        throw UserInputError::unableToLoad(path);
      }
    }
    default:
      return imageFromArray(std::get<2>(source));
  }
}

// An asset and a bare path both give an asset naming the file; nothing is opened here.
AVAsset UserInputVideo::asAVAsset() const {
  switch (source.index()) {
    case 0:
      return std::get<0>(source);
    case 1:
      return AVAsset{std::get<1>(source)};
    default:
      throw std::logic_error(
          "calling asAVAsset() on Video Input with VideoFames provided is unsupported and deprecated - please use "
          "MediaProcessing.asProcessedSequence() instead");
  }
}

mx::array UserInputAudio::asArray(const UserInputAudioProcessing& processing) const {
  if (const mx::array* samples = std::get_if<mx::array>(&source)) return *samples;
  const std::filesystem::path& path = std::get<std::filesystem::path>(source);
  std::vector<float> samples;
  try {
    samples = detail::decodeAudioFile(path, {processing.sampleRate, processing.channels});
  } catch (const detail::AudioFileError& e) {
    mediaLog().info(e.what());
    // A container the decoder cannot handle maps to notImplemented; every other decode failure, a
    // missing file included, maps to unableToLoad with the path.
    if (e.kind() == detail::AudioFileError::Kind::unsupportedContainer) throw UserInputError::notImplemented();
    throw UserInputError::unableToLoad(path);
  }
  // An empty decode yields a zero-length float32 array instead of wrapping an empty vector's
  // buffer.
  if (samples.empty()) return mx::zeros({0}, mx::float32);
  // The array keeps the decoded buffer itself: no copy.
  auto owner = std::make_shared<std::vector<float>>(std::move(samples));
  return mx::array(owner->data(), {static_cast<int>(owner->size())}, mx::float32, owner);
}

}  // namespace orvane
