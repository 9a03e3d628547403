// The token iterator and the blocking generation forms, on a scripted model.

#include <gtest/gtest.h>

#include "GenerationFakes.h"
#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/Generation/Generate.h"
#include "Libraries/OrvaneCommon/Generation/GenerationError.h"
#include "Libraries/OrvaneCommon/Generation/TokenIterator.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheStorage.h"
#include "Libraries/OrvaneCommon/ModelContext.h"
#include "Platform/Array/memory.h"

namespace orvane {
namespace {

using fakes::promptArray;
using fakes::ScriptedModel;
using fakes::WordTokenizer;

// Id 0 is "<eos>", id 4 is "<unk>" and id 5 carries a leading space; decode concatenates, so ids
// 5, 6 give " de".
const std::vector<std::string> kWords = {"<eos>", "a", "b", "c", "<unk>", " d", "e", "f"};

// Temperature 0 samples the argmax, so the tokens follow the scripted model's peaks exactly.
GenerateParameters greedy(std::optional<std::int64_t> maxTokens) {
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = maxTokens;
  return p;
}

// Calls next until it returns nullopt and collects every token.
std::vector<std::int64_t> drain(TokenIteratorProtocol& it) {
  std::vector<std::int64_t> out;
  while (auto t = it.next()) out.push_back(*t);
  return out;
}

// Construction prepares the prompt and runs the one-token leftover, sampling script[0]; each next
// returns the pending token and runs the next pass, so three tokens take four passes and the
// prompt of 3 plus 3 fed tokens is 6.
TEST(GenerationIterator, TokenLimitAndPasses) {
  auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1, 2, 3, 5, 6});
  TokenIterator none(promptArray({3, 1, 2}), model, std::nullopt, greedy(0));
  EXPECT_EQ(model->prepareCalls, 1);
  EXPECT_EQ(model->passLengths, std::vector<int>{1});  // the one-token leftover, run during construction
  // maxTokens 0 returns nothing and runs no further pass.
  EXPECT_EQ(none.next(), std::nullopt);
  EXPECT_EQ(model->passLengths.size(), 1u);

  model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1, 2, 3, 5, 6});
  TokenIterator three(promptArray({3, 1, 2}), model, std::nullopt, greedy(3));
  EXPECT_EQ(drain(three), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(three.tokenCount(), 3);
  EXPECT_EQ(model->passLengths.size(), 4u);  // the token of the last pass is never returned
  EXPECT_EQ(three.next(), std::nullopt);
  EXPECT_EQ(three.cacheStorage()->processedTokenCount(), 3 + 3);

  // No limit: end-of-sequence ids come out like any other.
  model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{0, 0, 1});
  // With no limit, id 0 is returned as an ordinary token, and once the script runs out its last
  // entry 1 repeats.
  TokenIterator open(promptArray({1}), model, std::nullopt, greedy(std::nullopt));
  for (std::int64_t want : {0, 0, 1, 1}) EXPECT_EQ(open.next(), want);
}

// When prepare returns logits, no forward pass runs and no progress is reported; with a leftover
// token one pass runs and progress reports (4, 4); either way 4 prompt tokens count as processed.
TEST(GenerationIterator, PrefillLogitsOrLeftover) {
  for (auto mode : {ScriptedModel::Prefill::wholePromptLogits, ScriptedModel::Prefill::leftoverOne}) {
    auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{5, 6, 7}, mode);
    GenerateParameters p = greedy(2);
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    p.prefill.progress = [&](std::int64_t a, std::int64_t b) { progress.push_back({a, b}); };
    TokenIterator it(promptArray({1, 2, 3, 4}), model, std::nullopt, p);
    const bool logits = mode == ScriptedModel::Prefill::wholePromptLogits;
    EXPECT_EQ(model->passLengths.size(), logits ? 0u : 1u);
    EXPECT_EQ(progress.size(), logits ? 0u : 1u);
    if (!logits) EXPECT_EQ(progress[0], std::make_pair(std::int64_t(4), std::int64_t(4)));
    EXPECT_EQ(it.cacheStorage()->processedTokenCount(), logits ? 4 : 4);
    EXPECT_EQ(it.next(), 5);
    EXPECT_GE(it.promptPrefillTime(), 0.0);
  }
}

// The processor sees the 3-token prompt before any pass, then each pass is followed by didSample
// for its token; one next with maxTokens 1 already runs the second pass.
TEST(GenerationIterator, ProcessorSeesPromptFirstAndEverySampledToken) {
  struct Recorder : LogitProcessor {
    std::vector<std::string>* log;
    explicit Recorder(std::vector<std::string>* log) : log(log) {}
    void prompt(const mx::array& t) override { log->push_back("prompt " + std::to_string(t.size())); }
    mx::array process(const mx::array& l) const override { return l; }
    void didSample(const mx::array& t) override { log->push_back("sampled " + std::to_string(t.item<int>())); }
    std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<Recorder>(*this); }
  };
  std::vector<std::string> log;
  auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{2, 3});
  model->onForward = [&] { log.push_back("pass"); };
  GenerationComponents components;
  components.logitProcessorFactory = [&] { return std::unique_ptr<LogitProcessor>(std::make_unique<Recorder>(&log)); };
  TokenIterator it(promptArray({1, 1, 1}), model, std::nullopt, greedy(1), components);
  it.next();
  EXPECT_EQ(log, (std::vector<std::string>{"prompt 3", "pass", "sampled 2", "pass", "sampled 3"}));
}

// Invalid input is rejected in the constructor, before prepare or the processor factory runs: an
// empty prompt, a validator that throws, and a negative temperature.
TEST(GenerationIterator, RefusedBeforeAnythingRuns) {
  auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1});
  // A prompt of no tokens would run an empty pass and sample from no position.
  try {
    TokenIterator it(promptArray({}), model, std::nullopt, greedy(4));
    ADD_FAILURE() << "built an iterator on an empty prompt";
  } catch (const TokenIteratorError& e) {
    EXPECT_EQ(e.kind(), TokenIteratorError::Case::emptyPrompt);
  }
  EXPECT_EQ(model->prepareCalls, 0);

  int factoryCalls = 0;
  GenerationComponents components;
  components.logitProcessorFactory = [&] {
    ++factoryCalls;
    return std::unique_ptr<LogitProcessor>();
  };
  components.parameterValidator = [](const GenerateParameters&) { throw std::runtime_error("no"); };
  // The validator runs first, so the processor factory is never called.
  EXPECT_THROW(TokenIterator(promptArray({1}), model, std::nullopt, greedy(4), components), std::runtime_error);
  EXPECT_EQ(factoryCalls, 0);
  EXPECT_EQ(model->prepareCalls, 0);

  GenerateParameters bad = greedy(4);
  bad.temperature = -1;
  EXPECT_THROW(TokenIterator(promptArray({1}), model, std::nullopt, bad), GenerateParametersError);
}

// Each call leaves 4 MiB in the buffer cache; the cache falls below that only after calls 1, 257
// and 513, which is once every 256 tokens starting with the first.
TEST(GenerationIterator, BufferCacheClearedEvery256Tokens) {
  auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1});
  TokenIterator it(promptArray({1}), model, std::nullopt, greedy(std::nullopt));
  std::vector<int> cleared;
  for (int call = 0; call < 520; ++call) {
    { mx::array big = mx::zeros({1 << 20}, mx::float32); }  // 4 MiB into the buffer cache
    ASSERT_GE(mx::get_cache_memory(), std::size_t(4) << 20);
    it.next();
    if (mx::get_cache_memory() < (std::size_t(4) << 20)) cleared.push_back(call + 1);
  }
  EXPECT_EQ(cleared, (std::vector<int>{1, 257, 513}));
}

// A copy shares the cache storage but gets its own processor copy, and advancing the copy leaves
// the original's token count at 0.
TEST(GenerationIterator, CopiesShareCachesButNotProcessors) {
  auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1, 2, 3, 5});
  GenerateParameters p = greedy(3);
  p.repetitionPenalty = 1.0f;  // a processor that changes nothing
  TokenIterator a(promptArray({1}), model, std::nullopt, p);
  TokenIterator b = a;
  EXPECT_EQ(b.cacheStorage(), a.cacheStorage());
  EXPECT_NE(b.processor(), a.processor());
  EXPECT_EQ(b.next(), 1);
  EXPECT_EQ(a.tokenCount(), 0);
}

// unknown, when set, becomes the tokenizer's unknown token, which generation then treats as a
// stop.
std::shared_ptr<WordTokenizer> words(std::optional<std::string> unknown = std::nullopt) {
  auto t = std::make_shared<WordTokenizer>(kWords);
  t->unk = std::move(unknown);
  return t;
}

// The context has no input processor; settings carry any extra stop configuration.
ModelContext contextFor(std::shared_ptr<ScriptedModel> model, std::shared_ptr<WordTokenizer> tokenizer,
                        ModelConfigurationSettings settings = {}) {
  return ModelContext(ModelConfiguration("test/model", "main", std::move(settings)), std::move(model), nullptr,
                      std::move(tokenizer));
}

// Each case runs both blocking forms on fresh models, since a model's script position is consumed
// per pass.
TEST(GenerationSynchronous, StopsOnLimitCallbackStopAndUnknownIds) {
  struct Case {
    std::vector<std::int64_t> script;
    std::optional<std::int64_t> maxTokens;
    int stopAfter;  // callback answers stop at this token (0: never)
    bool unknownIsToken;
    std::vector<std::int64_t> tokens;
    GenerateStopReason reason;
  };
  const Case cases[] = {
      {{1, 2, 3}, 2, 0, false, {1, 2}, GenerateStopReason::length},
      {{1, 2, 3}, 5, 1, false, {1}, GenerateStopReason::cancelled},
      {{0, 1}, 5, 0, false, {}, GenerateStopReason::stop},  // end-of-sequence first
      {{1, 4, 2}, 5, 0, true, {1}, GenerateStopReason::stop},
      {{1, 4, 2}, 3, 0, false, {1, 4, 2}, GenerateStopReason::length},
      {{1}, 0, 0, false, {}, GenerateStopReason::length},
  };
  for (const Case& c : cases) {
    auto model = std::make_shared<ScriptedModel>(8, c.script);
    const ModelContext context = contextFor(model, words(c.unknownIsToken ? std::optional<std::string>("<unk>") : std::nullopt));
    int calls = 0;
    const GenerateResult result =
        generate(LMInput(promptArray({1, 2})), greedy(c.maxTokens), context, [&](const std::vector<std::int64_t>&) {
          ++calls;
          return calls == c.stopAfter ? GenerateDisposition::stop : GenerateDisposition::more;
        });
    EXPECT_EQ(result.tokenIds, c.tokens);
    // The callback runs once per returned token, including the one where it asked to stop; stop
    // tokens never reach it.
    EXPECT_EQ(calls, int(c.tokens.size()));
    EXPECT_EQ(result.output, WordTokenizer(kWords).decode(c.tokens));
    EXPECT_EQ(result.promptTokenCount(), 2);

    auto model2 = std::make_shared<ScriptedModel>(8, c.script);
    int calls2 = 0;
    const GenerateCompletionInfo info = generate(LMInput(promptArray({1, 2})), greedy(c.maxTokens),
                                                 contextFor(model2, words(c.unknownIsToken ? std::optional<std::string>("<unk>") : std::nullopt)),
                                                 [&](std::int64_t) {
                                                   ++calls2;
                                                   return calls2 == c.stopAfter ? GenerateDisposition::stop
                                                                                : GenerateDisposition::more;
                                                 });
    EXPECT_EQ(info.stopReason, c.reason);
    EXPECT_EQ(info.generationTokenCount, std::int64_t(c.tokens.size()));
    EXPECT_EQ(info.promptTokenCount, 2);
    EXPECT_FALSE(info.speculativeDecodingTelemetry);
  }
}

// The stop set holds "<eos>" (id 0) plus the extra text "c" (id 3), so script 1, 2, 3 yields "ab";
// an empty prompt list throws.
TEST(GenerationSynchronous, PromptListFormAndCallerIterator) {
  // "c" is an extra end-of-sequence text: its id 3 stops generation.
  auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1, 2, 3, 5});
  const GenerateResult result = generate(std::vector<std::int64_t>{1, 2, 2}, greedy(10), model, words(),
                                         std::set<std::string>{"c"},
                                         [](const std::vector<std::int64_t>&) { return GenerateDisposition::more; });
  EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(result.output, "ab");
  EXPECT_EQ(result.promptTokenIds(), (std::vector<std::int64_t>{1, 2, 2}));
  EXPECT_THROW(generate(std::vector<std::int64_t>{}, greedy(1), model, words(), std::nullopt,
                        [](const std::vector<std::int64_t>&) { return GenerateDisposition::more; }),
               TokenIteratorError);

  auto model2 = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{5, 6, 7});
  const TokenIterator mine(promptArray({1}), model2, std::nullopt, greedy(2));
  const ModelContext context = contextFor(model2, words());
  // Generation runs on a copy of the caller's iterator, producing 5, 6 (" de") while mine stays at
  // zero tokens.
  const GenerateResult r = generate(LMInput(promptArray({1})), context, mine,
                                    [](const std::vector<std::int64_t>&) { return GenerateDisposition::more; });
  EXPECT_EQ(r.output, " de");
  EXPECT_EQ(mine.tokenCount(), 0);  // the caller's copy is not advanced
}

TEST(GenerationSynchronous, StopTokenSet) {
  ModelConfigurationSettings settings;
  settings.eosTokenIds = {7};
  settings.extraEOSTokens = {"b", "not-a-token"};
  const ModelConfiguration configuration("x", "main", settings);
  // Stop ids merge the configured 7, the tokenizer's "<eos>" (0) and "b" (2); "not-a-token" has no
  // id and is dropped.
  EXPECT_EQ(buildStopTokenIds(configuration, *words()), (std::set<std::int64_t>{0, 2, 7}));
  auto noEos = words();
  noEos->eos.reset();
  // With no tokenizer end token and nothing configured, the set is empty.
  EXPECT_TRUE(buildStopTokenIds(ModelConfiguration("x"), *noEos).empty());
}

TEST(GenerationSynchronous, Summaries) {
  const GenerateResult r(LMInput::Text(promptArray({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), std::vector<std::int64_t>(20, 1),
                         "", 0.5, 2.0);
  // 10 prompt tokens in 0.5 s give 20 tokens/s; 20 generated tokens in 2 s give 10 tokens/s.
  EXPECT_EQ(r.summary(), "Prompt:     10 tokens, 20 tokens/s, 0.5s\nGeneration: 20 tokens, 10 tokens/s, 2s");
  GenerateCompletionInfo info;
  info.promptTokenCount = 12;
  info.promptTime = 0.5;
  info.generationTokenCount = 40;
  info.generateTime = 2;
  info.cachedPromptTokenCount = 4;
  // 4 cached plus 12 new prompt tokens make 16, so 4/16 is 25%, and 12 tokens in 0.5 s give 24
  // tokens/s.
  EXPECT_EQ(info.summary(),
            "Prompt:     12 tokens, 24 tokens/s, 0.5s\nGeneration: 40 tokens, 20 tokens/s, 2s\n"
            "Cache:      4/16 prompt tokens reused, 25% efficiency");
  EXPECT_DOUBLE_EQ(info.cacheEfficiency(), 0.25);
  GenerateCompletionInfo empty;
  // With no prompt tokens at all, efficiency is 0 rather than a 0/0 division.
  EXPECT_EQ(empty.cacheEfficiency(), 0.0);
  empty.promptTokenCount = 3;
  // A prompt time of 0 gives infinite prompt throughput.
  EXPECT_EQ(empty.promptTokensPerSecond(), std::numeric_limits<double>::infinity());
  const std::string twoLines = empty.summary();
  // With no cached tokens the summary leaves out the cache line, so there is only one line break.
  EXPECT_EQ(std::count(twoLines.begin(), twoLines.end(), '\n'), 1);
}

}  // namespace
}  // namespace orvane
