// Quantized products against their references measured in the same run:
// decode (one row of x) in GB/s of packed weights against a memory read
// probe at the same thread count, and prefill (M = 512) in GFLOP/s against
// OpenBLAS sgemm on the dequantized matrix. Weights are cycled through
// several copies so that they come from memory, as in a model's layer stack.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "Platform/Array/Cpu/CpuFeatures.h"
#include "Platform/Array/Cpu/Quant.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace {

using namespace mx::cpu;
using Clock = std::chrono::steady_clock;

platform::WorkerPool& pool() { return platform::WorkerPool::shared(); }

void fillRandom(void* dst, size_t bytes, uint64_t seed) {
  const size_t words = bytes / 8;
  uint64_t* p = static_cast<uint64_t*>(dst);
  pool().parallelFor(words, 1 << 16, [&](size_t b, size_t e) {
    uint64_t s = seed ^ (b * 0x9e3779b97f4a7c15ull) ^ 0x243f6a8885a308d3ull;
    for (size_t i = b; i < e; ++i) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      p[i] = s;
    }
  });
  std::memset(static_cast<uint8_t*>(dst) + words * 8, 0x5a, bytes - words * 8);
}

// bfloat16 patterns of values in [lo, hi).
void fillBf16(uint16_t* dst, size_t n, float lo, float hi, uint32_t seed) {
  uint32_t s = seed | 1;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    const float v = lo + (hi - lo) * float(s >> 8) / float(1 << 24);
    uint32_t u;
    std::memcpy(&u, &v, 4);
    dst[i] = uint16_t(u >> 16);
  }
}

// Best of three passes summing a 512 MiB buffer on every pool thread. Each
// product benchmark probes right before and after its own loop, so that
// both figures see the same machine (other work on it included).
double readBandwidthGBs() {
  static const size_t bytes = size_t(512) << 20, words = bytes / 8;
  static const std::unique_ptr<uint64_t[]> buffer = [] {
    std::unique_ptr<uint64_t[]> b(new uint64_t[words]);
    fillRandom(b.get(), bytes, 1);
    return b;
  }();
  std::atomic<uint64_t> sink{0};
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto t0 = Clock::now();
    pool().parallelFor(words, 1 << 18, [&](size_t b, size_t e) {
      const uint64_t* p = buffer.get();
      uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      for (size_t i = b; i + 4 <= e; i += 4) {
        a0 += p[i];
        a1 ^= p[i + 1];
        a2 += p[i + 2];
        a3 ^= p[i + 3];
      }
      sink.fetch_add(a0 + a1 + a2 + a3, std::memory_order_relaxed);
    });
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, double(bytes) / s / 1e9);
  }
  benchmark::DoNotOptimize(sink.load());
  return best;
}

void ReadBandwidth(benchmark::State& state) {
  double gbs = 0;
  for (auto _ : state) gbs = readBandwidthGBs();
  state.counters["GB/s"] = gbs;
  state.counters["threads"] = double(pool().threadCount());
}

// Buffers 64-byte aligned, as the array library allocates them.
template <class T>
struct Aligned {
  using value_type = T;
  Aligned() = default;
  template <class U>
  Aligned(const Aligned<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64))); }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(64)); }
  bool operator==(const Aligned&) const { return true; }
};

// Copies of one packed [N, K] weight with bfloat16 scales and biases.
struct WeightSet {
  size_t copies = 0, bytesPerCopy = 0;
  std::vector<std::vector<uint32_t, Aligned<uint32_t>>> packed;
  std::vector<std::vector<uint16_t>> scales, biases;
  QuantMatrix view(size_t i, size_t N, size_t K, int bits, int group) const {
    QuantMatrix w;
    w.packed = packed[i].data();
    w.scales = scales[i].data();
    w.biases = biases[i].data();
    w.scaleType = FloatType::bfloat16;
    w.bits = bits;
    w.groupSize = group;
    w.rows = N;
    w.cols = K;
    return w;
  }
};

WeightSet makeWeights(size_t N, size_t K, int bits, int group, size_t minTotalBytes) {
  WeightSet set;
  const size_t words = N * packedWordsPerRow(K, bits), groups = N * K / size_t(group);
  set.bytesPerCopy = words * 4 + groups * 4;
  set.copies = std::max<size_t>(1, (minTotalBytes + set.bytesPerCopy - 1) / set.bytesPerCopy);
  for (size_t c = 0; c < set.copies; ++c) {
    set.packed.emplace_back(words);
    fillRandom(set.packed.back().data(), words * 4, c + 7);
    set.scales.emplace_back(groups);
    set.biases.emplace_back(groups);
    fillBf16(set.scales.back().data(), groups, 0.001f, 0.01f, uint32_t(c) + 3);
    fillBf16(set.biases.back().data(), groups, -0.05f, 0.05f, uint32_t(c) + 5);
  }
  return set;
}

// Turns the VNNI kernels on or off for one benchmark.
struct VnniScope {
  bool before;
  explicit VnniScope(bool on) : before(setAvx512VnniActive(on)) {}
  ~VnniScope() { setAvx512VnniActive(before); }
};

// args: N, K, bits (group 64), vnni (0: the plain AVX-512 kernels, for comparison).
void DecodeMatvec(benchmark::State& state) {
  const size_t N = size_t(state.range(0)), K = size_t(state.range(1));
  const int bits = int(state.range(2)), group = 64;
  VnniScope vnni(state.range(3) != 0);
  const WeightSet set = makeWeights(N, K, bits, group, size_t(768) << 20);
  std::vector<float> x(K), out(N);
  for (size_t k = 0; k < K; ++k) x[k] = float(int(k % 17) - 8) * 0.125f;
  const double before = readBandwidthGBs();
  size_t i = 0, calls = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    const QuantMatrix w = set.view(i, N, K, bits, group);
    quantizedMatmul(x.data(), FloatType::float32, 1, K, K, w, true, out.data(), FloatType::float32);
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % set.copies;
    ++calls;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double gbs = double(set.bytesPerCopy) * double(calls) / s / 1e9;
  const double reference = 0.5 * (before + readBandwidthGBs());
  state.counters["GB/s"] = gbs;
  state.counters["read_GB/s"] = reference;
  state.counters["ratio"] = gbs / reference;
  state.counters["threads"] = double(pool().threadCount());
}

// The same product on one weight that stays in cache (args: N, K, bits,
// vnni): the decode rate the kernel computes at, which bounds the streaming figure.
void DecodeMatvecCached(benchmark::State& state) {
  const size_t N = size_t(state.range(0)), K = size_t(state.range(1));
  const int bits = int(state.range(2)), group = 64;
  VnniScope vnni(state.range(3) != 0);
  const WeightSet set = makeWeights(N, K, bits, group, 0);
  std::vector<float> x(K), out(N);
  for (size_t k = 0; k < K; ++k) x[k] = float(int(k % 17) - 8) * 0.125f;
  const QuantMatrix w = set.view(0, N, K, bits, group);
  size_t calls = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    quantizedMatmul(x.data(), FloatType::float32, 1, K, K, w, true, out.data(), FloatType::float32);
    benchmark::DoNotOptimize(out.data());
    ++calls;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  state.counters["GB/s"] = double(set.bytesPerCopy) * double(calls) / s / 1e9;
  state.counters["GB/s/thread"] = state.counters["GB/s"] / double(pool().threadCount());
  state.counters["threads"] = double(pool().threadCount());
}

// sgemm on the dequantized [N, K] matrix: out = x w^T, best of a few calls.
double sgemmGflops(size_t M, size_t N, size_t K, const float* x, const float* w) {
  std::vector<float> c(M * N);
  double best = 0;
  // On the pool's threads; the library keeps OpenBLAS single-threaded.
  openblas_set_num_threads(int(pool().threadCount()));
  for (int r = 0; r < 4; ++r) {
    const auto t0 = Clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(M), int(N), int(K), 1.0f, x, int(K), w,
                int(K), 0.0f, c.data(), int(N));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r > 0) best = std::max(best, 2.0 * double(M) * double(N) * double(K) / s / 1e9);
  }
  openblas_set_num_threads(1);
  return best;
}

// args: M, N, K, bits (group 64, bfloat16 scales).
void PrefillMatmul(benchmark::State& state) {
  const size_t M = size_t(state.range(0)), N = size_t(state.range(1)), K = size_t(state.range(2));
  const int bits = int(state.range(3)), group = 64;
  const WeightSet set = makeWeights(N, K, bits, group, 0);
  const QuantMatrix w = set.view(0, N, K, bits, group);
  std::vector<float> x(M * K), wd(N * K), out(M * N);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(int(i % 23) - 11) * 0.05f;
  dequantize(w, wd.data(), FloatType::float32);
  const double before = sgemmGflops(M, N, K, x.data(), wd.data());
  size_t calls = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    quantizedMatmul(x.data(), FloatType::float32, M, K, K, w, true, out.data(), FloatType::float32);
    benchmark::DoNotOptimize(out.data());
    ++calls;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double gflops = 2.0 * double(M) * double(N) * double(K) * double(calls) / s / 1e9;
  const double reference = 0.5 * (before + sgemmGflops(M, N, K, x.data(), wd.data()));
  state.counters["GFLOP/s"] = gflops;
  state.counters["sgemm_GFLOP/s"] = reference;
  state.counters["ratio"] = gflops / reference;
  state.counters["threads"] = double(pool().threadCount());
}

BENCHMARK(ReadBandwidth)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeMatvec)
    ->ArgNames({"N", "K", "bits", "vnni"})
    ->Args({4096, 4096, 4, 1})
    ->Args({4096, 4096, 4, 0})
    ->Args({4096, 4096, 8, 1})
    ->Args({4096, 4096, 8, 0})
    ->Args({151936, 1024, 4, 1})
    ->Args({151936, 1024, 4, 0})
    ->Args({151936, 1024, 8, 1})
    // A 0.5B model's layer matrices (hidden 896, FFN 4864), from memory as in its layer stack.
    ->Args({896, 896, 4, 1})
    ->Args({4864, 896, 4, 1})
    ->Args({896, 4864, 4, 1})
    ->Args({896, 896, 8, 1})
    ->Args({4864, 896, 8, 1})
    ->Args({896, 4864, 8, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(DecodeMatvecCached)
    ->ArgNames({"N", "K", "bits", "vnni"})
    ->Args({128, 4096, 4, 1})
    ->Args({128, 4096, 4, 0})
    ->Args({512, 1024, 4, 1})
    ->Args({512, 1024, 4, 0})
    ->Args({64, 4096, 8, 1})
    ->Args({64, 4096, 8, 0})
    ->Args({896, 896, 4, 1})
    ->Args({4864, 896, 4, 1})
    ->Args({896, 4864, 4, 1})
    ->Args({896, 896, 8, 1})
    ->Args({4864, 896, 8, 1})
    ->Args({896, 4864, 8, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(PrefillMatmul)
    ->ArgNames({"M", "N", "K", "bits"})
    ->Args({512, 4096, 4096, 4})
    ->Args({512, 4096, 4096, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Weak so that a main of another benchmark file in this binary takes precedence.
__attribute__((weak)) int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("isa", isaLevelName(activeIsaLevel()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
