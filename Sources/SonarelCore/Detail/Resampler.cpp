/*
 * Converts one channel's sample rate by windowed-sinc interpolation from a precomputed kernel
 * table. push() appends to history_ and calls produce(), which emits each output whose tap window
 * the input already covers, then drops the history that no later output reads. finish() lets
 * produce() run past the input end, up to the exact output count. interpolate() indexes history_
 * through dropped_, so the two must always change together.
 */
#include "Sources/SonarelCore/Detail/Resampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonarel::detail {

namespace {

constexpr int kZeroCrossings = 16;
constexpr int kTableResolution = 512;  // entries per unit of the kernel's argument

// K(u) = sinc(u) * blackman(u / kZeroCrossings) for u in [0, kZeroCrossings].
const std::vector<float>& kernelTable() {
  // Built once on first use. Entry i holds K(i / 512), and the trailing zero entry lets
  // interpolate() read entry i + 1 when u is 16.
  static const std::vector<float> table = [] {
    std::vector<float> t(kZeroCrossings * kTableResolution + 2);
    for (std::size_t i = 0; i < t.size(); ++i) {
      double u = static_cast<double>(i) / kTableResolution;
      if (u > kZeroCrossings) {
        t[i] = 0;
        continue;
      }
      double sinc = u == 0 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
      // Maps u in [0, 16] onto the falling half of a Blackman window, so the window is 1 at u = 0
      // and 0 at u = 16.
      double x = 0.5 + 0.5 * u / kZeroCrossings;  // window position in [0.5, 1]
      double w = 0.42 - 0.5 * std::cos(2 * M_PI * x) + 0.08 * std::cos(4 * M_PI * x);
      t[i] = static_cast<float>(sinc * w);
    }
    return t;
  }();
  return table;
}

}  // namespace

Resampler::Resampler(std::int64_t sourceRate, std::int64_t targetRate) : source_(sourceRate), target_(targetRate) {
  if (sourceRate < 1 || targetRate < 1) throw std::invalid_argument("sample rates must be positive");
  cutoff_ = targetRate < sourceRate ? static_cast<double>(targetRate) / static_cast<double>(sourceRate) : 1.0;
  // For 48000 to 16000, cutoff_ is 1/3 and halfWidth_ is ceil(16 * 3) = 48 taps each side;
  // upsampling keeps cutoff 1 and 16 taps.
  halfWidth_ = static_cast<int>(std::ceil(kZeroCrossings / cutoff_));
}

float Resampler::interpolate(double position) const {
  // position: in absolute input samples. Samples outside the input are 0.
  auto centre = static_cast<std::int64_t>(std::floor(position));
  // Taps outside the input or outside the retained history are left out, so they count as zero.
  std::int64_t first = std::max({centre - halfWidth_ + 1, std::int64_t(0), dropped_});
  std::int64_t last = std::min({centre + halfWidth_, inputCount_ - 1,
                                dropped_ + static_cast<std::int64_t>(history_.size()) - 1});
  const auto& table = kernelTable();
  const float* x = history_.data() - dropped_;
  const double scale = cutoff_ * kTableResolution;
  double acc = 0;
  // Table position of tap j: |position - j| * cutoff * resolution.
  for (std::int64_t j = first; j <= last; ++j) {
    // For 48000 to 16000, output 1 sits at position 3.0; tap 5 gives p = 2 * (1/3) * 512 ≈ 341.3,
    // between entries 341 and 342.
    double p = std::fabs(position - static_cast<double>(j)) * scale;
    auto i = static_cast<std::size_t>(p);
    if (i + 1 >= table.size()) continue;
    double f = p - static_cast<double>(i);
    double k = table[i] + (table[i + 1] - table[i]) * f;
    acc += static_cast<double>(x[j]) * k;
  }
  // Scaling by cutoff_ keeps unity gain when the kernel is stretched for downsampling.
  return static_cast<float>(acc * cutoff_);
}

void Resampler::produce(std::int64_t limit, std::vector<float>& out) {
  // Output k sits at input position k * source / target.
  while (true) {
    if (limit >= 0 && produced_ >= limit) break;
    double position = static_cast<double>(produced_) * static_cast<double>(source_) / static_cast<double>(target_);
    auto centre = static_cast<std::int64_t>(std::floor(position));
    // Before finish(), an output waits for input sample centre + halfWidth_, so a later push
    // cannot change an emitted sample.
    if (!finished_ && centre + halfWidth_ >= inputCount_) break;
    out.push_back(interpolate(position));
    produced_++;
  }
  // Keep only the history the next output still needs.
  double next = static_cast<double>(produced_) * static_cast<double>(source_) / static_cast<double>(target_);
  // Positions only grow, so samples before floor(next) - halfWidth_ are not taps of any later
  // output.
  std::int64_t keepFrom = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(next)) - halfWidth_);
  if (keepFrom > dropped_) {
    std::int64_t drop = std::min<std::int64_t>(keepFrom - dropped_, static_cast<std::int64_t>(history_.size()));
    history_.erase(history_.begin(), history_.begin() + drop);
    dropped_ += drop;
  }
}

void Resampler::push(const float* samples, std::size_t count, std::vector<float>& out) {
  if (finished_ || count == 0) return;
  history_.insert(history_.end(), samples, samples + count);
  inputCount_ += static_cast<std::int64_t>(count);
  produce(-1, out);
}

void Resampler::finish(std::vector<float>& out) {
  if (finished_) return;
  finished_ = true;
  // ceil(inputCount * target / source) without overflow for practical lengths.
  long double total = static_cast<long double>(inputCount_) * target_ / source_;
  // The 1e-9 stops a ratio that lands a hair above an integer from rounding up. At 48000 to 16000,
  // 99 samples give 33 outputs and 100 give 34.
  auto limit = static_cast<std::int64_t>(std::ceil(total - 1e-9L));
  produce(limit, out);
}

std::vector<float> resampleAll(const float* samples, std::size_t count, std::int64_t sourceRate,
                               std::int64_t targetRate) {
  Resampler r(sourceRate, targetRate);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(count) * targetRate / sourceRate) + 2);
  r.push(samples, count, out);
  r.finish(out);
  return out;
}

}  // namespace sonarel::detail
