#include "Platform/Audio/Resampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace platform {

namespace {

constexpr int kZeroCrossings = 16;
constexpr std::size_t kMaxCachedWeights = std::size_t(1) << 20;
constexpr std::size_t kMaxInterpolatedWeights = std::size_t(1) << 22;
constexpr std::size_t kBankPhases = 512;
constexpr int kTableResolution = 2048;  // kernel table entries per unit of its argument

// sinc(u) under a Blackman window reaching zero at |u| = kZeroCrossings.
double kernel(double u) {
  u = std::fabs(u);
  if (u >= kZeroCrossings) return 0;
  const double sinc = u < 1e-12 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
  const double x = M_PI * u / kZeroCrossings;
  return sinc * (0.42 + 0.5 * std::cos(x) + 0.08 * std::cos(2 * x));
}

// The kernel on [0, kZeroCrossings] at 1/kTableResolution steps (two zero
// entries past the end), and its integral over the whole line.
struct KernelTable {
  std::vector<float> values;
  double integral = 0;
};

const KernelTable& kernelTable() {
  static const KernelTable table = [] {
    KernelTable t;
    t.values.resize(static_cast<std::size_t>(kZeroCrossings) * kTableResolution + 2);
    for (std::size_t i = 0; i < t.values.size(); ++i) t.values[i] = static_cast<float>(kernel(double(i) / kTableResolution));
    // Trapezoids over [0, Z], doubled for the even kernel: the window's ends
    // are flat, so this is exact to float precision.
    double half = 0.5 * kernel(0);
    for (std::size_t i = 1; i < static_cast<std::size_t>(kZeroCrossings) * kTableResolution; ++i) half += kernel(double(i) / kTableResolution);
    t.integral = 2 * half / kTableResolution;
    return t;
  }();
  return table;
}

bool wholeNumber(double v) { return v == std::floor(v); }

// Common channel counts: one sum per channel for each of four frames in
// flight, all in registers.
template <int C>
void accumulateFrames(const float* w, const float* x, std::int64_t n, float* out) {
  float a[C] = {}, b[C] = {}, c[C] = {}, d[C] = {};
  std::int64_t j = 0;
  for (; j + 4 <= n; j += 4, x += 4 * C) {
    const float w0 = w[j], w1 = w[j + 1], w2 = w[j + 2], w3 = w[j + 3];
    for (int k = 0; k < C; ++k) {
      a[k] += w0 * x[k];
      b[k] += w1 * x[C + k];
      c[k] += w2 * x[2 * C + k];
      d[k] += w3 * x[3 * C + k];
    }
  }
  for (; j < n; ++j, x += C) {
    for (int k = 0; k < C; ++k) a[k] += w[j] * x[k];
  }
  for (int k = 0; k < C; ++k) out[k] = (a[k] + c[k]) + (b[k] + d[k]);
}

}  // namespace

Resampler::Resampler(double sourceRate, double targetRate, int channels)
    : source_(sourceRate), target_(targetRate), channels_(channels) {
  if (!(sourceRate >= 1 && sourceRate <= kMaxRate) || !(targetRate >= 1 && targetRate <= kMaxRate) || channels < 1) {
    throw std::invalid_argument("resampling needs rates between 1 and 4000000000 Hz and at least one channel");
  }
  cutoff_ = targetRate < sourceRate ? targetRate / sourceRate : 1.0;
  halfWidth_ = static_cast<std::int64_t>(std::ceil(kZeroCrossings / cutoff_));
  taps_ = 2 * static_cast<std::size_t>(halfWidth_);
  if (wholeNumber(sourceRate) && wholeNumber(targetRate)) {
    const auto s = static_cast<std::int64_t>(sourceRate), t = static_cast<std::int64_t>(targetRate);
    const std::int64_t g = std::gcd(s, t);
    step_ = s / g;
    phases_ = t / g;
  }
  // Weight rows are cached while they fit; past that each weight is looked
  // up in the kernel table as it is used.
  std::size_t rows = 0;
  double spacing = 0;
  if (phases_ && static_cast<std::size_t>(phases_) <= kMaxCachedWeights / taps_) {
    mode_ = Weights::perPhase;
    rows = static_cast<std::size_t>(phases_);
    spacing = static_cast<double>(phases_);
  } else if (taps_ <= kMaxInterpolatedWeights / (kBankPhases + 1)) {
    mode_ = Weights::interpolated;
    rows = kBankPhases + 1;
    spacing = static_cast<double>(kBankPhases);
    scratch_.resize(taps_);
  } else {
    mode_ = Weights::direct;
    wide_.resize(static_cast<std::size_t>(channels));
  }
  bank_.resize(rows * taps_);
  for (std::size_t r = 0; r < rows; ++r) fillWeights(static_cast<double>(r) / spacing, bank_.data() + r * taps_);
}

void Resampler::reset() {
  history_.clear();
  dropped_ = 0;
  inputFrames_ = 0;
  produced_ = 0;
  finished_ = false;
}

std::uint64_t Resampler::outputFrames(std::uint64_t inputFrames) const {
  if (phases_) {
    const unsigned __int128 total = (static_cast<unsigned __int128>(inputFrames) * static_cast<std::uint64_t>(phases_) +
                                     static_cast<std::uint64_t>(step_) - 1) /
                                    static_cast<std::uint64_t>(step_);
    return total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(total);
  }
  const long double total = static_cast<long double>(inputFrames) * target_ / source_;
  return static_cast<std::uint64_t>(std::ceil(total - 1e-9L));
}

Resampler::Position Resampler::positionOf(std::uint64_t k) const {
  if (phases_) {
    const unsigned __int128 position = static_cast<unsigned __int128>(k) * static_cast<std::uint64_t>(step_);
    const auto phase = static_cast<std::int64_t>(position % static_cast<std::uint64_t>(phases_));
    return {static_cast<std::int64_t>(position / static_cast<std::uint64_t>(phases_)), phase,
            static_cast<double>(phase) / static_cast<double>(phases_)};
  }
  const double t = static_cast<double>(k) * source_ / target_;
  const double base = std::floor(t);
  return {static_cast<std::int64_t>(base), 0, t - base};
}

void Resampler::fillWeights(double frac, float* weights) const {
  // Tap o reads input base + o, at distance frac - o from the output; the
  // weights are scaled to sum to 1.
  std::vector<double> w(taps_);
  double total = 0;
  for (std::int64_t o = 1 - halfWidth_; o <= halfWidth_; ++o) {
    w[static_cast<std::size_t>(o + halfWidth_ - 1)] = kernel((frac - static_cast<double>(o)) * cutoff_);
    total += w[static_cast<std::size_t>(o + halfWidth_ - 1)];
  }
  for (std::size_t t = 0; t < taps_; ++t) weights[t] = static_cast<float>(w[t] / total);
}

const float* Resampler::weightsAt(const Position& at) {
  if (mode_ == Weights::perPhase) return bank_.data() + static_cast<std::size_t>(at.phase) * taps_;
  const double p = at.frac * kBankPhases;
  const auto row = std::min(static_cast<std::size_t>(p), kBankPhases - 1);
  const auto a = static_cast<float>(p - static_cast<double>(row));
  const float* lo = bank_.data() + row * taps_;
  const float* hi = lo + taps_;
  for (std::size_t t = 0; t < taps_; ++t) scratch_[t] = lo[t] + a * (hi[t] - lo[t]);
  return scratch_.data();
}

void Resampler::accumulate(const float* w, const float* x, std::int64_t n, float* out) const {
  switch (channels_) {
    case 1: {
      // Eight partial sums: the compiler keeps them in one vector register.
      float lane[8] = {};
      std::int64_t j = 0;
      for (; j + 8 <= n; j += 8) {
        for (int l = 0; l < 8; ++l) lane[l] += w[j + l] * x[j + l];
      }
      float sum = 0;
      for (; j < n; ++j) sum += w[j] * x[j];
      *out = sum + ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
      return;
    }
    case 2: return accumulateFrames<2>(w, x, n, out);
    case 4: return accumulateFrames<4>(w, x, n, out);
    case 6: return accumulateFrames<6>(w, x, n, out);
    case 8: return accumulateFrames<8>(w, x, n, out);
    default: break;
  }
  std::fill(out, out + channels_, 0.0f);
  for (std::int64_t j = 0; j < n; ++j) {
    const float* frame = x + j * channels_;
    for (int c = 0; c < channels_; ++c) out[c] += w[j] * frame[c];
  }
}

void Resampler::accumulateDirect(const Position& at, std::int64_t first, std::int64_t from, std::int64_t n,
                                 const float* x, float* out) {
  // Rows this long hold many taps per zero crossing: their sum is the
  // kernel's integral over the tap spacing, so only the taps that meet the
  // input are visited.
  const KernelTable& table = kernelTable();
  const double scale = cutoff_ * kTableResolution;
  const double norm = cutoff_ / table.integral;
  std::fill(wide_.begin(), wide_.end(), 0.0);
  for (std::int64_t j = 0; j < n; ++j) {
    const std::int64_t o = from + j - first - (halfWidth_ - 1);  // tap offset from base
    const double p = std::fabs(at.frac - static_cast<double>(o)) * scale;
    const auto i = static_cast<std::size_t>(p);
    if (i + 1 >= table.values.size()) continue;
    const double f = p - static_cast<double>(i);
    const double k = table.values[i] + (table.values[i + 1] - table.values[i]) * f;
    const float* frame = x + j * channels_;
    for (int c = 0; c < channels_; ++c) wide_[c] += k * frame[c];
  }
  for (int c = 0; c < channels_; ++c) out[c] = static_cast<float>(wide_[c] * norm);
}

void Resampler::produce(bool final, const float* input, std::int64_t inputStart, std::vector<float>& out) {
  const auto taps = static_cast<std::int64_t>(taps_);
  // Every output the input so far determines lies before ceil(inputs * target / source);
  // one more for the rounding of fractional rates. The room is made once.
  const std::uint64_t total = outputFrames(static_cast<std::uint64_t>(inputFrames_));
  const std::uint64_t limit = final ? total : total + 1;
  const std::size_t start = out.size();
  if (produced_ < limit) out.resize(start + static_cast<std::size_t>(limit - produced_) * channels_);
  float* dst = out.data() + start;
  while (produced_ < limit) {
    const Position at = positionOf(produced_);
    const std::int64_t first = at.base + 1 - halfWidth_;
    if (!final && first + taps > inputFrames_) break;
    // Taps outside the input read silence.
    const std::int64_t from = std::max<std::int64_t>(first, dropped_);
    const std::int64_t to = std::min<std::int64_t>(first + taps, inputFrames_);
    const std::int64_t n = std::max<std::int64_t>(0, to - from);
    const float* x = n ? input + static_cast<std::size_t>(from - inputStart) * channels_ : nullptr;
    if (mode_ == Weights::direct) {
      accumulateDirect(at, first, from, n, x, dst);
    } else {
      accumulate(weightsAt(at) + (from - first), x, n, dst);
    }
    dst += channels_;
    ++produced_;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
}

std::int64_t Resampler::keepFrom() const {
  return std::min(std::max<std::int64_t>(0, positionOf(produced_).base + 1 - halfWidth_), inputFrames_);
}

void Resampler::push(const float* frames, std::size_t count, std::vector<float>& out) {
  if (finished_ || count == 0) return;
  const auto channels = static_cast<std::size_t>(channels_);
  if (history_.empty()) {
    // Nothing held back: read the caller's frames in place, keep what the next push needs.
    const std::int64_t start = inputFrames_;
    inputFrames_ += static_cast<std::int64_t>(count);
    produce(false, frames, start, out);
    dropped_ = std::max(keepFrom(), start);
    history_.assign(frames + static_cast<std::size_t>(dropped_ - start) * channels, frames + count * channels);
    return;
  }
  history_.insert(history_.end(), frames, frames + count * channels);
  inputFrames_ += static_cast<std::int64_t>(count);
  produce(false, history_.data(), dropped_, out);
  dropHistory();
}

void Resampler::dropHistory() {
  const std::int64_t keep = keepFrom();
  if (keep > dropped_) {
    history_.erase(history_.begin(), history_.begin() + (keep - dropped_) * channels_);
    dropped_ = keep;
  }
}

void Resampler::finish(std::vector<float>& out) {
  if (finished_) return;
  finished_ = true;
  produce(true, history_.data(), dropped_, out);
  dropHistory();
}

std::vector<float> resample(const float* samples, std::size_t count, double sourceRate, double targetRate) {
  Resampler r(sourceRate, targetRate);
  std::vector<float> out;
  out.reserve(r.outputFrames(count));
  r.push(samples, count, out);
  r.finish(out);
  return out;
}

}  // namespace platform
