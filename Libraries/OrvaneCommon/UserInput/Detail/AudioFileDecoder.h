#pragma once
// Audio files (WAV, AIFF, FLAC, Ogg Vorbis/Opus, MP3: what libsndfile reads)
// decoded to interleaved 32-bit float frames at a requested rate and channel
// count: the file's channels are remixed, then the frames are resampled.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::detail {

class AudioFileError : public std::runtime_error {
 public:
  enum class Kind {
    unreadable,            // missing, not audio, damaged
    unsupportedContainer,  // a video or MP4-family container: no decoder here
    tooLong,               // more samples than the limit
  };
  AudioFileError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct AudioOutputFormat {
  double sampleRate = 48000;
  int channels = 1;
};

// 2^28 samples: 1 GiB of float32, about 93 minutes of 48 kHz mono.
inline constexpr std::size_t kMaxDecodedAudioSamples = std::size_t(1) << 28;

// Throws AudioFileError for the file, std::invalid_argument for a rate outside
// 1..1,000,000 Hz or a channel count outside 1..64.
std::vector<float> decodeAudioFile(const std::filesystem::path& path, const AudioOutputFormat& format,
                                   std::size_t maxSamples = kMaxDecodedAudioSamples);

}  // namespace orvane::detail
