// Core array op throughput against the machine's read bandwidth and against
// OpenBLAS called directly, measured in the same run on the shared pool.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "Platform/Array/activations.h"
#include "Platform/Array/ops.h"
#include "Platform/Concurrency/WorkerPool.h"
#include "Benchmarks/Array/ReadBandwidth.h"
#include "Benchmarks/Array/Timing.h"

namespace {

using bench::read_bandwidth_gbs;


// Thread count of the shared worker pool, reported beside every result so that figures from
// machines or runs with different pool sizes can be told apart.
size_t threads() { return platform::WorkerPool::shared().threadCount(); }


// Runs once (Iterations(1)) and reports the probe's GB/s; the later benchmarks divide their own
// rates by this same probe to get x_read_bw.
void ReadBandwidthProbe(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_bandwidth_gbs());
  state.counters["GB/s"] = read_bandwidth_gbs();
  state.counters["threads"] = double(threads());
}
BENCHMARK(ReadBandwidthProbe)->Iterations(1)->Unit(benchmark::kMillisecond);

// kElements / 4096 is also 4096, so the two-dimensional benchmarks below use a square [4096, 4096]
// float32 matrix.
constexpr int kElements = 16 << 20;  // 64 MiB of float32

// kIsRate makes the library divide the summed bytes by elapsed time, giving GB/s: for Add, 3 *
// 16,777,216 * 4 = 201,326,592 bytes per iteration, so 10 ms per iteration reads as about 20 GB/s.
void report_bandwidth(benchmark::State& state, double bytes_per_iter) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes_per_iter * state.iterations()));
  state.counters["GB/s"] = benchmark::Counter(bytes_per_iter * state.iterations() / 1e9, benchmark::Counter::kIsRate);
  state.counters["threads"] = double(threads());
}

// Rate from a separately timed pass; x_read_bw of 1.0 means the op moves bytes as fast as the
// probe reads memory.
void finish_ratio(benchmark::State& state, double bytes, double seconds) {
  double gbs = bytes / seconds / 1e9;
  state.counters["median_GB/s"] = gbs;
  state.counters["x_read_bw"] = gbs / read_bandwidth_gbs();
}

void Add(benchmark::State& state) {
  mx::array a = mx::full({kElements}, 1.5f), b = mx::full({kElements}, 2.5f);
  // Calls the probe before the timed loop, so its own cost is paid outside the measured
  // iterations.
  read_bandwidth_gbs();
  for (auto _ : state) benchmark::DoNotOptimize(mx::add(a, b).data<float>());
  // Counts two inputs read and one output written, 4 bytes each.
  report_bandwidth(state, 3.0 * kElements * 4);
  finish_ratio(state, 3.0 * kElements * 4, bench::median_seconds(7, [&] { benchmark::DoNotOptimize(mx::add(a, b)); }));
}
BENCHMARK(Add)->Unit(benchmark::kMillisecond)->UseRealTime();

void Multiply(benchmark::State& state) {
  mx::array a = mx::full({kElements}, 1.5f), b = mx::full({kElements}, 2.5f);
  read_bandwidth_gbs();
  for (auto _ : state) benchmark::DoNotOptimize(mx::multiply(a, b).data<float>());
  report_bandwidth(state, 3.0 * kElements * 4);
  finish_ratio(state, 3.0 * kElements * 4, bench::median_seconds(7, [&] { benchmark::DoNotOptimize(mx::multiply(a, b)); }));
}
BENCHMARK(Multiply)->Unit(benchmark::kMillisecond)->UseRealTime();

void MultiplyBf16(benchmark::State& state) {
  mx::array a = mx::full({kElements}, 1.5f, mx::bfloat16), b = mx::full({kElements}, 2.5f, mx::bfloat16);
  read_bandwidth_gbs();
  // Half-precision elements are 2 bytes, so this counts half the bytes of the float32 Multiply: 3
  // * 16,777,216 * 2 = 100,663,296 per iteration.
  for (auto _ : state) benchmark::DoNotOptimize(mx::multiply(a, b).data<void>());
  report_bandwidth(state, 3.0 * kElements * 2);
  finish_ratio(state, 3.0 * kElements * 2, bench::median_seconds(7, [&] { benchmark::DoNotOptimize(mx::multiply(a, b)); }));
}
BENCHMARK(MultiplyBf16)->Unit(benchmark::kMillisecond)->UseRealTime();

void MultiplyF16(benchmark::State& state) {
  mx::array a = mx::full({kElements}, 1.5f, mx::float16), b = mx::full({kElements}, 2.5f, mx::float16);
  read_bandwidth_gbs();
  for (auto _ : state) benchmark::DoNotOptimize(mx::multiply(a, b).data<void>());
  report_bandwidth(state, 3.0 * kElements * 2);
  finish_ratio(state, 3.0 * kElements * 2, bench::median_seconds(7, [&] { benchmark::DoNotOptimize(mx::multiply(a, b)); }));
}
BENCHMARK(MultiplyF16)->Unit(benchmark::kMillisecond)->UseRealTime();

// A unary op with a transcendental function: elements per second of the
// half types against float32 in the same run.
void Silu(benchmark::State& state) {
  // Argument 1 selects bfloat16, 2 float16, and anything else float32.
  const mx::Dtype t = state.range(0) == 1 ? mx::bfloat16 : state.range(0) == 2 ? mx::float16 : mx::float32;
  // 4,194,304 elements with values from 0 up to about 4.19 (index * 1e-6), cast to the tested
  // type; f holds the same values in float32 so both timings see identical inputs.
  mx::array a = mx::astype(mx::multiply(mx::astype(mx::arange(kElements / 4), mx::float32), mx::array(1e-6f)), t);
  mx::array f = mx::astype(a, mx::float32);
  for (auto _ : state) benchmark::DoNotOptimize(mx::silu(a).data<void>());
  const double ts = bench::median_seconds(5, [&] { benchmark::DoNotOptimize(mx::silu(a)); });
  const double tf = bench::median_seconds(5, [&] { benchmark::DoNotOptimize(mx::silu(f)); });
  state.counters["Gelem/s"] = double(kElements / 4) / ts / 1e9;
  // Float32 time over tested-type time: above 1 means the tested type runs faster than float32.
  state.counters["x_float32"] = tf / ts;
  state.counters["threads"] = double(threads());
}
// Argument: 0 float32, 1 bfloat16, 2 float16.
BENCHMARK(Silu)->Arg(0)->Arg(1)->Arg(2)->ArgName("type")->Unit(benchmark::kMillisecond)->UseRealTime();

void Softmax(benchmark::State& state) {
  // Values scaled by 1e-6 keep the softmax inputs small, between 0 and about 16.8, over 4096 rows
  // of 4096.
  mx::array a = mx::reshape(mx::astype(mx::arange(kElements), mx::float32), {4096, kElements / 4096});
  a = mx::multiply(a, mx::array(1e-6f));
  read_bandwidth_gbs();
  for (auto _ : state) benchmark::DoNotOptimize(mx::softmax(a, -1).data<float>());
  // Softmax reads and writes every element, hence two passes of 4 bytes.
  report_bandwidth(state, 2.0 * kElements * 4);
  finish_ratio(state, 2.0 * kElements * 4, bench::median_seconds(7, [&] { benchmark::DoNotOptimize(mx::softmax(a, -1)); }));
}
BENCHMARK(Softmax)->Unit(benchmark::kMillisecond)->UseRealTime();

void SumRows(benchmark::State& state) {
  mx::array a = mx::full({4096, kElements / 4096}, 0.5f);
  read_bandwidth_gbs();
  // Reduces along the contiguous last axis; only the input read is counted, the 4096-float output
  // being negligible.
  for (auto _ : state) benchmark::DoNotOptimize(mx::sum(a, -1).data<float>());
  report_bandwidth(state, 1.0 * kElements * 4);
  finish_ratio(state, 1.0 * kElements * 4, bench::median_seconds(7, [&] { benchmark::DoNotOptimize(mx::sum(a, -1)); }));
}
BENCHMARK(SumRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void SumColumns(benchmark::State& state) {
  mx::array a = mx::full({4096, kElements / 4096}, 0.5f);
  read_bandwidth_gbs();
  // Reduces across rows, so each output accumulates values 4096 floats apart, against SumRows on
  // the same data.
  for (auto _ : state) benchmark::DoNotOptimize(mx::sum(a, 0).data<float>());
  report_bandwidth(state, 1.0 * kElements * 4);
  finish_ratio(state, 1.0 * kElements * 4, bench::median_seconds(7, [&] { benchmark::DoNotOptimize(mx::sum(a, 0)); }));
}
BENCHMARK(SumColumns)->Unit(benchmark::kMillisecond)->UseRealTime();

// Per-op overhead: the whole cost of a 64-element add (allocation included).
void SmallAdd(benchmark::State& state) {
  mx::array a = mx::ones({64}), b = mx::ones({64});
  for (auto _ : state) benchmark::DoNotOptimize(mx::add(a, b).data<float>());
}
BENCHMARK(SmallAdd);

void SmallAddScalar(benchmark::State& state) {
  mx::array a = mx::ones({64}, mx::bfloat16);
  // Multiplies a bfloat16 array by a float scalar, timing the scalar path's per-op cost.
  for (auto _ : state) benchmark::DoNotOptimize(mx::multiply(a, 0.5f).data<void>());
}
BENCHMARK(SmallAddScalar);

// Our matmul against cblas_sgemm/sgemv on the same buffers (median of 5 each).
void Matmul(benchmark::State& state) {
  int M = static_cast<int>(state.range(0)), N = static_cast<int>(state.range(1)), K = static_cast<int>(state.range(2));
  mx::array a = mx::full({M, K}, 0.01f), w = mx::full({N, K}, 0.02f);
  // wt is the [K, N] transpose of w, so a @ wt gives [M, N]; the BLAS reference reads w's [N, K]
  // buffer directly.
  mx::array wt = mx::transpose(w);  // a linear layer's weight, stored [N, K]
  mx::matmul(a, wt);                // warm up
  std::vector<float> c(static_cast<size_t>(M) * N);
  auto direct = [&] {
    // With one row, the product is a matrix-vector product: y[N] = w[N, K] x a[K].
    if (M == 1) {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, N, K, 1.0f, w.data<float>(), K, a.data<float>(), 1, 0.0f, c.data(), 1);
    } else {
      // CblasTrans on B computes C[M, N] = A[M, K] x W[N, K]^T with leading dimension K for both
      // inputs.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.0f, a.data<float>(), K, w.data<float>(), K,
                  0.0f, c.data(), N);
    }
  };
  for (auto _ : state) benchmark::DoNotOptimize(mx::matmul(a, wt).data<float>());
  // Interleave the two so that neither gets a warmer machine.
  std::vector<double> ours, blas;
  // Five single timings of each, alternated; after sorting, index 2 is the median of five.
  for (int i = 0; i < 5; ++i) {
    // The library keeps OpenBLAS single-threaded; the reference gets the pool's threads.
    openblas_set_num_threads(int(threads()));
    blas.push_back(bench::median_seconds(1, direct));
    // Set back to one thread before timing the library's matmul, so it runs under its usual
    // OpenBLAS setting.
    openblas_set_num_threads(1);
    ours.push_back(bench::median_seconds(1, [&] { benchmark::DoNotOptimize(mx::matmul(a, wt)); }));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(blas.begin(), blas.end());
  // Two flops per multiply-add: 2 * 512 * 4096 * 4096 is about 17.2 GFLOP, and about 33.6 MFLOP
  // when M is 1.
  double flops = 2.0 * M * N * K;
  state.counters["GFLOP/s"] = flops / ours[2] / 1e9;
  state.counters["blas_GFLOP/s"] = flops / blas[2] / 1e9;
  // BLAS median over ours: above 1 means the library's matmul is faster than the direct call.
  state.counters["x_blas"] = blas[2] / ours[2];
  state.counters["threads"] = double(threads());
}
// One prefill-sized product with 512 rows and one single-row decode product, both against a 4096 x
// 4096 weight.
BENCHMARK(Matmul)->ArgNames({"M", "N", "K"})->Args({512, 4096, 4096})->Args({1, 4096, 4096})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Weak so that a main of another benchmark file in this binary takes precedence.
__attribute__((weak)) int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Returns 1 if any command-line argument is left that the library does not recognise.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
