#pragma once
// Band-limited streaming sample-rate conversion of interleaved frames:
// windowed sinc (Blackman window, 16 zero crossings), the cutoff lowered to
// the target's Nyquist rate when downsampling, unity gain at DC. Output frame
// k sits at input position k * source / target; inputs before the start and
// after the end count as silence. Keeps its input history from one push to
// the next; finish() releases the tail.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

class Resampler {
 public:
  // Above any rate a sound file's header can state.
  static constexpr double kMaxRate = 4e9;

  // Throws std::invalid_argument for a rate outside 1..kMaxRate (or not
  // finite) or fewer than one channel.
  Resampler(double sourceRate, double targetRate, int channels = 1);

  // frames: [count, channels]. Appends the output frames the input so far determines.
  void push(const float* frames, std::size_t count, std::vector<float>& out);
  // Ends the input: the output reaches ceil(inputs * target / source) frames.
  // Later pushes are ignored until reset().
  void finish(std::vector<float>& out);
  // Starts a new stream with the same rates and channels.
  void reset();

  // ceil(frames * target / source).
  std::uint64_t outputFrames(std::uint64_t inputFrames) const;

  double sourceRate() const { return source_; }
  double targetRate() const { return target_; }
  int channels() const { return channels_; }

 private:
  enum class Weights {
    perPhase,      // whole-number rates: one cached row per phase
    interpolated,  // rows at 1/kBankPhases steps of the fractional position, blended
    direct,        // rows too long to cache (extreme downsampling): each weight computed when used
  };
  // Output k's input position: base + frac, frac = phase / phases_ for whole-number rates.
  struct Position {
    std::int64_t base;
    std::int64_t phase;
    double frac;
  };
  Position positionOf(std::uint64_t k) const;
  void fillWeights(double frac, float* weights) const;
  const float* weightsAt(const Position& at);
  // Sums `n` frames from `x` against weights w; writes channels_ values to `out`.
  void accumulate(const float* w, const float* x, std::int64_t n, float* out) const;
  void accumulateDirect(const Position& at, std::int64_t first, std::int64_t from, std::int64_t n, const float* x,
                        float* out);
  // input: frames from `inputStart` to inputFrames_.
  void produce(bool final, const float* input, std::int64_t inputStart, std::vector<float>& out);
  // The first input frame a later output reads.
  std::int64_t keepFrom() const;
  void dropHistory();

  double source_, target_;
  int channels_;
  double cutoff_;
  std::int64_t halfWidth_;
  std::size_t taps_;
  // Whole-number rates: positions repeat every phases_ outputs, advancing step_ inputs.
  std::int64_t step_ = 0, phases_ = 0;
  Weights mode_ = Weights::interpolated;
  std::vector<float> bank_;  // [rows, taps_]
  std::vector<float> scratch_;
  std::vector<double> wide_;    // direct mode: per-channel sums
  std::vector<float> history_;  // interleaved input frames from `dropped_` on
  std::int64_t dropped_ = 0;
  std::int64_t inputFrames_ = 0;
  std::uint64_t produced_ = 0;
  bool finished_ = false;
};

// One-shot conversion of a whole mono signal.
std::vector<float> resample(const float* samples, std::size_t count, double sourceRate, double targetRate);

}  // namespace platform
