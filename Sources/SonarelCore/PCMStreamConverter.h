#pragma once
// Converts a stream of PCM buffers of any format into buffers of one output
// format, keeping one converter (and its filter state) from buffer to
// buffer; a format change drains the old conversion first.

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "Sources/SonarelCore/PCMBuffer.h"

namespace sonarel {

namespace detail {
class AudioConverter;
}

class PCMStreamConverterError : public std::exception {
 public:
  enum class Kind { converterCreationFailed, conversionFailed, flushFailed, outputBufferCreationFailed };
  explicit PCMStreamConverterError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override;

 private:
  Kind kind_;
};

class PCMStreamConverter {
 public:
  explicit PCMStreamConverter(AudioFormat outputFormat);
  ~PCMStreamConverter();
  PCMStreamConverter(const PCMStreamConverter&) = delete;
  PCMStreamConverter& operator=(const PCMStreamConverter&) = delete;

  // The converted buffers ready so far (none for an empty buffer).
  std::vector<PCMBuffer> push(const PCMBuffer& buffer);
  // What the converter still holds at the end of the stream.
  std::vector<PCMBuffer> finish();

  const AudioFormat& outputFormat() const { return outputFormat_; }
  bool hasConverter() const { return converter_ != nullptr; }
  // Frame capacity of the output buffers a push of `frames` input frames uses.
  std::uint32_t outputCapacity(std::uint32_t frames) const;

 private:
  std::vector<PCMBuffer> convert(const PCMBuffer& buffer, detail::AudioConverter& converter);
  std::vector<PCMBuffer> flush(detail::AudioConverter& converter);
  static bool isEquivalentAudioFormat(const std::optional<AudioFormat>& a, const AudioFormat& b);

  AudioFormat outputFormat_;
  std::unique_ptr<detail::AudioConverter> converter_;
  std::optional<AudioFormat> converterInputFormat_;
};

}  // namespace sonarel
