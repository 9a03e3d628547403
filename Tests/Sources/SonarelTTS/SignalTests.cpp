/*
 * Tests the signal pieces of the vocoder source: the window, the STFT against a direct DFT with
 * reflect padding, the STFT/ISTFT round trip, phase unwrapping, the sine generator's phase and
 * voicing, and the module that merges harmonics into one channel. The last test requires the fused
 * merge to match the composed path. It also requires both to use the same amount of the global
 * random stream, which it checks by reseeding and comparing the next draw.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Array/complex.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/SourceModule.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroSTFT.h"
#include "Tests/Sources/SonarelTTS/Reference.h"

namespace sonarel {
namespace {

using test::Tensor;

TEST(KokoroHanning, SymmetricWindow) {
  // For N = 5, 0.5 - 0.5 cos(2 pi n / (N - 1)) gives 0, 0.5, 1, 0.5, 0; N = 1 must give 1, where N
  // - 1 would be zero.
  EXPECT_EQ(test::fromArray(kokoroHanning(1)).v, std::vector<double>{1.0});
  const Tensor w = test::fromArray(kokoroHanning(5));
  const double want[] = {0, 0.5, 1, 0.5, 0};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(w.v[i], want[i], 1e-6);
}

TEST(KokoroStft, MatchesDoubleDft) {
  const int L = 23, nFft = 8, hop = 2;
  const mx::array x = mx::random::normal({L}, mx::float32);
  const Tensor xr = test::fromArray(x);
  const mx::array s = kokoroStft(x, nFft, hop, nFft);
  // Centred framing pads nFft / 2 on each side, giving 1 + L / hop frames: 1 + 23 / 2 = 12.
  const int frames = 1 + L / hop;
  ASSERT_EQ(s.shape(0), nFft / 2 + 1);
  ASSERT_EQ(s.shape(1), frames);
  const Tensor re = test::fromArray(mx::real(s)), im = test::fromArray(mx::imag(s));
  // Reflect padding does not repeat the edge sample: index -1 maps to 1 and index L maps to L - 2.
  auto padded = [&](int j) {
    const int i = j - nFft / 2;
    return i < 0 ? xr.v[-i] : i >= L ? xr.v[2 * (L - 1) - i] : xr.v[i];
  };
  double err = 0;
  for (int f = 0; f < frames; ++f)
    for (int k = 0; k <= nFft / 2; ++k) {
      double a = 0, b = 0;
      for (int n = 0; n < nFft; ++n) {
        // The reference uses the periodic window, dividing by nFft rather than nFft - 1.
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * n / nFft);
        const double v = padded(f * hop + n) * w;
        a += v * std::cos(2 * M_PI * k * n / nFft);
        // The imaginary part follows the e^(-i omega n) sign convention.
        b -= v * std::sin(2 * M_PI * k * n / nFft);
      }
      err = std::max({err, std::abs(a - re.at(k, f)), std::abs(b - im.at(k, f))});
    }
  EXPECT_LT(err, 1e-4);
}

TEST(KokoroIstft, ReconstructsSignal) {
  struct Case { int L, nFft, hop; };
  // 43 is not a multiple of the hop, so only hop * (L / hop) = 40 samples are expected back.
  for (const Case c : {Case{40, 20, 5}, Case{43, 20, 5}, Case{64, 16, 4}, Case{30, 4, 2}}) {
    const mx::array x = mx::random::normal({c.L}, mx::float32);
    KokoroSTFT stft(c.nFft, c.hop, c.nFft);
    auto [mag, phase] = stft.transform(x);
    ASSERT_EQ(mag.ndim(), 3);
    const mx::array y = stft.inverse(mag, phase);
    ASSERT_EQ(y.ndim(), 3);
    const int n = c.hop * (c.L / c.hop);
    ASSERT_EQ(y.shape(2), n);
    const Tensor xr = test::fromArray(x), yr = test::fromArray(y);
    double err = 0;
    for (int i = 0; i < n; ++i) err = std::max(err, std::abs(xr.v[i] - yr.v[i]));
    EXPECT_LT(err, 1e-4) << c.L << " " << c.nFft << "/" << c.hop;
  }
}

TEST(KokoroUnwrap, RemovesFullTurns) {
  // The step from 1 to about 7.18 exceeds pi, so unwrapping subtracts 2 pi and gives 0.9.
  const mx::array p = mx::array({0.0f, 1.0f, 1.0f + 6.283185f - 0.1f, 2.0f}, {1, 4});
  const Tensor u = test::fromArray(kokoroUnwrap(p));
  EXPECT_NEAR(u.v[1], 1.0, 1e-6);
  EXPECT_NEAR(u.v[2], 0.9, 1e-5);
  EXPECT_NEAR(u.v[3], 2.0, 1e-5);  // the jump back cancels the turn
}

TEST(SineGenerator, PhaseTracksPitchAndZeroF0IsNoise) {
  // Full-rate integration (scale 1): the fundamental is sin(2 pi cumsum(f0 / sr)).
  const int T = 64, sr = 1000;
  // The expected 0.1 sin(...) below requires a fundamental of amplitude 0.1 with no added noise; 2
  // harmonics give 3 channels.
  SineGenerator gen(sr, 1, 2, 0.1f, 0.0f, 10.0f);
  const mx::array f0 = mx::full({1, T, 1}, 50.0f, mx::float32);
  auto [waves, uv, noise] = gen(f0);
  ASSERT_EQ(waves.shape(2), 3);
  const Tensor w = test::fromArray(waves);
  // f0 / sr = 50 / 1000 = 0.05 cycles per sample, and the cumulative sum includes the current
  // sample, hence t + 1.
  for (int t = 0; t < T; ++t) EXPECT_NEAR(w.at(0, t, 0), 0.1 * std::sin(2 * M_PI * 0.05 * (t + 1)), 1e-4);
  EXPECT_EQ(test::fromArray(uv).v[0], 1.0);

  SineGenerator kokoro(24000, 300, 8, 0.1f, 0.003f, 10.0f);
  auto [zw, zuv, zn] = kokoro(mx::zeros({1, 3000, 1}, mx::float32));
  const Tensor z = test::fromArray(zw);
  double sq = 0;
  for (double v : z.v) {
    ASSERT_TRUE(std::isfinite(v));
    sq += v * v;
  }
  // With f0 zero everywhere the output is noise only, and its RMS must be within 0.003 of 0.1 / 3.
  EXPECT_NEAR(std::sqrt(sq / z.v.size()), 0.1 / 3, 0.003);
  for (double v : test::fromArray(zuv).v) EXPECT_EQ(v, 0.0);
  // F0 equal to the threshold is unvoiced.
  auto [tw, tuv, tn] = kokoro(mx::full({1, 4, 1}, 10.0f, mx::float32));
  // Voicing requires f0 strictly above the threshold of 10.
  EXPECT_EQ(test::fromArray(tuv).v[0], 0.0);
}

TEST(SourceModule, MergesToOneChannel) {
  SourceModule src(24000, 300, 8, 0.1f, 0.003f, 10.0f);
  auto [merge, noise, uv] = src(mx::full({1, 600, 1}, 120.0f, mx::float32));
  EXPECT_EQ(merge.shape(), (mx::Shape{1, 600, 1}));
  EXPECT_EQ(noise.shape(), (mx::Shape{1, 600, 1}));
  // The merged single channel must stay within [-1, 1].
  for (double v : test::fromArray(merge).v) EXPECT_LE(std::abs(v), 1.0);
}

TEST(SourceModule, OnePassMergeEqualsComposedPath) {
  // Scales 300 (phase integrated per frame, Ld rounded from a float product) and 1 (full rate).
  for (int scale : {300, 1}) {
    SourceModule src(24000, scale, 8, 0.1f, 0.003f, 10.0f);
    // Fixed random weights for the merge layer make both paths use the same projection.
    src.lLinear().weight_parameter() = mx::random::normal({1, 9}, mx::float32);
    src.lLinear().bias_parameter() = mx::array({0.1f});
    const int N = scale == 1 ? 50 : 1500;
    // Voiced, unvoiced, exactly at the threshold and negative pitch.
    mx::array f0 = mx::multiply(mx::random::normal({2, N, 1}, mx::float32), mx::array(150.0f));
    // The first ten steps of each batch sit exactly at the threshold; the rest are N(0, 1) * 150,
    // which includes negative values.
    f0 = mx::slice_update(f0, mx::full({2, 10, 1}, 10.0f, mx::float32), {0, 0, 0}, {2, 10, 1});
    mx::random::seed(77);
    const mx::array composed = std::get<0>(src(f0));
    mx::random::seed(77);
    const mx::array fused = src.mergedSine(f0);
    ASSERT_EQ(fused.shape(), composed.shape());
    EXPECT_LT(test::maxAbsDiff(fused, test::fromArray(composed)), 2e-4) << scale;
    // Both drew the same amount: the generator that follows sees the same random stream.
    const float next = mx::random::normal({1}, mx::float32).item<float>();
    mx::random::seed(77);
    (void)src(f0);
    EXPECT_EQ(mx::random::normal({1}, mx::float32).item<float>(), next);
  }
}

}  // namespace
}  // namespace sonarel
