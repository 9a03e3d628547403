/*
 * Checks the Kitten STFT pair against double-precision reference loops. `referenceStft`
 * reflect-pads by n / 2, takes frames every 5 samples under a symmetric or periodic Hann window
 * and sums the DFT directly. `referenceIstft` undoes this with periodic Hann overlap-add, then
 * trims. `polarArrays` turns a reference spectrum into the magnitude and phase arrays that
 * `kittenIstftInverse` takes. The tests cover forward accuracy with and without a batch axis,
 * inverse accuracy and output lengths, exact reconstruction after periodic-window analysis, and
 * the rejection of wrongly shaped input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "Platform/Array/ops.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenGenerator.h"

namespace sonarel {
namespace {

using cd = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

std::vector<float> randomSignal(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(n));
  for (auto& v : x) v = d(rng);
  return x;
}

// Reflect-padded frames every 5 samples, windowed, DFT in double: [frames][bins].
std::vector<std::vector<cd>> referenceStft(const std::vector<float>& x, int n, bool periodic) {
  // Frame count for hop 5: with L = 137 and n = 10, h = 5 and frames = 1 + 137 / 5 = 28.
  const int L = int(x.size()), h = n / 2, frames = 1 + (L + 2 * h - n) / 5;
  // Maps a padded index to the signal by reflection without repeating the edge sample: i = -1
  // reads x[1] and i = L reads x[L - 2]. This stays in range only while h < L.
  const auto at = [&](int j) {
    const int i = j - h;
    return double(i < 0 ? x[size_t(-i)] : i >= L ? x[size_t(2 * (L - 1) - i)] : x[size_t(i)]);
  };
  // The symmetric window divides by n - 1 and the periodic window divides by n.
  const double D = periodic ? n : n - 1;
  std::vector<std::vector<cd>> out(size_t(frames), std::vector<cd>(size_t(n / 2 + 1)));
  for (int f = 0; f < frames; ++f)
    for (int k = 0; k <= n / 2; ++k) {
      cd s = 0;
      for (int t = 0; t < n; ++t)
        s += at(5 * f + t) * 0.5 * (1 - std::cos(2 * kPi * t / D)) * std::polar(1.0, -2 * kPi * k * t / n);
      out[size_t(f)][size_t(k)] = s;
    }
  return out;
}

// Inverse real DFT of each frame, periodic Hann, overlap-add, envelope, trim.
std::vector<double> referenceIstft(const std::vector<std::vector<cd>>& spec, int n) {
  // W is the frame length implied by the bin count, which equals n for the even sizes used here.
  const int F = int(spec.size()), bins = int(spec[0].size()), W = 2 * (bins - 1);
  const size_t total = size_t(F - 1) * 5 + size_t(n);
  std::vector<double> y(total, 0.0), e(total, 0.0);
  for (int j = 0; j < F; ++j)
    for (int t = 0; t < std::min(W, n); ++t) {
      // DC plus Nyquist with alternating sign. The imaginary parts of these two bins are ignored,
      // and the middle bins are doubled below to stand in for their conjugate mirrors.
      double v = spec[size_t(j)][0].real() + spec[size_t(j)][size_t(bins - 1)].real() * (t % 2 ? -1 : 1);
      for (int k = 1; k < bins - 1; ++k) v += 2 * (spec[size_t(j)][size_t(k)] * std::polar(1.0, 2 * kPi * k * t / W)).real();
      const double w = 0.5 * (1 - std::cos(2 * kPi * t / n));
      if (size_t(5 * j + t) < total) {
        // v / W completes the inverse DFT. `e` sums the squared synthesis window at each sample,
        // and the output is later divided by it.
        y[size_t(5 * j + t)] += v / W * w;
        e[size_t(5 * j + t)] += w * w;
      }
    }
  for (size_t i = 0; i < total; ++i)
    if (e[i] > 1e-10) y[i] /= e[i];
  const size_t h = size_t(n / 2);
  // Dropping h from each end leaves (F - 1) * 5 samples. For n = 10 and L = 11: F = 3, total = 20,
  // and 10 samples remain. A single frame gives total = n, which is not greater than 2h, so it is
  // kept whole.
  if (total > 2 * h) return std::vector<double>(y.begin() + std::ptrdiff_t(h), y.end() - std::ptrdiff_t(h));
  return y;
}

// (magnitude, phase) arrays [1, bins, frames] of a reference spectrum.
std::pair<mx::array, mx::array> polarArrays(const std::vector<std::vector<cd>>& spec) {
  const int F = int(spec.size()), bins = int(spec[0].size());
  std::vector<float> m(size_t(F) * bins), p(size_t(F) * bins);
  for (int f = 0; f < F; ++f)
    for (int k = 0; k < bins; ++k) {
      // Layout is bin-major, [bins][frames], so index k * F + f.
      m[size_t(k) * F + f] = float(std::abs(spec[size_t(f)][size_t(k)]));
      p[size_t(k) * F + f] = float(std::arg(spec[size_t(f)][size_t(k)]));
    }
  return {mx::array(m, {1, bins, F}, mx::float32), mx::array(p, {1, bins, F}, mx::float32)};
}

TEST(KittenStft, ForwardMatchesDoublePrecisionWithTheSymmetricWindow) {
  for (const int n : {10, 20}) {
    const std::vector<float> x = randomSignal(137, unsigned(n));
    const auto ref = referenceStft(x, n, /*periodic=*/false);
    const mx::array in(x, {int(x.size())}, mx::float32);
    for (const bool batched : {false, true}) {
      // The batched case stacks two copies of the signal, so each batch row must match the same
      // reference.
      const auto [mag, phase] = kittenStftForward(batched ? mx::stack({in, in}, 0) : in, n);
      const int F = int(ref.size()), bins = n / 2 + 1, B = batched ? 2 : 1;
      ASSERT_EQ(mag.shape(), (mx::Shape{B, bins, F}));
      ASSERT_EQ(phase.shape(), mag.shape());
      const mx::array mc = mx::contiguous(mag), pc = mx::contiguous(phase);
      const float *m = mc.data<float>(), *p = pc.data<float>();
      for (int b = 0; b < B; ++b)
        for (int k = 0; k < bins; ++k)
          for (int f = 0; f < F; ++f) {
            const size_t i = (size_t(b) * bins + k) * F + f;
            const cd got = std::polar(double(m[i]), double(p[i])), want = ref[size_t(f)][size_t(k)];
            // Comparing complex values rather than phases alone makes a phase wrap near ±π
            // irrelevant.
            ASSERT_NEAR(std::abs(got - want), 0.0, 1e-4 * (1 + std::abs(want))) << "n " << n << " bin " << k << " frame " << f;
          }
    }
  }
}

TEST(KittenStft, InverseMatchesDoublePrecisionAndLengths) {
  for (const int n : {10, 20}) {
    for (const int L : {11, 60, 233}) {
      const auto spec = referenceStft(randomSignal(L, unsigned(L + n)), n, false);
      const auto [mag, phase] = polarArrays(spec);
      const mx::array y = kittenIstftInverse(mag, phase, n);
      const std::vector<double> want = referenceIstft(spec, n);
      const int F = int(spec.size());
      ASSERT_EQ(y.shape(), (mx::Shape{1, 1, int(want.size())}));
      // F >= 2 frames give (F - 1) * 5 samples; one frame keeps all n.
      EXPECT_EQ(int(want.size()), F >= 2 ? (F - 1) * 5 : n);
      const mx::array yc = mx::contiguous(y);
      for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(yc.data<float>()[i], want[i], 2e-4 * (1 + std::abs(want[i])));
    }
  }
  // A single frame: total = n = 2 (n / 2), nothing trimmed.
  const mx::array one = kittenIstftInverse(mx::ones({1, 6, 1}), mx::zeros({1, 6, 1}), 10);
  EXPECT_EQ(one.shape(), (mx::Shape{1, 1, 10}));
}

TEST(KittenStft, InverseReconstructsAPeriodicWindowAnalysis) {
  const int n = 20, L = 400;
  const std::vector<float> x = randomSignal(L, 3);
  // Periodic Hann on both sides, divided by the summed squared window, returns the input. With L =
  // 400: F = 81 and (81 - 1) * 5 = 400 samples.
  const auto [mag, phase] = polarArrays(referenceStft(x, n, /*periodic=*/true));
  const mx::array y = mx::contiguous(kittenIstftInverse(mag, phase, n));
  ASSERT_EQ(y.shape(), (mx::Shape{1, 1, L}));
  for (int i = 0; i < L; ++i) ASSERT_NEAR(y.data<float>()[i], x[size_t(i)], 2e-4) << i;
}

TEST(KittenStft, RefusesMalformedSpectra) {
  // A 2-D spectrum, magnitude and phase with different frame counts, and a 3-D forward input must
  // each throw.
  EXPECT_THROW(kittenIstftInverse(mx::ones({6, 3}), mx::zeros({6, 3}), 10), std::invalid_argument);
  EXPECT_THROW(kittenIstftInverse(mx::ones({1, 6, 3}), mx::zeros({1, 6, 4}), 10), std::invalid_argument);
  EXPECT_THROW(kittenStftForward(mx::ones({1, 2, 30}), 10), std::invalid_argument);
}

}  // namespace
}  // namespace sonarel
