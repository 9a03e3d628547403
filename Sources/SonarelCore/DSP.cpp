/*
 * Builds the spectral front end: window and mel filter tables are computed element by element in
 * float32 on the host, then array operations do the decibel conversion, framing and FFT.
 * computeMelSpectrogram chains them. A Hann window feeds stft with reflect padding, the power
 * spectrum is projected onto a Slaney-normalised filter bank, and the log result is clamped and
 * rescaled.
 */
#include "Sources/SonarelCore/DSP.h"

#include <bit>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "Platform/Array/fft.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/transforms.h"

namespace sonarel {

namespace {

// 2 * pi rounded toward zero (3.1415925 doubled), not the nearest float.
const float kTwoPi = std::bit_cast<float>(0x40C90FDAu);
constexpr float kSlaneyLinearStep = 200.0f / 3.0f;   // 66.666664
constexpr float kSlaneyLogStep = 0.068751775f;       // ln(6.4) / 27

// The length must fit in int.
mx::array floats(const std::vector<float>& v) { return mx::array(v.data(), {static_cast<int>(v.size())}, mx::float32); }

// Gathers indices n-1 down to 0 along axis 0.
mx::array reverseArray(const mx::array& a) {
  int n = a.shape()[0];
  std::vector<int> idx(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) idx[static_cast<std::size_t>(i)] = n - 1 - i;
  return mx::take(a, mx::array(idx.data(), {n}, mx::int32), 0);
}

}  // namespace

mx::array hanningWindow(std::int64_t size, bool periodic) {
  if (size < 0) throw std::invalid_argument("[hanningWindow] size must not be negative, got " + std::to_string(size));
  if (size == 0) return mx::zeros({0}, mx::float32);
  if (size == 1 && !periodic) return floats({1.0f});  // 0/0 otherwise; the one-point window keeps its sample
  // Periodic windows divide by size, symmetric ones by size - 1. Size 4 gives [0, 0.5, 1, 0.5]
  // periodic and [0, 0.75, 0.75, 0] symmetric.
  auto D = static_cast<float>(periodic ? size : size - 1);
  std::vector<float> w(static_cast<std::size_t>(size));
  for (std::int64_t i = 0; i < size; ++i) {
    // The multiply-then-divide order, in float, fixes each value's rounding.
    float x = static_cast<float>(i) * kTwoPi;
    x = x / D;
    float c = std::cos(x);
    w[static_cast<std::size_t>(i)] = (1.0f - c) * 0.5f;
  }
  return floats(w);
}

mx::array hammingWindow(std::int64_t size, bool periodic) {
  if (size <= 0) return mx::zeros({0}, mx::float32);
  if (size == 1) return floats({1.0f});
  // A periodic window is the symmetric window of size + 1 with its last point dropped by the
  // resize below. Symmetric size 3 gives [0.08, 1, 0.08].
  std::int64_t M = periodic ? size + 1 : size;
  auto D = static_cast<float>(M - 1);
  std::vector<float> w(static_cast<std::size_t>(M));
  for (std::int64_t i = 0; i < M; ++i) {
    float x = static_cast<float>(i) * kTwoPi;
    x = x / D;
    float product = std::cos(x) * -0.46f;
    w[static_cast<std::size_t>(i)] = product + 0.54f;
  }
  w.resize(static_cast<std::size_t>(size));
  return floats(w);
}

mx::array powerToDB(const mx::array& S, float amin, std::optional<float> topDB) {
  // Power 1 gives 0 dB; anything at or below amin = 1e-10 gives -100 dB.
  mx::array L = mx::multiply(mx::array(10.0f), mx::log10(mx::maximum(S, mx::array(amin))));
  if (!topDB) return L;
  // The floor uses the maximum over every element, so all frames share one reference.
  return mx::maximum(L, mx::subtract(mx::max(L), mx::array(*topDB)));
}

float hzToMel(float f, MelScale scale, float fMin) {
  // For example, 700 Hz gives about 781 mel.
  if (scale == MelScale::htk) return std::log10(f / 700.0f + 1.0f) * 2595.0f;
  // Both pieces subtract fMin, so they meet at 1000 Hz. With fMin 0, 1000 Hz is 15 mel and 6400 Hz
  // is 42 mel.
  float minLogMel = (1000.0f - fMin) / kSlaneyLinearStep;
  if (f < 1000.0f) return (f - fMin) / kSlaneyLinearStep;
  return minLogMel + std::log(f / 1000.0f) / kSlaneyLogStep;
}

float melToHz(float m, MelScale scale, float fMin) {
  if (scale == MelScale::htk) return (::exp10f(m / 2595.0f) - 1.0f) * 700.0f;
  float minLogMel = (1000.0f - fMin) / kSlaneyLinearStep;
  // Inverts hzToMel piece by piece, switching at the mel value of 1000 Hz.
  if (m < minLogMel) return fMin + m * kSlaneyLinearStep;
  return 1000.0f * std::exp((m - minLogMel) * kSlaneyLogStep);
}

mx::array melFilters(std::int64_t sampleRate, std::int64_t nFft, std::int64_t nMels, float fMin,
                     std::optional<float> fMax, const std::optional<std::string>& norm, MelScale melScale) {
  if (nFft < 1 || nMels < 0 || sampleRate < 1)
    throw std::invalid_argument("[melFilters] nFft and the sample rate must be positive and nMels not negative");
  // Bin k sits at k * sampleRate / nFft Hz; 16000 Hz with nFft 400 gives 201 bins 40 Hz apart.
  std::int64_t nFreqs = nFft / 2 + 1;
  std::vector<float> fft(static_cast<std::size_t>(nFreqs));
  for (std::int64_t k = 0; k < nFreqs; ++k)
    fft[static_cast<std::size_t>(k)] = (static_cast<float>(sampleRate) * static_cast<float>(k)) / static_cast<float>(nFft);
  float top = fMax.value_or(static_cast<float>(sampleRate) / 2.0f);
  float melMin = hzToMel(fMin, melScale, fMin), melMax = hzToMel(top, melScale, fMin);
  // There are nMels + 2 points, evenly spaced in mel from fMin to fMax (default Nyquist); band j
  // spans points j, j+1 and j+2.
  std::vector<float> hzp(static_cast<std::size_t>(nMels + 2));
  for (std::int64_t i = 0; i < nMels + 2; ++i) {
    float p = melMin + ((melMax - melMin) * static_cast<float>(i)) / static_cast<float>(nMels + 1);
    hzp[static_cast<std::size_t>(i)] = melToHz(p, melScale, fMin);
  }
  bool slaney = norm && *norm == "slaney" && nMels > 0;
  std::vector<float> weights(static_cast<std::size_t>(nFreqs * nMels), 0.0f);
  for (std::int64_t k = 0; k < nFreqs; ++k) {
    float f = fft[static_cast<std::size_t>(k)];
    for (std::int64_t j = 0; j < nMels; ++j) {
      float lower = hzp[static_cast<std::size_t>(j)], centre = hzp[static_cast<std::size_t>(j + 1)],
            upper = hzp[static_cast<std::size_t>(j + 2)];
      float w = 0;
      // Rises from lower to centre and falls to upper inclusive; a bin outside the band keeps
      // weight 0.
      if (lower <= f && f < centre) w = (f - lower) / (centre - lower);
      else if (centre <= f && f <= upper) w = (upper - f) / (upper - centre);
      // 2 / (upper - lower) is the reciprocal of a unit-height triangle's area in Hz.
      if (slaney) w *= 2.0f / (upper - lower);
      weights[static_cast<std::size_t>(k * nMels + j)] = w;
    }
  }
  // Row-major [bin, band], so a power spectrum [frames, bins] multiplies it directly.
  return mx::array(weights.data(), {static_cast<int>(nFreqs), static_cast<int>(nMels)}, mx::float32);
}

mx::array stft(const mx::array& audio, const mx::array& window, std::int64_t nFft, std::int64_t hopLength,
               PadMode padMode) {
  if (audio.ndim() != 1) throw std::invalid_argument("[stft] the signal must be one-dimensional");
  if (nFft < 1 || hopLength < 1) throw std::invalid_argument("[stft] nFft and hopLength must be at least 1");
  if (window.ndim() != 1 || static_cast<std::int64_t>(window.size()) != nFft)
    throw std::invalid_argument("[stft] the window must have nFft elements");
  int n = audio.shape()[0];
  // Padding nFft/2 at each end centres frame f on sample f * hop.
  int pad = static_cast<int>(nFft / 2);
  mx::array signal = mx::astype(audio, mx::float32);
  mx::array padded = signal;
  if (padMode == PadMode::constant) {
    mx::array zeros = mx::zeros({pad}, mx::float32);
    padded = mx::concatenate({zeros, signal, zeros}, 0);
  } else {
    if (n < 1) throw std::invalid_argument("[stft] reflect padding needs at least one sample");
    // Reflection omits the edge sample: [a b c d e] with pad 2 becomes [c b a b c d e d c].
    // Signals no longer than pad get clamped, shorter padding.
    int frontEnd = std::min(n, pad + 1);
    mx::array front = reverseArray(mx::slice(signal, {1}, {std::max(frontEnd, 1)}));
    int backStart = std::max(n - pad - 1, 0), backEnd = std::max(n - 1, 1);
    mx::array back = reverseArray(mx::slice(signal, {backStart}, {backEnd}));
    padded = mx::concatenate({front, signal, back}, 0);
  }
  // as_strided addresses memory by strides, so the padded signal must be contiguous first.
  padded = mx::contiguous(padded);
  std::int64_t L = padded.shape()[0];
  if (L < nFft) throw std::invalid_argument("[stft] the padded signal is shorter than nFft");
  // For 16000 samples, nFft 400 and hop 160: L = 16400, so frames = 1 + 16000 / 160 = 101.
  auto frames = static_cast<int>(1 + (L - nFft) / hopLength);
  // Overlapping rows, each starting hop samples after the previous, without copying.
  mx::array view = mx::as_strided(padded, {frames, static_cast<int>(nFft)}, {hopLength, 1}, 0);
  mx::array windowed = mx::multiply(view, mx::astype(window, mx::float32));
  return mx::fft::rfft(windowed, static_cast<int>(nFft), -1);
}

mx::array computeMelSpectrogram(const mx::array& audio, std::int64_t sampleRate, std::int64_t nFft,
                                std::int64_t hopLength, std::int64_t nMels, MelScale melScale, bool hannPeriodic) {
  if (audio.ndim() != 1) return audio;
  mx::array window = hanningWindow(nFft, hannPeriodic);
  mx::array X = stft(audio, window, nFft, hopLength, PadMode::reflect);
  mx::array P = mx::square(mx::abs(X));
  mx::eval(P);
  // The bank is fixed at fMin 0, fMax Nyquist and Slaney normalisation; only the scale varies.
  mx::array F = melFilters(sampleRate, nFft, nMels, 0, std::nullopt, std::string("slaney"), melScale);
  mx::array M = mx::matmul(P, F);
  mx::eval(M);
  mx::array L = mx::log10(mx::maximum(M, mx::array(1e-10f)));
  // With a peak of 0 the floor is -8, and (L + 4) / 4 maps these to 1 and -1.
  L = mx::maximum(L, mx::subtract(mx::max(L), mx::array(8.0f)));
  return mx::divide(mx::add(L, mx::array(4.0f)), mx::array(4.0f));
}

}  // namespace sonarel
