// The small records of generation: events and their accessors, speculative
// telemetry, reasoning configurations and tool-result text.

#include <gtest/gtest.h>

#include <cmath>

#include "Libraries/OrvaneCommon/Generation/GenerationEvents.h"
#include "Libraries/OrvaneCommon/Generation/SpeculativeDecodingTelemetry.h"
#include "Libraries/OrvaneCommon/Generation/ToolResult.h"
#include "Libraries/OrvaneCommon/ReasoningConfig.h"
#include "Platform/JSON/Value.h"
#include "Platform/JSON/Writer.h"

namespace orvane {
namespace {

namespace json = platform::json;

TEST(GenerationRecords, EventAccessorsAndCollect) {
  const Generation chunk = Generation::chunk("hi");
  const Generation info = Generation::info(GenerateCompletionInfo{});
  EXPECT_EQ(*chunk.chunk(), "hi");
  EXPECT_EQ(chunk.info(), nullptr);
  EXPECT_EQ(info.chunk(), nullptr);
  EXPECT_NE(info.info(), nullptr);
  EXPECT_EQ(TokenGeneration::token(5).info(), nullptr);
  EXPECT_EQ(TokenGeneration::token(5).token(), 5);
  EXPECT_EQ(TokenGeneration::info({}).token(), std::nullopt);

  std::vector<Generation> list = Generation::collect(std::nullopt, chunk);
  ASSERT_EQ(list.size(), 1u);
  list = Generation::collect(std::move(list), info);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0].chunk(), nullptr);
  EXPECT_NE(list[1].info(), nullptr);
  EXPECT_EQ(TokenGeneration::collect(std::nullopt, TokenGeneration::token(1)).size(), 1u);

  GenerateCompletionInfo overflow;
  overflow.promptTokenCount = std::numeric_limits<std::int64_t>::max();
  overflow.cachedPromptTokenCount = 1;
  EXPECT_THROW(overflow.totalPromptTokenCount(), std::overflow_error);
}

// A fresh record reports every rate as 0 instead of dividing by zero, and discarding a token when
// none was emitted keeps the count at 0 rather than going negative.
TEST(GenerationRecords, SpeculativeTelemetry) {
  SpeculativeDecodingTelemetry t;
  EXPECT_EQ(t.acceptanceRate(), 0.0);
  EXPECT_EQ(t.meanAcceptedDraftTokensPerRound(), 0.0);
  EXPECT_EQ(t.meanEmittedTokensPerTargetCall(), 0.0);
  t.discardGeneratedToken();
  EXPECT_EQ(t.emittedTokenCount, 0);
  // The draft call count grows by 4 here and by 1 in the next round, so with three arguments the
  // first value also counts as draft calls, while an explicit fourth argument sets the calls for
  // that round.
  t.recordRound(4, 1, 5);
  EXPECT_EQ(t.draftModelCallCount, 4);
  t.recordRound(6, 3, 7, 1);
  EXPECT_EQ(t.draftModelCallCount, 5);
  EXPECT_EQ(t.roundCount, 2);
  EXPECT_EQ(t.targetModelCallCount, 2);
  // The verified count sums the third arguments, 5 + 7 = 12.
  EXPECT_EQ(t.targetVerifiedTokenCount, 12);
  // Drafted 4 + 6 = 10 and accepted 1 + 3 = 4, so 6 are rejected, the acceptance rate is 4 / 10 =
  // 0.4 and the mean accepted per round is 4 / 2 = 2.0.
  EXPECT_EQ(t.rejectedDraftTokenCount(), 6);
  EXPECT_DOUBLE_EQ(t.acceptanceRate(), 0.4);
  EXPECT_DOUBLE_EQ(t.meanAcceptedDraftTokensPerRound(), 2.0);
  t.recordGeneratedToken();
  t.recordGeneratedToken();
  // Two emitted tokens over two target calls gives 2 / 2 = 1.0.
  EXPECT_DOUBLE_EQ(t.meanEmittedTokensPerTargetCall(), 1.0);
  // The emitted count takes part in equality, so one discard on the copy is enough to tell the two
  // apart.
  SpeculativeDecodingTelemetry u = t;
  EXPECT_EQ(u, t);
  u.discardGeneratedToken();
  EXPECT_NE(u, t);
}

TEST(GenerationRecords, ReasoningConfigurations) {
  const auto flag = ReasoningPromptStrategy::templateFlag("enable_thinking", true);
  // With no request the flag's own default of true is written, and an explicit false is written as
  // given.
  EXPECT_EQ(json::write(*flag.additionalContext(std::nullopt)), R"({"enable_thinking":true})");
  EXPECT_EQ(json::write(*flag.additionalContext(false)), R"({"enable_thinking":false})");
  // Strategies that cannot switch reasoning off add no context when reasoning is left alone or
  // turned on, and throw ReasoningError when asked to turn it off.
  for (const auto& s : {ReasoningPromptStrategy::alwaysOn(), ReasoningPromptStrategy::none()}) {
    EXPECT_EQ(s.additionalContext(std::nullopt), std::nullopt);
    EXPECT_EQ(s.additionalContext(true), std::nullopt);
    EXPECT_THROW(s.additionalContext(false), ReasoningError);
  }
  const ReasoningConfig qwen3 = QwenReasoningProtocol::qwen3();
  ReasoningConfig tagged = QwenReasoningProtocol::tagged();
  EXPECT_NE(qwen3, tagged);
  ASSERT_TRUE(qwen3.budgetTransition);
  EXPECT_EQ(qwen3.budgetTransition->beforeEndDelimiter.size(), 109u);
  EXPECT_EQ(qwen3.budgetTransition->afterEndDelimiter, "\n\n");
  tagged.budgetTransition = qwen3.budgetTransition;
  EXPECT_EQ(tagged, qwen3);  // they differ only in the transition
  EXPECT_EQ(qwen3.implicitEndDelimiters, std::vector<std::string>{"<tool_call>"});
  ReasoningConfig think = ReasoningConfig::thinkTagsWithEnableThinking();
  EXPECT_TRUE(think.isSpecialToken);
  // isSpecialToken takes part in equality, so changing only that field makes the configs differ.
  think.isSpecialToken = false;
  EXPECT_NE(think, ReasoningConfig::thinkTagsWithEnableThinking());
  EXPECT_EQ(ReasoningConfig::alwaysOnThinking().promptStrategy, ReasoningPromptStrategy::alwaysOn());
  EXPECT_EQ(ReasoningConfig::alwaysOnThinking().startDelimiter, "<think>");

  // Matching ignores case, as the upper-case QWEN3 name shows, and finds an r1 distill mark
  // anywhere in the name, with or without an organization part.
  EXPECT_TRUE(ReasoningHeuristics::isLikelyReasoningModel("org/QWEN3-8B"));
  EXPECT_TRUE(ReasoningHeuristics::isLikelyReasoningModel("deepseek-ai/DeepSeek-R1-Distill-Llama"));
  EXPECT_TRUE(ReasoningHeuristics::isLikelyReasoningModel("my-r1-distill-model"));
  EXPECT_FALSE(ReasoningHeuristics::isLikelyReasoningModel("meta/Llama-3.1-8B"));
}

TEST(GenerationRecords, ToolResultText) {
  // An underscore goes before each capital that starts a word, a run of capitals such as URL stays
  // one word, a digit followed by a capital also splits, and names already in snake case pass
  // unchanged.
  EXPECT_EQ(snakeCaseKey("maxTokens"), "max_tokens");
  EXPECT_EQ(snakeCaseKey("already_snake"), "already_snake");
  EXPECT_EQ(snakeCaseKey("requestURLPath"), "request_url_path");
  EXPECT_EQ(snakeCaseKey("value2Go"), "value2_go");
  const json::Value ok = json::Value::object({{"maxTokens", 5}, {"nested", json::Value::object({{"topK", 1.5}})}});
  // Keys are rewritten at every level of nesting, while the values are written as they were.
  EXPECT_EQ(toolResult(ok), R"({"max_tokens":5,"nested":{"top_k":1.5}})");
  // A value JSON cannot carry is a failure, not an empty result.
  const json::Value bad = json::Value::object({{"list", json::Value::array({1, std::nan("")})}});
  EXPECT_EQ(toolResult(bad), std::nullopt);
  // The throwing form names where the failure is, and the path points at the NaN as element 1 of
  // list.
  try {
    toolResultOrThrow(bad);
    // Reached only if no error was thrown, which fails the test.
    ADD_FAILURE();
  } catch (const ToolResultError& e) {
    EXPECT_EQ(e.path(), "$.list[1]");
  }
  // A string whose bytes the writer cannot emit also yields nullopt rather than text.
  EXPECT_EQ(toolResult(json::Value(std::string_view("\xff\xfe"))), std::nullopt);
  // JSON5 input may have comments, unquoted keys, single-quoted strings and trailing commas, and a
  // trailing comma adds no element, so the list keeps 2 items.
  const json::Value five = decodeJSON5("{// comment\n unquoted: 'single', trailing: [1, 2,],}");
  EXPECT_EQ(five["unquoted"].asString(), "single");
  EXPECT_EQ(five["trailing"].size(), 2u);
}

}  // namespace
}  // namespace orvane
