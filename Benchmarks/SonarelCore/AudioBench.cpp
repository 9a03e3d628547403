// Resampling 10 s of speech-rate audio (24 kHz to 16 kHz) against a direct
// windowed-sinc evaluation with a sine per tap, and the log-mel spectrogram
// of 10 s at 16 kHz; counters give the ratio and the real-time factor.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "Platform/Array/array.h"
#include "Sources/SonarelCore/AudioUtils.h"
#include "Sources/SonarelCore/DSP.h"

namespace {

std::vector<float> speechLike(int rate, int seconds) {
  std::vector<float> s(static_cast<std::size_t>(rate) * seconds);
  for (std::size_t i = 0; i < s.size(); ++i) {
    double t = static_cast<double>(i) / rate;
    s[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1800 * t * (1 + 0.1 * std::sin(t))));
  }
  return s;
}

// The same filter shape (16 zero crossings, Blackman window, cutoff at the
// target's Nyquist rate) evaluated directly.
std::vector<float> directSinc(const std::vector<float>& in, int from, int to) {
  // The cutoff is to/from when downsampling and 1 otherwise. For 24 kHz to 16 kHz it is 2/3, so
  // half = ceil(24) = 24 and each output sums 48 taps.
  double cutoff = std::min(1.0, double(to) / from);
  int half = static_cast<int>(std::ceil(16 / cutoff));
  // The length rounds up: 240,000 × 16000 / 24000 = 160,000 output samples.
  std::size_t n = static_cast<std::size_t>(std::ceil(double(in.size()) * to / from));
  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Output k sits at input position 1.5k for this ratio, and taps past either end are skipped as
    // if the input were padded with zeros.
    double pos = double(k) * from / to;
    auto c = static_cast<long>(std::floor(pos));
    double acc = 0;
    for (long j = c - half + 1; j <= c + half; ++j) {
      if (j < 0 || j >= static_cast<long>(in.size())) continue;
      double u = (pos - j) * cutoff;
      double sinc = u == 0 ? 1 : std::sin(M_PI * u) / (M_PI * u);
      // x maps u = 0 to 0.5, the window's peak (0.42 + 0.5 + 0.08 = 1), and |u| = 16 to the
      // window's zero ends.
      double x = 0.5 + 0.5 * std::fabs(u) / 16;
      double w = std::fabs(u) >= 16 ? 0 : 0.42 - 0.5 * std::cos(2 * M_PI * x) + 0.08 * std::cos(4 * M_PI * x);
      acc += in[static_cast<std::size_t>(j)] * sinc * w;
    }
    // Scaling by cutoff keeps the gain at one for a constant input.
    out[k] = static_cast<float>(acc * cutoff);
  }
  return out;
}

void BM_Resample10s24kTo16k(benchmark::State& state) {
  auto in = speechLike(24000, 10);
  // The reference runs once, outside the timed loop, and that single wall time is the ratio's
  // denominator.
  auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(directSinc(in, 24000, 16000));
  double reference = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(sonarel::resampleAudio(in, 24000, 16000));
  double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
               static_cast<double>(state.iterations());
  // Below 1 means resampleAudio took less time per call than the direct evaluation.
  state.counters["x_direct_sinc"] = per / reference;
  // Seconds of audio per second of processing; above 1 is faster than real time.
  state.counters["realtime_factor"] = 10.0 / per;
}
BENCHMARK(BM_Resample10s24kTo16k)->Unit(benchmark::kMillisecond);

void BM_MelSpectrogram10s16k(benchmark::State& state) {
  auto in = speechLike(16000, 10);
  mx::array audio(in.data(), {static_cast<int>(in.size())}, mx::float32);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(sonarel::computeMelSpectrogram(audio, 16000, 400, 160, 80));
  double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
               static_cast<double>(state.iterations());
  state.counters["realtime_factor"] = 10.0 / per;
}
BENCHMARK(BM_MelSpectrogram10s16k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
