/*
 * Stores samples in one byte vector sized capacity × channels × bytes per sample. sampleIndex maps
 * a channel and frame to a slot, channel-major with a stride of frameCapacity when deinterleaved
 * and frame-major when interleaved. sample and setSample convert between that slot and float;
 * makeMonoBuffer copies raw floats into a standard mono buffer.
 */
#include "Sources/SonarelCore/PCMBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace sonarel {

std::size_t AudioFormat::bytesPerSample() const {
  switch (commonFormat) {
    case CommonFormat::float32: return 4;
    case CommonFormat::float64: return 8;
    case CommonFormat::int16: return 2;
    case CommonFormat::int32: return 4;
  }
  // Reached only for a value outside the enumerators.
  return 4;
}

PCMBuffer::PCMBuffer(AudioFormat format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  // The !(x > 0) form also rejects a NaN rate.
  if (format.channelCount == 0 || !(format.sampleRate > 0)) throw std::invalid_argument("invalid audio format");
  storage_.resize(std::size_t(frameCapacity) * format.channelCount * format.bytesPerSample());
}

// With capacity 512, asking for 600 frames gives 512.
void PCMBuffer::setFrameLength(std::uint32_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

float* PCMBuffer::floatChannelData(std::uint32_t channel) {
  if (format_.commonFormat != CommonFormat::float32 || format_.interleaved || channel >= format_.channelCount)
    return nullptr;
  // Channel c starts c × frameCapacity floats in, so with capacity 480 channel 1 starts at float
  // 480.
  return reinterpret_cast<float*>(storage_.data()) + std::size_t(channel) * frameCapacity_;
}

const float* PCMBuffer::floatChannelData(std::uint32_t channel) const {
  return const_cast<PCMBuffer*>(this)->floatChannelData(channel);
}

std::size_t PCMBuffer::sampleIndex(std::uint32_t channel, std::uint32_t frame) const {
  // Interleaved stereo, frame 3, channel 1 gives slot 3 × 2 + 1 = 7.
  return format_.interleaved ? std::size_t(frame) * format_.channelCount + channel
                             : std::size_t(channel) * frameCapacity_ + frame;
}

float PCMBuffer::sample(std::uint32_t channel, std::uint32_t frame) const {
  std::size_t i = sampleIndex(channel, frame);
  const std::byte* p = storage_.data() + i * format_.bytesPerSample();
  switch (format_.commonFormat) {
    case CommonFormat::float32: { float v; std::memcpy(&v, p, 4); return v; }
    case CommonFormat::float64: { double v; std::memcpy(&v, p, 8); return static_cast<float>(v); }
    // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
    case CommonFormat::int16: { std::int16_t v; std::memcpy(&v, p, 2); return v / 32768.0f; }
    case CommonFormat::int32: { std::int32_t v; std::memcpy(&v, p, 4); return static_cast<float>(v / 2147483648.0); }
  }
  return 0;
}

void PCMBuffer::setSample(std::uint32_t channel, std::uint32_t frame, float value) {
  std::size_t i = sampleIndex(channel, frame);
  std::byte* p = storage_.data() + i * format_.bytesPerSample();
  switch (format_.commonFormat) {
    case CommonFormat::float32: std::memcpy(p, &value, 4); break;
    case CommonFormat::float64: { double v = value; std::memcpy(p, &v, 8); break; }
    case CommonFormat::int16: {
      // Clamping to [-1, 32767/32768] keeps the scaled value in range: 1.0 becomes 32767 and -1.0
      // becomes -32768.
      auto v = static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
      std::memcpy(p, &v, 2);
      break;
    }
    case CommonFormat::int32: {
      // Computed in double because float cannot represent 2147483647 exactly.
      double d = std::clamp(static_cast<double>(value), -1.0, 2147483647.0 / 2147483648.0) * 2147483648.0;
      auto v = static_cast<std::int32_t>(std::llround(d));
      std::memcpy(p, &v, 4);
      break;
    }
  }
}

PCMBuffer makeMonoBuffer(double sampleRate, const float* samples, std::size_t count) {
  // The capacity is a 32-bit frame count, so longer input is refused.
  if (count > 0xFFFFFFFFu) throw std::length_error("audio chunk too long for one buffer");
  PCMBuffer buffer(AudioFormat::standard(sampleRate, 1), static_cast<std::uint32_t>(count));
  // The copy is skipped for zero samples, where the data pointer need not be valid; the frame
  // length then matches count.
  if (count) std::memcpy(buffer.floatChannelData(0), samples, count * sizeof(float));
  buffer.setFrameLength(static_cast<std::uint32_t>(count));
  return buffer;
}

}  // namespace sonarel
