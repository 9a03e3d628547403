#pragma once
// Band-limited streaming sample-rate conversion of one channel: windowed-sinc
// interpolation (Blackman window, 16 zero crossings), the cutoff lowered to
// the target's Nyquist rate when downsampling. Keeps its input history from
// one push to the next; finish() releases the tail.

#include <cstdint>
#include <vector>

namespace sonarel::detail {

class Resampler {
 public:
  // Rates of at least 1.
  Resampler(std::int64_t sourceRate, std::int64_t targetRate);

  // Appends the converted samples that the input so far determines.
  void push(const float* samples, std::size_t count, std::vector<float>& out);
  // Ends the stream: the output reaches ceil(inputs * target / source) samples.
  void finish(std::vector<float>& out);

  std::int64_t sourceRate() const { return source_; }
  std::int64_t targetRate() const { return target_; }

 private:
  void produce(std::int64_t available, std::vector<float>& out);
  float interpolate(double position) const;

  std::int64_t source_, target_;
  double cutoff_;      // fraction of the source Nyquist rate kept
  int halfWidth_;      // taps on each side, in source samples
  std::vector<float> history_;  // input samples from `dropped_` on
  std::int64_t dropped_ = 0;    // input samples discarded from the front
  std::int64_t inputCount_ = 0;
  std::int64_t produced_ = 0;   // output index of the next sample
  bool finished_ = false;
};

// One-shot conversion of a whole signal.
std::vector<float> resampleAll(const float* samples, std::size_t count, std::int64_t sourceRate,
                               std::int64_t targetRate);

}  // namespace sonarel::detail
