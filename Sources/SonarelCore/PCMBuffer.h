#pragma once
// PCM audio buffers: a format (sample format, rate, channels, layout), a frame
// capacity, the valid frame count and the samples.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonarel {

enum class CommonFormat { float32, float64, int16, int32 };

struct AudioFormat {
  CommonFormat commonFormat = CommonFormat::float32;
  double sampleRate = 0;
  std::uint32_t channelCount = 1;
  bool interleaved = false;

  // 32-bit float, deinterleaved.
  static AudioFormat standard(double sampleRate, std::uint32_t channels) {
    return {CommonFormat::float32, sampleRate, channels, false};
  }
  std::size_t bytesPerSample() const;
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

class PCMBuffer {
 public:
  PCMBuffer(AudioFormat format, std::uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Clamped to the capacity.
  void setFrameLength(std::uint32_t frames);

  // Deinterleaved float32 formats: the run of one channel; else nullptr.
  float* floatChannelData(std::uint32_t channel);
  const float* floatChannelData(std::uint32_t channel) const;
  // Raw storage: channel-major for deinterleaved formats, frame-major for interleaved.
  std::byte* bytes() { return storage_.data(); }
  const std::byte* bytes() const { return storage_.data(); }

  // Sample of a channel at a frame, converted to float (integers scaled to [-1, 1)).
  float sample(std::uint32_t channel, std::uint32_t frame) const;
  void setSample(std::uint32_t channel, std::uint32_t frame, float value);

 private:
  std::size_t sampleIndex(std::uint32_t channel, std::uint32_t frame) const;
  AudioFormat format_;
  std::uint32_t frameCapacity_;
  std::uint32_t frameLength_ = 0;
  std::vector<std::byte> storage_;
};

// A mono 32-bit float buffer holding `samples`.
PCMBuffer makeMonoBuffer(double sampleRate, const float* samples, std::size_t count);

}  // namespace sonarel
