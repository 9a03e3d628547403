#include "Platform/Audio/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

std::vector<float> sine(std::size_t count, double hertz, double rate, double amplitude = 0.5) {
  std::vector<float> out(count);
  for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<float>(amplitude * std::sin(2 * M_PI * hertz * k / rate));
  return out;
}

// Double-precision windowed sinc, every tap evaluated: output k at input
// position k * source / target, taps base - halfWidth + 1 .. base + halfWidth
// scaled to sum to 1, silence outside the input.
std::vector<double> reference(const std::vector<float>& in, double source, double target) {
  const double cutoff = target < source ? target / source : 1.0;
  const auto half = static_cast<long>(std::ceil(16 / cutoff));
  auto kernel = [](double u) {
    u = std::fabs(u);
    if (u >= 16) return 0.0;
    const double sinc = u < 1e-12 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
    const double x = M_PI * u / 16;
    return sinc * (0.42 + 0.5 * std::cos(x) + 0.08 * std::cos(2 * x));
  };
  const auto frames = static_cast<std::size_t>(std::ceil(static_cast<long double>(in.size()) * target / source - 1e-9L));
  std::vector<double> out(frames);
  for (std::size_t k = 0; k < frames; ++k) {
    const long double t = static_cast<long double>(k) * source / target;
    const auto base = static_cast<long>(std::floor(t));
    const double frac = static_cast<double>(t - base);
    double sum = 0, total = 0;
    for (long o = 1 - half; o <= half; ++o) {
      const double w = kernel((frac - o) * cutoff);
      total += w;
      const long j = base + o;
      if (j >= 0 && j < static_cast<long>(in.size())) sum += w * in[static_cast<std::size_t>(j)];
    }
    out[k] = sum / total;
  }
  return out;
}

std::vector<float> run(const std::vector<float>& in, double source, double target, int channels, std::size_t piece) {
  platform::Resampler resampler(source, target, channels);
  std::vector<float> out;
  const std::size_t frames = in.size() / channels;
  for (std::size_t at = 0; at < frames; at += piece) {
    resampler.push(in.data() + at * channels, std::min(piece, frames - at), out);
  }
  resampler.finish(out);
  EXPECT_EQ(out.size() / channels, resampler.outputFrames(frames));
  return out;
}

}  // namespace

// Every way of caching the weights against the double reference, edges included.
TEST(Resampler, MatchesADoublePrecisionReference) {
  struct Case {
    double source, target;
    double tolerance;
  };
  const Case cases[] = {
      {24000, 16000, 5e-7},    // whole-number rates, one row per phase
      {16000, 48000, 5e-7},    // upsampling
      {44100, 16000, 5e-7},    // 160 phases
      {22050, 30123.5, 3e-6},  // a fraction: interpolated rows
      {48000, 47999, 3e-6},    // 47999 phases, too many to cache: interpolated rows
      {96000, 300, 3e-6},      // downsampling by 320: weights from the kernel table
  };
  for (const Case& c : cases) {
    std::vector<float> in = sine(static_cast<std::size_t>(c.source / 5), 0.05 * std::min(c.source, c.target), c.source);
    const std::vector<float> burst = sine(in.size(), 0.31 * std::min(c.source, c.target), c.source, 0.3);
    for (std::size_t k = 0; k < in.size(); ++k) in[k] += burst[k];
    const std::vector<double> expected = reference(in, c.source, c.target);
    const std::vector<float> got = platform::resample(in.data(), in.size(), c.source, c.target);
    ASSERT_EQ(got.size(), expected.size()) << c.source << "->" << c.target;
    double worst = 0;
    for (std::size_t k = 0; k < got.size(); ++k) worst = std::max(worst, std::fabs(got[k] - expected[k]));
    EXPECT_LT(worst, c.tolerance) << c.source << "->" << c.target;
  }
}

TEST(Resampler, ChunkingAndChannelsDoNotChangeTheResult) {
  // Eight tones, one per channel; a stream of C channels carries the first C.
  std::vector<std::vector<float>> tones;
  for (int c = 0; c < 8; ++c) tones.push_back(sine(3001, 700 + 400 * c, 22050, 0.5 - 0.05 * c));
  // Cached phases, a rate with a fraction, downsampling, weights from the table.
  for (double target : {48000.0, 16000.0, 30123.5, 50.0}) {
    std::vector<std::vector<float>> mono;
    for (const auto& tone : tones) mono.push_back(run(tone, 22050, target, 1, 500));
    for (int channels : {2, 3, 4, 6, 8}) {
      std::vector<float> frames(3001 * channels);
      for (std::size_t k = 0; k < 3001; ++k) {
        for (int c = 0; c < channels; ++c) frames[k * channels + c] = tones[c][k];
      }
      const std::vector<float> whole = run(frames, 22050, target, channels, 3001);
      EXPECT_EQ(run(frames, 22050, target, channels, 1), whole) << target << " " << channels;
      EXPECT_EQ(run(frames, 22050, target, channels, 97), whole) << target << " " << channels;
      ASSERT_EQ(whole.size(), channels * mono[0].size());
      for (std::size_t k = 0; k < mono[0].size(); ++k) {
        // Mono sums in eight lanes, several channels in four: float rounding apart.
        for (int c = 0; c < channels; ++c) ASSERT_NEAR(whole[k * channels + c], mono[c][k], 1e-6) << target << " " << c;
      }
    }
    if (target < 1000) continue;
    // The interior follows the tone at the new rate.
    const std::vector<float> expected = sine(mono[0].size(), 700, target);
    for (std::size_t k = 100; k + 100 < mono[0].size(); ++k) ASSERT_NEAR(mono[0][k], expected[k], 2e-3) << target << " " << k;
  }
}

TEST(Resampler, KeepsTheBandAndRemovesWhatLiesAboveIt) {
  // 44.1 kHz to 16 kHz: 440 Hz kept, 12 kHz (above the new Nyquist rate) gone.
  std::vector<float> mixed = sine(44100, 440, 44100, 0.4);
  const std::vector<float> high = sine(44100, 12000, 44100, 0.4);
  for (std::size_t k = 0; k < mixed.size(); ++k) mixed[k] += high[k];
  const std::vector<float> down = platform::resample(mixed.data(), mixed.size(), 44100, 16000);
  ASSERT_EQ(down.size(), 16000u);
  const std::vector<float> low = sine(16000, 440, 16000, 0.4);
  double error = 0, power = 0;
  for (std::size_t k = 100; k + 100 < down.size(); ++k) {
    error += (down[k] - low[k]) * (down[k] - low[k]);
    power += low[k] * low[k];
  }
  EXPECT_LT(error / power, 1e-8);  // under -80 dB

  // Extreme downsampling keeps unity gain at DC.
  const std::vector<float> dc(192000 * 3, 0.5f);
  const std::vector<float> slow = platform::resample(dc.data(), dc.size(), 192000, 100);
  ASSERT_EQ(slow.size(), 300u);
  for (std::size_t k = 110; k < 190; ++k) ASSERT_NEAR(slow[k], 0.5f, 1e-5f) << k;
}

TEST(Resampler, LengthsResetAndLimits) {
  struct Case {
    double source, target;
    std::uint64_t in, out;
  };
  const Case cases[] = {
      {24000, 16000, 1000, 667},
      {16000, 24000, 1000, 1500},
      {44100, 16000, 1000, 363},
      {22050, 30123.5, 22050, 30124},
      {1e6, 4e9, std::uint64_t(1) << 40, (std::uint64_t(1) << 40) * 4000},
      {1, 4e9, std::uint64_t(1) << 40, std::numeric_limits<std::uint64_t>::max()},  // past 64 bits: saturates
  };
  for (const Case& c : cases) EXPECT_EQ(platform::Resampler(c.source, c.target).outputFrames(c.in), c.out);

  // reset() after finish() starts a new stream; pushes after finish() are ignored.
  const std::vector<float> in = sine(900, 300, 24000);
  platform::Resampler r(24000, 16000);
  std::vector<float> first, second;
  r.push(in.data(), in.size(), first);
  r.finish(first);
  r.push(in.data(), in.size(), first);
  EXPECT_EQ(first.size(), 600u);
  r.reset();
  r.push(in.data(), in.size(), second);
  r.finish(second);
  EXPECT_EQ(second, first);

  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (double bad : {0.0, 0.5, -8000.0, nan, inf, 4.1e9}) {
    EXPECT_THROW(platform::Resampler(bad, 16000), std::invalid_argument) << bad;
    EXPECT_THROW(platform::Resampler(16000, bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(platform::Resampler(16000, 8000, 0), std::invalid_argument);

  // The widest downsampling holds only the input it was given and reads only those taps.
  const std::vector<float> shortInput(5000, 0.25f);
  const std::vector<float> one = platform::resample(shortInput.data(), shortInput.size(), 4e9, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(std::isfinite(one[0]));
}
