// Random Qwen-shaped text models in the Qwen 3 layout, built in memory at
// 4-bit (group 64) and 8-bit affine with bfloat16 scales: a 0.5B-parameter one
// (24 layers, hidden 896, 14 heads over 2 key/value heads, head width 64,
// feed-forward 4864, vocabulary 151,936, tied head) and one of Qwen3-0.6B's
// shape (28 layers, hidden 1024, 16 heads over 8, head width 128, feed-forward
// 3072, tied head). Prefill of a 512-token prompt (head on the last position
// only) against the float32 sgemm time of the same shapes, and decode at
// contexts 128 and 2048 against the memory read bound: the bytes one token
// reads (every weight, the KV cache so far) over the measured read bandwidth.
//
// The thread count is the process's (BURNIX_THREADS); scripts/run-benchmarks
// runs this binary at 2 threads and at all threads.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Benchmarks/Array/ReadBandwidth.h"
#include "Benchmarks/Array/Timing.h"
#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/KVCache.h"
#include "Libraries/OrvaneLLM/Models/DecoderPattern.h"
#include "Libraries/OrvaneLLM/Models/Qwen3.h"
#include "Platform/Array/nn/embedding.h"
#include "Platform/Array/nn/quantize.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/transforms.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace {

using namespace orvane;

struct ModelShape {
  const char* name;
  int layers, hidden, heads, kvHeads, headDim, ffn, vocab;

  std::string config() const {
    return "{\"model_type\": \"qwen3\", \"hidden_size\": " + std::to_string(hidden) +
           ", \"head_dim\": " + std::to_string(headDim) + ", \"num_hidden_layers\": " + std::to_string(layers) +
           ", \"intermediate_size\": " + std::to_string(ffn) + ", \"num_attention_heads\": " +
           std::to_string(heads) + ", \"num_key_value_heads\": " + std::to_string(kvHeads) +
           ", \"rms_norm_eps\": 1e-6, \"vocab_size\": " + std::to_string(vocab) +
           ", \"rope_theta\": 1000000.0, \"max_position_embeddings\": 32768, \"tie_word_embeddings\": true}";
  }
};

constexpr ModelShape kQwen05B{"0.5B", 24, 896, 14, 2, 64, 4864, 151936};
constexpr ModelShape kQwen3_06B{"Qwen3-0.6B", 28, 1024, 16, 8, 128, 3072, 151936};
constexpr int kPrompt = 512;

double threads() { return double(platform::WorkerPool::shared().threadCount()); }

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Uniform values in [-0.05, 0.05) from a xorshift stream: the speed of the
// kernels does not depend on the distribution, and this is far cheaper than
// the layers' own initialisers at half a billion weights.
mx::array uniformMatrix(const mx::Shape& shape, std::uint64_t seed) {
  std::vector<float> values(size_t(shape[0]) * size_t(shape[1]));
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (float& v : values) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    v = float(double(x >> 40) / double(1ull << 24) - 0.5) * 0.1f;
  }
  return mx::astype(mx::array(values.data(), shape, mx::float32), mx::bfloat16);
}

// Random bfloat16 weights (norms stay at one), then every linear layer and the
// embedding (also the head) quantized from them: scales and biases come out
// in bfloat16.
std::shared_ptr<Qwen3Model> buildModel(const ModelShape& shape, int bits) {
  auto model = std::make_shared<Qwen3Model>(Qwen3Configuration::decode(shape.config()));
  std::uint64_t seed = 7;
  model->visit_parameters([&](const std::string&, mx::nn::Parameter& p) {
    p = p.shape().size() == 2 ? uniformMatrix(p.shape(), ++seed) : mx::astype(p.value(), mx::bfloat16);
  });
  mx::nn::quantize(*model, 64, bits);
  mx::eval(*model);
  model->train(false);
  return model;
}

// One model at a time: the previous one is dropped before the next is built.
Qwen3Model& model(const ModelShape& shape, int bits) {
  static int heldBits = 0;
  static const ModelShape* heldShape = nullptr;
  static std::shared_ptr<Qwen3Model> held;
  if (heldBits != bits || heldShape != &shape) {
    held.reset();
    const double t0 = now();
    held = buildModel(shape, bits);
    heldBits = bits;
    heldShape = &shape;
    std::fprintf(stderr, "built the %s %d-bit model in %.1f s\n", shape.name, bits, now() - t0);
  }
  return *held;
}

double weightBytes(const Qwen3Model& m) {
  double bytes = 0;
  for (const auto& [key, value] : m.parameters().flattened()) bytes += double(value.nbytes());
  return bytes;
}

mx::array randomTokens(int n, int seed, int vocab) {
  std::vector<int> ids(n);
  unsigned x = 2463534242u + unsigned(seed);
  for (int& id : ids) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    id = int(x % unsigned(vocab));
  }
  return mx::array(ids.data(), {1, n}, mx::int32);
}

// Prompt logits as the token iterator needs them: the head on the last position.
mx::array prefill(Qwen3Model& m, const mx::array& tokens, const KVCacheList& cache) {
  mx::array h = (*m.model)(tokens, &cache);
  const int L = h.shape(1);
  mx::array last = mx::slice(h, {0, L - 1, 0}, {1, L, h.shape(2)});
  mx::array logits = m.model->embedTokens->as_linear(last);
  mx::eval(logits);
  return logits;
}

// Seconds of one float32 sgemm C[M,N] = A[M,K] B[K,N] (median of a few).
double sgemmSeconds(int M, int N, int K, int batch = 1) {
  std::vector<float> a(size_t(M) * K, 0.01f), b(size_t(K) * N, 0.02f), c(size_t(M) * N);
  return bench::median_seconds(5, [&] {
    for (int i = 0; i < batch; ++i)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, M, N, K, 1.f, a.data(), K, b.data(), N, 0.f, c.data(), N);
    benchmark::DoNotOptimize(c.data());
  });
}

// The prompt's matrix products in float32 sgemm: per layer the q, k, v, o
// projections, the two attention products per head and the three feed-forward
// projections; then the head on one position.
double sgemmPrefillBoundSeconds(const ModelShape& m) {
  static std::map<const ModelShape*, double> measured;
  if (auto it = measured.find(&m); it != measured.end()) return it->second;
  openblas_set_num_threads(int(threads()));
  const int q = m.heads * m.headDim, kv = m.kvHeads * m.headDim;
  double layer = sgemmSeconds(kPrompt, q, m.hidden) + sgemmSeconds(kPrompt, m.hidden, q)  // q, o
                 + sgemmSeconds(kPrompt, kv, m.hidden) * 2                                // k, v
                 + sgemmSeconds(kPrompt, kPrompt, m.headDim, m.heads)                     // scores
                 + sgemmSeconds(kPrompt, m.headDim, kPrompt, m.heads)                     // weighted values
                 + sgemmSeconds(kPrompt, m.ffn, m.hidden) * 2                             // gate, up
                 + sgemmSeconds(kPrompt, m.hidden, m.ffn);                                // down
  const double total = layer * m.layers + sgemmSeconds(1, m.vocab, m.hidden);
  openblas_set_num_threads(1);  // the library's own products run OpenBLAS single-threaded
  measured.emplace(&m, total);
  return total;
}

void prefillBenchmark(benchmark::State& state, const ModelShape& shape) {
  const int bits = int(state.range(0));
  Qwen3Model& m = model(shape, bits);
  const mx::array tokens = randomTokens(kPrompt, 1, shape.vocab);
  double seconds = 0;
  for (auto _ : state) {
    const double t0 = now();
    KVCacheList cache = m.newCache(std::nullopt);
    mx::array logits = prefill(m, tokens, cache);
    benchmark::DoNotOptimize(logits.data<mx::bfloat16_t>());
    seconds += now() - t0;
  }
  const double rate = double(kPrompt) * double(state.iterations()) / seconds;
  const double bound = kPrompt / sgemmPrefillBoundSeconds(shape);
  state.counters["tokens/s"] = rate;
  state.counters["sgemm_tokens/s"] = bound;
  state.counters["x_sgemm"] = rate / bound;
  state.counters["threads"] = threads();
  state.SetLabel(std::string(shape.name) + " " + std::to_string(bits) + "-bit g64, bf16 scales");
}

// A cache holding `context` prompt positions, filled once per model and
// context (the benchmark library calls a benchmark several times).
KVCacheList& filledCache(Qwen3Model& m, int context) {
  static const Qwen3Model* heldModel = nullptr;
  static int heldContext = 0;
  static KVCacheList cache;
  if (heldModel != &m || heldContext != context) {
    cache = m.newCache(std::nullopt);
    for (int start = 0; start < context; start += kPrompt) {
      const int n = std::min(kPrompt, context - start);
      mx::array h = (*m.model)(randomTokens(n, start + 3, m.vocabularySize()), &cache);
      mx::eval(h);
    }
    heldModel = &m;
    heldContext = context;
  }
  return cache;
}

// Decoding one token at a fixed context: each step appends one position to
// the filled cache and takes it back out.
// `fused`: query/key/value and gate/up as one product each (the default).
void decodeBenchmark(benchmark::State& state, const ModelShape& shape, bool fused = true) {
  const int bits = int(state.range(0));
  const int context = int(state.range(1));
  Qwen3Model& m = model(shape, bits);
  const double probe = bench::read_bandwidth_gbs();  // measured once, before any timing
  KVCacheList& cache = filledCache(m, context);
  const mx::array token = randomTokens(1, 99, shape.vocab);
  setQuantizedProjectionFusion(fused);
  // A marker for a profiler to attach at: what follows is decoding only.
  std::fprintf(stderr, "decoding at context %d\n", context);
  double seconds = 0;
  for (auto _ : state) {
    const double t0 = now();
    mx::array logits = m(token, &cache);
    mx::eval(logits);
    benchmark::DoNotOptimize(logits.data<mx::bfloat16_t>());
    seconds += now() - t0;
    for (auto& c : cache) c->trim(1);
  }
  setQuantizedProjectionFusion(true);
  // Each step reads every weight once (the tied embedding as the head) and
  // the keys and values of every position so far.
  const auto kvState = cache.front()->state();
  const double kvItem = kvState.empty() ? 2.0 : double(kvState.front().itemsize());
  const double kvBytes = 2.0 * shape.layers * shape.kvHeads * shape.headDim * double(context + 1) * kvItem;
  const double bytes = weightBytes(m) + kvBytes;
  const double rate = double(state.iterations()) / seconds;
  const double bound = probe * 1e9 / bytes;
  state.counters["tokens/s"] = rate;
  state.counters["MB/token"] = bytes / 1e6;
  state.counters["GB/s"] = bytes * rate / 1e9;
  state.counters["probe_GB/s"] = probe;
  state.counters["bound_tokens/s"] = bound;
  state.counters["x_bound"] = rate / bound;
  state.counters["threads"] = threads();
  state.SetLabel(std::string(shape.name) + " " + std::to_string(bits) + "-bit g64, bf16 scales");
}

void BM_Prefill512(benchmark::State& state) { prefillBenchmark(state, kQwen05B); }
void BM_Decode(benchmark::State& state) { decodeBenchmark(state, kQwen05B); }
// The same with one product per projection: the reference the fusion gains over.
void BM_DecodeUnfused(benchmark::State& state) { decodeBenchmark(state, kQwen05B, false); }
void BM_Qwen3_06B_Decode(benchmark::State& state) { decodeBenchmark(state, kQwen3_06B); }

BENCHMARK(BM_Prefill512)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Decode)
    ->Args({4, 128})
    ->Args({4, 2048})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_DecodeUnfused)->Args({4, 128})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Prefill512)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Decode)
    ->Args({8, 128})
    ->Args({8, 2048})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_Qwen3_06B_Decode)
    ->Args({4, 128})
    ->Args({4, 2048})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
