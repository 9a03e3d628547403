/*
 * Tests the Qwen3 family, where head_dim is a separate key and so the head width need not equal
 * hidden_size over heads. The configuration tests cover defaults, JSON round trips, the choice of
 * rotary layer under linear or yarn scaling, and the exact refusal messages. The model tests check
 * the reasoning settings, rejection of a reranker architecture, strict loading in float and 4-bit
 * form, and sanitizing that drops only a tied head. They also check agreement with a
 * double-precision reference, the effect of the query/key norms, and that batched rows match
 * single runs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/Layers/RoPEUtils.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Libraries/OrvaneCommon/ReasoningConfig.h"
#include "Libraries/OrvaneLLM/LLMModelFactory.h"
#include "Libraries/OrvaneLLM/Models/Qwen3.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/module.h"
#include "Platform/JSON/Writer.h"
#include "Tests/Libraries/OrvaneLLM/DecoderReference.h"
#include "Tests/Libraries/OrvaneLLM/FamilyHarness.h"

namespace orvane {
namespace {

using testing::FamilyCase;
using testing::FamilyScratch;

std::shared_ptr<LanguageModel> createQwen3(const std::string& config) {
  return LLMTypeRegistry::shared().createModel(config, "qwen3");
}

// head_dim 32 differs from hidden_size / heads = 16: the head width is its own key.
const std::string kTinyConfig =
    R"({"model_type": "qwen3", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 32, "rms_norm_eps": 1e-6,
        "vocab_size": 96, "rope_theta": 10000.0})";
// Tied: one key/value head, head_dim 16 equal to 64/4, and linear factor 2, which halves the
// rotary scale.
const std::string kTinyTiedConfig =
    R"({"model_type": "qwen3", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "num_key_value_heads": 1, "head_dim": 16, "rms_norm_eps": 1e-6,
        "vocab_size": 96, "tie_word_embeddings": true,
        "rope_scaling": {"type": "linear", "factor": 2.0}})";

// Eleven ids, all below vocab_size 96; 11 is not a multiple of the chunk sizes 3 and 4 used below.
const std::vector<int> kPrompt = {3, 17, 42, 5, 88, 1, 64, 23, 9, 70, 31};

// 8 key/value heads of width 128; the query head count is supplied by each caller through extra.
std::string sized(const std::string& extra) {
  return R"({"hidden_size": 2048, "num_hidden_layers": 1, "intermediate_size": 64, "rms_norm_eps": 1e-6,
             "vocab_size": 32, "num_key_value_heads": 8, "head_dim": 128, )" +
         extra + "}";
}

TEST(Qwen3Configuration, DefaultsHeadWidthAndEncoding) {
  // No rope_theta, max_position_embeddings, tie flag or scaling is given, so each of the following
  // checks a default.
  auto c = Qwen3Configuration::decode(sized(R"("num_attention_heads": 16)"));
  EXPECT_FLOAT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.ropeScaling);

  // head_dim, not hidden_size / heads, sizes the projections and the scale.
  for (int heads : {16, 32}) {
    Qwen3Model model(Qwen3Configuration::decode(sized(R"("num_attention_heads": )" + std::to_string(heads))));
    const auto& attention = *model.model->layers[0]->attention;
    // Worked sizes: 16 heads give 16*128 = 2048 rows, and 32 heads give 4096 rows from a 2048-wide
    // input; keys have 8*128 = 1024 rows whatever the query count.
    EXPECT_EQ(attention.wq->shape(), std::make_pair(heads * 128, 2048));
    EXPECT_EQ(attention.wk->shape(), std::make_pair(8 * 128, 2048));
    EXPECT_FLOAT_EQ(attention.scale, 1.0f / std::sqrt(128.0f));
    EXPECT_TRUE(model.lmHead);
    EXPECT_EQ(model.kvHeads(), std::vector<int>{8});
    auto* rope = dynamic_cast<StandardRoPE*>(attention.rope.get());
    ASSERT_TRUE(rope);
    EXPECT_FLOAT_EQ(rope->base(), 1000000.0f);
    EXPECT_FALSE(rope->traditional());
  }

  // The round trip must keep the scaling, head_dim, the tied flag and the defaulted position
  // limit, and re-encoding must produce identical JSON.
  auto scaled = Qwen3Configuration::decode(
      sized(R"("num_attention_heads": 16, "rope_scaling": {"type": "linear", "factor": 2}, "tie_word_embeddings": true)"));
  auto again = Qwen3Configuration::decode(platform::json::write(scaled.encode()));
  EXPECT_EQ(again.ropeScaling, scaled.ropeScaling);
  EXPECT_EQ(again.headDim, 128);
  EXPECT_TRUE(again.tieWordEmbeddings);
  EXPECT_EQ(again.maxPositionEmbeddings, 32768);
  EXPECT_EQ(platform::json::write(again.encode()), platform::json::write(scaled.encode()));
}

TEST(Qwen3Model, RotaryLayerFollowsTheScaling) {
  // Linear factor 2 keeps the standard rotary layer with a scale of 1/2, while a yarn entry under
  // "rope_type" builds a different rotary layer.
  Qwen3Model linear(Qwen3Configuration::decode(
      sized(R"("num_attention_heads": 16, "rope_scaling": {"type": "linear", "factor": 2})")));
  auto* plain = dynamic_cast<StandardRoPE*>(linear.model->layers[0]->attention->rope.get());
  ASSERT_TRUE(plain);
  EXPECT_FLOAT_EQ(plain->scale(), 0.5f);
  Qwen3Model yarn(Qwen3Configuration::decode(sized(
      R"("num_attention_heads": 16, "rope_scaling": {"rope_type": "yarn", "factor": 4, "original_max_position_embeddings": 32768})")));
  EXPECT_EQ(yarn.model->layers[0]->attention->rope->name(), "YarnRoPE");
}

TEST(Qwen3Configuration, RefusesConfigurationsThatDescribeNoModel) {
  struct Case {
    std::string config;
    std::string message;
  };
  // The key/value head count is fixed at 2, so a query head count of 3 is refused as not being a
  // multiple of it.
  const std::string base =
      R"("hidden_size": 64, "intermediate_size": 128, "rms_norm_eps": 1e-6, "num_key_value_heads": 2, )";
  auto with = [&](const std::string& extra) { return "{" + base + extra + "}"; };
  const std::string fine = R"("num_hidden_layers": 1, "num_attention_heads": 4, "head_dim": 16, "vocab_size": 96)";
  const std::string prefix = "Invalid model configuration: Qwen3Configuration";
  // Worked cases: head_dim 15 is odd, so it is refused as the rotary width; the scaling type and
  // the factor's type are checked with their own messages.
  const std::vector<Case> cases = {
      {with(R"("num_hidden_layers": 1, "num_attention_heads": 0, "head_dim": 16, "vocab_size": 96)"),
       ": num_attention_heads must be at least 1, got 0."},
      {with(R"("num_hidden_layers": 1, "num_attention_heads": 4, "head_dim": 16, "vocab_size": 0)"),
       ": vocab_size must be at least 1, got 0."},
      {with(R"("num_hidden_layers": -1, "num_attention_heads": 4, "head_dim": 16, "vocab_size": 96)"),
       ": num_hidden_layers must be at least 0, got -1."},
      {with(R"("num_hidden_layers": 1, "num_attention_heads": 4, "head_dim": 0, "vocab_size": 96)"),
       ": head_dim must be at least 1, got 0."},
      {with(R"("num_hidden_layers": 1, "num_attention_heads": 4, "head_dim": 15, "vocab_size": 96)"),
       ": the rotary dimension must be a positive even count of at most the head dimension 15, got 15."},
      {with(R"("num_hidden_layers": 1, "num_attention_heads": 3, "head_dim": 16, "vocab_size": 96)"),
       ": num_attention_heads (3) must be a multiple of num_key_value_heads (2)."},
      {with(fine + R"(, "rope_scaling": {"type": "dynamic", "factor": 2})"),
       ".rope_scaling: unsupported type 'dynamic'"},
      {with(fine + R"(, "rope_scaling": {"type": "linear", "factor": "two"})"),
       ".rope_scaling: factor must be numeric"},
      {with(fine + R"(, "rope_scaling": {"type": "linear", "factor": 0})"), ""},  // builds no rotary layer
      {with(fine + R"(, "rope_theta": -1.0)"), ": rope_theta must be a positive number."},
  };
  for (const auto& c : cases) {
    try {
      createQwen3(c.config);
      ADD_FAILURE() << "accepted: " << c.config;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration) << c.config;
      // An empty expected message means only the error kind is checked.
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), prefix + c.message);
      }
    }
  }
  // The same base with fine values must build, which shows each refusal above comes from its own
  // changed key.
  EXPECT_NO_THROW(createQwen3(with(fine)));
  // A missing head_dim or a mistyped key is a decoding error.
  EXPECT_THROW(createQwen3(with(R"("num_hidden_layers": 1, "num_attention_heads": 4, "vocab_size": 96)")),
               DecodingError);
  EXPECT_THROW(createQwen3(with(R"("num_hidden_layers": 1, "num_attention_heads": 4, "head_dim": 16, "vocab_size": "x")")),
               DecodingError);
}

TEST(Qwen3Model, RegistryReasoningAndRerankerCheckpoints) {
  auto model = createQwen3(kTinyConfig);
  auto* qwen = dynamic_cast<Qwen3Model*>(model.get());
  ASSERT_TRUE(qwen);
  // Qwen3 carries the qwen3 reasoning protocol and no tool-call format; kTinyConfig has two
  // layers, and two LoRA layers are reported.
  EXPECT_EQ(model->reasoningConfig(), QwenReasoningProtocol::qwen3());
  EXPECT_FALSE(model->toolCallFormat());
  EXPECT_EQ(qwen->loraLayers().size(), 2u);
  // Appends an architectures list before kTinyConfig's closing brace.
  auto withArchitectures = [](const std::string& list) {
    return kTinyConfig.substr(0, kTinyConfig.rfind('}')) + R"(, "architectures": )" + list + "}";
  };
  EXPECT_TRUE(dynamic_cast<Qwen3Model*>(createQwen3(withArchitectures(R"(["Qwen3ForCausalLM"])")).get()));
  try {
    // A reranker architecture under the qwen3 type is refused as an unsupported model type rather
    // than built as a causal model.
    createQwen3(withArchitectures(R"(["JinaForRanking"])"));
    ADD_FAILURE() << "a reranker checkpoint built a causal model";
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), ModelFactoryError::Case::unsupportedModelType);
  }
}

class Qwen3Family : public ::testing::TestWithParam<std::tuple<std::string, std::optional<int>>> {};

TEST_P(Qwen3Family, LoadsStrictlyAndDecodesLikeTheFullPass) {
  const auto& [config, bits] = GetParam();
  FamilyScratch scratch;
  auto model = testing::randomFamilyModel(scratch, FamilyCase{config, createQwen3}, bits);
  // Seven projections per layer, the embedding and an untied head.
  const int projections = 2 * 7 + 1 + (config == kTinyConfig ? 1 : 0);
  EXPECT_EQ(testing::quantizedModuleCount(*model), bits ? projections : 0);
  testing::expectCachedDecodeMatchesFull(*model, kPrompt, 4);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 3, PrefillParameters::Chunking::balanced);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 4, PrefillParameters::Chunking::remainder);
  // With its last entry removed, the cache no longer has one entry per layer, and the call must
  // throw invalid_argument.
  auto cache = model->newCache(std::nullopt);
  cache.pop_back();
  EXPECT_THROW((*model)(testing::tokenRow({1, 2}), &cache), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(FloatAndQuantized, Qwen3Family,
                         ::testing::Values(std::make_tuple(kTinyConfig, std::optional<int>()),
                                           std::make_tuple(kTinyConfig, std::optional<int>(4)),
                                           std::make_tuple(kTinyTiedConfig, std::optional<int>()),
                                           std::make_tuple(kTinyTiedConfig, std::optional<int>(4))));

TEST(Qwen3Model, SanitizeDropsOnlyATiedHead) {
  FamilyScratch scratch;
  auto weights = testing::randomWeights(*createQwen3(kTinyTiedConfig));
  // An lm_head in a tied checkpoint is dropped by sanitizing, so the load succeeds.
  weights.emplace("lm_head.weight", mx::zeros({96, 64}, mx::float32));
  testing::writeCheckpoint(scratch.path(), kTinyTiedConfig, weights);
  EXPECT_NO_THROW(testing::loadFamily(scratch.path(), createQwen3));
  // Unlike Qwen 2, stored rotary frequencies are not dropped: no parameter takes them.
  weights.emplace("model.layers.0.self_attn.rotary_emb.inv_freq", mx::zeros({8}, mx::float32));
  testing::writeCheckpoint(scratch.path(), kTinyTiedConfig, weights);
  // The stray key must fail the load, and the UpdateError must name it exactly.
  try {
    testing::loadFamily(scratch.path(), createQwen3);
    ADD_FAILURE() << "stray rotary frequencies loaded";
  } catch (const mx::nn::UpdateError& e) {
    EXPECT_EQ(e.key(), "model.layers.0.self_attn.rotary_emb.inv_freq");
  }
}

// Two layers with per-head query/key norms, against the double-precision loop.
TEST(Qwen3Model, MatchesDoublePrecisionReference) {
  for (const auto* config : {&kTinyConfig, &kTinyTiedConfig}) {
    FamilyScratch scratch;
    auto weights = testing::perturbedWeights(testing::randomWeights(*createQwen3(*config)));
    testing::writeCheckpoint(scratch.path(), *config, weights);
    auto model = testing::loadFamily(scratch.path(), createQwen3);
    const auto& c = dynamic_cast<Qwen3Model&>(*model).configuration();
    // Layer count 2, hidden 64, vocabulary 96 and 4 heads mirror both configs; the key/value head
    // count, head_dim and theta come from the decoded configuration, so each variant is followed.
    auto reference = testing::referenceFromStandardKeys(weights, 2, 64, 96, 4, c.kvHeads, c.headDim, 1e-6,
                                                        c.ropeTheta);
    ASSERT_FALSE(reference.layers[0].qNorm.empty());
    // Only the tied config has scaling; its linear factor 2 gives a rotary scale of 0.5.
    if (c.ropeScaling)
      for (auto& layer : reference.layers) layer.rotaryScale = 0.5;
    testing::expectLogitsNear((*model)(testing::tokenRow(kPrompt), nullptr), reference.logits(kPrompt), 2e-4);
  }
}

// The norms make attention blind to the scale of the query and key
// projections: scaling both by 8 changes no logit; the value projection does.
TEST(Qwen3Model, QueryKeyNormsCancelProjectionScale) {
  FamilyScratch scratch;
  auto weights = testing::perturbedWeights(testing::randomWeights(*createQwen3(kTinyConfig)));
  testing::writeCheckpoint(scratch.path(), kTinyConfig, weights);
  auto before = (*testing::loadFamily(scratch.path(), createQwen3))(testing::tokenRow(kPrompt), nullptr);
  // Scales layer 0's query weights and layer 1's key weights by 8; the logits must stay within
  // 1e-4 of the unscaled run.
  for (const char* key : {"model.layers.0.self_attn.q_proj.weight", "model.layers.1.self_attn.k_proj.weight"})
    weights.at(key) = mx::multiply(weights.at(key), mx::array(8.0f));
  testing::writeCheckpoint(scratch.path(), kTinyConfig, weights);
  auto after = (*testing::loadFamily(scratch.path(), createQwen3))(testing::tokenRow(kPrompt), nullptr);
  EXPECT_LT(testing::maxAbsDifference(before, after), 1e-4f);
  // Scaling the value weights by 8 is not normalized away, so the logits must move by more than
  // 1e-2.
  weights.at("model.layers.0.self_attn.v_proj.weight") =
      mx::multiply(weights.at("model.layers.0.self_attn.v_proj.weight"), mx::array(8.0f));
  testing::writeCheckpoint(scratch.path(), kTinyConfig, weights);
  auto changed = (*testing::loadFamily(scratch.path(), createQwen3))(testing::tokenRow(kPrompt), nullptr);
  EXPECT_GT(testing::maxAbsDifference(before, changed), 1e-2f);
}

TEST(Qwen3Model, BatchRowsMatchSingleRuns) {
  FamilyScratch scratch;
  auto model = testing::randomFamilyModel(scratch, FamilyCase{kTinyConfig, createQwen3});
  // Three rows of equal length 5, including the lowest id 0 and the highest id 95 of the 96-token
  // vocabulary, are each compared with a single-row run.
  testing::expectBatchRowsMatchSingle(*model, {{3, 17, 42, 5, 88}, {1, 64, 23, 9, 70}, {31, 31, 0, 95, 2}});
}

}  // namespace
}  // namespace orvane
