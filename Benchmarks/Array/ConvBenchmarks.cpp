// Convolutions and the real FFT at speech-model sizes, against references
// measured in the same run: a full im2col buffer and one sgemm (conv1d), one
// sgemm and a col2im scatter (conv_transpose1d), and the transform as a
// product with the real DFT matrix (rfft). "vs_ref" = reference time / op time;
// "vs_sgemm" = op GFLOP/s / OpenBLAS sgemm GFLOP/s on matrices of the
// convolution's product shape, at the same thread count.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Array/conv.h"
#include "Platform/Array/fft.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best of three runs, in seconds.
double best_seconds(const std::function<void()>& fn) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// The library runs OpenBLAS single-threaded in tiles on its own pool; the
// references measure OpenBLAS on as many threads as the pool, then restore it.
struct BlasThreads {
  BlasThreads() { openblas_set_num_threads(int(platform::WorkerPool::shared().threadCount())); }
  ~BlasThreads() { openblas_set_num_threads(1); }
  BlasThreads(const BlasThreads&) = delete;
  BlasThreads& operator=(const BlasThreads&) = delete;
};

void report(benchmark::State& state, double flops, double ref_seconds) {
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ref_GFLOP/s"] = flops * 1e-9 / ref_seconds;
  // ref_seconds * iterations / elapsed = reference time / op time.
  state.counters["vs_ref"] = benchmark::Counter(ref_seconds, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::to_string(platform::WorkerPool::shared().threadCount()) + " threads");
}

// One sgemm C[M, N] = A[M, K] @ B[N, K]^T on filled matrices: best of three, in seconds.
double sgemm_seconds(int M, int N, int K) {
  std::vector<float> a(size_t(M) * K), b(size_t(N) * K), c(size_t(M) * N);
  for (size_t i = 0; i < a.size(); ++i) a[i] = float(int(i % 13) - 6) * 0.1f;
  for (size_t i = 0; i < b.size(); ++i) b[i] = float(int(i % 7) - 3) * 0.1f;
  BlasThreads threads;
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.f, a.data(), K, b.data(), K, 0.f, c.data(), N);
  return best_seconds([&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.f, a.data(), K, b.data(), K, 0.f, c.data(), N);
  });
}

void report_sgemm(benchmark::State& state, double sgemm_seconds) {
  state.counters["vs_sgemm"] = benchmark::Counter(sgemm_seconds, benchmark::Counter::kIsIterationInvariantRate);
}

// x [T, C], w [Cout, K, C]: cols [Tout, K * C] then y = cols @ w^T.
void im2col_conv1d(const float* x, const float* w, float* y, std::vector<float>& cols, int T, int C, int Cout, int K,
                   int pad, int dil, int Tout) {
  const int64_t row = int64_t(K) * C;
  for (int t = 0; t < Tout; ++t)
    for (int k = 0; k < K; ++k) {
      int it = t + dil * k - pad;
      float* dst = cols.data() + t * row + int64_t(k) * C;
      if (it < 0 || it >= T) std::memset(dst, 0, sizeof(float) * C);
      else std::memcpy(dst, x + int64_t(it) * C, sizeof(float) * C);
    }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, Tout, Cout, int(row), 1.f, cols.data(), int(row), w, int(row),
              0.f, y, Cout);
}

// Kokoro-like residual block convolution: 512 channels, kernel 7, 10k steps, "same" padding.
void Conv1d(benchmark::State& state) {
  const int T = 10000, C = 512, K = 7, dil = int(state.range(0)), pad = 3 * dil;
  mx::array x = mx::random::normal({1, T, C});
  mx::array w = mx::multiply(mx::random::normal({C, K, C}), mx::array(0.02f));
  std::vector<float> cols(size_t(T) * K * C), y(size_t(T) * C);
  benchmark::DoNotOptimize(mx::conv1d(x, w, 1, pad, dil).data<float>());  // warm scratch
  double ref = best_seconds([&] {
    BlasThreads threads;
    im2col_conv1d(x.data<float>(), w.data<float>(), y.data(), cols, T, C, C, K, pad, dil, T);
  });
  for (auto _ : state) {
    mx::array out = mx::conv1d(x, w, 1, pad, dil);
    benchmark::DoNotOptimize(out.data<float>());
  }
  report(state, 2.0 * T * C * double(K) * C, ref);
  report_sgemm(state, sgemm_seconds(T, C, K * C));
}
BENCHMARK(Conv1d)->ArgName("dilation")->Arg(1)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The generator's residual-block convolutions ("same" padding): channels,
// kernel, dilation and steps of its three stages, 10 s of audio at 24 kHz
// (the last stage runs at the sample rate over the harmonic source's length).
void Conv1dGenerator(benchmark::State& state) {
  const int C = int(state.range(0)), K = int(state.range(1)), dil = int(state.range(2)), T = int(state.range(3));
  const int pad = dil * (K - 1) / 2;
  mx::array x = mx::random::normal({1, T, C});
  mx::array w = mx::multiply(mx::random::normal({C, K, C}), mx::array(0.02f));
  benchmark::DoNotOptimize(mx::conv1d(x, w, 1, pad, dil).data<float>());
  for (auto _ : state) {
    mx::array out = mx::conv1d(x, w, 1, pad, dil);
    benchmark::DoNotOptimize(out.data<float>());
  }
  const double flops = 2.0 * T * C * double(K) * C;
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::to_string(platform::WorkerPool::shared().threadCount()) + " threads");
  report_sgemm(state, sgemm_seconds(T, C, K * C));
}
BENCHMARK(Conv1dGenerator)
    ->ArgNames({"C", "K", "dil", "T"})
    ->Args({256, 3, 1, 4000})
    ->Args({256, 11, 5, 4000})
    ->Args({128, 7, 3, 24000})
    ->Args({128, 11, 5, 24000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Depthwise, as in the upsampling blocks: 512 channels, kernel 7, 10k steps.
void Conv1dDepthwise(benchmark::State& state) {
  const int T = 10000, C = 512, K = 7, pad = 3;
  mx::array x = mx::random::normal({1, T, C});
  mx::array w = mx::random::normal({C, K, 1});
  double ref = best_seconds([&] {
    // Reference: the same sum as one multiply-add pass per tap over whole arrays.
    mx::array xp = mx::pad(x, {1}, mx::Shape{pad}, mx::Shape{pad});
    mx::array acc = mx::zeros({1, T, C});
    for (int k = 0; k < K; ++k)
      acc = mx::add(acc, mx::multiply(mx::slice(xp, {0, k, 0}, {1, k + T, C}),
                                      mx::reshape(mx::slice(w, {0, k, 0}, {C, k + 1, 1}), {C})));
    benchmark::DoNotOptimize(acc.data<float>());
  });
  for (auto _ : state) {
    mx::array out = mx::conv1d(x, w, 1, pad, 1, C);
    benchmark::DoNotOptimize(out.data<float>());
  }
  report(state, 2.0 * T * C * K, ref);
}
BENCHMARK(Conv1dDepthwise)->Unit(benchmark::kMillisecond)->UseRealTime();

// Upsampling by 10: 512 -> 256 channels, kernel 20, stride 10, padding 5, 1000 steps in.
void ConvTranspose1dUpsample(benchmark::State& state) {
  const int T = 1000, Cin = 512, Cout = 256, K = 20, S = 10, P = 5;
  const int Tout = (T - 1) * S - 2 * P + (K - 1) + 1;
  mx::array x = mx::random::normal({1, T, Cin});
  mx::array w = mx::multiply(mx::random::normal({Cout, K, Cin}), mx::array(0.02f));
  // Reference: z [T, K * Cout] = x @ w'^T with w' [K * Cout, Cin], then scatter-add the rows.
  mx::array wk = mx::contiguous(mx::reshape(mx::transpose(w, {1, 0, 2}), {K * Cout, Cin}));
  std::vector<float> z(size_t(T) * K * Cout), y(size_t(Tout) * Cout);
  double ref = best_seconds([&] {
    BlasThreads threads;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, K * Cout, Cin, 1.f, x.data<float>(), Cin,
                wk.data<float>(), Cin, 0.f, z.data(), K * Cout);
    std::fill(y.begin(), y.end(), 0.f);
    for (int t = 0; t < T; ++t)
      for (int k = 0; k < K; ++k) {
        int o = S * t + k - P;
        if (o < 0 || o >= Tout) continue;
        const float* src = z.data() + (size_t(t) * K + k) * Cout;
        float* dst = y.data() + size_t(o) * Cout;
        for (int c = 0; c < Cout; ++c) dst[c] += src[c];
      }
  });
  for (auto _ : state) {
    mx::array out = mx::conv_transpose1d(x, w, S, P);
    benchmark::DoNotOptimize(out.data<float>());
  }
  report(state, 2.0 * T * Cin * double(K) * Cout, ref);
  report_sgemm(state, sgemm_seconds(T, K * Cout, Cin));
}
BENCHMARK(ConvTranspose1dUpsample)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100k frames of 20 samples (an inverse-STFT-sized transform), against the
// product with the [20, 2 * 11] real DFT matrix.
void RfftFrames(benchmark::State& state) {
  const int F = 100000, N = 20, bins = N / 2 + 1;
  mx::array x = mx::random::normal({F, N});
  std::vector<float> dft(size_t(N) * 2 * bins), out(size_t(F) * 2 * bins);
  for (int j = 0; j < N; ++j)
    for (int k = 0; k < bins; ++k) {
      double a = -2 * M_PI * j * k / N;
      dft[size_t(j) * 2 * bins + 2 * k] = float(std::cos(a));
      dft[size_t(j) * 2 * bins + 2 * k + 1] = float(std::sin(a));
    }
  double ref = best_seconds([&] {
    BlasThreads threads;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, F, 2 * bins, N, 1.f, x.data<float>(), N, dft.data(),
                2 * bins, 0.f, out.data(), 2 * bins);
  });
  for (auto _ : state) {
    mx::array spec = mx::fft::rfft(x);
    benchmark::DoNotOptimize(spec.data<mx::complex64_t>());
  }
  // Conventional count for a real transform: 2.5 n log2 n per frame.
  report(state, 2.5 * N * std::log2(double(N)) * F, ref);
}
BENCHMARK(RfftFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
