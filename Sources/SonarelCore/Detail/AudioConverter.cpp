/*
 * Converts PCM buffers pulled from a caller's input block into frames of one output format. Each
 * buffer is channel-mapped, resampled when the rates differ, and queued per output channel.
 * convert then drains the queues into the caller's buffer. End of stream flushes the resampler
 * once, and the next buffer taken resets it.
 */
#include "Sources/SonarelCore/Detail/AudioConverter.h"

#include <cmath>

#include "Platform/Audio/Resampler.h"

namespace sonarel::detail {

namespace {
constexpr std::uint32_t kMaxChannels = 32;
constexpr double kMaxRate = 1e6;

// Accepts 1 to 32 channels and rates of 1 to 1,000,000 Hz; make returns null otherwise.
bool usable(const AudioFormat& f) {
  return f.channelCount >= 1 && f.channelCount <= kMaxChannels && f.sampleRate >= 1 && f.sampleRate <= kMaxRate;
}
}  // namespace

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& input, const AudioFormat& output) {
  if (!usable(input) || !usable(output)) return nullptr;
  return std::unique_ptr<AudioConverter>(new AudioConverter(input, output));
}

AudioConverter::AudioConverter(const AudioFormat& input, const AudioFormat& output)
    : input_(input), output_(output), pending_(output.channelCount) {
  if (input.sampleRate != output.sampleRate) {
    resampler_ = std::make_unique<platform::Resampler>(input.sampleRate, output.sampleRate,
                                                       static_cast<int>(output.channelCount));
  }
}

AudioConverter::~AudioConverter() = default;

void AudioConverter::append(const std::vector<float>& frames) {
  // A trailing partial frame is dropped, and every queue grows by the same count.
  const std::size_t channels = pending_.size(), count = frames.size() / channels;
  for (std::size_t c = 0; c < channels; ++c) {
    auto& q = pending_[c];
    for (std::size_t f = 0; f < count; ++f) q.push_back(frames[f * channels + c]);
  }
}

void AudioConverter::take(const PCMBuffer& buffer) {
  if (ended_) {
    // A stream after its end starts afresh.
    ended_ = false;
    if (resampler_) resampler_->reset();
  }
  const std::uint32_t frames = buffer.frameLength();
  const std::uint32_t inChannels = buffer.format().channelCount, outChannels = output_.channelCount;
  // Zero-filled, so two input channels into four outputs leave channels 2 and 3 silent.
  mapped_.assign(static_cast<std::size_t>(frames) * outChannels, 0.0f);
  for (std::uint32_t f = 0; f < frames; ++f) {
    float* o = mapped_.data() + static_cast<std::size_t>(f) * outChannels;
    // Stereo samples 0.2 and 0.4 mix to 0.3.
    if (outChannels == 1 && inChannels > 1) {
      float sum = 0;
      for (std::uint32_t c = 0; c < inChannels; ++c) sum += buffer.sample(c, f);
      o[0] = sum / static_cast<float>(inChannels);
    } else {
      for (std::uint32_t c = 0; c < outChannels; ++c) {
        const std::uint32_t source = inChannels == 1 ? 0 : c;
        if (source < inChannels) o[c] = buffer.sample(source, f);
      }
    }
  }
  if (!resampler_) {
    append(mapped_);
    return;
  }
  resampled_.clear();
  // The resampler may hold frames back, so fewer can come out than went in.
  resampler_->push(mapped_.data(), frames, resampled_);
  append(resampled_);
}

void AudioConverter::endStream() {
  // The tail is flushed once, however often end of stream is reported.
  if (ended_) return;
  ended_ = true;
  if (!resampler_) return;
  resampled_.clear();
  resampler_->finish(resampled_);
  append(resampled_);
}

OutputStatus AudioConverter::convert(PCMBuffer& out, const InputBlock& input) {
  std::uint32_t capacity = out.frameCapacity();
  // Pulls until channel 0 holds a full buffer or the input reports no data or its end.
  while (pending_[0].size() < capacity) {
    InputStatus status = InputStatus::noDataNow;
    const PCMBuffer* buffer = input(status);
    if (status == InputStatus::haveData && buffer) {
      take(*buffer);
    } else {
      if (status == InputStatus::endOfStream) endStream();
      break;
    }
  }
  // Channel 0 stands for all queues, since append grows them together.
  auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(pending_[0].size(), capacity));
  for (std::uint32_t c = 0; c < output_.channelCount; ++c) {
    auto& q = pending_[c];
    for (std::uint32_t f = 0; f < frames; ++f) out.setSample(c, f, q[f]);
    q.erase(q.begin(), q.begin() + frames);
  }
  out.setFrameLength(frames);
  // Leftover frames report haveData. An empty queue reports endOfStream only after endStream,
  // otherwise inputRanDry, possibly with a partly filled buffer.
  if (!pending_[0].empty()) return OutputStatus::haveData;
  if (ended_) return OutputStatus::endOfStream;
  return OutputStatus::inputRanDry;
}

}  // namespace sonarel::detail
