/*
 * Checks the built-in model catalogue of LLMRegistry. The first test checks the whole list: its
 * size, unique names, that every identifier is a repository id at revision "main", that per-row
 * overrides are absent, and totals of end tokens, empty prompts and tool-call formats. The second
 * test compares chosen rows field by field with expected id, prompt, extra end tokens and format.
 * The third test covers the shared instance: exact-name lookup, the bare configuration given for
 * an unknown id without storing it, and catalogues built from all() or default-constructed.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"
#include "Libraries/OrvaneLLM/LLMRegistry.h"

namespace orvane {
namespace {

// Set entries are keyed by the repository name, the same string the lookups use.
std::string idOf(const ModelConfiguration& c) { return c.name(); }

TEST(Catalogue, ListsSixtySevenDistinctRepositoriesAtRevisionMain) {
  const auto rows = LLMRegistry::all();
  // ASSERT ends the test on a wrong count, so front() and back() below are never reached on an
  // empty list.
  ASSERT_EQ(rows.size(), 67u);
  std::set<std::string> ids;
  for (const auto& row : rows) {
    ids.insert(row.name());
    // get_if gives null when the identifier holds any alternative other than Id, and the ASSERT
    // then stops before id is dereferenced.
    const auto* id = std::get_if<ModelConfiguration::Identifier::Id>(&row.id.value);
    ASSERT_NE(id, nullptr) << row.name();
    EXPECT_EQ(id->revision, "main") << row.name();
    EXPECT_FALSE(row.tokenizerSource()) << row.name();
    EXPECT_FALSE(row.stopStrings) << row.name();
    EXPECT_TRUE(row.eosTokenIds.empty()) << row.name();
    EXPECT_FALSE(row.reasoningConfig) << row.name();
    EXPECT_FALSE(row.messageGenerator) << row.name();
    // With at most one extra end token per row, the token total below equals the number of rows
    // that carry one.
    EXPECT_LE(row.extraEOSTokens.size(), 1u) << row.name();
  }
  // The set collapses duplicate names, so a size of 67 means no two rows share a name.
  EXPECT_EQ(ids.size(), 67u);
  EXPECT_EQ(rows.front().name(), "mlx-community/CodeLlama-13b-Instruct-hf-4bit-MLX");
  EXPECT_EQ(rows.back().name(), "mlx-community/Nemotron-Labs-Diffusion-3B-4bit");

  // Each bool is added as 0 or 1, so the loop counts rows with an empty prompt and rows with a
  // format.
  std::size_t withToken = 0, emptyPrompt = 0, withFormat = 0;
  for (const auto& row : rows) {
    withToken += row.extraEOSTokens.size();
    emptyPrompt += row.defaultPrompt.empty();
    withFormat += row.toolCallFormat.has_value();
  }
  EXPECT_EQ(withToken, 29u);
  EXPECT_EQ(emptyPrompt, 7u);
  EXPECT_EQ(withFormat, 3u);
}

TEST(Catalogue, RowsCarryTheirPromptEndTokenAndFormat) {
  // row is a reference; the registry accessors return the same stored object on each call, as the
  // address check in the last test shows.
  struct Case {
    const ModelConfiguration& row;
    std::string id, prompt;
    std::set<std::string> extra;
    std::optional<ToolCallFormat> format;
  };
  const Case cases[] = {
      {LLMRegistry::qwen3_4b_4bit(), "mlx-community/Qwen3-4B-4bit", "Why is the sky blue?", {"<|im_end|>"}, {}},
      {LLMRegistry::qwen205b4bit(), "mlx-community/Qwen1.5-0.5B-Chat-4bit", "why is the sky blue?", {"<|im_end|>"}, {}},
      {LLMRegistry::glm4_9b_4bit(), "mlx-community/GLM-4-9B-0414-4bit", "Why is the sky blue?", {},
       ToolCallFormat::glm4},
      {LLMRegistry::lfm2_1_2b_4bit(), "mlx-community/LFM2-1.2B-4bit", "Why is the sky blue?", {}, ToolCallFormat::lfm2},
      {LLMRegistry::lfm2_8b_a1b_3bit_mlx(), "mlx-community/LFM2-8B-A1B-3bit-MLX", "", {}, ToolCallFormat::lfm2},
      {LLMRegistry::gemma4_e2b_it_4bit(), "mlx-community/gemma-4-e2b-it-4bit",
       "What is the difference between a fruit and a vegetable?", {"<turn|>"}, {}},
      {LLMRegistry::translategemma_27b_it_8bit(), "mlx-community/translategemma-27b-it-8bit", "Hello, how are you?",
       {"<end_of_turn>"}, {}},
      {LLMRegistry::llama3_8B_4bit(), "mlx-community/Meta-Llama-3-8B-Instruct-4bit",
       "What is the difference between a fruit and a vegetable?", {"<|eot_id|>"}, {}},
      {LLMRegistry::phi3_5MoE(), "mlx-community/Phi-3.5-MoE-instruct-4bit", "What is the gravity on Mars and the moon?",
       {"<|end|>"}, {}},
      {LLMRegistry::gemma2bQuantized(), "mlx-community/quantized-gemma-2b-it",
       "what is the difference between lettuce and cabbage?", {}, {}},
      {LLMRegistry::openelm270m4bit(), "mlx-community/OpenELM-270M-Instruct", "Once upon a time there was", {}, {}},
      {LLMRegistry::hy_mt2_7b_8bit(), "mlx-community/Hy-MT2-7B-8bit",
       "Translate the following text into Chinese: Hello, how are you?", {}, {}},
      {LLMRegistry::deepseek_r1_4bit(), "mlx-community/DeepSeek-R1-4bit", "Tell me about the history of Spain.", {}, {}},
      {LLMRegistry::jina_reranker_v3_mlx(), "jinaai/jina-reranker-v3-mlx", "", {}, {}},
      {LLMRegistry::falconH1R7B(), "tiiuae/Falcon-H1R-7B",
       "If the product of two numbers is 360 and their GCD is 6, what is their LCM?", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.row.name(), c.id);
    EXPECT_EQ(c.row.defaultPrompt, c.prompt) << c.id;
    EXPECT_EQ(c.row.extraEOSTokens, c.extra) << c.id;
    // An empty optional in a case means the row must have no tool-call format.
    EXPECT_EQ(c.row.toolCallFormat, c.format) << c.id;
  }
  // The CodeLlama prompt is long, so it is checked only for two substrings it must contain.
  EXPECT_NE(LLMRegistry::codeLlama13b4bit().defaultPrompt.find("sortArray"), std::string::npos);
  EXPECT_NE(LLMRegistry::codeLlama13b4bit().defaultPrompt.find("<FILL_ME>"), std::string::npos);
  EXPECT_FALSE(LLMRegistry::mistral7B4bit().defaultPrompt.empty());
}

TEST(Catalogue, SharedLookupsByRepositoryId) {
  auto& shared = LLMRegistry::shared();
  // shared() returns one object, so both calls give the same address.
  EXPECT_EQ(&shared, &LLMRegistry::shared());
  EXPECT_EQ(shared.configuration("mlx-community/Qwen3-4B-4bit"), LLMRegistry::qwen3_4b_4bit());
  for (const auto& row : LLMRegistry::all()) EXPECT_TRUE(shared.contains(row.name())) << row.name();
  // Lookup is exact: the accessor's own name, a lower-cased id, an empty string and a trailing
  // space all miss.
  for (const char* other : {"qwen3_4b_4bit", "mlx-community/qwen3-4b-4bit", "", "mlx-community/Qwen3-4B-4bit "})
    EXPECT_FALSE(shared.contains(other)) << other;

  // An unknown id gives a fresh, bare configuration that is not stored.
  const auto unknown = shared.configuration("someone/unknown-model");
  EXPECT_EQ(unknown, ModelConfiguration("someone/unknown-model"));
  EXPECT_TRUE(unknown.defaultPrompt.empty() && unknown.extraEOSTokens.empty() && !unknown.toolCallFormat);
  EXPECT_FALSE(shared.contains("someone/unknown-model"));
  // The count is still 67 after the unknown lookup, which shows the lookup did not add it.
  EXPECT_EQ(shared.models().size(), 67u);

  // Rows are shared; a second catalogue from all() holds the same names.
  EXPECT_EQ(&LLMRegistry::qwen3_4b_4bit(), &LLMRegistry::qwen3_4b_4bit());
  // A registry built from all() holds the same set of names as the shared one; only names are
  // compared.
  LLMRegistry second(LLMRegistry::all());
  std::set<std::string> a, b;
  for (const auto& m : shared.models()) a.insert(idOf(m));
  for (const auto& m : second.models()) b.insert(idOf(m));
  EXPECT_EQ(a, b);
  // A default-constructed registry holds no models.
  EXPECT_TRUE(LLMRegistry().models().empty());
}

}  // namespace
}  // namespace orvane
