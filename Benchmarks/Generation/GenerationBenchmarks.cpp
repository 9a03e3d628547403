// Per-token costs of generation outside the model: each sampler and the
// penalties at real vocabulary sizes, and the whole streaming loop on a model
// that costs nothing. Ratios compare against references measured in the same
// run: the array library's arg-max op, and one plain read of the logits.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/Generation/GenerateStream.h"
#include "Libraries/OrvaneCommon/Generation/LogitSampler.h"
#include "Libraries/OrvaneCommon/Generation/PenaltyProcessor.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/ModelContext.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Platform/Array/ops.h"

namespace {

using Clock = std::chrono::steady_clock;

// Logits shaped like a language model's: a low tail and a few peaks. The
// flat form gives the tail about a third of the mass, so that top-p 0.95
// keeps tens of thousands of tokens (a hard case, not a typical one).
mx::array modelLikeLogits(int vocabulary, unsigned seed, bool flat = false) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> tail(flat ? -2.0f : 0.0f, flat ? 2.5f : 2.0f);
  std::vector<float> v(static_cast<std::size_t>(vocabulary));
  for (float& x : v) x = tail(rng);
  const float top = flat ? 14.0f : 22.0f;
  // Eight peaks at descending values, 22 down to 15 in the normal form; rng() % size can pick the
  // same index twice, leaving fewer distinct peaks.
  for (int i = 0; i < 8; ++i) v[rng() % v.size()] = top - float(i);
  return mx::array(v.data(), {1, vocabulary});
}

double secondsPer(int reps, const std::function<void()>& f) {
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(Clock::now() - start).count() / reps;
}

void reportAgainstReferences(benchmark::State& state, const mx::array& logits, double secondsPerToken) {
  // x_argmax_op of 3 means the measured per-token step costs three times the library's arg-max on
  // the same logits; x_sum_read compares it the same way with one sum over them.
  const double argmaxOp = secondsPer(20, [&] { benchmark::DoNotOptimize(mx::argmax(logits, -1)); });
  const double read = secondsPer(20, [&] { benchmark::DoNotOptimize(mx::sum(logits)); });
  state.counters["ms_per_token"] = secondsPerToken * 1e3;
  state.counters["x_argmax_op"] = secondsPerToken / argmaxOp;
  state.counters["x_sum_read"] = secondsPerToken / read;
}

template <class MakeSampler>
void runSampler(benchmark::State& state, MakeSampler make, bool flat = false) {
  const int vocabulary = int(state.range(0));
  // Seed 1 for every sampler, so all samplers see identical logits at each vocabulary size.
  const mx::array logits = modelLikeLogits(vocabulary, 1, flat);
  const auto sampler = make();
  // Timed by hand across the whole loop, so the per-token figure used in the ratios is plain wall
  // time per sample call.
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(sampler->sample(logits));
  const double perToken = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
  reportAgainstReferences(state, logits, perToken);
}

void BM_ArgMaxSampler(benchmark::State& state) {
  runSampler(state, [] { return std::make_shared<orvane::ArgMaxSampler>(); });
}
void BM_CategoricalSampler(benchmark::State& state) {
  runSampler(state, [] { return std::make_shared<orvane::CategoricalSampler>(0.8f, 1); });
}
void BM_TopPSampler_p095(benchmark::State& state) {
  runSampler(state, [] { return std::make_shared<orvane::TopPSampler>(0.8f, 0.95f, 0, 0.0f, 1); });
}
void BM_TopPSampler_p095_flatTail(benchmark::State& state) {
  runSampler(state, [] { return std::make_shared<orvane::TopPSampler>(0.8f, 0.95f, 0, 0.0f, 1); }, true);
}
void BM_TopPSampler_k40(benchmark::State& state) {
  runSampler(state, [] { return std::make_shared<orvane::TopPSampler>(0.8f, 1.0f, 40, 0.0f, 1); });
}
void BM_TopPSampler_p09_k50_minp005(benchmark::State& state) {
  runSampler(state, [] { return std::make_shared<orvane::TopPSampler>(0.8f, 0.9f, 50, 0.05f, 1); });
}

void BM_PenaltyProcessor_all3_ctx64(benchmark::State& state) {
  const int vocabulary = int(state.range(0));
  const mx::array logits = modelLikeLogits(vocabulary, 2);
  orvane::GenerateParameters p;
  p.repetitionPenalty = 1.1f;
  p.presencePenalty = 0.3f;
  p.frequencyPenalty = 0.2f;
  // All three penalties use the same 64-token context size.
  p.repetitionContextSize = p.presenceContextSize = p.frequencyContextSize = 64;
  auto processor = p.processor();
  std::vector<std::int32_t> prompt(200);
  // Prompt ids step by 7919 modulo the vocabulary; e.g. entry 1 is 7919, and entry 20 is 158380
  // mod 151936 = 6444.
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = std::int32_t((i * 7919) % std::size_t(vocabulary));
  processor->prompt(mx::array(prompt.data(), {int(prompt.size())}, mx::int32));
  // The same sampled id is fed back through didSample after every process call, as the generation
  // loop does after a sample.
  const mx::array token(std::uint32_t(5), mx::uint32);
  const auto start = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(processor->process(logits));
    processor->didSample(token);
  }
  reportAgainstReferences(state, logits,
                          std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations()));
}

// The two vocabulary sizes that every benchmark runs at, applied through vocabularies().
constexpr std::int64_t kVocabularies[] = {151936, 262144};

// A model whose passes cost nothing: ready-made logits, peaks cycling over 16 ids.
class FreeModel : public orvane::LanguageModel {
 public:
  explicit FreeModel(int vocabulary) {
    for (int i = 0; i < 16; ++i) {
      std::vector<float> v(static_cast<std::size_t>(vocabulary), 0.0f);
      // Peaks at ids 100 to 115, so the vocabulary must exceed 115; WordsTokenizer has no end
      // token, so no peak can end generation early.
      v[std::size_t(100 + i)] = 10.0f;
      outputs_.push_back(mx::array(v.data(), {1, 1, vocabulary}));
    }
  }
  orvane::PrepareResult prepare(const orvane::LMInput& input, const orvane::KVCacheList&,
                                const std::optional<orvane::LMOutput::State>&,
                                const orvane::PrefillParameters&) override {
    const int n = input.text.cacheSequenceLength();
    // Returns only the last token, the slice [n-1, n), as the input for the first model pass.
    return orvane::PrepareResult::tokens(orvane::LMInput::Text(mx::slice(input.text.tokens, {n - 1}, {n})));
  }
  orvane::LMOutput operator()(const orvane::LMInput::Text&, const orvane::KVCacheList*,
                              const std::optional<orvane::LMOutput::State>&) override {
    // Hands out the 16 arrays in turn; pass_ counts calls across all streams, so a new stream
    // continues the cycle where the previous one left off.
    return orvane::LMOutput(outputs_[pass_++ % outputs_.size()]);
  }
  // An empty cache list, since this model never reads one.
  orvane::KVCacheList newCache(const std::optional<orvane::GenerateParameters>&) override { return {}; }

 private:
  std::vector<mx::array> outputs_;
  std::size_t pass_ = 0;
};

// Every id is a short word; no special tokens.
class WordsTokenizer : public orvane::Tokenizer {
 public:
  std::vector<std::int64_t> encode(std::string_view, bool) const override { return {}; }
  std::string decode(std::span<const std::int64_t> ids, bool) const override {
    std::string out;
    // id % 1000 keeps the words short; e.g. id 105 decodes as " w105".
    for (std::int64_t id : ids) out += " w" + std::to_string(id % 1000);
    return out;
  }
  std::optional<std::int64_t> convertTokenToId(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(std::int64_t id) const override { return std::to_string(id); }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>&, const std::optional<std::vector<ToolSpec>>&,
                                              const std::optional<Context>&) const override {
    return {};
  }
};

// The streaming loop per token: sampler, detokenizer, stop-string filter,
// tool-call processor and the stream, with the model costing nothing.
void BM_TokenLoopOverhead(benchmark::State& state) {
  const int vocabulary = int(state.range(0));
  constexpr int kTokens = 512;
  orvane::ModelConfigurationSettings settings;
  // The output is only " wNNN" words, so neither stop string can match: the filter runs on every
  // token but never ends generation.
  settings.stopStrings = std::set<std::string>{"<|im_end|>", "</answer>"};
  const orvane::ModelContext context(orvane::ModelConfiguration("bench", "main", settings),
                                     std::make_shared<FreeModel>(vocabulary), nullptr,
                                     std::make_shared<WordsTokenizer>());
  orvane::GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = kTokens;
  std::vector<std::int32_t> prompt(32, 7);
  const orvane::LMInput input(mx::array(prompt.data(), {32}, mx::int32));
  double loopSeconds = 0;
  for (auto _ : state) {
    // The stream is created before the clock starts, so its setup is left out of loopSeconds.
    auto stream = orvane::generate(input, std::nullopt, std::nullopt, p, context);
    const auto start = Clock::now();
    std::size_t events = 0;
    while (auto e = stream.next()) ++events;
    loopSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(events);
  }
  // Divides by the requested 512 tokens per stream; e.g. 0.1 s over 200 iterations gives 0.1 /
  // (200 × 512) ≈ 0.98 µs per token.
  const double perToken = loopSeconds / (double(state.iterations()) * kTokens);
  state.SetItemsProcessed(state.iterations() * kTokens);
  // Seed-3 logits of the same size serve only as the reference for the ratios; the loop itself
  // reads FreeModel's outputs.
  reportAgainstReferences(state, modelLikeLogits(vocabulary, 3), perToken);
}

// Registers each benchmark once per vocabulary size, reported in microseconds;
// BM_TokenLoopOverhead overrides the unit afterwards.
void vocabularies(benchmark::internal::Benchmark* b) {
  for (std::int64_t v : kVocabularies) b->Arg(v);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ArgMaxSampler)->Apply(vocabularies);
BENCHMARK(BM_CategoricalSampler)->Apply(vocabularies);
BENCHMARK(BM_TopPSampler_p095)->Apply(vocabularies);
BENCHMARK(BM_TopPSampler_p095_flatTail)->Apply(vocabularies);
BENCHMARK(BM_TopPSampler_k40)->Apply(vocabularies);
BENCHMARK(BM_TopPSampler_p09_k50_minp005)->Apply(vocabularies);
BENCHMARK(BM_PenaltyProcessor_all3_ctx64)->Apply(vocabularies);
BENCHMARK(BM_TokenLoopOverhead)->Apply(vocabularies)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
