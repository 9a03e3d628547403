#pragma once
// The converter the streaming PCM converter drives: any PCM format to one
// output format (sample format, rate, channel count, layout). Channels are
// mixed down to mono by averaging, a mono input is copied to every output
// channel, otherwise channels map by index (missing ones silent). Resampling
// keeps its state while input is "no data now" and releases its tail on
// "end of stream".

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Sources/SonarelCore/PCMBuffer.h"

namespace platform {
class Resampler;
}

namespace sonarel::detail {

enum class InputStatus { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class OutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

class AudioConverter {
 public:
  ~AudioConverter();

  // Absent when the pair cannot be converted.
  static std::unique_ptr<AudioConverter> make(const AudioFormat& input, const AudioFormat& output);

  const AudioFormat& inputFormat() const { return input_; }
  const AudioFormat& outputFormat() const { return output_; }

  // The input block sets `status` and returns a buffer for haveData.
  using InputBlock = std::function<const PCMBuffer*(InputStatus& status)>;
  // Fills `out` (frameLength = frames produced). haveData: `out` is full and
  // more output is pending.
  OutputStatus convert(PCMBuffer& out, const InputBlock& input);

 private:
  AudioConverter(const AudioFormat& input, const AudioFormat& output);
  void take(const PCMBuffer& buffer);
  void endStream();
  // frames: [count, output channels].
  void append(const std::vector<float>& frames);

  AudioFormat input_, output_;
  std::unique_ptr<platform::Resampler> resampler_;  // all output channels; absent when rates match
  std::vector<float> mapped_, resampled_;           // reused between buffers
  std::vector<std::deque<float>> pending_;          // per output channel
  bool ended_ = false;
};

}  // namespace sonarel::detail
