#pragma once
// Audio files (WAV, AIFF, FLAC, Ogg Vorbis/Opus, MP3: what libsndfile reads)
// decoded to interleaved 32-bit float frames at a requested rate and channel
// count: the file's channels are remixed, then every channel is resampled.

#include <cstddef>
#include <cstdint>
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

// Band-limited streaming rate conversion of interleaved frames: windowed sinc
// (Blackman window, 16 zero crossings), the cutoff lowered to the target's
// Nyquist rate when downsampling, unity gain at DC. Output frame k sits at
// input position k * source / target; inputs before the start and after the
// end count as silence.
class InterleavedResampler {
 public:
  InterleavedResampler(double sourceRate, double targetRate, int channels);

  // frames: [count, channels]. Appends the output frames the input so far determines.
  void push(const float* frames, std::size_t count, std::vector<float>& out);
  // Ends the input: the output reaches ceil(inputs * target / source) frames.
  void finish(std::vector<float>& out);

  // ceil(frames * target / source).
  std::uint64_t outputFrames(std::uint64_t inputFrames) const;

 private:
  // Output k's input position: base + frac, frac = phase / phases_ for integral rates.
  struct Position {
    std::int64_t base;
    std::int64_t phase;
    double frac;
  };
  Position positionOf(std::uint64_t k) const;
  // The taps_ weights at fractional offset `frac`.
  void fillWeights(double frac, float* weights) const;
  const float* weightsAt(const Position& at);
  void produce(bool final, std::vector<float>& out);

  double source_, target_;
  int channels_;
  double cutoff_;
  int halfWidth_;
  std::size_t taps_;
  // Integral rates: positions repeat every phases_ outputs, advancing step_ inputs.
  std::int64_t step_ = 0, phases_ = 0;
  bool exact_ = false;       // bank_ holds a row per phase, else rows to interpolate
  std::vector<float> bank_;  // [rows, taps_]
  std::vector<float> scratch_;
  std::vector<float> sums_;
  std::vector<float> history_;  // interleaved input frames from `dropped_` on
  std::int64_t dropped_ = 0;
  std::int64_t inputFrames_ = 0;
  std::uint64_t produced_ = 0;
  bool finished_ = false;
};

}  // namespace orvane::detail
