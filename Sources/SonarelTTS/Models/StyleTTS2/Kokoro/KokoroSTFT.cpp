/*
 * Implements the STFT pair for the generator: a cosine-formula Hann window, phase unwrapping along
 * frames, a reflect-padded forward transform windowed frame by frame before one rfft, and an
 * inverse by irfft plus windowed overlap-add divided by the squared-window envelope. KokoroSTFT
 * applies these per batch item.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroSTFT.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Array/complex.h"
#include "Platform/Array/fft.h"
#include "Platform/Array/ops.h"

namespace sonarel {

namespace {

constexpr float kPi = 3.1415925f;
constexpr float kTwoPi = 6.283185f;

// First `length` values of the symmetric window of length + 1.
std::vector<float> periodicHann(int length) {
  // Dropping the last point of a symmetric window gives the periodic one: for length 4, the
  // 5-point window 0, 0.5, 1, 0.5, 0 yields 0, 0.5, 1, 0.5.
  const mx::array w = kokoroHanning(length + 1);
  const float* p = w.data<float>();
  return std::vector<float>(p, p + length);
}

}  // namespace

mx::array kokoroHanning(int length) {
  if (length < 0) throw std::invalid_argument("[kokoroHanning] Negative window length.");
  if (length == 1) return mx::array({1.0f});
  std::vector<float> w(length);
  const float step = kPi / float(length - 1);
  for (int i = 0; i < length; ++i) {
    // n runs from 1 - length to length - 1 in steps of 2, so the angle spans about -pi to pi; for
    // length 5 the weights are 0, 0.5, 1, 0.5, 0. Length 0 returns an empty array.
    const float n = float(1 - length + 2 * i);
    w[i] = 0.5f + 0.5f * std::cos(n * step);
  }
  return mx::array(w, {length}, mx::float32);
}

mx::array kokoroUnwrap(const mx::array& p) {
  // p: [bins, frames]
  if (p.ndim() != 2 || p.shape(1) < 1) throw std::invalid_argument("[kokoroUnwrap] Expected (bins, frames >= 1).");
  const int bins = p.shape(0), frames = p.shape(1);
  if (frames == 1) return p;
  const mx::array d = mx::subtract(mx::slice(p, {0, 1}, {bins, frames}), mx::slice(p, {0, 0}, {bins, frames - 1}));
  const mx::array pi(kPi), twoPi(kTwoPi);
  mx::array m = mx::subtract(
      mx::remainder(mx::add(mx::remainder(mx::add(d, pi), twoPi), twoPi), twoPi), pi);
  m = mx::where(mx::logical_and(mx::equal(m, mx::negative(pi)), mx::greater(d, mx::array(0.0f))), pi, m);
  mx::array c = mx::subtract(m, d);
  // Jumps smaller than pi need no correction; the cumulative sum shifts every later frame. Phases
  // 3.0, -3.0 give d = -6.0, wrapped 0.283, correction 6.283, so the second becomes 3.283.
  c = mx::where(mx::less(mx::abs(d), pi), mx::array(0.0f), c);
  return mx::concatenate({mx::slice(p, {0, 0}, {bins, 1}),
                          mx::add(mx::slice(p, {0, 1}, {bins, frames}), mx::cumsum(c, 1))},
                         1);
}

mx::array kokoroStft(const mx::array& x, int nFft, int hopLength, int winLength) {
  if (x.ndim() != 1) throw std::invalid_argument("[kokoroStft] Expected a 1-D signal.");
  if (nFft <= 0 || hopLength <= 0 || winLength <= 0 || winLength > nFft)
    throw std::invalid_argument("[kokoroStft] Invalid FFT size, hop or window length.");
  const int len = x.shape(0);
  const int h = nFft / 2;
  if (len < h + 2 && h > 0)
    throw std::invalid_argument("[kokoroStft] Signal of " + std::to_string(len) +
                                " samples is too short to reflect-pad by " + std::to_string(h) + ".");
  std::vector<float> window = periodicHann(winLength);
  // When winLength is shorter than nFft the window is zero-filled at the end.
  window.resize(nFft, 0.0f);

  const mx::array xc = mx::contiguous(mx::astype(x, mx::float32));
  const float* src = xc.data<float>();
  const int padded = len + 2 * h;
  // For 100 samples, nFft 16 and hop 4: h = 8, padded length 116, frames 1 + 100 / 4 = 26.
  const int frames = 1 + (padded - nFft) / hopLength;
  // Windowed frames straight from the reflect-padded signal.
  mx::array frameArray = mx::array::empty({frames, nFft}, mx::float32);
  float* buf = frameArray.data<float>();
  // Maps a padded index to the signal, mirroring about the first and last samples without
  // repeating them: index -1 reads src[1], index len reads src[len - 2].
  auto sample = [&](int j) {
    const int i = j - h;
    if (i < 0) return src[-i];
    if (i >= len) return src[2 * (len - 1) - i];
    return src[i];
  };
  for (int f = 0; f < frames; ++f)
    for (int k = 0; k < nFft; ++k) buf[size_t(f) * nFft + k] = sample(f * hopLength + k) * window[k];
  const mx::array spec = mx::fft::rfft(frameArray, nFft, 1);
  return mx::transpose(spec, {1, 0});
}

mx::array kokoroIstft(const mx::array& x, int hopLength, int winLength) {
  // x: [bins, F] complex
  if (x.ndim() != 2 || x.shape(0) != winLength / 2 + 1)
    throw std::invalid_argument("[kokoroIstft] Expected " + std::to_string(winLength / 2 + 1) + " frequency bins.");
  if (hopLength <= 0 || winLength % hopLength != 0)
    throw std::invalid_argument("[kokoroIstft] The hop must divide the window length.");
  const int F = x.shape(1);
  const std::vector<float> window = periodicHann(winLength);
  // An irfft length of 2 (bins - 1) equals winLength only for even windows, which the next check
  // enforces.
  const mx::array frames = mx::contiguous(mx::fft::irfft(mx::transpose(x, {1, 0}), 2 * (x.shape(0) - 1), 1));
  const int W = frames.shape(1);
  if (W != winLength) throw std::invalid_argument("[kokoroIstft] Odd window lengths are not supported.");
  const float* fr = frames.data<float>();

  const int expectedLen = winLength + (F - 1) * hopLength;
  // Row 0 sums window-weighted frames, row 1 squared windows; double precision limits rounding
  // over many overlaps.
  mx::array acc = mx::zeros({2, expectedLen}, mx::float64);  // signal, envelope
  double* y = acc.data<double>();
  double* e = y + expectedLen;
  for (int f = 0; f < F; ++f) {
    const size_t base = size_t(f) * hopLength;
    for (int k = 0; k < W; ++k) {
      y[base + k] += double(fr[size_t(f) * W + k]) * window[k];
      e[base + k] += double(window[k]) * window[k];
    }
  }
  const int h = winLength / 2;
  // Trims winLength / 2 from each end, undoing the forward padding: window 20, hop 5 and 10 frames
  // give 65 accumulated samples and 45 output.
  const int outLen = std::max(0, expectedLen - 2 * h);
  mx::array result = mx::array::empty({outLen}, mx::float32);
  float* out = result.data<float>();
  for (int i = 0; i < outLen; ++i) {
    const double env = e[i + h];
    // Where no window covers a sample the signal is zero too: keep it zero.
    out[i] = env > 1e-11 ? float(y[i + h] / env) : 0.0f;
  }
  return result;
}

KokoroSTFT::KokoroSTFT(int filterLength, int hopLength, int winLength)
    : filterLength_(filterLength), hopLength_(hopLength), winLength_(winLength) {}

std::pair<mx::array, mx::array> KokoroSTFT::transform(const mx::array& inputData) const {
  const mx::array input = inputData.ndim() == 1 ? mx::expand_dims(inputData, 0) : inputData;
  std::vector<mx::array> mags, phases;
  const int B = input.shape(0), L = input.shape(1);
  for (int b = 0; b < B; ++b) {
    const mx::array s = kokoroStft(mx::reshape(mx::slice(input, {b, 0}, {b + 1, L}), {L}), filterLength_,
                                   hopLength_, winLength_);
    mags.push_back(mx::abs(s));
    phases.push_back(mx::arctan2(mx::imag(s), mx::real(s)));
  }
  return {mx::stack(mags, 0), mx::stack(phases, 0)};
}

mx::array KokoroSTFT::inverse(const mx::array& magnitude, const mx::array& phase) const {
  std::vector<mx::array> outs;
  const int B = magnitude.shape(0), bins = magnitude.shape(1), F = magnitude.shape(2);
  for (int b = 0; b < B; ++b) {
    const mx::array mag = mx::reshape(mx::slice(magnitude, {b, 0, 0}, {b + 1, bins, F}), {bins, F});
    const mx::array ph = mx::reshape(mx::slice(phase, {b, 0, 0}, {b + 1, bins, F}), {bins, F});
    const mx::array u = kokoroUnwrap(ph);
    // Phase is unwrapped along frames before the complex spectrum is rebuilt from magnitude and
    // phase.
    outs.push_back(kokoroIstft(mx::polar(mag, u), hopLength_, winLength_));
  }
  return mx::expand_dims(mx::stack(outs, 0), 1);
}

}  // namespace sonarel
