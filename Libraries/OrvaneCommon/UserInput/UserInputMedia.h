#pragma once
// The media a user input carries: images, videos (or their decoded frames) and
// audio, each from an in-memory object, a file or an array. Plain values; the
// objects and arrays in their sources are shared, never copied.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Array/array.h"

namespace orvane {

struct UserInputAudioProcessing;

// A decoded image: width × height pixels of 8-bit R, G, B, A in row-major order.
struct CIImage {
  int width = 0;
  int height = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> rgba;
};

// A media file not yet read.
struct AVAsset {
  std::filesystem::path url;
};

// A rational presentation time: value / timescale seconds.
struct CMTime {
  std::int64_t value = 0;
  std::int32_t timescale = 1;
  friend bool operator==(const CMTime&, const CMTime&) = default;
};

struct UserInputImage {
  using Source = std::variant<CIImage, std::filesystem::path, mx::array>;

  Source source;
  // The name under which a prompt refers to the image.
  std::optional<std::string> label;

  UserInputImage(Source source, std::optional<std::string> label = std::nullopt)
      : source(std::move(source)), label(std::move(label)) {}
  static UserInputImage ciImage(CIImage image, std::optional<std::string> label = std::nullopt);
  static UserInputImage url(std::filesystem::path url, std::optional<std::string> label = std::nullopt);
  static UserInputImage array(mx::array pixels, std::optional<std::string> label = std::nullopt);

  // The characters vision models build image placeholders from: < > | [ ].
  static constexpr std::string_view markerCharacters = "<>|[]";
  // The first marker character of the label; absent without a label or marker.
  std::optional<char> labelMarkerCharacter() const;
  // "[" + label + "]".
  static std::string promptText(std::string_view label);

  // A file is decoded by its signature (PNG or JPEG) to RGBA8. Throws
  // UserInputError: unableToLoad for a file that is missing, damaged, of
  // another format or above 2^28 pixels (the reason goes to the log),
  // arrayError for an array that is not [H, W, C] or [C, H, W] with 3 or 4
  // channels.
  CIImage asCIImage() const;
};

struct UserInputVideoFrame {
  UserInputVideoFrame(UserInputImage image, CMTime timeStamp) : image_(std::move(image)), timeStamp_(timeStamp) {}
  UserInputVideoFrame(CIImage frame, CMTime timeStamp) : image_(UserInputImage::ciImage(std::move(frame))), timeStamp_(timeStamp) {}

  const UserInputImage& image() const { return image_; }
  CMTime timeStamp() const { return timeStamp_; }
  // The frame's image converted; throws what asCIImage throws.
  CIImage frame() const { return image_.asCIImage(); }

 private:
  UserInputImage image_;
  CMTime timeStamp_;
};

struct UserInputVideo {
  using Source = std::variant<AVAsset, std::filesystem::path, std::vector<UserInputVideoFrame>>;

  Source source;

  explicit UserInputVideo(Source source) : source(std::move(source)) {}
  static UserInputVideo avAsset(AVAsset asset) { return UserInputVideo(std::move(asset)); }
  static UserInputVideo url(std::filesystem::path url) { return UserInputVideo(std::move(url)); }
  static UserInputVideo frames(std::vector<UserInputVideoFrame> frames) { return UserInputVideo(std::move(frames)); }

  // Throws std::logic_error for a frames source, which has no asset.
  AVAsset asAVAsset() const;
};

struct UserInputAudio {
  using Source = std::variant<std::filesystem::path, mx::array>;

  Source source;

  explicit UserInputAudio(Source source) : source(std::move(source)) {}
  static UserInputAudio url(std::filesystem::path url) { return UserInputAudio(std::move(url)); }
  static UserInputAudio array(mx::array samples) { return UserInputAudio(std::move(samples)); }

  // An array source is returned as it is, whatever the processing says. A
  // file (WAV, AIFF, FLAC, Ogg, MP3) becomes [frames * channels] float32
  // samples at processing.sampleRate with processing.channels interleaved.
  // Throws UserInputError: unableToLoad for a file that is missing, damaged,
  // not audio or above 2^28 samples, notImplemented for audio inside a video
  // or MP4 container (no decoder here); std::invalid_argument for a rate
  // outside 1..1,000,000 Hz or a channel count outside 1..64.
  mx::array asArray(const UserInputAudioProcessing& processing) const;
};

}  // namespace orvane
