/*
 * Checks the DSP helpers on small inputs whose answers can be worked out by hand. It covers
 * periodic and symmetric Hann and Hamming windows, power to decibels with a floor and a top range,
 * mel filter banks and scales, short-time Fourier transform padding, and the mel spectrogram. The
 * values helper flattens any result to float32 so it can be compared as a plain vector.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "Platform/Array/ops.h"
#include "Sources/SonarelCore/DSP.h"

using namespace sonarel;

namespace {
// Flattening and casting let multi-dimensional or complex results read as one flat float list; the
// STFT test below relies on the cast keeping the real part.
std::vector<float> values(const mx::array& a) {
  mx::array f = mx::astype(mx::flatten(a), mx::float32);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}
}  // namespace

TEST(Windows, EdgeValues) {
  // true selects the periodic form. For length 4 it divides by 4, giving 0, 0.5, 1, 0.5. The
  // symmetric form divides by 3, giving 0, 0.75, 0.75, 0.
  EXPECT_EQ(values(hanningWindow(4, true)), (std::vector<float>{0.0f, 0.49999997f, 1.0f, 0.5f}));
  auto sym = values(hanningWindow(4, false));
  std::vector<float> expected{0, 0.75f, 0.75f, 0};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(sym[i], expected[i], 1e-6f);
  // At length 1 the periodic Hann is 0 but the symmetric one is 1; length 0 is empty, and a
  // negative length throws.
  EXPECT_EQ(values(hanningWindow(1, true)), std::vector<float>{0.0f});
  EXPECT_EQ(values(hanningWindow(1, false)), std::vector<float>{1.0f});
  EXPECT_EQ(hanningWindow(0, true).size(), 0u);
  EXPECT_THROW(hanningWindow(-1, false), std::invalid_argument);

  // Hamming is 0.54 - 0.46 cos: the symmetric length-4 window gives 0.08, 0.77, 0.77, 0.08. Unlike
  // Hann, its length-1 window is 1, and a negative length returns empty instead of throwing.
  auto hs = values(hammingWindow(4, false));
  auto hp = values(hammingWindow(4, true));
  std::vector<float> es{0.08f, 0.77f, 0.77f, 0.08f}, ep{0.08f, 0.54f, 1.0f, 0.54f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(hs[i], es[i], 1e-6f);
    EXPECT_NEAR(hp[i], ep[i], 1e-6f);
  }
  EXPECT_EQ(values(hammingWindow(1, true)), std::vector<float>{1.0f});
  EXPECT_EQ(hammingWindow(0, false).size(), 0u);
  EXPECT_EQ(hammingWindow(-3, false).size(), 0u);
}

TEST(PowerToDB, FloorAndRange) {
  mx::array s({1.0f, 0.001f, 0.0f});
  // 10 log10 of power: 1 gives 0 dB, 0.001 gives -30 dB, and 0 is clamped to the 1e-10 floor,
  // giving -100 dB. A top range of 20 raises everything below max - 20 to -20.
  auto top = values(powerToDB(s, 1e-10f, 20.0f));
  auto plain = values(powerToDB(s, 1e-10f, std::nullopt));
  std::vector<float> et{0, -20, -20}, ep{0, -30, -100};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(top[i], et[i], 1e-4f);
    EXPECT_NEAR(plain[i], ep[i], 1e-4f);
  }
}

TEST(MelFilters, ShapesNormsAndEdges) {
  // A 400-point FFT gives 400/2 + 1 = 201 bins, by 80 mel bands.
  mx::array bank = melFilters(16000, 400, 80, 0, std::nullopt, std::nullopt, MelScale::htk);
  EXPECT_EQ(bank.shape(), (mx::Shape{201, 80}));
  EXPECT_NEAR(melToHz(hzToMel(8000, MelScale::htk), MelScale::htk), 8000.0f, 0.1f);
  EXPECT_NEAR(melToHz(hzToMel(8000, MelScale::slaney), MelScale::slaney), 8000.0f, 0.1f);
  auto plain = values(bank);
  // A norm named "Slaney" with a capital S gives the same bank as no norm, so the capitalised
  // spelling is not matched.
  EXPECT_EQ(values(melFilters(16000, 400, 80, 0, std::nullopt, std::string("Slaney"), MelScale::htk)), plain);

  // Slaney norm scales band j by 2 / (upper - lower), computed here in double from the scale.
  auto slaney = values(melFilters(16000, 400, 10, 0, std::nullopt, std::string("slaney"), MelScale::slaney));
  auto unnorm = values(melFilters(16000, 400, 10, 0, std::nullopt, std::nullopt, MelScale::slaney));
  double melMax = hzToMel(8000, MelScale::slaney);
  // Band j spans mel points j to j + 2, out of 12 points evenly spaced from 0 to the mel value of
  // 8 kHz, which makes 11 intervals for 10 bands.
  for (int j = 0; j < 10; ++j) {
    double lower = melToHz(float(melMax * j / 11), MelScale::slaney);
    double upper = melToHz(float(melMax * (j + 2) / 11), MelScale::slaney);
    for (int k = 0; k < 201; ++k) {
      // The bank is laid out as [bin][band], hence index k x 10 + j.
      float u = unnorm[k * 10 + j];
      if (u > 0) {
        EXPECT_NEAR(slaney[k * 10 + j] / u, 2.0 / (upper - lower), 1e-5) << j;
      }
    }
  }
  // Every weight lies in [0, 1] and each band peaks near 1 (bins are 40 Hz apart).
  for (float w : unnorm) EXPECT_TRUE(w >= 0 && w <= 1.0f);
}

TEST(STFT, PaddingFramesAndSpectrum) {
  mx::array signal({1.0f, 2.0f, 3.0f, 4.0f});
  mx::array ones = mx::ones({4}, mx::float32);
  struct Case { PadMode mode; std::vector<std::vector<float>> frames; };
  // Window 4 and hop 2 on [1, 2, 3, 4], padded by 2 on each side, give 3 frames. Constant pads
  // with zeros; reflect mirrors without repeating the edge sample: 3, 2 | 1, 2, 3, 4 | 3, 2.
  for (const auto& c : {Case{PadMode::constant, {{0, 0, 1, 2}, {1, 2, 3, 4}, {3, 4, 0, 0}}},
                        Case{PadMode::reflect, {{3, 2, 1, 2}, {1, 2, 3, 4}, {3, 4, 3, 2}}}}) {
    mx::array X = stft(signal, ones, 4, 2, c.mode);
    // 3 frames by 4/2 + 1 = 3 bins.
    ASSERT_EQ(X.shape(), (mx::Shape{3, 3}));
    mx::array re = mx::astype(X, mx::float32);  // real part
    auto r = values(re);
    for (int t = 0; t < 3; ++t) {
      // Bin 0 is the frame sum, bin 2 the alternating sum.
      const auto& f = c.frames[t];
      EXPECT_NEAR(r[t * 3 + 0], f[0] + f[1] + f[2] + f[3], 1e-5f);
      EXPECT_NEAR(r[t * 3 + 2], f[0] - f[1] + f[2] - f[3], 1e-5f);
    }
  }
  // A one-sample signal mirrors itself once behind, none in front.
  EXPECT_EQ(stft(mx::array({5.0f}), mx::ones({2}, mx::float32), 2, 1, PadMode::reflect).shape(), (mx::Shape{1, 2}));
  // An empty signal, a zero hop, and a window whose length differs from n_fft are each rejected.
  EXPECT_THROW(stft(mx::zeros({0}, mx::float32), ones, 4, 2, PadMode::reflect), std::invalid_argument);
  EXPECT_THROW(stft(signal, ones, 4, 0, PadMode::constant), std::invalid_argument);
  EXPECT_THROW(stft(signal, mx::ones({3}, mx::float32), 4, 1, PadMode::constant), std::invalid_argument);
}

TEST(MelSpectrogram, FramesAndPassThrough) {
  std::vector<float> tone(16000);
  for (int i = 0; i < 16000; ++i) tone[i] = std::sin(2 * float(M_PI) * 440.0f * i / 16000.0f);
  mx::array audio(tone.data(), {16000});
  // 16000 samples with hop 160 give 16000/160 + 1 = 101 frames of 80 mel bands each.
  mx::array mel = computeMelSpectrogram(audio, 16000, 400, 160, 80);
  EXPECT_EQ(mel.shape(), (mx::Shape{101, 80}));
  auto v = values(mel);
  float top = *std::max_element(v.begin(), v.end()), bottom = *std::min_element(v.begin(), v.end());
  EXPECT_TRUE(std::isfinite(top));
  EXPECT_GE(bottom, top - 2.0f - 1e-5f);  // the 8-decade floor, divided by 4
  mx::array grid = mx::ones({2, 3}, mx::float32);
  mx::array same = computeMelSpectrogram(grid, 16000, 4, 2, 2);
  // Input that is not 1-D comes back unchanged, with the same shape and the same data pointer, so
  // no copy is made.
  EXPECT_EQ(same.shape(), grid.shape());
  EXPECT_EQ(same.data<float>(), grid.data<float>());
}
