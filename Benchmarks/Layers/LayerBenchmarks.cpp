// Shared model layers against references measured in the same run: the
// mixture-of-experts decode step (8 of 64 experts, 4-bit) in GB/s of expert
// weights read against the memory read probe, and gated delta prefill of 512
// tokens in both kernel forms against the array-op reference path.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "Benchmarks/Array/ReadBandwidth.h"
#include "Libraries/OrvaneCommon/Layers/GatedDelta.h"
#include "Libraries/OrvaneCommon/Layers/SwitchLayers.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace {

using namespace orvane;

double threads() { return double(platform::WorkerPool::shared().threadCount()); }

// Bytes of one expert's packed weights, scales and offsets over the three projections.
double expertBytes(const SwitchGLU& glu) {
  double bytes = 0;
  for (const auto* p : {&glu.gateProj, &glu.upProj, &glu.downProj}) {
    auto* q = dynamic_cast<const QuantizedSwitchLinear*>(p->get());
    bytes += double(q->weight().nbytes() + q->scales().nbytes() + (q->biases() ? q->biases()->nbytes() : 0));
  }
  return bytes / glu.numExperts();
}

// 64 experts of hidden 1024 over 2048 features, 4-bit affine, group 64, from bfloat16.
SwitchGLU& decodeLayer() {
  static SwitchGLU* glu = [] {
    const int D = 2048, H = 1024, E = 64;
    mx::random::seed(1);
    auto* g = new SwitchGLU(D, H, E);
    for (auto* p : {&g->gateProj, &g->upProj, &g->downProj}) {
      auto bf = std::make_shared<SwitchLinear>((*p)->inputDims(), (*p)->outputDims(), E,
                                               mx::astype((*p)->weight(), mx::bfloat16), std::nullopt);
      *p = std::make_shared<QuantizedSwitchLinear>(*bf, 64, 4);
    }
    g->freeze(true);
    return g;
  }();
  return *glu;
}

// Distinct experts per step, cycling through all 64.
std::vector<mx::array> decodeChoices(int k, int E) {
  std::vector<mx::array> choices;
  for (int s = 0; s < 64; ++s) {
    std::vector<uint32_t> idx(k);
    for (int j = 0; j < k; ++j) idx[j] = uint32_t((s * 29 + j * 8) % E);
    choices.push_back(mx::array(idx, {1, k}, mx::uint32));
  }
  return choices;
}

// One decode token: x [1, 2048] bfloat16, 8 experts of 64 (hidden 1024),
// 4-bit affine with group 64. 64 experts x 3 x ~1.1 MB exceed the caches, and
// the choice changes every step, so the weights come from memory.
void BM_MoEDecode4Bit(benchmark::State& state) {
  const int D = 2048, E = 64, k = 8;
  SwitchGLU& glu = decodeLayer();
  mx::array x = mx::astype(mx::random::normal({1, D}), mx::bfloat16);
  mx::array w = mx::astype(mx::full({1, k}, 1.0f / k), mx::bfloat16);
  std::vector<mx::array> choices = decodeChoices(k, E);
  const double probe = bench::read_bandwidth_gbs();
  size_t step = 0;
  for (auto _ : state) {
    mx::array y = glu.callAndWeightedReduce(x, choices[step++ % choices.size()], w);
    benchmark::DoNotOptimize(y.data<mx::bfloat16_t>());
  }
  const double bytes = expertBytes(glu) * k * double(state.iterations());
  state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
  state.counters["probe_GB/s"] = probe;
  state.counters["threads"] = threads();
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_MoEDecode4Bit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The three gathered quantized products alone on the same experts: the floor
// the layer's activation and reduction add to.
void BM_MoEDecode4BitProductsOnly(benchmark::State& state) {
  const int D = 2048, E = 64, k = 8;
  SwitchGLU& glu = decodeLayer();
  mx::array x = mx::astype(mx::random::normal({1, 1, 1, D}), mx::bfloat16);
  mx::array h = mx::astype(mx::random::normal({1, k, 1, glu.hiddenDims()}), mx::bfloat16);
  std::vector<mx::array> choices = decodeChoices(k, E);
  size_t step = 0;
  for (auto _ : state) {
    const mx::array& idx = choices[step++ % choices.size()];
    mx::array g = (*glu.gateProj)(x, idx), u = (*glu.upProj)(x, idx), d = (*glu.downProj)(h, idx);
    benchmark::DoNotOptimize(d.data<mx::bfloat16_t>());
  }
  const double bytes = expertBytes(glu) * k * double(state.iterations());
  state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
  state.counters["threads"] = threads();
}
BENCHMARK(BM_MoEDecode4BitProductsOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Qwen3-Next shapes: 16 key heads, 32 value heads, 128 x 128 state per head.
struct DeltaInputs {
  mx::array q, k, v, g, beta, state;
  explicit DeltaInputs(int T) {
    mx::random::seed(2);
    auto unit = [](mx::array a) { return mx::divide(a, mx::sqrt(mx::sum(mx::square(a), -1, true))); };
    q = unit(mx::random::normal({1, T, 16, 128}));
    k = unit(mx::random::normal({1, T, 16, 128}));
    v = mx::random::normal({1, T, 32, 128});
    g = mx::random::uniform(0.9, 1.0, {1, T, 32});
    beta = mx::random::uniform(0.0, 1.0, {1, T, 32});
    state = mx::zeros({1, 32, 128, 128});
  }
};

void setDeltaCounters(benchmark::State& state, int T) {
  // Multiply-adds of the recurrence: three passes over the state per token.
  const double macs = 3.0 * T * 32 * 128 * 128 * double(state.iterations());
  state.counters["GMAC/s"] = benchmark::Counter(macs / 1e9, benchmark::Counter::kIsRate);
  state.counters["tokens/s"] = benchmark::Counter(double(T) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["threads"] = threads();
}

void BM_GatedDeltaPrefill(benchmark::State& state) {
  const int T = int(state.range(0));
  const auto form = static_cast<GatedDeltaForm>(state.range(1));
  DeltaInputs in(T);
  for (auto _ : state) {
    GatedDeltaResult r = gatedDeltaKernel(in.q, in.k, in.v, in.g, in.beta, in.state, std::nullopt, form);
    benchmark::DoNotOptimize(r.y.data<float>());
  }
  setDeltaCounters(state, T);
}
BENCHMARK(BM_GatedDeltaPrefill)
    ->ArgNames({"T", "form"})
    ->Args({512, int(GatedDeltaForm::recurrent)})
    ->Args({512, int(GatedDeltaForm::chunked)})
    ->Args({1, int(GatedDeltaForm::recurrent)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The array-op reference path (16-step custom functions) on the same input.
void BM_GatedDeltaPrefillReference(benchmark::State& state) {
  const int T = int(state.range(0));
  DeltaInputs in(T);
  for (auto _ : state) {
    GatedDeltaResult r = gatedDeltaOps(in.q, in.k, in.v, in.g, in.beta, in.state);
    benchmark::DoNotOptimize(r.y.data<float>());
  }
  setDeltaCounters(state, T);
}
BENCHMARK(BM_GatedDeltaPrefillReference)->ArgNames({"T"})->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
