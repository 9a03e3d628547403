// Streaming generation on a scripted model: chunks, exactly one closing record
// and the stop reason for every way a run can end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "GenerationFakes.h"
#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/Generation/GenerateStream.h"
#include "Libraries/OrvaneCommon/Generation/GenerationError.h"
#include "Libraries/OrvaneCommon/ModelContext.h"
#include "Libraries/OrvaneCommon/Tool/TokenStreamDecoder.h"

namespace orvane {
namespace {

using fakes::promptArray;
using fakes::ScriptedModel;
using fakes::WordTokenizer;

// Token ids index this list. Id 0 is the end token the stop-token cases rely on, and id 5 has a
// leading space, which is why one case expects "a d".
const std::vector<std::string> kWords = {"<eos>", "a", "b", "c", "<unk>", " d", "e", "f"};

// Temperature 0 makes sampling deterministic so the scripted ids come out in order, and a nullopt
// limit lets a script without id 0 run until it is cancelled.
GenerateParameters greedy(std::optional<std::int64_t> maxTokens) {
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = maxTokens;
  return p;
}

// Every context shares the same word tokenizer, and only the settings, which carry stop strings
// and extra end texts, vary from case to case.
ModelContext contextFor(std::shared_ptr<ScriptedModel> model, ModelConfigurationSettings settings = {}) {
  return ModelContext(ModelConfiguration("test/model", "main", std::move(settings)), std::move(model), nullptr,
                      std::make_shared<WordTokenizer>(kWords));
}

struct Collected {
  std::string text;
  std::vector<GenerateCompletionInfo> infos;
  bool infoLast = false;
};

// Drains the whole stream, joins the chunk text and keeps every closing record, so callers can
// check that there is exactly one and that it comes last.
Collected collect(GenerationStream<Generation>& stream) {
  Collected c;
  std::vector<Generation> events = stream.collect();
  for (const Generation& e : events) {
    if (const std::string* t = e.chunk()) c.text += *t;
    if (const GenerateCompletionInfo* i = e.info()) c.infos.push_back(*i);
  }
  // An empty stream counts as not ending with a record.
  c.infoLast = !events.empty() && events.back().info() != nullptr;
  return c;
}

TEST(GenerationStream, OneClosingRecordForEveryEnding) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> script;
    std::optional<std::int64_t> maxTokens;
    std::optional<std::set<std::string>> stopStrings;
    std::string text;
    std::int64_t count;
    GenerateStopReason reason;
  };
  // Stop token: 1, 2, 0 gives "ab" with 2 tokens, and the stop token is not counted. Stop string:
  // "abc" holds "bc", so only "a" remains although 3 tokens were made. Limit 3 gives "abc" with
  // reason length. A leading 0 gives no text and a count of 0.
  const Case cases[] = {
      {"stop token", {1, 2, 0, 3}, 10, {}, "ab", 2, GenerateStopReason::stop},
      {"stop string", {1, 2, 3, 5}, 10, std::set<std::string>{"bc"}, "a", 3, GenerateStopReason::stop},
      {"token limit", {1, 2, 3, 5}, 3, {}, "abc", 3, GenerateStopReason::length},
      {"stop token first", {0}, 10, {}, "", 0, GenerateStopReason::stop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelConfigurationSettings settings;
    settings.stopStrings = c.stopStrings;
    auto model = std::make_shared<ScriptedModel>(8, c.script);
    GenerationStream<Generation> stream =
        generate(LMInput(promptArray({1, 2, 3})), std::nullopt, std::nullopt, greedy(c.maxTokens),
                 contextFor(model, settings));
    const Collected got = collect(stream);
    EXPECT_EQ(got.text, c.text);
    ASSERT_EQ(got.infos.size(), 1u);
    EXPECT_TRUE(got.infoLast);
    EXPECT_EQ(got.infos[0].stopReason, c.reason);
    EXPECT_EQ(got.infos[0].generationTokenCount, c.count);
    // The prompt has three ids and no cache is used, so the cached count is 0 and a plain run
    // carries no speculative telemetry.
    EXPECT_EQ(got.infos[0].promptTokenCount, 3);
    EXPECT_EQ(got.infos[0].cachedPromptTokenCount, 0);
    EXPECT_FALSE(got.infos[0].speculativeDecodingTelemetry);
    EXPECT_GE(got.infos[0].promptTime, 0.0);
  }
}

TEST(GenerationStream, ExtraEndTextsActAsStopStringsWithoutStopStrings) {
  ModelConfigurationSettings settings;
  settings.extraEOSTokens = {"c"};
  settings.stopStrings = std::set<std::string>{};  // present but empty: no stop strings
  auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1, 5, 3, 6});
  GenerationStream<Generation> stream =
      generate(LMInput(promptArray({1})), std::nullopt, std::nullopt, greedy(10), contextFor(model, settings));
  // "c" is a token of the vocabulary, so its id stops generation.
  EXPECT_EQ(collect(stream).text, "a d");

  ModelConfigurationSettings asText;
  asText.extraEOSTokens = {"zz"};  // unknown to the tokenizer: a stop string only
  auto model2 = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1, 5, 3, 6});
  // In this vocabulary the script 1, 5, 3, 6 spells "a", "y", "zz-", "q", so the text reaches
  // "ayzz-", gets cut before "zz" to "ay" and ends with reason stop.
  auto tokenizer = std::make_shared<WordTokenizer>(std::vector<std::string>{"<eos>", "a", "z", "zz-", "x", "y", "q", "r"});
  const ModelContext ctx(ModelConfiguration("m", "main", asText), model2, nullptr, tokenizer);
  GenerationStream<Generation> s2 = generate(LMInput(promptArray({1})), std::nullopt, std::nullopt, greedy(10), ctx);
  const Collected got = collect(s2);
  EXPECT_EQ(got.text, "ay");
  EXPECT_EQ(got.infos.at(0).stopReason, GenerateStopReason::stop);
}

TEST(GenerationStream, TaskCancelEndsWithCancelledRecord) {
  // The onForward hook sleeps 1 ms on each forward pass so the run is still going when the cancel
  // arrives.
  auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1, 2});  // never stops by itself
  std::atomic<int> passes{0};
  model->onForward = [&] {
    ++passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const ModelContext context = contextFor(model);
  auto iterator = std::make_unique<TokenIterator>(LMInput(promptArray({1})), context.model, std::nullopt,
                                                  std::nullopt, greedy(std::nullopt));
  // The leading 1 is the prompt token count that the closing record reports.
  GenerationRun<Generation> run = generateTask(1, context.configuration, context.tokenizer, std::move(iterator));
  // Waiting for the first chunk makes sure the cancel lands after generation has started.
  std::optional<Generation> first = run.stream.next();
  ASSERT_TRUE(first && first->chunk());
  // This cancels the task rather than the stream, and the stream still delivers what is left,
  // ending in one record with reason cancelled.
  run.task.cancel();
  std::vector<Generation> rest = run.stream.collect();
  ASSERT_FALSE(rest.empty());
  ASSERT_NE(rest.back().info(), nullptr);
  EXPECT_EQ(rest.back().info()->stopReason, GenerateStopReason::cancelled);
  int infos = 0;
  for (const auto& e : rest) infos += e.info() != nullptr;
  EXPECT_EQ(infos, 1);
  // Waiting lets the task finish before the counter captured by reference in the hook goes out of
  // scope.
  run.task.wait();
}

TEST(GenerationStream, ConsumerCancelStopsTheRun) {
  auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1, 2});
  std::atomic<int> passes{0};
  model->onForward = [&] {
    ++passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const ModelContext context = contextFor(model);
  auto iterator = std::make_unique<TokenIterator>(LMInput(promptArray({1})), context.model, std::nullopt,
                                                  std::nullopt, greedy(std::nullopt));
  GenerationRun<Generation, std::vector<std::int64_t>> run =
      generateRecordingTask(1, context.configuration, context.tokenizer, std::move(iterator));
  // The consumer side cancels this time; the task must end within 10 seconds, report itself
  // cancelled and still return the tokens recorded so far.
  ASSERT_TRUE(run.stream.next());
  run.stream.cancel();
  EXPECT_TRUE(run.task.waitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(run.task.isCancelled());
  const std::vector<std::int64_t> recorded = run.task.value();
  EXPECT_FALSE(recorded.empty());
  // If the count stays the same over a 20 ms sleep, no forward pass ran after the run ended.
  const int after = passes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(passes.load(), after);  // nothing runs once the run has ended
}

TEST(GenerationStream, DroppingTheStreamCancelsTheRun) {
  auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1, 2});
  const ModelContext context = contextFor(model);
  auto iterator = std::make_unique<TokenIterator>(LMInput(promptArray({1})), context.model, std::nullopt,
                                                  std::nullopt, greedy(std::nullopt));
  // Destroying the stream in the inner block is the only signal the task gets, and it must then
  // end by itself.
  GenerationRun<Generation> run = generateTask(1, context.configuration, context.tokenizer, std::move(iterator));
  { GenerationStream<Generation> gone = std::move(run.stream); }
  EXPECT_TRUE(run.task.waitFor(std::chrono::seconds(10)));
}

TEST(GenerationStream, RawTokensWithAndWithoutTheStopToken) {
  for (bool include : {false, true}) {
    // The script ends at once. Without the stop token only the closing record arrives with a count
    // of 0; with it the token 0 event comes first and the count is 1.
    auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{0});
    GenerationStream<TokenGeneration> stream = generateTokens(LMInput(promptArray({1})), std::nullopt, std::nullopt,
                                                              greedy(5), contextFor(model), include);
    std::vector<TokenGeneration> events = stream.collect();
    ASSERT_FALSE(events.empty());
    ASSERT_NE(events.back().info(), nullptr);
    EXPECT_EQ(events.size(), include ? 2u : 1u);
    if (include) EXPECT_EQ(events.front().token(), 0);
    EXPECT_EQ(events.back().info()->generationTokenCount, include ? 1 : 0);
    EXPECT_EQ(events.back().info()->stopReason, GenerateStopReason::stop);
    EXPECT_FALSE(events.back().token());
  }
  // The recording collector keeps the final stop token too.
  auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1, 2, 0});
  const ModelContext context = contextFor(model);
  auto iterator = std::make_unique<TokenIterator>(LMInput(promptArray({1})), context.model, std::nullopt,
                                                  std::nullopt, greedy(10));
  auto run = generateRecordingTask(1, context.configuration, context.tokenizer, std::move(iterator));
  // Draining the stream first runs the task to its end, and only then is its value read.
  run.stream.collect();
  EXPECT_EQ(run.task.value(), (std::vector<std::int64_t>{1, 2, 0}));
}

// A protocol decoder whose stop token is its own and which wants to see it.
class StopAwareDecoder : public TokenStreamDecoder {
 public:
  // Id 6 is a stop token only because this decoder declares it, and receivesStopTokens asks for
  // that token to be passed on rather than dropped.
  std::set<std::int64_t> additionalStopTokenIDs() const override { return {6}; }
  bool receivesStopTokens() const override { return true; }
  bool push(std::int64_t, const TokenStreamEventSink&) override { return true; }
  bool finish(const TokenStreamEventSink&) override { return true; }
};

TEST(GenerationStream, ProtocolTokensFollowTheDecodersStopWishes) {
  StopAwareDecoder decoder;
  // Token 1 is counted, 6 ends the run and is handed on without being counted, so the count is 1
  // and token 2 is never made.
  auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1, 6, 2});
  auto run = generateProtocolTokensTask(LMInput(promptArray({1})), std::nullopt, std::nullopt, greedy(10),
                                        contextFor(model), &decoder);
  std::vector<TokenGeneration> events = run.stream.collect();
  ASSERT_EQ(events.size(), 3u);  // 1, the stop token handed on uncounted, info
  EXPECT_EQ(events[1].token(), 6);
  EXPECT_EQ(events[2].info()->generationTokenCount, 1);
  EXPECT_EQ(events[2].info()->stopReason, GenerateStopReason::stop);

  // Without a decoder, 6 is an ordinary token, so 1, 6 and 2 all come out under the limit of 3,
  // followed by a record with reason length.
  auto model2 = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1, 6, 2});
  auto plain = generateProtocolTokensTask(LMInput(promptArray({1})), std::nullopt, std::nullopt, greedy(3),
                                          contextFor(model2), nullptr);
  std::vector<TokenGeneration> all = plain.stream.collect();
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back().info()->stopReason, GenerateStopReason::length);
}

// Stops with a failure after two tokens.
class FailingIterator : public TokenIteratorProtocol {
 public:
  // The first two calls return token 1 and the third throws.
  std::optional<std::int64_t> next() override {
    if (count_ == 2) throw std::runtime_error("device lost");
    ++count_;
    return 1;
  }
  std::optional<std::int64_t> maxTokens() const override { return std::nullopt; }
  std::int64_t tokenCount() const override { return count_; }
  // A fixed prefill time lets the test check that the closing record carries it.
  double promptPrefillTime() const override { return 0.25; }

 private:
  std::int64_t count_ = 0;
};

// A failure after two tokens still ends the stream with one record rather than an error: the two
// tokens plus the record give 3 events, the reason is cancelled and the count is 2.
TEST(GenerationStream, FailuresEndTheRunAndIteratorsThatEndEarlyAreCancelled) {
  const ModelContext context = contextFor(std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1}));
  auto run = generateTokenTask(4, context.configuration, context.tokenizer, std::make_unique<FailingIterator>());
  std::vector<TokenGeneration> events = run.stream.collect();
  ASSERT_EQ(events.size(), 3u);
  const GenerateCompletionInfo& info = *events.back().info();
  EXPECT_EQ(info.stopReason, GenerateStopReason::cancelled);
  EXPECT_EQ(info.generationTokenCount, 2);
  // The prompt count comes from the leading 4 given to the task, not from the scripted model.
  EXPECT_EQ(info.promptTokenCount, 4);
  EXPECT_GE(info.promptTime, 0.25);
}

// A validator that throws and an empty prompt both fail inside the generate call itself, and
// neither reaches model preparation, so prepareCalls stays 0.
TEST(GenerationStream, RefusedBeforeAnythingStarts) {
  auto model = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1});
  GenerationComponents components;
  components.parameterValidator = [](const GenerateParameters&) { throw std::invalid_argument("budget"); };
  EXPECT_THROW(generate(LMInput(promptArray({1})), std::nullopt, std::nullopt, greedy(4), contextFor(model),
                        components),
               std::invalid_argument);
  EXPECT_THROW(generate(LMInput(promptArray({})), std::nullopt, std::nullopt, greedy(4), contextFor(model)),
               TokenIteratorError);
  EXPECT_EQ(model->prepareCalls, 0);
}

TEST(GenerationStream, RunsOnOneAndOnSeveralModelsSideBySide) {
  auto shared = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{1, 2, 3, 5, 6, 7});
  auto other = std::make_shared<ScriptedModel>(8, std::vector<std::int64_t>{5, 6, 7, 1, 2, 3});
  // Both streams are created before either is drained, so the two runs overlap; neither script has
  // id 0, so each ends at the limit of 200 with reason length.
  std::vector<GenerationStream<Generation>> streams;
  for (auto& m : {shared, other})
    streams.push_back(generate(LMInput(promptArray({1})), std::nullopt, std::nullopt, greedy(200), contextFor(m)));
  for (auto& s : streams) {
    const Collected got = collect(s);
    ASSERT_EQ(got.infos.size(), 1u);
    EXPECT_EQ(got.infos[0].stopReason, GenerateStopReason::length);
  }
}

}  // namespace
}  // namespace orvane
