#pragma once
// Audio input and output: reading a file into mono float32 samples at a
// chosen rate (channel 0 only), converting mono samples between rates, and
// writing mono 32-bit float WAV files whole or chunk by chunk.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Array/array.h"

namespace sonarel {

class AudioUtilsError : public std::exception {
 public:
  enum class Kind { invalidSampleRate, cannotCreateAVAudioFormat, cannotCreateAudioBuffer, cannotReadFloatChannelData,
                    resamplingFailed };
  static AudioUtilsError invalidSampleRate(std::int64_t rate);
  static AudioUtilsError cannotCreateAVAudioFormat() { return {Kind::cannotCreateAVAudioFormat, "Failed to create AVAudioFormat."}; }
  static AudioUtilsError cannotCreateAudioBuffer() { return {Kind::cannotCreateAudioBuffer, "Failed to create audio buffer."}; }
  static AudioUtilsError cannotReadFloatChannelData() { return {Kind::cannotReadFloatChannelData, "Failed to access float channel data."}; }
  static AudioUtilsError resamplingFailed() { return {Kind::resamplingFailed, "Audio resampling failed."}; }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  AudioUtilsError(Kind kind, std::string d) : kind_(kind), description_(std::move(d)) {}
  Kind kind_;
  std::string description_;
};

// A file that cannot be opened, read or written; what() is the audio library's text.
class AudioFileError : public std::exception {
 public:
  explicit AudioFileError(std::string description) : description_(std::move(description)) {}
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

// (rate of the result, 1-D float32 samples of channel 0). Throws
// AudioFileError, AudioUtilsError.
std::pair<std::int64_t, mx::array> loadAudioArray(const std::filesystem::path& file,
                                                  std::optional<std::int64_t> sampleRate = std::nullopt);

// Empty input or equal rates: the input unchanged. A rate outside
// 1..4,000,000,000 Hz, or a result above 2^30 samples, throws resamplingFailed.
std::vector<float> resampleAudio(const std::vector<float>& samples, std::int64_t sourceRate, std::int64_t targetRate);
// All elements, row-major, as one signal; returns a 1-D float32 array.
mx::array resampleAudio(const mx::array& samples, std::int64_t sourceRate, std::int64_t targetRate);

struct AudioUtils {
  static void writeWavFile(const std::vector<float>& samples, double sampleRate, const std::filesystem::path& fileURL);
  static void writeWavFile(const std::vector<float>& samples, std::int64_t sampleRate,
                           const std::filesystem::path& fileURL) {
    writeWavFile(samples, static_cast<double>(sampleRate), fileURL);
  }
};

// Errors of the streaming writer: domain "StreamingWAVWriter" and a code.
class StreamingWAVWriterError : public std::exception {
 public:
  StreamingWAVWriterError(int code, std::string description) : code_(code), description_(std::move(description)) {}
  static constexpr const char* domain = "StreamingWAVWriter";
  int code() const { return code_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  int code_;
  std::string description_;
};

// Writes one mono 32-bit float WAV file chunk by chunk, reusing one buffer.
class StreamingWAVWriter {
 public:
  StreamingWAVWriter(std::filesystem::path url, double sampleRate);
  ~StreamingWAVWriter();
  StreamingWAVWriter(const StreamingWAVWriter&) = delete;
  StreamingWAVWriter& operator=(const StreamingWAVWriter&) = delete;

  void writeChunk(const std::vector<float>& samples);
  // Any dtype (converted to float32), written flat; an empty array returns at once.
  void writeChunk(const mx::array& samples);
  // `bytes` hold native float32 samples; `sampleCount` of them are taken.
  void writeChunkData(const void* bytes, std::size_t byteCount, std::int64_t sampleCount);
  // Completes and closes the file; may be called again.
  const std::filesystem::path& finalize();

  std::int64_t framesWritten() const { return framesWritten_; }
  std::size_t reusableCapacity() const { return reusableCapacity_; }

 private:
  float* getReusableBuffer(std::size_t minFrameCapacity);

  std::filesystem::path url_;
  double sampleRate_;
  void* audioFile_ = nullptr;  // SNDFILE*
  std::vector<float> reusableBuffer_;
  std::size_t reusableCapacity_ = 0;
  std::int64_t framesWritten_ = 0;
};

}  // namespace sonarel
