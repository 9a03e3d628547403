#include "Sources/SonarelCore/Detail/AudioConverter.h"

#include <cmath>

namespace sonarel::detail {

namespace {
constexpr std::uint32_t kMaxChannels = 32;
constexpr double kMaxRate = 1e6;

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
  auto from = std::llround(input.sampleRate), to = std::llround(output.sampleRate);
  if (from != to)
    for (std::uint32_t c = 0; c < output.channelCount; ++c) resamplers_.push_back(std::make_unique<Resampler>(from, to));
}

void AudioConverter::append(std::vector<std::vector<float>>& perChannel) {
  for (std::size_t c = 0; c < pending_.size(); ++c) pending_[c].insert(pending_[c].end(), perChannel[c].begin(), perChannel[c].end());
}

void AudioConverter::take(const PCMBuffer& buffer) {
  if (ended_) {
    // A stream after its end starts afresh.
    ended_ = false;
    for (auto& r : resamplers_) r = std::make_unique<Resampler>(r->sourceRate(), r->targetRate());
  }
  std::uint32_t frames = buffer.frameLength();
  std::uint32_t inChannels = buffer.format().channelCount, outChannels = output_.channelCount;
  std::vector<std::vector<float>> mapped(outChannels, std::vector<float>(frames, 0.0f));
  for (std::uint32_t f = 0; f < frames; ++f) {
    if (outChannels == 1 && inChannels > 1) {
      float sum = 0;
      for (std::uint32_t c = 0; c < inChannels; ++c) sum += buffer.sample(c, f);
      mapped[0][f] = sum / static_cast<float>(inChannels);
    } else {
      for (std::uint32_t c = 0; c < outChannels; ++c) {
        std::uint32_t source = inChannels == 1 ? 0 : c;
        if (source < inChannels) mapped[c][f] = buffer.sample(source, f);
      }
    }
  }
  if (resamplers_.empty()) {
    append(mapped);
    return;
  }
  std::vector<std::vector<float>> out(outChannels);
  for (std::uint32_t c = 0; c < outChannels; ++c) resamplers_[c]->push(mapped[c].data(), mapped[c].size(), out[c]);
  append(out);
}

void AudioConverter::endStream() {
  if (ended_) return;
  ended_ = true;
  if (resamplers_.empty()) return;
  std::vector<std::vector<float>> out(output_.channelCount);
  for (std::uint32_t c = 0; c < output_.channelCount; ++c) resamplers_[c]->finish(out[c]);
  append(out);
}

OutputStatus AudioConverter::convert(PCMBuffer& out, const InputBlock& input) {
  std::uint32_t capacity = out.frameCapacity();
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
  auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(pending_[0].size(), capacity));
  for (std::uint32_t c = 0; c < output_.channelCount; ++c) {
    auto& q = pending_[c];
    for (std::uint32_t f = 0; f < frames; ++f) out.setSample(c, f, q[f]);
    q.erase(q.begin(), q.begin() + frames);
  }
  out.setFrameLength(frames);
  if (!pending_[0].empty()) return OutputStatus::haveData;
  if (ended_) return OutputStatus::endOfStream;
  return OutputStatus::inputRanDry;
}

}  // namespace sonarel::detail
