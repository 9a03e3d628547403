/*
 * Converts incoming PCM buffers of any format into buffers of the fixed output format, and keeps
 * one converter alive between pushes so filter state carries across buffer boundaries. When the
 * input format changes, push drains the old converter before building a new one. convert hands
 * over one buffer per call and collects output buffers until the converter stops filling them.
 * flush and finish drain with an end-of-stream signal, and every failure surfaces as a
 * PCMStreamConverterError.
 */
#include "Sources/SonarelCore/PCMStreamConverter.h"

#include <mutex>
#include <new>

#include "Sources/SonarelCore/Detail/AudioConverter.h"

namespace sonarel {

using detail::InputStatus;
using detail::OutputStatus;

const char* PCMStreamConverterError::what() const noexcept {
  switch (kind_) {
    case Kind::converterCreationFailed: return "Unable to create audio converter.";
    case Kind::conversionFailed: return "Audio conversion failed.";
    case Kind::flushFailed: return "Audio converter flush failed.";
    case Kind::outputBufferCreationFailed: return "Unable to create output audio buffer.";
  }
  return "Audio conversion failed.";
}

namespace {
PCMBuffer makeBuffer(const AudioFormat& format, std::uint32_t capacity) {
  try {
    return PCMBuffer(format, capacity);
  } catch (const std::exception&) {
    // Any standard exception from allocating a buffer is rethrown as the converter's own error
    // kind, so callers catch a single type.
    throw PCMStreamConverterError(PCMStreamConverterError::Kind::outputBufferCreationFailed);
  }
}
}  // namespace

PCMStreamConverter::PCMStreamConverter(AudioFormat outputFormat) : outputFormat_(outputFormat) {}
PCMStreamConverter::~PCMStreamConverter() = default;

bool PCMStreamConverter::isEquivalentAudioFormat(const std::optional<AudioFormat>& a, const AudioFormat& b) {
  // An absent format never matches, so the first non-empty push always builds a converter; only
  // these four fields decide equivalence.
  return a && a->commonFormat == b.commonFormat && a->sampleRate == b.sampleRate &&
         a->channelCount == b.channelCount && a->interleaved == b.interleaved;
}

std::uint32_t PCMStreamConverter::outputCapacity(std::uint32_t frames) const {
  // Capacity scales by output rate over input rate and adds 512 frames of headroom: 1000 frames
  // converted from 24000 to 48000 Hz give 2000 + 512 = 2512. With no converter the ratio is 1, and
  // a size that would exceed 32 bits after the headroom throws instead of wrapping.
  double ratio = converter_ ? converter_->outputFormat().sampleRate / converter_->inputFormat().sampleRate : 1.0;
  double capacity = ratio * static_cast<double>(frames);
  if (capacity > 4294967295.0 - 512) throw PCMStreamConverterError(PCMStreamConverterError::Kind::outputBufferCreationFailed);
  return static_cast<std::uint32_t>(capacity) + 512;
}

std::vector<PCMBuffer> PCMStreamConverter::push(const PCMBuffer& buffer) {
  if (buffer.frameLength() == 0) return {};
  std::vector<PCMBuffer> result;
  if (!converter_ || !isEquivalentAudioFormat(converterInputFormat_, buffer.format())) {
    // Draining first keeps the old format's remaining samples, and they come ahead of the new
    // format's output in the returned list.
    if (converter_) result = flush(*converter_);
    auto made = detail::AudioConverter::make(buffer.format(), outputFormat_);
    if (!made) throw PCMStreamConverterError(PCMStreamConverterError::Kind::converterCreationFailed);
    converter_ = std::move(made);
    converterInputFormat_ = buffer.format();
  }
  auto converted = convert(buffer, *converter_);
  for (auto& b : converted) result.push_back(std::move(b));
  return result;
}

std::vector<PCMBuffer> PCMStreamConverter::convert(const PCMBuffer& buffer, detail::AudioConverter& converter) {
  std::uint32_t capacity = outputCapacity(buffer.frameLength());
  std::mutex flagMutex;
  bool handedOver = false;
  // Hands over the buffer on the first request only; later requests within the same push get no
  // data.
  auto input = [&](InputStatus& status) -> const PCMBuffer* {
    std::lock_guard lock(flagMutex);
    if (!handedOver) {
      handedOver = true;
      status = InputStatus::haveData;
      return &buffer;
    }
    status = InputStatus::noDataNow;  // never the end: the filter history stays for the next push
    return nullptr;
  };
  std::vector<PCMBuffer> list;
  while (true) {
    PCMBuffer out = makeBuffer(converter.outputFormat(), capacity);
    OutputStatus status = converter.convert(out, input);
    if (out.frameLength() > 0) list.push_back(std::move(out));
    // haveData means an output buffer filled and more may follow, so a fresh buffer is allocated;
    // any other non-error status ends this push.
    if (status == OutputStatus::haveData) continue;
    if (status == OutputStatus::error) throw PCMStreamConverterError(PCMStreamConverterError::Kind::conversionFailed);
    return list;
  }
}

std::vector<PCMBuffer> PCMStreamConverter::flush(detail::AudioConverter& converter) {
  auto input = [](InputStatus& status) -> const PCMBuffer* {
    status = InputStatus::endOfStream;
    return nullptr;
  };
  std::vector<PCMBuffer> list;
  while (true) {
    // Drained output goes into fixed 4096-frame buffers, since there is no input length to scale
    // from.
    PCMBuffer out = makeBuffer(converter.outputFormat(), 4096);
    OutputStatus status = converter.convert(out, input);
    if (out.frameLength() > 0) list.push_back(std::move(out));
    if (status == OutputStatus::haveData) continue;
    if (status == OutputStatus::error) throw PCMStreamConverterError(PCMStreamConverterError::Kind::flushFailed);
    return list;
  }
}

std::vector<PCMBuffer> PCMStreamConverter::finish() {
  // Nothing with frames was ever pushed, so there is nothing to drain.
  if (!converter_) return {};
  return flush(*converter_);
}

}  // namespace sonarel
