// Fused ops: attention decode as streamed bytes against the read bandwidth
// of the same run, prefill against the same attention composed from ops,
// norms and rope as bandwidth.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "Benchmarks/Array/ReadBandwidth.h"
#include "Benchmarks/Array/Timing.h"
#include "Platform/Array/fast.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace {

using Mask = mx::fast::ScaledDotProductAttentionMaskMode;

size_t threads() { return platform::WorkerPool::shared().threadCount(); }


mx::array randn(const mx::Shape& shape, mx::Dtype t) { return mx::astype(mx::random::normal(shape), t); }

void bandwidth_counters(benchmark::State& state, double bytes, double seconds) {
  const double gbs = bytes / seconds / 1e9;
  state.counters["GB/s"] = gbs;
  state.counters["x_read_bw"] = gbs / bench::read_bandwidth_gbs();
  state.counters["threads"] = double(threads());
}

// One decode step at 4096 context (32 query heads over 8 key heads, D 128):
// eight caches in turn, like eight layers, so they come from memory, not cache.
void SdpaDecode4096(benchmark::State& state) {
  const mx::Dtype t = state.range(0) == 1 ? mx::bfloat16 : state.range(0) == 2 ? mx::float16 : mx::float32;
  const int S = 4096, Hkv = 8, Hq = 32, D = 128, layers = 8;
  std::vector<mx::array> ks, vs;
  for (int i = 0; i < layers; ++i) {
    ks.push_back(randn({1, Hkv, S, D}, t));
    vs.push_back(randn({1, Hkv, S, D}, t));
  }
  mx::array q = randn({1, Hq, 1, D}, mx::float32);
  bench::read_bandwidth_gbs();
  int layer = 0;
  auto step = [&] {
    benchmark::DoNotOptimize(mx::fast::scaled_dot_product_attention(q, ks[layer], vs[layer], 0.088f));
    layer = (layer + 1) % layers;
  };
  for (auto _ : state) step();
  const double bytes = 2.0 * Hkv * S * D * t.size();
  bandwidth_counters(state, bytes, bench::median_seconds(64, step));
}
// Argument: the cache type, 0 float32, 1 bfloat16, 2 float16.
BENCHMARK(SdpaDecode4096)->Arg(0)->Arg(1)->Arg(2)->ArgName("kv")->Unit(benchmark::kMicrosecond)->UseRealTime();

// One key head of 1024 cached positions that stays in cache (4 query heads,
// D 128): the rate the decode kernels compute at, per thread, which bounds
// the streaming figure above.
void SdpaDecodeCached(benchmark::State& state) {
  const mx::Dtype t = state.range(0) == 1 ? mx::bfloat16 : state.range(0) == 2 ? mx::float16 : mx::float32;
  const int S = 1024, Hkv = 1, Hq = 4, D = 128;
  mx::array k = randn({1, Hkv, S, D}, t), v = randn({1, Hkv, S, D}, t);
  mx::array q = randn({1, Hq, 1, D}, mx::float32);
  auto step = [&] { benchmark::DoNotOptimize(mx::fast::scaled_dot_product_attention(q, k, v, 0.088f)); };
  for (auto _ : state) step();
  const double gbs = 2.0 * Hkv * S * D * t.size() / bench::median_seconds(256, step) / 1e9;
  state.counters["GB/s"] = gbs;
  state.counters["GB/s/thread"] = gbs / double(threads());
  state.counters["threads"] = double(threads());
}
BENCHMARK(SdpaDecodeCached)->Arg(0)->Arg(1)->Arg(2)->ArgName("kv")->Unit(benchmark::kMicrosecond)->UseRealTime();

// Causal prefill of 512 queries over 512 keys, against the composed path
// (OpenBLAS products and a float32 softmax over the whole score matrix).
void SdpaPrefill512(benchmark::State& state) {
  const int L = 512, Hkv = 8, Hq = 32, D = 128;
  mx::array q = randn({1, Hq, L, D}, mx::float32);
  mx::array k = randn({1, Hkv, L, D}, mx::float32), v = randn({1, Hkv, L, D}, mx::float32);
  const float scale = 0.088f;
  auto fused = [&] { benchmark::DoNotOptimize(mx::fast::scaled_dot_product_attention(q, k, v, scale, Mask::causal())); };
  auto composed = [&] {
    mx::array q5 = mx::reshape(mx::multiply(q, mx::array(scale)), {1, Hkv, Hq / Hkv, L, D});
    mx::array s = mx::reshape(mx::matmul(q5, mx::swapaxes(mx::expand_dims(k, 2), -1, -2)), {1, Hq, L, L});
    s = mx::add(s, mx::fast::create_additive_causal_mask(L));
    mx::array p = mx::reshape(mx::softmax(s, -1, true), {1, Hkv, Hq / Hkv, L, L});
    benchmark::DoNotOptimize(mx::matmul(p, mx::expand_dims(v, 2)));
  };
  for (auto _ : state) fused();
  const double tf = bench::median_seconds(9, fused), tc = bench::median_seconds(9, composed);
  // Causal: about half of the 4 L S D flops per head.
  state.counters["GFLOP/s"] = 2.0 * Hq * double(L) * L * D / tf / 1e9;
  state.counters["x_composed"] = tc / tf;
  state.counters["threads"] = double(threads());
}
BENCHMARK(SdpaPrefill512)->Unit(benchmark::kMillisecond)->UseRealTime();

// rms_norm over 512 rows of 4096 bfloat16 values: bytes read and written.
void RmsNorm(benchmark::State& state) {
  std::vector<mx::array> xs;
  for (int i = 0; i < 8; ++i) xs.push_back(randn({512, 4096}, mx::bfloat16));
  mx::array w = randn({4096}, mx::bfloat16);
  bench::read_bandwidth_gbs();
  int i = 0;
  auto step = [&] {
    benchmark::DoNotOptimize(mx::fast::rms_norm(xs[i], w, 1e-5f));
    i = (i + 1) % 8;
  };
  for (auto _ : state) step();
  bandwidth_counters(state, 2.0 * 512 * 4096 * 2, bench::median_seconds(32, step));
}
BENCHMARK(RmsNorm)->Unit(benchmark::kMicrosecond)->UseRealTime();

// rope over [1, 32, 512, 128] bfloat16 queries as a [B, L, H, D] transposed view.
void Rope(benchmark::State& state) {
  std::vector<mx::array> xs;
  for (int i = 0; i < 8; ++i) xs.push_back(mx::swapaxes(randn({1, 512, 32, 128}, mx::bfloat16), 1, 2));
  bench::read_bandwidth_gbs();
  int i = 0;
  auto step = [&] {
    benchmark::DoNotOptimize(mx::fast::rope(xs[i], 128, false, 10000.0f, 1.0f, 100));
    i = (i + 1) % 8;
  };
  for (auto _ : state) step();
  bandwidth_counters(state, 2.0 * 512 * 32 * 128 * 2, bench::median_seconds(32, step));
}
BENCHMARK(Rope)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
