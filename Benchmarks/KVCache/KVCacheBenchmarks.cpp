// Cache costs per decoded token: attention over float16 and 8/4-bit quantized
// caches at 1k and 4k context (against float16 at the same context), a
// single-token append between growth steps (against the append at 256), and
// the growth step itself (against the growth at 256).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "Benchmarks/Array/Timing.h"
#include "Libraries/OrvaneCommon/KVCache/AttentionWithCacheUpdate.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/KVCache/QuantizedKVCache.h"
#include "Platform/Array/fast.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace {


// Llama-style attention layer: 32 query heads over 8 key/value heads of 128.
constexpr int kQueryHeads = 32, kKVHeads = 8, kHeadDim = 128;
constexpr int kLayers = 4;  // caches used in turn so they come from memory

double threads() { return double(platform::WorkerPool::shared().threadCount()); }

mx::array randn(const mx::Shape& shape, mx::Dtype dtype) {
  return mx::astype(mx::random::normal(shape, mx::float32, 0.0, 1.0, mx::random::key(7)), dtype);
}

std::shared_ptr<orvane::KVCache> filledCache(int bits, int context) {
  const mx::array keys = randn({1, kKVHeads, context, kHeadDim}, mx::float16);
  const mx::array values = randn({1, kKVHeads, context, kHeadDim}, mx::float16);
  auto plain = std::make_shared<orvane::KVCacheSimple>();
  plain->update(keys, values);
  if (bits == 0) return plain;
  return plain->toQuantized(64, bits);
}

void appendOne(orvane::KVCache& cache, const mx::array& k) {
  if (auto* quantized = dynamic_cast<orvane::QuantizedKVCache*>(&cache))
    benchmark::DoNotOptimize(quantized->updateQuantized(k, k));
  else
    benchmark::DoNotOptimize(cache.update(k, k));
}

// One decode step per layer: store the token, attend over the context, then
// take the token back so the context stays the same.
double decodeStepSeconds(std::vector<std::shared_ptr<orvane::KVCache>>& layers, int runs) {
  const mx::array q = randn({1, kQueryHeads, 1, kHeadDim}, mx::float16);
  const mx::array k = randn({1, kKVHeads, 1, kHeadDim}, mx::float16);
  const auto none = orvane::ScaledDotProductAttentionMaskMode::none();
  size_t layer = 0;
  return bench::median_seconds(runs, [&] {
    auto& cache = layers[layer];
    benchmark::DoNotOptimize(orvane::attentionWithCacheUpdate(q, k, k, cache.get(), 0.088f, none));
    cache->trim(1);
    layer = (layer + 1) % layers.size();
  });
}

void DecodeAttention(benchmark::State& state) {
  const int bits = int(state.range(0)), context = int(state.range(1));
  auto makeLayers = [&](int b) {
    std::vector<std::shared_ptr<orvane::KVCache>> layers;
    for (int i = 0; i < kLayers; ++i) layers.push_back(filledCache(b, context));
    return layers;
  };
  auto layers = makeLayers(bits);
  const mx::array q = randn({1, kQueryHeads, 1, kHeadDim}, mx::float16);
  const mx::array k = randn({1, kKVHeads, 1, kHeadDim}, mx::float16);
  const auto none = orvane::ScaledDotProductAttentionMaskMode::none();
  size_t layer = 0;
  for (auto _ : state) {
    auto& cache = layers[layer];
    benchmark::DoNotOptimize(orvane::attentionWithCacheUpdate(q, k, k, cache.get(), 0.088f, none));
    cache->trim(1);
    layer = (layer + 1) % layers.size();
  }
  const double seconds = decodeStepSeconds(layers, 64);
  state.counters["us_per_step"] = seconds * 1e6;
  if (bits != 0) {
    auto reference = makeLayers(0);
    state.counters["x_f16"] = seconds / decodeStepSeconds(reference, 64);
  }
  state.counters["threads"] = threads();
}
BENCHMARK(DecodeAttention)
    ->ArgsProduct({{0, 8, 4}, {1024, 4096}})
    ->ArgNames({"bits", "context"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The attention alone over a quantized cache (no store), against float16
// fused attention over the same context: splits the step into its parts.
void QuantizedAttentionOnly(benchmark::State& state) {
  const int bits = int(state.range(0)), context = int(state.range(1));
  std::vector<std::shared_ptr<orvane::KVCache>> layers, plain;
  for (int i = 0; i < kLayers; ++i) {
    layers.push_back(filledCache(bits, context));
    plain.push_back(filledCache(0, context));
  }
  const mx::array q = randn({1, kQueryHeads, 1, kHeadDim}, mx::float16);
  const auto none = orvane::ScaledDotProductAttentionMaskMode::none();
  size_t layer = 0;
  auto attend = [&] {
    auto& cache = dynamic_cast<orvane::QuantizedKVCache&>(*layers[layer]);
    auto [k, v] = *cache.getQuantizedState();
    benchmark::DoNotOptimize(orvane::quantizedScaledDotProductAttention(q, k, v, 0.088f, none, cache.groupSize(),
                                                                        cache.bits(), cache.mode()));
    layer = (layer + 1) % layers.size();
  };
  auto fused = [&] {
    auto& cache = dynamic_cast<orvane::KVCacheSimple&>(*plain[layer]);
    benchmark::DoNotOptimize(mx::fast::scaled_dot_product_attention(q, *cache.keys(), *cache.values(), 0.088f));
    layer = (layer + 1) % layers.size();
  };
  for (auto _ : state) attend();
  const double seconds = bench::median_seconds(64, attend);
  state.counters["us_per_step"] = seconds * 1e6;
  state.counters["x_f16"] = seconds / bench::median_seconds(64, fused);
  state.counters["threads"] = threads();
}
BENCHMARK(QuantizedAttentionOnly)
    ->ArgsProduct({{8, 4}, {1024, 4096}})
    ->ArgNames({"bits", "context"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One token written into a buffer with room: the same cost whatever the
// context, and the buffer never moves (bits 0: float16, else quantized).
std::shared_ptr<orvane::KVCache> appendCache(int bits, int context) {
  auto cache = filledCache(bits, context);
  const mx::array k = randn({1, kKVHeads, 1, kHeadDim}, mx::float16);
  appendOne(*cache, k);  // grows once past the exact-sized conversion
  cache->trim(1);
  return cache;
}

const void* bufferOf(const orvane::KVCache& cache) {
  if (auto* plain = dynamic_cast<const orvane::KVCacheSimple*>(&cache)) return plain->keys()->buffer_ptr();
  return dynamic_cast<const orvane::QuantizedKVCache&>(cache).keys()->wq.buffer_ptr();
}

double appendSeconds(int bits, int context, bool& moved) {
  auto cache = appendCache(bits, context);
  const mx::array k = randn({1, kKVHeads, 1, kHeadDim}, mx::float16);
  const void* buffer = bufferOf(*cache);
  const double seconds = bench::median_seconds(2001, [&] {
    appendOne(*cache, k);
    cache->trim(1);
  });
  moved = bufferOf(*cache) != buffer;
  return seconds;
}

void AppendToken(benchmark::State& state) {
  const int bits = int(state.range(0)), context = int(state.range(1));
  auto cache = appendCache(bits, context);
  const mx::array k = randn({1, kKVHeads, 1, kHeadDim}, mx::float16);
  for (auto _ : state) {
    appendOne(*cache, k);
    cache->trim(1);
  }
  bool moved = false, referenceMoved = false;
  const double seconds = appendSeconds(bits, context, moved);
  state.counters["ns_per_token"] = seconds * 1e9;
  state.counters["x_at_256"] = seconds / appendSeconds(bits, 200, referenceMoved);
  state.counters["buffer_moved"] = double(moved || referenceMoved);
  state.counters["threads"] = threads();
}
// Contexts between growth steps: the buffers have room for the token.
BENCHMARK(AppendToken)
    ->ArgsProduct({{0, 8, 4}, {200, 1000, 4000}})
    ->ArgNames({"bits", "context"})
    ->Unit(benchmark::kNanosecond)
    ->UseRealTime();

// The update that finds the buffers full: one copy of the context into a
// buffer 256 positions longer.
double growthSeconds(int context) {
  const mx::array keys = randn({1, kKVHeads, context, kHeadDim}, mx::float16);
  const mx::array k = randn({1, kKVHeads, 1, kHeadDim}, mx::float16);
  return bench::median_seconds(31, [&] {
    orvane::KVCacheSimple cache;
    cache.setState({keys, keys});
    benchmark::DoNotOptimize(cache.update(k, k));
  });
}

void GrowthStep(benchmark::State& state) {
  const int context = int(state.range(0));
  const mx::array keys = randn({1, kKVHeads, context, kHeadDim}, mx::float16);
  const mx::array k = randn({1, kKVHeads, 1, kHeadDim}, mx::float16);
  for (auto _ : state) {
    orvane::KVCacheSimple cache;
    cache.setState({keys, keys});
    benchmark::DoNotOptimize(cache.update(k, k));
  }
  const double seconds = growthSeconds(context);
  state.counters["us_per_growth"] = seconds * 1e6;
  state.counters["x_at_256"] = seconds / growthSeconds(256);
  state.counters["threads"] = threads();
}
BENCHMARK(GrowthStep)->Arg(256)->Arg(1024)->Arg(4096)->ArgName("context")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
